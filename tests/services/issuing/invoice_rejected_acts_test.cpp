// Acts whose record the AEAT rejected: the correction of each is the act again, refused where the
// act would be, and the store's annulled marks follow what the agency answers.
#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

constexpr const char* REJECTED = "Incorrecto:1100";

class RejectedActsTest : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    set_mode("preproduction");
    svc_ = service(false);
  }
  int64_t issue(double price = 100.0) {
    Invoice invoice = invoice_for(SPANISH_NIF, "A", {line(price)});
    const CreateInvoiceResult result = svc_->create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(result.success) << result.message;
    return invoice.db_id.value_or(0);
  }
  // A rectificative by difference of the stored invoice `id`: one line of `price` plus VAT.
  CreateInvoiceResult difference(int64_t id, double price) {
    Invoice rectificative = difference_of(row(id), price);
    return svc_->create_invoice(rectificative, models::SystemInfo{});
  }
  int64_t cancel(int64_t id) {
    const json result = svc_->create_rectificative(id, "R1", {});
    EXPECT_EQ(result["success"], true) << result.dump();
    return result.value("invoice_id", int64_t{0});
  }
  int64_t annul(int64_t id) {
    const json result = svc_->annul_invoice(id, {});
    EXPECT_EQ(result["success"], true) << result.dump();
    return result.value("annulment_id", int64_t{0});
  }
  void answer(int64_t id, const std::string& status) { store_->update_aeat_status(id, status); }
  CorrectionResult correct(int64_t id) {
    return svc_->correct_rejected_invoice(id, json::object(), models::SystemInfo{});
  }
  bool annulled(int64_t id) { return row(id)["annulled"] == true; }

  std::unique_ptr<InvoiceService> svc_;
};

// A corrected annulment annuls its invoice again at once, and it stays so once the agency
// accepts it; a corrected invoice record annuls nothing.
TEST_F(RejectedActsTest, ACorrectedAnnulmentAnnulsItsInvoiceAgain) {
  const int64_t id = issue();
  answer(id, "Correcto");
  const int64_t annulment = annul(id);
  answer(annulment, REJECTED);
  ASSERT_FALSE(annulled(id));

  const CorrectionResult corrected = correct(annulment);
  ASSERT_TRUE(corrected.ok) << corrected.message;
  EXPECT_TRUE(annulled(id));
  answer(annulment, "Correcto");
  EXPECT_TRUE(annulled(id));
  EXPECT_TRUE(svc_->verify_chain_integrity(SPANISH_NIF));

  // Control: the correction of the invoice's own record.
  const int64_t other = issue();
  answer(other, REJECTED);
  ASSERT_TRUE(correct(other).ok);
  EXPECT_FALSE(annulled(other));
}

// The annulment's refusals hold for its correction, checked when it is sent.
TEST_F(RejectedActsTest, AnAnnulmentCorrectionIsRefusedWhereAnAnnulmentWouldBe) {
  struct Case {
    const char* name;
    std::function<void(int64_t invoice)> since;  // what happened after the rejection
    std::string refusal;                         // "" when the correction goes through
  };
  const std::vector<Case> cases = {
      {"nothing", [](int64_t) {}, ""},
      {"a second annulment", [&](int64_t invoice) { annul(invoice); }, "already_annulled"},
      {"a rectificative taking some back",
       [&](int64_t invoice) { ASSERT_TRUE(difference(invoice, -10.0).success); },
       "already_rectified"},
      {"a full cancellation", [&](int64_t invoice) { cancel(invoice); }, "already_rectified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = issue();
    answer(id, "Correcto");
    const int64_t annulment = annul(id);
    answer(annulment, REJECTED);
    c.since(id);
    const bool marked = annulled(id);
    const json before = row(annulment);
    const CorrectionResult result = correct(annulment);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.ok) << result.message;
      EXPECT_TRUE(annulled(id));
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.message, c.refusal);
      EXPECT_EQ(row(annulment), before);
      EXPECT_EQ(annulled(id), marked);
    }
  }
}

// The agency's "duplicate" (3000) to an annulment says it holds one: the invoice is annulled
// whichever record carried it. Any other rejection frees the invoice unless another of its
// annulments stands or was answered as held.
TEST_F(RejectedActsTest, AnAnnulmentAnsweredAsHeldMarksTheInvoiceAndNeverUnmarksIt) {
  struct Case {
    const char* answer;
    const char* other;  // the answer to a second annulment of the invoice, "" for none
    bool annulled;
  };
  const std::vector<Case> cases = {
      {"Incorrecto:3000", "", true},
      {"Rechazado:3000", "", true},
      {"Incorrecto:1100", "", false},
      {"Incorrecto:1100", "pending", true},
      {"Incorrecto:3000", "pending", true},
      {"Incorrecto:1100", "Incorrecto:3000", true},
      {"Incorrecto:1100", "Incorrecto:1100", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " beside " + c.other);
    const int64_t id = issue();
    answer(id, "Correcto");
    const int64_t first = annul(id);
    if (*c.other != '\0') {
      // A rejected first annulment, a second one answered, then the corrected first answered.
      answer(first, REJECTED);
      answer(annul(id), c.other);
      answer(first, "pending");
    }
    answer(first, c.answer);
    EXPECT_EQ(annulled(id), c.annulled);
  }
  // A duplicate answer to an annulment whose invoice was freed marks it again.
  const int64_t id = issue();
  answer(id, "Correcto");
  const int64_t annulment = annul(id);
  answer(annulment, REJECTED);
  ASSERT_FALSE(annulled(id));
  answer(annulment, "Incorrecto:3000");
  EXPECT_TRUE(annulled(id));
}

// Cancel (rejected), cancel again, correct the first: the second stands, so the first is refused
// as a second cancellation would be.
TEST_F(RejectedActsTest, TwoFullCancellationsOfOneInvoiceNeverBothStand) {
  const int64_t id = issue();
  answer(id, "Correcto");
  const int64_t first = cancel(id);
  answer(first, REJECTED);
  cancel(id);
  const json before = row(first);
  const CorrectionResult result = correct(first);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.message, HasSubstr("ya está anulada por"));
  EXPECT_EQ(row(first), before);

  // Control: alone, the rejected cancellation is corrected.
  const int64_t lone = issue();
  answer(lone, "Correcto");
  const int64_t cancellation = cancel(lone);
  answer(cancellation, REJECTED);
  const CorrectionResult lone_result = correct(cancellation);
  EXPECT_TRUE(lone_result.ok) << lone_result.message;
}

// A rectificative names a record the agency holds or one waiting before it in the queue, never a
// rejected one: by difference, by full cancellation, or corrected after its own rejection.
TEST_F(RejectedActsTest, ARectificativeOfARejectedRecordIsRefused) {
  struct Case {
    const char* target_status;
    bool refused;
  };
  const std::vector<Case> cases = {{"pending", false},
                                   {"Correcto", false},
                                   {"AceptadoConErrores:2000", false},
                                   {"Incorrecto:1100", true},
                                   {"Rechazado:1100", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_status);
    const int64_t differed = issue();
    answer(differed, c.target_status);
    const CreateInvoiceResult by_difference = difference(differed, -10.0);
    const int64_t cancelled = issue();
    answer(cancelled, c.target_status);
    const json by_cancellation = svc_->create_rectificative(cancelled, "R1", {});
    if (c.refused) {
      EXPECT_FALSE(by_difference.success);
      EXPECT_THAT(by_difference.message, HasSubstr("fue rechazada por la AEAT"));
      EXPECT_EQ(by_cancellation["success"], false);
      EXPECT_EQ(by_cancellation["reason"], "not_registered");
    } else {
      EXPECT_TRUE(by_difference.success) << by_difference.message;
      EXPECT_EQ(by_cancellation["success"], true) << by_cancellation.dump();
    }
  }
  // A rejected rectificative of a rejected rectificative is not corrected either; once the
  // record it names is corrected, it is.
  const int64_t id = issue();
  answer(id, "Correcto");
  const CreateInvoiceResult first = difference(id, -10.0);
  ASSERT_TRUE(first.success);
  const int64_t rectificative = rows("invoice_type = 'R1'").back()[0].get<int64_t>();
  const json cancelled = svc_->create_rectificative(rectificative, "R1", {});
  ASSERT_EQ(cancelled["success"], true) << cancelled.dump();
  const int64_t of_rectificative = cancelled["invoice_id"].get<int64_t>();
  answer(rectificative, REJECTED);
  answer(of_rectificative, REJECTED);
  const CorrectionResult refused = correct(of_rectificative);
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.message, HasSubstr("fue rechazada por la AEAT"));
  ASSERT_TRUE(correct(rectificative).ok);
  const CorrectionResult corrected = correct(of_rectificative);
  EXPECT_TRUE(corrected.ok) << corrected.message;
}

// A corrected rectificative names the invoice as the store keys it, however another program
// wrote its reference; a reference to no stored invoice goes as it stands.
TEST_F(RejectedActsTest, ACorrectionSendsTheReferenceAsTheStoreKeysIt) {
  struct Case {
    const char* written;
    const char* sent;
  };
  const Case cases[] = {{" a-000001 ", "<sum1:NumSerieFactura>A-000001</sum1:NumSerieFactura>"},
                        {"X-999999", "<sum1:NumSerieFactura>X-999999</sum1:NumSerieFactura>"}};
  const int64_t id = issue();
  answer(id, "Correcto");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const int64_t rectificative = cancel(id);
    answer(rectificative, REJECTED);
    store_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "UPDATE invoices SET invoice_data = json_set(invoice_data, "
          "'$.original_invoice_series', '', '$.original_invoice_number', ?) WHERE id = ?",
          {c.written, rectificative});
      conn.commit();
    });
    const CorrectionResult corrected = correct(rectificative);
    ASSERT_TRUE(corrected.ok) << corrected.message;
    const std::string xml = store_->with_connection([&](utils::sqlite::Connection& conn) {
      return conn.query_value("SELECT xml_content FROM invoices WHERE id = ?", {rectificative})
          .get<std::string>();
    });
    const std::size_t rectified = xml.find("FacturasRectificadas");
    ASSERT_NE(rectified, std::string::npos) << xml;
    EXPECT_NE(xml.find(c.sent, rectified), std::string::npos) << xml;
    answer(rectificative, REJECTED);
  }
}

}  // namespace
}  // namespace qv::services::invoice_test
