#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/stored_invoices.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "support/pdf_tools.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

class InvoiceFiles : public StoredInvoices {
 protected:
  void SetUp() override {
    StoredInvoices::SetUp();
    api->set_url_launcher([this](const std::string& uri) {
      launched.push_back(uri);
      return launch_ok;
    });
  }
  static fs::path invoices() { return data_folder() / "invoices"; }
  static std::string uri(const fs::path& path) { return "file://" + path.string(); }
  void set_pdf_path(int64_t id, const std::string& path) {
    sql("UPDATE invoices SET pdf_path = ? WHERE id = ?", {path, id});
  }
  json open_pdf(const json& id) { return call("open_invoice_pdf", {id}); }

  std::vector<std::string> launched;
  bool launch_ok = true;
};

TEST_F(InvoiceFiles, AfterTheDataFolderMovedTheSearchFindsTheNewestNameFirst) {
  const fs::path canonical = invoices() / "Factura_B12345678_A_1-000001.pdf";
  const fs::path older = invoices() / "Factura_A_1-000001.pdf";
  const fs::path oldest = data_folder() / "A_1-000001.pdf";
  const fs::path outside = touch(root() / "elsewhere" / "Factura.pdf");
  const fs::path inside = touch(data_folder() / "kept" / "mine.PDF");
  fs::create_directories(invoices());
  fs::create_symlink(outside, invoices() / "link.pdf");
  struct Case {
    const char* name;
    std::string stored;
    std::vector<fs::path> present;
    fs::path opened;  // empty: nothing is found
  };
  const Case cases[] = {
      {"stored path in the data folder", inside.string(), {canonical}, inside},
      {"stale path, canonical name",
       "/old/place/Factura.pdf",
       {canonical, older, oldest},
       canonical},
      {"stale path, older name", "/old/place/Factura.pdf", {older, oldest}, older},
      {"no path, oldest place", "", {oldest}, oldest},
      {"stored path outside the data folder", outside.string(), {}, {}},
      {"stored link leading outside", (invoices() / "link.pdf").string(), {}, {}},
      {"stored file that is no PDF", touch(invoices() / "notes.txt").string(), {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const fs::path& file : {canonical, older, oldest}) fs::remove(file);
    for (const fs::path& file : c.present) touch(file);
    // A "/" of the number never leaves the folder. Its fingerprint, with the "/", is no
    // record's: the row's documents are never rendered again under it.
    const int64_t id = save(std::to_string(++n), "A/1");
    patch(id, {{"invoice_number", "000001"}, {"full_invoice_number", "A/1-000001"}});
    set_pdf_path(id, c.stored);
    launched.clear();
    const json answer = open_pdf(id);
    if (c.opened.empty()) {
      EXPECT_EQ(unworded(answer),
                json({{"ok", false}, {"reason", "missing_or_failed"}, {"path", c.stored}}))
          << c.name;
      EXPECT_TRUE(launched.empty()) << c.name;
    } else {
      EXPECT_EQ(answer, json({{"ok", true}, {"path", c.opened.string()}})) << c.name;
      EXPECT_EQ(launched, std::vector<std::string>{uri(c.opened)}) << c.name;
    }
  }
}

// A data folder copied to another path keeps its rows' absolute paths of the old one: every
// road finds the files where they are in this one, and the rows keep what they hold.
TEST_F(InvoiceFiles, AfterTheDataFolderWasCopiedEveryRoadOpensTheFilesWhereTheyAreNow) {
  const fs::path old_folder = root() / "old_home" / ".local" / "share" / "Quorvanta" / "data";
  // Names no search by number finds: only the stored path leads to them.
  const fs::path pdf = touch(invoices() / "Factura_renamed.pdf");
  const fs::path html = touch(invoices() / "Factura_renamed.html", "<html></html>");
  const std::string stored = (old_folder / "invoices" / "Factura_renamed.pdf").string();
  const int64_t id = save();
  set_pdf_path(id, stored);

  const json detail = call("get_invoice_detail", {id});
  ASSERT_EQ(detail["ok"], true) << detail;
  EXPECT_EQ(detail["pdf_path"], pdf.string());
  EXPECT_EQ(open_pdf(id), json({{"ok", true}, {"path", pdf.string()}}));
  EXPECT_EQ(launched, std::vector<std::string>{uri(pdf)});
  for (const auto& [asked, mime] : {std::pair<fs::path, std::string>{stored, "application/pdf"},
                                    {old_folder / "invoices" / "Factura_renamed.html", "text/html"},
                                    {pdf, "application/pdf"}}) {
    const json read = call("read_file_base64", {asked.string()});
    EXPECT_EQ(read["ok"], true) << asked << read;
    EXPECT_EQ(read["mime"], mime) << asked;
  }
  // The row's path is read as today's.
  EXPECT_EQ(store().get_invoice_by_id(id)["pdf_path"], pdf.string());

  // Only what lies in this data folder's document folders is read, under any old prefix.
  touch(data_folder() / "private.pdf");
  for (const fs::path& asked :
       {old_folder / "private.pdf", old_folder / "invoices" / ".." / "private.pdf",
        old_folder / "invoices" / "gone.pdf", fs::path("invoices") / "Factura_renamed.pdf"}) {
    EXPECT_EQ(call("read_file_base64", {asked.string()})["ok"], false) << asked;
  }
  // The file gone from both: rendered again from the row under the name issuing gives it.
  fs::remove(pdf);
  const fs::path rendered = invoices() / "Factura_B12345678_A-000001.pdf";
  EXPECT_EQ(call("get_invoice_detail", {id})["pdf_path"], rendered.string());
  EXPECT_TRUE(qv::testing::qpdf_check_passes(rendered));
  (void)html;
}

// The start's look stops before the next record once the shutdown asks it to, rendering
// nothing more; the next start renders what it left.
TEST_F(InvoiceFiles, TheStartsRenderingStopsWhenAskedAndTheNextStartGoesOn) {
  const fs::path pdf = invoices() / "Factura_B12345678_A-000001.pdf";
  const int64_t id = save();
  set_pdf_path(id, pdf.string());
  ASSERT_EQ(open_pdf(id)["ok"], true);
  fs::remove(pdf);
  std::stop_source stopping;
  stopping.request_stop();
  EXPECT_EQ(api->invoice_service()->render_missing_documents("es", stopping.get_token()), 0);
  EXPECT_FALSE(fs::exists(pdf));
  EXPECT_EQ(api->render_missing_documents(), 1);
  EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf));
}

// A document of an issued record is opened only as its own: one missing, or another record's
// under its name (a file the row's content hash does not match), is set aside and both are
// rendered again from the row, by every road that opens them and by the start without any
// rendering note.
TEST_F(InvoiceFiles, AMissingOrForeignDocumentIsRenderedAgainByEveryRoadAndAtTheStart) {
  const fs::path pdf = invoices() / "Factura_B12345678_A-000001.pdf";
  const fs::path html = fs::path(pdf).replace_extension(".html");
  const int64_t id = save();
  set_pdf_path(id, pdf.string());
  ASSERT_EQ(open_pdf(id), json({{"ok", true}, {"path", pdf.string()}}));
  const auto own = [&] {
    const services::DocumentHashes kept =
        store().get_document_hashes(store().get_invoice_by_id(id)["hash_value"].get<std::string>());
    return !kept.pdf.empty() && kept.pdf == services::invoice_files::document_sha256(pdf) &&
           !kept.html.empty() && kept.html == services::invoice_files::document_sha256(html);
  };
  ASSERT_TRUE(own());

  using Road = std::function<void()>;
  const std::pair<const char*, Road> roads[] = {
      {"reading the HTML",
       [&] { EXPECT_EQ(call("read_file_base64", {html.string()})["ok"], true); }},
      {"reading the PDF", [&] { EXPECT_EQ(call("read_file_base64", {pdf.string()})["ok"], true); }},
      {"opening the PDF", [&] { EXPECT_EQ(open_pdf(id)["path"], pdf.string()); }},
      {"the detail",
       [&] { EXPECT_EQ(call("get_invoice_detail", {id})["pdf_path"], pdf.string()); }},
      {"the start", [&] { EXPECT_EQ(api->render_missing_documents(), 1); }},
  };
  // In place, every road opens them as they are.
  const std::string pdf_bytes = qv::testing::read_file(pdf);
  for (const auto& [name, road] : roads) {
    if (std::string(name) == "the start") {
      EXPECT_EQ(api->render_missing_documents(), 0);
    } else {
      road();
    }
    EXPECT_EQ(qv::testing::read_file(pdf), pdf_bytes) << name;
  }
  struct Damage {
    const char* name;
    fs::path file;
    std::optional<std::string> foreign;  // none: the file is removed
  };
  const Damage damages[] = {{"HTML missing beside its PDF", html, std::nullopt},
                            {"another record's PDF", pdf, "%PDF-1.4 another record"},
                            {"another record's HTML", html, "<html>CLIENTE SUSTITUIDO</html>"}};
  const fs::path aside = invoices() / ".aside";
  for (const Damage& damage : damages) {
    for (const auto& [name, road] : roads) {
      fs::remove_all(aside);
      if (damage.foreign) {
        qv::testing::write_file(damage.file, *damage.foreign);
      } else {
        fs::remove(damage.file);
      }
      road();
      EXPECT_TRUE(own()) << damage.name << ", " << name;
      if (damage.foreign) {
        EXPECT_EQ(qv::testing::read_file(aside / damage.file.filename()), *damage.foreign)
            << damage.name << ", " << name;
      }
    }
  }
}

TEST_F(InvoiceFiles, OpeningAPdfAnswersWhyItDidNot) {
  const int64_t never = save();
  const int64_t numberless = save("000002");
  patch(numberless, {{"invoice_number", ""}, {"full_invoice_number", ""}});
  set_pdf_path(numberless, "/gone/x.pdf");
  EXPECT_EQ(unworded(open_pdf(99)), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(unworded(open_pdf(never)), json({{"ok", false}, {"reason", "no_pdf"}}));
  EXPECT_EQ(unworded(open_pdf(numberless)),
            json({{"ok", false}, {"reason", "missing_or_failed"}, {"path", "/gone/x.pdf"}}));
  EXPECT_EQ(open_pdf("x1"), json({{"ok", false}, {"error", "not a whole number: x1"}}));

  // A PDF that is there and that no program of the desktop opened is not read as missing.
  const fs::path pdf = touch(invoices() / "Factura_B12345678_A-000001.pdf");
  launch_ok = false;
  ASSERT_EQ(call("set_language", {"en"})["ok"], true);
  const json unopened = open_pdf(never);
  EXPECT_EQ(unopened["reason"], "not_opened") << unopened;
  EXPECT_EQ(unopened["code"], "not_opened") << unopened;
  EXPECT_EQ(unopened["path"], pdf.string());
  EXPECT_EQ(unopened["text"], "The PDF exists (" + pdf.string() +
                                  "), but no program on this computer opened it: install a PDF "
                                  "viewer or open it from its folder.");
  EXPECT_EQ(launched.size(), 1u);
  launch_ok = true;
  EXPECT_EQ(open_pdf(never), json({{"ok", true}, {"path", pdf.string()}}));
}

TEST_F(InvoiceFiles, AMirroredInvoiceIsRenderedHereOnceAndItsStoredPathIsIgnored) {
  const int64_t id = save();
  mirror(id, "");
  // What another store recorded names nothing of ours, even where a file of that name exists.
  set_pdf_path(id, touch(invoices() / "Factura_B12345678_A-000001.pdf").string());
  const fs::path target = invoices() / "hub" / "unknown" / "Factura_B12345678_A-000001.pdf";

  ASSERT_EQ(open_pdf(id), json({{"ok", true}, {"path", target.string()}}));
  EXPECT_TRUE(qv::testing::qpdf_check_passes(target));
  const fs::path twin = fs::path(target).replace_extension(".html");
  ASSERT_TRUE(fs::exists(twin));
  fs::remove(twin);
  EXPECT_EQ(call("open_invoice_folder", {id}),
            json({{"ok", true}, {"path", target.parent_path().string()}}));
  EXPECT_FALSE(fs::exists(twin));  // not rendered again
  EXPECT_EQ(launched, (std::vector<std::string>{uri(target), uri(target.parent_path())}));

  // A rendering that fails: the stored path is reported when there is one, nothing else tried.
  const int64_t broken = save("000002");
  mirror(broken, "S/9");
  touch(invoices() / "hub" / "S_9", "a file where the store folder goes");
  EXPECT_EQ(unworded(open_pdf(broken)), json({{"ok", false}, {"reason", "no_pdf"}}));
  set_pdf_path(broken, "/elsewhere/Factura.pdf");
  EXPECT_EQ(
      unworded(open_pdf(broken)),
      json({{"ok", false}, {"reason", "missing_or_failed"}, {"path", "/elsewhere/Factura.pdf"}}));
}

TEST_F(InvoiceFiles, FoldersOpenInsideTheDataFolder) {
  EXPECT_EQ(call("open_invoices_folder"), json({{"ok", true}, {"path", data_folder().string()}}));
  EXPECT_EQ(call("open_invoice_folder", {99}), json({{"ok", true}, {"path", invoices().string()}}));
  const int64_t id = save();
  const fs::path pdf = touch(data_folder() / "A-000001.pdf");
  EXPECT_EQ(call("open_invoice_folder", {id}),
            json({{"ok", true}, {"path", data_folder().string()}}));
  EXPECT_EQ(launched,
            (std::vector<std::string>{uri(data_folder()), uri(invoices()), uri(data_folder())}));
  launch_ok = false;
  EXPECT_EQ(call("open_invoices_folder")["ok"], false);
  EXPECT_EQ(call("open_invoice_folder", {"x"}),
            json({{"ok", false}, {"error", "not a whole number: x"}}));
}

TEST_F(InvoiceFiles, TheClipboardGetsTheTextFormOfTheValue) {
  struct Case {
    json value;
    std::string copied;
  };
  const Case cases[] = {{"Factura A-1 ñ", "Factura A-1 ñ"}, {42, "42"}, {"", ""}, {nullptr, ""}};
  for (const Case& c : cases) {
    window->clipboard.reset();
    EXPECT_EQ(call("copy_to_clipboard", {c.value}), json({{"ok", true}})) << c.value;
    EXPECT_EQ(window->clipboard, c.copied) << c.value;
  }
  window->fail_clipboard = true;
  EXPECT_EQ(call("copy_to_clipboard", {"x"}), json({{"ok", false}, {"error", "no clipboard"}}));
  host.open.clear();
  EXPECT_EQ(call("copy_to_clipboard", {"x"}),
            json({{"ok", false}, {"reason", "no_clipboard_tool"}, {"error", "no window"}}));
}

}  // namespace
}  // namespace qv::api
