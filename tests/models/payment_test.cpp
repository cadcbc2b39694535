/*
 * Checks how a Payment settles its fields when built and how it passes through its dictionary
 * form. Construction fills in the direction from the source type and rounds the amount to two
 * decimals. from_dict accepts loosely typed values on the way in, and to_dict gives a fixed key
 * order whose result reads back to an equal payment.
 */
#include "models/payment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "utils/json_text.h"

namespace qv::models {
namespace {

TEST(PaymentTest, DirectionAndSourceTypeAreSettledWhenBuilt) {
  Payment plain;
  EXPECT_EQ(plain.source_type, "invoice");
  EXPECT_EQ(plain.direction, "in");
  EXPECT_EQ(Payment({.source_type = "spending"}).direction, "out");
  // Source types match by exact case, so "Spending" falls back to "invoice" and the direction
  // follows the corrected type.
  Payment wrong_case({.source_type = "Spending"});
  EXPECT_EQ(wrong_case.source_type, "invoice");
  EXPECT_EQ(wrong_case.direction, "in");
  // A direction given by the caller wins over the one implied by the source type.
  EXPECT_EQ(Payment({.source_type = "invoice", .direction = "out"}).direction, "out");
}

struct ValueCase {
  json value;
  double amount;
  int64_t source_id;
};

// One value feeds both fields, because the two readings differ: "42.0" is the amount 42.0 but no
// whole-number id, so the id becomes 0, while the number 42.9 is cut toward zero to 42. A comma is
// a decimal mark, so "12,345" is 12.345 and rounds to 12.35.
TEST(PaymentTest, FromDictReadsAmountsAndIdsTolerantly) {
  const std::vector<ValueCase> cases = {
      {"12,345", 12.35, 0}, {"1.234,56", 0.0, 0}, {nullptr, 0.0, 0}, {10, 10.0, 10},
      {"42", 42.0, 42},     {"42.0", 42.0, 0},    {42.9, 42.9, 42},  {-42.9, -42.9, -42},
      {" -3 ", -3.0, -3},   {true, 0.0, 1},       {"abc", 0.0, 0},   {"inf", 0.0, 0},
      {2.675, 2.67, 2},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Payment payment = Payment::from_dict({{"amount", c.value}, {"source_id", c.value}});
    EXPECT_EQ(payment.amount, c.amount);
    EXPECT_EQ(payment.source_id, c.source_id);
  }
}

TEST(PaymentTest, DictionaryForm) {
  EXPECT_EQ(Payment::from_dict(nullptr), Payment());
  EXPECT_EQ(Payment::from_dict(json::object()), Payment());
  EXPECT_EQ(Payment::from_dict({{"payment_date", nullptr}}).payment_date, "");
  // Null and an empty object mean a default payment, but a list is refused.
  EXPECT_THROW(Payment::from_dict(json::array({1})), std::invalid_argument);

  EXPECT_EQ(utils::dump_json(Payment().to_dict()),
            R"({"id": null, "source_type": "invoice", "source_id": 0, "direction": "in", )"
            R"("amount": 0.0, "payment_date": "", "method": "", "reference": "", "notes": "", )"
            R"("created_at": null})");
  Payment stored({.source_type = "spending",
                  .source_id = 8,
                  .amount = 99.999,
                  .payment_date = "2025-02-01",
                  .method = "transfer",
                  .reference = "R1",
                  .notes = "n",
                  .id = 3,
                  .created_at = "2025-02-01 10:00:00"});
  EXPECT_EQ(stored.amount, 100.0);
  json dict = stored.to_dict();
  EXPECT_EQ(dict.begin().key(), "id");
  EXPECT_EQ(Payment::from_dict(dict), stored);
}

}  // namespace
}  // namespace qv::models
