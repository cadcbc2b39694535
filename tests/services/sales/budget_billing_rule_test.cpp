// What a quote's invoices bill, each with its chain of rectificatives, after every act that can
// change it: a later annulment or rectificative never makes a quote bill more than the quote,
// an invoice's chain never bills past zero, an invoice whose rectificatives stand is not
// annulled on its own, and a reference written with invisible characters names its invoice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "config/secure_config.h"
#include "services/sales/budget_test_fixture.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services::budget_test {
namespace {

class BillingRuleTest : public BudgetTest {
 public:
  int64_t converted(int64_t budget_id, const std::string& mode, std::optional<double> pct = {}) {
    const InvoiceIdAnswer made =
        service_->convert_to_invoice(budget_id, mode, "F1", pct, std::nullopt, spanish_issuer());
    EXPECT_TRUE(made.invoice_id) << mode << ": " << made.message;
    return made.invoice_id.value_or(0);
  }
  // The refusal of converting the quote by `mode`, "" when it is taken.
  std::string refused_conversion(int64_t budget_id, const std::string& mode) {
    const InvoiceIdAnswer made = service_->convert_to_invoice(budget_id, mode, "F1", std::nullopt,
                                                              std::nullopt, spanish_issuer());
    return made.invoice_id ? std::string() : made.message;
  }
  // A rectificative cancelling the invoice in full; the answer.
  json cancel(int64_t id) {
    return invoices_->create_rectificative(id, "R1", models::SystemInfo{});
  }
  // A rectificative by difference of `base` at 21 % naming the invoice as `reference` (its own
  // number when empty); the answer and the new row.
  struct Made {
    CreateInvoiceResult result;
    int64_t id = 0;
  };
  Made difference(int64_t of, double base, const std::string& reference = "") {
    const json row = invoice_row(of);
    models::Invoice typed = models::Invoice::from_dict(row);
    typed.invoice_type = "R1";
    typed.invoice_series = "R1-T";
    typed.invoice_number.clear();
    typed.description = "Diferencia";
    typed.items = {line(base)};
    typed.original_invoice_series.clear();
    typed.original_invoice_number =
        reference.empty() ? row["full_invoice_number"].get<std::string>() : reference;
    typed.original_invoice_date = "2026-03-14";
    typed.rectification_reason = "02";
    typed.db_id.reset();
    const CreateInvoiceResult result =
        invoices_->create_invoice(typed, models::SystemInfo{}, "es", false, false, false);
    return {result, result.success ? typed.db_id.value_or(0) : 0};
  }
  int64_t accepted_difference(int64_t of, double base) {
    const Made made = difference(of, base);
    EXPECT_TRUE(made.result.success) << made.result.message;
    return made.id;
  }
  int64_t accepted_cancel(int64_t of) {
    const json made = cancel(of);
    EXPECT_EQ(made["success"], true) << made.dump();
    return made.value("invoice_id", int64_t{0});
  }
  // The record `id` as the agency answered it: `status`.
  int64_t agency_answer(int64_t id, const std::string& status = "Correcto") {
    EXPECT_TRUE(store_->update_aeat_status(id, status));
    return id;
  }
  // An invoice of `base` at 21 % that no quote names.
  int64_t plain(double base) {
    models::Invoice invoice = models::Invoice::from_dict(
        {{"issuer", spanish_issuer()},
         {"recipient",
          {{"name", "Cliente Peñalara"}, {"nif", CUSTOMER_NIF}, {"address", "Calle Sol 2"}}},
         {"invoice_type", "F1"},
         {"invoice_series", "F1-P"}});
    invoice.items = {line(base)};
    const CreateInvoiceResult result =
        invoices_->create_invoice(invoice, models::SystemInfo{}, "es", false, false, false);
    EXPECT_TRUE(result.success) << result.message;
    return invoice.db_id.value_or(0);
  }
  json annul(int64_t id) { return invoices_->annul_invoice(id, models::SystemInfo{}); }
  int64_t stored_count() const {
    return store_->with_connection([](utils::sqlite::Connection& conn) {
      return conn.query_value("SELECT COUNT(*) FROM invoices").get<int64_t>();
    });
  }
  std::string number(int64_t id) const {
    return invoice_row(id)["full_invoice_number"].get<std::string>();
  }
  // The quote converted in full into the invoice `id` edited to one line of `base` at 21 %; the
  // refusal, "" when kept.
  std::string edit_of(int64_t id, double base) {
    const int64_t budget_id = store_->with_connection([id](utils::sqlite::Connection& conn) {
      return conn.query_value("SELECT id FROM budgets WHERE final_invoice_id = ?", {id})
          .get<int64_t>();
    });
    std::optional<models::Budget> edited = service_->get_budget(budget_id);
    EXPECT_TRUE(edited);
    if (!edited) return "not found";
    edited->items = {line(base)};
    const BudgetAnswer answer = service_->create_budget(*edited, budget_id);
    return answer.budget ? std::string() : answer.message;
  }
  // A quote of 1,000.00 at 21 % (1,210.00), no withholding.
  int64_t quote(const std::string& number) {
    return store_budget(budget_of({line(1000.0)}, 0.0, number));
  }
};

// A deposit D of 484.00 cancelled by R1, then the quote finished: annulling R1, or rectifying
// it back up, would bill D again beside the quote's whole. A deposit raised after its final
// would bill past the quote too. Each act is taken where the quote is not finished.
TEST_F(BillingRuleTest, NoLaterActBillsAQuoteTwice) {
  struct Ids {
    int64_t deposit = 0, rectificative = 0;
  };
  struct Case {
    const char* what;
    bool cancelled;      // R1 cancels the deposit before the quote is finished
    const char* finish;  // "full", "final"
    std::function<std::string(BillingRuleTest&, const Ids&)> act;  // the refusal's text
    const char* billed;  // what the quote's invoices bill before the act
    const char* would;   // and with it
  };
  const auto annul_r1 = [](BillingRuleTest& t, const Ids& ids) {
    const json answer = t.annul(ids.rectificative);
    return answer["success"] == true
               ? ""
               : answer.value("reason", "") + ": " + answer.value("error", "");
  };
  const auto raise_r1 = [](BillingRuleTest& t, const Ids& ids) {
    const Made made = t.difference(ids.rectificative, 400.0);
    return made.result.success ? std::string() : made.result.message;
  };
  const auto raise_deposit = [](BillingRuleTest& t, const Ids& ids) {
    const Made made = t.difference(ids.deposit, 50.0);
    return made.result.success ? std::string() : made.result.message;
  };
  const Case cases[] = {
      {"R1 annulled after the full conversion", true, "full", annul_r1, "1210.00", "1694.00"},
      {"R1 annulled after the final", true, "final", annul_r1, "1210.00", "1694.00"},
      {"R1 rectified back after the full conversion", true, "full", raise_r1, "1210.00", "1694.00"},
      {"R1 rectified back after the final", true, "final", raise_r1, "1210.00", "1694.00"},
      {"the deposit raised after its final", false, "final", raise_deposit, "1210.00", "1270.50"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool finished : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (finished ? "" : " (not finished)"));
      const std::string label = "Q" + std::to_string(++n);
      const int64_t budget_id = quote(label);
      Ids ids;
      ids.deposit = converted(budget_id, "initial", 40.0);
      ASSERT_DOUBLE_EQ(invoice_row(ids.deposit)["total_amount"].get<double>(), 484.0);
      if (c.cancelled) ids.rectificative = accepted_cancel(ids.deposit);
      if (finished) converted(budget_id, c.finish);
      const int64_t before = stored_count();
      const std::string refused = c.act(*this, ids);
      if (!finished) {
        EXPECT_EQ(refused, "");
        continue;
      }
      EXPECT_NE(refused.find("The budget PRES-2026-" + label +
                             " totals 1210.00 and its "
                             "invoices already bill " +
                             std::string(c.billed) + ": this would bill " + c.would),
                std::string::npos)
          << refused;
      EXPECT_EQ(stored_count(), before);
      if (ids.rectificative != 0) {
        EXPECT_EQ(invoice_row(ids.rectificative)["annulled"], false);
      }
    }
  }
}

// An invoice with rectificatives standing, of either sign, is not annulled on its own (the
// deposit raised and annulled would bill nothing while its raise still bills); once they are
// annulled, it is.
TEST_F(BillingRuleTest, AnInvoiceWhoseRectificativesStandIsNotAnnulled) {
  struct Case {
    const char* what;
    bool deposit;               // the invoice is a quote's deposit, else one of 100.00 alone
    std::vector<double> bases;  // the rectificatives by difference (at 21 %)
  };
  const Case cases[] = {
      {"a deposit raised", true, {100.0}},
      {"a deposit lowered then raised", true, {-100.0, 200.0}},
      {"a deposit lowered", true, {-100.0}},
      {"an invoice raised", false, {20.0}},
      {"an invoice lowered, its sum still positive", false, {-20.0, 10.0}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t budget_id = quote("A" + std::to_string(++n));
    const int64_t invoice = c.deposit ? converted(budget_id, "initial", 40.0) : plain(100.0);
    std::vector<int64_t> made;
    for (const double base : c.bases) made.push_back(accepted_difference(invoice, base));
    const json refused = annul(invoice);
    EXPECT_EQ(refused["success"], false) << refused;
    EXPECT_EQ(refused["reason"], "already_rectified") << refused;
    EXPECT_EQ(invoice_row(invoice)["annulled"], false);
    // The last first: each annulment keeps the chain on its side of zero.
    for (auto id = made.rbegin(); id != made.rend(); ++id) {
      ASSERT_EQ(annul(*id)["success"], true) << c.what;
    }
    EXPECT_EQ(annul(invoice)["success"], true);
    if (c.deposit) {
      // The deposit and its corrections bill nothing now: the quote is billed whole once.
      const int64_t full = converted(budget_id, "full");
      EXPECT_DOUBLE_EQ(invoice_row(full)["total_amount"].get<double>(), 1210.0);
    }
  }
}

// A positive invoice's chain never bills below zero: a full cancellation after a negative
// difference, a difference after a full cancellation, a deposit taken back beyond what it bills.
TEST_F(BillingRuleTest, AnInvoicesChainNeverBillsPastZero) {
  struct Case {
    const char* what;
    bool deposit;
    std::function<void(BillingRuleTest&, int64_t)> before;
    std::function<std::string(BillingRuleTest&, int64_t)> act;  // the refusal, "" if taken
    const char* bills;  // what the chain bills before the act; nullptr for a control
    const char* would;
  };
  const auto cancel_it = [](BillingRuleTest& t, int64_t id) {
    const json answer = t.cancel(id);
    return answer["success"] == true
               ? ""
               : answer.value("reason", "") + ": " + answer.value("error", "");
  };
  const auto lower_by = [](double base) {
    return [base](BillingRuleTest& t, int64_t id) {
      const Made made = t.difference(id, base);
      return made.result.success ? std::string() : made.result.message;
    };
  };
  const auto nothing = [](BillingRuleTest&, int64_t) {};
  const Case cases[] = {
      {"a cancellation after a negative difference", false,
       [](BillingRuleTest& t, int64_t id) { t.accepted_difference(id, -300.0); }, cancel_it,
       "847.00", "-363.00"},
      {"a cancellation alone", false, nothing, cancel_it, nullptr, nullptr},
      {"a difference after a cancellation", false,
       [](BillingRuleTest& t, int64_t id) { t.accepted_cancel(id); }, lower_by(-10.0), "0.00",
       "-12.10"},
      {"a difference alone", false, nothing, lower_by(-10.0), nullptr, nullptr},
      {"a deposit taken back beyond what it bills", true, nothing, lower_by(-500.0), "484.00",
       "-121.00"},
      {"a deposit taken back whole", true, nothing, lower_by(-400.0), nullptr, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t budget_id = quote("Z" + std::to_string(++n));
    const int64_t invoice =
        c.deposit ? converted(budget_id, "initial", 40.0) : converted(budget_id, "full");
    c.before(*this, invoice);
    const int64_t before = stored_count();
    const std::string refused = c.act(*this, invoice);
    if (c.bills == nullptr) {
      EXPECT_EQ(refused, "");
      continue;
    }
    EXPECT_NE(
        refused.find("The invoice " + number(invoice) + " bills " + c.bills +
                     " with its rectificatives: this would take it to " + c.would + ", past zero"),
        std::string::npos)
        << refused;
    EXPECT_EQ(stored_count(), before);
  }
  // The refusal of a cancellation names its reason on the rectificative road.
  const int64_t budget_id = quote("Z0");
  const int64_t invoice = converted(budget_id, "full");
  accepted_difference(invoice, -300.0);
  EXPECT_EQ(cancel(invoice)["reason"], "past_zero");
}

// A rectificative the agency rejected bills nothing; corrected, it bills again and is held to
// the quote as any other act: refused where the quote was finished meanwhile.
TEST_F(BillingRuleTest, ACorrectedRejectedRectificativeIsHeldToTheQuote) {
  config::SecureConfig().set("verifactu_mode", "preproduction");
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished meanwhile" : "control");
    const std::string label = finished ? "C1" : "C2";
    const int64_t budget_id = quote(label);
    const int64_t deposit = converted(budget_id, "initial", 40.0);
    const int64_t raise = accepted_difference(deposit, 100.0);
    store_->update_aeat_status(raise, "Rechazado: 1100");
    if (finished) converted(budget_id, "final");
    const CorrectionResult corrected =
        invoices_->correct_rejected_invoice(raise, json::object(), models::SystemInfo{});
    if (!finished) {
      EXPECT_TRUE(corrected.ok) << corrected.message;
      continue;
    }
    EXPECT_FALSE(corrected.ok);
    EXPECT_NE(corrected.message.find("The budget PRES-2026-" + label +
                                     " totals 1210.00 and its invoices already bill 1210.00: "
                                     "this would bill 1331.00"),
              std::string::npos)
        << corrected.message;
    EXPECT_EQ(invoice_row(raise)["aeat_status"], "Rechazado: 1100");
  }
}

// An annulment the agency has not answered may still be refused, which brings back the record it
// annuls: an act that would break the rule then waits for the answer, refused naming that record.
// The rectificatives booked are answered first, so that only the annulment awaits.
// A full cancellation beside a lowering whose annulment awaits would take the chain past zero; a
// raise beside a raise whose annulment awaits would bill past the quote; an edit of the quote
// below its invoice whose annulment awaits would leave it billing past the quote. Once the agency
// accepts
// the annulment the act is taken; once it refuses it, the act is refused as beside any standing
// rectificative.
TEST_F(BillingRuleTest, AnActWaitsForAnAnnulmentTheAgencyHasNotAnswered) {
  config::SecureConfig().set("verifactu_mode", "preproduction");
  const auto answered = [](const json& answer) {
    return answer["success"] == true
               ? ""
               : answer.value("reason", "") + ": " + answer.value("error", "");
  };
  struct Case {
    const char* what;
    // Issues the rectificative to annul beside the full invoice `id`; its id.
    std::function<int64_t(BillingRuleTest&, int64_t id)> book;
    std::function<std::string(BillingRuleTest&, int64_t id)> act;  // the refusal, "" if taken
    const char* before;  // the refusal's words before and after the annulment's number
    const char* after;
  };
  const Case cases[] = {
      {"a full cancellation beside a lowering",
       [](BillingRuleTest& t, int64_t id) {
         return t.agency_answer(t.accepted_difference(id, -300.0));
       },
       [&](BillingRuleTest& t, int64_t id) { return answered(t.cancel(id)); },
       "bills 847.00 with its rectificatives", ": this would take it to -363.00, past zero"},
      {"a raise beside a raise",
       [](BillingRuleTest& t, int64_t id) {
         t.agency_answer(t.accepted_difference(id, -300.0));
         return t.agency_answer(t.accepted_difference(id, 300.0));
       },
       [](BillingRuleTest& t, int64_t id) {
         const Made made = t.difference(id, 300.0);
         return made.result.success ? std::string() : made.result.message;
       },
       "totals 1210.00 and its invoices already bill 1210.00", ": this would bill 1573.00"},
      {"an edit of the quote below its annulled invoice",
       [](BillingRuleTest&, int64_t id) { return id; },
       [](BillingRuleTest& t, int64_t id) { return t.edit_of(id, 500.0); },
       "would total 605.00 and its invoices already bill 1210.00", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const std::string status : {"", "Correcto", "Rechazado: 1100"}) {
      SCOPED_TRACE(std::string(c.what) + ", the annulment " +
                   (status.empty() ? "unanswered" : status));
      const int64_t invoice = converted(quote("U" + std::to_string(++n)), "full");
      const int64_t annulled = c.book(*this, invoice);
      const json annulment = annul(annulled);
      ASSERT_EQ(annulment["success"], true) << annulment.dump();
      if (!status.empty()) {
        store_->update_aeat_status(annulment["annulment_id"].get<int64_t>(), status);
      }
      const int64_t before = stored_count();
      const std::string refused = c.act(*this, invoice);
      if (status == "Correcto") {
        EXPECT_EQ(refused, "");
        continue;
      }
      const std::string awaited = status.empty()
                                      ? ", should the agency refuse the annulment of " +
                                            number(annulled) + ", which it has not answered yet"
                                      : "";
      EXPECT_NE(refused.find(c.before + awaited + c.after), std::string::npos) << refused;
      EXPECT_EQ(stored_count(), before);
    }
  }
}

// An invoice is annulled on its own only once its rectificatives are: a lowering whose annulment
// the agency has not answered still stands should it refuse that annulment, and would then stand
// alone in the chain, past zero. The invoice's annulment waits for the answer, and is taken once
// the agency accepts the lowering's annulment.
TEST_F(BillingRuleTest, AnInvoiceIsNotAnnulledBesideALoweringWhoseAnnulmentAwaits) {
  config::SecureConfig().set("verifactu_mode", "preproduction");
  const char* reasons[][2] = {
      {"", "already_rectified"}, {"Correcto", nullptr}, {"Rechazado: 1100", "already_rectified"}};
  int n = 0;
  for (const auto& [status, reason] : reasons) {
    SCOPED_TRACE(*status ? status : "unanswered");
    const int64_t invoice = converted(quote("L" + std::to_string(++n)), "full");
    const json lowering = annul(accepted_difference(invoice, -300.0));
    ASSERT_EQ(lowering["success"], true) << lowering.dump();
    if (*status) store_->update_aeat_status(lowering["annulment_id"].get<int64_t>(), status);
    const json annulled = annul(invoice);
    EXPECT_EQ(annulled["success"], reason == nullptr) << annulled.dump();
    if (reason) {
      EXPECT_EQ(annulled["reason"], reason);
    }
    EXPECT_EQ(invoice_row(invoice)["annulled"], reason == nullptr);
  }
}

// A rectificative the agency has not answered may still be refused, and then bills nothing: an
// act that fits only should the agency accept it waits for the answer, refused naming it. Each
// awaited record counts at its worst for the bound checked: a lowering as refused against the
// quote's total, a raise as refused against zero. Once the agency accepts them the act is taken.
TEST_F(BillingRuleTest, AnActWaitsForARectificativeTheAgencyHasNotAnswered) {
  config::SecureConfig().set("verifactu_mode", "preproduction");
  const auto refusal_of = [](const json& answer) {
    return answer["success"] == true ? "" : answer.value("error", "");
  };
  const auto raised = [](BillingRuleTest& t, int64_t of, double base) {
    const Made made = t.difference(of, base);
    return made.result.success ? std::string() : made.result.message;
  };
  // What the quote `budget_id` holds before the act: its invoice and the rectificatives the
  // agency has not answered.
  struct Booked {
    int64_t invoice = 0;
    std::vector<int64_t> awaited;
  };
  struct Case {
    const char* what;
    std::function<Booked(BillingRuleTest&, int64_t budget_id)> book;
    std::function<std::string(BillingRuleTest&, int64_t budget_id, const Booked&)> act;
    // The refusal: its words before the awaited rectificative's number, the one named, after.
    std::function<std::string(BillingRuleTest&, const std::string& label, const Booked&)> refusal;
  };
  const auto awaits = [](BillingRuleTest& t, int64_t id) {
    return ", should the agency refuse the rectificative " + t.number(id) +
           ", which it has not answered yet";
  };
  // A lowering of 605.00 answered, a raise of 242.00 and a lowering of 121.00 awaited: 726.00 as
  // they stand.
  const auto mixed = [](BillingRuleTest& t, int64_t budget_id) {
    const int64_t invoice = t.converted(budget_id, "full");
    t.agency_answer(t.accepted_difference(invoice, -500.0));
    return Booked{invoice,
                  {t.accepted_difference(invoice, 200.0), t.accepted_difference(invoice, -100.0)}};
  };
  const Case cases[] = {
      {"a final beside its deposit's pending cancellation",
       [](BillingRuleTest& t, int64_t budget_id) {
         const int64_t deposit = t.converted(budget_id, "initial", 40.0);
         return Booked{deposit, {t.accepted_cancel(deposit)}};
       },
       [](BillingRuleTest& t, int64_t budget_id, const Booked&) {
         return t.refused_conversion(budget_id, "final");
       },
       [&](BillingRuleTest& t, const std::string& label, const Booked& b) {
         return "The budget PRES-2026-" + label + " totals 1210.00 and its invoices already bill " +
                "484.00" + awaits(t, b.awaited[0]) + ": this would bill 1694.00";
       }},
      {"a pending lowering cancelled",
       [](BillingRuleTest& t, int64_t budget_id) {
         const int64_t invoice = t.converted(budget_id, "full");
         return Booked{invoice, {t.accepted_difference(invoice, -300.0)}};
       },
       [&](BillingRuleTest& t, int64_t, const Booked& b) {
         return refusal_of(t.cancel(b.awaited[0]));
       },
       [&](BillingRuleTest& t, const std::string& label, const Booked& b) {
         return "The budget PRES-2026-" + label + " totals 1210.00 and its invoices already bill " +
                "1210.00" + awaits(t, b.awaited[0]) + ": this would bill 1573.00";
       }},
      {"a full cancellation beside a pending raise",
       [](BillingRuleTest& t, int64_t budget_id) {
         const int64_t invoice = t.converted(budget_id, "full");
         t.agency_answer(t.accepted_difference(invoice, -300.0));
         return Booked{invoice, {t.accepted_difference(invoice, 300.0)}};
       },
       [&](BillingRuleTest& t, int64_t, const Booked& b) {
         return refusal_of(t.cancel(b.invoice));
       },
       [&](BillingRuleTest& t, const std::string&, const Booked& b) {
         return "The invoice " + t.number(b.invoice) + " bills 847.00 with its rectificatives" +
                awaits(t, b.awaited[0]) + ": this would take it to -363.00, past zero";
       }},
      {"a raise beside a pending raise and a pending lowering", mixed,
       [&](BillingRuleTest& t, int64_t, const Booked& b) { return raised(t, b.invoice, 400.0); },
       [&](BillingRuleTest& t, const std::string& label, const Booked& b) {
         return "The budget PRES-2026-" + label + " totals 1210.00 and its invoices already bill " +
                "847.00" + awaits(t, b.awaited[1]) + ": this would bill 1331.00";
       }},
      {"a lowering to zero beside a pending raise and a pending lowering", mixed,
       [&](BillingRuleTest& t, int64_t, const Booked& b) { return raised(t, b.invoice, -600.0); },
       [&](BillingRuleTest& t, const std::string&, const Booked& b) {
         return "The invoice " + t.number(b.invoice) + " bills 484.00 with its rectificatives" +
                awaits(t, b.awaited[0]) + ": this would take it to -242.00, past zero";
       }},
      {"an edit of the quote beside a pending lowering",
       [](BillingRuleTest& t, int64_t budget_id) {
         const int64_t invoice = t.converted(budget_id, "full");
         return Booked{invoice, {t.accepted_difference(invoice, -500.0)}};
       },
       [](BillingRuleTest& t, int64_t, const Booked& b) { return t.edit_of(b.invoice, 500.0); },
       [&](BillingRuleTest& t, const std::string& label, const Booked& b) {
         return "The budget PRES-2026-" + label +
                " would total 605.00 and its invoices already bill 1210.00" +
                awaits(t, b.awaited[0]);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool answered_first : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (answered_first ? ", answered first" : ""));
      const std::string label = "P" + std::to_string(++n);
      const int64_t budget_id = quote(label);
      const Booked booked = c.book(*this, budget_id);
      if (answered_first) {
        for (const int64_t id : booked.awaited) agency_answer(id);
      }
      const int64_t before = stored_count();
      const std::string refused = c.act(*this, budget_id, booked);
      if (answered_first) {
        EXPECT_EQ(refused, "");
        continue;
      }
      EXPECT_NE(refused.find(c.refusal(*this, label, booked)), std::string::npos) << refused;
      EXPECT_EQ(stored_count(), before);
    }
  }
}

// A rectificative pulled from another installation that the agency has not answered counts as
// an own one does: the full cancellation beside another installation's pending raise is refused,
// naming it, and taken once its answer comes with its later version.
TEST_F(BillingRuleTest, AnotherInstallationsPendingRectificativeCountsAsAnOwnOne) {
  config::SecureConfig().set("verifactu_mode", "preproduction");
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "not answered");
    const int64_t invoice = converted(quote(answered ? "M2" : "M1"), "full");
    agency_answer(accepted_difference(invoice, -300.0));
    const int64_t raise = accepted_difference(invoice, 300.0);
    store_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "UPDATE invoices SET origin_device_id = 'other-store', aeat_status = ? WHERE id = ?",
          {answered ? "Correcto" : "pending", raise});
    });
    const int64_t before = stored_count();
    const json cancelled = cancel(invoice);
    if (answered) {
      EXPECT_EQ(cancelled["success"], true) << cancelled.dump();
      continue;
    }
    EXPECT_NE(cancelled.value("error", "").find("The invoice " + number(invoice) +
                                         " bills 847.00 with its rectificatives, should the agency "
                                         "refuse the rectificative " +
                                         number(raise) + ", which it has not answered yet"),
              std::string::npos)
        << cancelled.dump();
    EXPECT_EQ(stored_count(), before);
  }
}

// A conversion the billing rule refuses answers the rule's own words, stores nothing and links
// nothing: here another quote, which another program made name the invoice the conversion
// stores next and bounded to a cent, would be billed past its total.
TEST_F(BillingRuleTest, AConversionTheRuleRefusesAnswersTheRulesWords) {
  struct Case {
    const char* mode;
    std::optional<double> pct;
    const char* would;  // what the other quote would bill
  };
  const Case cases[] = {{"full", std::nullopt, "1210.00"}, {"initial", 40.0, "484.00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string label = std::string("W") + c.mode;
    const int64_t budget_id = quote(label);
    const int64_t other = quote(label + "-B");
    store_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "UPDATE budgets SET initial_invoice_id = (SELECT COALESCE(MAX(id), 0) + 1 FROM "
          "invoices), billing_ceiling = '0.01' WHERE id = ?",
          {other});
    });
    const int64_t before = stored_count();
    const InvoiceIdAnswer made = service_->convert_to_invoice(budget_id, c.mode, "F1", c.pct,
                                                              std::nullopt, spanish_issuer());
    expect_rule_words(made, label, c.would);
    EXPECT_EQ(stored_count(), before);
    const json budget = store_->get_budget(budget_id);
    EXPECT_TRUE(budget["initial_invoice_id"].is_null()) << budget.dump();
    EXPECT_TRUE(budget["final_invoice_id"].is_null()) << budget.dump();
    store_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute("UPDATE budgets SET initial_invoice_id = NULL WHERE id = ?", {other});
    });
  }
}

// An edit of a converted quote is held to what its invoices bill: one that would take the quote
// below them is refused by name and changes nothing; one that stays above is kept, and the quote
// as edited bounds what its invoices may bill from then on.
TEST_F(BillingRuleTest, AnEditNeverLeavesAConvertedQuoteBelowWhatItsInvoicesBill) {
  struct Case {
    const char* what;
    const char* mode;
    std::optional<double> pct;
    double base;          // the edited quote's one line, at 21 %
    const char* refusal;  // what its message says, none when the edit is kept
  };
  const Case cases[] = {
      {"a deposit of 50 %, edited down below it", "initial", 50.0, 200.0,
       "would total 242.00 and its invoices already bill 605.00"},
      {"a deposit of 50 %, edited down above it", "initial", 50.0, 600.0, nullptr},
      {"converted in full, edited down", "full", std::nullopt, 200.0,
       "would total 242.00 and its invoices already bill 1210.00"},
      {"converted in full, edited up", "full", std::nullopt, 1100.0, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string label = "E" + std::to_string(++n);
    const int64_t budget_id = quote(label);
    const int64_t invoice_id = converted(budget_id, c.mode, c.pct);
    std::optional<models::Budget> edited = service_->get_budget(budget_id);
    ASSERT_TRUE(edited);
    edited->items = {line(c.base)};
    const BudgetAnswer answer = service_->create_budget(*edited, budget_id);
    const double total = c.refusal ? 1210.0 : c.base * 1.21;
    EXPECT_DOUBLE_EQ(store_->get_budget(budget_id)["total_amount"].get<double>(), total);
    if (c.refusal) {
      EXPECT_FALSE(answer.budget);
      EXPECT_NE(answer.message.find("The budget PRES-2026-" + label + " " + c.refusal),
                std::string::npos)
          << answer.message;
      continue;
    }
    ASSERT_TRUE(answer.budget) << answer.message;
    // What the invoice bills may not grow past the quote as edited.
    const Made raised = difference(invoice_id, 1000.0);
    EXPECT_FALSE(raised.result.success);
    EXPECT_NE(raised.result.message.find(fmt::format("totals {:.2f}", total)), std::string::npos)
        << raised.result.message;
  }
}

// A reference whose text carries a zero-width space, a no-break space or full-width digits
// names the invoice all the same: the rectificative stores the invoice's own number, the final
// takes off what it bills, and an annulled invoice takes no rectificative written that way.
TEST_F(BillingRuleTest, AReferenceWithInvisibleCharactersNamesItsInvoice) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> write;
  };
  const Case cases[] = {
      {"as it is", [](const std::string& n) { return n; }},
      {"a zero-width space first", [](const std::string& n) { return "\u200B" + n; }},
      {"a zero-width joiner inside and a no-break space",
       [](const std::string& n) { return n.substr(0, 3) + "\u200D" + n.substr(3) + "\u00A0"; }},
      {"full-width digits in lower case",
       [](const std::string& n) {
         std::string out;
         for (const char ch : utils::lower(n)) {
           out += ch >= '0' && ch <= '9'
                      ? "\xEF\xBC" + std::string(1, static_cast<char>(0x90 + ch - '0'))
                      : std::string(1, ch);
         }
         return out;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t budget_id = quote("I" + std::to_string(++n));
    const int64_t deposit = converted(budget_id, "initial", 40.0);
    const Made lowered = difference(deposit, -100.0, c.write(number(deposit)));
    ASSERT_TRUE(lowered.result.success) << lowered.result.message;
    // Its record names the deposit as it is stored.
    EXPECT_EQ(models::Invoice::from_dict(invoice_row(lowered.id)).original_full_number(),
              number(deposit));
    // 1,210.00 less what the deposit still bills: 484.00 - 121.00.
    const int64_t final_ = converted(budget_id, "final");
    EXPECT_DOUBLE_EQ(invoice_row(final_)["total_amount"].get<double>(), 847.0);

    const int64_t whole = converted(quote("J" + std::to_string(n)), "full");
    ASSERT_EQ(annul(whole)["success"], true);
    const Made refused = difference(whole, -10.0, c.write(number(whole)));
    EXPECT_FALSE(refused.result.success);
    EXPECT_NE(refused.result.message.find("está anulada"), std::string::npos)
        << refused.result.message;
  }
}

}  // namespace
}  // namespace qv::services::budget_test
