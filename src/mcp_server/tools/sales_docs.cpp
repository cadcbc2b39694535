// Budgets (presupuestos), proformas and sales notes (albaranes): the tools that read and draft
// them, and the three binding acts on them (conversion into an invoice, the invoice of several
// delivered notes, the budget mail), which run only once the user has approved their summary.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mcp_server/tools/invoice_args.h"
#include "mcp_server/tools/invoice_summaries.h"
#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

const std::vector<std::string> KINDS = {"budget", "proforma"};
const std::vector<std::string> PAYMENT_METHODS = {"01", "02", "03", "04", "05"};
constexpr const char* PAYMENT_METHOD_TEXT =
    "01 transfer (default), 02 cash, 03 card, 04 direct debit, 05 online.";

// One sales-note line.
const json& sales_line() {
  static const json schema =
      obj({{"product_code", string("Catalogue product code.")},
           {"description", string("Line text (defaults to the product name).")},
           {"quantity", number("Units delivered.")},
           {"unit_price", number("Net unit price EUR.")},
           {"vat_rate", number("VAT %.")},
           {"best_before", string("Optional best-before date YYYY-MM-DD (lots).")}});
  return schema;
}

std::string dated(std::string_view text) { return std::string(text) + std::string(DATE); }

json arg(const json& args, const char* key) { return args.value(key, json(nullptr)); }

// The argument when it is given and not empty, else the fallback.
json arg_or(const json& args, const char* key, const json& fallback) {
  json value = arg(args, key);
  return utils::truthy(value) ? value : fallback;
}

// The invoice type argument upper-cased, F1 when not given.
std::string invoice_type(const json& args) {
  const json value = arg(args, "invoice_type");
  return utils::truthy(value) ? utils::upper(utils::to_str(value)) : "F1";
}

// The note ids, in the given order; none when the argument is not given.
std::vector<int64_t> note_ids(const json& args) {
  std::vector<int64_t> ids;
  const json value = arg(args, "note_ids");
  if (!utils::truthy(value)) return ids;
  if (!value.is_array()) throw std::invalid_argument("note_ids must be a list");
  for (const json& id : value) ids.push_back(whole_value(id, "note_ids"));
  return ids;
}

// The members of `from` named in `keys`, in that order, null where it lacks one.
json pick(const json& from, std::initializer_list<const char*> keys) {
  json picked = json::object();
  for (const char* key : keys) picked[key] = from.is_object() ? arg(from, key) : json(nullptr);
  return picked;
}

json without_nulls(const json& object) {
  json kept = json::object();
  for (const auto& [key, value] : object.items()) {
    if (!value.is_null()) kept[key] = value;
  }
  return kept;
}

// The answer's object member, an empty object when it is missing or null.
json member_object(const json& answer, const char* key) {
  json value = arg(answer, key);
  return value.is_null() ? json::object() : value;
}

bool succeeded(const json& answer) { return answer.is_object() && arg(answer, "ok") == true; }

json fetch_budget(const ToolContext& ctx, const json& args) {
  return ToolBridge::of(ctx).call("get_budget", {{"budget_id", whole_arg(args, "budget_id")}});
}

// The budget as a summary shows it: its label first, then the named members that are set.
json budget_brief(const json& budget, std::initializer_list<const char*> keys) {
  json brief = {{"budget_label", arg(budget, "full_budget_number")}};
  brief.update(pick(budget, keys));
  return without_nulls(brief);
}

// --- reading and drafting ---

json list_budgets(const ToolContext& ctx, const json& args) {
  const json answer =
      ToolBridge::of(ctx).call("list_budgets", {{"status", arg_or(args, "status", "")},
                                                {"store_id", ""},
                                                {"kind", arg_or(args, "kind", "budget")}});
  if (!succeeded(answer)) return answer;
  json rows = json::array();
  for (const json& row : ok_rows(answer)) {
    if (in_range(arg(row, "issue_date"), arg(args, "date_from"), arg(args, "date_to"))) {
      rows.push_back(row);
    }
  }
  rows = text_filter(rows, arg(args, "query"), {"full_budget_number", "customer_name"});
  return paginate(rows, args);
}

json get_budget(const ToolContext& ctx, const json& args) { return fetch_budget(ctx, args); }

// Where a document is read back by id: the bridge method, its id argument and the answer's
// member that holds the document, and the form members a save sends back.
struct StoredForm {
  const char* read;
  const char* id_argument;
  const char* member;
  std::vector<const char*> form;
};

// What a budget's and a delivery note's forms send back: a save by id starts from them, so what
// the agent does not give (the number, the bank details, the delivery address ...) is kept.
const StoredForm BUDGET_FORM = {
    "get_budget",
    "budget_id",
    "budget",
    {"series", "budget_number", "issue_date", "valid_until", "customer_name", "customer_nif",
     "customer_email", "customer_address", "items", "irpf_rate", "payment_method", "payment_terms",
     "notes", "banking", "doc_kind"}};
const StoredForm NOTE_FORM = {
    "get_sales_note",
    "note_id",
    "note",
    {"series", "note_number", "issue_date", "customer_id", "customer_nif", "customer_name",
     "customer_address", "customer_email", "delivery_address", "show_prices", "show_allergens",
     "notes", "lines", "source_type", "source_id"}};

// Saves through `save` the payload `fresh` for a new document; with `id`, the stored form with
// the agent's arguments over it. A document that cannot be read back is saved in no way.
json save_document(const ToolContext& ctx, const char* save, const StoredForm& stored_form,
                   const json& args, json fresh) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  json payload = std::move(fresh);
  if (utils::truthy(arg(args, "id"))) {
    const json answer =
        bridge.call(stored_form.read, {{stored_form.id_argument, whole_arg(args, "id")}});
    if (!succeeded(answer)) return answer;
    const json stored = member_object(answer, stored_form.member);
    payload = json::object();
    for (const char* key : stored_form.form) {
      if (stored.contains(key) && !stored[key].is_null()) payload[key] = stored[key];
    }
    for (const auto& [key, value] : args.items()) {
      if (!value.is_null()) payload[key] = value;
    }
  }
  return bridge.call(save, {{"payload", payload}});
}

json save_budget(const ToolContext& ctx, const json& args) {
  json fresh = args;
  fresh["doc_kind"] = arg_or(args, "doc_kind", "budget");
  return save_document(ctx, "save_budget", BUDGET_FORM, args, std::move(fresh));
}

json mark_budget_approved(const ToolContext& ctx, const json& args) {
  return ToolBridge::of(ctx).call("mark_budget_approved",
                                  {{"budget_id", whole_arg(args, "budget_id")}});
}

json list_sales_notes(const ToolContext& ctx, const json& args) {
  const json filters = {{"status", arg_or(args, "status", "")},
                        {"query", arg_or(args, "query", "")},
                        {"customer_nif", arg_or(args, "customer_nif", "")},
                        {"page", arg_or(args, "page", 1)}};
  return ToolBridge::of(ctx).call("list_sales_notes", {{"filters", filters}});
}

json get_sales_note(const ToolContext& ctx, const json& args) {
  return ToolBridge::of(ctx).call("get_sales_note", {{"note_id", whole_arg(args, "note_id")}});
}

json save_sales_note(const ToolContext& ctx, const json& args) {
  return save_document(ctx, "save_sales_note", NOTE_FORM, args, args);
}

// --- binding acts, run after approval ---

json convert_summary(const ToolContext& ctx, const json& args);
json notes_summary(const ToolContext& ctx, const json& args);
json summarize_budget_email(const ToolContext& ctx, const json& args);

// Null outside an approved run, or when the card built again is the one the user approved;
// else the refusal: a budget or note edited after the card is not acted on unseen.
json drifted(const ToolContext& ctx, const json& args, const ToolHandler& summarize) {
  if (!ctx.approved_summary.is_object()) return nullptr;
  const json fresh = summarize(ctx, args);
  if (!succeeded(fresh) && fresh.contains("ok")) return fresh;
  return card_drift(ctx.approved_summary, fresh, act_records(args));
}

// Whether a summary without the invoice's card is a refusal: it has no `ok` of its own else.
bool refused(const json& summary) { return summary.contains("ok") && !succeeded(summary); }

// The bridge's arguments of a conversion, for the act and for its card alike.
json conversion_call(const json& args) {
  json mode = arg_or(args, "mode", "full");
  if (mode == "deposit") mode = "initial";
  return {{"budget_id", whole_arg(args, "budget_id")},
          {"mode", mode},
          {"invoice_type", invoice_type(args)},
          {"deposit_pct", arg(args, "deposit_pct")},
          {"deposit_amount", arg(args, "deposit_amount")},
          {"confirm_f2_over_limit", false}};
}

json convert_budget_to_invoice(const ToolContext& ctx, const json& args) {
  if (!ctx.approved_summary.is_object()) {
    return ToolBridge::of(ctx).call("convert_budget_to_invoice", conversion_call(args));
  }
  const json summary = convert_summary(ctx, args);
  if (refused(summary)) return summary;
  return approved_act(ctx, summary, "convert_budget_to_invoice", conversion_call(args));
}

// The bridge's arguments of the invoice of several notes, for the act and for its card alike.
json notes_call(const json& args) {
  json ids = json::array();
  for (int64_t id : note_ids(args)) ids.push_back(id);
  return {{"note_ids", ids},
          {"invoice_type", invoice_type(args)},
          {"irpf_rate", irpf_arg(args)},
          {"payment_method", arg_or(args, "payment_method", "01")},
          {"confirm_f2_over_limit", false},
          {"store_id", ""}};
}

json invoice_sales_notes(const ToolContext& ctx, const json& args) {
  if (!ctx.approved_summary.is_object()) {
    return ToolBridge::of(ctx).call("invoice_sales_notes", notes_call(args));
  }
  const json summary = notes_summary(ctx, args);
  if (refused(summary)) return summary;
  return approved_act(ctx, summary, "invoice_sales_notes", notes_call(args));
}

// The recipient as the bridge reads it: the argument trimmed, "" when not given.
std::string recipient_argument(const json& args) {
  const json value = arg(args, "to_email");
  return value.is_null() ? "" : utils::strip(utils::to_str(value));
}

json send_budget_email(const ToolContext& ctx, const json& args) {
  if (json refused = drifted(ctx, args, summarize_budget_email); !refused.is_null()) {
    return refused;
  }
  return ToolBridge::of(ctx).call("send_budget_email", {{"budget_id", whole_arg(args, "budget_id")},
                                                        {"to_email", recipient_argument(args)}});
}

// --- approval summaries ---

// What a conversion's card shows besides the invoice: the budget with every line and customer
// field the invoice takes from it, and the mode asked.
json convert_summary(const ToolContext& ctx, const json& args) {
  const json answer = fetch_budget(ctx, args);
  if (!succeeded(answer)) return answer;
  const json budget = member_object(answer, "budget");
  // Every line and every customer field the invoice takes from the budget is shown.
  json lines = json::array();
  for (const json& line : ok_rows(budget, "items")) {
    lines.push_back(pick(line, {"description", "quantity", "unit_price", "vat_rate", "discount",
                                "product_code", "operation_type"}));
  }
  return {{"title", "convert_budget_to_invoice"},
          {"budget", budget_brief(budget, {"customer_name", "customer_nif", "customer_address",
                                           "customer_email", "total_amount", "status", "doc_kind",
                                           "payment_method", "irpf_rate"})},
          {"items", lines},
          {"mode", arg_or(args, "mode", "full")},
          {"invoice_type", invoice_type(args)},
          {"deposit_pct", arg(args, "deposit_pct")},
          {"deposit_amount", arg(args, "deposit_amount")}};
}

// The card of a conversion: its summary over the invoice, as the conversion will store it.
json summarize_convert(const ToolContext& ctx, const json& args) {
  const json summary = convert_summary(ctx, args);
  if (refused(summary)) return summary;
  return with_act_card(ToolBridge::of(ctx), summary, "convert_budget_to_invoice",
                       conversion_call(args));
}

// Each note once, in the order first asked: the bridge invoices a repeated id once, so the
// summary lists and totals it once too.
json notes_summary(const ToolContext& ctx, const json& args) {
  std::vector<int64_t> ids;
  for (int64_t id : note_ids(args)) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (ids.empty()) return error("validation_failed", {{"errors", {"note_ids"}}});
  const ToolBridge bridge = ToolBridge::of(ctx);
  json notes = json::array();
  for (int64_t id : ids) {
    const json answer = bridge.call("get_sales_note", {{"note_id", id}});
    if (!succeeded(answer)) return error("not_found", {{"note_id", id}, {"records", json::array({id})}});
    const json note = member_object(answer, "note");
    json shown = pick(note, {"id", "series", "note_number", "customer_name", "customer_nif",
                             "customer_address", "customer_email", "status", "total_amount"});
    json lines = json::array();
    for (const json& line : ok_rows(note, "lines")) {
      lines.push_back(
          pick(line, {"description", "quantity", "unit_price", "vat_rate", "product_code"}));
    }
    shown["lines"] = lines;
    notes.push_back(shown);
  }
  return {{"title", "invoice_sales_notes"},
          {"notes", notes},
          {"notes_total", amount_sum(notes, "total_amount")},
          {"invoice_type", invoice_type(args)},
          {"irpf_rate", arg_or(args, "irpf_rate", 0)},
          {"payment_method", arg_or(args, "payment_method", "01")}};
}

// The card of the notes' invoicing: its summary over the invoice itself, as the invoicing will
// store it; its total is the card's.
json summarize_notes(const ToolContext& ctx, const json& args) {
  const json summary = notes_summary(ctx, args);
  if (refused(summary)) return summary;
  return with_act_card(ToolBridge::of(ctx), summary, "invoice_sales_notes", notes_call(args));
}

// The address the mail goes to, chosen as the bridge chooses it: the argument trimmed, else
// the customer's stored address.
json summarize_budget_email(const ToolContext& ctx, const json& args) {
  const json answer = fetch_budget(ctx, args);
  if (!succeeded(answer)) return answer;
  const json budget = member_object(answer, "budget");
  std::string to = recipient_argument(args);
  if (to.empty()) {
    const json stored = arg(budget, "customer_email");
    to = stored.is_null() ? "" : utils::strip(utils::to_str(stored));
  }
  return {{"title", "send_budget_email"},
          {"budget", budget_brief(budget, {"customer_name", "total_amount"})},
          {"to_email", to}};
}

}  // namespace

void register_sales_docs_tools(ToolRegistry& registry) {
  static const std::vector<ToolRow> rows = {
      {.name = "list_budgets",
       .description = "List budgets (presupuestos) or proformas, newest first.",
       .permission = "invoices_view",
       .properties = merged(
           {{{"kind", string("budget (default) or proforma.", KINDS)},
             {"status",
              string("Optional status filter, e.g. draft, sent, approved, converted, rejected.")},
             {"query", string("Text in the number or customer name.")},
             {"date_from", string(dated("From issue date, "))},
             {"date_to", string(dated("To issue date, "))}},
            page()}),
       .handler = list_budgets},
      {.name = "get_budget",
       .description = "Full budget or proforma by id: customer, lines, totals, status.",
       .permission = "invoices_view",
       .properties = {{"budget_id", integer("Budget id.")}},
       .required = {"budget_id"},
       .handler = get_budget},
      {.name = "save_budget",
       .description = "Create a draft budget (presupuesto) or proforma, or update one by passing "
                      "'id'. No fiscal effect. Prices are net (VAT excluded).",
       .kind = WRITE,
       .permission = "budgets_manage",
       .properties = {{"id", integer("Existing budget id to update. Omit to create.")},
                      {"doc_kind", string("budget (default) or proforma.", KINDS)},
                      {"customer_name", string("Customer legal name.")},
                      {"customer_nif", string("Customer NIF/CIF (optional for a quote).")},
                      {"customer_email", string("Customer email.")},
                      {"customer_address", string("Customer address.")},
                      {"items", items()},
                      {"issue_date", string(dated("Issue date, ") + " Default today.")},
                      {"valid_until", string(dated("Valid until, "))},
                      {"irpf_rate", number("IRPF withholding %. Default 0.")},
                      {"payment_method", string(PAYMENT_METHOD_TEXT, PAYMENT_METHODS)},
                      {"payment_terms", string("Free text payment terms.")},
                      {"notes", string("Notes printed on the document.")}},
       .required = {"customer_name", "items"},
       .handler = save_budget},
      {.name = "mark_budget_approved",
       .description = "Mark a budget as approved (accepted by the customer). No fiscal effect.",
       .kind = WRITE,
       .permission = "budgets_manage",
       .properties = {{"budget_id", integer("Budget id.")}},
       .required = {"budget_id"},
       .handler = mark_budget_approved},
      {.name = "list_sales_notes",
       .description = "List sales delivery notes (albaranes), 50 per page.",
       .permission = "invoices_view",
       .properties = {{"status", string("Optional: draft, delivered, invoiced, voided.")},
                      {"query", string("Text in number or customer.")},
                      {"customer_nif", string("Only notes of this customer NIF.")},
                      {"page", integer("Page number, from 1.", 1)}},
       .handler = list_sales_notes},
      {.name = "get_sales_note",
       .description = "One sales delivery note with its lines.",
       .permission = "invoices_view",
       .properties = {{"note_id", integer("Sales note id.")}},
       .required = {"note_id"},
       .handler = get_sales_note},
      {.name = "save_sales_note",
       .description = "Create or update a DRAFT sales delivery note (albarán). Delivering it "
                      "(stock out) and invoicing it are separate steps done by the user or "
                      "invoice_sales_notes.",
       .kind = WRITE,
       .permission = "budgets_manage",
       .properties = {{"id", integer("Existing note id to update. Omit to create.")},
                      {"customer_name", string("Customer name.")},
                      {"customer_nif", string("Customer NIF/CIF.")},
                      {"customer_address", string("Customer address.")},
                      {"customer_email", string("Customer email.")},
                      {"delivery_address", string("Delivery address if different.")},
                      {"issue_date", string(dated("Date, "))},
                      {"lines",
                       {{"type", "array"},
                        {"items", sales_line()},
                        {"minItems", 1},
                        {"description", "Delivered lines."}}},
                      {"show_prices", boolean("Print prices on the note (default true).")},
                      {"notes", string("Notes.")}},
       .required = {"customer_name", "lines"},
       .handler = save_sales_note},
      {.name = "convert_budget_to_invoice",
       .description = "Issue an invoice from a budget/proforma. IRREVERSIBLE; needs user approval "
                      "in Quorvanta. mode 'full' invoices everything; 'deposit' invoices an "
                      "advance (deposit_pct or deposit_amount); 'final' invoices the rest after "
                      "deposits.",
       .kind = ISSUE,
       .permission = "invoices_create",
       .properties = {{"budget_id", integer("Budget id.")},
                      {"mode",
                       string("full (default), deposit or final.", {"full", "deposit", "final"})},
                      {"invoice_type", string("F1 (default) or F2 simplified.", {"F1", "F2"})},
                      {"deposit_pct", number("Deposit % for mode deposit.")},
                      {"deposit_amount",
                       number("Deposit amount EUR (VAT incl.) for mode deposit.")}},
       .required = {"budget_id"},
       .handler = convert_budget_to_invoice,
       .summary = summarize_convert},
      {.name = "invoice_sales_notes",
       .description = "Issue ONE invoice for several delivered sales notes of the same customer. "
                      "IRREVERSIBLE; needs user approval in Quorvanta.",
       .kind = ISSUE,
       .permission = "invoices_create",
       .properties = {{"note_ids",
                       {{"type", "array"},
                        {"items", {{"type", "integer"}}},
                        {"minItems", 1},
                        {"description", "Ids of delivered sales notes."}}},
                      {"invoice_type", string("F1 (default) or F2.", {"F1", "F2"})},
                      {"irpf_rate", number("IRPF withholding %. Default 0.")},
                      {"payment_method", string(PAYMENT_METHOD_TEXT, PAYMENT_METHODS)}},
       .required = {"note_ids"},
       .handler = invoice_sales_notes,
       .summary = summarize_notes},
      {.name = "send_budget_email",
       .description = "Email a budget/proforma PDF. Empty to_email uses the customer's email. "
                      "Needs user approval in Quorvanta.",
       .kind = ISSUE,
       .permission = "budgets_manage",
       .properties = {{"budget_id", integer("Budget id.")},
                      {"to_email", string("Recipient email (optional).")}},
       .required = {"budget_id"},
       .handler = send_budget_email,
       .summary = summarize_budget_email},
  };
  add_rows(registry, rows);
}

}  // namespace qv::mcp::tools
