// What a quote's invoices bill, through the window's bridge: the acts that would bill a quote
// twice or a chain past zero are refused naming the quote or the invoice, an invoice whose
// rectificatives stand is not annulled, and a reference with a zero-width space names its
// invoice. Each beside the same act where it keeps the rule. Every such refusal carries a code of
// its own, its words in the user's language and the records it names; a wait on the agency is
// told apart from a refusal for good and offers to send what it waits on now.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "services/store/storage_service.h"

namespace qv::api {
namespace {

class BillingRuleBridge : public NotesBridge {
 public:
  json act(const std::string& method, const json& args) { return call(method, args); }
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
  double total(int64_t id) {
    return api->storage_service().get_invoice_by_id(id)["total_amount"].get<double>();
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
              {"recipient",
               {{"name", "Cliente Peñalara"}, {"nif", nif}, {"address", "Calle Sol 2"}}},
              {"items",
               {{{"description", "Diferencia"}, {"quantity", 1}, {"unit_price", base}}}}}}));
  }
  std::string quote_number(int64_t budget_id) {
    return call("get_budget", {budget_id})["budget"]["full_budget_number"];
  }
  // The act's answer with the page's language set to `lang`.
  json with_language(const std::string& lang, const std::function<json()>& act) {
    EXPECT_EQ(call("set_language", {lang})["ok"], true);
    return act();
  }
  int64_t count() {
    return static_cast<int64_t>(api->storage_service().get_all_invoices(1000).size());
  }
  // A delivered note made from the budget or proforma; its id.
  int64_t note_of(int64_t budget_id) {
    const json made = call("create_sales_note_from_budget", {budget_id});
    EXPECT_EQ(made["ok"], true) << made;
    const int64_t note = made.value("id", int64_t{0});
    EXPECT_EQ(call("deliver_sales_note", {note})["ok"], true);
    return note;
  }
};

// Quote 1,210.00 and deposit 484.00 (40 %). `finished` is false for the control: the same acts
// on a quote not finished keep the rule.
TEST_F(BillingRuleBridge, EachActIsHeldToTheQuoteAndTheChain) {
  struct Case {
    const char* what;
    // Makes the book; answers the invoice the act is on.
    std::function<int64_t(BillingRuleBridge&, int64_t budget_id, bool finished)> book;
    std::function<json(BillingRuleBridge&, int64_t on)> act;
    const char* reason;                                               // the refusal's
    std::function<std::string(BillingRuleBridge&, int64_t on)> text;  // what it names
  };
  const auto annul = [](BillingRuleBridge& t, int64_t on) { return t.act("annul_invoice", {on}); };
  const auto cancel = [](BillingRuleBridge& t, int64_t on) {
    return t.act("cancel_invoice", {on});
  };
  const auto over = [](const char* would) {
    return [would](BillingRuleBridge&, int64_t) {
      return std::string(
                 "totals 1210.00 and its invoices already bill 1210.00: this would "
                 "bill ") +
             would;
    };
  };
  const Case cases[] = {
      {"the deposit's cancellation annulled after the full conversion",
       [](BillingRuleBridge& t, int64_t id, bool finished) {
         const int64_t deposit = t.converted(id, "initial", 40);
         const json r1 = t.act("cancel_invoice", {deposit});
         EXPECT_EQ(r1["ok"], true) << r1;
         if (finished) t.converted(id, "full");
         return r1.value("rectificative_id", int64_t{0});
       },
       annul, "over_quote", over("1694.00")},
      {"the deposit raised after its final",
       [](BillingRuleBridge& t, int64_t id, bool finished) {
         const int64_t deposit = t.converted(id, "initial", 40);
         if (finished) t.converted(id, "final");
         return deposit;
       },
       [](BillingRuleBridge& t, int64_t on) { return t.difference(t.number(on), 50.0); },
       "creation_failed", over("1270.50")},
      {"the deposit annulled while its raise stands",
       [](BillingRuleBridge& t, int64_t id, bool finished) {
         const int64_t deposit = t.converted(id, "initial", 40);
         if (finished) {
           EXPECT_EQ(t.difference(t.number(deposit), 100.0)["ok"], true);
         }
         return deposit;
       },
       annul, "already_rectified", [](BillingRuleBridge&, int64_t) { return std::string(); }},
      {"the invoice cancelled after a negative difference",
       [](BillingRuleBridge& t, int64_t id, bool finished) {
         const int64_t full = t.converted(id, "full");
         if (finished) {
           EXPECT_EQ(t.difference(t.number(full), -300.0)["ok"], true);
         }
         return full;
       },
       cancel, "past_zero",
       [](BillingRuleBridge& t, int64_t on) {
         return "The invoice " + t.number(on) +
                " bills 847.00 with its rectificatives: this would take it to -363.00, past zero";
       }},
  };
  for (const Case& c : cases) {
    for (const bool finished : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (finished ? "" : " (control)"));
      const int64_t on = c.book(*this, budget(), finished);
      const int64_t before = count();
      const json answer = c.act(*this, on);
      if (!finished) {
        EXPECT_EQ(answer["ok"], true) << answer;
        continue;
      }
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_EQ(answer["reason"], c.reason) << answer;
      EXPECT_NE(answer.dump().find(c.text(*this, on)), std::string::npos) << answer;
      EXPECT_EQ(count(), before);
    }
  }
}

// A quote of 1,210.00 bills once on every road derived from it: its delivery note's invoice, its
// proforma's invoice and its own conversions count together, and the act that would bill more
// is refused naming the quote. `finished` is false for the control: the earlier road left
// unbilled, the act keeps the rule.
TEST_F(BillingRuleBridge, EveryRoadFromAQuoteCountsTowardWhatItBills) {
  struct Case {
    const char* what;
    // Makes the book; answers what the act is on (the quote or its note).
    std::function<int64_t(BillingRuleBridge&, int64_t quote, bool finished)> book;
    std::function<json(BillingRuleBridge&, int64_t on)> act;
    const char* would;
  };
  const auto invoice_notes = [](BillingRuleBridge& t, int64_t note) {
    return t.act("invoice_sales_notes", {json::array({note}), "F1", 0.0, "01", false, ""});
  };
  const auto full = [](BillingRuleBridge& t, int64_t quote) { return t.convert(quote, "full"); };
  const Case cases[] = {
      {"the delivery note invoiced, then the quote converted",
       [&](BillingRuleBridge& t, int64_t quote, bool finished) {
         const int64_t note = t.note_of(quote);
         if (finished) {
           EXPECT_EQ(invoice_notes(t, note)["ok"], true);
         }
         return quote;
       },
       full, "2420.00"},
      {"the proforma converted, then the quote",
       [](BillingRuleBridge& t, int64_t quote, bool finished) {
         const json proforma = t.act("create_proforma_from_budget", {quote});
         EXPECT_EQ(proforma["ok"], true) << proforma;
         if (finished) t.converted(proforma["budget"].value("id", int64_t{0}), "full");
         return quote;
       },
       full, "2420.00"},
      {"the quote's deposit invoiced, then its delivery note",
       [&](BillingRuleBridge& t, int64_t quote, bool finished) {
         const int64_t note = t.note_of(quote);
         if (finished) t.converted(quote, "initial", 30);
         return note;
       },
       invoice_notes, "1573.00"},
  };
  for (const Case& c : cases) {
    for (const bool finished : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (finished ? "" : " (control)"));
      const int64_t quote = budget();
      ASSERT_EQ(act("mark_budget_approved", {quote})["ok"], true);
      const int64_t on = c.book(*this, quote, finished);
      const int64_t before = count();
      const json answer = c.act(*this, on);
      if (!finished) {
        EXPECT_EQ(answer["ok"], true) << answer;
        continue;
      }
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_NE(answer.dump().find("totals 1210.00 and its invoices already bill"),
                std::string::npos)
          << answer;
      EXPECT_NE(answer.dump().find(std::string("this would bill ") + c.would), std::string::npos)
          << answer;
      EXPECT_EQ(count(), before);
    }
  }
}

// A quote billed only through its delivery notes or its proforma is held to its total from the
// first document derived from it: raising the invoice of its note, or of its proforma's note,
// past 1,210.00 is refused naming the quote, while lowering it is taken. An invoice of the notes
// of two quotes counts toward each by its notes' share: it is taken, and raising it past either
// quote's total is refused.
TEST_F(BillingRuleBridge, AQuoteBilledOnlyThroughItsNotesIsHeldToItsTotal) {
  const auto approved = [this] {
    const int64_t quote = budget();
    EXPECT_EQ(act("mark_budget_approved", {quote})["ok"], true);
    return quote;
  };
  struct Case {
    const char* what;
    std::function<json(BillingRuleBridge&)> notes;  // the delivered notes invoiced together
    const char* billed;  // what the first quote's invoices bill before the raise
    const char* would;   // and with it
  };
  const Case cases[] = {
      {"the quote's note",
       [&](BillingRuleBridge& t) { return json::array({t.note_of(approved())}); }, "1210.00",
       "1331.00"},
      {"the note of the quote's proforma",
       [&](BillingRuleBridge& t) {
         const json proforma = t.act("create_proforma_from_budget", {approved()});
         EXPECT_EQ(proforma["ok"], true) << proforma;
         return json::array({t.note_of(proforma["budget"].value("id", int64_t{0}))});
       },
       "1210.00", "1331.00"},
      {"the notes of two quotes on one invoice",
       [&](BillingRuleBridge& t) {
         return json::array({t.note_of(approved()), t.note_of(approved())});
       },
       "1210.00", "1270.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json invoiced = act("invoice_sales_notes", {c.notes(*this), "F1", 0.0, "01", false, ""});
    ASSERT_EQ(invoiced["ok"], true) << invoiced;
    const std::string reference = number(invoiced.value("invoice_id", int64_t{0}));
    const int64_t before = count();
    const json raised = difference(reference, 100.0);
    EXPECT_EQ(raised["ok"], false) << raised;
    EXPECT_NE(raised.dump().find(std::string("totals 1210.00 and its invoices already bill ") +
                                 c.billed + ": this would bill " + c.would),
              std::string::npos)
        << raised;
    EXPECT_EQ(count(), before);
    EXPECT_EQ(difference(reference, -100.0)["ok"], true);
  }
}

// The final takes off what a rectificative naming the deposit with a zero-width space first
// bills, as it does for one naming it plainly.
TEST_F(BillingRuleBridge, AReferenceWithAZeroWidthSpaceIsInTheDepositsChain) {
  for (const std::string mark : {"", "\u200B"}) {
    SCOPED_TRACE(mark.empty() ? "plain" : "zero-width space");
    const int64_t id = budget();
    const int64_t deposit = converted(id, "initial", 40);
    ASSERT_EQ(difference(mark + number(deposit), -100.0)["ok"], true);
    EXPECT_DOUBLE_EQ(total(converted(id, "final")), 847.0);
  }
}

// Where the deposit and the final cannot add up to the quote to the cent, the final bills the
// cent less and names it; where they can, exactly the quote.
TEST_F(BillingRuleBridge, TheFinalNeverBillsTheCentOver) {
  struct Case {
    double price;
    double billed;
  };
  for (const Case c : {Case{1.00, 1.20}, Case{1.01, 1.22}}) {
    SCOPED_TRACE(c.price);
    const int64_t id = budget(c.price);
    const double deposit = total(converted(id, "initial", 50));
    EXPECT_NEAR(deposit + total(converted(id, "final")), c.billed, 1e-9);
  }
}

const std::vector<std::string> OTHER_LANGUAGES = {"ca", "fr", "de", "it", "pt"};

// Each refusal once booked, then asked again in every language (nothing is stored by a refusal).
// `es` and `en` are its whole texts; in the other languages the text is its own and names the
// record too. The quote's 1,210.00 and a 40 % deposit of 484.00.
TEST_F(BillingRuleBridge, EachRefusalCarriesItsCodeItsRecordsAndTheUsersLanguage) {
  struct Booked {
    std::function<json()> act;
    std::string record;  // what the refusal names first
    std::string second;  // and the invoice it names beside, where it names one
  };
  struct Case {
    const char* what;
    std::function<Booked(BillingRuleBridge&, int64_t quote)> book;
    const char* code;
    const char* reason;  // the answer's reason, kept as it was
    std::function<std::string(const Booked&)> es;
    std::function<std::string(const Booked&)> en;
  };
  const Case cases[] = {
      {"a raise of the deposit after the final",
       [](BillingRuleBridge& t, int64_t quote) {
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
       [](BillingRuleBridge& t, int64_t quote) {
         t.converted(quote, "full");
         return Booked{[&t, quote] { return t.convert(quote, "full"); }, t.quote_number(quote)};
       },
       "already_converted", "",
       [](const Booked& b) { return "El presupuesto " + b.record + " ya está facturado."; },
       [](const Booked& b) { return "The budget " + b.record + " is already invoiced."; }},
      {"the deposit invoiced twice",
       [](BillingRuleBridge& t, int64_t quote) {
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
       [](BillingRuleBridge& t, int64_t quote) {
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
       [](BillingRuleBridge& t, int64_t quote) {
         const int64_t full = t.converted(quote, "full");
         EXPECT_EQ(t.difference(t.number(full), -300.0)["ok"], true);
         return Booked{[&t, full] { return t.act("cancel_invoice", {full}); }, t.number(full)};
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
       [](BillingRuleBridge& t, int64_t quote) {
         const std::string reference = t.number(t.converted(quote, "full"));
         return Booked{[&t, reference] { return t.difference(reference, -100.0, "00000000T"); },
                       "", reference};
       },
       "other_customer", "creation_failed",
       [](const Booked&) {
         return "se emite a 'Cliente Peñalara' (00000000T) y la factura a 'Cliente Peñalara' "
                "(" + std::string(NOTE_CUSTOMER_NIF) + "): una rectificativa se emite al cliente "
                "de su factura.";
       },
       [](const Booked&) {
         return "is issued to 'Cliente Peñalara' (00000000T) and the invoice to 'Cliente "
                "Peñalara' (" + std::string(NOTE_CUSTOMER_NIF) + "): a rectificative is issued "
                "to its invoice's customer.";
       }},
      {"the quote edited below what it bills",
       [](BillingRuleBridge& t, int64_t quote) {
         t.converted(quote, "full");
         return Booked{[&t, quote] {
                         return t.act(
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
    if (*c.reason != '\0') {
      EXPECT_EQ(es["reason"], c.reason) << es;
    }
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
TEST_F(BillingRuleBridge, AWaitOnTheAgencyNamesItsRecordsAndOffersToSendThemNow) {
  for (const bool sending : {false, true}) {
    SCOPED_TRACE(sending ? "preproduction" : "local compliance (control)");
    // The control first, in the store's first mode; then the program's own change of mode.
    if (sending) {
      const json mode = call("set_verifactu_mode", {"preproduction"});
      ASSERT_EQ(mode["ok"], true) << mode;
    }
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
