// What a quote's invoices bill, through the window's bridge: the acts that would bill a quote
// twice or a chain past zero are refused naming the quote or the invoice, an invoice whose
// rectificatives stand is not annulled, and a reference with a zero-width space names its
// invoice. Each beside the same act where it keeps the rule.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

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
  // The window's rectificative by difference of `base` at 21 % naming `reference`.
  json difference(const std::string& reference, double base) {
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
               {{"name", "Cliente Peñalara"},
                {"nif", NOTE_CUSTOMER_NIF},
                {"address", "Calle Sol 2"}}},
              {"items",
               {{{"description", "Diferencia"}, {"quantity", 1}, {"unit_price", base}}}}}}));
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

}  // namespace
}  // namespace qv::api
