// Random sequences of every act that changes what an invoice or a quote bills (conversions of
// each mode, of the quote or of its proforma, delivery notes made from either and invoiced, one
// by one or several quotes' notes of one customer on one invoice, quotes of several customers,
// edits of the quote, cancellations and differences of any invoice in the chains, references
// written with invisible characters, annulments, the agency's later answers to rectificatives
// and annulments, accepted or refused in any order, the queue's error states and its sending
// again), against an independent model: after each step the standing invoices derived from a
// quote on every road, each with its chain, bill no more than the quote (an invoice of several
// quotes' notes by each quote's share of its notes), no chain bills past zero, both as things
// stand and at every answer the agency may still give, and the detail and the open list offer
// what each chain bills; each refusal of the rule is one the model finds, by its figures.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "config/secure_config.h"
#include "services/collections/collection_service.h"
#include "services/sales/budget_test_fixture.h"
#include "services/sales/sales_note_service.h"
#include "services/store/billing_rule.h"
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
// The agency may still answer either way the rectificatives and annulments it has not answered
// (pending, or left in an error state by the queue): a rectificative bills its figures if it is
// accepted, none if refused; an invoice annulled only by such annulments bills again if they are
// all refused. The chain below a rectificative is held to zero with the rectificative's own
// figures whatever the agency answers it, refused or not. After each step every bound holds at
// every such answer: the most a quote's invoices may bill, the least (the most, for a negative
// one) a chain may bill.
// An act the rule refused must have been one: its refusal's figures are what the model reads
// before it, the records it names are those whose answer the worst case takes, and an annulment
// is refused, or let through, by whether a rectificative of the invoice stands or may stand.
constexpr const char* RULE_MODEL = R"PY(
import json, re, sys, unicodedata
from decimal import Decimal as D, ROUND_HALF_UP
book = json.load(open(sys.argv[1]), parse_float=D)
totals = [D(t) for t in json.load(open(sys.argv[2]))]
versions, invoices, steps, groups = book['versions'], book['invoices'], book['steps'], book['groups']
numbers = book['numbers']
version_total = totals[:len(versions)]
own = {inv['id']: totals[len(versions) + n] for n, inv in enumerate(invoices)}
id_of = {inv['number']: inv['id'] for inv in invoices}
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
number_of = {inv['id']: inv['number'] for inv in invoices}
def cents(x): return x.quantize(D('0.01'), rounding=ROUND_HALF_UP)
OVER = re.compile(r'The budget (\S+) (totals|would total) (-?[\d.]+) and its invoices already '
                  r'bill (-?[\d.]+)(, should the agency refuse (.*), which it has not answered '
                  r'yet)?(: this would bill (-?[\d.]+))?')
PAST = re.compile(r'The invoice (\S+) bills (-?[\d.]+) with its rectificatives(, should the '
                  r'agency refuse (.*), which it has not answered yet)?: this would take it to '
                  r'(-?[\d.]+), past zero')
def names(text):
    rects, annulments = set(), set()
    if text is None: return rects, annulments
    head, _, tail = text.partition('the annulment of ')
    head = head.removesuffix(' and ')
    if head:
        rects = set(head.removeprefix('the rectificatives ').removeprefix('the rectificative ').split(', '))
    if tail: annulments = set(tail.split(', '))
    return rects, annulments
failures = []
for n, step in enumerate(steps):
    present = set(step['present'])
    annulled = set(step['annulled'])
    refused = set(step['refused'])
    awaiting = set(step['awaiting'])
    def fail(**what):
        failures.append(dict(step=n, act=step['act'], **what))
    if set(step['stored_annulled']) != annulled:
        fail(annulled=sorted(annulled), stored_annulled=sorted(step['stored_annulled']))
    def below(i):
        for c in children.get(i, []):
            if c in present:
                yield c
                yield from below(c)
    def chain(i):
        s = own[i] if i not in annulled else D(0)
        return s + sum((own[c] for c in below(i) if c not in annulled and c not in refused), D(0))
    # Each invoice's annulment records the agency has not refused.
    annulments = {}
    for record, inv in step['annulments']:
        if record not in refused: annulments.setdefault(inv, []).append(record)
    def may_come_back(i):
        records = annulments.get(i, [])
        return bool(records) and all(r in awaiting for r in records)
    def answers(i, first):
        # Whether i bills its own figures, at each answer the agency may still give.
        if (i in refused and not first) or (i in annulled and not may_come_back(i)): return {False}
        out = {i not in annulled}
        if i in annulled: out.add(True)
        if i in rect and i in awaiting and not first: out.add(False)
        return out
    def extreme(i, up):
        # The most (up) or the least the chain of i may bill.
        pick = max if up else min
        return sum((pick(own[j] if a else D(0) for a in answers(j, j == i))
                    for j in [i, *below(i)]), D(0))
    def taken_answers(i, up):
        # The records whose answer the extreme of the chain of i takes against how they stand.
        rects, annuls = set(), set()
        for j in [i, *below(i)]:
            if j != i and j in refused: continue
            toward = own[j] if up else -own[j]
            if j in annulled and may_come_back(j) and toward > 0: annuls.add(number_of[j])
            elif j != i and j not in annulled and j in rect and j in awaiting and toward < 0:
                rects.add(number_of[j])
        return rects, annuls
    def share(i, q, amount):
        part = groups.get(str(i))
        if part is None: return amount
        ours = sum((D(t) for at, t in part if at == q), D(0))
        every = sum((D(t) for at, t in part), D(0))
        return amount if ours == every else cents(amount * ours / every)
    def quote_billed(q, figure):
        return sum((share(i, q, figure(i)) for i in set(step['links'][q]) if i in present), D(0))
    def quote_taken(q):
        rects, annuls = set(), set()
        for i in set(step['links'][q]):
            if i not in present: continue
            r, a = taken_answers(i, True)
            rects |= r
            annuls |= a
        return rects, annuls
    for i in present:
        c = chain(i)
        if (own[i] >= 0 and c < 0) or (own[i] < 0 and c > 0):
            fail(invoice=i, chain=str(c))
        worst = extreme(i, own[i] < 0)
        if (own[i] >= 0 and worst < 0) or (own[i] < 0 and worst > 0):
            fail(invoice=i, chain_at_worst=str(worst), awaiting=sorted(awaiting & {i, *below(i)}))
    for q in range(len(step['links'])):
        if not step['kept'][q]: continue
        total = version_total[step['version'][q]]
        billed = quote_billed(q, chain)
        if billed > total:
            fail(quote=q, billed=str(billed), total=str(total))
        worst = quote_billed(q, lambda i: extreme(i, True))
        if worst > total:
            fail(quote=q, billed_at_worst=str(worst), total=str(total))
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
    # What the rule's refusal of this step's act says, read against what stood before it.
    text = step['refusal']
    over, past = OVER.search(text), PAST.search(text)
    act = step['act']
    if over and not numbers[over[1]]['proforma']:
        q = numbers[over[1]]['quote']
        at_worst = over[5] is not None
        said = D(over[4])
        if act != 'annulment':
            read = quote_billed(q, (lambda i: extreme(i, True)) if at_worst else chain)
            if said != read: fail(refusal=text, quote=q, model_bills=str(read))
            if at_worst and names(over[6]) != quote_taken(q):
                fail(refusal=text, quote=q, model_takes=[sorted(x) for x in quote_taken(q)])
        if over[2] == 'totals':
            total = version_total[step['version'][q]]
            would = D(over[8])
            if D(over[3]) != total or would <= total or would <= said:
                fail(refusal=text, quote=q, total=str(total))
            # Refused at the worst only where what stands keeps the rule.
            standing = quote_billed(q, chain)
            if at_worst and act != 'annulment' and standing + (would - said) > total:
                fail(refusal=text, quote=q, refused_as_it_stands=str(standing))
        elif D(over[3]) >= said:
            fail(refusal=text, quote=q)
    elif past:
        i = id_of[past[1]]
        up = own[i] < 0
        at_worst = past[3] is not None
        said, would = D(past[2]), D(past[5])
        if act != 'annulment':
            read = extreme(i, up) if at_worst else chain(i)
            if said != cents(read): fail(refusal=text, invoice=i, model_bills=str(read))
            if at_worst and names(past[4]) != taken_answers(i, up):
                fail(refusal=text, model_takes=[sorted(x) for x in taken_answers(i, up)])
        if (would > 0 if up else would < 0) is False or would == said:
            fail(refusal=text, invoice=i)
    elif act == 'annulment' and (step['done'] or 'already_rectified' in text):
        # An invoice is annulled on its own only while no rectificative of it stands, nor may
        # stand again should the agency refuse its annulment.
        standing = [c for c in below(step['target'])
                    if c not in refused and (c not in annulled or may_come_back(c))]
        if step['done'] == bool(standing):
            fail(refusal=text, invoice=step['target'], rectificatives_standing=standing)
    elif text and not over:
        fail(unread_refusal=text)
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
  constexpr int STEPS = 300;
  std::mt19937 random(GetParam());
  const auto pick = [&](uint32_t n) { return static_cast<int>(random() % n); };
  std::vector<int64_t> budgets;
  json quotes = json::array();
  // Several customers, each with quotes of its own; one invoice bills notes of one customer.
  constexpr std::array<std::array<const char*, 2>, 3> CUSTOMERS = {
      {{CUSTOMER_NIF, "Cliente Peñalara"},
       {"87654321X", "Cliente Otero"},
       {"11111111H", "Cliente Ruiz"}}};
  std::vector<int> customer(QUOTES);
  // Each quote's and proforma's number, as a refusal names it: its quote, and whether a proforma.
  json numbers = json::object();
  const auto full_number = [](const json& budget) {
    return budget["series"].get<std::string>() + "-" + budget["budget_number"].get<std::string>();
  };
  for (int q = 0; q < QUOTES; ++q) {
    std::vector<models::InvoiceItem> items;
    for (int i = 0, lines = 1 + pick(3); i < lines; ++i) {
      items.push_back(line((1 + pick(200000)) / 100.0, pick(2) == 0 ? 21.0 : 10.0));
    }
    // Every other quote of the first customer without withholding, for notes of several quotes
    // of one customer on one invoice; the others of any customer, some withheld.
    const bool any = q % 2 == 1;
    const double irpf = any && pick(2) == 0 ? 15.0 : 0.0;
    models::Budget budget = budget_of(items, irpf, "S" + std::to_string(q));
    customer[q] = any ? pick(CUSTOMERS.size()) : 0;
    budget.customer_nif = CUSTOMERS[customer[q]][0];
    budget.customer_name = CUSTOMERS[customer[q]][1];
    budgets.push_back(store_budget(budget));
    ASSERT_TRUE(service_->mark_approved(budgets.back()));
    const json stored = store_->get_budget(budgets.back());
    numbers[full_number(stored)] = {{"quote", q}, {"proforma", false}};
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
  // Of those awaiting, the ones the queue holds in an error state ("Error", "Unknown"), which it
  // may send again before the agency answers them either way.
  std::set<int64_t> erred;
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
    numbers[full_number(store_->get_budget(*made.budget->id))] = {{"quote", q}, {"proforma", true}};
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
  // a proforma, or a proforma and its note; the first two of the first customer a note, for one
  // invoice of both.
  for (int q = 0; q < QUOTES; ++q) {
    const int road = q == 0 || q == 2 ? 1 + 2 * pick(2) : pick(4);
    if (road == 1) taken["note"] += note(budgets[q]);
    if (road >= 2) taken["proforma"] += proforma(q);
    if (road == 3) taken["note"] += note(convertible.back());
  }
  // The open notes that may go on one invoice with a note of another quote of their customer
  // and withholding.
  const auto groupable = [&] {
    std::vector<int64_t> out;
    for (const auto& [id, q] : notes) {
      for (const auto& [other, p] : notes) {
        if (p != q && customer[p] == customer[q] &&
            quotes[p]["irpf_rate"] == quotes[q]["irpf_rate"]) {
          out.push_back(id);
          break;
        }
      }
    }
    return out;
  };
  int refused = 0;      // acts the rule refused
  std::string refusal;  // the rule's refusal of this step's act, as its road words it
  const auto by_rule = [&](const std::string& text) {
    for (const char* mark :
         {"over_quote", "past_zero", "already_rectified", "past zero", "The budget "}) {
      if (text.find(mark) == std::string::npos) continue;
      refusal = text;
      ++refused;
      return;
    }
  };
  const auto answer_text = [](const json& answer) {
    return answer.value("reason", "") + ": " + answer.value("error", answer.value("message", ""));
  };
  json steps = json::array();
  for (int s = 0; s < STEPS; ++s) {
    std::string act;
    bool done = false;
    refusal.clear();
    int64_t target = 0;  // the invoice an annulment or a rectificative names
    const int kind = issued.empty() ? 0 : pick(19);
    const std::vector<int64_t> partnered = groupable();
    if (kind < 3) {
      const char* modes[] = {"initial", "final", "full"};
      act = modes[pick(3)];
      const int64_t budget = convertible[pick(convertible.size())];
      // Mostly the final of a deposit, which a pending rectificative of the deposit may move.
      const json row = store_->get_budget(budget);
      if (row["initial_invoice_id"].is_number_integer() && !row["final_invoice_id"].is_number() &&
          pick(4) != 0) {
        act = "final";
      }
      const InvoiceIdAnswer made = service_->convert_to_invoice(budget, act, "F1", 10.0 + pick(80),
                                                                std::nullopt, spanish_issuer());
      if (made.invoice_id) {
        issued.push_back(*made.invoice_id);
        derived[quote_of.at(budget)].push_back(*made.invoice_id);
        kept[quote_of.at(budget)] = true;
      }
      done = made.invoice_id.has_value();
      if (!done) by_rule(made.message);
    } else if (kind == 10) {
      act = "proforma";
      done = proforma(pick(QUOTES));
    } else if (kind == 11) {
      act = "note";
      done = note(convertible[pick(convertible.size())]);
    } else if (kind >= 12 && kind < 15 && !notes.empty() &&
               (kind == 14 || partnered.size() == notes.size() ||
                (kind == 13 && !partnered.empty()))) {
      // Notes of several quotes of one customer and withholding on one invoice: one that has
      // such a partner open when one has.
      act = "grouped notes invoiced";
      auto first = notes.begin();
      if (partnered.empty()) {
        std::advance(first, pick(notes.size()));
      } else {
        first = notes.find(partnered[pick(partnered.size())]);
      }
      const json irpf = quotes[first->second]["irpf_rate"];
      // Beside it a note of another quote of its customer and withholding, made now if the
      // sequence can: the note stored last.
      int64_t beside = 0;
      for (size_t tries = 0, start = pick(convertible.size()); tries < convertible.size();
           ++tries) {
        const int64_t source = convertible[(start + tries) % convertible.size()];
        const int q = quote_of.at(source);
        if (q != first->second && quotes[q]["irpf_rate"] == irpf &&
            customer[q] == customer[first->second] && note(source)) {
          beside = notes.rbegin()->first;
          break;
        }
      }
      json ids = json::array();
      json share = json::array();
      std::set<int> of;
      for (const auto& [id, q] : notes) {
        if (quotes[q]["irpf_rate"] != irpf || customer[q] != customer[first->second] ||
            (id != first->first && id != beside && pick(2) == 0)) {
          continue;
        }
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
      if (!done) by_rule(answer_text(made));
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
      if (!done) by_rule(edited.message);
    } else if (kind >= 16 && !awaiting.empty()) {
      // The agency answers a rectificative or an annulment it had not answered, either way, or
      // the queue gets no usable answer, and may send the record again later.
      const size_t at = pick(awaiting.size());
      const int64_t record = awaiting[at];
      const int answer = pick(5);
      if (erred.contains(record) && pick(2) == 0) {
        act = "sent again";
        try {
          done = store_->requeue_for_aeat(record);
        } catch (const billing_rule::BillingRefused& refusal) {
          // What stood before, at every answer the agency may give, keeps the rule: sending a
          // record again changes none of those answers.
          ADD_FAILURE() << "step " << s << ": " << refusal.what();
        }
        EXPECT_TRUE(done) << "step " << s;
        erred.erase(record);
      } else if (answer == 4) {
        act = "no usable answer";
        store_->update_aeat_status(record, pick(2) == 0 ? "Error" : "Unknown");
        erred.insert(record);
        done = true;
      } else {
        const bool refuse = answer < 2;
        act = std::string(annuls.contains(record) ? "annulment" : "rectificative") +
              (refuse ? " refused" : " accepted");
        store_->update_aeat_status(record, refuse ? "Rechazado: 1100" : "Correcto");
        if (refuse) refused_records.insert(record);
        awaiting.erase(awaiting.begin() + static_cast<std::ptrdiff_t>(at));
        erred.erase(record);
        done = true;
      }
    } else if (kind >= 12 && kind < 14 && !notes.empty()) {
      act = "notes invoiced";
      // One that no other quote's note could join.
      std::vector<int64_t> alone;
      for (const auto& [id, q] : notes) {
        if (std::find(partnered.begin(), partnered.end(), id) == partnered.end()) {
          alone.push_back(id);
        }
      }
      const auto note = notes.find(alone[pick(alone.size())]);
      const json made =
          notes_->invoice_notes(json::array({note->first}), "F1", spanish_issuer(), nullptr, "es",
                                quotes[note->second]["irpf_rate"], "01");
      done = made.value("ok", false);
      if (done) {
        issued.push_back(made["invoice_id"].get<int64_t>());
        derived[note->second].push_back(made["invoice_id"].get<int64_t>());
        notes.erase(note);
      }
      if (!done) by_rule(answer_text(made));
    } else if (kind < 5) {
      act = "cancellation";
      target = issued[pick(issued.size())];
      const json made = invoices_->create_rectificative(target, "R1", models::SystemInfo{});
      done = made["success"] == true;
      if (done) {
        issued.push_back(made["invoice_id"].get<int64_t>());
        awaiting.push_back(issued.back());
      }
      if (!done) by_rule(answer_text(made));
    } else if (kind < 8) {
      act = "difference";
      target = issued[pick(issued.size())];
      const json row = invoice_row(target);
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
      if (!done) by_rule(made.message);
    } else if (kind < 10) {
      act = "annulment";
      target = issued[pick(issued.size())];
      const json answer = invoices_->annul_invoice(target, models::SystemInfo{});
      done = answer["success"] == true;
      if (done) {
        const int64_t record = answer["annulment_id"].get<int64_t>();
        annuls[record] = target;
        awaiting.push_back(record);
      }
      if (!done) by_rule(answer_text(answer));
    }
    // An act the rule refused is taken too: the model checks what its refusal says.
    if (done || !refusal.empty()) ++taken[act];
    json step = {{"act", act},
                 {"present", issued},
                 {"annulled", annulled_now()},
                 {"stored_annulled", json::array()},
                 {"refused", refused_records},
                 {"awaiting", awaiting},
                 {"annulments", annuls},
                 {"target", target},
                 {"refusal", refusal},
                 {"done", done},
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
  // Each act was taken somewhere in the sequence, or refused by the rule as the model reads it,
  // and the rule refused some.
  for (const char* act : {"initial", "final", "full", "cancellation", "difference", "annulment",
                          "proforma", "note", "notes invoiced", "grouped notes invoiced", "edit",
                          "rectificative refused", "rectificative accepted", "annulment refused",
                          "annulment accepted", "no usable answer", "sent again"}) {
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
  qv::testing::write_file(book_file, json({{"versions", versions},
                                           {"invoices", invoices},
                                           {"steps", steps},
                                           {"groups", groups},
                                           {"numbers", numbers}})
                                         .dump());
  const json checked = qv::testing::run_python_script(root(), RULE_MODEL,
                                                      {book_file.string(), totals_file.string()});
  EXPECT_EQ(checked["steps"], STEPS);
  EXPECT_EQ(checked["failures"], json::array()) << checked["failures"].dump();
}

INSTANTIATE_TEST_SUITE_P(Seeds, BillingSequenceTest,
                         ::testing::Values(8, 19, 31, 45, 54, 55, 92, 102, 115, 140, 166, 186));

}  // namespace
}  // namespace qv::services::budget_test
