#include "services/collections/payment_service.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::services {
namespace {

using namespace std::chrono;

TEST(PaymentStatus, TotalsPaymentsAndTheDueDateDecide) {
  constexpr year_month_day TODAY = 2026y / 3 / 20;
  struct Case {
    double total;
    double paid;
    const char* due;
    const char* expected;
  };
  const Case cases[] = {
      {121.0, 121.0, "", "paid"},
      {121.0, 120.995, "", "paid"},  // both sides in cents
      {121.0, 200.0, "", "paid"},
      {121.0, 21.0, "2026-01-01", "partial"},
      {121.0, 0.0, "2026-03-19T23:00:00", "overdue"},
      {121.0, 0.0, "2026-03-20", "pending"},
      {121.0, 0.0, "", "pending"},
      {0.0, 0.0, "2026-03-19", "overdue"},  // a zero total is never paid
      {0.0, 0.0, "", "pending"},
      {-121.0, -121.0, "", "paid"},  // a credit note refunded in full
      {-121.0, -50.0, "", "partial"},
      {-121.0, 50.0, "2026-03-01", "overdue"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PaymentService::derive_status(c.total, c.paid, c.due, TODAY), c.expected)
        << c.total << " " << c.paid << " " << c.due;
  }
}

}  // namespace
}  // namespace qv::services
