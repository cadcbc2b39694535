/*
 * Checks the invoice template record and its storage, without generating any invoice. The first
 * test covers the mapping from and to JSON, including defaults and refused dates. The fixture then
 * gives the storage test a service on a database of its own, where templates are saved, selected
 * by due date, changed and cancelled.
 */
#include "services/recurring/recurring_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "services/recurring/calendar_dates.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

using std::chrono::year_month_day;

TEST(RecurringInvoiceRecord, MapsReadAndWrite) {
  const RecurringInvoice empty = RecurringInvoice::from_dict(json::object());
  EXPECT_FALSE(empty.id || empty.next_generation_date || empty.last_generated_date);
  EXPECT_EQ(empty.schedule_type, "monthly");
  EXPECT_TRUE(empty.is_active);
  // Writing into one default record must not show up in another, so the default template data
  // cannot be a shared object.
  RecurringInvoice other = RecurringInvoice::from_dict(json::object());
  other.template_data["x"] = 1;
  EXPECT_EQ(empty.template_data, json::object());

  const RecurringInvoice read = RecurringInvoice::from_dict({{"customer_nif", "B1"},
                                                             {"next_generation_date", "2025-03-01"},
                                                             {"last_generated_date", ""},
                                                             {"is_active", 0},
                                                             {"group_id", 3}});
  // An empty last date reads as no date and is written as null, `is_active` is written as a
  // number, and the unknown key `group_id` is dropped. The text comparison also fixes the order of
  // the keys.
  EXPECT_EQ(
      read.to_dict().dump(),
      R"({"id":null,"name":"","customer_nif":"B1","schedule_type":"monthly","custom_days":null,)"
      R"("day_of_month":1,"next_generation_date":"2025-03-01","last_generated_date":null,)"
      R"("is_active":0,"template_data":{}})");
  // Unlike a spending template, an invoice template needs a real next date.
  for (const char* bad : {"", "2025-03-01 00:00:00"}) {
    EXPECT_THROW(RecurringInvoice::from_dict({{"next_generation_date", bad}}),
                 std::invalid_argument)
        << bad;
  }
}

class RecurringInvoices : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    service_ = std::make_unique<RecurringService>(
        std::make_shared<StorageService>((root() / "invoices.db").string()));
  }
  // The service goes first, so that it no longer holds the store when the base class tears down.
  void TearDown() override {
    service_.reset();
    IsolatedTest::TearDown();
  }

  int64_t add(const std::string& name, const std::string& next, bool active = true) {
    return service_->create_recurring(
        RecurringInvoice::from_dict({{"name", name},
                                     {"customer_nif", "B1"},
                                     {"next_generation_date", next},
                                     {"is_active", active},
                                     {"template_data", {{"series", "R"}}}}));
  }

  std::unique_ptr<RecurringService> service_;
};

TEST_F(RecurringInvoices, TemplatesAreStoredSelectedAndCancelled) {
  // Asked for 1 March, only b qualifies: a is due one day later, and c has an earlier date but is
  // inactive.
  const int64_t due = add("b", "2025-02-01");
  add("a", "2025-03-02");
  add("c", "2025-01-01", false);
  const auto listed = service_->get_due_for_generation(ymd(2025, 3, 1));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, due);
  EXPECT_EQ(listed[0].template_data["series"], "R");
  EXPECT_EQ(service_->get_all_recurring().size(), 3u);
  // a was saved second but is listed first, so the list does not follow the order of saving.
  EXPECT_EQ(service_->get_all_recurring()[0].name, "a");
  EXPECT_FALSE(service_->get_recurring(999));
  EXPECT_TRUE(service_->get_history(due).empty());

  RecurringInvoice changed = *service_->get_recurring(due);
  changed.name = "renamed";
  EXPECT_TRUE(service_->update_recurring(changed));
  EXPECT_EQ(service_->get_recurring(due)->name, "renamed");
  // An update without an id has no row to change and answers false. Negative custom days are a
  // different matter: they are an invalid value, and creating with them throws.
  changed.id.reset();
  EXPECT_FALSE(service_->update_recurring(changed));
  changed.custom_days = -5;
  EXPECT_THROW(service_->create_recurring(changed), std::invalid_argument);

  EXPECT_TRUE(service_->cancel_recurring(due));
  // By 2030 the dates of all three templates have passed, so only `is_active` can keep one out. b
  // was just cancelled and c was inactive from the start, which leaves a. The cancelled template
  // can still be read afterwards.
  const auto later = service_->get_due_for_generation(ymd(2030, 1, 1));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].name, "a");
  EXPECT_FALSE(service_->get_recurring(due)->is_active);
}

}  // namespace
}  // namespace qv::services
