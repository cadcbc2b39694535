// Every refusal of an act on what a quote or a chain bills reaches the page with a code of its
// own, a message in the user's language and the records it names; a wait on the agency is told
// apart from a refusal for good, names the records it waits on and offers to send them now. A PDF
// that exists and that no program opened is told apart from a missing one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "config/secure_config.h"
#include "services/store/storage_service.h"

namespace qv::api {
namespace {

class RefusalWords : public NotesBridge {
 protected:
  json convert(int64_t budget_id, const std::string& mode, double pct = 0) {
    json args = {budget_id, mode, "F1"};
    if (pct > 0) args.push_back(pct);
    return call("convert_budget_to_invoice", args);
  }
  int64_t converted(int64_t budget_id, const std::string& mode, double pct = 0) {
    const json answer = convert(budget_id, mode, pct);
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("invoice_id", int64_t{0});
  }
  std::string number(int64_t id) {
    return api->storage_service().get_invoice_by_id(id)["full_invoice_number"];
  }
  std::string quote_number(int64_t budget_id) {
    return call("get_budget", {budget_id})["budget"]["full_budget_number"];
  }
  // The window's rectificative by difference of `base` at 21 % naming `reference`, to `nif`.
  json difference(const std::string& reference, double base,
                  const std::string& nif = NOTE_CUSTOMER_NIF) {
    return call(
        "create_invoice",
        json::array(
            {{{"invoice_series", "R1-B"},
              {"invoice_type", "R1"},
              {"rectified_invoice", {{"number", reference}, {"date", "14/03/2026"}}},
              {"issuer",
               {{"nif", "B12345674"},
                {"name", "Emisora Ñandú S.L."},
                {"address", "Calle Mayor 1"}}},
              {"recipient", {{"name", "Cliente Peñalara"}, {"nif", nif}, {"address", "Calle Sol 2"}}},
              {"items",
               {{{"description", "Diferencia"}, {"quantity", 1}, {"unit_price", base}}}}}}));
  }
  json with_language(const std::string& lang, const std::function<json()>& act) {
    EXPECT_EQ(call("set_language", {lang})["ok"], true);
    return act();
  }
};

const std::vector<std::string> OTHER_LANGUAGES = {"ca", "fr", "de", "it", "pt"};

// Each refusal once booked, then asked again in every language (nothing is stored by a refusal).
// `es` and `en` are its whole texts; in the other languages the text is its own and names the
// record too. The quote's 1,210.00 and a 40 % deposit of 484.00.
TEST_F(RefusalWords, EachRefusalCarriesItsCodeItsRecordsAndTheUsersLanguage) {
  struct Booked {
    std::function<json()> act;
    std::string record;  // what the refusal names first
    std::string second;  // and the invoice it names beside, where it names one
  };
  struct Case {
    const char* what;
    std::function<Booked(RefusalWords&, int64_t quote)> book;
    const char* code;
    const char* reason;  // the answer's reason, kept as it was
    std::function<std::string(const Booked&)> es;
    std::function<std::string(const Booked&)> en;
  };
  const Case cases[] = {
      {"a raise of the deposit after the final",
       [](RefusalWords& t, int64_t quote) {
         const int64_t deposit = t.converted(quote, "initial", 40);
         t.converted(quote, "final");
         const std::string reference = t.number(deposit);
         return Booked{[&t, reference] { return t.difference(reference, 50.0); },
                       t.quote_number(quote)};
       },
       "over_quote", "creation_failed",
       [](const Booked& b) {
         return "El presupuesto " + b.record +
                " suma 1210.00 y sus facturas ya facturan 1210.00: con esta operación "
                "facturarían 1270.50.";
       },
       [](const Booked& b) {
         return "The budget " + b.record +
                " totals 1210.00 and its invoices already bill 1210.00: this would bill 1270.50.";
       }},
      {"the quote converted twice",
       [](RefusalWords& t, int64_t quote) {
         t.converted(quote, "full");
         return Booked{[&t, quote] { return t.convert(quote, "full"); }, t.quote_number(quote)};
       },
       "already_converted", "",
       [](const Booked& b) { return "El presupuesto " + b.record + " ya está facturado."; },
       [](const Booked& b) { return "The budget " + b.record + " is already invoiced."; }},
      {"the deposit invoiced twice",
       [](RefusalWords& t, int64_t quote) {
         t.converted(quote, "initial", 40);
         return Booked{[&t, quote] { return t.convert(quote, "initial", 30); },
                       t.quote_number(quote)};
       },
       "deposit_already_invoiced", "",
       [](const Booked& b) {
         return "La señal del presupuesto " + b.record + " ya está facturada: factura ahora el resto.";
       },
       [](const Booked& b) {
         return "The deposit of the budget " + b.record +
                " is already invoiced: invoice the rest now.";
       }},
      {"a final without a deposit",
       [](RefusalWords& t, int64_t quote) {
         return Booked{[&t, quote] { return t.convert(quote, "final"); }, t.quote_number(quote)};
       },
       "no_initial_invoice", "",
       [](const Booked& b) {
         return "El presupuesto " + b.record +
                " no tiene factura de señal: factúralo entero o emite antes la señal.";
       },
       [](const Booked& b) {
         return "The budget " + b.record +
                " has no deposit invoice: invoice it whole, or issue the deposit first.";
       }},
      {"an invoice cancelled after a negative difference",
       [](RefusalWords& t, int64_t quote) {
         const int64_t full = t.converted(quote, "full");
         EXPECT_EQ(t.difference(t.number(full), -300.0)["ok"], true);
         return Booked{[&t, full] { return t.call("cancel_invoice", {full}); }, t.number(full)};
       },
       "past_zero", "past_zero",
       [](const Booked& b) {
         return "La factura " + b.record +
                " factura 847.00 con sus rectificativas: esta operación la llevaría a -363.00, "
                "más allá de cero.";
       },
       [](const Booked& b) {
         return "The invoice " + b.record +
                " bills 847.00 with its rectificatives: this would take it to -363.00, past zero.";
       }},
      {"a rectificative to another customer",
       [](RefusalWords& t, int64_t quote) {
         const std::string reference = t.number(t.converted(quote, "full"));
         return Booked{[&t, reference] { return t.difference(reference, -100.0, "00000000T"); },
                       "", reference};
       },
       "other_customer", "other_customer",
       [](const Booked& b) {
         return "se emite a 00000000T y la factura a " + std::string(NOTE_CUSTOMER_NIF);
       },
       [](const Booked& b) {
         return "is issued to 00000000T and the invoice to " + std::string(NOTE_CUSTOMER_NIF);
       }},
      {"the quote edited below what it bills",
       [](RefusalWords& t, int64_t quote) {
         t.converted(quote, "full");
         return Booked{[&t, quote] {
                         return t.call(
                             "save_budget",
                             json::array({{{"id", quote},
                                           {"customer_name", "Cliente Peñalara"},
                                           {"customer_nif", NOTE_CUSTOMER_NIF},
                                           {"items", json::array({{{"description", "Servicio"},
                                                                   {"unit_price", 500.0}}})},
                                           {"series", "PRES-2026"}}}));
                       },
                       t.quote_number(quote)};
       },
       "over_quote", "insert_failed",
       [](const Booked& b) {
         return "El presupuesto " + b.record +
                " suma 605.00 y sus facturas ya facturan 1210.00: con esta operación "
                "facturarían 605.00.";
       },
       [](const Booked& b) {
         return "The budget " + b.record +
                " totals 605.00 and its invoices already bill 1210.00: this would bill 605.00.";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Booked booked = c.book(*this, budget());
    const json es = with_language("es", booked.act);
    ASSERT_EQ(es["ok"], false) << es;
    EXPECT_EQ(es["code"], c.code) << es;
    EXPECT_EQ(es["wait"], false) << es;
    EXPECT_FALSE(es.contains("actions")) << es;
    if (*c.reason != '\0') EXPECT_EQ(es["reason"], c.reason) << es;
    // The English message the callers read stays beside the words.
    EXPECT_TRUE(es.contains("error") || es.contains("message")) << es;
    const std::string named = booked.record.empty() ? booked.second : booked.record;
    EXPECT_NE(std::find(es["records"].begin(), es["records"].end(), named), es["records"].end())
        << es;
    EXPECT_NE(es["text"].get<std::string>().find(c.es(booked)), std::string::npos) << es;
    const json en = with_language("en", booked.act);
    EXPECT_EQ(en["code"], c.code) << en;
    EXPECT_NE(en["text"].get<std::string>().find(c.en(booked)), std::string::npos) << en;
    for (const std::string& lang : OTHER_LANGUAGES) {
      const json other = with_language(lang, booked.act);
      EXPECT_EQ(other["code"], c.code) << lang << other;
      const std::string text = other["text"];
      EXPECT_NE(text, es["text"]) << lang;
      EXPECT_NE(text, en["text"]) << lang;
      EXPECT_NE(text.find(named), std::string::npos) << lang << text;
    }
  }
}

// In a sending mode a quote's full conversion cancelled by a rectificative the agency has not
// answered yet: invoicing its delivery note would bill the quote twice should the agency refuse
// the cancellation. The refusal waits on it by name and offers to send it now; in local
// compliance the cancellation stands and the note is invoiced (the control).
TEST_F(RefusalWords, AWaitOnTheAgencyNamesItsRecordsAndOffersToSendThemNow) {
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "preproduction" : "local compliance (control)");
    config::SecureConfig().set("verifactu_mode", sending ? "preproduction" : "local_compliance");
    const int64_t quote = budget();
    ASSERT_EQ(call("mark_budget_approved", {quote})["ok"], true);
    const json made = call("create_sales_note_from_budget", {quote});
    ASSERT_EQ(made["ok"], true) << made;
    const int64_t note = made.value("id", int64_t{0});
    ASSERT_EQ(call("deliver_sales_note", {note})["ok"], true);
    const int64_t full = converted(quote, "full");
    const json cancelled = call("cancel_invoice", {full});
    ASSERT_EQ(cancelled["ok"], true) << cancelled;
    const std::string cancellation = number(cancelled.value("rectificative_id", int64_t{0}));
    EXPECT_EQ(call("set_language", {"es"})["ok"], true);
    const json answer =
        call("invoice_sales_notes", {json::array({note}), "F1", 0.0, "01", false, ""});
    if (!sending) {
      EXPECT_EQ(answer["ok"], true) << answer;
      continue;
    }
    ASSERT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["code"], "awaiting_agency") << answer;
    EXPECT_EQ(answer["rule"], "over_quote") << answer;
    EXPECT_EQ(answer["wait"], true) << answer;
    EXPECT_EQ(answer["awaiting"], json::array({cancellation})) << answer;
    const std::string text = answer["text"];
    EXPECT_NE(text.find("Esta operación espera la respuesta de la AEAT a " + cancellation +
                        ": se hará en cuanto la AEAT los acepte. Espera, o envíalos ahora."),
              std::string::npos)
        << text;
    const json actions = answer["actions"];
    ASSERT_EQ(actions.size(), 2u) << answer;
    EXPECT_EQ(actions[0]["act"], "wait");
    EXPECT_EQ(actions[1]["act"], "send_now");
    EXPECT_EQ(actions[1]["records"],
              json::array({{{"number", cancellation},
                            {"invoice_id", cancelled["rectificative_id"]},
                            {"method", "trigger_queue_now"}}}))
        << answer;
  }
}

}  // namespace
}  // namespace qv::api
