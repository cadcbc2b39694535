// Installations in the test's own process against a hub of the test: each with its own store,
// hub settings and sync service, and the invoices it issues as the program issues them.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "config/secure_config.h"
#include "hub_server/core.h"
#include "models/invoice.h"
#include "services/hub/hub_sync_service.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/local_hub.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::hub {

inline constexpr const char* TOKEN = "cycle-token-1";

// A test of installations in one process: the replication flags, which are the process's own, are
// cleared before and after it.
class HubInstallationsTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    services::hub_sync::clear_flags();
  }
  void TearDown() override {
    services::hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }
};

struct LocalHub : qv::testing::LocalHub {
  explicit LocalHub(const std::filesystem::path& folder) : qv::testing::LocalHub(folder, TOKEN) {}
};

// One more installation in the test's process: its own store, hub settings file and sync
// service, pointed at a hub.
struct Installation {
  Installation(const std::filesystem::path& root, const std::string& name, const std::string& url,
               const std::string& role, const std::string& code)
      : folder(root / name),
        store(std::make_shared<services::StorageService>((folder / "invoices.db").string())),
        config(name + ".json"),
        sync(store, config, nullptr, name) {
    qv::testing::point_at_hub(config, url, TOKEN, role, code);
  }
  // Invoices of B44444444 in `series`, numbered and chained as the program issues them, the
  // first of `price`; tagged with `for_store` as the bridge tags a head office's invoice for a
  // store; `refusal` gets the message of one refused.
  bool issue(int count, const std::string& series = "S", double price = 10.0,
             const std::string& for_store = "", std::string* refusal = nullptr) {
    // Each installation is a computer of its own, with its own record files.
    services::InvoiceService issuing(store, folder / "invoices");
    for (int i = 0; i < count; ++i) {
      models::InvoiceFields fields;
      fields.issuer.nif = "B44444444";
      fields.issuer.name = "Oficina";
      fields.invoice_series = series;
      fields.recipient =
          models::Recipient(models::RecipientFields{.name = "Cliente", .nif = "12345678Z"});
      fields.items.push_back(models::InvoiceItem(
          {.description = "line", .quantity = 1, .unit_price = price + i, .vat_rate = 21.0}));
      models::Invoice invoice(fields);
      const auto result = issuing.create_invoice(invoice, models::SystemInfo{});
      if (!result.success) {
        if (refusal != nullptr) *refusal = result.message;
        return false;
      }
      if (!for_store.empty() && !store->set_invoice_store(*invoice.db_id, for_store)) return false;
    }
    return true;
  }
  // A rectificative by difference of `price` (net, 21 % tax on it) in `series` naming the
  // invoice `original_number` of the issuer's series `original_series`, own or mirrored;
  // `refusal` gets the message; tagged with `for_store` as `issue` tags.
  bool rectify(const std::string& series, double price, const std::string& original_number,
               const std::string& original_series = "S", json* refusal = nullptr,
               const std::string& for_store = "") {
    services::InvoiceService issuing(store, folder / "invoices");
    models::InvoiceFields fields;
    fields.issuer.nif = "B44444444";
    fields.issuer.name = "Oficina";
    fields.invoice_series = series;
    fields.invoice_type = "R1";
    fields.original_invoice_series = original_series;
    fields.original_invoice_number = original_number;
    fields.original_invoice_date = "2025-03-07";
    fields.recipient =
        models::Recipient(models::RecipientFields{.name = "Cliente", .nif = "12345678Z"});
    fields.items.push_back(models::InvoiceItem(
        {.description = "line", .quantity = 1, .unit_price = price, .vat_rate = 21.0}));
    models::Invoice invoice(fields);
    const auto result = issuing.create_invoice(invoice, models::SystemInfo{});
    if (refusal != nullptr) *refusal = json{{"message", result.message}};
    if (!result.success) return false;
    return for_store.empty() || store->set_invoice_store(*invoice.db_id, for_store);
  }
  // Annuls the own invoice of that number: its cancellation record is chained and stored.
  bool annul(const std::string& number) {
    services::InvoiceService issuing(store, folder / "invoices");
    const json id = utils::sqlite::Connection::open(store->db_path())
                        .query_value(
                            "SELECT id FROM invoices WHERE invoice_number = ? AND "
                            "origin_device_id = '' AND invoice_type != 'ANUL'",
                            {number});
    const json done = issuing.annul_invoice(id.get<int64_t>(), models::SystemInfo{});
    EXPECT_TRUE(done.value("success", false)) << done;
    return done.value("success", false);
  }
  // The invoices of store S1 this installation holds, own or mirrored: number, type,
  // fingerprint and annulment mark.
  json store_invoices() {
    return utils::sqlite::Connection::open(store->db_path())
        .execute(
            "SELECT invoice_number, invoice_type, hash_value, annulled FROM invoices WHERE "
            "store_id = 'S1' ORDER BY invoice_number, invoice_type")
        .rows;
  }
  // The own invoices: number, fingerprint, previous fingerprint, in chain order.
  json own_invoices() {
    return utils::sqlite::Connection::open(store->db_path())
        .execute(
            "SELECT invoice_number, hash_value, previous_hash FROM invoices WHERE "
            "origin_device_id = '' ORDER BY COALESCE(chain_seq, id)")
        .rows;
  }
  // One own column of the row of `sync_uid` in `table`.
  json column(const std::string& table, const std::string& name, const std::string& sync_uid) {
    return utils::sqlite::Connection::open(store->db_path())
        .query_value("SELECT " + name + " FROM " + table + " WHERE sync_uid = ?", {sync_uid});
  }
  // A claim's new computer whose user issues at once in `series`, its own: the issue is refused
  // while its records come back, and asks the next sync to open the chain it took over (the
  // retired computer's later invoices are refused by name from then on). A refusal by another
  // rule (a series of another installation) asks for nothing.
  void issue_before_records_are_back(const std::string& series = "S") {
    sync.apply_flags(json());
    EXPECT_FALSE(issue(1, series));
  }
  // The device id and secret of this installation's hub requests.
  DeviceCredentials credentials() {
    return {folder.filename().string(), sync.settings()["device_secret"].get<std::string>()};
  }
  // The users: name, password digest, role, in name order.
  json users() {
    return utils::sqlite::Connection::open(store->db_path())
        .execute("SELECT username, pw_hash, role FROM app_users ORDER BY username")
        .rows;
  }
  std::filesystem::path folder;
  std::shared_ptr<services::StorageService> store;
  config::SecureConfig config;
  services::HubSyncService sync;
};

}  // namespace qv::hub
