#include "services/sales/budget_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

class CustomerCountry : public testing::IsolatedTest {};

TEST_F(CustomerCountry, TheIssuersCountryDecidesWhoseRulesApply) {
  StorageService store;
  // No issuer anywhere: Spain's rules.
  EXPECT_EQ(customer_country_for(store, nullptr, "FRA"), "ESP");
  ASSERT_TRUE(get_issuer_repository()
                  .add({{"nif", "DE136695976"},
                        {"name", "GmbH"},
                        {"address", "Strasse 1"},
                        {"country_code", "DEU"}})
                  .ok);
  const struct {
    json issuer_data;
    const char* customer_country;
    const char* expected;
  } cases[] = {
      {nullptr, "FRA", "FRA"},        // the current issuer is German
      {nullptr, " ", "DEU"},          // no customer country: the issuer's
      {{{"nif", ""}}, "ITA", "ITA"},  // no tax ID given: the current issuer still
      {{{"nif", "B12345674"}, {"country_code", "ES"}}, "FRA", "ESP"},
      {{{"nif", "B12345674"}, {"country_code", "PRT"}}, "", "PRT"},
      // The country saved for a registered tax ID wins over the given one.
      {{{"nif", "DE136695976"}, {"country_code", "ESP"}}, "FRA", "FRA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(customer_country_for(store, c.issuer_data, c.customer_country), c.expected)
        << c.issuer_data << " " << c.customer_country;
  }
}

}  // namespace
}  // namespace qv::services
