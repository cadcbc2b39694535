// Random sequences of issues, rectificatives (by difference of either sign and full
// cancellations, of invoices and of rectificatives), annulments, corrections of rejected
// records, queue runs and restarts, against a stand-in agency that keeps a register and rejects
// some records: after each step the store's marks follow its own records, and after each queue
// run what the store says of every invoice is what the agency holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "services/aeat/background_service_test_support.h"
#include "services/collections/collection_service.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"

namespace qv::services::testing {
namespace {

using invoice_test::line;
using invoice_test::SPANISH_NIF;
using qv::testing::LineVerdict;
using qv::testing::StandInRecord;

int64_t cents_of(const std::string& amount) {
  return amount.empty() ? 0 : std::llround(std::stod(amount) * 100);
}

bool accepted(const std::string& status) {
  return status.starts_with("Correcto") || status.starts_with("AceptadoConErrores");
}

// The agency's register: each number it holds, with what its record bills and whether an
// annulment of it was registered. A record is refused now and then, a number it holds is a
// duplicate (3000), and an annulment of a number it does not hold is refused.
class Register {
 public:
  struct Held {
    int64_t cents = 0;
    bool annulled = false;
  };

  explicit Register(uint32_t seed) : rng_(seed) {}

  LineVerdict answer(const StandInRecord& record) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(record.number);
    if (!record.annulment) {
      if (found != held_.end()) return {"Incorrecto", "3000", "Registro duplicado"};
      if (refuse()) return {"Incorrecto", "1100", "Valor no permitido"};
      held_[record.number] = {cents_of(record.total), false};
      return {};
    }
    if (found == held_.end()) return {"Incorrecto", "3002", "No existe el registro"};
    if (found->second.annulled) return {"Incorrecto", "3000", "Registro duplicado"};
    if (refuse()) return {"Incorrecto", "1100", "Valor no permitido"};
    found->second.annulled = true;
    return {};
  }

  std::map<std::string, Held> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  bool refuse() { return std::uniform_int_distribution<int>(0, 99)(rng_) < 15; }

  mutable std::mutex mutex_;
  std::mt19937 rng_;
  std::map<std::string, Held> held_;
};

// One stored row as the checks read it.
struct Stored {
  int64_t id = 0;
  std::string type;
  std::string number;
  std::string status;
  bool annulled = false;
  int64_t cents = 0;
  std::string rectifies;  // the full number a rectificative names
  std::string reason;     // its rectification reason ("01": a full cancellation)
};

class AgencyRegisterSequence : public QueueTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    register_ = std::make_unique<Register>(GetParam());
    rng_.seed(GetParam());
    own_cert_ =
        stand_in_->ca().client_p12(root() / "own.p12", PASSWORD, holder(SPANISH_NIF)).string();
    stand_in_->answer_records(
        [this](const StandInRecord& record) { return register_->answer(record); });
    restart();
  }
  void TearDown() override {
    collections_.reset();
    invoices_.reset();
    shared_.reset();
    QueueTest::TearDown();
  }

  // Every service built again on the same files, as after a restart of the program.
  void restart() {
    service_.reset();
    collections_.reset();
    invoices_.reset();
    shared_ = std::make_shared<StorageService>(db_file());
    invoices_ = std::make_unique<InvoiceService>(shared_, std::filesystem::path());
    collections_ = std::make_unique<CollectionService>(shared_);
    queue(own_cert_);
  }

  std::vector<Stored> stored() {
    std::vector<Stored> out;
    for (const json& row :
         conn()
             .execute("SELECT id, invoice_type, full_invoice_number, COALESCE(aeat_status, ''), "
                      "annulled, total_amount, invoice_data FROM invoices ORDER BY id")
             .rows) {
      const json data = utils::parse_trusted_json(row[6].get<std::string>());
      Stored one{.id = row[0].get<int64_t>(),
                 .type = row[1].get<std::string>(),
                 .number = row[2].get<std::string>(),
                 .status = row[3].get<std::string>(),
                 .annulled = row[4] == 1,
                 .cents = std::llround(utils::to_float(row[5]).value_or(0.0) * 100)};
      if (one.type.starts_with('R')) {
        const models::Invoice invoice = models::Invoice::from_dict(data);
        one.rectifies = invoice.original_full_number();
        one.reason = invoice.rectification_reason;
      }
      out.push_back(std::move(one));
    }
    return out;
  }

  template <class Pick>
  const Stored* pick(const std::vector<Stored>& rows, Pick fits) {
    std::vector<const Stored*> found;
    for (const Stored& row : rows) {
      if (fits(row)) found.push_back(&row);
    }
    if (found.empty()) return nullptr;
    return found[std::uniform_int_distribution<std::size_t>(0, found.size() - 1)(rng_)];
  }

  // What holds between any two steps: an invoice is annulled while one of its annulments stands
  // or was answered as held, and no two full cancellations of one record stand.
  void check_marks(const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<Stored> rows = stored();
    std::map<std::string, int> cancellations;
    for (const Stored& row : rows) {
      if (row.type == "ANUL") continue;
      bool annulment = false;
      for (const Stored& other : rows) {
        annulment |= other.type == "ANUL" && other.number == row.number &&
                     (!is_rejected_status(other.status) || other.status.ends_with(":3000"));
      }
      EXPECT_EQ(row.annulled, annulment) << row.number;
      if (row.reason == "01" && !is_rejected_status(row.status)) ++cancellations[row.rectifies];
    }
    for (const auto& [number, count] : cancellations) EXPECT_LE(count, 1) << number;
  }

  // Once every record is answered, the store says of each record and each invoice's chain what
  // the register holds.
  void check_register(const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<Stored> rows = stored();
    const std::map<std::string, Register::Held> held = register_->held();
    std::map<std::string, int> cancellations;
    for (const Stored& row : rows) {
      EXPECT_NE(row.status, "pending") << row.number;
      if (row.type == "ANUL") continue;
      const auto found = held.find(row.number);
      const bool registered = found != held.end();
      if (accepted(row.status)) {
        ASSERT_TRUE(registered) << row.number;
        EXPECT_EQ(found->second.cents, row.cents) << row.number;
      }
      EXPECT_EQ(row.annulled, registered && found->second.annulled) << row.number;
      if (registered && row.reason == "01") ++cancellations[row.rectifies];
    }
    for (const auto& [number, count] : cancellations) EXPECT_LE(count, 1) << number;
    // What each invoice's chain bills: its records the agency holds and did not annul, and its
    // own total while the agency has not registered it (a correction will). The open balance
    // says so, and so do the dashboard's kept balances, where no rectificative has one of its own.
    DashboardStatsService(*shared_).charts("month", "", true,
                                           std::chrono::year{2026} / std::chrono::December / 31);
    std::map<int64_t, int64_t> balances;
    for (const json& row :
         conn().execute("SELECT invoice_id, cents FROM receivable_balances").rows) {
      balances[row[0].get<int64_t>()] = row[1].get<int64_t>();
    }
    for (const Stored& root : rows) {
      if (root.type.starts_with('R')) {
        EXPECT_FALSE(balances.contains(root.id)) << root.number;
      }
      if (root.type == "ANUL" || root.type.starts_with('R')) continue;
      int64_t billed = !accepted(root.status) && !root.annulled ? root.cents : 0;
      std::vector<std::string> open = {root.number};
      std::set<std::string> seen = {root.number};
      while (!open.empty()) {
        const std::string number = open.back();
        open.pop_back();
        const auto found = held.find(number);
        if (found != held.end() && !found->second.annulled) billed += found->second.cents;
        for (const Stored& row : rows) {
          if (row.rectifies == number && seen.insert(row.number).second) {
            open.push_back(row.number);
          }
        }
      }
      const json owed = collections_->outstanding("invoice", root.id);
      EXPECT_EQ(std::llround(owed["outstanding"].get<double>() * 100), billed) << root.number;
      const auto kept = balances.find(root.id);
      EXPECT_EQ(kept == balances.end() ? 0 : kept->second, std::max<int64_t>(billed, 0))
          << root.number;
    }
  }

  std::unique_ptr<Register> register_;
  std::mt19937 rng_;
  std::string own_cert_;
  std::shared_ptr<StorageService> shared_;
  std::unique_ptr<InvoiceService> invoices_;
  std::unique_ptr<CollectionService> collections_;
};

TEST_P(AgencyRegisterSequence, TheStoreSaysWhatTheAgencyHolds) {
  enum Act { ISSUE, DIFFERENCE, CANCEL, ANNUL, CORRECT, RUN, RESTART };
  std::discrete_distribution<int> acts({14, 18, 14, 14, 18, 18, 4});
  std::map<int, int> done;
  for (int step = 0; step < 160; ++step) {
    const std::vector<Stored> rows = stored();
    const Act act = static_cast<Act>(acts(rng_));
    const Stored* target = pick(rows, [](const Stored& row) { return row.type != "ANUL"; });
    const bool target_rejected = target != nullptr && is_rejected_status(target->status);
    std::string label = "step " + std::to_string(step) + " act " + std::to_string(act);
    if (target != nullptr) label += " on " + target->number + " (" + target->status + ")";
    bool ok = false;
    switch (act) {
      case ISSUE: {
        const double price = std::uniform_int_distribution<int>(1000, 50000)(rng_) / 100.0;
        models::Invoice invoice = invoice_test::invoice_for(SPANISH_NIF, "A", {line(price)});
        ok = invoices_->create_invoice(invoice, models::SystemInfo{}).success;
        EXPECT_TRUE(ok) << label;
        break;
      }
      case DIFFERENCE: {
        if (target == nullptr) continue;
        const int sign = std::bernoulli_distribution(0.5)(rng_) ? 1 : -1;
        const double price = sign * std::uniform_int_distribution<int>(100, 2000)(rng_) / 100.0;
        const json original = shared_->get_invoice_by_id(target->id);
        models::Invoice rectificative = invoice_test::difference_of(original, price);
        ok = invoices_->create_invoice(rectificative, models::SystemInfo{}).success;
        break;
      }
      case CANCEL:
        if (target == nullptr) continue;
        ok = invoices_->create_rectificative(target->id, "R1", {})["success"] == true;
        break;
      case ANNUL:
        if (target == nullptr) continue;
        ok = invoices_->annul_invoice(target->id, {})["success"] == true;
        break;
      case CORRECT: {
        const Stored* rejected = pick(rows, [](const Stored& row) {
          return row.status.starts_with("Incorrecto") || row.status.starts_with("Rechazado");
        });
        if (rejected == nullptr) continue;
        label += ", correcting " + rejected->type + " " + rejected->number;
        ok = invoices_->correct_rejected_invoice(rejected->id, json::object(), {}).ok;
        break;
      }
      case RUN:
        service_->process_pending_invoices();
        ok = true;
        break;
      case RESTART:
        restart();
        ok = true;
        break;
    }
    // A record the agency refused is neither rectified nor annulled.
    if (target_rejected && (act == DIFFERENCE || act == CANCEL || act == ANNUL)) {
      EXPECT_FALSE(ok) << label;
    }
    if (ok) ++done[act];
    check_marks(label);
    if (act == RUN) check_register(label);
    if (HasFailure()) break;
  }
  service_->process_pending_invoices();
  check_register("last run");
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
  EXPECT_TRUE(invoices_->verify_chain_integrity(SPANISH_NIF));
  for (const int act : {ISSUE, DIFFERENCE, CANCEL, ANNUL, CORRECT, RUN}) {
    EXPECT_GT(done[act], 0) << "act " << act << " never went through";
  }
}

INSTANTIATE_TEST_SUITE_P(, AgencyRegisterSequence, ::testing::Values(1u, 7u, 42u, 2026u));

}  // namespace
}  // namespace qv::services::testing
