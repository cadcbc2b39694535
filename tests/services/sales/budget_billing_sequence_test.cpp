// Random sequences of every act that changes what an invoice or a quote bills (conversions of
// each mode, of the quote or of its proforma, delivery notes made from either and invoiced,
// cancellations and differences of any invoice in the chains, references written with
// invisible characters, annulments), against an independent model: after each step the
// standing invoices derived from a quote on every road, each with its chain, bill no more than
// the quote, and no chain bills past zero.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "services/sales/budget_test_fixture.h"
#include "services/sales/sales_note_service.h"
#include "support/python_script.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services::budget_test {
namespace {

// Totals by the figures model; the chains by the references read in python's own Unicode
// rules (NFKC, format characters and white space dropped, upper-cased), the first invoice
// stored under the number a rectificative names being the one it corrects.
constexpr const char* RULE_MODEL = R"PY(
import json, sys, unicodedata
from decimal import Decimal as D
book = json.load(open(sys.argv[1]), parse_float=D)
totals = [D(t) for t in json.load(open(sys.argv[2]))]
quotes, invoices, steps = book['quotes'], book['invoices'], book['steps']
quote_total = totals[:len(quotes)]
own = {inv['id']: totals[len(quotes) + n] for n, inv in enumerate(invoices)}
def key(text):
    text = unicodedata.normalize('NFKC', text)
    return ''.join(c for c in text if unicodedata.category(c) != 'Cf' and not c.isspace()).upper()
by_id = {inv['id']: inv for inv in invoices}
parent = {}
for inv in invoices:
    if not inv['type'].startswith('R'): continue
    for other in invoices:
        if other['id'] != inv['id'] and key(other['number']) == key(inv['corrects']):
            parent[inv['id']] = other['id']
            break
children = {}
for child, up in parent.items(): children.setdefault(up, []).append(child)
failures = []
for n, step in enumerate(steps):
    present = set(step['present'])
    annulled = set(step['annulled'])
    def chain(i):
        s = own[i] if i not in annulled else D(0)
        return s + sum((chain(c) for c in children.get(i, []) if c in present), D(0))
    for i in present:
        c = chain(i)
        if (own[i] >= 0 and c < 0) or (own[i] < 0 and c > 0):
            failures.append({'step': n, 'act': step['act'], 'invoice': i, 'chain': str(c)})
    for q, links in enumerate(step['links']):
        if not step['kept'][q]: continue
        billed = sum((chain(i) for i in set(links) if i in present), D(0))
        if billed > quote_total[q]:
            failures.append({'step': n, 'act': step['act'], 'quote': q, 'billed': str(billed),
                             'total': str(quote_total[q])})
print(json.dumps({'steps': len(steps), 'failures': failures[:20]}))
)PY";

class BillingSequenceTest : public BudgetTest {
 protected:
  void SetUp() override {
    BudgetTest::SetUp();
    notes_ = std::make_unique<SalesNoteService>(store_, nullptr, invoices_);
  }
  std::unique_ptr<SalesNoteService> notes_;
};

TEST_F(BillingSequenceTest, EveryStepKeepsTheRuleAgainstTheModel) {
  constexpr int QUOTES = 6;
  constexpr int STEPS = 200;
  std::mt19937 random(102);
  const auto pick = [&](uint32_t n) { return static_cast<int>(random() % n); };
  std::vector<int64_t> budgets;
  json quotes = json::array();
  for (int q = 0; q < QUOTES; ++q) {
    std::vector<models::InvoiceItem> items;
    for (int i = 0, lines = 1 + pick(3); i < lines; ++i) {
      items.push_back(line((1 + pick(200000)) / 100.0, pick(2) == 0 ? 21.0 : 10.0));
    }
    const double irpf = pick(3) == 0 ? 15.0 : 0.0;
    budgets.push_back(store_budget(budget_of(items, irpf, "S" + std::to_string(q))));
    ASSERT_TRUE(service_->mark_approved(budgets.back()));
    const json stored = store_->get_budget(budgets.back());
    quotes.push_back({{"items", stored["items"]}, {"irpf_rate", stored["irpf_rate"]}});
  }
  // The documents derived from each quote, as this test made them: what is converted (the quote
  // and its proforma, each its quote's), the notes made of either, and every invoice of them.
  std::map<int64_t, int> quote_of;  // budget id (a quote or its proforma) -> its quote
  for (int q = 0; q < QUOTES; ++q) quote_of[budgets[q]] = q;
  std::vector<int64_t> convertible = budgets;
  std::map<int64_t, int> notes;  // a delivered note not invoiced yet -> its quote
  std::vector<std::vector<int64_t>> derived(QUOTES);
  // A quote keeps the most its invoices may bill from its first conversion, its own or its
  // proforma's; before that, what its notes' invoices bill is held to none.
  std::vector<bool> kept(QUOTES, false);
  std::vector<int64_t> issued;  // every invoice stored, annulment records left out
  const auto writing = [&](const std::string& number) {
    switch (pick(4)) {
      case 0:
        return "\u200B" + number;
      case 1:
        return " " + utils::lower(number) + "\u00A0";
      default:
        return number;
    }
  };
  std::map<std::string, int> taken;
  // A proforma of the quote `q`, or a delivered note of the quote or proforma `source`: each is
  // open while its source is neither invoiced nor made into another.
  const auto proforma = [&](int q) {
    const BudgetAnswer made = service_->create_proforma_from_budget(budgets[q]);
    if (!made.budget) return false;
    quote_of[*made.budget->id] = q;
    convertible.push_back(*made.budget->id);
    return true;
  };
  const auto note = [&](int64_t source) {
    const json made = notes_->create_from_budget(source);
    if (!made.value("ok", false)) return false;
    const int64_t id = made["id"].get<int64_t>();
    EXPECT_EQ(notes_->deliver_note(id)["ok"], true);
    notes[id] = quote_of.at(source);
    return true;
  };
  // Before any invoice, the roads each quote takes besides its own conversions: none, a note,
  // a proforma, or a proforma and its note.
  for (int q = 0; q < QUOTES; ++q) {
    const int road = pick(4);
    if (road == 1) taken["note"] += note(budgets[q]);
    if (road >= 2) taken["proforma"] += proforma(q);
    if (road == 3) taken["note"] += note(convertible.back());
  }
  int refused = 0;  // acts the rule refused
  const auto by_rule = [](const std::string& text) {
    for (const char* mark :
         {"over_quote", "past_zero", "already_rectified", "past zero", "The budget "}) {
      if (text.find(mark) != std::string::npos) return true;
    }
    return false;
  };
  json steps = json::array();
  for (int s = 0; s < STEPS; ++s) {
    std::string act;
    bool done = false;
    const int kind = issued.empty() ? 0 : pick(14);
    if (kind < 3) {
      const char* modes[] = {"initial", "final", "full"};
      act = modes[pick(3)];
      const int64_t budget = convertible[pick(convertible.size())];
      const InvoiceIdAnswer made = service_->convert_to_invoice(budget, act, "F1", 10.0 + pick(80),
                                                                std::nullopt, spanish_issuer());
      if (made.invoice_id) {
        issued.push_back(*made.invoice_id);
        derived[quote_of.at(budget)].push_back(*made.invoice_id);
        kept[quote_of.at(budget)] = true;
      }
      done = made.invoice_id.has_value();
      refused += !done && by_rule(made.message);
    } else if (kind == 10) {
      act = "proforma";
      done = proforma(pick(QUOTES));
    } else if (kind == 11) {
      act = "note";
      done = note(convertible[pick(convertible.size())]);
    } else if (kind >= 12 && !notes.empty()) {
      act = "notes invoiced";
      auto note = notes.begin();
      std::advance(note, pick(notes.size()));
      const json made =
          notes_->invoice_notes(json::array({note->first}), "F1", spanish_issuer(), nullptr, "es",
                                quotes[note->second]["irpf_rate"], "01");
      done = made.value("ok", false);
      if (done) {
        issued.push_back(made["invoice_id"].get<int64_t>());
        derived[note->second].push_back(made["invoice_id"].get<int64_t>());
        notes.erase(note);
      }
      refused += !done && by_rule(made.dump());
    } else if (kind < 5) {
      act = "cancellation";
      const json made =
          invoices_->create_rectificative(issued[pick(issued.size())], "R1", models::SystemInfo{});
      done = made["success"] == true;
      if (done) issued.push_back(made["invoice_id"].get<int64_t>());
      refused += by_rule(made.value("reason", ""));
    } else if (kind < 8) {
      act = "difference";
      const json row = invoice_row(issued[pick(issued.size())]);
      models::Invoice typed = models::Invoice::from_dict(row);
      typed.invoice_type = "R1";
      typed.invoice_series = "R1-S";
      typed.invoice_number.clear();
      typed.db_id.reset();
      typed.items = {line((pick(60000) - 30000) / 100.0, pick(2) == 0 ? 21.0 : 10.0)};
      typed.original_invoice_series.clear();
      typed.original_invoice_number = writing(row["full_invoice_number"].get<std::string>());
      typed.original_invoice_date = "2026-03-14";
      typed.rectification_reason = "02";
      const CreateInvoiceResult made =
          invoices_->create_invoice(typed, models::SystemInfo{}, "es", false, false, false);
      done = made.success;
      if (done) issued.push_back(*typed.db_id);
      refused += !done && by_rule(made.message);
    } else if (kind < 10) {
      act = "annulment";
      const json answer =
          invoices_->annul_invoice(issued[pick(issued.size())], models::SystemInfo{});
      done = answer["success"] == true;
      refused += by_rule(answer.value("reason", ""));
    }
    if (done) ++taken[act];
    json step = {{"act", act},
                 {"present", issued},
                 {"annulled", json::array()},
                 {"links", json::array()},
                 {"kept", kept}};
    for (const int64_t id : issued) {
      if (invoice_row(id)["annulled"] == true) step["annulled"].push_back(id);
    }
    for (int q = 0; q < QUOTES; ++q) {
      json links = json::array();
      for (const int64_t id : derived[q]) links.push_back(id);
      const json budget = store_->get_budget(budgets[q]);
      for (const char* slot : {"initial_invoice_id", "final_invoice_id"}) {
        if (budget[slot].is_number_integer()) links.push_back(budget[slot]);
      }
      step["links"].push_back(links);
    }
    steps.push_back(step);
  }
  // Each act was taken somewhere in the sequence, and the rule refused some.
  for (const char* act : {"initial", "final", "full", "cancellation", "difference", "annulment",
                          "proforma", "note", "notes invoiced"}) {
    EXPECT_GT(taken[act], 0) << act;
  }
  EXPECT_GT(refused, 0);

  json invoices = json::array();
  std::vector<json> book;
  for (const json& q : quotes) book.push_back(q);
  for (const int64_t id : issued) {
    const json row = invoice_row(id);
    const models::Invoice invoice = models::Invoice::from_dict(row);
    invoices.push_back({{"id", id},
                        {"number", row["full_invoice_number"]},
                        {"type", invoice.invoice_type},
                        {"corrects", invoice.original_full_number()}});
    book.push_back(row);
  }
  const fs::path figures = root() / "figures.json";
  json lines_book = json::array();
  for (const json& entry : book) {
    json lines = json::array();
    for (const json& item : entry["items"]) {
      lines.push_back({{"quantity", item["quantity"]},
                       {"unit_price", item["unit_price"]},
                       {"vat_rate", item["vat_rate"]},
                       {"discount", item.value("discount", 0.0)},
                       {"recargo_rate", item.value("recargo_rate", 0.0)}});
    }
    lines_book.push_back({{"lines", lines}, {"irpf_rate", entry.value("irpf_rate", 0.0)}});
  }
  qv::testing::write_file(figures, lines_book.dump());
  const json modelled = qv::testing::run_python_script(
      root(),
      qv::testing::read_file(qv::testing::source_dir() + "/tests/support/invoice_figures_model.py"),
      {"figures", figures.string()});
  json totals = json::array();
  for (const json& one : modelled) totals.push_back(one["total"]);
  const fs::path totals_file = root() / "totals.json";
  qv::testing::write_file(totals_file, totals.dump());
  const fs::path book_file = root() / "sequence.json";
  qv::testing::write_file(
      book_file, json({{"quotes", quotes}, {"invoices", invoices}, {"steps", steps}}).dump());
  const json checked = qv::testing::run_python_script(root(), RULE_MODEL,
                                                      {book_file.string(), totals_file.string()});
  EXPECT_EQ(checked["steps"], STEPS);
  EXPECT_EQ(checked["failures"], json::array()) << checked["failures"].dump();
}

}  // namespace
}  // namespace qv::services::budget_test
