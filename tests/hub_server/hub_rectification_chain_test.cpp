// Two installations of one issuer, each with its own chain, rectifying the same invoice: the
// one that knows of the other's rectificative or annulment refuses by name what would take the
// invoice's chain past zero or stand under the annulment, and when both rectify before they
// meet at the hub, the hub refuses the second by name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "hub_server/hub_installation.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::hub {
namespace {

class HubRectificationChainTest : public HubInstallationsTest {
 protected:
};

// A rectificative by difference of `price` (net, 21 % tax on it) in `series` that the
// installation issues naming S-000001 of the issuer, its own or mirrored; `refusal` gets the
// message.
bool rectify_by(Installation& installation, const std::string& series, double price,
                json* refusal = nullptr) {
  services::InvoiceService issuing(installation.store, installation.folder / "invoices");
  models::InvoiceFields fields;
  fields.issuer.nif = "B44444444";
  fields.issuer.name = "Oficina";
  fields.invoice_series = series;
  fields.invoice_type = "R1";
  fields.original_invoice_series = "S";
  fields.original_invoice_number = "000001";
  fields.original_invoice_date = "2025-03-07";
  fields.recipient =
      models::Recipient(models::RecipientFields{.name = "Cliente", .nif = "12345678Z"});
  fields.items.push_back(models::InvoiceItem(
      {.description = "line", .quantity = 1, .unit_price = price, .vat_rate = 21.0}));
  models::Invoice invoice(fields);
  const auto result = issuing.create_invoice(invoice, models::SystemInfo{});
  if (refusal != nullptr) *refusal = json{{"message", result.message}};
  return result.success;
}

// Whether the hub in `folder` holds the invoice `doc_key`.
bool at_hub(const std::filesystem::path& folder, const std::string& doc_key) {
  return utils::sqlite::Connection::open((folder / "hub.db").string())
             .query_value(
                 "SELECT COUNT(*) FROM records WHERE table_name = 'invoices' AND doc_key = ?",
                 {doc_key}) == 1;
}

// A store's computer issues S-000001 (12.10) and its head office mirrors it; the store then
// cancels it (-10.00 net), rectifies it by a difference (-2.00 net) or annuls it. The head office,
// another installation of the same issuer with a chain of its own, rectifies S-000001 by a
// difference of its own series T, after pulling the store's act or before: the one that knows
// refuses by name, and the hub refuses the second of two that met there.
TEST_F(HubRectificationChainTest, TheOtherInstallationsRectificativeKeepsTheChain) {
  enum class Act { cancel, rectify, annul };
  struct Case {
    const char* name;
    Act act;
    double price;       // the head office's rectificative, net
    bool pulled_first;  // the head office holds the store's act when it rectifies
    const char* local;  // refused at the head office, by these words; none: issued
    const char* hub;    // its push refused by the hub for this reason; none: taken
  };
  for (const Case& c : {
           Case{"cancelled, then past zero there", Act::cancel, -5.0, true, "past zero", nullptr},
           Case{"annulled, then rectified there", Act::annul, 5.0, true, "anulada", nullptr},
           Case{"both cancel before syncing", Act::cancel, -5.0, false, nullptr, "past_zero"},
           Case{"annulled and rectified before syncing", Act::annul, 5.0, false, nullptr,
                "rectifies_annulled"},
           Case{"rectified, then within the chain there", Act::rectify, -3.0, true, nullptr,
                nullptr},
           Case{"both rectify within the chain", Act::rectify, -3.0, false, nullptr, nullptr},
           Case{"cancelled, a positive difference before syncing", Act::cancel, 5.0, false, nullptr,
                nullptr},
       }) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    LocalHub hub(root() / c.name / "hub");
    Installation shop(root() / c.name, "shop", hub.url(), "store", "S1");
    Installation office(root() / c.name, "office", hub.url(), "manager", "");
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(1));
    ASSERT_TRUE(shop.sync.run_cycle());
    ASSERT_TRUE(office.sync.run_cycle());
    json why;
    // Each acts as its own program: the sync flags are the process's.
    shop.sync.apply_flags(json());
    if (c.act == Act::annul) {
      ASSERT_TRUE(shop.annul("000001"));
    } else {
      ASSERT_TRUE(rectify_by(shop, "R", c.act == Act::cancel ? -10.0 : -2.0, &why)) << why;
    }
    if (c.pulled_first) {
      ASSERT_TRUE(shop.sync.run_cycle());
      ASSERT_TRUE(office.sync.run_cycle());
    }
    office.sync.apply_flags(json());
    const bool issued = rectify_by(office, "T", c.price, &why);
    if (c.local != nullptr) {
      EXPECT_FALSE(issued);
      EXPECT_NE(why["message"].get<std::string>().find(c.local), std::string::npos) << why;
      EXPECT_TRUE(office.sync.run_cycle());
      EXPECT_FALSE(at_hub(root() / c.name / "hub", "B44444444|T|000001"));
      continue;
    }
    ASSERT_TRUE(issued) << why;
    ASSERT_TRUE(shop.sync.run_cycle());
    // The refused record leaves the outbox, named in the cycle's error.
    ASSERT_TRUE(office.sync.run_cycle());
    const std::string error = office.sync.get_status()["last_error"].get<std::string>();
    EXPECT_EQ(at_hub(root() / c.name / "hub", "B44444444|T|000001"), c.hub == nullptr) << error;
    if (c.hub != nullptr) {
      EXPECT_NE(error.find(c.hub), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace qv::hub
