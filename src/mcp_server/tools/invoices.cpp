// Invoice tools: search, read, preview, and the confirmed issue actions.
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "mcp_server/registry.h"
#include "mcp_server/tools/invoice_args.h"
#include "mcp_server/tools/invoice_preview.h"
#include "mcp_server/tools/invoice_summaries.h"
#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/json_values.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

// The first window of newest invoices a search reads, widened until it holds the store's every
// invoice: the filters run before the page is cut, so its total and sums are every match's.
constexpr int64_t FIRST_WINDOW = 500;
// The window runs 500, 2000, 8000, 32000 and so on. Each turn reads again from the newest invoice,
// so growing by a factor keeps the number of reads small for a large store.
constexpr int64_t WINDOW_GROWTH = 4;

// Keys get_invoice takes out of the bridge's detail. The rest passes through, so a field the
// bridge adds to the detail reaches the agent unless it is named here.
constexpr std::array<const char*, 3> DETAIL_LEFT_OUT = {"aeat_response", "stripe",
                                                        "generation_timestamp"};
// The reverse of DETAIL_LEFT_OUT: a field the bridge adds to a successful issue stays out of the
// tool's answer until it is named here.
constexpr std::array<const char*, 5> ISSUED_KEYS = {"ok", "invoice_id", "invoice_number",
                                                    "pdf_path", "warning"};

// `ok` has to be the JSON value true: a missing `ok`, a 1 or the text "true" counts as failure.
// The object test comes first because value() throws on any other JSON type.
bool succeeded(const json& answer) {
  return answer.is_object() && answer.value("ok", json(false)) == true;
}

// Takes a row as the bridge lists it, before invoice_row renames its keys, which is why the AEAT
// status is read from `status`. An empty filter lets the row through, and the filters given must
// all hold.
bool kept_by_filters(const json& row, const json& args) {
  const std::string type = text_arg(args, "invoice_type");
  // Only the asked type is upper-cased: "f2" finds a row stored as "F2", while the stored type is
  // compared as it stands.
  if (!type.empty() && member_text(row, "invoice_type") != utils::upper(type)) return false;
  const std::string aeat = text_arg(args, "aeat_status");
  // Both sides are lower-cased here, so "correcto" finds "Correcto".
  if (!aeat.empty() && utils::lower(member_text(row, "status")) != utils::lower(aeat)) {
    return false;
  }
  const std::string payment = text_arg(args, "payment_status");
  // Compared exactly, case included: "Paid" does not find "paid".
  if (!payment.empty() && member_text(row, "payment_status") != payment) return false;
  return in_range(utils::field(row, "issue_date"), text_arg(args, "date_from"),
                  text_arg(args, "date_to"));
}

// Gives the bridge's row the tool's own names: db_id becomes id, receiver becomes customer, status
// becomes aeat_status. The text filter and the sum in search_invoices work on this shape, so a key
// renamed here has to be renamed there too.
json invoice_row(const json& row) {
  return {{"id", utils::field(row, "db_id")},
          {"number", joined_number(utils::field(row, "series"), utils::field(row, "number"))},
          {"invoice_type", utils::field(row, "invoice_type")},
          {"issue_date", utils::field(row, "issue_date")},
          {"customer", utils::field(row, "receiver")},
          {"total", utils::field(row, "total")},
          {"aeat_status", utils::field(row, "status")},
          {"payment_status", utils::field(row, "payment_status")},
          {"annulled", utils::field(row, "annulled")},
          {"pdf_path", utils::field(row, "pdf_path")}};
}

// Reads a window wide enough, keeps the active issuer's rows that pass the filters, then searches
// their text, and cuts the page last.
json search_invoices(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const std::string query = text_arg(args, "query");
  const std::string issuer = bridge.active_issuer_nif();
  json answer;
  // Every issuer's rows, kept by the key the other readers of an issuer compare: a tax ID stored
  // with blanks or in another case is the active issuer's own.
  for (int64_t window = FIRST_WINDOW;; window *= WINDOW_GROWTH) {
    // The answer replaces the one before instead of adding to it, so no invoice is listed twice
    // when the window grows.
    answer = bridge.call("get_invoice_list", {{"limit", window}});
    if (!succeeded(answer)) return answer;
    // A missing `more` counts as nothing left. With 1,300 invoices the window of 500 leaves more
    // and the one of 2000 ends the loop. The second test stops before the next multiplication
    // would overflow int64_t, which is undefined for signed integers.
    if (answer.value("more", json(false)) != true ||
        window > std::numeric_limits<int64_t>::max() / WINDOW_GROWTH) {
      break;
    }
  }
  const std::string own = nif_key(json(issuer));
  json rows = json::array();
  for (const json& row : ok_rows(answer)) {
    if (!own.empty() && nif_key(utils::field(row, "issuer_nif")) != own) continue;
    // The filters have to see the row before it is converted: afterwards `status` is gone and an
    // AEAT filter would find nothing to compare.
    if (kept_by_filters(row, args)) rows.push_back(invoice_row(row));
  }
  // Runs on the converted rows because `number` is the joined form there: series A and number 12
  // are searched as "A-12".
  const json kept = text_filter(rows, query, {"number", "customer"});
  json page = paginate(kept, args);
  // Summed over `kept` and not over the page: with 120 matches and 50 to a page, the sum covers
  // the 120.
  page["amount_total"] = amount_sum(kept);
  return page;
}

json get_invoice(const ToolContext& ctx, const json& args) {
  const std::optional<int64_t> id = id_arg(args, "invoice_id");
  // An id that cannot be read is answered like an unknown invoice, without a call to the bridge.
  if (!id) return error("not_found");
  const ToolBridge bridge = ToolBridge::of(ctx);
  json detail = bridge.call("get_invoice_detail", {{"invoice_id", *id}});
  // Only not_found is rebuilt, to name the id under `records`. Other failures go on to the end and
  // are returned with the bridge's own reason.
  if (!succeeded(detail) && utils::field(detail, "error") == "not_found") {
    return error("not_found", {{"records", json::array({*id})}});
  }
  // The issuer is checked on a successful detail alone. A failed one may carry no issuer_nif,
  // whose empty key would differ from the active issuer's and hide the real reason behind
  // issuer_mismatch.
  if (succeeded(detail)) {
    if (json refused =
            foreign_issuer(bridge, utils::field(detail, "issuer_nif"), json::array({*id}));
        !refused.is_null()) {
      return refused;
    }
  }
  // erase by key throws on a JSON value that is not an object; on an object a key that is absent
  // is simply passed over.
  if (detail.is_object()) {
    for (const char* key : DETAIL_LEFT_OUT) detail.erase(key);
  }
  return detail;
}

// The bridge's snapshot has no `ok` of its own; a good read is no failed reply.
json get_aeat_queue_status(const ToolContext& ctx, const json&) {
  json status = {{"ok", true}};
  const json answer = ToolBridge::of(ctx).call("get_queue_status");
  // Merged after the default, so an `ok` of false in a failed answer replaces the true set above.
  if (answer.is_object()) status.update(answer);
  return status;
}

// Builds the payload with the same call as issue_invoice, so the same arguments are read the same
// way in both tools.
json preview_invoice(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json built = build_payload(bridge, args);
  if (!succeeded(built)) return built;
  return preview(bridge, built["payload"]);
}

// The payload is built again from the arguments as the act runs, so a saved customer or setting
// may have changed since the approval; issue_approved compares the resulting record with the
// approved card.
json issue_invoice(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json built = build_payload(bridge, args);
  if (!succeeded(built)) return built;
  // An approved action issues only the invoice the user saw.
  const json answer = issue_approved(ctx, built["payload"]);
  // A refusal goes back whole, with its reason and details; ISSUED_KEYS trims successful answers
  // only.
  if (!succeeded(answer)) return answer;
  json issued = json::object();
  for (const char* key : ISSUED_KEYS) {
    // Reading an absent key of a const object with [] is undefined, so the key is tested first. An
    // absent `warning` is thus left out and not sent as null.
    if (answer.contains(key)) issued[key] = answer[key];
  }
  return issued;
}

// The act runs only on an invoice of the issuer active as it runs, which may no longer be the
// one active when the user was asked. An approved act stores only the record whose card, with
// the act's summary (`summary_of`) over it, is the one approved.
using SummaryOf = json (*)(const ToolBridge& bridge, const json& args);
json stored_act(const ToolContext& ctx, const json& args, const std::string& method, json call_args,
                SummaryOf summary_of = nullptr) {
  const std::optional<int64_t> id = id_arg(args, "invoice_id");
  if (!id) return error("not_found");
  const ToolBridge bridge = ToolBridge::of(ctx);
  // Refuses an unknown or mirrored invoice, or one of another issuer, before the bridge method is
  // called.
  const json brief = invoice_brief(bridge, *id);
  if (!succeeded(brief)) return brief;
  call_args["invoice_id"] = *id;
  // Without a summary function there is no card to compare and the method is called directly, as
  // for mailing, which goes through stored_act for the id and issuer checks.
  if (summary_of == nullptr) return bridge.call(method, call_args);
  // Built by the same function the approval summary started from, so its members, such as
  // rect_type, match the approved card unless the stored invoice has changed.
  const json summary = summary_of(bridge, args);
  if (!succeeded(summary)) return summary;
  return approved_act(ctx, summary, method, call_args);
}

// The bridge method behind this tool is cancel_invoice, not annul_invoice. The type is upper-cased
// exactly as summarize_rectify does, so the record built now and the approved one come from equal
// arguments. An empty type stays empty and leaves the choice to the bridge.
json rectify_invoice(const ToolContext& ctx, const json& args) {
  return stored_act(ctx, args, "cancel_invoice",
                    {{"rect_type", utils::upper(text_arg(args, "rect_type"))}}, rectify_summary);
}

json annul_invoice(const ToolContext& ctx, const json& args) {
  return stored_act(ctx, args, "annul_invoice", json::object(), annul_summary);
}

json send_invoice_email(const ToolContext& ctx, const json& args) {
  const json to = utils::field(args, "to_email");
  // Null is told apart first, so it gives an empty address and not to_str's wording for null.
  const std::string address = to.is_null()     ? ""
                              : to.is_string() ? to.get<std::string>()
                                               : utils::to_str(to);
  return stored_act(ctx, args, "send_invoice_email", {{"to_email", utils::strip(address)}});
}

// The handlers and summaries are local to this file and reached through this table. Each ISSUE row
// carries a `summary`, which is what the user is shown for approval; READ and PREVIEW rows have
// none. The table is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::vector<ToolRow>& rows() {
  static const std::vector<ToolRow> table = {
      {.name = "search_invoices",
       .description =
           "Search issued invoices of the active issuer, newest first. Filters are optional and "
           "combine. Returns id, number, type, date, customer, total, AEAT status, payment "
           "status; amount_total sums the totals of every match (annulled excluded).",
       .kind = READ,
       .permission = "invoices_view",
       .properties = merged(
           {{{"query", string("Text in the number or customer name.")},
             {"date_from", string("From date, " + std::string(DATE))},
             {"date_to", string("To date, " + std::string(DATE))},
             {"invoice_type", string("F1, F2, F3, R1-R5 or ANUL.")},
             {"aeat_status",
              string("AEAT status, e.g. pending, Correcto, Incorrecto, AceptadoConErrores.")},
             {"payment_status", string("paid, pending, partial or overdue.")}},
            page()}),
       .handler = search_invoices},
      {.name = "get_invoice",
       .description = "Full detail of one invoice by id (from search_invoices): parties, lines, "
                      "totals, AEAT status, payments.",
       .kind = READ,
       .permission = "invoices_view",
       .properties = {{"invoice_id", integer("Invoice id.")}},
       .required = {"invoice_id"},
       .handler = get_invoice},
      {.name = "get_aeat_queue_status",
       .description = "VERI*FACTU submission queue: how many invoices are pending to send to the "
                      "AEAT and the sender's state.",
       .kind = READ,
       .permission = "invoices_view",
       .handler = get_aeat_queue_status},
      {.name = "preview_invoice",
       .description = "Validate an invoice and compute its totals WITHOUT issuing it. No side "
                      "effects. Always call this before issue_invoice and show the totals to the "
                      "user.",
       .kind = PREVIEW,
       .permission = "invoices_view",
       .properties = invoice_input(),
       .required = {"items"},
       .handler = preview_invoice},
      {.name = "issue_invoice",
       .description =
           "Issue (emit) a legal invoice. IRREVERSIBLE: assigns the next correlative number, "
           "chains it in the VERI*FACTU register and queues it for the AEAT. The user must "
           "approve it in the Quorvanta window first; you get either the result or a "
           "confirmation_id to poll with get_confirmation_status. Same arguments as "
           "preview_invoice.",
       .kind = ISSUE,
       .permission = "invoices_create",
       .properties = invoice_input(),
       .required = {"items"},
       .handler = issue_invoice,
       .summary = summarize_issue},
      {.name = "rectify_invoice",
       .description =
           "Cancel an issued invoice by issuing a corrective invoice (factura rectificativa) "
           "that negates all its lines. Use ONLY when the user explicitly asks to rectify or "
           "cancel that invoice (returns, wrong amounts), never as a substitute for deleting. "
           "IRREVERSIBLE legal act. rect_type R1-R4 (R1 default, legal error), F2 tickets use "
           "R5.",
       .kind = ISSUE,
       .permission = "invoices_cancel",
       .properties = {{"invoice_id", integer("Id of the invoice to rectify.")},
                      {"rect_type", string("R1, R2, R3, R4 or R5. Empty = automatic.",
                                           {"", "R1", "R2", "R3", "R4", "R5"})}},
       .required = {"invoice_id"},
       .handler = rectify_invoice,
       .summary = summarize_rectify},
      {.name = "annul_invoice",
       .description =
           "Annul an invoice that was issued by mistake (VERI*FACTU RegistroAnulacion). Use "
           "ONLY when the user explicitly asks to annul (anular) that invoice. A request to "
           "delete/erase/remove (borrar, eliminar) is NOT a request to annul: invoices cannot "
           "be deleted, so say so and ask before annulling. To correct amounts use "
           "rectify_invoice. IRREVERSIBLE legal act sent to the AEAT.",
       .kind = ISSUE,
       .permission = "invoices_cancel",
       .properties = {{"invoice_id", integer("Id of the invoice to annul.")}},
       .required = {"invoice_id"},
       .handler = annul_invoice,
       .summary = summarize_annul},
      // Mailing is an act on the issuer's behalf: a viewer token must not send invoices out.
      {.name = "send_invoice_email",
       .description = "Email an issued invoice's PDF to an address using Quorvanta's SMTP "
                      "settings. Needs user approval in Quorvanta.",
       .kind = ISSUE,
       .permission = "invoices_create",
       .properties = {{"invoice_id", integer("Invoice id.")},
                      {"to_email", string("Recipient email address.")}},
       .required = {"invoice_id", "to_email"},
       .handler = send_invoice_email,
       .summary = summarize_email},
  };
  return table;
}

}  // namespace

void register_invoices_tools(ToolRegistry& registry) { add_rows(registry, rows()); }

}  // namespace qv::mcp::tools
