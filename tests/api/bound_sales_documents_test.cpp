// What a quote or a sales note hands over is the row's own document. Seeded runs of the writers
// of the documents and of their rows (renders, edits, signatures, another program's copy and
// restore of the store, its SQL, swapped files), each followed by a reading of what every road
// hands over: the desktop (open_budget_pdf, open_sales_note_pdf), the mail and the signature.
// The census holds the list of writers and readers against the sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "config/stored_paths.h"
#include "support/pdf_tools.h"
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
          fs::remove(copy);
          sql(".backup " + qv::testing::quoted(copy));
          copied_markers = markers;
          break;
        case 3:
          if (copied_markers.empty()) break;
          steps.step("restore the copy");
          sql(".restore " + qv::testing::quoted(copy));
          markers = copied_markers;
          break;
        case 4: {
          const std::size_t other = (at + 1 + steps.pick(docs.size() - 1)) % docs.size();
          const fs::path a = config::resolve_stored(stored_path(doc));
          const fs::path b = config::resolve_stored(stored_path(docs[other]));
          if (a == b || !fs::exists(a) || !fs::exists(b)) break;
          steps.step("swap the files of " + std::to_string(at) + " and " + std::to_string(other));
          const fs::path held = root() / "swap.pdf";
          fs::rename(a, held);
          fs::rename(b, a);
          fs::rename(held, b);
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
// that hand a document over. Each is an act (or a reader) of the sequences below:
//   SQL_WRITERS, by file:
//     services/sales/budget_service_document.cpp: render (place_pdf), act "render"
//     services/sales/sales_notes_storage.cpp: a note's render (set_pdf_path), act "render"
//     services/store/storage_service_budgets.cpp: the signature (set_budget_signed_pdf), act
//       "sign"
//   BUILT_WRITERS, by file:
//     services/store/storage_service_budgets.cpp: an edit's dropped signature (act "edit")
//     services/store/storage_service_sync.cpp: a hub pull blanks a mirror's paths; mirrors hand
//       nothing over (open_budget_pdf, send_budget_email refuse them)
//   DELETES: delete_budget, delete of a draft note: the row and its binding go together; not
//     acts here, a deleted row hands over nothing.
//   The store replaced whole (a restore) and another program's SQL: acts "copy" / "restore"
//   and "sql path".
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

TEST(BoundDocumentsCensus, EveryWriterAndReaderOfAQuotesOrANotesDocumentIsInTheSequences) {
  const struct {
    const char* pattern;
    const std::map<std::string, int>& known;
  } kinds[] = {{SQL_WRITER_PATTERN, SQL_WRITERS},
               {BUILT_WRITER_PATTERN, BUILT_WRITERS},
               {READER_PATTERN, READERS}};
  for (const auto& kind : kinds) {
    const std::string differences = qv::testing::census_differences(
        kind.known, qv::testing::source_census(utils::Regex(kind.pattern)));
    EXPECT_EQ(differences, "")
        << "The writers or readers of a quote's or a note's document changed (" << kind.pattern
        << "): make the new one an act or a reader of BoundDocumentsSequence and add it to "
           "the list beside the acts.";
  }
}

// What the model holds of a document's row: the marker its line names, and whether the row
// keeps a signature.
struct Model {
  std::vector<std::string> markers;
  std::vector<bool> signed_;
};

class BoundDocumentsSequence : public BoundSalesDocuments,
                               public ::testing::WithParamInterface<int> {
 protected:
  static std::string table(const Document& doc) { return doc.quote ? "budgets" : "sales_notes"; }
  std::string column(const Document& doc, const std::string& name) {
    return sql("SELECT COALESCE(" + name + ", '') FROM " + table(doc) +
               " WHERE id = " + std::to_string(doc.id));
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
  const std::vector<Document> docs = {
      {true, budget(100.0)}, {true, budget(200.0)}, {false, draft()}, {false, draft()}};
  Model model{std::vector<std::string>(docs.size()), std::vector<bool>(docs.size(), false)};
  int next_marker = 0;
  const auto new_marker = [&] {
    return "Marca" + std::to_string(GetParam()) + "x" + std::to_string(++next_marker) + "z";
  };
  for (std::size_t i = 0; i < docs.size(); ++i) {
    model.markers[i] = new_marker();
    edit(docs[i], model.markers[i], 10 + static_cast<int>(i));
    ASSERT_EQ(render(docs[i])["ok"], true);
  }
  const fs::path copy = root() / "store-copy.db";
  std::optional<Model> copied;

  for (int n = 0; n < 12; ++n) {
    const std::size_t at = steps.pick(docs.size());
    const Document& doc = docs[at];
    switch (steps.pick(8)) {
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
        fs::remove(copy);
        sql(".backup " + qv::testing::quoted(copy));
        copied = model;
        break;
      case 4:
        if (!copied) break;
        steps.step("restore the copy");
        sql(".restore " + qv::testing::quoted(copy));
        model = *copied;
        break;
      case 5: {
        // Two documents' files swapped on the disk, the signed ones among them.
        const std::size_t other = (at + 1 + steps.pick(docs.size() - 1)) % docs.size();
        const std::string kind = steps.one_of({"pdf_path", "signed_pdf_path"});
        if (kind == "signed_pdf_path" && !(doc.quote && docs[other].quote)) break;
        const fs::path a = config::resolve_stored(column(doc, kind));
        const fs::path b = config::resolve_stored(column(docs[other], kind));
        if (a.empty() || b.empty() || a == b || !fs::exists(a) || !fs::exists(b)) break;
        steps.step("swap the " + kind + " files of " + std::to_string(at) + " and " +
                   std::to_string(other));
        const fs::path held = root() / "swap.pdf";
        fs::rename(a, held);
        fs::rename(b, a);
        fs::rename(held, b);
        break;
      }
      case 6: {
        // Another program points the row at another document's file.
        const std::size_t other = (at + 1 + steps.pick(docs.size() - 1)) % docs.size();
        const std::string path = column(docs[other], "pdf_path");
        if (path.empty() || docs[other].quote != doc.quote) break;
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
    }
    // The reader every step is checked by: what the desktop is handed.
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const json opened =
          call(docs[i].quote ? "open_budget_pdf" : "open_sales_note_pdf", {docs[i].id});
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
      if (docs[i].quote) {
        EXPECT_EQ(signed_file(path), bool(model.signed_[i])) << steps.history();
      }
      EXPECT_EQ(launched.back(), "file://" + path);
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BoundDocumentsSequence, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace qv::api
