// What a quote or a sales note hands over is the row's own document. Seeded runs of the writers
// of the documents and of their rows (renders, edits, signatures, deletes, a backup or a database
// restored through the page, pulled pages, another program's copy and restore of the store, its
// SQL, swapped files, kills inside a render or a restore), each followed by a reading of what
// every road hands over: the desktop (open_budget_pdf, open_sales_note_pdf), the mail and the
// signature. The census holds the list of writers and readers against the sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "api/store_restore.h"
#include "config/stored_paths.h"
#include "services/backups/pending_restore.h"
#include "support/kill_on_file_event.h"
#include "support/pdf_tools.h"
#include "support/pulled_records.h"
#include "support/seeded_steps.h"
#include "support/source_census.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// One quote or one sales note and the members that render, edit and open it.
struct Document {
  bool quote;
  int64_t id;
};

class BoundSalesDocuments : public NotesBridge {
 protected:
  std::string open_member(const Document& doc) const {
    return doc.quote ? "open_budget_pdf" : "open_sales_note_pdf";
  }
  json render(const Document& doc) {
    return call(doc.quote ? "generate_budget_pdf" : "generate_sales_note_pdf", {doc.id});
  }
  // Gives the document the line `marker` at `price` (two units for a note).
  void edit(const Document& doc, const std::string& marker, int price) {
    json answer;
    if (doc.quote) {
      answer = call(
          "save_budget",
          json::array({{{"id", doc.id},
                        {"customer_name", "Cliente Peñalara"},
                        {"customer_nif", NOTE_CUSTOMER_NIF},
                        {"customer_address", "Calle Sol 2"},
                        {"items", json::array({{{"description", marker}, {"unit_price", price}}})},
                        {"series", "PRES-2026"}}}));
    } else {
      answer = call("save_sales_note",
                    json::array({{{"id", doc.id},
                                  {"customer_name", "Bar Pepe"},
                                  {"customer_nif", NOTE_CUSTOMER_NIF},
                                  {"issue_date", "2026-02-15"},
                                  {"series", "ALB-2026"},
                                  {"lines", json::array({{{"description", marker},
                                                          {"quantity", 2},
                                                          {"unit_price", price}}})}}}));
    }
    ASSERT_EQ(answer["ok"], true) << answer;
  }
  std::string stored_path(const Document& doc) {
    return sql("SELECT pdf_path FROM " + std::string(doc.quote ? "budgets" : "sales_notes") +
               " WHERE id = " + std::to_string(doc.id));
  }
  // Another program's copy of the store (the sqlite3 tool's), and its restore over the store.
  static void copy_store(const fs::path& to) {
    fs::remove(to);
    sql(".backup " + qv::testing::quoted(to));
  }
  static void restore_store(const fs::path& from) { sql(".restore " + qv::testing::quoted(from)); }
  // Each file under the other's name.
  void swap_files(const fs::path& a, const fs::path& b) const {
    const fs::path held = root() / "swap.pdf";
    fs::rename(a, held);
    fs::rename(b, a);
    fs::rename(held, b);
  }
  // The row's total as the issuer's documents print it ("242.00").
  std::string stored_total(const Document& doc) {
    return sql("SELECT printf('%.2f', total_amount) FROM " +
               std::string(doc.quote ? "budgets" : "sales_notes") +
               " WHERE id = " + std::to_string(doc.id));
  }
};

TEST_F(BoundSalesDocuments, WhatIsOpenedNamesTheRowsOwnFiguresAfterEveryStep) {
  const fs::path copy = root() / "store-copy.db";
  for (int seed = 1; seed <= 2; ++seed) {
    qv::testing::SeededSteps steps;
    steps.seed(seed);
    std::vector<Document> docs = {
        {true, budget(100.0)}, {true, budget(200.0)}, {false, draft()}, {false, draft()}};
    std::vector<std::string> markers(docs.size());
    int next_marker = 0;
    const auto new_marker = [&] {
      return "Marca" + std::to_string(seed) + "x" + std::to_string(++next_marker) + "z";
    };
    for (std::size_t i = 0; i < docs.size(); ++i) {
      markers[i] = new_marker();
      edit(docs[i], markers[i], 10 + static_cast<int>(i));
      ASSERT_EQ(render(docs[i])["ok"], true);
    }
    std::vector<std::string> copied_markers;
    for (int n = 0; n < 9; ++n) {
      const std::size_t at = steps.pick(docs.size());
      const Document& doc = docs[at];
      switch (steps.pick(5)) {
        case 0:
          steps.step("render " + std::to_string(at));
          ASSERT_EQ(render(doc)["ok"], true) << steps.history();
          break;
        case 1: {
          markers[at] = new_marker();
          const int price = 20 + static_cast<int>(steps.pick(300));
          const bool and_render = steps.pick(2) == 1;
          steps.step("edit " + std::to_string(at) + " to " + markers[at] + " at " +
                     std::to_string(price) + (and_render ? " and render" : ""));
          edit(doc, markers[at], price);
          if (and_render) {
            ASSERT_EQ(render(doc)["ok"], true) << steps.history();
          }
          break;
        }
        case 2:
          steps.step("copy the store");
          copy_store(copy);
          copied_markers = markers;
          break;
        case 3:
          if (copied_markers.empty()) break;
          steps.step("restore the copy");
          restore_store(copy);
          markers = copied_markers;
          break;
        case 4: {
          const std::size_t other = (at + 1 + steps.pick(docs.size() - 1)) % docs.size();
          const fs::path a = config::resolve_stored(stored_path(doc));
          const fs::path b = config::resolve_stored(stored_path(docs[other]));
          if (a == b || !fs::exists(a) || !fs::exists(b)) break;
          steps.step("swap the files of " + std::to_string(at) + " and " + std::to_string(other));
          swap_files(a, b);
          // Control: the file under the row's path now names the other document.
          if (markers[at] != markers[other]) {
            ASSERT_EQ(qv::testing::pdf_text(a).find(markers[at]), std::string::npos)
                << steps.history();
          }
          break;
        }
      }
      for (std::size_t i = 0; i < docs.size(); ++i) {
        const json opened = call(open_member(docs[i]), {docs[i].id});
        // An edit that records no PDF (a quote saved again) has none to hand over until it is
        // rendered.
        if (stored_path(docs[i]).empty()) {
          EXPECT_EQ(opened, json({{"ok", false}, {"reason", "no_pdf"}})) << steps.history();
          continue;
        }
        ASSERT_EQ(opened["ok"], true) << opened << "\n" << steps.history();
        const std::string text = qv::testing::pdf_text(opened["path"].get<std::string>());
        EXPECT_NE(text.find(markers[i]), std::string::npos)
            << "document " << i << " does not name " << markers[i] << ":\n"
            << text << "\n"
            << steps.history();
        EXPECT_NE(text.find(stored_total(docs[i])), std::string::npos)
            << "document " << i << " does not show " << stored_total(docs[i]) << ":\n"
            << text << "\n"
            << steps.history();
        EXPECT_EQ(launched.back(), "file://" + opened["path"].get<std::string>());
      }
      if (HasFailure()) return;
    }
  }
}

// The writers of a document's path and hashes on a quote's or a note's row, and the readers
// that hand a document over. Each is an act (or a reader) of BoundDocumentsSequence:
//   SQL_WRITERS, by file:
//     services/sales/budget_service_document.cpp: render (place_pdf), acts "render" and "kill
//       inside the render"
//     services/sales/sales_notes_storage.cpp: a note's render (set_pdf_path), the same acts
//     services/store/storage_service_budgets.cpp: the signature (set_budget_signed_pdf), act
//       "sign"
//   BUILT_WRITERS, by file:
//     services/store/storage_service_budgets.cpp: an edit's dropped signature (act "edit")
//     services/store/storage_service_sync.cpp: a hub pull blanks a mirror's paths (act "pull");
//       mirrors hand nothing over (open_budget_pdf, send_budget_email refuse them)
//   DELETES, by file: delete_budget (storage_service_budgets.cpp) and the delete of a draft
//     note (sales_notes_storage.cpp): act "delete"; the row and its binding go together.
//   PULLS, by file: a pulled page applied (storage_service_sync.cpp, called by the hub's cycle
//     in hub_sync_service_cycle.cpp): act "pull", another installation's record under an own
//     quote's identity, another's copy as a mirror, and an own record of a deleted quote. A
//     removal the hub refused gives back an own invoice as its delete kept it
//     (hub_removals.cpp), no quote or note: held by hub_removals_test.
//   STORE_REPLACED, by file: the .qvb restore (backup_service_restore.cpp, from
//     app_api_backups.cpp) and the plain database's (restore_database_file, from
//     app_api_database.cpp): act "restore ... through the page" and "kill inside the restore";
//     another program's copy and restore and its SQL: acts "copy" / "restore the copy" and
//     "sql".
//   READERS, by file: open_budget_pdf and send_budget_email (handed_pdf), open_sales_note_pdf
//     and sign_budget_pdf (own_pdf), the agent's send_budget_email tool (the same member).
const std::map<std::string, int> SQL_WRITERS = {
    {"services/sales/budget_service_document.cpp", 1},
    {"services/sales/sales_notes_storage.cpp", 1},
    {"services/store/storage_service_budgets.cpp", 1},
};
const std::map<std::string, int> BUILT_WRITERS = {
    {"services/store/storage_service_budgets.cpp", 1},
    {"services/store/storage_service_sync.cpp", 1},
};
const std::map<std::string, int> READERS = {
    {"api/app_api_budget_conversion.cpp", 1},
    {"api/app_api_sales_notes.cpp", 1},
    {"services/sales/budget_service_document.cpp", 2},
    {"services/sales/budget_service_mail.cpp", 5},
    {"services/sales/sales_note_service.h", 1},
    {"services/sales/budget_service.h", 2},
    {"services/sales/sales_note_service_document.cpp", 2},
    {"services/sales/bound_document.cpp", 3},
    {"services/sales/bound_document.h", 2},
};

const char* const SQL_WRITER_PATTERN =
    R"(\b(?:UPDATE|INSERT INTO|REPLACE INTO)\s+(?:budgets|sales_notes)\b[^"]*?)"
    R"(\b(?:signed_pdf_path|signed_pdf_sha256|pdf_path|pdf_sha256|html_sha256)\b)";
const char* const BUILT_WRITER_PATTERN = R"(\{"signed_pdf_path", "signed_pdf_sha256"\}|)"
                                         R"("pdf_path", "docx_path", "signed_pdf_path")";
const char* const READER_PATTERN = R"(\b(?:handed_pdf|own_pdf|bound_pdf|bound_file)\()";
const std::map<std::string, int> DELETES = {
    {"services/sales/sales_notes_storage.cpp", 1},
    {"services/store/storage_service_budgets.cpp", 1},
};
const char* const DELETE_PATTERN = R"(\bDELETE FROM\s+(?:budgets|sales_notes)\b)";
const std::map<std::string, int> PULLS = {
    {"services/hub/hub_sync_service_cycle.cpp", 1},
    {"services/store/hub_removals.cpp", 1},
    {"services/store/storage_service_sync.cpp", 5},
    {"services/store/storage_service.h", 3},
};
const char* const PULL_PATTERN = R"(\bapply_remote_(?:page|batch|record)\()";
const std::map<std::string, int> STORE_REPLACED = {
    {"api/app_api_backups.cpp", 1},
    {"api/app_api_database.cpp", 1},
    {"services/backups/backup_service.h", 2},
    {"services/backups/backup_service_restore.cpp", 2},
};
const char* const STORE_REPLACED_PATTERN = R"(\b(?:restore_backup|restore_database_file)\()";

TEST(BoundDocumentsCensus, EveryWriterAndReaderOfAQuotesOrANotesDocumentIsInTheSequences) {
  const struct {
    const char* pattern;
    const std::map<std::string, int>& known;
  } kinds[] = {{SQL_WRITER_PATTERN, SQL_WRITERS},
               {BUILT_WRITER_PATTERN, BUILT_WRITERS},
               {READER_PATTERN, READERS},
               {DELETE_PATTERN, DELETES},
               {PULL_PATTERN, PULLS},
               {STORE_REPLACED_PATTERN, STORE_REPLACED}};
  for (const auto& kind : kinds) {
    const std::string differences = qv::testing::census_differences(
        kind.known, qv::testing::source_census(utils::Regex(kind.pattern)));
    EXPECT_EQ(differences, "")
        << "The writers or readers of a quote's or a note's document changed (" << kind.pattern
        << "): make the new one an act or a reader of BoundDocumentsSequence and add it to "
           "the list beside the acts.";
  }
}

// What the model holds of the documents: the own rows, the marker each row's line names, whether
// the row keeps a signature, and the other installations' quotes a pull brought.
struct Model {
  std::vector<Document> docs;
  std::vector<std::string> markers;
  std::vector<bool> signed_;
  std::vector<int64_t> mirrors;
};

// Each row's marker by its table and id, whatever order the model lists them in.
std::map<std::pair<bool, int64_t>, std::string> contents(const Model& model) {
  std::map<std::pair<bool, int64_t>, std::string> by_row;
  for (std::size_t i = 0; i < model.docs.size(); ++i) {
    by_row[{model.docs[i].quote, model.docs[i].id}] = model.markers[i];
  }
  return by_row;
}

// A backup or copy of the store (a .qvb through the backup service, or a plain .db) and the model
// it holds.
struct Carried {
  fs::path file;
  Model model;
};

class BoundDocumentsSequence : public BoundSalesDocuments,
                               public ::testing::WithParamInterface<int> {
 protected:
  static std::string table(const Document& doc) { return doc.quote ? "budgets" : "sales_notes"; }
  std::string column(const Document& doc, const std::string& name) {
    return sql("SELECT COALESCE(" + name + ", '') FROM " + table(doc) +
               " WHERE id = " + std::to_string(doc.id));
  }
  // The description of the row's first line, read from the store.
  std::string row_marker(const Document& doc) {
    const std::string id = std::to_string(doc.id);
    return doc.quote ? sql("SELECT json_extract(items_json, '$[0].description') FROM budgets "
                           "WHERE id = " +
                           id)
                     : sql("SELECT description FROM sales_note_lines WHERE note_id = " + id +
                           " ORDER BY id LIMIT 1");
  }
  static std::vector<int64_t> ids(const std::string& statement) {
    std::vector<int64_t> found;
    std::istringstream lines(sql(statement));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) found.push_back(std::stoll(line));
    }
    return found;
  }
  // The model as the store holds it, read after a kill left it either way.
  Model read_store() {
    Model read;
    for (const int64_t id : ids("SELECT id FROM budgets WHERE origin_device_id = '' ORDER BY id")) {
      read.docs.push_back({true, id});
    }
    for (const int64_t id : ids("SELECT id FROM sales_notes ORDER BY id")) {
      read.docs.push_back({false, id});
    }
    for (const Document& doc : read.docs) {
      read.markers.push_back(row_marker(doc));
      read.signed_.push_back(doc.quote && !column(doc, "signed_pdf_path").empty());
    }
    read.mirrors = ids("SELECT id FROM budgets WHERE origin_device_id != '' ORDER BY id");
    return read;
  }
  // The next start of the program: a restore a kill left half done is finished first, as the
  // start does before anything opens the store, then the bridge is built again.
  void restart(const services::smtp_testing::SmtpStandIn& server,
               const qv::testing::SeededSteps& steps) {
    api.reset();
    const services::InterruptedRestore settled =
        services::finish_interrupted_restore(data_folder() / "invoices.db");
    EXPECT_NE(settled.outcome, services::InterruptedRestore::Outcome::kept) << settled.error;
    host.open.clear();
    try {
      open(nullptr);
    } catch (const std::exception& error) {
      FAIL() << "the start failed: " << error.what() << "\n" << steps.history();
    }
    api->set_url_launcher([this](const std::string& uri) {
      launched.push_back(uri);
      return true;
    });
    configure_mail(server);
  }
  // The quote's row as a pull carries it.
  json payload_of(const Document& doc) {
    const std::string uid = column(doc, "sync_uid");
    const std::optional<json> page = api->storage_service().get_sync_payloads("budgets", {uid});
    EXPECT_TRUE(page && page->contains(uid)) << doc.id;
    return page && page->contains(uid) ? (*page)[uid]["payload"] : json::object();
  }
  // The PDF mailed by the last message the stand-in received, written to `out`.
  static void mailed_pdf(const fs::path& eml, const fs::path& out) {
    const fs::path script = eml.parent_path() / "attachment.py";
    qv::testing::write_file(script,
                            "import email, email.policy, sys\n"
                            "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), "
                            "policy=email.policy.default)\n"
                            "for p in m.iter_parts():\n"
                            "    if (p.get_filename() or '').endswith('.pdf'):\n"
                            "        open(sys.argv[2], 'wb').write(p.get_payload(decode=True))\n");
    qv::testing::run_command("/usr/bin/python3 " + qv::testing::quoted(script) + " " +
                             qv::testing::quoted(eml) + " " + qv::testing::quoted(out));
  }
  static bool signed_file(const fs::path& pdf) {
    return qv::testing::run_command("pdfsig " + qv::testing::quoted(pdf) + " 2>&1")
               .output.find("Signature is Valid.") != std::string::npos;
  }
};

TEST_P(BoundDocumentsSequence, EveryRoadHandsOverTheRowsOwnDocumentAfterEveryStep) {
  configure_certificate();
  services::smtp_testing::SmtpStandIn server("starttls");
  ASSERT_GT(server.port(), 0);
  configure_mail(server);
  int mails = 0;

  qv::testing::SeededSteps steps;
  steps.seed(GetParam());
  Model model{{{true, budget(100.0)}, {true, budget(200.0)}, {false, draft()}, {false, draft()}},
              {},
              {},
              {}};
  model.markers.resize(model.docs.size());
  model.signed_.resize(model.docs.size(), false);
  int next_marker = 0;
  const auto new_marker = [&] {
    return "Marca" + std::to_string(GetParam()) + "x" + std::to_string(++next_marker) + "z";
  };
  for (std::size_t i = 0; i < model.docs.size(); ++i) {
    model.markers[i] = new_marker();
    edit(model.docs[i], model.markers[i], 10 + static_cast<int>(i));
    ASSERT_EQ(render(model.docs[i])["ok"], true);
  }
  const fs::path quotes_folder =
      fs::path(config::resolve_stored(column(model.docs[0], "pdf_path"))).parent_path();
  const fs::path notes_folder =
      fs::path(config::resolve_stored(column(model.docs[2], "pdf_path"))).parent_path();
  const std::string db = (data_folder() / "invoices.db").string();
  const fs::path copy = root() / "store-copy.db";
  std::optional<Model> copied;
  std::optional<Carried> carried;
  // Deleted quotes (their identity and their row as it was pushed), for a pull of this
  // installation's own records.
  std::vector<std::pair<std::string, json>> deleted_quotes;
  int pulled = 0;

  for (int n = 0; n < 20; ++n) {
    const std::size_t at = steps.pick(model.docs.size());
    const Document doc = model.docs[at];
    switch (steps.pick(13)) {
      case 0:
        steps.step("render " + std::to_string(at));
        ASSERT_EQ(render(doc)["ok"], true) << steps.history();
        break;
      case 1: {
        model.markers[at] = new_marker();
        const int price = 20 + static_cast<int>(steps.pick(300));
        steps.step("edit " + std::to_string(at) + " to " + model.markers[at]);
        edit(doc, model.markers[at], price);
        model.signed_[at] = false;  // a signature was made over the content replaced
        break;
      }
      case 2: {
        if (!doc.quote) break;
        steps.step("sign " + std::to_string(at));
        const json signed_ = call("sign_budget_pdf", {doc.id});
        ASSERT_EQ(signed_["ok"], true) << signed_ << "\n" << steps.history();
        const std::string text = qv::testing::pdf_text(signed_["path"].get<std::string>());
        EXPECT_NE(text.find(model.markers[at]), std::string::npos)
            << "signed a document that is not quote " << at << "'s:\n"
            << text << "\n"
            << steps.history();
        model.signed_[at] = true;
        break;
      }
      case 3:
        steps.step("copy the store");
        copy_store(copy);
        copied = model;
        break;
      case 4:
        if (!copied) break;
        steps.step("restore the copy");
        restore_store(copy);
        model = *copied;
        break;
      case 5: {
        // Two documents' files swapped on the disk, the signed ones among them.
        const std::size_t other = (at + 1 + steps.pick(model.docs.size() - 1)) % model.docs.size();
        const std::string kind = steps.one_of({"pdf_path", "signed_pdf_path"});
        if (kind == "signed_pdf_path" && !(doc.quote && model.docs[other].quote)) break;
        const fs::path a = config::resolve_stored(column(doc, kind));
        const fs::path b = config::resolve_stored(column(model.docs[other], kind));
        if (a.empty() || b.empty() || a == b || !fs::exists(a) || !fs::exists(b)) break;
        steps.step("swap the " + kind + " files of " + std::to_string(at) + " and " +
                   std::to_string(other));
        swap_files(a, b);
        break;
      }
      case 6: {
        // Another program points the row at another document's file.
        const std::size_t other = (at + 1 + steps.pick(model.docs.size() - 1)) % model.docs.size();
        const std::string path = column(model.docs[other], "pdf_path");
        if (path.empty() || model.docs[other].quote != doc.quote) break;
        steps.step("sql: the pdf_path of " + std::to_string(at) + " names " +
                   std::to_string(other) + "'s file");
        sql("UPDATE " + table(doc) + " SET pdf_path = '" + path +
            "' WHERE id = " + std::to_string(doc.id));
        break;
      }
      case 7: {
        if (!doc.quote) break;
        steps.step("mail " + std::to_string(at));
        const json sent = call("send_budget_email", {doc.id, "cliente@example.org"});
        if (sent["ok"] != true) {
          // Only a signature whose file is no longer the row's is refused.
          EXPECT_EQ(sent["message"], "Signed budget PDF not available") << sent << "\n"
                                                                        << steps.history();
          EXPECT_NE(column(doc, "signed_pdf_path"), "") << steps.history();
          break;
        }
        const fs::path mailed = root() / "mailed.pdf";
        mailed_pdf(server.spool() / (std::to_string(++mails) + ".eml"), mailed);
        const std::string text = qv::testing::pdf_text(mailed);
        EXPECT_NE(text.find(model.markers[at]), std::string::npos)
            << "mailed a document that is not quote " << at << "'s:\n"
            << text << "\n"
            << steps.history();
        EXPECT_EQ(signed_file(mailed), bool(model.signed_[at])) << steps.history();
        break;
      }
      case 8: {
        // The backup service's .qvb, or a plain copy of the database, carried aside.
        const bool qvb = steps.pick(2) == 0;
        steps.step(qvb ? "back the store up (.qvb)" : "copy the database (.db)");
        const fs::path file = qvb ? fs::path(store_restore::back_up(db, root() / "carried"))
                                  : store_restore::copy_database(db, root() / "copia.db");
        ASSERT_TRUE(fs::is_regular_file(file)) << steps.history();
        carried = Carried{file, model};
        break;
      }
      case 9: {
        if (!carried) break;
        steps.step("restore " + carried->file.filename().string() + " through the page");
        const json restored = store_restore::restore(*api, *window, carried->file);
        ASSERT_EQ(restored["ok"], true) << restored << "\n" << steps.history();
        ASSERT_NO_FATAL_FAILURE(restart(server, steps));
        model = carried->model;
        break;
      }
      case 10: {
        // A quote or a draft note deleted, and a new one of its kind made in its place.
        steps.step("delete " + std::to_string(at) + " and make another");
        if (doc.quote) deleted_quotes.emplace_back(column(doc, "sync_uid"), payload_of(doc));
        const json deleted = call(doc.quote ? "delete_budget" : "delete_sales_note", {doc.id});
        ASSERT_EQ(deleted["ok"], true) << deleted << "\n" << steps.history();
        const json gone = call(open_member(doc), {doc.id});
        EXPECT_NE(gone["ok"], true) << gone << "\n" << steps.history();
        const Document made{doc.quote, doc.quote ? budget(300.0) : draft()};
        model.docs[at] = made;
        model.markers[at] = new_marker();
        model.signed_[at] = false;
        edit(made, model.markers[at], 30);
        ASSERT_EQ(render(made)["ok"], true) << steps.history();
        break;
      }
      case 11: {
        // A pulled page: another installation's record under an own quote's identity (an own
        // row is never replaced), another's copy of the quote (a mirror, whose paths a pull
        // blanks), and this installation's own earlier record of a deleted quote.
        if (!doc.quote) break;
        const std::size_t other = (at + 1 + steps.pick(model.docs.size() - 1)) % model.docs.size();
        if (!model.docs[other].quote) break;
        steps.step("pull another's version of " + std::to_string(at) + ", a copy of " +
                   std::to_string(other) +
                   (deleted_quotes.empty() ? "" : " and a deleted quote of ours"));
        const std::string own_device = "dev-own";
        std::vector<json> page = {
            qv::testing::pulled_record("budgets", column(doc, "sync_uid"),
                                       payload_of(model.docs[other]), 99),
            qv::testing::pulled_record("budgets", "mirror-" + std::to_string(++pulled),
                                       payload_of(model.docs[other]))};
        if (!deleted_quotes.empty()) {
          json own = qv::testing::pulled_record("budgets", deleted_quotes.back().first,
                                                deleted_quotes.back().second);
          own["origin_device_id"] = own_device;
          page.push_back(own);
        }
        const services::RemotePage applied =
            api->storage_service().apply_remote_page(page, false, nullptr, own_device);
        steps.step("  " + applied.counters.dump());
        ASSERT_EQ(applied.state, services::RemotePage::State::committed) << steps.history();
        EXPECT_EQ(row_marker(doc), model.markers[at]) << steps.history();
        const Model now = read_store();
        model.mirrors = now.mirrors;
        // An own record pulled back is an own row again, with the content it was pushed with.
        for (std::size_t i = 0; i < now.docs.size(); ++i) {
          if (std::find_if(model.docs.begin(), model.docs.end(), [&](const Document& known) {
                return known.quote == now.docs[i].quote && known.id == now.docs[i].id;
              }) != model.docs.end()) {
            continue;
          }
          steps.step("  quote " + std::to_string(now.docs[i].id) + " is own again");
          model.docs.push_back(now.docs[i]);
          model.markers.push_back(now.markers[i]);
          model.signed_.push_back(now.signed_[i]);
          deleted_quotes.pop_back();
        }
        break;
      }
      case 12: {
        // The program killed inside a render or a restore, then started again.
        const bool restoring = carried && steps.pick(2) == 0;
        const int nth = 1 + static_cast<int>(steps.pick(4));
        const qv::testing::KillPoint point = steps.one_of<qv::testing::KillPoint>(
            {{"a PDF placed", IN_MOVED_TO,
              [](const std::string& name) { return name.ends_with(".pdf"); }, 1},
             {"the store's log written", IN_MODIFY, qv::testing::named("invoices.db-wal"), nth},
             {"a file written", IN_CLOSE_WRITE, qv::testing::any_file, nth}});
        steps.step("kill inside " +
                   (restoring ? "the restore of " + carried->file.filename().string()
                              : "the render of " + std::to_string(at)) +
                   " at " + point.label + " " + std::to_string(point.nth));
        const bool killed =
            qv::testing::run_until({data_folder(), quotes_folder, notes_folder}, point, [&] {
              testing::FakeHost child_host;
              std::shared_ptr<testing::FakeWindow> child_window;
              const std::unique_ptr<AppApi> child = open_bridge(nullptr, child_host, child_window);
              if (restoring) {
                store_restore::restore(*child, *child_window, carried->file);
              } else {
                child->call(doc.quote ? "generate_budget_pdf" : "generate_sales_note_pdf",
                            {doc.id});
              }
            });
        steps.step(killed ? "  killed" : "  ended before the point");
        ASSERT_NO_FATAL_FAILURE(restart(server, steps));
        const Model now = read_store();
        // A render changes no row's content, killed or not.
        if (!restoring) {
          EXPECT_EQ(contents(now), contents(model)) << steps.history();
        }
        model = now;
        break;
      }
    }
    // The reader every step is checked by: what the desktop is handed.
    for (std::size_t i = 0; i < model.docs.size(); ++i) {
      const Document& doc = model.docs[i];
      EXPECT_EQ(row_marker(doc), model.markers[i]) << "row " << i << "\n" << steps.history();
      const json opened = call(open_member(doc), {doc.id});
      if (opened["ok"] != true && column(doc, "pdf_path").empty() &&
          column(doc, "signed_pdf_path").empty()) {
        // A row pulled back from the hub keeps no document until it is rendered.
        EXPECT_EQ(opened["reason"], "no_pdf") << opened << "\n" << steps.history();
        continue;
      }
      if (opened["ok"] != true) {
        // A refusal only for a signature whose file is gone or another's: never an unsigned
        // document instead of the signed one.
        EXPECT_TRUE(model.signed_[i]) << opened << "\n" << steps.history();
        EXPECT_EQ(opened["reason"], "missing_or_failed") << steps.history();
        continue;
      }
      const std::string path = opened["path"];
      const std::string text = qv::testing::pdf_text(path);
      EXPECT_NE(text.find(model.markers[i]), std::string::npos)
          << "document " << i << " does not name " << model.markers[i] << ":\n"
          << text << "\n"
          << steps.history();
      if (doc.quote) {
        EXPECT_EQ(signed_file(path), bool(model.signed_[i])) << steps.history();
      }
      EXPECT_EQ(launched.back(), "file://" + path);
    }
    // Another installation's quote hands over nothing here.
    for (const int64_t mirror : model.mirrors) {
      const json opened = call("open_budget_pdf", {mirror});
      EXPECT_NE(opened["ok"], true) << opened << "\n" << steps.history();
    }
    if (HasFailure()) return;
  }
}

// Seeds whose runs reach every act: the restores through the page on both roads (10, 15, 2), a
// kill inside each (1, 6), a pull (5) and a deleted quote of ours pulled back (3).
INSTANTIATE_TEST_SUITE_P(Seeds, BoundDocumentsSequence, ::testing::Values(1, 2, 3, 5, 6, 10, 15));

}  // namespace
}  // namespace qv::api
