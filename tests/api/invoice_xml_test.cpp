// An issued invoice's record XML through the bridge: which mode gives which form, the copy that
// was sent never rebuilt over, the files under the issuing service's names, the export paths
// allowed, and the one folder the file manager is shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/stored_invoices.h"
#include "config/secure_config.h"
#include "support/xml_checks.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The mode is set in the secure configuration and the record is read straight from the invoices
// table, so the checks do not lean on the members they test.
class InvoiceXml : public StoredInvoices {
 protected:
  void set_mode(const char* mode) { api->secure_config().set("verifactu_mode", mode); }
  // A NULL xml_content reads as "", so an empty result in these tests means that no record is
  // stored.
  std::string stored_xml(int64_t id) {
    return store().with_connection([&](utils::sqlite::Connection& conn) {
      const json xml = conn.query_value("SELECT xml_content FROM invoices WHERE id = ?", {id});
      return xml.is_string() ? xml.get<std::string>() : std::string();
    });
  }
  static fs::path aeat_folder() { return data_folder() / "invoices" / "aeat_xml"; }
  static fs::path local_folder() { return data_folder() / "invoices" / "local_xml"; }
  static fs::path reports() { return data_folder() / "reports"; }
};

TEST_F(InvoiceXml, TheModeDecidesBeforeTheRowIsRead) {
  // No invoice has the id 999. Generating still answers no_xml_in_local_mode, so the mode is
  // looked at first, while saving has a local form to export and therefore gets as far as
  // not_found.
  for (const char* mode : {"local_compliance", "disabled"}) {
    SCOPED_TRACE(mode);
    set_mode(mode);
    EXPECT_EQ(unworded(call("generate_invoice_xml", {999})),
              json({{"ok", false}, {"reason", "no_xml_in_local_mode"}}));
    EXPECT_EQ(unworded(call("save_invoice_xml", {999})), json({{"ok", false}, {"reason", "not_found"}}));
    EXPECT_EQ(call("get_invoice_xml_folder"),
              json({{"ok", true}, {"path", local_folder().string()}}));
    EXPECT_TRUE(fs::is_directory(local_folder()));
  }
  set_mode("preproduction");
  EXPECT_EQ(unworded(call("generate_invoice_xml", {999})),
            json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(unworded(call("save_invoice_xml", {999})), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(unworded(call("get_invoice_xml_folder")),
            json({{"ok", false}, {"reason", "not_local_mode"}}));
  // The error quotes the bad argument. Digits in a string are accepted, as the next test shows by
  // passing its id as text.
  EXPECT_EQ(call("generate_invoice_xml", {"x"})["error"], "not a whole number: x");
}

TEST_F(InvoiceXml, ARowWithoutXmlGetsItsRecordBuiltAndTheSentCopyIsNeverReplaced) {
  set_mode("preproduction");
  // Two invoices are needed because the record of the second must name its predecessor, A-000001,
  // and carry that one's hash.
  const int64_t first = save("000001");
  const int64_t second = save("000002");
  // Saving alone stores no XML, so whatever the column holds further down came from the generate
  // call.
  ASSERT_EQ(stored_xml(second), "");

  const json answer = call("generate_invoice_xml", {std::to_string(second)});
  // The name is built from a prefix, the issuer's tax ID, the series and the number: B12345678, A
  // and 000002 give Factura_B12345678_A-000002.xml.
  const fs::path file = aeat_folder() / "Factura_B12345678_A-000002.xml";
  ASSERT_EQ(answer, json({{"ok", true}, {"path", file.string()}}));
  const std::string xml = stored_xml(second);
  EXPECT_EQ(qv::testing::read_file(file), xml);
  // The record as issued: its fingerprint, its predecessor and its generation time.
  const std::string record = qv::testing::element_document(xml, "RegFactuSistemaFacturacion");
  // The schema is applied to the RegFactuSistemaFacturacion element alone, not to the whole stored
  // text, and an empty string is the passing result.
  EXPECT_EQ(
      qv::testing::schema_errors(record, qv::testing::reference_dir() + "/aeat/SuministroLR.xsd"),
      "");
  const json row = store().get_invoice_by_id(second);
  EXPECT_THAT(xml, HasSubstr(row["hash_value"].get<std::string>()));
  EXPECT_THAT(xml, HasSubstr(row["previous_hash"].get<std::string>()));
  EXPECT_THAT(xml, HasSubstr("A-000001"));
  EXPECT_THAT(xml, HasSubstr("2026-03-05T10:00:00+01:00"));

  // A row that holds the copy the queue sent keeps it, and its file is that copy.
  sql("UPDATE invoices SET xml_content = '<sent/>' WHERE id = ?", {first});
  // No build would produce the marker <sent/>, so finding it in both the row and the file shows
  // that the stored text was used as it stood.
  const json again = call("generate_invoice_xml", {first});
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(stored_xml(first), "<sent/>");
  EXPECT_EQ(qv::testing::read_file(again["path"].get<std::string>()), "<sent/>");

  // Names as the issue path writes them: separators made safe, annulments apart.
  const int64_t slashed = save("000003", "A/B");
  // A slash left in the series would split the name into a folder and a file, so A/B becomes A_B
  // in the name.
  EXPECT_EQ(call("generate_invoice_xml", {slashed})["path"],
            (aeat_folder() / "Factura_B12345678_A_B-000003.xml").string());
  const int64_t annulment = save("000004");
  patch(annulment, {{"invoice_type", "ANUL"}, {"items", json::array()}});
  // The invoice type ANUL alone changes the prefix from Factura_ to Anulacion_; the rest of the
  // name follows the same pattern.
  EXPECT_EQ(call("generate_invoice_xml", {annulment})["path"],
            (aeat_folder() / "Anulacion_B12345678_A-000004.xml").string());

  // A failed write still stores the record and answers an empty path.
  const int64_t unwritable = save("000005");
  // A folder at the exact path of the file makes the write fail, and the entry inside it keeps it
  // from being replaced as an empty folder could be.
  fs::create_directories(aeat_folder() / "Factura_B12345678_A-000005.xml" / "blocked");
  EXPECT_EQ(call("generate_invoice_xml", {unwritable}), json({{"ok", true}, {"path", ""}}));
  EXPECT_NE(stored_xml(unwritable), "");
}

TEST_F(InvoiceXml, AnExportGoesInsideTheReportsFolderOrWhereTheDialogAnswers) {
  set_mode("production");
  const int64_t id = save();
  sql("UPDATE invoices SET xml_content = '<stored/>' WHERE id = ?", {id});
  // The folder has to exist before the export, since a save into a missing one fails, as the
  // "none" case below shows.
  fs::create_directories(reports());

  const fs::path inside = reports() / "record.xml";
  // The spaces around the path are trimmed before it is used, and the answer carries the trimmed
  // form.
  EXPECT_EQ(call("save_invoice_xml", {id, " " + inside.string() + " "}),
            json({{"ok", true}, {"path", inside.string()}}));
  EXPECT_EQ(qv::testing::read_file(inside), "<stored/>");
  EXPECT_EQ(window->dialog_name, "");  // no dialog for a given path

  // The four are a path outside the data folder, the database beside the reports, a path that
  // starts in reports but climbs out through "..", and the reports folder itself, which is no file
  // name. Comparing only the start of the text would let the third one pass.
  for (const fs::path& refused : {root() / "record.xml", data_folder() / "invoices.db",
                                  reports() / ".." / "secure_config.json", reports()}) {
    SCOPED_TRACE(refused.string());
    EXPECT_EQ(unworded(call("save_invoice_xml", {id, refused.string()})),
              json({{"ok", false}, {"reason", "not_allowed"}}));
  }
  EXPECT_FALSE(fs::exists(root() / "record.xml"));
  // A folder that does not exist is not made.
  const json missing = call("save_invoice_xml", {id, (reports() / "none" / "r.xml").string()});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_THAT(missing["error"].get<std::string>(), HasSubstr("r.xml"));

  // Spaces only: the dialog proposes series and number with both filters.
  window->dialog_answer = (root() / "chosen.xml").string();
  // The chosen file lies in root(), where a path given as an argument was refused above. The limit
  // to the reports folder does not bind the dialog's answer.
  EXPECT_EQ(call("save_invoice_xml", {id, "   "}),
            json({{"ok", true}, {"path", (root() / "chosen.xml").string()}}));
  EXPECT_EQ(window->dialog_name, "A-000001.xml");
  ASSERT_EQ(window->dialog_filters.size(), 2u);
  EXPECT_EQ(window->dialog_filters[0].label, "XML files (*.xml)");
  EXPECT_EQ(window->dialog_filters[1].label, "All files (*.*)");
  // Without a series the proposed name falls back to invoice.xml, even though the invoice still
  // has its number.
  patch(id, {{"invoice_series", ""}});
  window->dialog_answer.reset();
  // An unset dialog answer stands for a cancelled dialog, which is reported with its own key and
  // no reason.
  EXPECT_EQ(call("save_invoice_xml", {id}), json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(window->dialog_name, "invoice.xml");
  // This comes last because it leaves the host without a window for the dialog.
  host.open.clear();
  EXPECT_EQ(unworded(call("save_invoice_xml", {id})),
            json({{"ok", false}, {"error", "no window"}, {"reason", "no_window"}}));
}

TEST_F(InvoiceXml, EachModeExportsItsOwnForm) {
  fs::create_directories(reports());
  const int64_t id = save();
  // A sending mode builds and stores the record of a row without one; a second export reads it.
  set_mode("preproduction");
  const fs::path sent = reports() / "sent.xml";
  ASSERT_EQ(call("save_invoice_xml", {id, sent.string()})["ok"], true);
  const std::string stored = stored_xml(id);
  EXPECT_THAT(stored, HasSubstr("Envelope"));
  EXPECT_EQ(qv::testing::read_file(sent), stored);
  // The marker tells reading from rebuilding: a second build would put an envelope in the file
  // again.
  sql("UPDATE invoices SET xml_content = '<kept/>' WHERE id = ?", {id});
  ASSERT_EQ(call("save_invoice_xml", {id, sent.string()})["ok"], true);
  EXPECT_EQ(qv::testing::read_file(sent), "<kept/>");

  // The local mode exports the standalone record, stored nowhere else.
  set_mode("local_compliance");
  const fs::path local = reports() / "local.xml";
  ASSERT_EQ(call("save_invoice_xml", {id, local.string()})["ok"], true);
  const std::string standalone = qv::testing::read_file(local);
  EXPECT_THAT(standalone, HasSubstr("RegistroAlta"));
  EXPECT_THAT(standalone, Not(HasSubstr("Envelope")));
  // The row still holds the marker from the sending mode, so the local export neither reused the
  // stored text nor wrote over it.
  EXPECT_EQ(stored_xml(id), "<kept/>");
}

TEST_F(InvoiceXml, OnlyTheRecordFolderIsShownInTheFileManager) {
  std::vector<std::string> launched;
  // The launcher only records each URI and reports success, so no file manager opens during the
  // test.
  api->set_url_launcher([&](const std::string& uri) {
    launched.push_back(uri);
    return true;
  });
  const fs::path folder = local_folder();
  touch(folder / "Factura_A-000001.xml", "<r/>");
  // This sibling begins with the same text as the allowed folder, so a plain prefix comparison
  // would let it through. The link made next lies inside the folder but leads out of it, which
  // shows only once links are resolved.
  fs::create_directories(data_folder() / "invoices" / "local_xml_other");
  fs::create_symlink(root(), folder / "away");
  struct Case {
    std::string path;
    json expected;
  };
  const Case cases[] = {
      {"", {{"ok", false}, {"reason", "no_path"}}},
      {"   ", {{"ok", false}, {"reason", "no_path"}}},
      {" " + folder.string() + " ", {{"ok", true}, {"path", folder.string()}}},
      {(folder / "sub" / "..").string(), {{"ok", true}, {"path", folder.string()}}},
      // A file is shown in its folder.
      {(folder / "Factura_A-000001.xml").string(),
       {{"ok", true}, {"path", (folder / "Factura_A-000001.xml").string()}}},
      {(folder / "missing").string(),
       {{"ok", false}, {"error", "open_failed"}, {"reason", "open_failed"}}},
      {data_folder().string(), {{"ok", false}, {"reason", "outside_data_dir"}}},
      {(data_folder() / "invoices" / "local_xml_other").string(),
       {{"ok", false}, {"reason", "outside_data_dir"}}},
      {(folder / "away").string(), {{"ok", false}, {"reason", "outside_data_dir"}}},
      {"relative/path", {{"ok", false}, {"reason", "outside_data_dir"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unworded(call("reveal_path_in_os", {c.path})), c.expected) << c.path;
  }
  // Three cases succeed: the padded folder, the path through "sub/..", and the file. Each opens
  // the folder itself, and the refused or missing paths launch nothing.
  EXPECT_EQ(launched, std::vector<std::string>(3, "file://" + folder.string()));
}

}  // namespace
}  // namespace qv::api
