// The rule every act that changes what an invoice or a quote bills is held to, inside the
// transaction that stores the act, its writes done: the standing invoices derived from one quote
// on every road (its conversions, its delivery notes, its proforma), each with every
// rectificative in its chain, bill no more than the quote, and no invoice's chain
// bills past zero (a positive invoice's never below zero, a negative one's never above). An
// invoice with standing rectificatives, of either sign, is not annulled on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/decimal.h"
#include "utils/json_fwd.h"

namespace qv::models {
struct Invoice;
}

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::billing_rule {

// An invoice the act stored, as its writer holds it: its total is computed from it instead of
// from the data stored of it.
struct HeldInvoice {
  int64_t id = 0;
  const models::Invoice* invoice = nullptr;
};

// What the act being checked changed.
struct Act {
  std::vector<int64_t> stored;    // invoices it stored or corrected: not standing before it
  std::vector<int64_t> annulled;  // invoices it annulled: standing before it
  std::vector<HeldInvoice> held;  // of those, the ones its writer holds
};

// The way a figure breaks its bound: past it upward (a quote's ceiling, a negative invoice's
// zero) or downward (a positive invoice's zero).
enum class Bound { upper, lower };

struct Billed {
  utils::Decimal now;    // before the act, each record as it stands
  utils::Decimal after;  // with it
  // The same at the worst toward the bound the agency's answers to the records it has not
  // answered yet could make them: a rectificative it may refuse, own or pulled from another
  // installation, counts only where it takes the figure toward the bound, as does an invoice
  // annulled only by own annulments it may refuse.
  utils::Decimal worst_now;
  utils::Decimal worst_after;
  // The numbers of the rectificatives the worst case takes as refused, and of the records whose
  // annulments it takes as refused.
  std::vector<std::string> refused;
  std::vector<std::string> refused_annulments;
};

// The total of the stored invoice data `invoice_data`, as the rule reads what an invoice bills;
// zero for data that is no invoice.
utils::Decimal data_total(const std::string& invoice_data);

// What the standing invoices derived from the quote `budget_id` (its deposit and its final or
// full invoice, the invoices of the delivery notes made from it, and those derived from the
// proforma made from it), each with every rectificative in its chain, bill now and after the act;
// an invoice of the notes of several quotes counts toward each by the share of its notes' totals
// made from it.
struct QuoteBilling {
  std::string quote;  // its full number
  // The most they may bill, kept by its conversions and by the notes and proforma made from it;
  // none before the first of them.
  std::optional<utils::Decimal> ceiling;
  Billed billed;  // its worst case upward
  // An invoice derived from it is stored.
  bool converted = false;
};
QuoteBilling quote_billing(utils::sqlite::Connection& conn, int64_t budget_id, const Act& act);

// Why the act breaks the rule: `reason` is over_quote (the message names the quote, its total
// and what its invoices already bill), past_zero (names the invoice and what its chain bills)
// or already_rectified (an annulment of an invoice whose rectificatives stand). None when it
// keeps it. A figure already past its bound before the act refuses only an act that takes it
// further. Each holds as well whatever the agency answers to the records in the chain that it
// has not answered yet (a rectificative it may refuse, own or another installation's, an own
// annulment it may refuse): an act that
// would break it at the worst of those answers is refused until the agency answers, naming them.
// The act's own records count as standing.
struct Refusal {
  std::string reason;
  std::string message;
  // The records it names (quote, invoice, rectificatives), and of those the own records whose
  // answer the agency has not given yet that it waits on: the act goes through once the agency
  // answers them as it is likely to.
  std::vector<std::string> records = {};
  std::vector<std::string> awaiting = {};
  // The figures its message gives, by name, for the page's and the agent's words.
  std::map<std::string, std::string> values = {};
};
std::optional<Refusal> refusal(utils::sqlite::Connection& conn, const Act& act);

// The quote rule's refusal of an invoice not stored yet that would add `added` to what the quote
// `budget_id` bills, as refusal() would refuse it once stored: what an act's approval card is
// checked with. None when it would keep the rule, or the quote keeps no ceiling yet.
std::optional<Refusal> addition_refusal(utils::sqlite::Connection& conn, int64_t budget_id,
                                        const utils::Decimal& added);
// The same for an invoice of the delivery notes `note_ids` totalling `total`: toward each quote
// (or the quote of a proforma) its notes were made from, the share of the notes' totals that
// are its.
std::optional<Refusal> notes_refusal(utils::sqlite::Connection& conn,
                                     const std::vector<int64_t>& note_ids,
                                     const utils::Decimal& total);

// The refusal as a map {reason, message, records, awaiting, values}, carried in the answers of
// the services that turn it into a failure.
json to_json(const Refusal& refusal);
// The refusal back from that map; what it lacks stays empty.
Refusal from_json(const json& map);

class BillingRefused : public std::runtime_error {
 public:
  explicit BillingRefused(Refusal refusal)
      : std::runtime_error(refusal.message), refusal_(std::move(refusal)) {}
  const std::string& reason() const { return refusal_.reason; }
  const Refusal& refusal() const { return refusal_; }

 private:
  Refusal refusal_;
};

// refusal(), thrown as BillingRefused, so the transaction it runs in stores nothing.
void enforce(utils::sqlite::Connection& conn, const Act& act);

// An edit of the quote `budget_id` taking its own total from `before` to `after`: refused as
// over_quote (BillingRefused, naming the quote, what it would total and what its standing
// invoices bill) when it lowers the quote below what they bill, or could bill at the worst of the
// agency's answers to the records among them it has not answered yet. Answers the most they may
// bill once it is stored, moved by as much as the total, for the quote to keep; none when it keeps
// none (nothing derived from it yet, or converted before ceilings were kept).
std::optional<utils::Decimal> enforce_quote_edit(utils::sqlite::Connection& conn, int64_t budget_id,
                                                 const utils::Decimal& before,
                                                 const utils::Decimal& after);

// The refusal already_rectified of an annulment of the invoice `invoice_id` that rectificatives
// the agency did not reject and that are not annulled name; none when none does.
std::optional<Refusal> standing_rectificatives(utils::sqlite::Connection& conn, int64_t invoice_id);

// Keeps `ceiling`, the quote's total as its invoices carry it, as the most they may bill.
void keep_ceiling(utils::sqlite::Connection& conn, int64_t budget_id,
                  const utils::Decimal& ceiling);

// The ceiling of every quote converted before ceilings were kept and finished since (its
// final or full invoice stored): that invoice's total and what its deposit still bills.
void fill_ceilings(utils::sqlite::Connection& conn);

}  // namespace qv::services::billing_rule
