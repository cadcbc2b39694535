#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "api/stored_invoices.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/reports/report_services.h"
#include "services/store/storage_service.h"
#include "support/pdf_tools.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// The report figures the stand-in answers, and what it was asked.
class StandInReports : public services::ReportsService {
 public:
  json get_quarterly_report_data(int64_t year, int64_t quarter, const json& issuer_info,
                                 const std::string& issuer_nif,
                                 const std::string& store_id) const override {
    // Logged as the bridge passed it, after its own conversions: a year sent as "2025" shows here
    // as a number, and a store sent as " b01 " shows as "B01".
    asked.push_back({{"year", year},
                     {"quarter", quarter},
                     {"issuer_info", issuer_info},
                     {"issuer_nif", issuer_nif},
                     {"store_id", store_id}});
    // The same figures come back whatever year or quarter was asked, so a wrong period shows in
    // `asked` and not in the answer.
    return quarter_data;
  }
  json get_register_data(int64_t year, const json& issuer_info,
                         const std::string& issuer_nif) const override {
    // The issuer test compares this whole object, so a key added here must be added there too.
    asked.push_back({{"year", year}, {"issuer_info", issuer_info}, {"issuer_nif", issuer_nif}});
    return register_data;
  }
  json get_received_register_data(int64_t year, const json& recipient_info,
                                  const std::string& issuer_nif) const override {
    // The key is `recipient_info` where the issued register has `issuer_info`, which lets a test
    // tell from the log which of the two was asked.
    asked.push_back(
        {{"year", year}, {"recipient_info", recipient_info}, {"issuer_nif", issuer_nif}});
    return received_data;
  }

  // Empty until `fill` runs. An empty object is also how the tests stand for a period without
  // data.
  json quarter_data = json::object();
  json register_data = json::object();
  json received_data = json::object();
  // Mutable because the service's methods are const and still have to log.
  mutable std::vector<json> asked;
};

// Writers that put their kind in the file, or fail half-way through it.
class StandInWriters : public services::ReportPDFService, public services::ReportExportService {
 public:
  // The figures are ignored: the file's whole content is the kind, so reading it back shows which
  // writer was called.
  void generate_quarterly_pdf(const json&, const fs::path& path,
                              const std::optional<std::string>& logo) const override {
    write("quarterly_pdf", path, logo);
  }
  void generate_register_pdf(const json&, const fs::path& path,
                             const std::optional<std::string>& logo) const override {
    write("register_pdf", path, logo);
  }
  void generate_received_register_pdf(const json&, const fs::path& path,
                                      const std::optional<std::string>& logo) const override {
    write("received_register_pdf", path, logo);
  }
  void export_csv(const json&, const fs::path& path) const override {
    // The exports take no logo, so `nullopt` here says nothing about the logo setting.
    write("csv", path, std::nullopt);
  }
  void export_xlsx(const json&, const fs::path& path) const override {
    write("xlsx", path, std::nullopt);
  }
  void export_register_csv(const json&, const fs::path& path) const override {
    write("register_csv", path, std::nullopt);
  }
  void export_received_register_csv(const json&, const fs::path& path) const override {
    write("received_register_csv", path, std::nullopt);
  }

  struct Written {
    std::string kind;
    // The path handed to the writer, which is the temporary one: after a successful call the file
    // is found under its final name instead.
    fs::path path;
    std::optional<std::string> logo;
  };
  mutable std::vector<Written> written;
  // When true, each write still leaves its file behind and then throws.
  bool fail = false;

 private:
  void write(const std::string& kind, const fs::path& path,
             const std::optional<std::string>& logo) const {
    // Logged before the throw below, so a failed write is counted as well.
    written.push_back({kind, path, logo});
    // The stream is a temporary destroyed at the end of this statement, so the file is closed and
    // on disk before the throw. It creates no folders: the parent must exist.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kind;
    // Throwing with the file already there gives the bridge something to clean up. The message is
    // expected word for word in the answer's `error`.
    if (fail) throw std::runtime_error("PDF generation failed with 2 errors");
  }
};

class Reports : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    // The tests rely on this issuer being the active one: an empty tax ID resolves to it.
    services::get_issuer_repository().add(
        {{"name", "Emisora S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}});
    fill();
    // One writers object fills both the PDF and the export place, so `written` holds the files of
    // both kinds in the order they were made.
    api->set_report_services({reports, writers, writers});
  }
  // A quarter with two invoices, a year with two invoices and one spending.
  void fill() {
    reports->quarter_data = {{"period", {{"year", 2025}, {"quarter", 1}}},
                             {"totals", {{"count", 2}, {"subtotal", 200.0}}}};
    // The counts are what let a file member go on: with `total_invoices` at 0 the same call
    // answers `no_data`.
    reports->register_data = {{"year", 2025}, {"total_invoices", 2}};
    reports->received_data = {{"year", 2025}, {"total_spendings", 1}};
  }
  // Where the dialog starts, and the folder a path given by the caller has to lie in.
  fs::path reports_dir() const { return config::get_data_subdir("reports"); }

  std::shared_ptr<StandInReports> reports = std::make_shared<StandInReports>();
  std::shared_ptr<StandInWriters> writers = std::make_shared<StandInWriters>();
};

// The seven members that write a file, with the arguments for the year 2025 and its first
// quarter, the issuer and the destination.
struct FileMember {
  // Also decides the arguments: `quarterly` looks at this name.
  const char* method;
  const char* kind;  // what the stand-in writes
  // The name the dialog proposes for 2025, first quarter, and the fixture's issuer; the yearly
  // files carry no quarter in it.
  const char* suggested;
  // Label of the dialog's first filter; the second is the one for all files.
  const char* filter;
};
constexpr FileMember FILE_MEMBERS[] = {
    {"generate_report_pdf", "quarterly_pdf", "Quorvanta_Report_Q1_2025_B12345674.pdf",
     "PDF files (*.pdf)"},
    {"export_report_csv", "csv", "Quorvanta_Export_Q1_2025_B12345674.csv", "CSV files (*.csv)"},
    {"export_report_xlsx", "xlsx", "Quorvanta_Export_Q1_2025_B12345674.xlsx",
     "Excel files (*.xlsx)"},
    {"generate_register_pdf", "register_pdf", "Quorvanta_LibroRegistro_2025_B12345674.pdf",
     "PDF files (*.pdf)"},
    {"export_register_csv", "register_csv", "Quorvanta_LibroRegistro_2025_B12345674.csv",
     "CSV files (*.csv)"},
    {"generate_received_register_pdf", "received_register_pdf",
     "Quorvanta_LibroRecibidas_2025_B12345674.pdf", "PDF files (*.pdf)"},
    {"export_received_register_csv", "received_register_csv",
     "Quorvanta_LibroRecibidas_2025_B12345674.csv", "CSV files (*.csv)"},
};

// Goes by the text "report" in the method's name: `export_report_csv` has it,
// `export_register_csv` does not. A yearly member with "report" in its name would wrongly be given
// a quarter.
bool quarterly(const FileMember& member) {
  return std::string(member.method).find("report") != std::string::npos;
}

json args_of(const FileMember& member, const json& issuer_nif, const json& dest_path) {
  // The year goes as text here and as a number below, so the loops over the table cover both
  // forms. The braces build a JSON array, since the elements are not key and value pairs.
  if (quarterly(member)) return {"2025", 1, issuer_nif, dest_path};
  return {2025, issuer_nif, dest_path};
}

TEST_F(Reports, EachFileGoesWhereTheDialogSaysThroughATemporaryName) {
  for (const FileMember& member : FILE_MEMBERS) {
    // Outside the reports folder on purpose: a place picked in the dialog is accepted where the
    // same path given as an argument would be refused.
    const fs::path chosen = root() / "chosen" / member.suggested;
    fs::create_directories(chosen.parent_path());
    window->dialog_answer = chosen.string();
    writers->written.clear();
    // The empty destination is what makes the bridge open the dialog.
    EXPECT_EQ(call(member.method, args_of(member, "", "")),
              (json{{"ok", true}, {"path", chosen.string()}}))
        << member.method;
    EXPECT_EQ(window->dialog_name, member.suggested);
    EXPECT_EQ(window->dialog_directory, reports_dir().string());
    ASSERT_EQ(window->dialog_filters.size(), 2u);
    EXPECT_EQ(window->dialog_filters[0].label, member.filter);
    EXPECT_EQ(window->dialog_filters[1].label, "All files (*.*)");
    ASSERT_EQ(writers->written.size(), 1u);
    EXPECT_EQ(writers->written[0].kind, member.kind);
    // The writer filled a file of its own beside the chosen one, which then took its name.
    EXPECT_NE(writers->written[0].path, chosen);
    // Being in the same folder keeps the final rename within one file system.
    EXPECT_EQ(writers->written[0].path.parent_path(), chosen.parent_path());
    EXPECT_EQ(writers->written[0].path.extension(), chosen.extension());
    EXPECT_EQ(qv::testing::read_file(chosen), member.kind);
    // One entry means the temporary file is gone and the chosen one is there.
    EXPECT_EQ(std::distance(fs::directory_iterator(chosen.parent_path()), {}), 1);
    // All seven members share this folder, so the file must go or the next round would count two.
    fs::remove(chosen);
  }
}

TEST_F(Reports, AnEmptyPeriodAnswersNoDataBeforeAnyDialogAndACancelWritesNothing) {
  // Three shapes of "nothing": a null count, a zero count and, for the received register, no count
  // at all.
  reports->quarter_data = {{"totals", {{"count", nullptr}}}};
  reports->register_data = {{"total_invoices", 0}};
  reports->received_data = json::object();
  // The dialog would accept this path if it opened, so a member that skipped the check for data
  // would leave a file to be found below.
  window->dialog_answer = (root() / "never.pdf").string();
  for (const FileMember& member : FILE_MEMBERS) {
    EXPECT_EQ(call(member.method, args_of(member, "", "")),
              (json{{"ok", false}, {"reason", "no_data"}}))
        << member.method;
  }
  EXPECT_EQ(window->dialog_name, "");  // no dialog was opened
  fill();
  // `nullopt` is the dialog closed without a choice. The figures are back, so the call gets as far
  // as the dialog.
  window->dialog_answer = std::nullopt;
  for (const FileMember& member : FILE_MEMBERS) {
    EXPECT_EQ(call(member.method, args_of(member, "", "")),
              (json{{"ok", false}, {"cancelled", true}}))
        << member.method;
  }
  // With no window open there is no dialog, and so no path either.
  host.open.clear();
  // Issuer and destination are left out here, which counts the same as passing them empty.
  EXPECT_EQ(call("generate_report_pdf", {2025, 1}), (json{{"ok", false}, {"cancelled", true}}));
  EXPECT_TRUE(writers->written.empty());
  EXPECT_FALSE(fs::exists(root() / "never.pdf"));
}

TEST_F(Reports, AGivenPathIsUsedOnlyInsideTheReportsFolder) {
  const fs::path inside = reports_dir() / "q1.csv";
  EXPECT_EQ(call("export_report_csv", {2025, 1, "", inside.string()}),
            (json{{"ok", true}, {"path", inside.string()}}));
  EXPECT_EQ(window->dialog_name, "");
  EXPECT_EQ(qv::testing::read_file(inside), "csv");
  // A sibling of the folder, a path that begins with the folder and leaves it by "..", and the
  // folder itself. The second would pass a plain comparison of prefixes.
  for (const std::string& outside :
       {(root() / "elsewhere.csv").string(), (reports_dir() / ".." / "invoices.db").string(),
        reports_dir().string()}) {
    EXPECT_EQ(call("export_register_csv", {2025, "", outside}),
              (json{{"ok", false}, {"reason", "not_allowed"}}))
        << outside;
  }
  // The one write is that of the accepted path: the refusals came before any writer ran.
  EXPECT_EQ(writers->written.size(), 1u);
}

TEST_F(Reports, AWriterThatFailsLeavesTheEarlierFileAndNoTemporaryOne) {
  const fs::path path = reports_dir() / "register.pdf";
  qv::testing::write_file(path, "earlier");
  writers->fail = true;
  // The writer has filled its temporary file by the time it throws, so the destination must be
  // replaced after a complete write and not before.
  EXPECT_EQ(call("generate_register_pdf", {2025, "", path.string()}),
            (json{{"ok", false}, {"error", "PDF generation failed with 2 errors"}}));
  EXPECT_EQ(qv::testing::read_file(path), "earlier");
  // The one entry is the earlier register.pdf; the half-written file beside it was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(reports_dir()), {}), 1);
}

TEST_F(Reports, TheIssuerIsTheOneNamedExactlyElseTheActiveOne) {
  window->dialog_answer = (root() / "out.pdf").string();
  struct Case {
    json issuer_nif;
    json issuer_info;
    const char* suggested;
  };
  // The whole stored record is expected to reach the report service, not just its tax ID and name.
  const json stored = api->storage_service().get_issuer("B12345674");
  // Spaces around the tax ID are trimmed but its case is kept: " B12345674 " finds the issuer,
  // while " b12345674" becomes "b12345674", matches none and goes on with an empty name.
  const Case cases[] = {
      {" B12345674 ", stored, "Quorvanta_LibroRegistro_2025_B12345674.pdf"},
      {"", stored, "Quorvanta_LibroRegistro_2025_B12345674.pdf"},
      // an unknown or differently written tax ID never falls back to another issuer
      {" b12345674",
       {{"nif", "b12345674"}, {"name", ""}},
       "Quorvanta_LibroRegistro_2025_b12345674.pdf"},
      {"X9999999Y",
       {{"nif", "X9999999Y"}, {"name", ""}},
       "Quorvanta_LibroRegistro_2025_X9999999Y.pdf"},
  };
  for (const Case& c : cases) {
    // Each round reads entry 0, so the questions of the round before must go.
    reports->asked.clear();
    ASSERT_EQ(call("generate_register_pdf", {2025, c.issuer_nif})["ok"], true);
    EXPECT_EQ(reports->asked.at(0)["issuer_info"], c.issuer_info) << c.issuer_nif;
    EXPECT_EQ(reports->asked.at(0)["issuer_nif"], c.issuer_info["nif"]);
    EXPECT_EQ(window->dialog_name, c.suggested);
  }
  // The active issuer deleted while another is stored: refused with the way out, never the
  // other issuer's report.
  services::get_issuer_repository().add(
      {{"name", "Otra S.L."}, {"nif", "B87654323"}, {"address", "Calle Mayor 2"}});
  // The setting still names the deleted issuer, which is a different case from the emptied setting
  // further down.
  ASSERT_EQ(call("delete_issuer", {"B12345674"})["ok"], true);
  reports->asked.clear();
  for (const char* member : {"get_quarterly_report_data", "export_register_csv"}) {
    const json refused =
        call(member, std::string(member) == "export_register_csv" ? json{"2025"} : json{2025, 1});
    EXPECT_EQ(refused["ok"], false) << member << refused;
    // Searches the whole answer, so it holds whichever field carries the hint.
    EXPECT_NE(refused.dump().find("Settings > Issuers"), std::string::npos) << refused;
  }
  // The refusal comes before any figures are asked for.
  EXPECT_TRUE(reports->asked.empty());
  // No issuer at all: every issuer's invoices, and "NIF" in the name.
  api->secure_config().set("active_issuer_nif", "");
  api->storage_service().delete_issuer("B87654323");
  reports->asked.clear();
  ASSERT_EQ(call("export_register_csv", {"2025"})["ok"], true);
  // The empty tax ID and the empty object are how "no issuer" reaches the service.
  EXPECT_EQ(reports->asked.at(0),
            (json{{"year", 2025}, {"issuer_info", json::object()}, {"issuer_nif", ""}}));
  EXPECT_EQ(window->dialog_name, "Quorvanta_LibroRegistro_2025_NIF.csv");
}

TEST_F(Reports, TheReceivedRegisterTakesTheIssuerAsItsRecipientAndScope) {
  window->dialog_answer = (root() / "out.csv").string();
  ASSERT_EQ(call("export_received_register_csv", {2024})["ok"], true);
  // On a received invoice the issuer of this program is the buyer, so its stored record goes in as
  // the recipient and its tax ID limits the search.
  const json asked = {{"year", 2024},
                      {"recipient_info", api->storage_service().get_issuer("B12345674")},
                      {"issuer_nif", "B12345674"}};
  // Comparing the whole log also proves the figures were asked for once.
  EXPECT_EQ(reports->asked, std::vector<json>{asked});
  EXPECT_EQ(window->dialog_name, "Quorvanta_LibroRecibidas_2024_B12345674.csv");
}

TEST_F(Reports, APdfHeaderCarriesTheDefaultLogoWhenItsFileExists) {
  const fs::path logo = root() / "logo.png";
  qv::testing::write_file(logo, "png");
  window->dialog_answer = (root() / "out.pdf").string();
  struct Case {
    json setting;
    std::optional<std::string> logo;
  };
  // A path with spaces around it is trimmed before the file is looked for; a missing file and an
  // empty setting both give a header without a logo, and no error.
  const Case cases[] = {
      {" " + logo.string() + " ", logo.string()},
      {(root() / "gone.png").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    api->secure_config().set("last_logo_path", c.setting);
    writers->written.clear();
    ASSERT_EQ(call("generate_received_register_pdf", {2025})["ok"], true);
    ASSERT_EQ(call("generate_report_pdf", {2025, 1})["ok"], true);
    ASSERT_EQ(writers->written.size(), 2u);
    EXPECT_EQ(writers->written[0].logo, c.logo) << c.setting;
    EXPECT_EQ(writers->written[1].logo, c.logo) << c.setting;
  }
}

TEST_F(Reports, ThePreviewIsASmallFixedSelectionOfTheQuarter) {
  // Mixed on purpose: numbers as text, a null total, no `total_irpf` or `total_withheld`, and an
  // invoice list the preview must leave out.
  reports->quarter_data = {
      {"issuer", {{"nif", "B12345674"}}},
      {"period",
       {{"year", 2025}, {"quarter", 2}, {"start_date", "2025-04-01"}, {"end_date", "2025-06-30"}}},
      {"invoices", {{{"number", "A-1"}}}},
      {"vat_breakdown", {{{"vat_rate", 21}, {"tax_base", 100}}}},
      {"irpf_summary", {{"total_invoices", 3}, {"invoice_count", "1"}, {"pct_with_irpf", 33.3}}},
      {"client_breakdown", {{{"name", "a"}}, {{"name", "b"}}}},
      {"totals",
       {{"count", 3},
        {"subtotal", "300.5"},
        {"total_vat", 63},
        {"total_recargo", 4},
        {"total_amount", nullptr}}},
  };
  const json preview = call("get_quarterly_report_data", {"2025", "2", "", " b01 "});
  // "300.5" becomes 300.5 and "1" becomes 1, while null and missing amounts become 0.0. The two
  // clients are reduced to their count, and the issuer's name, absent from the figures, is the
  // stored one. The JSON comparison treats 63 and 63.0 as equal, so it does not check the number's
  // type.
  EXPECT_EQ(preview, (json{{"ok", true},
                           {"period",
                            {{"year", 2025},
                             {"quarter", 2},
                             {"start_date", "2025-04-01"},
                             {"end_date", "2025-06-30"}}},
                           {"issuer", {{"nif", "B12345674"}, {"name", "Emisora S.L."}}},
                           {"totals",
                            {{"count", 3},
                             {"subtotal", 300.5},
                             {"total_vat", 63.0},
                             {"total_recargo", 4.0},
                             {"total_irpf", 0.0},
                             {"total_amount", 0.0}}},
                           {"vat_breakdown", {{{"vat_rate", 21}, {"tax_base", 100}}}},
                           {"irpf_summary",
                            {{"total_invoices", 3},
                             {"invoice_count", 1},
                             {"pct_with_irpf", 33.3},
                             {"total_withheld", 0.0}}},
                           {"client_count", 2}}));
  // Store codes are trimmed and put in capitals, unlike tax IDs, which keep their case.
  EXPECT_EQ(reports->asked.at(0)["store_id"], "B01");
  EXPECT_EQ(reports->asked.at(0)["quarter"], 2);

  // An empty quarter is no failure; a quarter that is not a number, or a figure that is none.
  reports->quarter_data = json::object();
  // The preview fills in zeros and empty lists where the file members answer `no_data`.
  const json empty = call("get_quarterly_report_data", {2025, 3});
  EXPECT_EQ(empty["totals"]["count"], 0);
  EXPECT_EQ(empty["vat_breakdown"], json::array());
  EXPECT_EQ(empty["client_count"], 0);
  EXPECT_EQ(call("get_quarterly_report_data", {2025, "tercero"})["ok"], false);
  // Some number parsers accept "nan", but JSON has no such value, so the figure has to fail the
  // call.
  reports->quarter_data = {{"totals", {{"subtotal", "nan"}}}};
  EXPECT_EQ(call("get_quarterly_report_data", {2025, 3})["ok"], false);
}

TEST_F(Reports, WithoutTheReportServicesTheirMembersAreUnavailable) {
  // Leaves the figures and both writers unset.
  api->set_report_services({});
  for (const FileMember& member : FILE_MEMBERS) {
    EXPECT_EQ(call(member.method, args_of(member, "", "")),
              (json{{"ok", false}, {"reason", "service_unavailable"}}))
        << member.method;
  }
  EXPECT_EQ(call("get_quarterly_report_data", {2025, 1}),
            (json{{"ok", false}, {"reason", "service_unavailable"}}));
  // The figures without the writers: the files are unavailable, the preview is not.
  api->set_report_services({reports, nullptr, nullptr});
  EXPECT_EQ(call("get_quarterly_report_data", {2025, 1})["ok"], true);
  // The xlsx needs figures and a writer; having the first alone is not enough.
  EXPECT_EQ(call("export_report_xlsx", {2025, 1})["reason"], "service_unavailable");
}

TEST_F(Reports, TheReportsFolderOpensCreatedWhenMissing) {
  std::vector<std::string> launched;
  bool accept = true;
  // Captures by reference, so changing `accept` later changes the launcher's answer. It may be
  // called only while this test's locals live.
  api->set_url_launcher([&](const std::string& uri) {
    launched.push_back(uri);
    return accept;
  });
  fs::remove_all(reports_dir());
  const std::string path = reports_dir().string();
  EXPECT_EQ(call("open_reports_folder"), (json{{"ok", true}, {"path", path}}));
  EXPECT_TRUE(fs::is_directory(path));
  ASSERT_EQ(launched.size(), 1u);
  // Compares the end alone, leaving room for a scheme in front of the path.
  EXPECT_TRUE(launched[0].ends_with(path)) << launched[0];
  accept = false;
  // The path is answered even when the launcher declines.
  EXPECT_EQ(call("open_reports_folder"), (json{{"ok", false}, {"path", path}}));
}

// The bridge's own report services: the figures of the store written by the real writers.
class ReportFiles : public StoredInvoices {
 protected:
  void SetUp() override {
    StoredInvoices::SetUp();
    store().save_issuer({.nif = "B12345678", .name = "Taller Sol SL", .address = "Calle 1"});
    // A fatal failure in set-up keeps GoogleTest from running the test body.
    ASSERT_TRUE(services::get_issuer_repository().set_active("B12345678"));
    save("000001");
    save("000002");
    // 21 % of 50.00 is 10.50, so 60.50 in all. The February date puts it in the 2026 register the
    // test asks for.
    store().save_spending({{"invoice_number", "P-9"},
                           {"issue_date", "2026-02-01"},
                           {"supplier_nif", "B76543210"},
                           {"supplier_name", "Proveedor"},
                           {"base", 50.0},
                           {"vat_rate", 21.0},
                           {"vat_amount", 10.5},
                           {"total", 60.5}});
  }
  // A path in this folder is accepted without a dialog, so these tests need no answer from a
  // window.
  fs::path in_reports(const std::string& name) const {
    return config::get_data_subdir("reports") + "/" + name;
  }
  // Runs the script on the file and parses what it prints, so a script must print one JSON value
  // and nothing else. A failed run is reported first, then the parse throws if the output is not
  // JSON.
  json python(const std::string& script, const fs::path& file) {
    const fs::path code = root() / "read.py";
    qv::testing::write_file(code, script);
    // The paths stand in single quotes, so they must not contain one.
    const auto result = qv::testing::run_command("/usr/bin/python3 '" + code.string() + "' '" +
                                                 file.string() + "'");
    EXPECT_EQ(result.status, 0) << result.output;
    return json::parse(result.output);
  }
};

// Prints the rows as a JSON list of lists. `utf-8-sig` drops a byte order mark if there is one,
// which would otherwise stick to the first heading, and the semicolon leaves the comma free for
// decimals.
constexpr const char* CSV_ROWS = R"(
import csv, json, sys
print(json.dumps(list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline=''),
                                 delimiter=';'))))
)";

TEST_F(ReportFiles, EveryReportMemberWritesItsFileEndToEnd) {
  const json preview = call("get_quarterly_report_data", {2026, 1, "B12345678"});
  ASSERT_EQ(preview["ok"], true) << preview;
  EXPECT_EQ(preview["totals"]["count"], 2);

  struct Member {
    const char* method;
    const char* file;
  };
  // These take a quarter after the year; the register members in the next loop do not.
  for (const Member& m :
       {Member{"export_report_csv", "q.csv"}, Member{"export_report_xlsx", "q.xlsx"},
        Member{"generate_report_pdf", "q.pdf"}}) {
    EXPECT_EQ(call(m.method, {2026, 1, "B12345678", in_reports(m.file).string()}),
              (json{{"ok", true}, {"path", in_reports(m.file).string()}}))
        << m.method;
  }
  for (const Member& m :
       {Member{"export_register_csv", "r.csv"}, Member{"generate_register_pdf", "r.pdf"},
        Member{"export_received_register_csv", "s.csv"},
        Member{"generate_received_register_pdf", "s.pdf"}}) {
    EXPECT_EQ(call(m.method, {2026, "B12345678", in_reports(m.file).string()}),
              (json{{"ok", true}, {"path", in_reports(m.file).string()}}))
        << m.method;
  }

  const json quarter = python(CSV_ROWS, in_reports("q.csv"));
  // A heading and the two invoices, with no total row.
  ASSERT_EQ(quarter.size(), 3u);
  EXPECT_EQ(quarter[1][5], "100,10");
  // 21 % of 100.10 is 21.021, written as 21,02.
  EXPECT_EQ(quarter[1][7], "21,02");
  const json issued = python(CSV_ROWS, in_reports("r.csv"));
  ASSERT_EQ(issued.size(), 4u);
  // The heading and two invoices put the total at row 3: twice 100.10 is 200.20 and twice 21.02 is
  // 42.04.
  EXPECT_EQ(issued[3],
            (json{"TOTAL ANUAL", "2 facturas", "", "", "", "200,20", "", "42,04", "", ""}));
  const json received = python(CSV_ROWS, in_reports("s.csv"));
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1][4], "Proveedor");
  const json sheets = python(R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], data_only=True)
print(json.dumps([wb.sheetnames, wb['Facturas']['F4'].value]))
)",
                             in_reports("q.xlsx"));
  // F4 lies below the heading and the two invoices, in the column the CSV counts as 5. It must be
  // the number 200.2 and not text.
  EXPECT_EQ(sheets, (json{{"Facturas", "Resumen"}, 200.2}));
  for (const char* pdf : {"q.pdf", "r.pdf", "s.pdf"}) {
    EXPECT_TRUE(qv::testing::qpdf_check_passes(in_reports(pdf))) << pdf;
  }
  EXPECT_NE(qv::testing::pdf_text(in_reports("q.pdf")).find("Informe Trimestral"),
            std::string::npos);
  EXPECT_NE(qv::testing::pdf_text(in_reports("r.pdf")).find("Libro Registro de Facturas Emitidas"),
            std::string::npos);
  EXPECT_NE(qv::testing::pdf_text(in_reports("s.pdf")).find("Proveedor"), std::string::npos);

  // Data the writer cannot lay out fails the member and keeps the earlier file.
  patch(1, {{"items", {{{"quantity", 1}, {"unit_price", 5}, {"vat_rate", "IVA"}}}}});
  const json failed =
      call("export_report_csv", {2026, 1, "B12345678", in_reports("q.csv").string()});
  EXPECT_EQ(failed["ok"], false);
  // Compares with the rows read before the failure, so the earlier export has to be intact, not
  // merely present.
  EXPECT_EQ(python(CSV_ROWS, in_reports("q.csv")), quarter);
}

}  // namespace
}  // namespace qv::api
