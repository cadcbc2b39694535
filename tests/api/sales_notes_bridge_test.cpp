/*
 * Drives delivery notes through the bridge's own calls, from draft to delivered, voided or
 * invoiced, and then looks at the result by other ways: the sqlite3 tool on the database file, the
 * PDFs on disk and the links handed to the launcher. Several tests compare a dump taken before a
 * refused call with one taken after it, to show that nothing was written. The StoredDocuments
 * tests add paths: a row keeps its document's path relative to the data folder, the bridge answers
 * it as an absolute one, and this must hold after a restart, a move of the folder and a restore.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "api/store_restore.h"
#include "config/secure_config.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "utils/timezone.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

class SalesNotes : public NotesBridge {
 protected:
  json bill(const json& ids, const char* type = "F1", bool confirm = false,
            const std::string& store = "") {
    return call("invoice_sales_notes", {ids, type, 0.0, "01", confirm, store});
  }
  json note(int64_t id) { return call("get_sales_note", {id})["note"]; }
  // Reads the stock straight from the database. std::stod throws if no product FRU exists, so the
  // row must be inserted first.
  static double stock() {
    return std::stod(sql("SELECT stock_quantity FROM products WHERE code = 'FRU'"));
  }
};

TEST_F(SalesNotes, ANoteGoesFromDraftToDeliveredAndVoidedThroughTheBridge) {
  EXPECT_EQ(unworded(call("save_sales_note", {nullptr})),
            json({{"ok", false}, {"reason", "customer_required"}}));
  // No note is saved yet, so the list of series is empty and the default is built from the local
  // year, worked out here so that the test holds in later years.
  EXPECT_EQ(call("get_sales_note_series"),
            json({{"ok", true},
                  {"series", json::array()},
                  {"default", "ALB-" + std::to_string(utils::now_local().year)}}));
  // One unit in stock against the two on the note: delivery takes it to 1 - 2 = -1 and voiding
  // brings it back to 1.
  sql("INSERT INTO products (code, name, price, stock_enabled, stock_quantity) "
      "VALUES ('FRU', 'Fruta', 1.0, 1, 1)");
  const int64_t id = draft({{"lines", json::array({{{"product_code", "FRU"},
                                                    {"description", "Caja de fruta"},
                                                    {"quantity", 2},
                                                    {"unit_price", "10.00"}}})}});
  // 0000001 went to the draft above. Each series has its own count, so ALB-2027, given with blanks
  // around it, starts at 0000001.
  EXPECT_EQ(call("get_next_sales_note_number"),
            json({{"ok", true}, {"series", "ALB-2026"}, {"number", "0000002"}}));
  EXPECT_EQ(call("get_next_sales_note_number", {" ALB-2027 "}),
            json({{"ok", true}, {"series", "ALB-2027"}, {"number", "0000001"}}));

  // No filter, page 0 and an empty page are read as page 1 of 50 rows rather than refused.
  for (const json& filters : {json(nullptr), json{{"page", 0}}, json{{"page", ""}},
                              json{{"status", "draft"}, {"customer_nif", NOTE_CUSTOMER_NIF}}}) {
    const json listed = call("list_sales_notes", {filters});
    EXPECT_EQ(listed["page"], 1) << filters;
    EXPECT_EQ(listed["page_size"], 50) << filters;
    EXPECT_EQ(listed["total"], 1) << filters;
  }
  EXPECT_EQ(call("list_sales_notes", {{{"status", "voided"}}})["total"], 0);
  const json read = note(id);
  EXPECT_EQ(read["full_number"], "ALB-2026-0000001");
  // 2 x 10.00 is 20.00, plus 21 % (4.20) gives 24.20.
  EXPECT_EQ(read["total_amount"], 24.2);
  EXPECT_EQ(read["lines"].size(), 1u);

  EXPECT_EQ(unworded(call("void_sales_note", {id})),
            json({{"ok", false}, {"reason", "not_delivered"}}));
  // Short stock does not stop a delivery: the product is named in short and the stock goes below
  // zero. moved is 1 although two units leave, so it is no count of units.
  EXPECT_EQ(call("deliver_sales_note", {id}),
            json({{"ok", true}, {"moved", 1}, {"short", {"FRU"}}}));
  EXPECT_EQ(stock(), -1.0);
  EXPECT_EQ(unworded(call("delete_sales_note", {id})),
            json({{"ok", false}, {"reason", "not_draft"}}));
  EXPECT_EQ(call("void_sales_note", {std::to_string(id)}), json({{"ok", true}, {"moved", 1}}));
  EXPECT_EQ(stock(), 1.0);
  EXPECT_EQ(note(id)["status"], "voided");

  // The voided note keeps 0000001, so this draft gets 0000002. A draft can be deleted, unlike the
  // delivered note above, and its row is gone afterwards.
  const int64_t other = draft();
  const json deleted = call("delete_sales_note", {other});
  EXPECT_EQ(deleted["ok"], true) << deleted;
  EXPECT_EQ(deleted["full_number"], "ALB-2026-0000002");
  EXPECT_EQ(call("get_sales_note", {other}), json({{"ok", false}, {"reason", "not_found"}}));
}

TEST_F(SalesNotes, AFailureInsideAMemberAnswersItsTextAndLogsOnlyTheName) {
  // These arguments break the call from inside instead of meeting a known refusal: an id that is
  // no number, a page written as a word, a list where filters are expected. Such an answer has an
  // error text but no reason, which is how a caller can tell the two apart.
  const std::vector<std::pair<std::string, json>> failing = {
      {"get_sales_note", {"abc"}},
      {"deliver_sales_note", {"abc"}},
      {"create_sales_note_from_budget", {""}},
      {"list_sales_notes", {{{"page", "dos"}}}},
      {"list_sales_notes", {json::array({1})}},
      {"open_sales_note_pdf", {"abc"}},
  };
  for (const auto& [name, args] : failing) {
    const json answer = call(name, args);
    EXPECT_EQ(answer["ok"], false) << name;
    EXPECT_FALSE(answer.contains("reason")) << name << answer;
    EXPECT_TRUE(answer["error"].is_string()) << name << answer;
    EXPECT_NE(log().find(name + " failed"), std::string::npos) << name;
  }
  // Checked after the loop, over the lines logged for all the calls: the arguments that failed
  // must not reach the log, whichever call received them.
  EXPECT_EQ(log().find("abc"), std::string::npos) << log();
  EXPECT_EQ(log().find("dos"), std::string::npos) << log();
}

TEST_F(SalesNotes, ABudgetIsCopiedIntoANoteUnlessAnotherStoreOwnsIt) {
  const int64_t quote = budget();
  EXPECT_EQ(unworded(call("create_sales_note_from_budget", {quote})),
            json({{"ok", false}, {"reason", "source_status"}}));
  // A freshly saved quote is refused for its status; once approved it can be copied, and the copy
  // turns it into converted, with source_id on the note pointing back to it.
  ASSERT_EQ(call("mark_budget_approved", {quote})["ok"], true);
  const json made = call("create_sales_note_from_budget", {std::to_string(quote)});
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(note(made["id"])["source_id"], quote);
  EXPECT_EQ(call("get_budget", {quote})["budget"]["status"], "converted");

  const int64_t theirs = budget();
  // Approved first, so that the refusal below comes from the owner and not from the status.
  call("mark_budget_approved", {theirs});
  sql("UPDATE budgets SET origin_device_id = 'dev-b' WHERE id = " + std::to_string(theirs));
  const std::string before = dump();
  EXPECT_EQ(unworded(call("create_sales_note_from_budget", {theirs})),
            json({{"ok", false}, {"reason", "mirrored"}}));
  EXPECT_EQ(dump(), before);
}

TEST_F(SalesNotes, ThePdfAndItsFolderAreOpenedOnlyInsideTheNotesFolder) {
  const fs::path folder = data_folder() / "sales_notes";
  const int64_t id = draft();
  EXPECT_EQ(unworded(call("open_sales_note_pdf", {id})),
            json({{"ok", false}, {"reason", "no_pdf"}}));
  EXPECT_EQ(unworded(call("open_sales_note_pdf", {999})),
            json({{"ok", false}, {"reason", "not_found"}}));
  const json made = call("generate_sales_note_pdf", {id});
  ASSERT_EQ(made["ok"], true) << made;
  const fs::path pdf = made["path"].get<std::string>();
  EXPECT_EQ(pdf, folder / "albaran_ALB-2026-0000001.pdf");
  EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf));
  EXPECT_NE(qv::testing::pdf_text(pdf).find("Emisora"), std::string::npos);
  EXPECT_EQ(call("open_sales_note_pdf", {id}), json({{"ok", true}, {"path", pdf.string()}}));
  EXPECT_EQ(launched.back(), "file://" + pdf.string());

  // A recorded path outside the folder is neither handed over nor moved: the note's own PDF is
  // rendered in the folder and opened instead.
  const auto set_path = [&](const std::string& path) {
    sql("UPDATE sales_notes SET pdf_path = '" + path + "' WHERE id = " + std::to_string(id));
  };
  // Kept to show that rendering the note's PDF does not write over the file the row pointed to.
  const std::string outside_bytes = qv::testing::read_file(source_pdf);
  // The second path begins with the notes folder and climbs out through its .. parts, so comparing
  // the start of the text alone would let it pass.
  for (const fs::path& outside : {source_pdf, folder / ".." / ".." / ".." / "upload.pdf"}) {
    set_path(outside.string());
    EXPECT_EQ(call("open_sales_note_pdf", {id}), json({{"ok", true}, {"path", pdf.string()}}));
    EXPECT_EQ(launched.back(), "file://" + pdf.string());
    EXPECT_EQ(qv::testing::read_file(source_pdf), outside_bytes);
  }
  // The path another data folder wrote (the folder since copied here) opens the note's PDF here.
  const std::string copied = (root() / "old" / "data" / "sales_notes" / pdf.filename()).string();
  set_path(copied);
  EXPECT_EQ(call("open_sales_note_pdf", {id}), json({{"ok", true}, {"path", pdf.string()}}));
  EXPECT_EQ(launched.back(), "file://" + pdf.string());
  // Gone (a store restored from its backup, which carries no documents): rendered again.
  set_path(pdf.string());
  fs::remove(pdf);
  EXPECT_EQ(call("open_sales_note_pdf", {id}), json({{"ok", true}, {"path", pdf.string()}}));
  EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf));

  fs::remove_all(folder);
  EXPECT_EQ(call("open_sales_notes_folder"), json({{"ok", true}, {"path", folder.string()}}));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(launched.back(), "file://" + folder.string());
}

// A column of a row that names a document, and the document's file in the data folder.
struct PathColumn {
  std::string table;
  std::string column;
  int64_t id;
  // Relative to the data folder, such as contracts/contrato.pdf; SetUp expects the column to hold
  // exactly this text.
  std::string file;
};

// One document of each kind a row names: a quote's and a delivery note's PDF rendered through
// the bridge, an imported spending's received original and attachment and a contract's PDF
// placed in the data folder.
class StoredDocuments : public SalesNotes {
 protected:
  void SetUp() override {
    SalesNotes::SetUp();
    quote = budget();
    const json quote_made = call("generate_budget_pdf", {quote});
    ASSERT_EQ(quote_made["ok"], true) << quote_made;
    note = draft();
    const json note_made = call("generate_sales_note_pdf", {note});
    ASSERT_EQ(note_made["ok"], true) << note_made;
    // The bridge answers an absolute path; the file name under the known folder gives the relative
    // form the row should keep.
    const auto in_folder = [](const char* folder, const json& made) {
      return std::string(folder) + "/" +
             fs::path(made["path"].get<std::string>()).filename().string();
    };
    quote_pdf = in_folder("budgets", quote_made);
    note_pdf = in_folder("sales_notes", note_made);
    // copy_file does not create folders, so they are made first. original.xml is a copy of the
    // same PDF: the tests look at its path and bytes, not at its format.
    for (const std::string& file : {original, attachment, contract_pdf}) {
      fs::create_directories((data_folder() / file).parent_path());
      fs::copy_file(source_pdf, data_folder() / file);
    }
    // Saved through the storage service with absolute paths, which the loop at the end of SetUp
    // expects to find relative. The reference comes from this api, so it must not be used after an
    // api.reset().
    services::StorageService& store = api->storage_service();
    spending = store.save_spending({{"supplier_nif", "B11111111"},
                                    {"supplier_name", "Proveedor"},
                                    {"invoice_number", "P-1"},
                                    {"issue_date", "2026-02-01"},
                                    {"base", 10.0},
                                    {"total", 12.1},
                                    {"source", "import"},
                                    {"source_format", "ubl"},
                                    {"source_path", (data_folder() / original).string()},
                                    {"attachment_path", (data_folder() / attachment).string()}});
    contract = store.save_contract({{"title", "Contrato"},
                                    {"counterparty_name", "Bar Pepe"},
                                    {"counterparty_email", "pepe@example.com"},
                                    {"pdf_path", (data_folder() / contract_pdf).string()}});
    // source_path stays first: the restart test reads it as columns[0].
    columns = {{"spendings", "source_path", spending, original},
               {"spendings", "attachment_path", spending, attachment},
               {"budgets", "pdf_path", quote, quote_pdf},
               {"contracts", "pdf_path", contract, contract_pdf},
               {"sales_notes", "pdf_path", note, note_pdf}};
    // Every write keeps the path relative to the data folder.
    for (const PathColumn& c : columns) ASSERT_EQ(stored(c), c.file) << c.column;
  }
  // What the column keeps.
  static std::string stored(const PathColumn& c) {
    // Read by the sqlite3 tool, so this is the raw column and not the absolute path the bridge
    // answers.
    return sql("SELECT " + c.column + " FROM " + c.table + " WHERE id = " + std::to_string(c.id));
  }
  // Each column as a store of before kept it: the absolute path of its file in `folder`, the
  // data folder it was written in.
  void as_before(const fs::path& folder) const {
    // Written past the bridge, since saving through it would make the paths relative. With
    // /old/data and contracts/contrato.pdf the column gets /old/data/contracts/contrato.pdf.
    for (const PathColumn& c : columns) {
      sql("UPDATE " + c.table + " SET " + c.column + " = '" + (folder / c.file).string() +
          "' WHERE id = " + std::to_string(c.id));
    }
  }
  // The bridge started again on the data folder the environment names.
  void start() {
    host.open.clear();
    open(nullptr);
    // The launcher from SetUp went to the api of that time; without this one, launched would
    // record nothing from the new api.
    api->set_url_launcher([this](const std::string& uri) {
      launched.push_back(uri);
      return true;
    });
  }

  const std::string original = "received/2026/B11111111/original.xml";
  const std::string attachment = "received/2026/B11111111/factura.pdf";
  const std::string contract_pdf = "contracts/contrato.pdf";
  int64_t quote = 0;
  // Hides the note() method of SalesNotes in this fixture, so its tests call get_sales_note
  // themselves.
  int64_t note = 0;
  int64_t spending = 0;
  int64_t contract = 0;
  std::string quote_pdf;
  std::string note_pdf;
  std::vector<PathColumn> columns;
};

// A store of before, started in place and then copied here from another path, the original
// gone: the start keeps each path relative to the folder, and every opener and detail of a
// received original, a quote, a contract and a delivery note finds its file where the folder is
// now; a quote's and a note's PDF missing there is rendered again, and the contract is signed
// from its original there.
TEST_F(StoredDocuments, EveryDocumentOpensWhereItsDataFolderIsNow) {
  const auto opens_all = [&](const std::string& where) {
    const fs::path data = data_folder();
    // The rows held absolute paths before the restart, so finding the relative ones here shows
    // that the start rewrote them.
    for (const PathColumn& c : columns) EXPECT_EQ(stored(c), c.file) << where << " " << c.column;
    for (const auto& [member, file] :
         {std::pair<std::string, std::string>{"source", original}, {"attachment", attachment}}) {
      EXPECT_EQ(call("open_spending_original", {spending, member}), json({{"ok", true}}))
          << where << " " << member;
      EXPECT_EQ(launched.back(), "file://" + (data / file).string()) << where;
    }
    // Saved again as the list shows it, the imported spending keeps its original.
    const json listed = call("get_spendings", {json::object()})["rows"][0];
    // The list shows the absolute path, and save_spending gets it back in that form; the column
    // must still end up relative, or the row would break at the folder's next move.
    EXPECT_EQ(listed["source_path"], (data / original).string()) << where;
    const json saved = call("save_spending", {listed});
    EXPECT_EQ(saved["ok"], true) << where << saved;
    EXPECT_EQ(stored(columns[0]), original) << where;

    EXPECT_EQ(call("get_budget", {quote})["budget"]["pdf_path"], (data / quote_pdf).string())
        << where;
    EXPECT_EQ(call("open_budget_pdf", {quote}),
              json({{"ok", true}, {"path", (data / quote_pdf).string()}}))
        << where;
    EXPECT_EQ(call("get_contract", {contract})["contract"]["pdf_path"],
              (data / contract_pdf).string())
        << where;
    const json verified = call("verify_contract_integrity", {contract});
    EXPECT_EQ(verified["ok"], true) << where << verified;
    EXPECT_EQ(call("get_sales_note", {note})["note"]["pdf_path"], (data / note_pdf).string())
        << where;
    EXPECT_EQ(call("read_file_base64", {(data / note_pdf).string()})["ok"], true) << where;
    EXPECT_EQ(call("open_sales_note_pdf", {note}),
              json({{"ok", true}, {"path", (data / note_pdf).string()}}))
        << where;
  };
  // The order matters: the paths are rewritten first, then the bridge is closed and opened,
  // because the conversion happens at the start.
  as_before(data_folder());
  api.reset();
  start();
  opens_all("in place");

  // No step here creates this folder, so a path left pointing at it finds no file. Only the part
  // after data, such as budgets and the file name, still leads to the document.
  as_before(root() / "old_home" / ".local" / "share" / "Quorvanta" / "data");
  api.reset();
  start();
  opens_all("copied");
  // The rows keep their paths while the files go, so each opener has to render before it can
  // answer.
  for (const std::string& file : {quote_pdf, note_pdf}) fs::remove(data_folder() / file);
  EXPECT_EQ(call("open_budget_pdf", {quote})["ok"], true);
  EXPECT_EQ(call("open_sales_note_pdf", {note})["ok"], true);
  for (const std::string& file : {quote_pdf, note_pdf}) {
    EXPECT_TRUE(qv::testing::qpdf_check_passes(data_folder() / file)) << file;
  }
  configure_certificate();
  const json signed_ = call("sign_contract", {contract});
  EXPECT_EQ(signed_["ok"], true) << signed_;
  const std::string signed_pdf =
      sql("SELECT signed_pdf_path FROM contracts WHERE id = " + std::to_string(contract));
  EXPECT_TRUE(signed_pdf.starts_with("contracts/")) << signed_pdf;
  EXPECT_TRUE(qv::testing::qpdf_check_passes(data_folder() / signed_pdf)) << signed_pdf;
}

// A store of before backed up, and its database copied, on one installation, each restored on a
// fresh one through the page: every row names its file in the folder it is restored to, never in
// the other installation's, whose files stay as they were. A backup carries no quote or note
// PDF: each is rendered again there; an original the store took in cannot be: the backup
// carries it, and a plain copy of the database leaves it missing there.
TEST_F(StoredDocuments, EveryDocumentOpensInTheFolderItIsRestoredTo) {
  const fs::path first = data_folder();
  // No restart comes between this and the copies below, so both are taken from a store that holds
  // the absolute paths of the first installation.
  as_before(first);
  // The extension is both the name of the road in the messages and the folder of its fresh
  // installation.
  const std::map<std::string, fs::path> sources = {
      {".qvb", store_restore::back_up((first / "invoices.db").string(), root() / "carried")},
      {".db", store_restore::copy_database((first / "invoices.db").string(), root() / "copia.db")}};
  std::map<std::string, std::string> bytes_before;
  for (const PathColumn& c : columns) bytes_before[c.file] = qv::testing::read_file(first / c.file);

  for (const auto& [road, source] : sources) {
    api.reset();
    qv::testing::isolate_environment(root() / road);
    start();
    ASSERT_EQ(store_restore::restore(*api, *window, source)["ok"], true) << road;
    start();  // the restart the answer asks for
    const fs::path data = data_folder();
    // If the folder had not changed, the checks below would pass by finding the old files.
    ASSERT_NE(data, first);
    for (const PathColumn& c : columns) EXPECT_EQ(stored(c), c.file) << road << " " << c.column;
    launched.clear();

    EXPECT_EQ(call("get_budget", {quote})["budget"]["pdf_path"], (data / quote_pdf).string())
        << road;
    EXPECT_EQ(call("open_budget_pdf", {quote}),
              json({{"ok", true}, {"path", (data / quote_pdf).string()}}))
        << road;
    EXPECT_EQ(call("get_sales_note", {note})["note"]["pdf_path"], (data / note_pdf).string())
        << road;
    EXPECT_EQ(call("open_sales_note_pdf", {note}),
              json({{"ok", true}, {"path", (data / note_pdf).string()}}))
        << road;
    EXPECT_EQ(call("read_file_base64", {(data / note_pdf).string()})["ok"], true) << road;
    for (const std::string& file : {quote_pdf, note_pdf}) {
      EXPECT_TRUE(qv::testing::qpdf_check_passes(data / file)) << road << " " << file;
    }
    EXPECT_EQ(call("get_contract", {contract})["contract"]["pdf_path"],
              (data / contract_pdf).string())
        << road;
    const bool carried = road == ".qvb";
    EXPECT_EQ(call("verify_contract_integrity", {contract})["reason"] == "pdf_missing", !carried)
        << road;
    const json unsigned_ = call("sign_contract", {contract});
    EXPECT_EQ(unsigned_["ok"], false) << road;
    // Signing is refused on both roads, and the answer must not name a path of the first
    // installation.
    EXPECT_EQ(unsigned_.dump().find(first.string()), std::string::npos) << road << unsigned_;
    // The row names the place in the new folder even when the .db road left no file there; opening
    // it then answers not_found.
    EXPECT_EQ(call("get_spendings", {json::object()})["rows"][0]["source_path"],
              (data / original).string())
        << road;
    EXPECT_EQ(call("open_spending_original", {spending, "source"}),
              carried ? json({{"ok", true}}) : json({{"ok", false}, {"reason", "not_found"}}))
        << road;
    // The slash at the end matters: without it a neighbouring folder whose name begins like this
    // one would pass.
    for (const std::string& uri : launched) {
      EXPECT_TRUE(uri.starts_with("file://" + data.string() + "/")) << road << " " << uri;
    }
  }
  // A document rendered into the first folder by a restored store would change these bytes, and
  // one moved away would be missing.
  for (const auto& [file, bytes] : bytes_before) {
    EXPECT_EQ(qv::testing::read_file(first / file), bytes) << file;
  }
}

TEST_F(SalesNotes, NotesOfOneCustomerBecomeOneInvoice) {
  const int64_t first = delivered();
  const int64_t second = delivered({{"issue_date", "2026-02-16"}});
  // The store keeps tax IDs as typed elsewhere: case, blanks, dots and hyphens do not count.
  sql("UPDATE sales_notes SET customer_nif = '12.345.678-z' WHERE id = " + std::to_string(second));
  const int64_t stranger = delivered({{"customer_nif", "87654321X"}});
  EXPECT_EQ(unworded(bill({first, stranger})),
            json({{"ok", false}, {"reason", "mixed_customers"}}));
  EXPECT_EQ(bill({first, draft()})["reason"], "not_delivered");
  EXPECT_EQ(unworded(bill({first, "uno"})), json({{"ok", false}, {"reason", "invalid_ids"}}));
  EXPECT_EQ(unworded(bill(json::array())), json({{"ok", false}, {"reason", "no_notes"}}));
  EXPECT_EQ(unworded(bill({first}, "R1")), json({{"ok", false}, {"reason", "invalid_type"}}));

  // Given in reverse and one as text; the description still lists the notes by number, and the
  // total is 2 x 24.20 = 48.40.
  const json billed = bill({second, std::to_string(first)});
  ASSERT_EQ(billed["ok"], true) << billed;
  EXPECT_EQ(billed["linked"], 2);
  EXPECT_FALSE(billed.contains("warning")) << billed;
  const json invoice =
      api->storage_service().get_invoice_by_id(billed["invoice_id"].get<int64_t>());
  EXPECT_EQ(invoice["description"], "Albaranes ALB-2026-0000001, ALB-2026-0000002");
  EXPECT_EQ(invoice["items"].size(), 2u);
  EXPECT_EQ(invoice["total_amount"], 48.4);
  EXPECT_EQ(invoice["recipient"]["nif"], NOTE_CUSTOMER_NIF);
  for (const int64_t id : {first, second}) {
    EXPECT_EQ(note(id)["status"], "invoiced");
    EXPECT_EQ(note(id)["invoice_ref"], billed["invoice_ref"]);
  }
  EXPECT_EQ(bill({first})["reason"], "already_invoiced");
}

TEST_F(SalesNotes, TheTicketLimitSumsEachNoteOnceAndOnlyForAnUnconfirmedF2) {
  struct Case {
    const char* name;
    std::vector<std::string> totals;
    bool repeat_first;  // the first id listed twice, once as text
    const char* type;
    bool confirm;
    json refusal;  // null: the invoice is issued
  };
  const json over = {{"ok", false}, {"reason", "f2_over_limit"}, {"limit", 400.0}};
  const Case cases[] = {
      {"at the limit", {"250.00", "150.00"}, false, "F2", false, nullptr},
      // 400.00 in cents, 400.00000000000006 as a sum of doubles.
      {"at the limit in six notes",
       {"47.61", "18.92", "23.91", "64.11", "170.65", "74.80"},
       false,
       "F2",
       false,
       nullptr},
      {"a cent over", {"200.00", "200.01"}, false, "F2", false, over},
      {"a cent over, confirmed", {"200.00", "200.01"}, false, "F2", true, nullptr},
      {"a repeated id counts once", {"300.00"}, true, "F2", false, nullptr},
      {"a complete invoice has no limit", {"900.00", "900.00"}, false, "F1", false, nullptr},
  };
  for (const Case& c : cases) {
    json ids = json::array();
    for (const std::string& total : c.totals) {
      const int64_t id = delivered();
      // A delivered note totals 24.20 by default, so the stored total is overwritten to reach the
      // case's figure.
      set_note_total(id, total);
      ids.push_back(id);
    }
    // 300.00 counted twice would be 600.00 and over the limit.
    if (c.repeat_first) ids.push_back(std::to_string(ids[0].get<int64_t>()));
    ids.push_back(999);  // skipped by the sum; refused by the service as not_found
    const std::string before = dump();
    // With 999 in the list nothing is issued on this first call: either the limit refuses it, or
    // getting as far as not_found shows that the limit let the sum through.
    const json refused = bill(ids, c.type, c.confirm);
    if (!c.refusal.is_null()) {
      json expected = c.refusal;
      expected["total"] = 400.01;
      EXPECT_EQ(unworded(refused), expected) << c.name;
      EXPECT_EQ(dump(), before) << c.name;
      continue;
    }
    EXPECT_EQ(unworded(refused), json({{"ok", false}, {"reason", "not_found"}, {"id", 999}}))
        << c.name;
    // Takes 999 off the end and leaves a repeated id in place; linked then counts notes and not
    // ids, one for the two entries of the repeated case.
    ids.erase(ids.size() - 1);
    const json billed = bill(ids, c.type, c.confirm);
    EXPECT_EQ(billed["ok"], true) << c.name << billed;
    EXPECT_EQ(billed["linked"], c.totals.size()) << c.name;
  }
}

TEST_F(SalesNotes, AManagerTagsTheInvoiceWithAValidStoreCodeOnly) {
  // Nothing listens on this port, so the settings below hold an address but no hub answers there.
  const std::string closed = "https://127.0.0.1:" + std::to_string(qv::testing::unused_port());
  struct Case {
    const char* role;
    const char* store_id;
    const char* tag;
  };
  // A valid code is trimmed and put in capitals. A code with blanks or quotes does not stop the
  // invoice, it just leaves it without a tag, as do the roles other than manager.
  const Case cases[] = {
      {"manager", " sur-01 ", "SUR-01"},
      {"manager", "sur 01'; --", ""},
      {"store", "sur-01", ""},
      {"off", "sur-01", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(api->secure_config().set("hub_settings",
                                         {{"enabled", true}, {"role", c.role}, {"url", closed}}));
    const json billed = bill({delivered()}, "F1", false, c.store_id);
    ASSERT_EQ(billed["ok"], true) << billed;
    EXPECT_EQ(sql("SELECT COALESCE(store_id, '') FROM invoices WHERE id = " +
                  std::to_string(billed["invoice_id"].get<int64_t>())),
              c.tag)
        << c.role << " " << c.store_id;
  }
}

TEST_F(SalesNotes, RolesWithoutTheirKeyChangeNothing) {
  // Each document is put in the state its call needs (an approved quote, a delivered note, a
  // draft), so that the permission is what stands in the way.
  const int64_t quote = budget();
  call("mark_budget_approved", {quote});
  const int64_t note_id = delivered();
  const int64_t draft_id = draft();
  const std::vector<std::pair<std::string, json>> rows = {
      {"convert_budget_to_invoice", {quote}},
      {"save_sales_note", json::array({{{"customer_name", "Bar"}}})},
      {"delete_sales_note", {draft_id}},
      {"deliver_sales_note", {draft_id}},
      {"void_sales_note", {note_id}},
      {"create_sales_note_from_budget", {quote}},
      {"invoice_sales_notes", {json::array({note_id})}},
  };
  for (const json& who : {user("eva", "employee"), user("vic", "viewer")}) {
    open(who);
    // Both snapshots follow open, so what opening the bridge writes is not taken for a change made
    // by a row.
    const std::string before = dump();
    const std::string files = listing();
    const std::string role = who["role"];
    expect_forbidden(rows, role);
    EXPECT_EQ(dump(), before) << role;
    EXPECT_EQ(listing(), files) << role;
  }
}

}  // namespace
}  // namespace qv::api
