// Random sequences of the writers of what an invoice owes (issue, rectificatives by differences
// and in full, before and after the invoice they name, of rectificatives too, annulment, the
// queue's answers, payments in part and in full, the guard's refusals, reversals, a deleted
// payment, a Norma 43 statement, a SEPA remittance collected, a card link paid, another store's
// invoice pulled from the hub and its rectificatives, pulled or issued at the head office,
// another program's SQL on the chain's columns and on the payments, kills inside a collection,
// an issue and a start, two processes collecting at once, the database split, killed inside it
// or not, and rectificatives of the invoices it archived, two customers, numbers that read as
// another's, rectificatives and corrections to another customer than their invoice's, quotes
// paid by card before and after their deposits, finals and full conversions and those invoices'
// annulments and rectificatives, in part or over the quote's total, annulment records of those
// invoices and the agency's answers to them and to their rectificatives (refused, accepted, an
// "Error" settled later), a conversion and the poller's payment of one quote at once, another
// installation's quote paid by card pulled).
// After each step every road that offers, guards or shows what is owed is asked, and each must
// answer what an own model in cents gives: the invoice's total (none once annulled) plus the
// standing rectificatives of its chain, less the payments of them all; a standing rectificative
// owes nothing beside it and shows its invoice's state; a rectificative the agency refused owes
// none of its figures; a quote's card money lies on its deposit, then its final or full invoice,
// each taking what it still owes whenever the program places it again, the rest held on the
// quote as its customer's credit, and the rows of the payment add up to what was paid; each
// customer's account in the ledger holds the sum of what every own document of that customer
// owes on its own and its advances the credit its quotes hold, and collecting what the lists
// offer leaves it with what no chain takes; and what the business files (the quarter's summary and
// report, its VAT breakdown, the register, the profit and loss, the dashboard's figures, the
// accounting export) counts each document exactly when the ledger does (an annulled one nor a
// refused rectificative not, one corrected and resent again), and equals the ledger's sales.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/accounting/accounting_export_service.h"
#include "services/backups/database_manager.h"
#include "services/catalogue/purchases_storage.h"
#include "services/collections/collections_fixture.h"
#include "services/collections/norma43_parser.h"
#include "services/collections/norma43_statement.h"
#include "services/collections/quote_deposits.h"
#include "services/collections/reconciliation_service.h"
#include "services/collections/reminder_service.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/reports/reports_service.h"
#include "services/sales/budget_service.h"
#include "services/sepa/sepa_service.h"
#include "services/store/billing_rule.h"
#include "services/stripe/invoice_stripe_service.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
#include "support/pulled_records.h"
#include "support/seeded_steps.h"
#include "support/source_census.h"
#include "support/store_dump.h"
#include "support/stripe_stand_in.h"
#include "utils/money.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/unicode_text.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;

// The writers of what an invoice owes, each an act of the sequences below:
//   the issue's INSERT (storage_service_chain; every issue, rectificative and annulment of
//     InvoiceService, the bridge and the agent reach it) ...... "issue", "rectify", "rectify in
//     full", "rectify ahead" (before the invoice it names; refused once the series is numbered
//     and its counter has not reached the number), "kill inside a rectificative", a
//     number that reads as another's, a rectificative to another customer, the head office
//     rectifying a pulled invoice
//   the annulled mark (storage_schema's trigger of a standing annulment, set_annulled and the
//     answers of storage_service_aeat_status) ................................ "annul"
//   the queue's answers (update_aeat_status(es)) ................ "answer refused", "answer
//     refused as a whole", "answer accepted", "answer accepted with errors"; its resend of the
//     rectificatives and annulments the billing rule waits on (requeue_for_aeat), a status
//     back to pending that moves no amount owed
//   the reference keys a chain is found by (invoice_reference_keys' filling UPDATE), and every
//     other program's write of the chain's columns ..... "other program" (number, issuer,
//     environment, the rectificative's corrects_key, its type in another case)
//   payments: the INSERT of record_payment (apply_collection of the bridge, the agent, Norma 43,
//     SEPA, Stripe and budget deposits) .................. "collect", "collect in full", "guard",
//     "norma 43", "sepa", "kill inside a collection", "two processes collect"
//   the store's start (its keys, marks and kept figures counted again) ....... "a start killed"
//   Stripe's card payments (check_payment, the event poller's links) ....... "card link"
//   delete_payment's DELETE (refused for a collection a stored reversal takes back) "delete
//   payment" another program's UPDATE of a payment's amount ...................... "other program
//   payment" delete_invoice (storage_service_deletion; refused while payments name the invoice)
//   "delete" the hub pull's writes of mirrored rows (storage_service_sync) ...................
//   "pulled";
//     purge_mirrored_rows and a restore's replacement (database_manager) remove or replace rows
//     wholesale and have sequence tests of their own: not among the acts; nor is the restore's
//     carrying back of the records the agency holds (sent_records_carry: their rows and
//     annulled marks, whose books its own table test reads, and the refusals it keeps)
//   the database split's emptying (database_manager, refused while anything is owed, as
//     amounts_owed::open_invoices reads it, or a quote holds its customer's credit) .............
//     "split", "kill inside a split", and "rectify archived" on what it archived
//   reverse_collection's negative payment (SEPA returns, Stripe refunds and disputes) .. "reverse"
//   a quote's card money placed on its invoices, moved off one that no longer bills it and held
//     on the quote as the customer's credit (quote_card_money, in the transaction of the card
//     payment, of every conversion, annulment and rectificative, of every answer to one, of a
//     pulled rectificative, of a delete and of the start) ........... "quote paid by card",
//     "convert quote", "convert and pay at once", "withdraw a quote's invoice", "annulment
//     record", "answer to a quote's record", "pulled quote", "delete"; a table test of its own
//     too (quote_card_money_test)
//   the correction of a refused record sent again (replace_rejected_record) ........ "correct
//     and resend", to its customer or another
//   the seeds' rows (storage_service_seeds): no amount of an invoice of their own, not among
//     the acts
//   the ledger's queue (its triggers on every write of invoices and payments, the engine's
//     enqueue and dequeue, a store's start queueing the entries of refused rectificatives, a
//     restore's clearing): each write above reaches the customer's account through it
//   left out of the acts, each a divergence of its own: another program's write of the total
//     column alone (the roads that offer it have a test of their own below; the ledger keeps
//     the entry of the record as issued, its rows, as its rule says: another program's SQL on
//     a posted record is no bookkeeping act), of an invoice's id or of the issuer of an
//     annulled invoice with payments, a positive rectificative
const std::map<std::string, int> INVOICE_INSERTS = {
    {"services/store/storage_service_chain.cpp", 1},
    {"services/store/storage_service_seeds.cpp", 1},
};
const std::map<std::string, int> INVOICE_COLUMN_UPDATES = {
    {"services/backups/sent_records_carry.cpp", 2},
    {"services/store/invoice_reference_keys.cpp", 1},
    {"services/store/storage_schema.cpp", 3},
    {"services/store/storage_service_aeat_status.cpp", 6},
    {"services/store/storage_service_corrections.cpp", 1},
    {"services/store/storage_service_seeds.cpp", 1},
};
// Columns set from a list: the correction's invoice_data and recipient (update_invoice_data, which
// no caller reaches), Stripe's link columns; neither the total nor a chain column.
const std::map<std::string, int> INVOICE_LISTED_UPDATES = {
    {"services/store/collections_storage_stripe.cpp", 1},
    {"services/store/storage_service_corrections.cpp", 1},
};
const std::map<std::string, int> INVOICE_DELETES = {
    {"services/store/storage_service_deletion.cpp", 2},
};
const std::map<std::string, int> PAYMENT_WRITES = {
    {"services/store/storage_service_payments.cpp", 2},
    {"services/store/storage_service_sync.cpp", 2},
};
const std::map<std::string, int> MEMBER_CALLS = {
    {"api/app_api_finance_payments.cpp", 2},
    {"api/app_api_invoice_upkeep.cpp", 3},
    {"services/aeat/background_service_run.cpp", 2},
    {"services/collections/collection_service.cpp", 2},
    {"services/collections/payment_service.cpp", 1},
    {"services/collections/reconciliation_service.cpp", 2},
    {"services/issuing/invoice_service_annulment.cpp", 1},
    {"services/issuing/invoice_service_deletion.cpp", 1},
    {"services/issuing/invoice_service_issue.cpp", 1},
    {"services/sepa/sepa_service.cpp", 2},
    {"services/store/storage_service_aeat_status.cpp", 1},
    {"services/store/storage_service_deletion.cpp", 1},
    {"services/stripe/invoice_stripe_service.cpp", 2},
    {"services/stripe/stripe_debit_service.cpp", 3},
    {"services/stripe/stripe_event_poller_links.cpp", 1},
    {"services/stripe/stripe_fee_service.cpp", 1},
};

// The readers of what an invoice owes, each asked after every step:
//   amounts_owed (invoice_owed, Chains) read by CollectionService::outstanding (the detail, the
//     bridge's invoice detail, reminders, card and payment links, budget deposits),
//     outstanding_amounts (SEPA's remittance), open_invoice_briefs (SEPA's eligible list),
//     open_invoices (Norma 43's candidates and commit, the reconciliation's open rows),
//     open_invoice_page, the guard of apply_collection, the payment ledger's rows
//     (payment_ledger_rows: the bridge's and the agent's ledger), the dashboard's receivables
//     and the bridge's invoice list (app_api_invoice_records)
//   the customer's account: the ledger's postings of invoices and payments, none for a
//     rectificative the agency refused (the accounting read of an invoice counts the reportable
//     ones alone, REPORTABLE_SQL)
const std::map<std::string, int> OWED_READS = {
    {"api/app_api_invoice_records.cpp", 2},
    {"services/collections/collection_service.cpp", 14},
    {"services/dashboard/dashboard_receivables.cpp", 2},
    {"services/store/amounts_owed.cpp", 3},
    {"services/store/amounts_owed.h", 2},
    {"services/store/payment_ledger_rows.cpp", 5},
    {"services/store/payment_ledger_rows.h", 1},
    // The quotes' card money placed in every road's transaction on what the invoices owe.
    {"services/store/quote_card_money.cpp", 1},
    {"services/store/storage_service.h", 1},
    {"services/store/storage_service_payments.cpp", 2},
};
const std::map<std::string, int> OWED_CALLS = {
    {"api/app_api_finance_payments.cpp", 1},
    {"api/app_api_invoice_records.cpp", 1},
    {"api/app_api_payments.cpp", 3},
    {"services/collections/collection_service.cpp", 11},
    {"services/collections/payment_service.cpp", 1},
    {"services/collections/reconciliation_service.cpp", 2},
    {"services/collections/reminder_messages.cpp", 1},
    {"services/collections/reminder_service.cpp", 2},
    {"services/dashboard/dashboard_receivables.cpp", 1},
    {"services/documents/document_service.cpp", 1},
    {"services/sepa/sepa_service.cpp", 2},
    {"services/store/amounts_owed.cpp", 1},
    {"services/store/quote_card_money.cpp", 1},
    {"services/stripe/invoice_stripe_service.cpp", 1},
    {"services/stripe/stripe_debit_service.cpp", 2},
};
// The payment ledger's second sum and the amounts owed's third find the quotes holding card money
// none of their invoices takes (the split waits for them), and the budgets' a quote that may not
// be deleted while it holds some (the sequences' acts and the quote card money table test read
// them).
const std::map<std::string, int> PAYMENT_SUMS = {
    {"services/dashboard/dashboard_receivables.cpp", 2},
    {"services/store/amounts_owed.cpp", 3},
    // The customer's credit its quotes hold (the customer credit roads test reads it).
    {"services/store/customer_credit.cpp", 1},
    {"services/store/payment_ledger_rows.cpp", 2},
    {"services/store/storage_service_budgets.cpp", 1},
    {"services/store/storage_service_payments.cpp", 3},
};

const std::map<std::string, int> LEDGER_QUEUE_WRITES = {
    {"services/backups/database_manager.cpp", 1},
    {"services/ledger/ledger_storage.cpp", 2},
    // Two of them queue a customer's transfer at a correction of the tax ID and at the first
    // start after one (the party transfer test drives both; under the control account these
    // sequences book to, a transfer moves nothing).
    {"services/store/ledger_schema.cpp", 4},
};

TEST(AmountOwedCensus, EveryWriterAndReaderOfAnAmountOwedIsInTheSequences) {
  struct Kind {
    const char* name;
    const char* pattern;
    const std::map<std::string, int>& known;
  };
  const Kind kinds[] = {
      {"invoice rows inserted", R"(INSERT (?:OR [A-Z]+ )?INTO invoices\b|REPLACE INTO invoices\b)",
       INVOICE_INSERTS},
      {"an invoice's total, mark, status, type or chain column written",
       R"(UPDATE invoices SET (?:[a-z_]+ = (?:[^,"()]|\([^)]*\))*, )*(?:total_amount|annulled|aeat_status|invoice_type|corrects_key|number_key|full_invoice_number|issuer_nif|environment|invoice_data|id) = )",
       INVOICE_COLUMN_UPDATES},
      {"invoice columns set from a list", R"(UPDATE invoices SET " \+)", INVOICE_LISTED_UPDATES},
      {"invoice rows deleted", R"(DELETE FROM invoices\b)", INVOICE_DELETES},
      {"payment rows written",
       R"(INSERT (?:OR [A-Z]+ )?INTO payments\b|REPLACE INTO payments\b|UPDATE payments SET|DELETE FROM payments\b)",
       PAYMENT_WRITES},
      {"the store's and the collections' writers called",
       R"((?:->|\.|return )(?:apply_collection|record_payment|set_annulled|mark_annulled|delete_payment|delete_invoice(?:_by_id)?|update_aeat_statuses?|update_invoice_status|requeue_for_aeat|save_invoice|purge_invoices_older_than|reverse_collection)\()",
       MEMBER_CALLS},
      {"the one function of what is owed read",
       R"(amounts_owed::(?:invoice_owed|Chains)|\binvoice_owed\(|\brefused_rectificative\()",
       OWED_READS},
      {"the roads of what is owed called",
       R"((?:->|\.)(?:outstanding|outstanding_amounts|open_invoice_briefs|open_invoices|open_invoice_page|open_invoice_reader|get_ledger|get_paid_totals?|pay_instructions(?:_text)?)\()",
       OWED_CALLS},
      {"payments summed", R"(SUM\((?:[a-z]+\.)?amount\))", PAYMENT_SUMS},
      {"the ledger's queue written",
       R"(INSERT (?:OR [A-Z]+ )?INTO ledger_queue\b|DELETE FROM ledger_queue\b)",
       LEDGER_QUEUE_WRITES},
  };
  for (const Kind& kind : kinds) {
    EXPECT_EQ(qv::testing::census_differences(
                  kind.known, qv::testing::source_census(utils::Regex(kind.pattern))),
              "")
        << kind.name
        << ": a writer or reader of what an invoice owes was added or moved; make it an act (a "
           "writer) or a reading (a reader) of the sequences below and update this list";
  }
}

constexpr const char* ISSUER = "B12345678";
constexpr const char* CREDITOR_IBAN = "ES9121000418450200051332";
constexpr const char* DEBTOR_IBAN = "DE89370400440532013000";
constexpr const char* STRIPE_KEY = "sk_test_51QvLinkKeyAbc";
// The issuer's customers, by tax ID; the first the fixture's.
constexpr const char* CUSTOMERS[] = {"12345678Z", "87654321X"};
// Another store of the hub, whose invoices are pulled and which the head office may rectify.
constexpr const char* STORE_ISSUER = "B87654321";

// One stored document as the model holds it.
struct Doc {
  int64_t id = 0;
  bool rect = false;
  std::string number;  // the text a rectificative names it by
  std::string names;   // a rectificative's: the number it names
  // The number its series and number columns still hold once another program rewrote its full
  // number ("" while they read as `number`): the series' counter reads those columns.
  std::string counted;
  std::string issuer = ISSUER;
  std::string environment;  // "" the store's own, else moved away
  int64_t cents = 0;
  bool annulled = false;
  bool refused = false;
  bool direct_debit = false;
  bool mirrored = false;  // another store's, pulled from the hub
  std::string customer = CUSTOMERS[0];
  bool accepted = false;  // the agency accepted it: no later answer is written over that
  // Its status is one the agency may still answer either way: a quote's rectificative sent, one
  // sent again after a correction (pending), or an "Error" the queue settles later. The store's
  // other records are signed locally.
  bool awaited = false;
  int64_t quote = 0;  // the quote it was converted from (issued today, at 21 %), 0 none
};

// A quote of the issuer to one customer, paid by card once or not, and where the card's money
// lies by the model.
struct Quote {
  int64_t id = 0;
  std::string customer;
  int64_t total = 0;
  std::string reference;  // the card payment's, "" unpaid
  int64_t card = 0;
  int64_t deposit = 0;            // its invoices, 0 none
  int64_t final = 0;              // its final or full invoice
  std::map<int64_t, int64_t> on;  // what the card money placed on each invoice
  int64_t credit = 0;             // what none of them takes: the customer's credit
};

// An annulment record of an invoice, as the agency answered it.
struct Annulment {
  int64_t invoice = 0;
  bool refused = false;
  bool accepted = false;
  bool awaited = false;  // sent (pending), or an "Error" the queue settles later
  // The invoice's number and environment when it was made: the record finds its invoice by them.
  std::string number;
  std::string environment;
};

// What a document owes by the model: none for a rectificative standing in another's chain.
struct Owed {
  int64_t total = 0;
  int64_t paid = 0;
  std::optional<int64_t> owed_by;
  int64_t outstanding() const { return owed_by ? 0 : total - paid; }
};

class Model {
 public:
  std::map<int64_t, Doc> docs;
  std::map<int64_t, std::pair<int64_t, int64_t>> payments;  // id -> (invoice id, cents)
  std::map<int64_t, Quote> quotes;
  std::map<int64_t, Annulment> annulments;  // by the annulment record's id

  int64_t paid(int64_t id) const {
    int64_t sum = 0;
    for (const auto& [pid, p] : payments) {
      if (p.first == id) sum += p.second;
    }
    for (const auto& [qid, q] : quotes) {
      if (q.on.contains(id)) sum += q.on.at(id);
    }
    return sum;
  }
  // Where the quote's card money lies once the program places it again: its deposit, then its
  // final or full invoice, each takes what it still owes; the rest is the customer's credit.
  void place(Quote& q) const {
    int64_t left = q.card;
    for (const int64_t id : {q.deposit, q.final}) {
      if (id == 0) continue;
      const int64_t room = owed(id).outstanding() + (q.on.contains(id) ? q.on.at(id) : 0);
      q.on[id] = std::clamp<int64_t>(std::min(left, room), 0, left);
      left -= q.on[id];
    }
    q.credit = left;
  }
  void place_all() {
    for (auto& [id, q] : quotes) place(q);
  }
  // Whether the invoice is annulled only by annulment records the agency has not answered yet:
  // one awaits its answer and none stands answered.
  // One whose invoice another program moved since (its number or environment) no longer finds
  // it: no answer of it gives the invoice back, so it stands as an answered one does.
  bool annulment_awaited(const Doc& d) const {
    bool awaited = false;
    for (const auto& [id, a] : annulments) {
      if (a.invoice != d.id) continue;
      const bool lost = a.number != d.number || a.environment != d.environment;
      if ((!a.awaited || lost) && !a.refused) return false;
      awaited = awaited || a.awaited;
    }
    return d.annulled && awaited;
  }
  // The agency's answer to the annulment record `id`: a refusal gives its invoice back unless
  // another annulment of it stands; any other answer keeps it annulled.
  void answer_annulment(int64_t id, bool refused, bool accepted, bool awaited) {
    Annulment& a = annulments.at(id);
    a.refused = refused;
    a.accepted = accepted;
    a.awaited = awaited;
    Doc& d = docs.at(a.invoice);
    d.annulled = !refused;
    for (const auto& [other, o] : annulments) {
      if (other != id && o.invoice == a.invoice && !o.refused) d.annulled = true;
    }
  }
  // What the quote's invoices bill at the worst the agency's answers to the records it has not
  // answered yet could make it toward the quote's total: a lowering it may refuse counts as
  // refused, an invoice annulled only by annulments it may refuse bills.
  int64_t worst_billed(const Quote& q) const {
    int64_t sum = 0;
    for (const auto& [id, d] : docs) {
      if (d.quote != q.id) continue;
      if (!d.annulled || annulment_awaited(d)) sum += d.cents;
      for (const Doc* r : below(d)) {
        if (!r->annulled && !(r->awaited && r->cents < 0)) sum += r->cents;
      }
    }
    return sum;
  }
  // What each customer's credit holds.
  std::map<std::string, int64_t> credits() const {
    std::map<std::string, int64_t> sums;
    for (const auto& [id, q] : quotes) sums[q.customer] += q.credit;
    std::erase_if(sums, [](const auto& sum) { return sum.second == 0; });
    return sums;
  }
  // The document a rectificative names, if stored.
  const Doc* named(const Doc& r) const {
    for (const auto& [id, d] : docs) {
      if (!d.rect && d.number == r.names && d.issuer == r.issuer &&
          d.environment == r.environment) {
        return &d;
      }
    }
    for (const auto& [id, d] : docs) {
      if (d.rect && d.number == r.names && d.issuer == r.issuer && d.environment == r.environment) {
        return &d;
      }
    }
    return nullptr;
  }
  const Doc& start(const Doc& d) const {
    const Doc* at = &d;
    std::set<int64_t> seen;
    while (at->rect && seen.insert(at->id).second) {
      const Doc* up = named(*at);
      if (!up) break;
      at = up;
    }
    return *at;
  }
  // The rectificatives below `d`, refused ones left out (those naming them stay).
  std::vector<const Doc*> below(const Doc& d) const {
    std::vector<const Doc*> out;
    std::set<int64_t> taken;
    std::vector<const Doc*> open = {&d};
    while (!open.empty()) {
      const Doc* at = open.back();
      open.pop_back();
      for (const auto& [id, r] : docs) {
        if (!r.rect || r.names != at->number || r.issuer != at->issuer ||
            r.environment != at->environment || !taken.insert(id).second) {
          continue;
        }
        open.push_back(&r);
        if (!r.refused) out.push_back(&r);
      }
    }
    return out;
  }
  // What the chain starting at `s` bills.
  int64_t chain_total(const Doc& s) const {
    int64_t total = s.annulled ? 0 : s.cents;
    for (const Doc* r : below(s)) {
      if (!r->annulled) total += r->cents;
    }
    return total;
  }
  // Whether `d` stands in the chain of `s`, its start, other than as its start.
  bool within(const Doc& d, const Doc& s) const {
    if (d.id == s.id || d.annulled) return false;
    for (const Doc* r : below(s)) {
      if (r->id == d.id) return true;
    }
    return false;
  }
  // Whether the document bills its own figures: not once annulled, nor a rectificative the
  // agency refused.
  static bool bills(const Doc& d) { return !d.annulled && !(d.rect && d.refused); }
  // A document that owes on its own: a chain's start, or a rectificative standing in none (one
  // the agency refused, one annulled), whose own figures are its.
  bool owes_alone(const Doc& d) const { return !within(d, start(d)); }
  Owed owed(int64_t id) const {
    const Doc& d = docs.at(id);
    if (d.rect && owes_alone(d) && start(d).id != id) {
      return {.total = bills(d) ? d.cents : 0, .paid = paid(id)};
    }
    const Doc& s = start(d);
    Owed owed{.total = bills(s) ? s.cents : 0, .paid = paid(s.id)};
    for (const Doc* r : below(s)) {
      if (r->annulled) continue;
      owed.total += r->cents;
      owed.paid += paid(r->id);
    }
    if (s.id != d.id) owed.owed_by = s.id;
    return owed;
  }
  // Offered for collection: an own, unannulled, ordinary invoice of the issuer still owed.
  bool offered(const Doc& d) const {
    return !d.rect && !d.annulled && !d.mirrored && owed(d.id).outstanding() > 0;
  }
  // The base of what the business files: the figures of every document that bills them, of
  // the issuer's own documents alone or of every one; a quote's invoices, issued today, lie past
  // the year of 2026 the files read.
  int64_t filed(bool every_issuer) const {
    int64_t sum = 0;
    for (const auto& [id, d] : docs) {
      if (bills(d) && (every_issuer || (d.issuer == ISSUER && !d.mirrored)) && d.quote == 0) {
        sum += d.cents;
      }
    }
    return sum;
  }
  // Whether a stored rectificative names the invoice `d` would be and is issued to another
  // customer: the invoice is refused then, whichever state the rectificative is in.
  bool named_for_another_customer(const Doc& d) const {
    for (const auto& [id, r] : docs) {
      if (r.rect && r.names == d.number && r.issuer == d.issuer && r.environment == d.environment &&
          r.customer != d.customer) {
        return true;
      }
    }
    return false;
  }
  // What each customer's account holds: the balance of every document that owes on its own,
  // booked to that document's customer; zero balances left out.
  std::map<std::string, int64_t> accounts() const {
    std::map<std::string, int64_t> sums;
    for (const auto& [id, d] : docs) {
      if (owes_alone(d) && d.issuer == ISSUER && !d.mirrored) {
        sums[d.customer] += owed(id).total - owed(id).paid;
      }
    }
    std::erase_if(sums, [](const auto& sum) { return sum.second == 0; });
    return sums;
  }
};

// A record's fingerprint as the chain keeps it, of a text naming it: a split anchors the chain's
// head by it.
std::string record_hash(const std::string& text) { return utils::sha256_hex(text); }
const char* other_customer(const std::string& customer) {
  return customer == CUSTOMERS[0] ? CUSTOMERS[1] : CUSTOMERS[0];
}
// The letter `c`, A to Z, in full width: its reference key is the letter's.
std::string full_width(char c) {
  return std::string("\xEF\xBC") + static_cast<char>(0xA1 + (c - 'A'));
}

double euros(int64_t cents) { return static_cast<double>(cents) / 100.0; }
// A pulled record's lines: one of its total, without VAT.
json pulled_lines(int64_t cents) {
  return json::array({{{"description", "Servicio"},
                       {"quantity", 1},
                       {"unit_price", euros(cents)},
                       {"vat_rate", 0.0}}});
}
int64_t cents_of(const json& value) {
  return value.is_number() ? std::llround(value.get<double>() * 100) : -999999999;
}

class AmountOwedSequence : public CollectionsTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CollectionsTest::SetUp();
    ledger_ = std::make_unique<LedgerService>(store());
    register_all(*ledger_);
    ASSERT_TRUE(ledger_->activate(ISSUER, "2024-01-01", "pgc_pymes")["ok"]);
    json cfg = ledger_->get_book(ISSUER)["config"];
    cfg["party_subaccounts"] = false;
    ASSERT_TRUE(ledger_->save_config(ISSUER, cfg)["ok"]);
    const std::shared_ptr<const StorageService> storage(std::shared_ptr<void>(), &store());
    const std::shared_ptr<const CollectionService> ledger(std::shared_ptr<void>(), &collections());
    fs::create_directories(root() / "out");
    sepa_ = std::make_unique<SepaService>(
        storage, ledger, [] { return std::chrono::year{2025} / 3 / 7; },
        [this] { return root() / "out"; });
    ASSERT_TRUE(sepa_->save_creditor(ISSUER, "000", CREDITOR_IBAN, "", "Emisor SL")["ok"]);
    for (const char* customer : CUSTOMERS) {
      ASSERT_TRUE(sepa_->save_mandate({{"issuer_nif", ISSUER},
                                       {"customer_nif", customer},
                                       {"debtor_name", "Cliente"},
                                       {"iban", DEBTOR_IBAN},
                                       {"signature_date", "2025-03-01"},
                                       {"sequence_type", "RCUR"}})["ok"]);
    }
    reconciliation_ = std::make_unique<ReconciliationService>(store(), collections());
    stripe_stand_in_ = std::make_unique<qv::testing::StripeStandIn>(root());
    stripe_stand_in_->accept_key(STRIPE_KEY);
    InvoiceStripeService::Options options;
    options.endpoint = stripe_stand_in_->endpoint();
    cards_ = std::make_unique<InvoiceStripeService>(
        std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
        std::shared_ptr<CollectionService>(&collections(), [](CollectionService*) {}),
        [](const std::string&) { return std::string(STRIPE_KEY); }, std::move(options));
    budgets_ = quote_service(store_in_place(), collections());
    invoices_ = std::make_unique<InvoiceService>(store_in_place(), root() / "issued");
  }
  void TearDown() override {
    invoices_.reset();
    budgets_.reset();
    cards_.reset();
    stripe_stand_in_.reset();
    reconciliation_.reset();
    sepa_.reset();
    ledger_.reset();
    CollectionsTest::TearDown();
  }

  std::shared_ptr<StorageService> store_in_place() {
    return std::shared_ptr<StorageService>(std::shared_ptr<void>(), &store());
  }
  // The quotes' service over `store`, its invoices issued by the real invoice service (no PDF)
  // and its card money placed by `collections`, as the bridge wires them.
  std::unique_ptr<BudgetService> quote_service(const std::shared_ptr<StorageService>& store,
                                               const CollectionService& collections) const {
    auto invoices = std::make_shared<InvoiceService>(store, root() / "issued");
    auto service = std::make_unique<BudgetService>(store, std::make_shared<DocumentService>(),
                                                   nullptr, nullptr, invoices);
    service->set_collection_service(std::make_shared<QuoteDeposits>(collections));
    return service;
  }

  // The model's side of what the store does in the transaction of every write of an invoice or
  // of its payments, of a card payment and of every start: each quote's card money placed again
  // on what still bills it (another program's SQL places nothing).
  void place_quote_money() { model_.place_all(); }
  // An approved quote of `base` at 21 % to `customer`.
  std::string make_quote(int64_t base, const std::string& customer) {
    models::Budget budget;
    budget.budget_number = std::to_string(++quotes_made_);
    budget.series = "PRES";
    budget.issue_date = utils::DateTime{2026, 3, 5, 9, 0, 0};
    budget.customer_name = "Cliente";
    budget.customer_nif = customer;
    budget.customer_address = "Calle Sol 2";
    budget.items = {models::InvoiceItem(
        {.description = "Servicio", .quantity = 1, .unit_price = euros(base), .vat_rate = 21.0})};
    const BudgetAnswer made = budgets_->create_budget(std::move(budget));
    if (!made.budget) return "the quote was refused: " + made.message + "\n";
    const int64_t id = *made.budget->id;
    if (!budgets_->mark_approved(id))
      return "the quote " + std::to_string(id) + " stays unapproved\n";
    model_.quotes[id] = {.id = id, .customer = customer, .total = base * 121 / 100};
    return "";
  }
  static std::string card_reference(const Quote& q) { return "piq_" + std::to_string(q.id); }
  // The card payment of `cents` on the quote, as the poller's settle and the bridge record it.
  static void record_card(BudgetService& service, const Quote& q, int64_t cents) {
    service.record_stripe_payment(
        q.id,
        {{"amount", euros(cents)}, {"payment_intent", card_reference(q)}, {"created", 1767225600}});
  }
  static json issuer_data() {
    return {{"nif", ISSUER}, {"name", "Emisor SL"}, {"address", "Calle Mayor 1"}};
  }
  static InvoiceIdAnswer convert(BudgetService& service, const Quote& q, const std::string& mode) {
    return service.convert_to_invoice(q.id, mode, "F1",
                                      mode == "initial" ? std::optional(30.0) : std::nullopt,
                                      std::nullopt, issuer_data());
  }
  // What the quote's deposit bills now, that a final takes off: none once it bills nothing.
  int64_t deposit_billed(const Quote& q) const {
    return q.deposit == 0 ? 0 : std::max<int64_t>(model_.chain_total(model_.docs.at(q.deposit)), 0);
  }
  // Why the model refuses a conversion of the quote in `mode`, "" when it stands.
  std::string refusal(const Quote& q, const std::string& mode) const {
    if (q.final != 0) return "converted";
    if (mode == "initial" && q.deposit != 0) return "deposit invoiced";
    if (mode == "final" && (q.deposit == 0 || deposit_billed(q) >= q.total)) return "no deposit";
    if (mode == "full" && deposit_billed(q) > 0) return "deposit bills";
    // Once a deposit holds the quote's total, the conversion waits while the agency's answers to
    // the records it has not answered yet could take what the quote bills past it.
    if (q.deposit != 0 && model_.worst_billed(q) + billed_by(q, mode) > q.total) {
      return "over the quote at the worst answers";
    }
    return "";
  }
  // What a conversion of the quote in `mode` bills.
  int64_t billed_by(const Quote& q, const std::string& mode) const {
    return mode == "initial" ? q.total * 30 / 100
           : mode == "final" ? q.total - deposit_billed(q)
                             : q.total;
  }
  // The model of a conversion of the quote in `mode` that stood as `id`: what its invoice bills,
  // and the card money placed again; each divergence one line.
  std::string converted(Quote& q, const std::string& mode, int64_t id) {
    const int64_t cents = billed_by(q, mode);
    const json row = store().get_invoice_by_id(id);
    std::string out;
    if (cents_of(row["total_amount"]) != cents) {
      out = "the " + mode + " invoice of quote " + std::to_string(q.id) + " bills " +
            row["total_amount"].dump() + ", model " + std::to_string(cents) + "\n";
    }
    model_.docs[id] = {.id = id,
                       .number = row["full_invoice_number"].get<std::string>(),
                       .cents = cents,
                       .customer = q.customer,
                       .quote = q.id};
    (mode == "initial" ? q.deposit : q.final) = id;
    place_quote_money();
    return out;
  }
  // Whether the invoice service refuses every issue: another program moved the records' mode.
  static bool mode_moved(const std::string& refusal) {
    return refusal.find("_moved") != std::string::npos;
  }
  // A conversion against the model: refused as the model says, or standing with its figures.
  std::string convert_quote(Quote& q, const std::string& mode) {
    const std::string expected = refusal(q, mode);
    const InvoiceIdAnswer made = convert(*budgets_, q, mode);
    if (!made.invoice_id) {
      return expected.empty() && !mode_moved(made.message)
                 ? "the " + mode + " conversion of quote " + std::to_string(q.id) +
                       " was refused: " + made.message + "\n"
                 : "";
    }
    if (!expected.empty()) {
      return "the " + mode + " conversion of quote " + std::to_string(q.id) + " was taken (" +
             expected + ")\n";
    }
    return converted(q, mode, *made.invoice_id);
  }

  // --- acts ---
  std::string next_number() { return "0" + std::to_string(100000 + numbers_ + 1).substr(1); }
  // Refused when a rectificative already names the number for another customer, as the model
  // says.
  std::string issue(int64_t cents, bool direct_debit, const std::string& customer = CUSTOMERS[0]) {
    const std::string number = next_number();
    ++numbers_;
    models::Invoice record = invoice_of(
        {.total = euros(cents), .number = number, .payment_type = direct_debit ? "04" : "01"});
    record.recipient.nif = customer;
    const Doc d{
        .number = "A" + number, .cents = cents, .direct_debit = direct_debit, .customer = customer};
    const bool other_customer = model_.named_for_another_customer(d);
    try {
      const int64_t id = store().save_invoice(record, record_hash("H-A" + number), "");
      model_.docs[id] = d;
      model_.docs[id].id = id;
      place_quote_money();
      return other_customer ? "an invoice named for another customer was taken\n" : "";
    } catch (const billing_rule::BillingRefused& refused) {
      if (other_customer && refused.reason() == "other_customer") return "";
      return std::string("issue refused: ") + refused.what() + "\n";
    }
  }
  models::Invoice rectificative_record(const std::string& number, int64_t cents,
                                       const std::string& names, bool in_full,
                                       const std::string& customer = CUSTOMERS[0],
                                       const std::string& issuer = ISSUER) {
    models::Invoice record =
        invoice_of({.total = euros(cents), .number = number, .type = "R1", .issuer_nif = issuer});
    record.invoice_series = "R";
    // A quote's invoice is named by its full number, series and number at its last hyphen.
    const std::size_t dash = names.rfind('-');
    record.original_invoice_series =
        dash == std::string::npos ? names.substr(0, 1) : names.substr(0, dash);
    record.original_invoice_number = names.substr(dash == std::string::npos ? 1 : dash + 1);
    record.recipient.nif = customer;
    if (in_full) record.rectification_reason = "01";
    return record;
  }
  // Whether the rectificative `r`, standing anew, would take its chain past zero: a positive
  // invoice's chain never bills below zero, a negative one's never above.
  // The chains go on through what a split archived; an annulled one bills nothing: it takes no
  // chain past zero.
  bool past_zero(const Doc& r) const {
    if (r.annulled) return false;
    const Model all = through_archive();
    const Doc* named = all.named(r);
    const Doc* start = named ? &all.start(*named) : nullptr;
    const int64_t after = start ? all.chain_total(*start) + r.cents : 0;
    return start && (start->cents > 0 ? after < 0 : after > 0);
  }
  // Whether the rectificative `r` names, as an invoice the store does not hold, a number of the
  // issuer's series A, which the store numbers, that its counter has not reached nor skips
  // already for another rectificative: refused then, for the counter would issue it later.
  bool ahead_of_counter(const Doc& r) const {
    const Model all = through_archive();
    if (all.named(r)) return false;
    const auto number_of = [](const std::string& number) -> std::optional<int64_t> {
      if (number.size() < 2 || number[0] != 'A' ||
          !std::all_of(number.begin() + 1, number.end(),
                       [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      return std::stoll(number.substr(1));
    };
    const std::optional<int64_t> wanted = number_of(r.names);
    if (!wanted) return false;
    bool numbered = false;
    int64_t last = 0;
    for (const auto& [id, d] : all.docs) {
      if (d.rect || d.issuer != r.issuer) continue;
      if (const std::optional<int64_t> held = number_of(d.counted.empty() ? d.number : d.counted)) {
        numbered = true;
        last = std::max(last, *held);
      }
    }
    if (!numbered || *wanted <= last) return false;
    return std::none_of(all.docs.begin(), all.docs.end(), [&](const auto& entry) {
      const Doc& d = entry.second;
      return d.rect && d.id != r.id && d.issuer == r.issuer && d.names == r.names;
    });
  }
  // The model with the documents the splits archived beside the stored ones, their ids negated:
  // what the billing rule reads. What is owed is read from the stored ones alone: a
  // rectificative of an archived invoice owes its own figures.
  Model through_archive() const {
    Model all = model_;
    for (const auto& [id, d] : archived_) {
      all.docs[id] = d;
      all.docs[id].id = id;
    }
    return all;
  }
  // Refused by the rules when it is issued to another customer than the document it names, or
  // would take its chain past zero, as the model says. Issued to the named document's customer
  // unless `customer` is given.
  std::string rectify(const std::string& names, int64_t cents, bool in_full,
                      const std::optional<std::string>& customer = std::nullopt,
                      const std::string& issuer = ISSUER) {
    const std::string number = std::to_string(++rects_);
    Doc r{.id = 0,
          .rect = true,
          .number = "R" + number,
          .names = names,
          .issuer = issuer,
          .cents = cents};
    const Doc* named = model_.named(r);
    r.customer = customer.value_or(named ? named->customer : CUSTOMERS[0]);
    const bool other_customer = named && named->customer != r.customer;
    const bool past_zero = this->past_zero(r);
    const bool ahead = ahead_of_counter(r);
    int64_t id = 0;
    try {
      id = store().save_invoice(
          rectificative_record(number, cents, names, in_full, r.customer, issuer),
          record_hash("H-R" + number), "");
    } catch (const billing_rule::BillingRefused& refused) {
      if (ahead && refused.reason() == "number_not_issued") return "";
      const std::string expected = other_customer ? "other_customer" : "past_zero";
      if ((other_customer || past_zero) && refused.reason() == expected) return "";
      return std::string("refused: ") + refused.reason() + ": " + refused.what() + "\n";
    }
    if (ahead) return "a rectificative of a number the counter has not reached was taken\n";
    model_.docs[id] = r;
    model_.docs[id].id = id;
    sent_when_of_a_quote(id);
    place_quote_money();
    if (other_customer) return "a rectificative to another customer was taken\n";
    if (past_zero) return "a rectificative past zero was taken\n";
    return "";
  }
  // A rectificative in a quote's invoice's chain is sent to the agency, which answers it later:
  // it awaits its answer, as a store that sends its records holds it (the store's own are signed
  // locally and never answered).
  void sent_when_of_a_quote(int64_t id) {
    Doc& r = model_.docs.at(id);
    if (model_.start(r).quote == 0) return;
    exec("UPDATE invoices SET aeat_status = 'pending' WHERE id = ?", {id});
    r.awaited = true;
  }
  void collect(int64_t id, int64_t cents) {
    const json answer = apply(id, euros(cents));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    model_.payments[answer["payment_id"].get<int64_t>()] = {id, cents};
    place_quote_money();
  }
  // A collection by another process of the program, on its own store.
  void collect_elsewhere(int64_t id, int64_t cents) const {
    auto store = std::make_shared<StorageService>(db_file());
    CollectionService(store).apply_collection(
        {.source_type = "invoice", .source_id = id, .amount = euros(cents), .method = "transfer"});
  }
  // Payments as stored, for the steps a kill may have cut short; a quote's card money is the
  // model's own.
  // A payment written or deleted places the quotes' card money again in its transaction.
  void read_payments() {
    std::map<int64_t, std::pair<int64_t, int64_t>> stored;
    for (const json& row :
         utils::sqlite::Connection::open(db_file())
             .execute("SELECT id, source_id, amount FROM payments WHERE source_type = 'invoice' "
                      "AND reference NOT GLOB 'piq_*'")
             .rows) {
      stored[row[0].get<int64_t>()] = {row[1].get<int64_t>(), cents_of(row[2])};
    }
    if (stored == model_.payments) return;
    model_.payments = std::move(stored);
    place_quote_money();
  }
  // Runs `work` in a child killed at the `nth` write of the store's files; true when killed.
  bool killed_at(int nth, const std::function<void()>& work) {
    return qv::testing::run_until(
        {root() / "store"},
        {.label = "store write",
         .mask = IN_MODIFY,
         .matches = [](const std::string& name) { return name.starts_with("invoices.db"); },
         .nth = nth},
        work);
  }
  // Whether an own document owes or is owed anything by the model, or a quote holds its
  // customer's credit, which stops a split.
  bool owes_anything() const {
    for (const auto& [id, d] : model_.docs) {
      if (!d.mirrored && model_.owed(id).outstanding() != 0) return true;
    }
    return !model_.credits().empty();
  }
  // Every own record the agency has not answered (the split waits for them), as stored.
  int64_t unanswered() const {
    return value(
               "SELECT COUNT(*) FROM invoices WHERE origin_device_id = '' AND invoice_type NOT "
               "LIKE 'SEED%' AND (aeat_status IN ('pending', 'Error', 'Unknown') OR aeat_status "
               "GLOB 'Error:*' OR id IN (SELECT invoice_id FROM aeat_in_flight))")
        .get<int64_t>();
  }
  // The ledger's postings still queued for documents (the split waits for them).
  int64_t unposted() const {
    return value(
               "SELECT COUNT(*) FROM ledger_queue WHERE source_type IN ('invoice', 'spending', "
               "'payment')")
        .get<int64_t>();
  }
  // Takes back `cents` of what the payment `pid` collected, as a return or a refund does.
  json reverse(int64_t pid, int64_t cents) {
    const json reversed =
        collections().reverse_collection(pid, "", "2026-12-20", "reversal", euros(cents));
    if (reversed["ok"] == true) {
      reversed_.insert(pid);
      reversals_[reversed["payment_id"].get<int64_t>()] = pid;
    }
    read_payments();
    return reversed;
  }
  // Before a split: what every road offers is collected, what was collected past what is owed is
  // given back and every record is answered accepted; the ledger then posts what is queued, or
  // not yet.
  void settle_before_split(bool posted) {
    bool answered_standing = false;
    for (const auto& [id, d] : model_.docs) {
      if (model_.offered(d)) collect(id, model_.owed(id).outstanding());
      int64_t over = -model_.owed(id).outstanding();
      for (const auto& [pid, p] : std::map(model_.payments)) {
        if (over <= 0 || p.first != id || p.second <= 0 || reversed_.contains(pid)) continue;
        const json reversed = reverse(pid, std::min(over, p.second));
        ASSERT_EQ(reversed["ok"], true) << reversed.dump();
        over -= std::min(over, p.second);
      }
    }
    for (const json& row :
         utils::sqlite::Connection::open(db_file())
             .execute("SELECT id FROM invoices WHERE origin_device_id = '' AND aeat_status = "
                      "'pending'")
             .rows) {
      const int64_t id = row[0].get<int64_t>();
      ASSERT_TRUE(store().update_aeat_status(id, "Correcto"));
      if (model_.docs.contains(id)) {
        Doc& d = model_.docs.at(id);
        d.accepted = true;
        d.awaited = false;
        answered_standing |= d.rect;
      }
      if (model_.annulments.contains(id)) {
        model_.answer_annulment(id, false, true, false);
        answered_standing = true;
      }
    }
    // The answers to rectificatives and annulments placed the card money again.
    if (answered_standing) model_.place_all();
    if (posted) ledger_->drain();
  }
  // A split, whole or killed at the `nth` write of the store (0: not killed), against the model:
  // refused, it leaves the store as it was; performed, only when nothing was owed or unanswered,
  // and what it archived is gone from every road.
  // The own quotes accepted, or with their deposit invoiced, whose final invoice is still to come
  // (the split waits for them).
  int64_t quotes_to_bill() const {
    return value(
               "SELECT COUNT(*) FROM budgets WHERE COALESCE(origin_device_id, '') = '' AND "
               "final_invoice_id IS NULL AND (initial_invoice_id IS NOT NULL OR status = "
               "'approved') AND COALESCE(status, '') NOT IN ('rejected', 'converted', "
               "'final_sent')")
        .get<int64_t>();
  }
  std::string split(int nth) {
    const bool allowed =
        !owes_anything() && unanswered() == 0 && unposted() == 0 && quotes_to_bill() == 0;
    const std::string before = qv::testing::store_dump(db_file(), true);
    const int64_t documents =
        value("SELECT COUNT(*) FROM invoices WHERE invoice_type NOT LIKE 'SEED%'").get<int64_t>();
    json answer;
    if (nth > 0) {
      killed_at(nth, [&] { DatabaseManager(db_file()).check_and_split_if_needed(nullptr, true); });
      const DatabaseManager start(db_file());
    } else {
      answer = DatabaseManager(db_file()).check_and_split_if_needed(nullptr, true);
    }
    const bool emptied =
        documents > 0 &&
        value("SELECT COUNT(*) FROM invoices WHERE invoice_type NOT LIKE 'SEED%'") == 0;
    std::string out;
    if (nth == 0 && answer.value("split_performed", false) != emptied) {
      out += "the split answered " + answer.dump() + "\n";
    }
    if (nth == 0 && !allowed && answer.value("reason", "").empty()) {
      out += "the split refused without its reason: " + answer.dump() + "\n";
    }
    if (emptied && !allowed) out += "the store was split while something was owed or unanswered\n";
    if (nth == 0 && allowed && !emptied) out += "the split was refused: " + answer.dump() + "\n";
    if (!emptied) {
      if (qv::testing::store_dump(db_file(), true) != before) {
        out += "a split not performed changed the store\n";
      }
      return out;
    }
    for (const auto& [id, d] : model_.docs) {
      if (!d.mirrored) archived_[-(++archived_count_)] = d;
    }
    model_.docs.clear();
    model_.payments.clear();
    model_.quotes.clear();
    model_.annulments.clear();
    remitted_.clear();
    reversed_.clear();
    reversals_.clear();
    return out;
  }
  std::string write(const std::string& name, const std::string& text) const {
    const fs::path path = root() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // --- readings ---
  // Every road's figures against the model; each divergence one line.
  std::string divergences() {
    std::string out;
    const auto differ = [&](const std::string& road, int64_t id, int64_t model, int64_t read) {
      if (model != read) {
        out += road + " of " + std::to_string(id) + ": model " + std::to_string(model) + ", read " +
               std::to_string(read) + "\n";
      }
    };
    std::vector<int64_t> ids;
    std::map<int64_t, std::string> statuses;
    for (const auto& [id, d] : model_.docs) {
      ids.push_back(id);
      const Owed owed = model_.owed(id);
      const json detail = collections().outstanding("invoice", id);
      differ("detail outstanding", id, owed.outstanding(), cents_of(detail["outstanding"]));
      statuses[id] = detail.value("status", "");
      if (!owed.owed_by && owed.outstanding() > 0) {
        const char* status = owed.paid > 0 ? "partial" : "pending";
        if (statuses[id] != status) {
          out += "detail status of " + std::to_string(id) + ": model " + status + ", read " +
                 statuses[id] + "\n";
        }
      }
    }
    for (const auto& [id, d] : model_.docs) {
      const std::optional<int64_t> by = model_.owed(id).owed_by;
      if (by && statuses[id] != statuses[*by]) {
        out += "rectificative " + std::to_string(id) + " shows " + statuses[id] + ", its invoice " +
               std::to_string(*by) + " " + statuses[*by] + "\n";
      }
    }
    const std::map<int64_t, double> amounts = collections().outstanding_amounts(ids);
    for (const int64_t id : ids) {
      const auto found = amounts.find(id);
      differ("outstanding_amounts", id, model_.owed(id).outstanding(),
             found == amounts.end() ? -1 : std::llround(found->second * 100));
    }

    // The lists that offer what is owed: each offered invoice once, with its amount.
    std::map<int64_t, int64_t> expected;
    for (const auto& [id, d] : model_.docs) {
      if (model_.offered(d)) expected[id] = model_.owed(id).outstanding();
    }
    const auto list = [&](const std::string& road, const std::map<int64_t, int64_t>& model,
                          const std::map<int64_t, int64_t>& read) {
      for (const auto& [id, cents] : model) {
        differ(road, id, cents, read.contains(id) ? read.at(id) : -1);
      }
      for (const auto& [id, cents] : read) {
        if (!model.contains(id)) differ(road, id, -1, cents);
      }
    };
    std::map<int64_t, int64_t> briefs, open, page, rows, eligible;
    for (const OpenInvoiceBrief& row : collections().open_invoice_briefs(ISSUER)) {
      briefs[row.id] = std::llround(row.outstanding * 100);
    }
    // The lists take the issuer of the invoice's data, which another program's SQL on the
    // columns leaves as it was.
    list("open_invoice_briefs", expected, briefs);
    for (const json& row : collections().open_invoices()) {
      open[row["db_id"].get<int64_t>()] = cents_of(row["outstanding"]);
    }
    list("open_invoices", expected, open);
    for (const json& row : collections().open_invoice_page(0, std::nullopt, {}, "").invoices) {
      page[row["db_id"].get<int64_t>()] = cents_of(row["outstanding"]);
    }
    list("open_invoice_page", expected, page);
    for (const json& row : reconciliation_->open_rows().rows) {
      rows[row["invoice_id"].get<int64_t>()] = cents_of(row["outstanding"]);
    }
    list("reconciliation candidates", expected, rows);
    std::map<int64_t, int64_t> debits;
    for (const auto& [id, cents] : expected) {
      if (model_.docs.at(id).direct_debit) debits[id] = cents;
    }
    for (const json& row : sepa_->eligible_invoices(ISSUER)) {
      eligible[row["invoice_id"].get<int64_t>()] = cents_of(row["amount"]);
    }
    list("sepa eligible", debits, eligible);

    // The payment ledger shows every document as the detail does.
    std::set<int64_t> crediting;
    for (const json& row : payments().get_ledger({{"direction", "in"}}).entries) {
      const int64_t id = row["source_id"].get<int64_t>();
      if (row["source_type"] == "budget") {
        crediting.insert(id);
        differ("payment ledger credit of quote", id,
               model_.quotes.contains(id) ? model_.quotes.at(id).credit : 0,
               -cents_of(row["outstanding"]));
        continue;
      }
      if (!model_.docs.contains(id)) {
        out += "payment ledger shows " + std::to_string(id) + ", not stored\n";
        continue;
      }
      differ("payment ledger outstanding", id, model_.owed(id).outstanding(),
             cents_of(row["outstanding"]));
      if (row["status"] != statuses[id]) {
        out += "payment ledger status of " + std::to_string(id) + ": " +
               row["status"].get<std::string>() + ", detail " + statuses[id] + "\n";
      }
    }

    for (const auto& [id, q] : model_.quotes) {
      if (q.credit != 0 && !crediting.contains(id))
        differ("payment ledger credit of quote", id, q.credit, 0);
    }
    out += quote_divergences(expected);

    // The receivables: what every chain still owes, where it owes anything.
    int64_t receivable = 0;
    for (const auto& [id, d] : model_.docs) {
      const Owed owed = model_.owed(id);
      if (!owed.owed_by && owed.outstanding() > 0) receivable += owed.outstanding();
    }
    differ("receivables", 0, receivable,
           cents_of(DashboardStatsService(store()).charts(
               "month", "", true, std::chrono::year{2026} / 6 / 1)["receivables"]["total"]));

    // Each customer's account: what every document of that customer owes on its own; and its
    // advances: the credit its quotes hold.
    ledger_->drain();
    const auto balances = [&](const std::string& what, const char* account,
                              const std::map<std::string, int64_t>& modelled) {
      std::map<std::string, int64_t> read;
      for (const json& row :
           utils::sqlite::Connection::open(db_file())
               .execute("SELECT l.party_nif, SUM(l.debit_cents - l.credit_cents) FROM "
                        "ledger_lines l JOIN ledger_entries e ON e.id = l.entry_id WHERE "
                        "l.account_code = ? GROUP BY l.party_nif HAVING SUM(l.debit_cents - "
                        "l.credit_cents) != 0",
                        {account})
               .rows) {
        read[row[0].get<std::string>()] = row[1].get<int64_t>();
      }
      for (const char* customer : CUSTOMERS) {
        differ(what + customer, 0, modelled.contains(customer) ? modelled.at(customer) : 0,
               read.contains(customer) ? read.at(customer) : 0);
        read.erase(customer);
      }
      for (const auto& [party, cents] : read) differ(what + "'" + party + "'", 0, 0, cents);
    };
    balances("the account of ", "430", model_.accounts());
    std::map<std::string, int64_t> advances = model_.credits();
    for (auto& [customer, cents] : advances) cents = -cents;
    balances("the advances of ", "438", advances);
    const json check = LedgerReportService(*ledger_).integrity_check(ISSUER);
    if (check["passed"] != true) out += "integrity check: " + check.dump() + "\n";
    return out + filed_divergences();
  }

  // Where each quote's card money lies against the model: the rows of its payment on each of
  // its invoices and on the quote, adding up to what was paid; what its invoices bill within
  // its total; the reminder of each of its invoices offered asking what the model owes; and
  // another installation's quote placing nothing here. Each divergence one line.
  std::string quote_divergences(const std::map<int64_t, int64_t>& offered) {
    std::string out;
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(db_file());
    for (const auto& [id, q] : model_.quotes) {
      std::map<std::string, int64_t> model, read;
      for (const auto& [invoice, cents] : q.on) {
        if (cents != 0) model["invoice " + std::to_string(invoice)] = cents;
      }
      if (q.credit != 0) model["budget " + std::to_string(id)] = q.credit;
      int64_t rows = 0;
      for (const json& row :
           conn.execute("SELECT source_type, source_id, SUM(amount) FROM payments WHERE "
                        "reference = ?1 OR reference LIKE ?1 || ' · %' GROUP BY 1, 2",
                        {card_reference(q)})
               .rows) {
        const int64_t cents = cents_of(row[2]);
        rows += cents;
        if (cents != 0) read[row[0].get<std::string>() + " " + utils::to_str(row[1])] = cents;
      }
      if (read != model) {
        out += "the card money of quote " + std::to_string(id) + " lies at " + json(read).dump() +
               ", model " + json(model).dump() + "\n";
      }
      if (rows != q.card) {
        out += "the rows of quote " + std::to_string(id) + "'s card payment add up to " +
               std::to_string(rows) + " of " + std::to_string(q.card) + "\n";
      }
      int64_t billed = 0;
      for (const auto& [doc, d] : model_.docs) {
        if (d.quote == id) billed += model_.chain_total(d);
      }
      if (billed > q.total) {
        out += "the invoices of quote " + std::to_string(id) + " bill " + std::to_string(billed) +
               " of its " + std::to_string(q.total) + "\n";
      }
    }
    if (conn.query_value("SELECT COUNT(*) FROM payments WHERE reference GLOB 'pib_*'") != 0) {
      out += "another installation's card payment was placed here\n";
    }
    const ReminderService reminders(store_in_place(), std::shared_ptr<const CollectionService>(
                                                          std::shared_ptr<void>(), &collections()));
    for (const json& row : collections().open_invoices()) {
      const int64_t id = row["db_id"].get<int64_t>();
      if (!model_.docs.contains(id) || model_.docs.at(id).quote == 0 || !offered.contains(id))
        continue;
      const std::string body = reminders.compose(row).second;
      const std::string asked = "pendiente de " + utils::format_2dp(euros(offered.at(id))) + " €";
      if (body.find(asked) == std::string::npos) {
        out += "the reminder of " + std::to_string(id) + " does not ask for " + asked + ": " +
               body + "\n";
      }
    }
    return out;
  }

  // What the business files of its documents (all of the first quarter of 2026, at no VAT)
  // against the model and the ledger's sales; each divergence one line.
  std::string filed_divergences() {
    // The ledger keeps its book through a split: its sales count what the splits archived too.
    std::map<std::string, int64_t> own, every, kept;
    const StoreReportsService reports(
        std::shared_ptr<StorageService>(std::shared_ptr<void>(), &store()));
    const json summary = reports.get_quarterly_summary(2026, 1, json(), ISSUER, "");
    own["quarter summary"] = cents_of(summary["totals"]["subtotal"]);
    own["quarter summary from its rows"] = cents_of(reports.ReportsService::get_quarterly_summary(
        2026, 1, json(), ISSUER, "")["totals"]["subtotal"]);
    const json report = reports.get_quarterly_report_data(2026, 1, json(), ISSUER, "");
    own["quarter report"] = cents_of(report["totals"]["subtotal"]);
    int64_t breakdown = 0;
    for (const json& rate : report["vat_breakdown"]) breakdown += cents_of(rate["tax_base"]);
    own["quarter report's VAT breakdown"] = breakdown;
    own["register"] =
        cents_of(reports.get_register_data(2026, json(), ISSUER)["annual_totals"]["subtotal"]);
    const PurchasesStorage purchases(store());
    own["accounting export"] = cents_of(AccountingExportService(purchases).preview(
        ISSUER, {{"kind", "quarter"}, {"year", 2026}, {"quarter", 1}})["totals"]["base"]);
    kept["the ledger's sales"] =
        value(
            "SELECT COALESCE(SUM(l.credit_cents - l.debit_cents), 0) FROM ledger_lines l JOIN "
            "ledger_entries e ON e.id = l.entry_id WHERE l.account_code LIKE '70%' AND "
            "e.entry_date LIKE '2026%'")
            .get<int64_t>();
    every["profit and loss"] = cents_of(reports.get_profit_and_loss(2026)["income"]["base"]);
    every["dashboard's quarter"] = cents_of(store().get_quarterly_statistics(2026, 1)["subtotal"]);
    every["statistics"] = cents_of(store().get_statistics(2026)["subtotal"]);
    std::string out;
    for (const auto& [readers, model] :
         {std::pair{&own, model_.filed(false)}, std::pair{&every, model_.filed(true)},
          std::pair{&kept, through_archive().filed(false)}}) {
      for (const auto& [reader, read] : *readers) {
        if (read != model) {
          out +=
              reader + ": model " + std::to_string(model) + ", read " + std::to_string(read) + "\n";
        }
      }
    }
    return out;
  }

  // Whether the guard takes a cent more than the model owes, and the exact amount.
  std::string guard(int64_t id) {
    const int64_t owed = model_.owed(id).outstanding();
    const json over = apply(id, euros(std::max<int64_t>(owed, 0) + 1));
    if (over["ok"] != false || over["reason"] != "overpayment" ||
        cents_of(over["outstanding"]) != owed) {
      return "the guard of " + std::to_string(id) + " owing " + std::to_string(owed) +
             " answered " + over.dump() + "\n";
    }
    return "";
  }

  Model model_;
  std::map<int64_t, Doc> archived_;  // what the splits archived, by negative keys
  int64_t archived_count_ = 0;
  std::set<int64_t> remitted_;
  std::set<int64_t> reversed_;            // payments taken back
  std::map<int64_t, int64_t> reversals_;  // a reversal's payment id -> the payment it takes back
  int numbers_ = 0;
  int rects_ = 0;
  int64_t chained_up_to_ = 0;  // the newest document when a corrected record was last resent
  int statements_ = 0;
  int cards_paid_ = 0;
  std::map<std::string, int> pulled_versions_;
  int pulled_rects_ = 0;
  std::map<int64_t, int> rects_of_pulled_;  // rectificatives made of a pulled invoice, by its id
  std::unique_ptr<LedgerService> ledger_;
  std::unique_ptr<SepaService> sepa_;
  std::unique_ptr<ReconciliationService> reconciliation_;
  std::unique_ptr<qv::testing::StripeStandIn> stripe_stand_in_;
  std::unique_ptr<InvoiceStripeService> cards_;
  std::unique_ptr<BudgetService> budgets_;
  std::unique_ptr<InvoiceService> invoices_;
  int quotes_made_ = 0;
  int quotes_pulled_ = 0;
};

// The first of the seeds that lean on the quotes' acts.
constexpr int QUOTE_SEEDS = 101;

TEST_P(AmountOwedSequence, EveryRoadOffersWhatTheModelOwes) {
  qv::testing::SeededSteps steps;
  steps.seed(GetParam());
  const int64_t totals[] = {12100, 10000, 6050, 3333, 99999};
  const auto any_doc = [&](bool rect_too) -> std::optional<int64_t> {
    std::vector<int64_t> ids;
    for (const auto& [id, d] : model_.docs) {
      if (!d.mirrored && (rect_too || !d.rect)) ids.push_back(id);
    }
    if (ids.empty()) return std::nullopt;
    return ids[steps.pick(ids.size())];
  };
  // A quote of the model, one paid by card or not, one that converts in `mode` as the model
  // says, else none.
  const auto any_quote = [&](int paid) -> Quote* {
    std::vector<Quote*> quotes;
    for (auto& [id, q] : model_.quotes) {
      if (paid < 0 || (q.card > 0) == (paid > 0)) quotes.push_back(&q);
    }
    return quotes.empty() ? nullptr : quotes[steps.pick(quotes.size())];
  };
  // A conversion of the quote: mostly one the model takes, else any.
  const auto quote_mode = [&](const Quote& q) -> std::string {
    const char* modes[] = {"initial", "final", "full"};
    std::vector<std::string> taken;
    for (const char* mode : modes) {
      if (refusal(q, mode).empty()) taken.emplace_back(mode);
    }
    if (taken.empty() || steps.pick(4) == 0) return modes[steps.pick(3)];
    return taken[steps.pick(taken.size())];
  };
  for (int step = 0; step < 50; ++step) {
    std::string problem;
    // Until an own invoice is stored, one is issued. The quote seeds take one of the quotes' acts
    // (quotes, card payments, conversions, their invoices' withdrawals and the agency's answers)
    // every other step.
    const std::size_t act = !any_doc(false)                                   ? 0
                            : GetParam() >= QUOTE_SEEDS && steps.pick(2) == 0 ? 35 + steps.pick(20)
                                                                              : steps.pick(55);
    const std::optional<int64_t> target =
        any_doc(act == 4 || act == 5 || act == 7 || act == 14 || act == 33);
    const std::optional<int64_t> invoice = any_doc(false);
    switch (act) {
      case 0:
      case 1:
      case 2: {
        const int64_t cents = totals[steps.pick(5)];
        const bool debit = steps.pick(2) == 0;
        const std::string customer = CUSTOMERS[steps.pick(2)];
        steps.step("issue " + std::to_string(cents) + " to " + customer +
                   (debit ? " by direct debit" : ""));
        problem += issue(cents, debit, customer);
        break;
      }
      case 3: {  // ahead of the invoice it names
        const int64_t cents = -totals[steps.pick(5)] / 5;
        const std::string customer = CUSTOMERS[steps.pick(2)];
        steps.step("rectify ahead A" + next_number() + " by " + std::to_string(cents) + " to " +
                   customer);
        problem += rectify("A" + next_number(), cents, false, customer);
        break;
      }
      case 4:
      case 5: {
        const Doc& d = model_.docs.at(*target);
        const int64_t part = -(std::llabs(d.cents) / (act == 4 ? 2 : 3));
        steps.step("rectify " + d.number + " by " + std::to_string(part));
        problem += rectify(d.number, part, false);
        break;
      }
      case 6: {
        const Doc& d = model_.docs.at(*invoice);
        const int64_t whole = -model_.owed(d.id).total;
        steps.step("rectify " + d.number + " in full by " + std::to_string(whole));
        // What a chain billing below zero would cancel is left out: a refused rectificative of
        // it would owe on its own what the receivables never count.
        if (whole < 0) problem += rectify(d.number, whole, true);
        break;
      }
      case 7: {
        Doc& d = model_.docs.at(*target);
        steps.step("annul " + std::to_string(d.id));
        ASSERT_TRUE(store().set_annulled(d.id));
        d.annulled = true;
        place_quote_money();
        break;
      }
      case 8:
      case 24:
      case 25: {  // the agency answers a rectificative, or a refused one is corrected and resent
        std::vector<int64_t> rects;
        for (const auto& [id, d] : model_.docs) {
          if (d.rect && !d.mirrored) rects.push_back(id);
        }
        if (rects.empty()) break;
        Doc& r = model_.docs.at(rects[steps.pick(rects.size())]);
        // A refused one of the store's own chain may be corrected and sent again (pending), to
        // its customer or another: it stands anew, unless the rules refuse the correction.
        if (r.refused && r.issuer == ISSUER && r.environment.empty() && r.names != "X" &&
            steps.pick(2) == 0) {
          const std::string customer = steps.pick(3) == 0 ? other_customer(r.customer) : r.customer;
          steps.step("correct and resend " + std::to_string(r.id) + " to " + customer);
          const std::string number = r.number.substr(1);
          const Doc* named = model_.named(r);
          const bool to_another = named && named->customer != customer;
          const bool past_zero = this->past_zero(r);
          try {
            store().replace_rejected_record(
                r.id, rectificative_record(number, r.cents, r.names, false, customer),
                record_hash("H-R" + number + "-" + std::to_string(step)), "", "<x/>", std::nullopt);
            r.refused = false;
            r.awaited = true;
            r.customer = customer;
            // What the bridge runs after every rectificative it stores.
            place_quote_money();
            // The documents before it are chained to by the record at the chain's head.
            if (model_.docs.rbegin()->first != r.id) chained_up_to_ = model_.docs.rbegin()->first;
            if (to_another) {
              problem += "a correction to another customer was taken\n";
            } else if (past_zero) {
              problem += "a correction past zero was taken\n";
            }
          } catch (const billing_rule::BillingRefused& refused) {
            const std::string expected = to_another ? "other_customer" : "past_zero";
            if (!(to_another || past_zero) || refused.reason() != expected) {
              problem += std::string("correction refused: ") + refused.what() + "\n";
            }
          }
          break;
        }
        // Refused, refused as a whole, accepted, accepted with errors.
        const char* answers[] = {"Rechazado: 1100", "Incorrecto", "Correcto", "AceptadoConErrores"};
        const std::size_t answer = steps.pick(std::size(answers));
        steps.step(std::string("answer ") + answers[answer] + " to " + std::to_string(r.id));
        // An accepted record stays accepted whatever a later answer says.
        ASSERT_EQ(store().update_aeat_status(r.id, answers[answer]), !r.accepted)
            << steps.history();
        if (!r.accepted) {
          r.refused = answer < 2;
          r.accepted = !r.refused;
          r.awaited = false;
          // The answer to a rectificative places the quotes' card money again.
          model_.place_all();
        }
        break;
      }
      case 9:
      case 10: {
        const int64_t owed = model_.owed(*invoice).outstanding();
        if (owed <= 0 || model_.docs.at(*invoice).annulled) {
          steps.step("guard " + std::to_string(*invoice));
          problem += guard(*invoice);
          break;
        }
        const int64_t cents = act == 9 ? std::max<int64_t>(owed / 2, 1) : owed;
        steps.step("collect " + std::to_string(cents) + " of " + std::to_string(*invoice));
        problem += guard(*invoice);
        collect(*invoice, cents);
        break;
      }
      case 11: {
        if (model_.payments.empty()) break;
        auto it = model_.payments.begin();
        std::advance(it, steps.pick(model_.payments.size()));
        steps.step("delete payment " + std::to_string(it->first));
        // A reversed collection is refused while its reversal is stored; the reversal goes
        // alone, and the collection after it.
        if (reversed_.contains(it->first)) {
          EXPECT_THROW(store().delete_payment(it->first), PaymentReversed);
          break;
        }
        ASSERT_TRUE(store().delete_payment(it->first));
        if (const auto taken = reversals_.find(it->first); taken != reversals_.end()) {
          reversed_.erase(taken->second);
          reversals_.erase(taken);
        }
        model_.payments.erase(it);
        place_quote_money();
        break;
      }
      case 12: {  // a statement credits what the detail offers, or a euro more
        const int64_t owed = model_.owed(*invoice).outstanding();
        const bool over = steps.pick(2) == 0;
        const int64_t cents = std::max<int64_t>(owed, 0) + (over ? 100 : 0);
        steps.step("norma 43 credits " + std::to_string(cents) + " to " + std::to_string(*invoice));
        if (cents <= 0) break;
        const std::string path =
            write("s" + std::to_string(++statements_) + ".n43",
                  statement({{cents, "261205", "PAGO " + std::to_string(statements_)}}));
        const json preview = reconciliation_->preview(path);
        ASSERT_TRUE(preview["ok"]) << preview.dump();
        const json committed = reconciliation_->commit(
            path, json::array({{{"fingerprint", preview["credits"][0]["fingerprint"]},
                                {"action", "match"},
                                {"invoice_id", *invoice}}}));
        const bool takes = !over && owed > 0 && !model_.docs.at(*invoice).annulled;
        if (committed.value("matched", 0) != (takes ? 1 : 0)) {
          problem += "norma 43 of " + std::to_string(cents) + " owing " + std::to_string(owed) +
                     " answered " + committed.dump() + "\n";
        }
        read_payments();
        break;
      }
      case 13: {
        const Doc& d = model_.docs.at(*invoice);
        const int64_t owed = model_.owed(d.id).outstanding();
        steps.step("sepa remittance of " + std::to_string(d.id) + " owing " + std::to_string(owed));
        const json built = sepa_->build_remittance(ISSUER, json::array({d.id}), "2025-03-10");
        // An invoice is collected by one remittance: one whose payment was deleted since is
        // left to a return.
        const bool takes = d.direct_debit && !d.annulled && owed > 0 && !remitted_.contains(d.id);
        if (built.value("ok", false) != takes) {
          problem += "sepa build answered " + built.dump() + "\n";
          break;
        }
        if (!takes) break;
        const json item = built["remittance"]["items"][0];
        if (cents_of(item["amount"]) != owed) {
          problem +=
              "sepa debits " + item["amount"].dump() + " owing " + std::to_string(owed) + "\n";
        }
        const int64_t remittance = built["remittance"]["id"].get<int64_t>();
        ASSERT_TRUE(sepa_->generate_xml(remittance)["ok"]);
        ASSERT_EQ(sepa_->mark_charged(remittance)["charged"], 1);
        remitted_.insert(d.id);
        read_payments();
        break;
      }
      case 14: {  // another program moves what a chain is found by
        Doc& m = model_.docs.at(*target);
        const std::size_t column = steps.pick(3);
        std::string sql;
        if (column == 0 && !m.rect) {
          // A number rectificatives may name afterwards. The series and number columns stay as
          // issued: the series' counter has still given the number.
          if (m.counted.empty()) m.counted = m.number;
          const std::string number = std::to_string(900000 + m.id);
          sql = "UPDATE invoices SET full_invoice_number = 'Z-" + number +
                "', number_key = NULL WHERE id = ?";
          m.number = "Z" + number;
        } else if (column == 0) {
          sql = "UPDATE invoices SET corrects_key = 'X' WHERE id = ?";
          m.names = "X";
        } else if (column == 1 && m.rect) {
          // An invoice's own issuer moved is left out: its payments' entries stay in the book.
          sql = "UPDATE invoices SET issuer_nif = 'B99999999' WHERE id = ?";
          m.issuer = "B99999999";
        } else if (column == 2 && m.rect && steps.pick(2) == 0) {
          // A type in another case is no rectificative's: the row bills as its own invoice,
          // whatever the agency answered it.
          sql = "UPDATE invoices SET invoice_type = 'r1' WHERE id = ?";
          m.rect = false;
        } else {
          sql = "UPDATE invoices SET environment = environment || '_moved' WHERE id = ?";
          m.environment += "_moved";
        }
        steps.step("other program: " + sql + " on " + std::to_string(m.id));
        exec(sql, {m.id});
        break;
      }
      case 15: {
        if (model_.payments.empty()) break;
        auto it = model_.payments.begin();
        std::advance(it, steps.pick(model_.payments.size()));
        const int64_t cents = it->second.second + 1000;
        steps.step("other program: payment " + std::to_string(it->first) + " to " +
                   std::to_string(cents));
        exec("UPDATE payments SET amount = ? WHERE id = ?", {euros(cents), it->first});
        it->second.second = cents;
        break;
      }
      case 16: {
        const int64_t newest = model_.docs.rbegin()->first;
        if (model_.docs.at(newest).mirrored || model_.docs.at(newest).quote != 0) break;
        steps.step("delete " + std::to_string(newest));
        // An invoice with payments is refused: the payments would stay without a document. One
        // a corrected record resent since, or an annulment record, chains to is refused for that
        // first.
        const bool chained =
            newest <= chained_up_to_ ||
            (!model_.annulments.empty() && model_.annulments.rbegin()->first > newest);
        bool with_payments = false;
        for (const auto& [pid, p] : model_.payments) with_payments |= p.first == newest;
        bool deleted = false;
        bool refused_for_payments = false;
        try {
          deleted = store().delete_invoice_by_id(newest);
        } catch (const InvoiceHasPayments&) {
          refused_for_payments = true;
        } catch (const std::invalid_argument&) {
        }
        const bool stored = value("SELECT COUNT(*) FROM invoices WHERE id = ?", {newest}) == 1;
        if (deleted == stored) problem += "delete answered " + std::to_string(deleted) + "\n";
        if (!chained && (with_payments ? !refused_for_payments : refused_for_payments)) {
          problem += "the delete of " + std::to_string(newest) +
                     (with_payments ? " with" : " without") + " payments was " +
                     (refused_for_payments ? "" : "not ") + "refused for them\n";
        }
        if (!stored) {
          model_.docs.erase(newest);
          // A rectificative or annulment gone, the invoice it named bills again: the store places
          // the quotes' card money again in the delete's transaction.
          place_quote_money();
        }
        break;
      }
      case 17: {  // a collection killed inside its write
        const int64_t owed = model_.owed(*invoice).outstanding();
        if (owed <= 0 || model_.docs.at(*invoice).annulled) break;
        const int nth = 1 + static_cast<int>(steps.pick(4));
        steps.step("kill at write " + std::to_string(nth) + " of collecting " +
                   std::to_string(owed) + " of " + std::to_string(*invoice));
        const int64_t id = *invoice;
        killed_at(nth, [&] { collect_elsewhere(id, owed); });
        read_payments();
        break;
      }
      case 18: {  // a rectificative killed inside its issue
        const Doc& d = model_.docs.at(*invoice);
        const int nth = 1 + static_cast<int>(steps.pick(6));
        const std::string number = std::to_string(++rects_);
        const int64_t part = -(std::llabs(d.cents) / 4);
        steps.step("kill at write " + std::to_string(nth) + " of rectifying " + d.number + " by " +
                   std::to_string(part));
        const models::Invoice record =
            rectificative_record(number, part, d.number, false, d.customer);
        const std::string hash = record_hash("H-R" + number);
        killed_at(nth, [&] { StorageService(db_file()).save_invoice(record, hash, ""); });
        const json id = value("SELECT id FROM invoices WHERE hash_value = ?", {hash});
        if (id.is_number()) {
          model_.docs[id.get<int64_t>()] = {.id = id.get<int64_t>(),
                                            .rect = true,
                                            .number = "R" + number,
                                            .names = d.number,
                                            .cents = part,
                                            .customer = d.customer};
          sent_when_of_a_quote(id.get<int64_t>());
          place_quote_money();
        }
        break;
      }
      case 19: {  // two processes collect what is owed at once: one of them is taken
        const int64_t owed = model_.owed(*invoice).outstanding();
        if (owed <= 0 || model_.docs.at(*invoice).annulled) break;
        const int64_t id = *invoice;
        steps.step("two processes collect " + std::to_string(owed) + " of " + std::to_string(id));
        const std::size_t before = model_.payments.size();
        qv::testing::run_forked_workers(2, 1, [&](int, int) { collect_elsewhere(id, owed); });
        read_payments();
        if (model_.payments.size() != before + 1) {
          problem += "two processes collecting " + std::to_string(owed) + " wrote " +
                     std::to_string(model_.payments.size() - before) + " payments\n";
        }
        break;
      }
      case 20: {  // another start of the program, killed inside it or not
        const int nth = 1 + static_cast<int>(steps.pick(8));
        steps.step("a start killed at write " + std::to_string(nth));
        // A start that ran to its end placed the quotes' card money again.
        if (!killed_at(nth, [&] { StorageService restarted(db_file()); })) place_quote_money();
        break;
      }
      case 21: {  // a card payment link charges what is owed, and the customer pays it
        const int64_t id = *invoice;
        const int64_t owed = model_.owed(id).outstanding();
        steps.step("card link of " + std::to_string(id) + " owing " + std::to_string(owed));
        const json link = cards_->create_link(id);
        const bool offered = owed >= 50;
        if (link.value("ok", false) != offered) {
          problem += "the card link answered " + link.dump() + "\n";
          break;
        }
        if (!offered) break;
        if (cents_of(link["stripe"]["link_amount"]) != owed) {
          problem += "the card link charges " + link["stripe"]["link_amount"].dump() + "\n";
        }
        const std::string n = std::to_string(++cards_paid_);
        stripe_stand_in_->add_session(link["stripe"]["link_id"], {{"id", "cs_" + n},
                                                                  {"payment_status", "paid"},
                                                                  {"amount_total", owed},
                                                                  {"created", 1767225600},
                                                                  {"payment_intent", "pi_" + n}});
        const json paid = cards_->check_payment(id);
        if (paid["status"] != "paid") problem += "the card payment answered " + paid.dump() + "\n";
        read_payments();
        break;
      }
      case 22: {  // a collection taken back in part or whole (a return, a refund)
        std::vector<int64_t> positive;
        for (const auto& [pid, p] : model_.payments) {
          if (p.second > 0 && model_.docs.contains(p.first)) positive.push_back(pid);
        }
        if (positive.empty()) break;
        const int64_t pid = positive[steps.pick(positive.size())];
        const int64_t cents = steps.pick(2) == 0 ? model_.payments.at(pid).second : 1;
        steps.step("reverse " + std::to_string(cents) + " of payment " + std::to_string(pid));
        const json reversed = reverse(pid, cents);
        if (reversed["ok"] != true) problem += "the reversal answered " + reversed.dump() + "\n";
        break;
      }
      case 23: {  // the hub brings another store's invoice, or a new version of it
        const std::size_t which = steps.pick(3);
        const std::string uid = "p" + std::to_string(which);
        const std::string customer = CUSTOMERS[which % 2];
        const int version = ++pulled_versions_[uid];
        const int64_t cents = totals[steps.pick(5)];
        steps.step("pulled " + uid + " v" + std::to_string(version) + " of " +
                   std::to_string(cents));
        const json payload = {{"issue_date", "2026-03-05"},
                              {"invoice_type", "F1"},
                              {"issuer_nif", "B87654321"},
                              {"invoice_series", "P"},
                              {"invoice_number", uid},
                              {"full_invoice_number", "P-" + uid},
                              {"hash_value", "H" + uid},
                              {"annulled", 0},
                              {"subtotal", euros(cents)},
                              {"total_vat", 0.0},
                              {"total_amount", euros(cents)},
                              {"recipient_nif", customer},
                              {"recipient_name", "Cliente"},
                              {"invoice_data", json{{"issuer", {{"nif", "B87654321"}}},
                                                    {"recipient", {{"nif", customer}}},
                                                    {"invoice_type", "F1"},
                                                    {"subtotal", euros(cents)},
                                                    {"total_vat", 0.0},
                                                    {"items", pulled_lines(cents)},
                                                    {"total_amount", euros(cents)}}
                                                   .dump()}};
        store().apply_remote_batch({qv::testing::pulled_record("invoices", uid, payload, version)});
        const json id = value("SELECT id FROM invoices WHERE sync_uid = ?", {uid});
        if (!id.is_number()) {
          problem += "the pulled invoice " + uid + " is not stored\n";
          break;
        }
        Doc& d = model_.docs[id.get<int64_t>()];
        d = {.id = id.get<int64_t>(),
             .number = "P" + uid,
             .issuer = STORE_ISSUER,
             .cents = cents,
             .mirrored = true,
             .customer = customer};
        break;
      }
      case 32: {  // an invoice whose number reads as a stored invoice's of the issuer
        std::vector<const Doc*> own;
        for (const auto& [id, d] : model_.docs) {
          if (!d.rect && !d.mirrored && d.issuer == ISSUER && d.environment.empty() &&
              d.quote == 0) {
            own.push_back(&d);
          }
        }
        if (own.empty()) break;
        const Doc& d = *own[steps.pick(own.size())];
        const char letter = d.number[0];
        const std::string number = d.number.substr(1);
        const std::string spellings[] = {utils::lower(std::string(1, letter)),
                                         std::string(1, letter) + " ", full_width(letter)};
        const std::string series = spellings[steps.pick(3)];
        steps.step("issue '" + series + "-" + number + "' beside " + d.number);
        models::Invoice record =
            invoice_of({.total = euros(10000), .number = number, .series = series});
        record.recipient.nif = other_customer(d.customer);
        const std::string names = std::string(1, letter) + "-" + number;
        try {
          const int64_t id =
              store().save_invoice(record, record_hash("H-F" + std::to_string(step)), "");
          model_.docs[id] = {.id = id, .number = series + number, .cents = 10000};
          problem += "the number '" + series + "-" + number + "' was taken beside " + names + "\n";
        } catch (const billing_rule::BillingRefused& refused) {
          if (refused.reason() != "number_taken" ||
              std::string(refused.what()).find("reads as the invoice " + names) ==
                  std::string::npos) {
            problem += "the number '" + series + "-" + number +
                       "' was refused: " + refused.reason() + ": " + refused.what() + "\n";
          }
        }
        break;
      }
      case 33: {  // a rectificative issued to another customer than the document it names
        const Doc& d = model_.docs.at(*target);
        const int64_t part = -(std::llabs(d.cents) / 4);
        const std::string customer = other_customer(d.customer);
        steps.step("rectify " + d.number + " by " + std::to_string(part) + " to " + customer);
        problem += rectify(d.number, part, false, customer);
        break;
      }
      case 34: {  // a pulled invoice rectified by its store, pulled too, or by the head office
        std::vector<const Doc*> pulled;
        for (const auto& [id, d] : model_.docs) {
          if (d.mirrored && !d.rect) pulled.push_back(&d);
        }
        if (pulled.empty()) break;
        const Doc& d = *pulled[steps.pick(pulled.size())];
        // A later version of the invoice bills 33.33 at least: its chain stays above zero.
        if (++rects_of_pulled_[d.id] > 6) break;
        constexpr int64_t PART = -500;
        if (steps.pick(2) == 0) {
          const std::string uid = "q" + std::to_string(++pulled_rects_);
          steps.step("pulled " + uid + " rectifying " + d.number + " by " + std::to_string(PART));
          const json payload = {
              {"issue_date", "2026-03-06"},
              {"invoice_type", "R1"},
              {"issuer_nif", STORE_ISSUER},
              {"invoice_series", "Q"},
              {"invoice_number", uid},
              {"full_invoice_number", "Q-" + uid},
              {"hash_value", "H" + uid},
              {"annulled", 0},
              {"subtotal", euros(PART)},
              {"total_vat", 0.0},
              {"total_amount", euros(PART)},
              {"recipient_nif", d.customer},
              {"recipient_name", "Cliente"},
              {"invoice_data", json{{"issuer", {{"nif", STORE_ISSUER}}},
                                    {"recipient", {{"nif", d.customer}}},
                                    {"invoice_type", "R1"},
                                    {"original_invoice_series", "P"},
                                    {"original_invoice_number", d.number.substr(1)},
                                    {"items", pulled_lines(PART)},
                                    {"subtotal", euros(PART)},
                                    {"total_vat", 0.0},
                                    {"total_amount", euros(PART)}}
                                   .dump()}};
          store().apply_remote_batch({qv::testing::pulled_record("invoices", uid, payload)});
          const json id = value("SELECT id FROM invoices WHERE sync_uid = ?", {uid});
          if (!id.is_number()) {
            problem += "the pulled rectificative " + uid + " is not stored\n";
            break;
          }
          model_.docs[id.get<int64_t>()] = {.id = id.get<int64_t>(),
                                            .rect = true,
                                            .number = "Q" + uid,
                                            .names = d.number,
                                            .issuer = STORE_ISSUER,
                                            .cents = PART,
                                            .mirrored = true,
                                            .customer = d.customer};
          // A pulled rectificative places the quotes' card money again.
          model_.place_all();
          break;
        }
        const std::string customer = steps.pick(3) == 0 ? other_customer(d.customer) : d.customer;
        steps.step("the head office rectifies " + d.number + " by " + std::to_string(PART) +
                   " to " + customer);
        problem += rectify(d.number, PART, false, customer, STORE_ISSUER);
        break;
      }
      case 27:
      case 30: {  // the size check splits the store as it stands, or once settled
        const bool settled = steps.pick(2) == 0;
        const bool posted = steps.pick(4) != 0;
        steps.step(settled ? std::string("collect what is offered, answer every record, ") +
                                 (posted ? "post the ledger, " : "") + "split"
                           : "split");
        if (settled) settle_before_split(posted);
        problem += split(0);
        break;
      }
      case 28: {
        const int nth = 1 + static_cast<int>(steps.pick(12));
        steps.step(
            "collect what is offered, answer every record, post the ledger, split killed "
            "at write " +
            std::to_string(nth));
        settle_before_split(true);
        problem += split(nth);
        break;
      }
      case 29:
      case 31: {  // a rectificative of an archived invoice: the billing rule reads on through it
        std::vector<const Doc*> roots;
        for (const auto& [id, d] : archived_) {
          if (!d.rect && d.issuer == ISSUER && d.environment.empty()) roots.push_back(&d);
        }
        if (roots.empty()) break;
        const Doc& d = *roots[steps.pick(roots.size())];
        const Model all = through_archive();
        const int64_t billed = all.chain_total(all.start(d));
        const int64_t cents = steps.one_of<int64_t>({-billed / 2, -billed, -billed - 100});
        steps.step("rectify archived " + d.number + " billing " + std::to_string(billed) + " by " +
                   std::to_string(cents));
        if (cents >= 0) break;
        problem += rectify(d.number, cents, false, d.customer);
        break;
      }
      case 35:
      case 36:
      case 37: {
        const int64_t base = steps.one_of<int64_t>({100000, 50000});
        const std::string customer = CUSTOMERS[steps.pick(2)];
        steps.step("quote of " + std::to_string(base) + " at 21 % to " + customer);
        problem += make_quote(base, customer);
        break;
      }
      case 38:
      case 39:
      case 40: {  // the card pays part of a quote, all of it, or more
        Quote* q = any_quote(0);
        if (!q) break;
        const int64_t cents = steps.one_of<int64_t>({q->total / 2, q->total, q->total + 28900});
        steps.step("quote " + std::to_string(q->id) + " paid " + std::to_string(cents) +
                   " by card");
        record_card(*budgets_, *q, cents);
        q->reference = card_reference(*q);
        q->card = cents;
        place_quote_money();
        break;
      }
      case 41:
      case 42:
      case 43:
      case 44: {
        Quote* q = any_quote(-1);
        if (!q) break;
        const std::string mode = quote_mode(*q);
        steps.step("convert quote " + std::to_string(q->id) + " " + mode);
        problem += convert_quote(*q, mode);
        break;
      }
      case 45:
      case 46:
      case 47:
      case 48: {  // an invoice of a quote annulled, rectified in part or cancelled in full
        std::vector<int64_t> billing;
        for (const auto& [id, d] : model_.docs) {
          if (d.quote != 0 && !d.annulled) billing.push_back(id);
        }
        if (billing.empty()) break;
        Doc& d = model_.docs.at(billing[steps.pick(billing.size())]);
        const int64_t whole = -model_.chain_total(d);
        switch (steps.pick(3)) {
          case 0:
            steps.step("annul quote " + std::to_string(d.quote) + "'s " + std::to_string(d.id));
            ASSERT_TRUE(store().set_annulled(d.id));
            d.annulled = true;
            place_quote_money();
            break;
          case 1:
            steps.step("rectify quote " + std::to_string(d.quote) + "'s " + d.number + " by " +
                       std::to_string(-(d.cents / 2)));
            problem += rectify(d.number, -(d.cents / 2), false);
            break;
          default:
            steps.step("cancel quote " + std::to_string(d.quote) + "'s " + d.number + " by " +
                       std::to_string(whole));
            if (whole < 0) problem += rectify(d.number, whole, true);
            break;
        }
        break;
      }
      case 49:
      case 50: {  // a conversion and the poller's payment of one quote, each in its own process
        Quote* q = any_quote(0);
        if (!q) break;
        const std::string mode = quote_mode(*q);
        const std::string expected = refusal(*q, mode);
        const int64_t cents = steps.one_of<int64_t>({q->total / 2, q->total});
        steps.step("convert quote " + std::to_string(q->id) + " " + mode + " while the card pays " +
                   std::to_string(cents));
        const Quote before = *q;
        qv::testing::run_forked_workers(2, 1, [&](int worker, int) {
          auto elsewhere = std::make_shared<StorageService>(db_file());
          const CollectionService placing(elsewhere);
          const std::unique_ptr<BudgetService> service = quote_service(elsewhere, placing);
          if (worker == 0) {
            std::ofstream(root() / "conversion.txt") << convert(*service, before, mode).message;
          } else {
            record_card(*service, before, cents);
          }
        });
        q->reference = card_reference(*q);
        q->card = cents;
        const json slot = store().get_budget(
            q->id)[mode == "initial" ? "initial_invoice_id" : "final_invoice_id"];
        const bool made =
            slot.is_number_integer() &&
            slot.get<int64_t>() != (mode == "initial" ? before.deposit : before.final);
        const std::string refused = qv::testing::read_file(root() / "conversion.txt");
        if (made != expected.empty() && !(!made && mode_moved(refused))) {
          problem += "the " + mode + " conversion beside the card payment was " +
                     (made ? "taken" : "refused: " + refused) + "\n";
        }
        if (made) {
          problem += converted(*q, mode, slot.get<int64_t>());
        } else {
          place_quote_money();
        }
        break;
      }
      case 51: {  // another installation's quote, paid by card there, pulled from the hub
        const std::string uid = "bq" + std::to_string(++quotes_pulled_);
        steps.step("pulled quote " + uid + " paid by card");
        const json payload = {{"series", "PRES-B"},
                              {"budget_number", uid},
                              {"issue_date", "2026-03-05"},
                              {"customer_name", "Cliente"},
                              {"customer_nif", CUSTOMERS[steps.pick(2)]},
                              {"status", "approved"},
                              {"items_json", json::array().dump()},
                              {"subtotal", 500.0},
                              {"iva_total", 105.0},
                              {"total_amount", 605.0},
                              {"stripe_paid_at", "2026-03-05T10:00:00"},
                              {"stripe_paid_amount", 605.0},
                              {"stripe_payment_ref", "pib_" + uid}};
        store().apply_remote_batch({qv::testing::pulled_record("budgets", uid, payload)});
        if (value("SELECT COUNT(*) FROM budgets WHERE sync_uid = ?", {uid}) != 1) {
          problem += "the pulled quote " + uid + " is not stored\n";
        }
        place_quote_money();
        break;
      }
      case 52: {  // an invoice of a quote annulled by an annulment record the agency answers later
        // One whose environment or number (to Z-...) another program moved is left out.
        std::vector<int64_t> billing;
        for (const auto& [id, d] : model_.docs) {
          if (d.quote != 0 && !d.annulled && d.environment.empty() && !d.number.starts_with("Z")) {
            billing.push_back(id);
          }
        }
        if (billing.empty()) break;
        Doc& d = model_.docs.at(billing[steps.pick(billing.size())]);
        steps.step("annulment record of quote " + std::to_string(d.quote) + "'s " +
                   std::to_string(d.id));
        std::string expected;
        for (const Doc* r : model_.below(d)) {
          if (!r->annulled) expected = "already_rectified";
        }
        const json answer = invoices_->annul_invoice(d.id, models::SystemInfo{});
        const std::string reason = answer.value("reason", "");
        if (answer["success"] != true) {
          if (reason != expected && !mode_moved(reason)) {
            problem += "the annulment of " + std::to_string(d.id) + " answered " + answer.dump() +
                       ", model " + (expected.empty() ? "taken" : expected) + "\n";
          }
          break;
        }
        if (!expected.empty())
          problem += "the annulment of " + std::to_string(d.id) + " was taken (" + expected + ")\n";
        const int64_t record =
            value("SELECT MAX(id) FROM invoices WHERE invoice_type = 'ANUL'").get<int64_t>();
        // Sent to the agency, which answers it later.
        exec("UPDATE invoices SET aeat_status = 'pending' WHERE id = ?", {record});
        model_.annulments[record] = {
            .invoice = d.id, .awaited = true, .number = d.number, .environment = d.environment};
        d.annulled = true;
        place_quote_money();
        break;
      }
      case 53:
      case 54: {  // the agency answers a rectificative or an annulment of a quote's invoice
        std::vector<int64_t> records;
        for (const auto& [id, d] : model_.docs) {
          if (d.rect && !d.mirrored && !d.accepted && model_.start(d).quote != 0) {
            records.push_back(id);
          }
        }
        // An annulment finds its invoice by number and environment: one whose invoice another
        // program moved since is left out.
        for (const auto& [id, a] : model_.annulments) {
          const Doc& d = model_.docs.at(a.invoice);
          if (!a.accepted && d.environment.empty() && !d.number.starts_with("Z")) {
            records.push_back(id);
          }
        }
        if (records.empty()) break;
        const int64_t id = records[steps.pick(records.size())];
        const bool annulment = model_.annulments.contains(id);
        const bool awaits =
            annulment ? !model_.annulments.at(id).refused : !model_.docs.at(id).refused;
        // Refused, refused as a whole, accepted, accepted with errors; "Error" (the queue settles
        // it later) only while the record awaits its answer.
        const char* answers[] = {"Rechazado: 1100", "Incorrecto", "Correcto", "AceptadoConErrores",
                                 "Error"};
        const std::size_t picked = steps.pick(awaits ? 5 : 4);
        const std::string status = answers[picked];
        steps.step("answer " + status + " to quote " +
                   std::to_string(annulment ? model_.docs.at(model_.annulments.at(id).invoice).quote
                                            : model_.start(model_.docs.at(id)).quote) +
                   "'s " + (annulment ? "annulment " : "rectificative ") + std::to_string(id));
        ASSERT_TRUE(store().update_aeat_status(id, status)) << steps.history();
        const bool refused = picked < 2;
        const bool accepted = picked == 2 || picked == 3;
        if (annulment) {
          model_.answer_annulment(id, refused, accepted, !refused && !accepted);
        } else {
          Doc& r = model_.docs.at(id);
          r.refused = refused;
          r.accepted = accepted;
          r.awaited = !refused && !accepted;
        }
        // Placed again right after the answer is stored, with no other act.
        model_.place_all();
        break;
      }
      default: {
        if (!invoice) break;
        steps.step("guard " + std::to_string(*invoice));
        problem += guard(*invoice);
        break;
      }
    }
    problem += divergences();
    ASSERT_EQ(problem, "") << steps.history();
  }
  // Collecting what the lists offer leaves each customer's account with what no chain takes.
  for (const auto& [id, d] : model_.docs) {
    if (model_.offered(d)) collect(id, model_.owed(id).outstanding());
  }
  ASSERT_EQ(divergences(), "") << steps.history();
}

using AmountOwedRoads = AmountOwedSequence;

// Another program writes an invoice's total or issuer column alone, its data left as it was:
// every road that offers it reads the columns the detail reads.
TEST_F(AmountOwedRoads, EveryRoadReadsTheColumnsAnotherProgramWrote) {
  struct Case {
    const char* name;
    const char* sql;
    int64_t owed;  // cents, after a payment of 10.00
    const char* issuer;
  };
  const Case cases[] = {
      {"total raised", "UPDATE invoices SET total_amount = 150 WHERE id = ?", 14000, ISSUER},
      {"total lowered", "UPDATE invoices SET total_amount = 100 WHERE id = ?", 9000, ISSUER},
      {"total as text", "UPDATE invoices SET total_amount = '60.50' WHERE id = ?", 5050, ISSUER},
      {"issuer moved", "UPDATE invoices SET issuer_nif = 'B99999999' WHERE id = ?", 11100,
       "B99999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issue(12100, true);
    const int64_t id = model_.docs.rbegin()->first;
    collect(id, 1000);
    exec(c.sql, {id});
    std::map<std::string, int64_t> read;
    read["detail"] = cents_of(collections().outstanding("invoice", id)["outstanding"]);
    read["outstanding_amounts"] =
        std::llround(collections().outstanding_amounts({id}).at(id) * 100);
    for (const char* issuer : {ISSUER, "B99999999"}) {
      for (const OpenInvoiceBrief& row : collections().open_invoice_briefs(issuer)) {
        if (row.id == id)
          read[std::string("briefs of ") + issuer] = std::llround(row.outstanding * 100);
      }
    }
    for (const json& row : collections().open_invoices(c.issuer)) {
      if (row["db_id"] == id) {
        read["open_invoices"] = cents_of(row["outstanding"]);
        read["open_invoices total"] = cents_of(row["total_amount"]) - 1000;
      }
    }
    for (const json& row : collections().open_invoice_page(0, std::nullopt, {}, "").invoices) {
      if (row["db_id"] == id) read["open_invoice_page"] = cents_of(row["outstanding"]);
    }
    for (const json& row : reconciliation_->open_rows().rows) {
      if (row["invoice_id"] == id && row["issuer_nif"] == c.issuer) {
        read["reconciliation"] = cents_of(row["outstanding"]);
        read["reconciliation total"] = cents_of(row["total"]) - 1000;
      }
    }
    const std::map<std::string, int64_t> expected = {
        {"detail", c.owed},
        {"outstanding_amounts", c.owed},
        {std::string("briefs of ") + c.issuer, c.owed},
        {"open_invoices", c.owed},
        {"open_invoices total", c.owed},
        {"open_invoice_page", c.owed},
        {"reconciliation", c.owed},
        {"reconciliation total", c.owed},
    };
    EXPECT_EQ(read, expected);
    exec("DELETE FROM payments");
    exec("UPDATE invoices SET annulled = 1");
    model_.docs.clear();
    model_.payments.clear();
  }
}

// A rectificative the agency refused owes nothing of its own, and its invoice owes as if it
// were not there, on every road; collecting what is offered leaves the account as the ledger
// posts it.
TEST_F(AmountOwedRoads, ARefusedRectificativeOwesNothingAndLeavesItsChainAlone) {
  struct Case {
    const char* name;
    int64_t cents;
    bool in_full;
  };
  const Case cases[] = {
      {"by differences", -10000, false},
      {"adding", 3333, false},
      {"in full", -12100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issue(12100, true);
    const int64_t invoice = model_.docs.rbegin()->first;
    ASSERT_EQ(rectify(model_.docs.at(invoice).number, c.cents, c.in_full), "");
    const int64_t rect = model_.docs.rbegin()->first;
    ASSERT_TRUE(store().update_aeat_status(rect, "Rechazado: 1100"));
    model_.docs.at(rect).refused = true;
    EXPECT_EQ(cents_of(collections().outstanding("invoice", rect)["outstanding"]), 0);
    EXPECT_EQ(cents_of(collections().outstanding("invoice", invoice)["outstanding"]), 12100);
    EXPECT_EQ(divergences(), "");
    collect(invoice, 12100);
    EXPECT_EQ(divergences(), "");
  }
}

// The customer's account follows the agency's answers to a rectificative of -100.00: a refused
// one's entry is taken back, so collecting what the detail then offers leaves the account at
// zero; an accepted one keeps its entry; one corrected after the refusal, resent and accepted
// is posted again.
TEST_F(AmountOwedRoads, TheCustomersAccountFollowsTheAnswersToARectificative) {
  struct Case {
    const char* name;
    bool refused;
    bool resent;
    int64_t offered;  // the invoice's detail after the answers
  };
  const Case cases[] = {
      {"refused", true, false, 12100},
      {"accepted", false, false, 2100},
      {"refused, then corrected, resent and accepted", true, true, 2100},
  };
  const auto customer = [&] {
    return value(
               "SELECT COALESCE(SUM(debit_cents - credit_cents), 0) FROM ledger_lines WHERE "
               "account_code = '430'")
        .get<int64_t>();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = customer();
    issue(12100, false);
    const int64_t invoice = model_.docs.rbegin()->first;
    const std::string names = model_.docs.at(invoice).number;
    ASSERT_EQ(rectify(names, -10000, false), "");
    const int64_t rect = model_.docs.rbegin()->first;
    ledger_->drain();
    ASSERT_TRUE(store().update_aeat_status(rect, c.refused ? "Rechazado: 1100" : "Correcto"));
    model_.docs.at(rect).refused = c.refused;
    if (c.resent) {
      const std::string number = std::to_string(rects_);
      store().replace_rejected_record(rect, rectificative_record(number, -10000, names, false),
                                      "H-R" + number + "-resent", "", "<x/>", std::nullopt);
      ASSERT_TRUE(store().update_aeat_status(rect, "Correcto"));
      model_.docs.at(rect).refused = false;
    }
    const int64_t offered = cents_of(collections().outstanding("invoice", invoice)["outstanding"]);
    EXPECT_EQ(offered, c.offered);
    ledger_->drain();
    EXPECT_EQ(customer() - before, offered);
    collect(invoice, offered);
    ledger_->drain();
    EXPECT_EQ(customer() - before, 0);
    EXPECT_EQ(divergences(), "");
  }
  EXPECT_EQ(value("SELECT SUM(debit_cents) - SUM(credit_cents) FROM ledger_lines"), 0);
}

// An invoice of 12.10 paid 13.50: a refund of the 1.40 asked as money going out, or as a
// negative transfer, is refused naming the row that records it, and nothing moves (the detail,
// the ledger and the customer's account stay at what it was overpaid); that row, a negative
// amount with the reversal method, settles the invoice on every road and leaves the account at
// zero. Control: a payment asked in the invoice's own direction is booked as ever.
TEST_F(AmountOwedRoads, ARefundOfAnOverpaymentIsBookedItsOwnWayOrRefusedNamingItsRoad) {
  issue(1210, false);
  const int64_t id = model_.docs.rbegin()->first;
  const json in = payments().record_payment(
      {.source_type = "invoice", .source_id = id, .amount = 13.50, .method = "transfer",
       .direction = "in"});
  ASSERT_EQ(in["ok"], true) << in;
  model_.payments[in["id"].get<int64_t>()] = {id, 1350};
  ASSERT_EQ(divergences(), "");
  ASSERT_EQ(cents_of(collections().outstanding("invoice", id)["outstanding"]), -140);
  const json road = {{"amount", -1.40}, {"method", "reversal"}};
  struct Case {
    const char* name;
    PaymentEntry entry;
    const char* reason;
  };
  const Case refused[] = {
      {"out", {.amount = 1.40, .method = "transfer", .direction = "out"}, "invalid_direction"},
      {"OUT", {.amount = 1.40, .method = "transfer", .direction = "OUT"}, "invalid_direction"},
      {"a negative transfer", {.amount = -1.40, .method = "transfer"}, "invalid_amount"},
  };
  for (Case c : refused) {
    SCOPED_TRACE(c.name);
    c.entry.source_type = "invoice";
    c.entry.source_id = id;
    const json answer = payments().record_payment(c.entry);
    EXPECT_EQ(answer, (json{{"ok", false}, {"reason", c.reason}, {"refund", road}}));
    EXPECT_EQ(divergences(), "");
  }
  const json refund = payments().record_payment({.source_type = "invoice",
                                                 .source_id = id,
                                                 .amount = road["amount"],
                                                 .method = road["method"]});
  ASSERT_EQ(refund["ok"], true) << refund;
  model_.payments[refund["id"].get<int64_t>()] = {id, -140};
  EXPECT_EQ(cents_of(collections().outstanding("invoice", id)["outstanding"]), 0);
  EXPECT_EQ(divergences(), "");
  EXPECT_EQ(value("SELECT COALESCE(SUM(debit_cents - credit_cents), 0) FROM ledger_lines WHERE "
                  "account_code = '430'"),
            0);
}

// Another program writes a type on a rectificative in full: one that is no rectificative's by the
// chains' rule (another case, an invoice's) leaves the chain, whose invoice owes its total again
// on every road and in the receivables; another rectificative's type (the control) keeps it.
TEST_F(AmountOwedRoads, ARectificativesTypeRewrittenMovesItsChainOnEveryRoad) {
  for (const char* type : {"r1", "F1", "R4"}) {
    SCOPED_TRACE(type);
    issue(12100, false);
    const int64_t invoice = model_.docs.rbegin()->first;
    ASSERT_EQ(rectify(model_.docs.at(invoice).number, -12100, true), "");
    const int64_t rect = model_.docs.rbegin()->first;
    ASSERT_EQ(divergences(), "");
    exec("UPDATE invoices SET invoice_type = ? WHERE id = ?", {type, rect});
    model_.docs.at(rect).rect = type[0] == 'R';
    EXPECT_EQ(divergences(), "");
  }
}

// Another process writes a refusal and drains its ledger, killed at any write of either after its
// start: the answer lands with its queued posting or not at all, the reversal lands once or not
// at all, and the drain here, run twice, leaves the account as the stored answer says.
TEST_F(AmountOwedRoads, ARefusalAndItsDrainCutShortLeaveTheAccountAsTheStoredAnswerSays) {
  // From the answer's first write to past the drain's commit.
  for (int nth = 1; nth <= 40; nth += 3) {
    SCOPED_TRACE(nth);
    issue(12100, false);
    const int64_t invoice = model_.docs.rbegin()->first;
    ASSERT_EQ(rectify(model_.docs.at(invoice).number, -10000, false), "");
    const int64_t rect = model_.docs.rbegin()->first;
    ASSERT_EQ(divergences(), "");
    const fs::path started = root() / "store" / ("started" + std::to_string(nth));
    // The store's writes are counted once the child's start is over.
    const auto counted = [started, seen = std::make_shared<bool>(false)](const std::string& name) {
      if (name == started.filename().string()) *seen = true;
      return *seen && name.starts_with("invoices.db");
    };
    qv::testing::run_until(
        {root() / "store"},
        {.label = "store write after the start", .mask = IN_MODIFY, .matches = counted, .nth = nth},
        [&] {
          StorageService elsewhere(db_file());
          LedgerService books(elsewhere);
          register_all(books);
          std::ofstream(started) << "started";
          elsewhere.update_aeat_status(rect, "Rechazado: 1100");
          books.drain();
        });
    model_.docs.at(rect).refused =
        value("SELECT aeat_status FROM invoices WHERE id = ?", {rect}) == "Rechazado: 1100";
    EXPECT_EQ(divergences(), "");
    EXPECT_EQ(ledger_->drain(), json::object());
    collect(invoice, model_.owed(invoice).outstanding());
    EXPECT_EQ(divergences(), "");
  }
  EXPECT_EQ(value("SELECT SUM(debit_cents) - SUM(credit_cents) FROM ledger_lines"), 0);
}

// A refused rectificative corrected and sent again to another customer than its invoice's is
// refused naming both, and stays as it was; sent to the invoice's customer it stands. Either way
// each customer's account holds what the roads offer that customer.
TEST_F(AmountOwedRoads, ACorrectionToAnotherCustomerIsRefused) {
  for (const char* customer : CUSTOMERS) {
    const bool another = customer != std::string(CUSTOMERS[0]);
    SCOPED_TRACE(another ? "another customer" : "the invoice's customer (control)");
    issue(12100, false);
    const int64_t invoice = model_.docs.rbegin()->first;
    const std::string names = model_.docs.at(invoice).number;
    ASSERT_EQ(rectify(names, -10000, false), "");
    const int64_t rect = model_.docs.rbegin()->first;
    ASSERT_TRUE(store().update_aeat_status(rect, "Rechazado: 1100"));
    model_.docs.at(rect).refused = true;
    const std::string number = std::to_string(rects_);
    std::string reason;
    try {
      store().replace_rejected_record(rect,
                                      rectificative_record(number, -10000, names, false, customer),
                                      "H-R" + number + "-resent", "", "<x/>", std::nullopt);
      model_.docs.at(rect).refused = false;
    } catch (const billing_rule::BillingRefused& refused) {
      reason = refused.reason();
      EXPECT_NE(std::string(refused.what()).find(CUSTOMERS[1]), std::string::npos)
          << refused.what();
    }
    EXPECT_EQ(reason, another ? "other_customer" : "");
    EXPECT_EQ(value("SELECT recipient_nif FROM invoices WHERE id = ?", {rect}),
              another ? CUSTOMERS[0] : customer);
    EXPECT_EQ(divergences(), "");
    collect(invoice, model_.owed(invoice).outstanding());
    EXPECT_EQ(divergences(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, AmountOwedSequence, ::testing::Range(1, 40));
INSTANTIATE_TEST_SUITE_P(QuoteSeeds, AmountOwedSequence, ::testing::Range(QUOTE_SEEDS, 117));

}  // namespace
}  // namespace qv::services::testing
