#include "mcp_server/tools/invoice_summaries.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "mcp_server/registry.h"
#include "mcp_server/tools/invoice_args.h"
#include "mcp_server/tools/invoice_preview.h"
#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "models/invoice.h"
#include "utils/json_values.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

constexpr const char* AUTO_RECT_TYPE = "auto (R1, R5 for F2)";

std::string first_text(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json value = utils::field(object, key);
    if (utils::truthy(value))
      return value.is_string() ? value.get<std::string>() : utils::to_str(value);
  }
  return "";
}

json titled(json brief, const char* title) {
  brief["title"] = title;
  return brief;
}

// Two spellings of one account compare by the form the one IBAN rule stores; a saved account
// the rule refuses (a row from before it) compares as written, blanks and case aside.
std::string iban_key(std::string text) {
  if (utils::IbanCheck checked = utils::check_iban(text); checked.error.empty()) {
    return std::move(checked.iban);
  }
  std::erase(text, ' ');
  return utils::upper(text);
}

// What the invoice carries that the saved records do not hold: each field of `recipient` that
// differs from the saved customer (or the whole customer when none is saved), and an IBAN that
// is none of the issuer's saved accounts.
json differences(const ToolBridge& bridge, const json& recipient, const std::string& iban,
                 const std::string& issuer_nif) {
  json marks = json::array();
  auto mark = [&marks](const std::string& name, const json& given, const json& saved) {
    marks.push_back({{"field", name}, {"given", given}, {"saved", saved}});
  };
  if (!recipient.empty()) {
    const json saved =
        find_customer(bridge, member_text(recipient, "name"), member_text(recipient, "nif"));
    if (saved.empty()) {
      mark("customer", member_text(recipient, "name"), nullptr);
    } else {
      for (const auto& [key, value] : recipient.items()) {
        const std::string given = member_text(recipient, key.c_str());
        const std::string stored = member_text(saved, key.c_str());
        const bool same = key == "nif" ? nif_key(json(given)) == nif_key(json(stored))
                                       : utils::strip(given) == utils::strip(stored);
        if (!same) mark("customer." + key, value, stored);
      }
    }
  }
  if (!iban.empty()) {
    bool saved = false;
    for (const json& row : ok_rows(bridge.call("get_all_bank_accounts"))) {
      const std::string owner = member_text(row, "issuer_nif");
      if ((owner == issuer_nif || owner.empty()) &&
          iban_key(member_text(row, "iban")) == iban_key(iban)) {
        saved = true;
      }
    }
    if (!saved) {
      mark("banking.iban", iban, member_text(bank_for(bridge, issuer_nif), "iban"));
    }
  }
  return marks;
}

// The issuer's fields a printed invoice shows.
constexpr std::array<const char*, 9> ISSUER_SHOWN = {
    "name", "nif", "address", "postal_code", "town", "province", "country_code", "email", "phone"};

// The recipient fields of a stored record that a saved customer can be told apart by.
constexpr std::array<const char*, 7> RECIPIENT_COMPARED = {
    "name", "nif", "address", "postal_code", "town", "province", "email"};

// The card of an invoice about to be stored: its preview's figures with every other field of
// the record as it will be stored, printed and mailed, and the marks of what differs from the
// saved customer (the fields of `recipient`) and the issuer's saved accounts.
json invoice_card(const ToolBridge& bridge, const models::Invoice& invoice, const json& recipient) {
  json card = {{"ok", true}};
  card.update(invoice_view(bridge, invoice));
  json record = invoice.to_dict();
  json& banking = record["banking"];
  if (banking.is_object()) {
    const std::string iban = member_text(banking, "iban");
    // A refused account is left as given: the act itself refuses it.
    if (const utils::IbanCheck checked = utils::check_iban(iban);
        !iban.empty() && checked.error.empty()) {
      banking["iban"] = checked.iban;
    }
  }
  json issuer = json::object();
  for (const char* key : ISSUER_SHOWN) issuer[key] = utils::field(record["issuer"], key);
  card["issuer"] = issuer;
  card["customer"] = record["recipient"];
  const json& items = record["items"];
  json& lines = card["lines"];
  for (std::size_t i = 0; i < lines.size() && i < items.size(); ++i) {
    lines[i]["product_code"] = items[i].value("product_code", json(""));
    lines[i]["operation_type"] = utils::field(items[i], "operation_type");
  }
  for (const char* key :
       {"payment_type", "invoice_series", "due_date", "description", "recipient_type",
        "clave_regimen", "irpf_rate", "banking", "original_invoice_series",
        "original_invoice_number", "original_invoice_date", "rectification_reason",
        "replaced_invoices", "tercero_name", "tercero_nif"}) {
    card[key] = utils::field(record, key);
  }
  card["differs_from_saved"] =
      differences(bridge, recipient, member_text(banking, "iban"), invoice.issuer.nif);
  return card;
}

// The card of an act's record as the bridge stores it.
json record_card(const ToolBridge& bridge, const models::Invoice& record) {
  json recipient = json::object();
  const json dict = record.to_dict();
  for (const char* key : RECIPIENT_COMPARED) {
    const std::string text = member_text(dict["recipient"], key);
    if (!text.empty()) recipient[key] = text;
  }
  return invoice_card(bridge, record, recipient);
}

// The card of an invoice issued from the agent's payload, `record` being that invoice as it
// will be stored: the payload's preview, then every field of the record.
json issue_record_card(const ToolBridge& bridge, const json& payload,
                       const models::Invoice& record) {
  json card = preview(bridge, payload);
  if (card.value("ok", json(false)) != true) return card;
  card.update(
      invoice_card(bridge, record, utils::object_or_empty(utils::field(payload, "recipient"))));
  return card;
}

// The card of an invoice about to be issued from the agent's payload, as the bridge would store
// it.
json issue_card(const ToolBridge& bridge, const json& payload) {
  const ToolBridge::ActInvoice act = bridge.act_invoice("create_invoice", {{"payload", payload}});
  if (!act.invoice) {
    // The preview names what the payload lacks.
    json card = preview(bridge, payload);
    return card.value("ok", json(false)) != true ? card : act.refusal;
  }
  return issue_record_card(bridge, payload, *act.invoice);
}

// Told apart before the preview, whose validation of another issuer could refuse first.
json issuer_drift(const json& approved, const json& payload) {
  const json issuer = utils::field(payload, "issuer");
  if (nif_key(utils::field(issuer, "nif")) !=
      nif_key(utils::field(utils::field(approved, "issuer"), "nif"))) {
    return issuer_mismatch(utils::field(issuer, "nif"), json::array());
  }
  return nullptr;
}

}  // namespace

std::string nif_key(const json& value) {
  return utils::upper(utils::strip(value.is_string() ? value.get<std::string>() : ""));
}

std::string joined_number(const json& series, const json& number) {
  std::string joined;
  for (const json& part : {series, number}) {
    if (!utils::truthy(part)) continue;
    if (!joined.empty()) joined += "-";
    joined += part.is_string() ? part.get<std::string>() : utils::to_str(part);
  }
  return joined;
}

json foreign_issuer(const ToolBridge& bridge, const json& issuer_nif, const json& asked) {
  const std::string active = bridge.active_issuer_nif();
  if (nif_key(issuer_nif) == nif_key(json(active))) return nullptr;
  return issuer_mismatch(active, asked);
}

json act_records(const json& args) {
  json records = json::array();
  for (const char* key : {"invoice_id", "budget_id"}) {
    if (const json& id = utils::field(args, key); !id.is_null()) records.push_back(id);
  }
  if (const json& notes = utils::field(args, "note_ids"); notes.is_array()) {
    records.insert(records.end(), notes.begin(), notes.end());
  }
  return records;
}

json invoice_brief(const ToolBridge& bridge, const json& invoice_id) {
  json id = invoice_id;
  if (id.is_number()) {
    // A number beyond 64 bits names no stored invoice.
    std::optional<int64_t> whole = utils::to_int(id);
    if (!whole) return error("not_found");
    id = *whole;
  }
  json detail = bridge.call("get_invoice_detail", {{"invoice_id", id}});
  if (!detail.is_object()) detail = json::object();
  if (detail.value("ok", json(false)) != true) {
    std::string reason = first_text(detail, {"reason", "error"});
    return error(reason.empty() ? "not_found" : reason, {{"records", json::array({id})}});
  }
  if (detail.value("mirrored", json(false)) == true) return error("mirrored");
  if (json refused = foreign_issuer(bridge, utils::field(detail, "issuer_nif"), json::array({id}));
      !refused.is_null()) {
    return refused;
  }
  return {
      {"ok", true},
      {"invoice",
       {{"id", id.is_number() ? id : json(utils::to_int(id).value_or(0))},
        {"issuer_name", utils::field(detail, "issuer_name")},
        {"issuer_nif", utils::field(detail, "issuer_nif")},
        {"number", joined_number(utils::field(detail, "series"), utils::field(detail, "number"))},
        {"invoice_type", utils::field(detail, "invoice_type")},
        {"issue_date", utils::field(detail, "issue_date")},
        {"customer", utils::field(detail, "recipient_name")},
        {"customer_nif", utils::field(detail, "recipient_nif")},
        {"total", utils::field(detail, "total")},
        {"aeat_status", utils::field(detail, "aeat_status")}}}};
}

json summarize_issue(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json built = build_payload(bridge, args);
  if (built.value("ok", json(false)) != true) return built;
  json summary = issue_card(bridge, built["payload"]);
  if (summary.value("ok", json(false)) != true) return summary;
  summary["title"] = "issue_invoice";
  return summary;
}

json rectify_summary(const ToolBridge& bridge, const json& args) {
  json brief = invoice_brief(bridge, utils::field(args, "invoice_id"));
  if (brief.value("ok", json(false)) != true) return brief;
  brief = titled(std::move(brief), "rectify_invoice");
  // The bridge rectifies a simplified invoice with R5 whatever was asked, so that is shown.
  const json type = brief["invoice"]["invoice_type"];
  const bool simplified =
      type.is_string() && utils::upper(utils::strip(type.get<std::string>())) == "F2";
  const std::string asked = utils::upper(text_arg(args, "rect_type"));
  brief["rect_type"] = simplified ? "R5" : asked.empty() ? AUTO_RECT_TYPE : asked;
  return brief;
}

json annul_summary(const ToolBridge& bridge, const json& args) {
  json brief = invoice_brief(bridge, utils::field(args, "invoice_id"));
  if (brief.value("ok", json(false)) != true) return brief;
  return titled(std::move(brief), "annul_invoice");
}

json summarize_rectify(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  json brief = rectify_summary(bridge, args);
  if (brief.value("ok", json(false)) != true) return brief;
  // The rectificative itself, as it will be stored.
  const json call_args = {{"invoice_id", brief["invoice"]["id"]},
                          {"rect_type", utils::upper(text_arg(args, "rect_type"))}};
  return with_act_card(bridge, std::move(brief), "cancel_invoice", call_args);
}

json summarize_annul(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  json brief = annul_summary(bridge, args);
  if (brief.value("ok", json(false)) != true) return brief;
  // The cancellation record itself, as it will be chained.
  const json id = brief["invoice"]["id"];
  return with_act_card(bridge, std::move(brief), "annul_invoice", {{"invoice_id", id}});
}

json with_act_card(const ToolBridge& bridge, json summary, const std::string& method,
                   const json& args) {
  // Without an issuer to act for the act is refused by name (the read raises) before its
  // preview, which would refuse it in its own words when no issuer is left at all.
  static_cast<void>(bridge.active_issuer_nif());
  const ToolBridge::ActInvoice act = bridge.act_invoice(method, args);
  if (!act.invoice) return act.refusal;
  // The act would store an invoice of the issuer the agent acts for, never of a default one
  // the bridge falls back on.
  if (json foreign = foreign_issuer(bridge, act.invoice->issuer.nif, act_records(args));
      !foreign.is_null()) {
    return foreign;
  }
  json card = record_card(bridge, *act.invoice);
  card.update(summary);
  return card;
}

json approved_act(const ToolContext& ctx, const json& summary, const std::string& method,
                  const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  if (!ctx.approved_summary.is_object()) return bridge.call(method, args);
  // Another active issuer is told apart before the act, whose own checks could refuse first.
  const json approved_nif = utils::field(utils::field(ctx.approved_summary, "issuer"), "nif");
  if (utils::truthy(approved_nif)) {
    if (json foreign = foreign_issuer(bridge, approved_nif, act_records(args));
        !foreign.is_null()) {
      return foreign;
    }
  }
  return bridge.call_checked(method, args, [&](const models::Invoice& record) {
    json card = record_card(bridge, record);
    card.update(summary);
    return card_drift(ctx.approved_summary, card, act_records(args));
  });
}

json issue_approved(const ToolContext& ctx, const json& payload) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json args = {{"payload", payload}};
  if (!ctx.approved_summary.is_object()) return bridge.call("create_invoice", args);
  if (json drift = issuer_drift(ctx.approved_summary, payload); !drift.is_null()) return drift;
  return bridge.call_checked("create_invoice", args, [&](const models::Invoice& record) {
    const json card = issue_record_card(bridge, payload, record);
    if (card.value("ok", json(false)) != true) return card;
    return card_drift(ctx.approved_summary, card, json::array());
  });
}

json summarize_email(const ToolContext& ctx, const json& args) {
  json brief = invoice_brief(ToolBridge::of(ctx), utils::field(args, "invoice_id"));
  if (brief.value("ok", json(false)) != true) return brief;
  brief = titled(std::move(brief), "send_invoice_email");
  brief["to_email"] = utils::field(args, "to_email");
  return brief;
}

json card_drift(const json& approved, const json& fresh, const json& asked) {
  const json issuer = utils::field(utils::field(fresh, "issuer"), "nif");
  if (nif_key(issuer) != nif_key(utils::field(utils::field(approved, "issuer"), "nif"))) {
    return issuer_mismatch(issuer, asked);
  }
  // The number is the series' next as the act runs; another issue meanwhile moves it on.
  auto comparable = [](json summary) {
    if (summary.is_object()) {
      summary.erase("title");
      summary.erase("expected_number");
    }
    return summary;
  };
  if (comparable(approved) == comparable(fresh)) return nullptr;
  return error("changed_since_approval",
               {{"error",
                 "The document is no longer the one the user approved. Look at it again and ask "
                 "for a new approval."}});
}

}  // namespace qv::mcp::tools
