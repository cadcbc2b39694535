// Shared fixture of the submission queue tests: a store with pending records, the stand-in
// AEAT service, client certificates signed by its CA, and a queue pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "services/store/storage_test_support.h"
#include "support/aeat_stand_in.h"
#include "support/xml_checks.h"
#include "utils/clock.h"
#include "utils/timezone.h"

namespace qv::services::testing {

inline const std::string PASSWORD = "clave-ñ-42";

// A client certificate naming the tax ID `nif` (empty: naming none).
inline qv::testing::CertSpec holder(const std::string& nif, const std::string& name = "EMISOR") {
  qv::testing::CertSpec spec;
  spec.subject = {{"CN", nif.empty() ? name : name + " - " + nif}};
  if (!nif.empty()) spec.subject.push_back({"serialNumber", "IDCES-" + nif});
  return spec;
}

// The request element of an envelope's body as a document of its own.
inline std::string request_document(const std::string& envelope,
                                    const std::string& element = "RegFactuSistemaFacturacion") {
  return qv::testing::element_document(envelope, element);
}

// xmllint's verdict on one document against one of the agency's schemas: "" when it validates.
inline std::string schema_errors(const std::string& xml, const std::string& schema) {
  return qv::testing::schema_errors(xml, qv::testing::reference_dir() + "/aeat/" + schema);
}

class QueueTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_mode("preproduction");
    stand_in_ = std::make_unique<qv::testing::AeatStandIn>(root());
    cert_ =
        stand_in_->ca().client_p12(root() / "issuer.p12", PASSWORD, holder("B12345678")).string();
    identity_.producer_name = "Productora Pruebas S.L.";
    identity_.producer_nif = "B87654321";
    identity_.system_name = "Quorvanta Divuvaz";
    identity_.system_id = "01";
    identity_.version = "1.0";
    identity_.installation_number = "0001";
    // On time for the records of make_invoice, generated at 10:00 Madrid time.
    clock_ = std::make_unique<utils::ScopedFakeClock>(
        utils::instant_of(utils::DateTime{2026, 3, 5, 10, 1, 0, 0, 3600}));
  }
  void TearDown() override {
    service_.reset();
    stand_in_.reset();
    clock_.reset();
    StoreTest::TearDown();
  }

  QueueEnvironment environment() {
    return {.endpoints = stand_in_->endpoints(),
            .is_online = [this](double) { return online_.load(); },
            .verifactu_config = [this] { return identity_; },
            .wait_before_send =
                [this](std::chrono::milliseconds wait) {
                  std::lock_guard lock(mutex_);
                  waits_.push_back(wait);
                }};
  }

  BackgroundService& queue(const std::string& cert_path, const std::string& password = PASSWORD,
                           int interval = BackgroundService::DEFAULT_RETRY_INTERVAL) {
    service_ = std::make_unique<BackgroundService>(
        store(), cert_path, password, false, interval,
        [this](const std::string& status, const json& details) {
          EXPECT_EQ(details, json::object());
          std::lock_guard lock(mutex_);
          statuses_.push_back(status);
          changed_.notify_all();
          if (throw_from_status_) throw std::runtime_error("status callback failed");
        },
        [this](int64_t id, const std::string& label, const std::string& state) {
          std::lock_guard lock(mutex_);
          accepted_.push_back(json{id, label, state});
          if (throw_from_accepted_) throw std::runtime_error("accepted callback failed");
        },
        environment());
    return *service_;
  }
  BackgroundService& queue() { return queue(cert_); }

  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // Blocks until `word` has been reported `times` times.
  void wait_for_status(const std::string& word, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return static_cast<std::size_t>(std::count(statuses_.begin(), statuses_.end(), word)) >=
             times;
    });
  }

  std::string status_of(int64_t id) {
    return store().get_invoice_with_status(id)["aeat_status"].get<std::string>();
  }
  int64_t attempts_of(int64_t id) {
    return value("SELECT aeat_attempts FROM invoices WHERE id = ?", {id}).get<int64_t>();
  }

  std::unique_ptr<qv::testing::AeatStandIn> stand_in_;
  std::string cert_;
  config::VerifactuConfig identity_;
  std::atomic<bool> online_{true};
  std::unique_ptr<utils::ScopedFakeClock> clock_;
  std::unique_ptr<BackgroundService> service_;
  bool throw_from_status_ = false;
  bool throw_from_accepted_ = false;

  std::mutex mutex_;  // guards the recordings below
  std::condition_variable changed_;
  std::vector<std::string> statuses_;
  std::vector<json> accepted_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace qv::services::testing
