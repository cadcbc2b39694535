#include "services/store/billing_rule.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "models/budget.h"
#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "services/store/archived_records.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/record_answers.h"
#include "services/store/rectification_chains.h"
#include "services/store/storage_row_values.h"
#include "utils/json_text.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services::billing_rule {

using storage_rows::text_or_empty;
using utils::Decimal;
using utils::sqlite::Connection;

namespace {

// A stored invoice as the rule reads it; its total is computed when first asked, from the
// invoice its writer holds or else from its data. One a split archived has its archived row's id
// negated and its total kept.
struct Stored {
  int64_t id = 0;
  std::string issuer_nif;
  std::string environment;
  std::string number;
  std::string number_key;
  std::string corrects_key;
  bool annulled = false;
  std::string data;
  const models::Invoice* held = nullptr;
  // Annulled only by annulments the agency has not answered yet.
  bool annulment_awaited = false;
  // A rectificative the agency has not answered yet, own or pulled from another installation
  // (whose answer comes with a later version of it).
  bool awaited = false;

  mutable std::optional<Decimal> computed_total;

  const Decimal& total() const {
    if (!computed_total && held != nullptr) computed_total = models::invoice_figures(*held).total;
    if (!computed_total) computed_total = data_total(data);
    return *computed_total;
  }
};

Stored archived_stored(const archived_records::Record& record) {
  Stored stored{-record.id,        record.issuer_nif,   record.environment, record.number,
                record.number_key, record.corrects_key, record.annulled};
  stored.computed_total = record.total;
  return stored;
}

// A record's status that the agency may still answer either way.
constexpr std::string_view UNANSWERED_SQL =
    "(COALESCE(aeat_status, '') IN ('pending', 'Unknown') OR aeat_status LIKE 'Error%')";

// Whether the own invoice `id` is annulled by annulments the agency has not answered yet alone:
// one of them awaits its answer and none stands answered. Each is found by the invoice's own key
// (issuer, full number, environment) in the index of annulment records, whatever the issuer holds.
bool annulment_awaited(Connection& conn, int64_t id) {
  const std::string annulments =
      "SELECT 1 FROM invoices a WHERE a.invoice_type = 'ANUL' AND a.issuer_nif = i.issuer_nif AND "
      "a.full_invoice_number = i.full_invoice_number AND a.environment = i.environment AND "
      "a.origin_device_id = ''";
  const std::string unanswered(UNANSWERED_SQL);
  return !conn.query_one("SELECT 1 FROM invoices i WHERE i.id = ? AND i.origin_device_id = '' AND "
                         "EXISTS (" +
                             annulments + " AND " + unanswered + ") AND NOT EXISTS (" + annulments +
                             " AND NOT " + unanswered + not_rejected_sql() + ")",
                         {id})
              .is_null();
}

std::optional<Stored> load(Connection& conn, int64_t id, const Act& act = {}) {
  if (id < 0) {
    const std::optional<archived_records::Record> record = archived_records::by_id(conn, -id);
    if (!record) return std::nullopt;
    return archived_stored(*record);
  }
  const json row = conn.query_one(
      "SELECT issuer_nif, environment, full_invoice_number, number_key, corrects_key, annulled, "
      "invoice_data, " +
          std::string(rectification_chains::RECTIFICATIVE_SQL) + " AND " +
          std::string(UNANSWERED_SQL) + " FROM invoices WHERE id = ? AND invoice_type != 'ANUL'",
      {id});
  if (row.is_null()) return std::nullopt;
  if (row[3].is_null()) {
    reference_keys::fill(conn, id);
    return load(conn, id, act);
  }
  const auto held = std::find_if(act.held.begin(), act.held.end(),
                                 [id](const HeldInvoice& one) { return one.id == id; });
  Stored stored{id,
                text_or_empty(row[0]),
                text_or_empty(row[1]),
                text_or_empty(row[2]),
                text_or_empty(row[3]),
                text_or_empty(row[4]),
                utils::truthy(row[5]),
                text_or_empty(row[6]),
                held == act.held.end() ? nullptr : held->invoice};
  stored.annulment_awaited = stored.annulled && annulment_awaited(conn, id);
  stored.awaited = utils::truthy(row[7]);
  return stored;
}

bool holds(const std::vector<int64_t>& ids, int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The invoice's total added to what stands now and after the act, and to the worst the agency's
// answers to the records it has not answered yet could make of them toward `bound`: an awaited
// rectificative may be refused and bill nothing, an invoice annulled only by awaited annulments
// may bill again. The act's own records stand.
void add(Billed& billed, const Stored& invoice, const Act& act, Bound bound) {
  const bool annulled_by_act = holds(act.annulled, invoice.id);
  const bool new_by_act = holds(act.stored, invoice.id);
  struct Answer {
    bool now = false;
    bool after = false;
    std::vector<std::string>* named = nullptr;  // where the worst case naming it lists it
  };
  const Answer standing{annulled_by_act || (!invoice.annulled && !new_by_act), !invoice.annulled};
  std::vector<Answer> answers = {standing};
  if (invoice.annulment_awaited && !annulled_by_act) {
    answers.push_back({true, true, &billed.refused_annulments});
  }
  if (invoice.awaited && !new_by_act) answers.push_back({false, false, &billed.refused});
  const Decimal toward = bound == Bound::upper ? invoice.total() : -invoice.total();
  const auto worse = [&](const Answer& a, const Answer& b) {
    const Decimal a_after = a.after ? toward : Decimal();
    const Decimal b_after = b.after ? toward : Decimal();
    if (a_after != b_after) return a_after > b_after;
    return (a.now ? toward : Decimal()) < (b.now ? toward : Decimal());
  };
  const Answer worst = *std::min_element(answers.begin(), answers.end(), worse);
  if (standing.now) billed.now += invoice.total();
  if (standing.after) billed.after += invoice.total();
  if (worst.now) billed.worst_now += invoice.total();
  if (worst.after) billed.worst_after += invoice.total();
  if (worst.named != nullptr) worst.named->push_back(invoice.number);
}

void add(Billed& billed, const Billed& more) {
  billed.now += more.now;
  billed.after += more.after;
  billed.worst_now += more.worst_now;
  billed.worst_after += more.worst_after;
  billed.refused.insert(billed.refused.end(), more.refused.begin(), more.refused.end());
  billed.refused_annulments.insert(billed.refused_annulments.end(), more.refused_annulments.begin(),
                                   more.refused_annulments.end());
}

std::string listed(const std::vector<std::string>& numbers) {
  std::string out;
  for (const std::string& number : numbers) out += (out.empty() ? "" : ", ") + number;
  return out;
}

// ", should the agency refuse the rectificative R, the annulment of X, Y, which it has not
// answered yet": the answers the worst case takes.
std::string if_refused(const Billed& billed) {
  std::string records;
  if (!billed.refused.empty()) {
    records = (billed.refused.size() == 1 ? "the rectificative " : "the rectificatives ") +
              listed(billed.refused);
  }
  if (!billed.refused_annulments.empty()) {
    records += (records.empty() ? "" : " and ") + std::string("the annulment of ") +
               listed(billed.refused_annulments);
  }
  return ", should the agency refuse " + records + ", which it has not answered yet";
}

// The refusal waits on the records the worst case takes as refused: they are named too.
Refusal awaited(Refusal refusal, const Billed& billed) {
  refusal.awaiting = billed.refused;
  refusal.awaiting.insert(refusal.awaiting.end(), billed.refused_annulments.begin(),
                          billed.refused_annulments.end());
  refusal.records.insert(refusal.records.end(), refusal.awaiting.begin(), refusal.awaiting.end());
  refusal.values["records"] = listed(refusal.awaiting);
  return refusal;
}

std::vector<rectification_chains::Rectificative> below(Connection& conn, const Stored& invoice) {
  return rectification_chains::below(conn, invoice.issuer_nif, invoice.environment,
                                     invoice.number_key, true);
}

// What the invoice and the rectificatives `found` below it bill.
Billed chain_billed(Connection& conn, const Stored& invoice,
                    const std::vector<rectification_chains::Rectificative>& found, const Act& act,
                    Bound bound) {
  Billed billed;
  // The chain's first record counts by its own figures whatever the agency answers it, as one it
  // refused does.
  Stored first = invoice;
  first.awaited = false;
  add(billed, first, act, bound);
  for (const rectification_chains::Rectificative& one : found) {
    if (const std::optional<Stored> stored = load(conn, one.id, act)) {
      add(billed, *stored, act, bound);
    }
  }
  return billed;
}

// The invoice, the one it corrects, the one that one corrects..., up to the first of the chain.
std::vector<Stored> path_up(Connection& conn, Stored invoice, const Act& act) {
  std::vector<Stored> path;
  std::set<int64_t> seen;
  while (seen.insert(invoice.id).second) {
    path.push_back(invoice);
    if (invoice.corrects_key.empty()) break;
    const std::optional<rectification_chains::Named> named =
        rectification_chains::named_through_archive(conn, invoice.issuer_nif, invoice.environment,
                                                    invoice.corrects_key);
    if (!named) break;
    std::optional<Stored> above = load(conn, named->id, act);
    if (!above) break;
    invoice = std::move(*above);
  }
  return path;
}

// A budget's full number as SQL over the budgets row `b`, as models::Budget writes it.
constexpr std::string_view BUDGET_NUMBER_SQL =
    "CASE WHEN COALESCE(b.series, '') = '' THEN b.budget_number ELSE b.series || '-' || "
    "b.budget_number END";

std::vector<int64_t> first_column(Connection& conn, const std::string& sql,
                                  const utils::sqlite::Params& params) {
  std::vector<int64_t> ids;
  for (const json& row : conn.execute(sql, params).rows) {
    if (row[0].is_number_integer()) ids.push_back(row[0].get<int64_t>());
  }
  return ids;
}

// The budgets an invoice bills directly: by their links, or through the delivery notes made from
// them that it invoices.
std::vector<int64_t> budgets_billed_by(Connection& conn, int64_t invoice_id) {
  return first_column(conn,
                      "SELECT id FROM budgets WHERE initial_invoice_id = ?1 UNION SELECT id FROM "
                      "budgets WHERE final_invoice_id = ?1 UNION SELECT source_id FROM "
                      "sales_notes WHERE invoice_id = ?1 AND source_type IN ('budget', "
                      "'proforma') AND source_id IS NOT NULL",
                      {invoice_id});
}

// The quote a proforma was made from: the one that names it as its derived document.
std::vector<int64_t> made_from(Connection& conn, int64_t budget_id) {
  return first_column(conn,
                      "SELECT q.id FROM budgets b JOIN budgets q ON q.derived_ref = " +
                          std::string(BUDGET_NUMBER_SQL) +
                          " AND q.derived_ref != '' AND q.id != b.id WHERE b.id = ? AND "
                          "b.doc_kind = 'proforma'",
                      {budget_id});
}

// The invoices derived from the budget `budget_id`, each once: its deposit and final or full
// invoice, the invoices of the delivery notes made from it, and those of the proforma made from
// it; and the budgets they derive through (it and its proforma).
struct Derived {
  std::vector<int64_t> invoices;
  std::set<int64_t> budgets;
  std::set<int64_t> direct;  // the invoices their links name
};
Derived derived_invoices(Connection& conn, int64_t budget_id) {
  Derived out;
  std::set<int64_t> seen;
  const auto add_invoice = [&](int64_t id) {
    if (seen.insert(id).second) out.invoices.push_back(id);
  };
  std::vector<int64_t> open = {budget_id};
  while (!open.empty()) {
    const int64_t at = open.back();
    open.pop_back();
    if (!out.budgets.insert(at).second) continue;
    const json row = conn.query_one(
        "SELECT initial_invoice_id, final_invoice_id, derived_ref FROM budgets WHERE id = ?", {at});
    if (row.is_null()) continue;
    for (const json& link : {row[0], row[1]}) {
      if (!link.is_number_integer()) continue;
      add_invoice(link.get<int64_t>());
      out.direct.insert(link.get<int64_t>());
    }
    for (const int64_t id : first_column(conn,
                                         "SELECT invoice_id FROM sales_notes WHERE source_id = ? "
                                         "AND source_type IN ('budget', 'proforma') AND "
                                         "invoice_id IS NOT NULL ORDER BY id",
                                         {at})) {
      add_invoice(id);
    }
    if (const std::string derived = text_or_empty(row[2]); !derived.empty()) {
      for (const int64_t proforma :
           first_column(conn,
                        "SELECT b.id FROM budgets b WHERE b.doc_kind = 'proforma' AND b.id != ? "
                        "AND " +
                            std::string(BUDGET_NUMBER_SQL) + " = ?",
                        {at, derived})) {
        open.push_back(proforma);
      }
    }
  }
  return out;
}

// The part of what the invoice `invoice_id` bills that counts toward the budgets `derived` walked:
// all of it when their links name it or it bills only notes made from them; else, an invoice of
// the notes of several quotes, the share of its notes' totals that are theirs.
struct Share {
  Decimal ours{1};
  Decimal all{1};
  bool whole() const { return ours == all; }
};
Share share_of(Connection& conn, int64_t invoice_id, const Derived& derived) {
  if (derived.direct.count(invoice_id) != 0) return {};
  Share share{Decimal(), Decimal()};
  for (const json& row :
       conn.execute("SELECT source_type, source_id, total_amount FROM sales_notes WHERE "
                    "invoice_id = ?",
                    {invoice_id})
           .rows) {
    const Decimal total = Decimal::from_double(utils::to_float(row[2]).value_or(0.0));
    const bool theirs =
        (text_or_empty(row[0]) == "budget" || text_or_empty(row[0]) == "proforma") &&
        row[1].is_number_integer() && derived.budgets.count(row[1].get<int64_t>()) != 0;
    if (theirs) share.ours += total;
    share.all += total;
  }
  if (share.all == Decimal(0) || share.ours == share.all) return {};
  return share;
}

Decimal part(const Decimal& amount, const Share& share) {
  return share.whole() ? amount : utils::round_cents(amount * share.ours / share.all);
}

// Every budget the invoice counts toward: those it bills directly and the quotes their
// proformas were made from.
std::vector<int64_t> quotes_of(Connection& conn, int64_t invoice_id) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  std::vector<int64_t> open = budgets_billed_by(conn, invoice_id);
  while (!open.empty()) {
    const int64_t at = open.back();
    open.pop_back();
    if (!seen.insert(at).second) continue;
    ids.push_back(at);
    for (const int64_t quote : made_from(conn, at)) open.push_back(quote);
  }
  return ids;
}

std::optional<Refusal> past_zero(Connection& conn, const std::vector<Stored>& path,
                                 const Act& act) {
  for (const Stored& invoice : path) {
    const std::vector<rectification_chains::Rectificative> found = below(conn, invoice);
    // Alone, an invoice bills its total or nothing: never past zero.
    if (found.empty()) continue;
    const bool positive = invoice.total() >= Decimal(0);
    const Billed billed =
        chain_billed(conn, invoice, found, act, positive ? Bound::lower : Bound::upper);
    const auto breaks = [positive](const Decimal& now, const Decimal& after) {
      const bool past = positive ? after < Decimal(0) : after > Decimal(0);
      return past && (positive ? after < now : after > now);
    };
    const auto refused = [&](const Decimal& now, const Decimal& after, const std::string& when) {
      return Refusal{"past_zero",
                     "The invoice " + invoice.number + " bills " +
                         utils::round_cents(now).to_plain() + " with its rectificatives" + when +
                         ": this would take it to " + utils::round_cents(after).to_plain() +
                         ", past zero",
                     {invoice.number},
                     {},
                     {{"invoice", invoice.number},
                      {"billed", utils::round_cents(now).to_plain()},
                      {"after", utils::round_cents(after).to_plain()}}};
    };
    if (breaks(billed.now, billed.after)) return refused(billed.now, billed.after, "");
    if (breaks(billed.worst_now, billed.worst_after)) {
      return awaited(refused(billed.worst_now, billed.worst_after, if_refused(billed)), billed);
    }
  }
  return std::nullopt;
}

std::optional<Refusal> over_quote(const QuoteBilling& quote) {
  if (!quote.ceiling) return std::nullopt;
  const auto breaks = [&](const Decimal& now, const Decimal& after) {
    return after > *quote.ceiling && after > now;
  };
  const auto refused = [&](const Decimal& now, const Decimal& after, const std::string& when) {
    return Refusal{"over_quote",
                   "The budget " + quote.quote + " totals " + quote.ceiling->to_plain() +
                       " and its invoices already bill " + utils::round_cents(now).to_plain() +
                       when + ": this would bill " + utils::round_cents(after).to_plain(),
                   {quote.quote},
                   {},
                   {{"quote", quote.quote},
                    {"total", quote.ceiling->to_plain()},
                    {"billed", utils::round_cents(now).to_plain()},
                    {"after", utils::round_cents(after).to_plain()}}};
  };
  const Billed& billed = quote.billed;
  if (breaks(billed.now, billed.after)) return refused(billed.now, billed.after, "");
  if (breaks(billed.worst_now, billed.worst_after)) {
    return awaited(refused(billed.worst_now, billed.worst_after, if_refused(billed)), billed);
  }
  return std::nullopt;
}

std::optional<Refusal> over_quote(Connection& conn, int64_t budget_id, const Act& act) {
  return over_quote(quote_billing(conn, budget_id, act));
}

// A rectificative annulled only by annulments the agency has not answered yet stands should it
// refuse them: the annulment waits for that answer.
std::optional<Refusal> rectified(Connection& conn, const Stored& invoice) {
  std::string standing;
  Billed awaited;
  for (const rectification_chains::Rectificative& found : below(conn, invoice)) {
    if (found.annulled && !annulment_awaited(conn, found.id)) continue;
    standing += (standing.empty() ? "" : ", ") + found.number;
    if (found.annulled) awaited.refused_annulments.push_back(found.number);
  }
  if (standing.empty()) return std::nullopt;
  Refusal refused{"already_rectified",
                  "The invoice " + invoice.number + " is rectified by " + standing +
                      (awaited.refused_annulments.empty() ? "" : if_refused(awaited)) +
                      ": it is not annulled on its own",
                  {invoice.number},
                  {},
                  {{"invoice", invoice.number}, {"rectificatives", standing}}};
  return awaited.refused_annulments.empty() ? refused : billing_rule::awaited(refused, awaited);
}

}  // namespace

Decimal data_total(const std::string& invoice_data) {
  const json invoice =
      utils::parse_trusted_json_or_discarded(invoice_data.empty() ? "{}" : invoice_data);
  return invoice.is_object() ? models::invoice_figures(models::Invoice::from_dict(invoice)).total
                             : Decimal();
}

QuoteBilling quote_billing(Connection& conn, int64_t budget_id, const Act& act) {
  QuoteBilling out;
  const json row = conn.query_one(
      "SELECT budget_number, series, billing_ceiling FROM budgets WHERE id = ?", {budget_id});
  if (row.is_null()) return out;
  models::Budget budget;
  budget.budget_number = text_or_empty(row[0]);
  budget.series = text_or_empty(row[1]);
  out.quote = budget.full_budget_number();
  out.ceiling = Decimal::parse(text_or_empty(row[2]));
  const Derived derived = derived_invoices(conn, budget_id);
  for (const int64_t id : derived.invoices) {
    if (const std::optional<Stored> invoice = load(conn, id, act)) {
      out.converted = true;
      const Billed chain = chain_billed(conn, *invoice, below(conn, *invoice), act, Bound::upper);
      const Share share = share_of(conn, id, derived);
      add(out.billed,
          Billed{part(chain.now, share), part(chain.after, share), part(chain.worst_now, share),
                 part(chain.worst_after, share), chain.refused, chain.refused_annulments});
    }
  }
  return out;
}

std::optional<Refusal> addition_refusal(Connection& conn, int64_t budget_id,
                                        const Decimal& added) {
  QuoteBilling quote = quote_billing(conn, budget_id, {});
  quote.billed.after += added;
  quote.billed.worst_after += added;
  return over_quote(quote);
}

std::optional<Refusal> notes_refusal(Connection& conn, const std::vector<int64_t>& note_ids,
                                     const Decimal& total) {
  std::map<int64_t, Decimal> by_budget;
  Decimal all;
  for (const int64_t id : note_ids) {
    const json row = conn.query_one(
        "SELECT source_type, source_id, total_amount FROM sales_notes WHERE id = ?", {id});
    if (row.is_null()) continue;
    const Decimal note = Decimal::from_double(utils::to_float(row[2]).value_or(0.0));
    all += note;
    if ((text_or_empty(row[0]) == "budget" || text_or_empty(row[0]) == "proforma") &&
        row[1].is_number_integer()) {
      by_budget[row[1].get<int64_t>()] += note;
    }
  }
  for (const auto& [budget_id, ours] : by_budget) {
    const Share share = all == Decimal(0) ? Share{} : Share{ours, all};
    std::vector<int64_t> open = {budget_id};
    std::set<int64_t> seen;
    while (!open.empty()) {
      const int64_t at = open.back();
      open.pop_back();
      if (!seen.insert(at).second) continue;
      if (std::optional<Refusal> refused = addition_refusal(conn, at, part(total, share))) {
        return refused;
      }
      for (const int64_t quote : made_from(conn, at)) open.push_back(quote);
    }
  }
  return std::nullopt;
}

std::optional<Refusal> refusal(Connection& conn, const Act& act) {
  std::vector<int64_t> touched = act.stored;
  touched.insert(touched.end(), act.annulled.begin(), act.annulled.end());
  for (const int64_t id : touched) {
    const std::optional<Stored> invoice = load(conn, id, act);
    if (!invoice) continue;
    if (holds(act.annulled, id)) {
      if (std::optional<Refusal> refused = rectified(conn, *invoice)) return refused;
    }
    const std::vector<Stored> path = path_up(conn, *invoice, act);
    if (std::optional<Refusal> refused = past_zero(conn, path, act)) return refused;
    for (const int64_t budget_id : quotes_of(conn, path.back().id)) {
      if (std::optional<Refusal> refused = over_quote(conn, budget_id, act)) return refused;
    }
  }
  return std::nullopt;
}

json to_json(const Refusal& refusal) {
  json values = json::object();
  for (const auto& [name, value] : refusal.values) values[name] = value;
  return {{"reason", refusal.reason},
          {"message", refusal.message},
          {"records", refusal.records},
          {"awaiting", refusal.awaiting},
          {"values", values}};
}

Refusal from_json(const json& map) {
  Refusal refusal;
  if (!map.is_object()) return refusal;
  const auto texts = [&](const char* key) {
    std::vector<std::string> out;
    const auto found = map.find(key);
    if (found == map.end() || !found->is_array()) return out;
    for (const json& item : *found) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
  };
  const json reason = map.value("reason", json());
  const json message = map.value("message", json());
  if (reason.is_string()) refusal.reason = reason.get<std::string>();
  if (message.is_string()) refusal.message = message.get<std::string>();
  refusal.records = texts("records");
  refusal.awaiting = texts("awaiting");
  if (const auto values = map.find("values"); values != map.end() && values->is_object()) {
    for (const auto& [name, value] : values->items()) {
      if (value.is_string()) refusal.values[name] = value.get<std::string>();
    }
  }
  return refusal;
}

void enforce(Connection& conn, const Act& act) {
  if (std::optional<Refusal> refused = refusal(conn, act)) throw BillingRefused(*refused);
}

std::optional<Decimal> enforce_quote_edit(Connection& conn, int64_t budget_id,
                                          const Decimal& before, const Decimal& after) {
  const QuoteBilling quote = quote_billing(conn, budget_id, {});
  if (!quote.converted && !quote.ceiling) return std::nullopt;
  const Decimal bound = quote.ceiling.value_or(before) + (after - before);
  const auto refusal_of = [&](const Decimal& billed, const std::string& when) {
    return Refusal{"over_quote",
                   "The budget " + quote.quote + " would total " + bound.to_plain() +
                       " and its invoices already bill " + billed.to_plain() + when,
                   {quote.quote},
                   {},
                   {{"quote", quote.quote},
                    {"total", bound.to_plain()},
                    {"billed", billed.to_plain()},
                    {"after", bound.to_plain()}}};
  };
  if (quote.converted && after < before) {
    if (quote.billed.now > bound) throw BillingRefused(refusal_of(quote.billed.now, ""));
    // Nor below what they could bill once the agency answers the records it has not answered
    // yet.
    if (quote.billed.worst_now > bound) {
      throw BillingRefused(
          awaited(refusal_of(quote.billed.worst_now, if_refused(quote.billed)), quote.billed));
    }
  }
  if (!quote.ceiling) return std::nullopt;
  return bound;
}

std::optional<Refusal> standing_rectificatives(Connection& conn, int64_t invoice_id) {
  const std::optional<Stored> invoice = load(conn, invoice_id);
  if (!invoice) return std::nullopt;
  return rectified(conn, *invoice);
}

void keep_ceiling(Connection& conn, int64_t budget_id, const Decimal& ceiling) {
  conn.execute("UPDATE budgets SET billing_ceiling = ? WHERE id = ?",
               {ceiling.to_plain(), budget_id});
}

void fill_ceilings(Connection& conn) {
  for (const json& row :
       conn.execute("SELECT id, initial_invoice_id, final_invoice_id FROM budgets WHERE "
                    "billing_ceiling IS NULL AND final_invoice_id IS NOT NULL")
           .rows) {
    const std::optional<Stored> finished = load(conn, utils::to_int(row[2]).value_or(0));
    if (!finished) continue;
    Decimal ceiling = finished->total();
    if (const std::optional<Stored> deposit = load(conn, utils::to_int(row[1]).value_or(0));
        deposit && deposit->id != finished->id) {
      const Decimal still =
          chain_billed(conn, *deposit, below(conn, *deposit), {}, Bound::upper).after;
      if (still > Decimal(0)) ceiling += still;
    }
    keep_ceiling(conn, row[0].get<int64_t>(), ceiling);
  }
}

}  // namespace qv::services::billing_rule
