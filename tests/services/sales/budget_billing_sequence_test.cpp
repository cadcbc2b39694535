// Random sequences of every act that changes what an invoice or a quote bills (conversions of
// each mode, of the quote or of its proforma, delivery notes made from either and invoiced, one
// by one or several quotes' notes on one invoice, edits of the quote, cancellations and
// differences of any invoice in the chains, references written with invisible characters,
// annulments, the agency's later answers to rectificatives and annulments, accepted or
// refused), against an independent model: after each step the standing invoices derived from a
// quote on every road, each with its chain, bill no more than the quote (an invoice of several
// quotes' notes by each quote's share of its notes), no chain bills past zero, and the detail
// and the open list offer what each chain bills.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "config/secure_config.h"
#include "services/collections/collection_service.h"
#include "services/sales/budget_test_fixture.h"
#include "services/sales/sales_note_service.h"
#include "support/python_script.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services::budget_test {
namespace {

// Totals by the figures model (each version of a quote as edited, then the invoices); the
// chains by the references read in python's own Unicode rules (NFKC, format characters and
// white space dropped, upper-cased), the first invoice stored under the number a rectificative
// names being the one it corrects. A rectificative the agency refused bills none of its figures
// (those naming it stay in the chain); an invoice whose annulment the agency refused bills again.
// An invoice of several quotes' notes counts toward each by the share of its notes' totals made
// from it, rounded to the cent half away from zero.
constexpr const char* RULE_MODEL = R"PY(
import json, sys, unicodedata
from decimal import Decimal as D, ROUND_HALF_UP
book = json.load(open(sys.argv[1]), parse_float=D)
totals = [D(t) for t in json.load(open(sys.argv[2]))]
versions, invoices, steps, groups = book['versions'], book['invoices'], book['steps'], book['groups']
version_total = totals[:len(versions)]
own = {inv['id']: totals[len(versions) + n] for n, inv in enumerate(invoices)}
def key(text):
    text = unicodedata.normalize('NFKC', text)
    return ''.join(c for c in text if unicodedata.category(c) != 'Cf' and not c.isspace()).upper()
rect = {inv['id'] for inv in invoices if inv['type'].startswith('R')}
parent = {}
for inv in invoices:
    if inv['id'] not in rect: continue
    for other in invoices:
        if other['id'] != inv['id'] and key(other['number']) == key(inv['corrects']):
            parent[inv['id']] = other['id']
            break
children = {}
for child, up in parent.items(): children.setdefault(up, []).append(child)
def cents(x): return x.quantize(D('0.01'), rounding=ROUND_HALF_UP)
failures = []
for n, step in enumerate(steps):
    present = set(step['present'])
    annulled = set(step['annulled'])
    refused = set(step['refused'])
    def fail(**what):
        failures.append(dict(step=n, act=step['act'], **what))
    if set(step['stored_annulled']) != annulled:
        fail(annulled=sorted(annulled), stored_annulled=sorted(step['stored_annulled']))
    def chain(i):
        s = own[i] if i not in annulled and i not in refused else D(0)
        return s + sum((chain(c) for c in children.get(i, []) if c in present), D(0))
    for i in present - refused:
        c = chain(i)
        if (own[i] >= 0 and c < 0) or (own[i] < 0 and c > 0):
            fail(invoice=i, chain=str(c))
    for q, links in enumerate(step['links']):
        if not step['kept'][q]: continue
        billed = D(0)
        for i in set(links):
            if i not in present: continue
            share = groups.get(str(i))
            if share is None:
                billed += chain(i)
                continue
            ours = sum((D(t) for at, t in share if at == q), D(0))
            every = sum((D(t) for at, t in share), D(0))
            billed += chain(i) if ours == every else cents(chain(i) * ours / every)
        total = version_total[step['version'][q]]
        if billed > total:
            fail(quote=q, billed=str(billed), total=str(total))
    # The roads: what each invoice's detail says it owes, and the open list.
    offered = {}
    for i in present:
        if i in rect: continue
        c = chain(i)
        if D(step['detail'][str(i)]) != c:
            fail(road='detail', invoice=i, model=str(c), read=step['detail'][str(i)])
        if i not in annulled and c > 0: offered[str(i)] = c
    read = {i: D(v) for i, v in step['open'].items()}
    if read != offered:
        fail(road='open list', model={i: str(v) for i, v in offered.items()},
             read={i: str(v) for i, v in read.items()})
print(json.dumps({'steps': len(steps), 'failures': failures[:20]}))
)PY";

class BillingSequenceTest : public BudgetTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    BudgetTest::SetUp();
    // Every record waits for the agency's answer, which the sequence gives when it likes.
    config::SecureConfig().set("verifactu_mode", "preproduction");
    notes_ = std::make_unique<SalesNoteService>(store_, nullptr, invoices_);
  }
  std::unique_ptr<SalesNoteService> notes_;
};

TEST_P(BillingSequenceTest, EveryStepKeepsTheRuleAgainstTheModel) {
  constexpr int QUOTES = 6;
  constexpr int STEPS = 200;
  std::mt19937 random(GetParam());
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
  // Each quote's lines as edited, the first its own: the model's totals are read per version.
  json versions = quotes;
  std::vector<int> version(QUOTES);
  for (int q = 0; q < QUOTES; ++q) version[q] = q;
  // The documents derived from each quote, as this test made them: what is converted (the quote
  // and its proforma, each its quote's), the notes made of either, and every invoice of them.
  std::map<int64_t, int> quote_of;  // budget id (a quote or its proforma) -> its quote
  for (int q = 0; q < QUOTES; ++q) quote_of[budgets[q]] = q;
  std::vector<int64_t> convertible = budgets;
  std::map<int64_t, int> notes;  // a delivered note not invoiced yet -> its quote
  std::vector<std::vector<int64_t>> derived(QUOTES);
  // A quote keeps the most its invoices may bill from the first document derived from it: a
  // conversion, its own or its proforma's, a proforma or a delivery note.
  std::vector<bool> kept(QUOTES, false);
  std::vector<int64_t> issued;  // every invoice stored, annulment records left out
  // Records the agency has not answered: the rectificatives issued and the annulment records,
  // each with the invoice it annuls.
  std::vector<int64_t> awaiting;
  std::map<int64_t, int64_t> annuls;
  std::set<int64_t> refused_records;  // rectificatives and annulments the agency refused
  // The rectificatives the agency may still refuse here. The rule keeps no room for a lowering
  // the agency has not answered, nor for a raise: an act that takes what a lowering frees, or a
  // cancellation computed with a raise, and the rectificative's later refusal bill past the quote
  // or past zero. Those refusals are left out: a lowering is refused only while every act since
  // its issue lowered what is billed (cancellations of all but a lowering, annulments of
  // invoices) or left it (notes, proformas, accepted answers), a raise only while every act since
  // left it.
  std::set<int64_t> refusable;
  // The invoices of several quotes' notes: their notes' totals, each with its quote.
  json groups = json::object();
  const auto annulled_now = [&] {
    std::set<int64_t> out;
    for (const auto& [record, invoice] : annuls) {
      if (!refused_records.contains(record)) out.insert(invoice);
    }
    return out;
  };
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
    kept[q] = true;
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
    kept[quote_of.at(source)] = true;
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
    bool annulled_rectificative = false;
    const int kind = issued.empty() ? 0 : pick(19);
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
    } else if (kind == 14 && !notes.empty()) {
      // Notes of several quotes of one withholding on one invoice.
      act = "grouped notes invoiced";
      auto first = notes.begin();
      std::advance(first, pick(notes.size()));
      const json irpf = quotes[first->second]["irpf_rate"];
      // Beside it a note of another quote of its withholding, made now if the sequence can.
      for (int tries = 0; tries < 3; ++tries) {
        const int64_t source = convertible[pick(convertible.size())];
        const int q = quote_of.at(source);
        if (q != first->second && quotes[q]["irpf_rate"] == irpf && note(source)) break;
      }
      json ids = json::array();
      json share = json::array();
      std::set<int> of;
      for (const auto& [id, q] : notes) {
        if (quotes[q]["irpf_rate"] != irpf || (id != first->first && pick(2) == 0)) continue;
        ids.push_back(id);
        of.insert(q);
        const json total =
            utils::sqlite::Connection::open(store_->db_path())
                .query_value("SELECT total_amount FROM sales_notes WHERE id = ?", {id});
        share.push_back({q, utils::Decimal::from_double(total.get<double>()).to_plain()});
      }
      const json made = of.size() < 2 ? json{{"ok", false}}
                                      : notes_->invoice_notes(ids, "F1", spanish_issuer(), nullptr,
                                                              "es", irpf, "01");
      done = made.value("ok", false);
      if (done) {
        const int64_t invoice = made["invoice_id"].get<int64_t>();
        issued.push_back(invoice);
        groups[std::to_string(invoice)] = share;
        for (const json& id : ids) notes.erase(id.get<int64_t>());
        for (const int q : of) derived[q].push_back(invoice);
      }
      refused += !done && by_rule(made.dump());
    } else if (kind == 15) {
      // An edit of the quote's lines, raising or lowering one.
      act = "edit";
      const int q = pick(QUOTES);
      std::optional<models::Budget> budget = service_->get_budget(budgets[q]);
      ASSERT_TRUE(budget);
      models::InvoiceItem& item = budget->items[pick(budget->items.size())];
      item.unit_price = std::max(0.01, item.unit_price * (50 + pick(100)) / 100.0);
      item.unit_price = std::round(item.unit_price * 100) / 100;
      const BudgetAnswer edited = service_->create_budget(*budget, budgets[q]);
      done = edited.budget.has_value();
      if (done) {
        const json stored = store_->get_budget(budgets[q]);
        version[q] = static_cast<int>(versions.size());
        versions.push_back({{"items", stored["items"]}, {"irpf_rate", stored["irpf_rate"]}});
      }
      refused += !done && by_rule(edited.message);
    } else if (kind >= 16 && !awaiting.empty()) {
      // The agency answers a rectificative or an annulment it had not answered.
      const size_t at = pick(awaiting.size());
      const int64_t record = awaiting[at];
      const bool refuse = (annuls.contains(record) || refusable.contains(record)) && pick(2) == 0;
      act = std::string(annuls.contains(record) ? "annulment" : "rectificative") +
            (refuse ? " refused" : " accepted");
      store_->update_aeat_status(record, refuse ? "Rechazado: 1100" : "Correcto");
      if (refuse) refused_records.insert(record);
      awaiting.erase(awaiting.begin() + static_cast<std::ptrdiff_t>(at));
      done = true;
    } else if (kind >= 12 && kind < 14 && !notes.empty()) {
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
      if (done) {
        issued.push_back(made["invoice_id"].get<int64_t>());
        awaiting.push_back(issued.back());
      }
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
      if (done) {
        issued.push_back(*typed.db_id);
        awaiting.push_back(issued.back());
      }
      refused += !done && by_rule(made.message);
    } else if (kind < 10) {
      act = "annulment";
      const int64_t annulled = issued[pick(issued.size())];
      annulled_rectificative = invoice_row(annulled).value("invoice_type", "").starts_with("R");
      const json answer = invoices_->annul_invoice(annulled, models::SystemInfo{});
      done = answer["success"] == true;
      if (done) {
        const int64_t record = answer["annulment_id"].get<int64_t>();
        annuls[record] = annulled;
        awaiting.push_back(record);
      }
      refused += by_rule(answer.value("reason", ""));
    }
    if (done) ++taken[act];
    // What a cancellation (unless of a lowering) or an annulment of an invoice takes off.
    const bool lowering =
        (act == "cancellation" || act == "annulment") && done &&
        (act == "annulment" ? !annulled_rectificative
                            : invoice_row(issued.back()).value("total_amount", 0.0) < 0);
    const bool frees_nothing =
        act == "note" || act == "proforma" || act.ends_with(" accepted") || lowering;
    if (done && !frees_nothing) refusable.clear();
    // A raise refused after it would take the chain past zero.
    if (lowering) {
      std::erase_if(refusable,
                    [&](int64_t id) { return invoice_row(id).value("total_amount", 0.0) > 0; });
    }
    if (done && (act == "difference" || act == "cancellation")) refusable.insert(issued.back());
    json step = {{"act", act},
                 {"present", issued},
                 {"annulled", annulled_now()},
                 {"stored_annulled", json::array()},
                 {"refused", refused_records},
                 {"links", json::array()},
                 {"kept", kept},
                 {"version", version},
                 {"detail", json::object()},
                 {"open", json::object()}};
    const CollectionService collections(store_);
    for (const int64_t id : issued) {
      const json row = invoice_row(id);
      if (row["annulled"] == true) step["stored_annulled"].push_back(id);
      if (row.value("invoice_type", "").starts_with("R")) continue;
      const json detail = collections.outstanding("invoice", id);
      step["detail"][std::to_string(id)] =
          utils::Decimal::from_double(detail.value("outstanding", 0.0)).to_plain();
    }
    for (const json& row : collections.open_invoices()) {
      step["open"][std::to_string(row["db_id"].get<int64_t>())] =
          utils::Decimal::from_double(row["outstanding"].get<double>()).to_plain();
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
  for (const char* act :
       {"initial", "final", "full", "cancellation", "difference", "annulment", "proforma", "note",
        "notes invoiced", "grouped notes invoiced", "edit", "rectificative refused",
        "rectificative accepted", "annulment refused", "annulment accepted"}) {
    EXPECT_GT(taken[act], 0) << act;
  }
  EXPECT_GT(refused, 0);

  json invoices = json::array();
  std::vector<json> book;
  for (const json& q : versions) book.push_back(q);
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
      book_file,
      json({{"versions", versions}, {"invoices", invoices}, {"steps", steps}, {"groups", groups}})
          .dump());
  const json checked = qv::testing::run_python_script(root(), RULE_MODEL,
                                                      {book_file.string(), totals_file.string()});
  EXPECT_EQ(checked["steps"], STEPS);
  EXPECT_EQ(checked["failures"], json::array()) << checked["failures"].dump();
}

INSTANTIATE_TEST_SUITE_P(Seeds, BillingSequenceTest, ::testing::Values(8, 19, 54, 92, 102));

}  // namespace
}  // namespace qv::services::budget_test
