// The refusals of acts on invoices, quotes, delivery notes and payments through the window's
// bridge: each carries a code of its own, its words in the user's language and the records it
// names, built by the one refusal builder (a census of the bridge's act files holds every
// refusal answer to it); the correction of a rejected record among them. A document's PDF that
// is there and that no program opened is told apart from a missing one, for every opener.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "services/store/storage_service.h"
#include "support/source_census.h"
#include "support/xml_checks.h"
#include "utils/formatters.h"
#include "utils/timezone.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

class RefusalRoads : public NotesBridge {
 public:
  using NotesBridge::budget;
  using NotesBridge::call;
  using NotesBridge::delivered;
  using NotesBridge::draft;
  // An F1 of 100.00 plus VAT to the notes' customer, issued through the window; its id.
  int64_t issue() {
    const json answer =
        call("create_invoice",
             json::array({{{"invoice_series", "F-R"},
                           {"issuer",
                            {{"nif", "B12345674"},
                             {"name", "Emisora Ñandú S.L."},
                             {"address", "Calle Mayor 1"}}},
                           {"recipient",
                            {{"name", "Cliente Peñalara"},
                             {"nif", NOTE_CUSTOMER_NIF},
                             {"address", "Calle Sol 2"}}},
                           {"items", {{{"description", "Servicio"}, {"unit_price", 100.0}}}}}}));
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("invoice_id", int64_t{0});
  }
  std::string number(int64_t id) {
    return api->storage_service().get_invoice_by_id(id)["full_invoice_number"];
  }
  void answered(int64_t id, const std::string& status) {
    ASSERT_TRUE(api->storage_service().update_aeat_status(id, status));
  }
  // Each answer refused by `code` naming `records`, its text its own in every language and naming
  // the first record; the Spanish and English texts holding `es` and `en`.
  static void expect_words(const std::map<std::string, json>& answers, const std::string& code,
                           const json& records, const std::string& es, const std::string& en,
                           bool named = true) {
    for (const auto& [lang, answer] : answers) {
      SCOPED_TRACE(lang);
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_EQ(answer["code"], code) << answer;
      EXPECT_EQ(answer["records"], records) << answer;
      EXPECT_EQ(answer["wait"], false) << answer;
      ASSERT_TRUE(answer["text"].is_string()) << answer;
      const std::string text = answer["text"];
      EXPECT_FALSE(text.empty()) << answer;
      if (named && !records.empty()) {
        EXPECT_NE(text.find(records[0].get<std::string>()), std::string::npos) << text;
      }
      if (lang != "es") {
        EXPECT_NE(text, answers.at("es")["text"]);
      }
      if (lang != "es" && lang != "en") {
        EXPECT_NE(text, answers.at("en")["text"]);
      }
    }
    EXPECT_NE(answers.at("es")["text"].get<std::string>().find(es), std::string::npos)
        << answers.at("es");
    EXPECT_NE(answers.at("en")["text"].get<std::string>().find(en), std::string::npos)
        << answers.at("en");
  }
};

// A correction of a rejected record refused for each of its reasons, in the store's sending mode;
// the control corrects the same kind of record where nothing refuses it. Nothing is stored by a
// refusal, so each is asked again in every language.
TEST_F(RefusalRoads, ACorrectionsRefusalCarriesItsCodeItsRecordsAndTheUsersLanguage) {
  const json mode = call("set_verifactu_mode", {"preproduction"});
  ASSERT_EQ(mode["ok"], true) << mode;
  struct Booked {
    int64_t id;         // the record corrected
    json changes;       // what the correction changes
    json records;       // what the refusal names
    std::string named;  // the number its words name
  };
  struct Case {
    const char* what;
    std::function<Booked(RefusalRoads&, bool refused)> book;
    const char* code;
    const char* es;  // what its Spanish words say, before the number
    const char* en;
  };
  const Case cases[] = {
      {"a record the agency accepted",
       [](RefusalRoads& t, bool refused) {
         const int64_t id = t.issue();
         t.answered(id, refused ? "Correcto" : "Rechazado");
         return Booked{id, json::object(), json::array({t.number(id)}), t.number(id)};
       },
       "not_rejected", "La AEAT no ha rechazado la factura ",
       "The agency has not rejected the invoice "},
      {"a corrected tax ID that is none",
       [](RefusalRoads& t, bool refused) {
         const int64_t id = t.issue();
         t.answered(id, "Rechazado");
         const json changes = {{"recipient", {{"nif", refused ? "X1234" : NOTE_CUSTOMER_NIF}}}};
         return Booked{id, changes, json::array({t.number(id)}), ""};
       },
       "invalid_nif", "El NIF no es válido", "The tax ID is not valid"},
      {"a cancellation of an invoice the agency rejected",
       [](RefusalRoads& t, bool refused) {
         const int64_t invoice = t.issue();
         const json cancelled = t.call("cancel_invoice", {invoice});
         EXPECT_EQ(cancelled["ok"], true) << cancelled;
         const int64_t r1 = cancelled.value("rectificative_id", int64_t{0});
         t.answered(invoice, refused ? "Rechazado" : "Correcto");
         t.answered(r1, "Rechazado");
         return Booked{r1, json::object(), json::array({t.number(invoice), t.number(r1)}),
                       t.number(invoice)};
       },
       "not_registered", "La AEAT no tiene la factura ", "The agency does not hold the invoice "},
      {"an annulment of an invoice annulled again since",
       [](RefusalRoads& t, bool refused) {
         const int64_t invoice = t.issue();
         t.answered(invoice, "Correcto");
         const json annulled = t.call("annul_invoice", {invoice});
         EXPECT_EQ(annulled["ok"], true) << annulled;
         const int64_t annulment = annulled.value("annulment_id", int64_t{0});
         t.answered(annulment, "Rechazado");
         if (refused) {
           EXPECT_EQ(t.call("annul_invoice", {invoice})["ok"], true);
         }
         return Booked{annulment, json::object(), json::array({t.number(invoice)}),
                       t.number(invoice)};
       },
       "already_annulled", "La factura ", "The invoice "},
  };
  for (const Case& c : cases) {
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (refused ? "" : " (control)"));
      const Booked booked = c.book(*this, refused);
      const auto correct = [&] {
        return call("correct_rejected_invoice", {booked.id, booked.changes});
      };
      if (!refused) {
        const json answer = correct();
        EXPECT_EQ(answer["ok"], true) << answer;
        continue;
      }
      const std::map<std::string, json> answers = in_every_language(correct);
      const json& es = answers.at("es");
      // The fields the callers read stay beside the words.
      EXPECT_EQ(es["reason"], c.code) << es;
      EXPECT_FALSE(es.value("error", "").empty()) << es;
      expect_words(answers, c.code, booked.records, c.es + booked.named, c.en + booked.named,
                   !booked.named.empty());
    }
  }
  // No record of that id: refused by name, naming none.
  expect_words(in_every_language([&] {
                 return call("correct_rejected_invoice", {999, json::object()});
               }),
               "not_found", json::array(), "No hay tal registro", "There is no such record");
}

// Each road that refused an act without a code before, once refused and in the control the same
// act taken. The words are the user's language in each of the seven.
TEST_F(RefusalRoads, EveryActsRefusalHasItsCodeInTheUsersLanguage) {
  struct Case {
    const char* what;
    // Makes the book; answers the act, refused or (the control) taken.
    std::function<std::function<json()>(RefusalRoads&, bool refused)> book;
    const char* code;
    std::function<json(RefusalRoads&)> records;
    const char* es;
    const char* en;
  };
  const auto none = [](RefusalRoads&) { return json::array(); };
  std::string annulled_number;
  const Case cases[] = {
      {"an invoice deleted below the head of its chain",
       [](RefusalRoads& t, bool refused) -> std::function<json()> {
         const int64_t first = t.issue();
         const int64_t second = t.issue();
         return [&t, id = refused ? first : second] { return t.call("delete_invoice", {id}); };
       },
       "not_chain_head", none, "Solo se borra el último registro",
       "Only the last record of the chain is deleted"},
      {"an invoice annulled twice",
       [&annulled_number](RefusalRoads& t, bool refused) -> std::function<json()> {
         const int64_t id = t.issue();
         if (refused) {
           EXPECT_EQ(t.call("annul_invoice", {id})["ok"], true);
           annulled_number = t.number(id);
         }
         return [&t, id] { return t.call("annul_invoice", {id}); };
       },
       "already_annulled",
       [&annulled_number](RefusalRoads&) { return json::array({annulled_number}); },
       "ya está anulada", "is already annulled"},
      {"a record sent again while the queue holds it",
       [](RefusalRoads& t, bool refused) -> std::function<json()> {
         const int64_t id = t.issue();
         t.answered(id, refused ? "pending" : "Error");
         return [&t, id] { return t.call("resend_invoice", {id}); };
       },
       "not_resendable", none, "Este registro no se reenvía", "This record is not sent again"},
      {"a cancellation on a ground the page cannot offer",
       [](RefusalRoads& t, bool refused) -> std::function<json()> {
         const int64_t id = t.issue();
         return [&t, id, refused] { return t.call("cancel_invoice", {id, refused ? "R7" : "R2"}); };
       },
       "invalid_rect_type", none, "El tipo de rectificativa no es válido",
       "The rectificative type is not valid"},
      {"a draft delivery note voided",
       [](RefusalRoads& t, bool refused) -> std::function<json()> {
         const int64_t id = refused ? t.draft() : t.delivered();
         return [&t, id] { return t.call("void_sales_note", {id}); };
       },
       "not_delivered", none, "El albarán no está entregado", "The delivery note is not delivered"},
      {"notes of two customers invoiced together",
       [](RefusalRoads& t, bool refused) -> std::function<json()> {
         const json notes = {
             t.delivered(),
             t.delivered(refused ? json{{"customer_nif", "00000000T"}, {"customer_name", "Otro"}}
                                 : json::object())};
         return [&t, notes] {
           return t.call("invoice_sales_notes", {notes, "F1", 0.0, "01", false, ""});
         };
       },
       "mixed_customers", none, "Los albaranes son de clientes distintos",
       "The delivery notes are of different customers"},
      {"a payment of no document kind",
       [](RefusalRoads& t, bool refused) -> std::function<json()> {
         const int64_t id = t.issue();
         const json payment = {{"source_type", refused ? "receipt" : "invoice"},
                               {"source_id", id},
                               {"amount", 10.0},
                               {"payment_date", "2026-03-01"},
                               {"method", "transfer"}};
         return [&t, payment] { return t.call("record_payment", json::array({payment})); };
       },
       "invalid_source", none, "se anota a una factura o a un gasto",
       "is recorded against an invoice or a spending"},
      {"a quote saved without its customer",
       [](RefusalRoads& t, bool refused) -> std::function<json()> {
         const json form = {
             {"customer_name", refused ? "" : "Cliente Peñalara"},
             {"items", json::array({{{"description", "Servicio"}, {"unit_price", 10.0}}})},
             {"series", "PRES-2026"}};
         return [&t, form] { return t.call("save_budget", json::array({form})); };
       },
       "customer_required", none, "Falta el cliente", "The customer is missing"},
  };
  for (const Case& c : cases) {
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (refused ? "" : " (control)"));
      const std::function<json()> act = c.book(*this, refused);
      if (!refused) {
        const json answer = act();
        EXPECT_EQ(answer["ok"], true) << answer;
        continue;
      }
      const std::map<std::string, json> answers = in_every_language(act);
      EXPECT_EQ(answers.at("es")["reason"], c.code) << answers.at("es");
      expect_words(answers, c.code, c.records(*this), c.es, c.en);
    }
  }
}

// Each refusal of a file the sheet imports, the received-invoice import and the record XML
// files answer, once refused and in the control the same call where nothing refuses it: its
// code, its words in the user's language (naming the file where they say so) and the file as
// its record.
TEST_F(RefusalRoads, EveryFileImportsRefusalHasItsCodeItsFileAndTheUsersLanguage) {
  const fs::path picks = root() / "picks";
  fs::create_directories(picks);
  // The file written (unless `text` is null), then chosen in the open dialog of `picker`.
  const auto picked = [&](const char* picker, const std::string& name, const char* text) {
    const fs::path file = picks / name;
    if (text != nullptr) qv::testing::write_file(file, text);
    window->open_answer = file.string();
    EXPECT_EQ(call(picker)["ok"], true) << picker;
    return file.string();
  };
  const auto invoice_xml = [&](const std::string& name) {
    const fs::path file = picks / name;
    fs::copy_file(fs::path(qv::testing::reference_dir()) /
                      "en16931/examples/peppol-bis3_base-example.xml",
                  file, fs::copy_options::overwrite_existing);
    return picked("pick_xml_file", name, nullptr);
  };
  const std::string today = utils::format_date(utils::now_local());
  const std::string sheet_head =
      "Referencia factura;NIF;Nombre;Fecha emisi\xC3\xB3n;Concepto;Cantidad;Precio;IVA\n";
  const std::string sheet_row = "A-1;12345678Z;Cliente S.L.;" + today + ";Hora;2;40,00;21\n";
  const char* const products = "code,name,price,vat_rate\nP-1,Tornillo,0.50,21\n";
  struct Asked {
    std::function<json()> act;
    json records;
  };
  struct Case {
    const char* what;
    std::function<Asked(bool refused)> book;
    const char* code;
    bool named;  // the text names the file
    const char* es;
    const char* en;
  };
  const Case cases[] = {
      {"a sheet that is not there",
       [&](bool refused) {
         const std::string path =
             picked("pick_invoice_csv_file", "productos.csv", refused ? nullptr : products);
         return Asked{[this, path] { return call("import_csv", {"products", path}); },
                      json::array({path})};
       },
       "file_not_found", true, "no está", "is not there"},
      {"a sheet of a kind that is not imported",
       [&](bool refused) {
         const std::string path = picked("pick_invoice_csv_file", "recibos.csv", products);
         const char* kind = refused ? "recibos" : "products";
         return Asked{[this, path, kind] { return call("import_csv", {kind, path}); },
                      json::array()};
       },
       "unknown_kind", false, "Ese tipo de hoja no se importa",
       "That kind of sheet is not imported"},
      {"an invoice sheet without rows",
       [&](bool refused) {
         const std::string text = sheet_head + (refused ? "" : sheet_row);
         const std::string path = picked("pick_invoice_csv_file", "facturas.csv", text.c_str());
         return Asked{[this, path] { return call("parse_invoice_csv", {path}); },
                      json::array({path})};
       },
       "no_rows", false, "No hay filas que importar", "There are no rows to import"},
      {"an invoice file that is gone",
       [&](bool refused) {
         const std::string path =
             refused ? picked("pick_xml_file", "ida.xml", nullptr) : invoice_xml("ida.xml");
         return Asked{[this, path] { return call("import_spending_xml", json::array({path})); },
                      json::array({path})};
       },
       "file_error", true, "no se ha podido abrir", "could not be opened"},
      {"an empty invoice file",
       [&](bool refused) {
         const std::string path =
             refused ? picked("pick_xml_file", "vacia.xml", "") : invoice_xml("vacia.xml");
         return Asked{[this, path] { return call("import_spending_xml", json::array({path})); },
                      json::array({path})};
       },
       "empty_file", true, "está vacío", "is empty"},
      {"an invoice file of broken XML",
       [&](bool refused) {
         const std::string path = refused ? picked("pick_xml_file", "rota.xml",
                                                   "<?xml version=\"1.0\"?><Invoice><ID>1</Invoice>")
                                          : invoice_xml("rota.xml");
         return Asked{[this, path] { return call("import_spending_xml", json::array({path})); },
                      json::array({path})};
       },
       "malformed_xml", false, "El XML está mal formado", "The XML is malformed"},
      {"a template into a folder not chosen",
       [&](bool refused) {
         const fs::path folder = root() / "plantillas";
         fs::create_directories(folder);
         if (!refused) {
           window->folder_answer = folder.string();
           EXPECT_EQ(call("pick_directory")["ok"], true);
         }
         return Asked{
             [this, folder] { return call("download_csv_template", {"products", folder.string()}); },
             json::array({folder.string()})};
       },
       "not_allowed", false, "no lo has elegido", "was not chosen"},
      {"a record file outside the record folder",
       [&](bool refused) {
         const json folder = call("get_invoice_xml_folder");
         EXPECT_EQ(folder["ok"], true) << folder;
         const std::string path = refused ? root().string() : folder.value("path", "");
         return Asked{[this, path] { return call("reveal_path_in_os", {path}); },
                      json::array({path})};
       },
       "outside_data_dir", true, "está fuera de la carpeta", "lies outside the folder"},
      {"the record folder outside the local mode",
       [&](bool refused) {
         api->secure_config().set("verifactu_mode", refused ? "preproduction" : "local_compliance");
         return Asked{[this] { return call("get_invoice_xml_folder"); }, json::array()};
       },
       "not_local_mode", false, "es del modo local", "belongs to the local mode"},
  };
  for (const Case& c : cases) {
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (refused ? "" : " (control)"));
      const Asked asked = c.book(refused);
      if (!refused) {
        const json answer = asked.act();
        EXPECT_EQ(answer["ok"], true) << answer;
        EXPECT_FALSE(answer.contains("code")) << answer;
        continue;
      }
      const std::map<std::string, json> answers = in_every_language(asked.act);
      // The reason callers read, kept: the code, or the code and the system's message.
      EXPECT_EQ(answers.at("es").value("reason", "").rfind(c.code, 0), 0u) << answers.at("es");
      expect_words(answers, c.code, asked.records, c.es, c.en, c.named);
    }
  }
}

// The invoice's, the quote's and the delivery note's PDF, each there: opened where the desktop
// has a program for it (the control), else answered not_opened with its path and words, never
// as missing.
TEST_F(RefusalRoads, APdfThatIsThereAndThatNothingOpenedIsNeverReadAsMissing) {
  bool viewer = true;
  api->set_url_launcher([&](const std::string& uri) {
    launched.push_back(uri);
    return viewer;
  });
  struct Case {
    const char* what;
    const char* method;
    std::function<int64_t(RefusalRoads&)> make;  // the document, its PDF written; its id
  };
  const Case cases[] = {
      {"an invoice", "open_invoice_pdf", [](RefusalRoads& t) { return t.issue(); }},
      {"a quote", "open_budget_pdf",
       [](RefusalRoads& t) {
         const int64_t id = t.budget();
         EXPECT_EQ(t.call("generate_budget_pdf", {id})["ok"], true);
         return id;
       }},
      {"a delivery note", "open_sales_note_pdf",
       [](RefusalRoads& t) {
         const int64_t id = t.draft();
         EXPECT_EQ(t.call("generate_sales_note_pdf", {id})["ok"], true);
         return id;
       }},
  };
  ASSERT_EQ(call("set_language", {"en"})["ok"], true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = c.make(*this);
    viewer = true;
    const json opened = call(c.method, {id});
    ASSERT_EQ(opened["ok"], true) << opened;
    const std::string path = opened["path"];
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(launched.back(), "file://" + path);
    viewer = false;
    const json unopened = call(c.method, {id});
    EXPECT_EQ(unopened["ok"], false) << unopened;
    EXPECT_EQ(unopened["reason"], "not_opened") << unopened;
    EXPECT_EQ(unopened["code"], "not_opened") << unopened;
    EXPECT_EQ(unopened["path"], path) << unopened;
    EXPECT_EQ(unopened["text"], "The PDF exists (" + path +
                                    "), but no program on this computer opened it: install a "
                                    "PDF viewer or open it from its folder.");
  }
}

// Every refusal answer the bridge's acts on invoices, quotes, delivery notes and payments write,
// and those of the sheet imports, the received-invoice import and the record XML files, goes
// through the refusal words (worded, refused, refused_as, refused_by_rule, worded_file in
// app_api_refusals.cpp), which give it its code, its text and its records. Counted: each
// `{"ok", false}` written in those files, less those that open a call of the builder, outside
// the plain answer of an exception (`{"ok", false}, {"error", e.what()}`). What the list keeps, by file:
//   app_api_issuing.cpp: the payload's failure, filled key by key and worded where it is
//     answered; the submission after an issue that went through (a state of the send, inside a
//     success).
//   app_api_invoice_upkeep.cpp: creation_failure and annulment_failure, each worded by its
//     caller.
//   app_api_invoice_files.cpp: the clipboard's (no act on a document).
//   app_api_budgets.cpp: the quote list's, which keeps its rows (a read).
//   app_api_invoice_mail.cpp: exception_answer, the answer of an exception.
//   app_api_invoice_batch.cpp, app_api_finance_import.cpp: a file dialog the user cancelled (no
//     refusal: the user's own choice).
// A new refusal written by hand fails this test: build it with the words instead.
TEST(RefusalCensus, EveryRefusalOfAnActOnADocumentOrAPaymentIsWorded) {
  const std::vector<std::string> act_files = {
      "api/app_api_act_previews.cpp",     "api/app_api_budget_conversion.cpp",
      "api/app_api_budget_documents.cpp", "api/app_api_budget_links.cpp",
      "api/app_api_budgets.cpp",          "api/app_api_finance_payments.cpp",
      "api/app_api_invoice_files.cpp",    "api/app_api_invoice_mail.cpp",
      "api/app_api_invoice_upkeep.cpp",   "api/app_api_issuing.cpp",
      "api/app_api_sales_notes.cpp",      "api/app_api_sales_notes_invoicing.cpp",
      "api/app_api_csv_import.cpp",       "api/app_api_invoice_batch.cpp",
      "api/app_api_finance_import.cpp",   "api/app_api_invoice_xml.cpp"};
  const std::map<std::string, int> known = {
      {"api/app_api_budgets.cpp", 1},
      {"api/app_api_finance_import.cpp", 1},
      {"api/app_api_invoice_batch.cpp", 1},
      {"api/app_api_invoice_files.cpp", 1},
      {"api/app_api_invoice_mail.cpp", 1},
      {"api/app_api_invoice_upkeep.cpp", 2},
      {"api/app_api_issuing.cpp", 2},
  };
  const std::map<std::string, int> written = qv::testing::source_census(
      utils::Regex(R"(\{"ok", false\}(?!, \{"error", e\.what\(\)\}\}))"));
  const std::map<std::string, int> built = qv::testing::source_census(
      utils::Regex(R"(\b(?:worded|refused_by_rule|refused_as|worded_file)\(\s*\{\{"ok", false\})"));
  std::map<std::string, int> found;
  for (const std::string& file : act_files) {
    const auto all = written.find(file);
    const auto through = built.find(file);
    const int bare = (all == written.end() ? 0 : all->second) -
                     (through == built.end() ? 0 : through->second);
    if (bare != 0) found[file] = bare;
  }
  EXPECT_EQ(qv::testing::census_differences(known, found), "")
      << "A refusal of an act is written by hand: build it with worded() or refused() so that "
         "it carries its code, its words and its records.";
  // And each of those files is still where the list says.
  const std::map<std::string, int> builders = qv::testing::source_census(
      utils::Regex(R"(\b(?:worded|refused|refused_as|refused_by_rule|opened_file|worded_file)\()"));
  for (const std::string& file : act_files) EXPECT_TRUE(builders.contains(file)) << file;
}

}  // namespace
}  // namespace qv::api
