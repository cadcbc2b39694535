// A recurring invoice due while the issuer's own key cannot sign: nothing is issued, the
// template keeps its dates and history, and the failure names the key and the way out; with the
// key back the same period is issued, signed, as the series' first number.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "config/secure_config.h"
#include "models/system_info.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/recurring/calendar_dates.h"
#include "services/recurring/recurring_service.h"
#include "services/signing/own_key_service.h"
#include "utils/clock.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

TEST_F(InvoiceTest, ARecurringInvoiceDueWithAKeyThatCannotSignIssuesNothingAndKeepsItsDates) {
  const utils::ScopedFakeClock clock(std::chrono::sys_days{ymd(2025, 3, 12)} +
                                     std::chrono::hours{12});
  config::SecureConfig settings;
  own_key_service::create(SPANISH_NIF, "Emisora", "ESP", &settings);
  const fs::path key_file = own_key_service::get_entry(SPANISH_NIF, &settings)->path;
  const std::string own_bytes = qv::testing::read_file(key_file);
  store_->save_customer({.nif = CUSTOMER_NIF, .name = "Cliente", .address = "Calle Sol 2"});
  RecurringService recurring(store_);
  const int64_t id = recurring.create_recurring(RecurringInvoice::from_dict(
      {{"name", "Alquiler"},
       {"customer_nif", CUSTOMER_NIF},
       {"schedule_type", "monthly"},
       {"day_of_month", 1},
       {"next_generation_date", "2025-03-02"},
       {"template_data",
        {{"issuer", {{"name", "Emisora"}, {"nif", SPANISH_NIF}, {"address", "Calle Mayor 1"}}},
         {"items", {{{"description", "Alquiler"}, {"quantity", "1"}, {"unit_price", 100}}}},
         {"invoice_series", "R"}}}}));
  auto invoices = service();

  qv::testing::write_file(key_file, "not a key");
  const GenerationResult refused =
      recurring.generate_invoice(*recurring.get_recurring(id), *invoices, models::SystemInfo{});
  EXPECT_FALSE(refused.success);
  EXPECT_THAT(refused.message, HasSubstr(std::string("The signing key of issuer ") + SPANISH_NIF));
  EXPECT_THAT(refused.message, HasSubstr("import the key's backup again or replace the key"));
  EXPECT_TRUE(rows().empty());
  const RecurringInvoice kept = *recurring.get_recurring(id);
  EXPECT_EQ(kept.next_generation_date, "2025-03-02");
  EXPECT_FALSE(kept.last_generated_date);
  EXPECT_TRUE(recurring.get_history(id).empty());

  qv::testing::write_file(key_file, own_bytes);
  const GenerationResult issued =
      recurring.generate_invoice(*recurring.get_recurring(id), *invoices, models::SystemInfo{});
  ASSERT_TRUE(issued.success) << issued.message;
  const json stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // The refused period took no number.
  EXPECT_EQ(stored[0][3], "000001");
  EXPECT_THAT(stored[0][7].get<std::string>(), HasSubstr("<ds:Signature"));
  EXPECT_EQ(recurring.get_recurring(id)->next_generation_date, "2025-04-01");
}

}  // namespace
}  // namespace qv::services::invoice_test
