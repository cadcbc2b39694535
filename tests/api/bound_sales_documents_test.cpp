// What open_budget_pdf and open_sales_note_pdf hand over is the row's own document: seeded runs
// of renders, edits, restores of the store from a copy and swaps of the files on the disk, each
// followed by a look at the text of every document handed over.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "config/stored_paths.h"
#include "support/pdf_tools.h"
#include "support/seeded_steps.h"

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

}  // namespace
}  // namespace qv::api
