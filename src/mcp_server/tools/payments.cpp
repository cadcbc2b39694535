// Collections / payments (cobros y pagos) tools: the payment ledger, and a payment recorded for
// an invoice or a spending.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/amount_input.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

// As many documents as the ledger itself reads.
constexpr int64_t LEDGER_WINDOW = 100000;

// A missing key, a null member and an `args` that is not an object all give null, so callers can
// read bridge rows of unknown shape without a check. They cannot tell the three cases apart.
json arg(const json& args, const char* key) {
  return args.is_object() ? args.value(key, json(nullptr)) : json(nullptr);
}

// An answer that is not an object, or has no `ok`, counts as failed.
bool succeeded(const json& answer) { return answer.is_object() && answer.value("ok", false); }

// The ids of the documents the ledger shows for the active issuer: its invoices, the spendings
// booked to it or to no issuer (as the store's spending filter counts them), and the quotes
// holding their customer's credit that became its invoices or none yet.
struct OwnDocuments {
  std::set<int64_t> invoices;
  std::set<int64_t> spendings;
  std::set<int64_t> quotes;

  // A source type other than "invoice" and "budget", a missing one included, is looked up among
  // the spendings. The sets stay apart because ids are compared per kind: invoice 7 and spending 7
  // are different documents.
  const std::set<int64_t>& of(const json& source_type) const {
    if (source_type == "invoice") return invoices;
    return source_type == "budget" ? quotes : spendings;
  }
};

// Three bridge reads, one per kind of document; a row whose id does not convert to a whole number
// is skipped. The invoices must be collected before the quotes, because a quote's links are tested
// against `own.invoices`. With no active issuer, only the spendings booked to nobody pass the
// spending test.
OwnDocuments own_documents(const ToolBridge& bridge) {
  const std::string issuer = utils::upper(utils::strip(bridge.active_issuer_nif()));
  OwnDocuments own;
  const json listed =
      bridge.call("get_invoice_list", {{"issuer_nif", issuer}, {"limit", LEDGER_WINDOW}});
  for (const json& row : ok_rows(listed)) {
    if (std::optional<int64_t> id = utils::to_int(arg(row, "db_id"))) own.invoices.insert(*id);
  }
  const json spendings = bridge.call("get_spendings", {{"filters", {{"limit", LEDGER_WINDOW}}}});
  for (const json& row : ok_rows(spendings)) {
    const json owner = arg(row, "issuer_nif");
    // Both sides are trimmed and upper-cased before the comparison, so " b123 " matches "B123". An
    // owner that is not text is read as empty, which counts as booked to no issuer.
    const std::string nif =
        utils::upper(utils::strip(owner.is_string() ? owner.get<std::string>() : ""));
    std::optional<int64_t> id = utils::to_int(arg(row, "id"));
    if (id && (nif.empty() || nif == issuer)) own.spendings.insert(*id);
  }
  const json quotes =
      bridge.call("list_budgets", {{"status", ""}, {"store_id", ""}, {"kind", "budget"}});
  for (const json& row : ok_rows(quotes)) {
    const std::optional<int64_t> id = utils::to_int(arg(row, "id"));
    // One own link is enough. A quote with initial_invoice_id 12 and final_invoice_id 0 is linked,
    // and kept only if invoice 12 is among the issuer's; with both links null or 0 it is unlinked
    // and kept.
    bool linked = false;
    bool own_link = false;
    for (const char* key : {"initial_invoice_id", "final_invoice_id"}) {
      const std::optional<int64_t> invoice = utils::to_int(arg(row, key));
      if (!invoice || *invoice == 0) continue;
      linked = true;
      own_link = own_link || own.invoices.contains(*invoice);
    }
    if (id && (!linked || own_link)) own.quotes.insert(*id);
  }
  return own;
}

// The ledger call carries the agent's filters but no issuer, so the answer is narrowed here: a row
// stays only when its source id is in the set for its source type. Every filter key is sent, as ""
// when the argument is missing or empty.
json get_receivables(const ToolContext& ctx, const json& args) {
  json filters = json::object();
  for (const char* key : {"direction", "status", "nif", "date_from", "date_to"}) {
    const json value = arg(args, key);
    filters[key] = utils::truthy(value) ? value : json("");
  }
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json ledger = bridge.call("get_payment_ledger", {{"filters", filters}});
  // A failed ledger read is answered as it came, before the three further reads are spent.
  if (!succeeded(ledger)) return ledger;
  const OwnDocuments own = own_documents(bridge);
  json rows = json::array();
  for (const json& row : ok_rows(ledger)) {
    const std::optional<int64_t> id = utils::to_int(arg(row, "source_id"));
    if (id && own.of(arg(row, "source_type")).contains(*id)) rows.push_back(row);
  }
  // The total is summed over all the kept rows, not over the page cut from them. Outstanding
  // amounts of 10, 20 and 30 give 60 even when the page holds two rows.
  json page = paginate(rows, args);
  page["outstanding_total"] = amount_sum(rows, "outstanding");
  return page;
}

json record_payment(const ToolContext& ctx, const json& args) {
  // A number, or its text with a decimal point, within the amount bounds.
  const utils::GivenNumber amount = utils::read_given_number(
      arg(args, "amount"), utils::MONEY_DECIMALS, utils::DecimalMark::point);
  // Just these two faults refuse the call here; with any other outcome the reader's `value` goes
  // on to the sign test below.
  if (amount.fault == utils::NumberFault::unreadable ||
      amount.fault == utils::NumberFault::out_of_range) {
    return error("validation_failed", {{"errors", json::array({"amount"})}});
  }
  if (amount.value <= 0) {
    return error(
        "validation_failed",
        {{"errors", json::array({"amount"})},
         {"hint", "amount must be positive. Refunds are recorded by the user in Quorvanta."}});
  }
  // The payload starts as a copy of the arguments, so date, method, reference and notes pass
  // through as given. The amount and the source id are then replaced by their converted forms, so
  // an amount given as text reaches the bridge as a number.
  json payload = args;
  payload["amount"] = amount.value;
  payload["source_id"] = whole_arg(args, "source_id");
  // Only documents of the issuer the agent acts for are paid: its invoices, and the spendings
  // booked to it or to none, as the write itself reads them. Without an issuer to act for, none.
  const ToolBridge bridge = ToolBridge::of(ctx);
  const std::string issuer = bridge.active_issuer_nif();
  json answer = bridge.call("record_payment", {{"payload", payload}, {"issuer_nif", issuer}});
  // The bridge decides whether the document belongs to the issuer. Its refusal is rebuilt to name
  // the issuer and the id that was asked for; other answers, failures included, pass unchanged.
  if (answer.is_object() && answer.value("reason", "") == "issuer_mismatch") {
    return issuer_mismatch(issuer, json::array({payload["source_id"]}));
  }
  return answer;
}

}  // namespace

// A filter added to get_receivables needs its property here and its key in the handler's list, or
// it is not forwarded to the ledger.
void register_payments_tools(ToolRegistry& registry) {
  static const ToolRow rows[] = {
      {.name = "get_receivables",
       .description = "Payment ledger of invoices (to collect) and spendings (to pay) with paid "
                      "amount, outstanding and status; outstanding_total sums every match. Use "
                      "status=overdue to find late customers.",
       .permission = "finance_view",
       .properties = merged(
           {{{"direction",
              string("in = customer invoices (cobros), out = spendings (pagos). Empty = both.",
                     {"", "in", "out"})},
             {"status", string("pending, partial, paid or overdue. Empty = all.",
                               {"", "pending", "partial", "paid", "overdue"})},
             {"nif", string("Only this customer/supplier NIF.")},
             {"date_from", string("From document date, " + std::string(DATE))},
             {"date_to", string("To document date, " + std::string(DATE))}},
            page()}),
       .handler = get_receivables},
      {.name = "record_payment",
       .description = "Record a payment received for an invoice, or paid for a spending. amount "
                      "in EUR (positive). Partial payments are allowed.",
       .kind = WRITE,
       .permission = "finance_manage",
       .properties =
           {{"source_type", string("invoice or spending.", {"invoice", "spending"})},
            {"source_id",
             integer("Id of the invoice (search_invoices) or spending (list_spendings).")},
            {"amount", number("Amount in EUR, > 0.")},
            {"payment_date", string("Payment date, " + std::string(DATE) + " Default today.")},
            {"method", string("Free text, e.g. transfer, cash, card, bizum.")},
            {"reference", string("Bank reference (optional).")},
            {"notes", string("Notes (optional).")}},
       .required = {"source_type", "source_id", "amount"},
       .handler = record_payment},
  };
  add_rows(registry, rows);
}

}  // namespace qv::mcp::tools
