/*
 * Drives the bridge's batch issuing and sheet import as the page does, through calls by name, and
 * checks three results against each other: the answer, the events the page receives and the
 * invoices left in storage. Rows go straight to a batch, or a sheet is picked, previewed and then
 * imported from its path. A test that expects invoices has to add an issuer first, since issuing
 * without one is refused. One bad row is reported in its place and the rest go on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "utils/formatters.h"
#include "utils/timezone.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// The extra fields are merged last, so a key given there replaces the default of the same name.
json issuer(const char* nif, json extra = json::object()) {
  json fields = {{"name", std::string("Emisora ") + nif},
                 {"nif", nif},
                 {"address", "Calle Mayor 1"},
                 {"postal_code", "28001"},
                 {"town", "Madrid"},
                 {"province", "Madrid"}};
  fields.update(extra);
  return fields;
}

// The price is passed as text so that a test can hand over one that is no number, such as
// "cuarenta".
json row(const char* ref, const char* unit_price = "40.00") {
  json made = {{"recipient_name", "Cliente S.L."},
               {"recipient_nif", "12345678Z"},
               {"items", {{{"description", "Hora"}, {"quantity", 2}, {"unit_price", unit_price}}}}};
  // An empty reference leaves the key out altogether, which makes the batch name the row by its
  // position.
  if (*ref) made["invoice_ref"] = ref;
  return made;
}

class InvoiceBatch : public Bridge {
 protected:
  // Returns void because a fatal ASSERT can only be used in a function that does.
  void add_issuer(const json& fields) {
    ASSERT_TRUE(services::get_issuer_repository().add(fields).ok);
  }
  std::vector<json> invoices() { return api->storage_service().get_all_invoices(1000); }
  // The step numbers of the progress events in the order they came, enough to check the sequence
  // without the other fields.
  std::vector<int> progress_currents() {
    std::vector<int> currents;
    for (const json& event : events("batch:progress")) currents.push_back(event["current"]);
    return currents;
  }
};

TEST_F(InvoiceBatch, ARowThatFailsStopsNoOtherAndThePageSeesEachStep) {
  add_issuer(issuer("B12345674"));
  // The row that fails sits between two good ones, so the third result shows that the batch went
  // on after the failure.
  const json rows = {row("A-1"), row("", "cuarenta"), row("C-3")};
  const json answer = call("batch_create_invoices", {rows, false, "  F1-2026  "});

  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["generated"], 2);
  EXPECT_EQ(answer["failed"], 1);
  // The size is asserted before the results are indexed: reading past the end of a const json
  // array is undefined behaviour.
  ASSERT_EQ(answer["results"].size(), 3u);
  std::vector<std::string> refs;
  for (const json& result : answer["results"]) refs.push_back(result["invoice_ref"]);
  // The second row has no reference and gets INV- plus its position counted from 1, even though it
  // fails.
  EXPECT_EQ(refs, (std::vector<std::string>{"A-1", "INV-2", "C-3"}));
  EXPECT_EQ(answer["results"][0]["success"], true);
  EXPECT_EQ(answer["results"][1]["success"], false);
  EXPECT_THAT(answer["results"][1]["error"].get<std::string>(), ::testing::HasSubstr("cuarenta"));
  EXPECT_EQ(answer["results"][2]["success"], true);

  const std::vector<json> progress = events("batch:progress");
  // Three rows give five events: 0 before the first row, one for each row whether it succeeds or
  // not, and a closing one that repeats 3 with done set and an empty reference.
  EXPECT_EQ(progress_currents(), (std::vector<int>{0, 1, 2, 3, 3}));
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[2], (json{{"current", 2}, {"total", 3}, {"invoice_ref", "INV-2"}}));
  EXPECT_EQ(progress[4], (json{{"current", 3}, {"total", 3}, {"invoice_ref", ""}, {"done", true}}));
  // One event stands for the whole batch, and it counts the two invoices issued, not the three
  // rows.
  EXPECT_EQ(events("invoice:created"), (std::vector<json>{{{"batch", true}, {"generated", 2}}}));

  // The series reaches the service trimmed; both invoices were issued as the default issuer.
  const std::vector<json> stored = invoices();
  ASSERT_EQ(stored.size(), 2u);
  for (const json& invoice : stored) {
    EXPECT_EQ(invoice["invoice_series"], "F1-2026");
    EXPECT_EQ(invoice["issuer"]["nif"], "B12345674");
    EXPECT_EQ(invoice["aeat_status"], "Local");
  }
}

TEST_F(InvoiceBatch, WithholdingAndLogosAreThoseOfTheIssuerThatIssues) {
  // The active key differs in letter case from the stored tax ID: the batch still issues as
  // that issuer, while the registry's own reading of the active issuer finds none.
  add_issuer(issuer("B12345674", {{"activity_type", "professional"}, {"irpf_rate", 7}}));
  config::SecureConfig settings;
  ASSERT_TRUE(settings.set("active_issuer_nif", "b12345674"));
  const std::string series_logo = (data_dir() / "logo-f1.png").string();
  // The key is the tax ID as the issuer stores it, a bar and the series; the lower-case active key
  // set above would not spell it.
  ASSERT_TRUE(settings.set("series_logos", {{"B12345674|F1-2026", series_logo}}));
  // With a default logo set as well, the check on logo_path shows that the one for the series
  // wins.
  ASSERT_TRUE(settings.set("last_logo_path", (data_dir() / "default.png").string()));

  const json answer = call("batch_create_invoices", {{row("S-1")}, false, "F1-2026"});
  ASSERT_EQ(answer["generated"], 1) << answer;

  const std::vector<json> stored = invoices();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["issuer"]["nif"], "B12345674");
  // The row names no withholding rate, so the 7 can only come from the issuer.
  EXPECT_EQ(stored[0]["irpf_rate"], 7.0);
  EXPECT_EQ(stored[0]["logo_path"], series_logo);
}

TEST_F(InvoiceBatch, NothingToIssueOrNoIssuerAnswersBeforeAnyEvent) {
  const struct {
    const char* name;
    json rows;
    const char* reason;
  } cases[] = {
      {"empty list", json::array(), "no_rows"},
      {"null", nullptr, "no_rows"},
      {"no issuer stored", {row("A-1")}, "no_issuer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unworded(call("batch_create_invoices", {c.rows})),
              (json{{"ok", false}, {"reason", c.reason}}))
        << c.name;
  }
  EXPECT_TRUE(events("batch:progress").empty());
  EXPECT_TRUE(events("invoice:created").empty());
  EXPECT_TRUE(invoices().empty());
}

TEST_F(InvoiceBatch, ARunOfFailedRowsStillClosesAndAFailingEmitterChangesNoAnswer) {
  add_issuer(issuer("B12345674"));
  // The second entry is a plain string, not an object: it fails as a row of its own and is still
  // named by position.
  const json rows = {row("A-1", "cuarenta"), "no es una fila"};
  const json expected = {
      {"ok", true},
      {"generated", 0},
      {"failed", 2},
      {"results",
       {{{"invoice_ref", "A-1"},
         {"success", false},
         {"error", "could not convert cuarenta to a number for unit_price"}},
        {{"invoice_ref", "INV-2"}, {"success", false}, {"error", "The row is not a map"}}}}};
  EXPECT_EQ(call("batch_create_invoices", {rows}), expected);
  EXPECT_EQ(progress_currents(), (std::vector<int>{0, 1, 2, 2}));
  // The closing event is sent even when nothing was issued, with a count of 0.
  EXPECT_EQ(events("invoice:created"), (std::vector<json>{{{"batch", true}, {"generated", 0}}}));

  // From here the window's scripts fail, and the same rows must still give exactly the same
  // answer.
  window->fail_scripts = true;
  EXPECT_EQ(call("batch_create_invoices", {rows}), expected);
}

TEST_F(InvoiceBatch, ASheetIsPreviewedThenIssuedWithItsRefusedRowsReported) {
  add_issuer(issuer("B12345674"));
  const std::string today = utils::format_date(utils::now_local());
  const fs::path sheet = root() / "facturas.csv";
  // Rows are numbered with the header as 1, so the zero quantity is on row 4. The \xC3\xB3 bytes
  // are the UTF-8 accented o; the escape ends there because the n that follows is no hex digit.
  qv::testing::write_file(
      sheet,
      "Referencia factura;NIF;Nombre;Fecha emisi\xC3\xB3n;Concepto;Cantidad;Precio;IVA\n"
      "A-1;12345678Z;Cliente S.L.;" +
          today +
          ";Hora;2;40,00;21\n"
          "B-2;12345678Z;Cliente S.L.;" +
          today +
          ";Visita;1;100;10\n"
          "A-1;12345678Z;Cliente S.L.;" +
          today +
          ";Viaje;0;15;21\n"
          "A-1;12345678Z;Cliente S.L.;" +
          today + ";Dietas;1;10;21\n");
  window->open_answer = sheet.string();
  ASSERT_EQ(call("pick_invoice_csv_file")["ok"], true);
  const json preview = call("parse_invoice_csv", {" " + sheet.string() + " "});
  ASSERT_EQ(preview["ok"], true) << preview;
  EXPECT_EQ(preview["count"], 2);
  EXPECT_EQ(preview["errors"], (json{"Row 4: Quantity must be greater than 0"}));
  ASSERT_EQ(preview["rows"].size(), 2u);
  EXPECT_EQ(preview["rows"][0]["invoice_ref"], "A-1");
  // Lines that share a reference become one invoice, even with B-2 between them. The refused line
  // is dropped and the other two stay: 2 x 40 plus 21% is 96.80, 10 plus 21% is 12.10, together
  // 108.90.
  EXPECT_EQ(preview["rows"][0]["items"].size(), 2u);
  EXPECT_EQ(preview["rows"][0]["total"], 108.9);
  EXPECT_EQ(preview["rows"][1]["total"], 110.0);
  EXPECT_TRUE(invoices().empty());

  const json answer = call("import_invoice_csv", {sheet.string(), false, "F1-2026"});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["generated"], 2);
  // The line refused while reading the sheet does not count as a failed invoice.
  EXPECT_EQ(answer["failed"], 0);
  const std::vector<json> stored = invoices();
  ASSERT_EQ(stored.size(), 2u);
  for (const json& invoice : stored) EXPECT_EQ(invoice["recipient"]["nif"], "12345678Z");
}

TEST_F(InvoiceBatch, ASheetWithNothingToIssueAnswersWithoutIssuing) {
  add_issuer(issuer("B12345674"));
  const fs::path header_only = root() / "vacia.csv";
  qv::testing::write_file(header_only, "invoice_ref,recipient_nif\n");
  const fs::path refused = root() / "mal.csv";
  // Commas separate the fields here and semicolons in the test above; both are read.
  qv::testing::write_file(refused, "invoice_ref,invoice_type\nA-1,F4\n");
  const struct {
    const char* name;
    std::string path;
    json expected;
  } cases[] = {
      {"blank path", "   ", {{"ok", false}, {"reason", "no_path"}}},
      {"nothing there",
       (root() / "missing.csv").string(),
       {{"ok", false}, {"reason", "file_not_found"}}},
      {"header only", header_only.string(), {{"ok", false}, {"reason", "no_rows"}}},
      {"every row refused",
       refused.string(),
       {{"ok", false},
        {"reason", "parse_failed"},
        {"errors", {"Row 2: Invalid invoice_type: F4. Must be F1, F2, or F3"}}}},
  };
  // The preview and the import must refuse a sheet with the same answer, whatever the import's
  // other arguments.
  for (const auto& c : cases) {
    window->open_answer = c.path;
    call("pick_invoice_csv_file");
    EXPECT_EQ(unworded(call("parse_invoice_csv", {c.path})), c.expected) << c.name;
    EXPECT_EQ(unworded(call("import_invoice_csv", {c.path, true, "F1"})), c.expected) << c.name;
  }
  EXPECT_TRUE(invoices().empty());
  EXPECT_TRUE(events("batch:progress").empty());
}

TEST_F(InvoiceBatch, ThePickerOffersSheetsAndSaysWhenNothingWasChosen) {
  window->open_answer = "/home/user/facturas.xlsx";
  EXPECT_EQ(call("pick_invoice_csv_file", {"Elija"}),
            (json{{"ok", true}, {"path", "/home/user/facturas.xlsx"}}));
  ASSERT_EQ(window->dialog_filters.size(), 1u);
  EXPECT_EQ(window->dialog_filters[0].label, "Tabular files (*.csv;*.xlsx)");
  EXPECT_EQ(window->dialog_filters[0].pattern, "*.csv;*.xlsx");

  // No chosen path counts as a cancel, which carries no error; a dialog that fails gives its error
  // instead.
  window->open_answer.reset();
  EXPECT_EQ(call("pick_invoice_csv_file"), (json{{"ok", false}, {"cancelled", true}}));
  window->fail_dialog = true;
  EXPECT_EQ(call("pick_invoice_csv_file"), (json{{"ok", false}, {"error", "dialog failed"}}));
  // The dialog is still set to fail, so the no_window answer shows that the window is looked for
  // before the dialog is opened.
  host.open.clear();
  EXPECT_EQ(unworded(call("pick_invoice_csv_file")),
            (json{{"ok", false}, {"error", "no window"}, {"reason", "no_window"}}));
}

}  // namespace
}  // namespace qv::api
