// A record the agency holds, or may hold, is never gone from the store after a restore of a copy
// from before its send took it back to pending, whether the delete is killed inside or not and
// whether the restore ends in-process or at the next start.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"
#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using invoice_test::SPANISH_NIF;
using qv::testing::LineVerdict;
using qv::testing::StandInRecord;

// The agency's register: a number's first record is accepted, any later one answered as a
// duplicate of the registered record, which its query shows; while losing, the connection
// breaks once the record is registered.
class Register {
 public:
  LineVerdict answer(const StandInRecord& record) {
    std::lock_guard lock(mutex_);
    LineVerdict verdict;
    if (!held_.emplace(record.number, record).second) {
      verdict = {"Incorrecto", "3000", "Registro duplicado", "Correcta"};
    }
    verdict.lost = losing_;
    return verdict;
  }
  qv::testing::StandInAnswer query(const std::string& number) const {
    std::lock_guard lock(mutex_);
    return qv::testing::register_answer(held_, number);
  }
  void lose_answers(bool lose) {
    std::lock_guard lock(mutex_);
    losing_ = lose;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, StandInRecord> held_;  // by number, the registered record
  bool losing_ = false;
};

class SentRecordsCarry : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    own_cert_ = stand_in_->ca().client_p12(root() / "own.p12", PASSWORD, holder(SPANISH_NIF));
    stand_in_->answer_records([this](const StandInRecord& r) { return register_.answer(r); }, "0");
    stand_in_->answer_queries([this](const std::string& n) { return register_.query(n); });
    shared_ = std::make_shared<StorageService>(db_file());
    invoices_ = std::make_unique<InvoiceService>(shared_, fs::path());
    queue(own_cert_.string());
  }
  void TearDown() override {
    invoices_.reset();
    shared_.reset();
    QueueTest::TearDown();
  }

  fs::path data_dir() const { return fs::path(db_file()).parent_path(); }

  // Restores `copy` with the confirmation its description asks for.
  void restore(const fs::path& copy) {
    const json asked = describe_database_file(db_file(), copy);
    const json answer = restore_database_file(db_file(), copy, asked.value("confirmation", ""));
    ASSERT_EQ(answer.value("success", false), true) << answer;
  }

  // A child restores `copy`, confirmed, and is killed once it writes the live store; the start
  // finishes the restore.
  void killed_restore(const fs::path& copy) {
    const std::string confirmation =
        describe_database_file(db_file(), copy).value("confirmation", "");
    const bool killed = qv::testing::run_until(
        {data_dir()},
        {"the live store being written", IN_MODIFY, qv::testing::named("invoices.db-wal"), 1},
        [&] { restore_database_file(db_file(), copy, confirmation); });
    ASSERT_TRUE(killed);
    const InterruptedRestore start = finish_interrupted_restore(db_file());
    ASSERT_EQ(start.outcome, InterruptedRestore::Outcome::finished) << start.error;
  }

  // The delete of `id` in a child killed once its row is gone and its files are going.
  void killed_delete(int64_t id) {
    const fs::path records = invoices_->aeat_xml_dir();
    fs::create_directories(records);
    fs::create_directories(invoices_->output_dir());
    qv::testing::run_until({records, invoices_->output_dir()},
                           {"first file removed", IN_DELETE, qv::testing::any_file},
                           [&] { invoices_->delete_invoice(id); });
  }

  Register register_;
  fs::path own_cert_;
  std::shared_ptr<StorageService> shared_;
  std::unique_ptr<InvoiceService> invoices_;
};

TEST_F(SentRecordsCarry, ARecordTheAgencyMayHoldStaysThroughARestoreAndADelete) {
  enum class Sent { accepted, answer_lost, never };
  enum class Restore { none, confirmed, killed };
  struct Case {
    const char* name;
    Sent sent;
    Restore restore;
    bool killed_delete;
    bool stays;
  };
  const Case cases[] = {
      {"accepted, no restore", Sent::accepted, Restore::none, true, true},
      {"accepted, restored, a plain delete", Sent::accepted, Restore::confirmed, false, true},
      {"accepted, restored, the delete killed", Sent::accepted, Restore::confirmed, true, true},
      {"answer lost, restored, the delete killed", Sent::answer_lost, Restore::confirmed, true,
       true},
      {"accepted, restore finished by the start, the delete killed", Sent::accepted,
       Restore::killed, true, true},
      // Control: what the agency never received is the user's to delete after a restore too.
      {"never sent, restored, the delete killed", Sent::never, Restore::confirmed, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Invoice invoice =
        invoice_test::invoice_for(SPANISH_NIF, "A", {invoice_test::line(100.0 + ++n)});
    const CreateInvoiceResult issued = invoices_->create_invoice(invoice, models::SystemInfo{});
    ASSERT_TRUE(issued.success) << issued.message;
    const int64_t id =
        value("SELECT id FROM invoices ORDER BY chain_seq DESC LIMIT 1").get<int64_t>();
    const std::string hash =
        value("SELECT hash_value FROM invoices WHERE id = ?", {id}).get<std::string>();
    const fs::path copy = root() / ("before_send_" + std::to_string(n) + ".db");
    qv::testing::copy_database(db_file(), copy);

    if (c.sent != Sent::never) {
      register_.lose_answers(c.sent == Sent::answer_lost);
      service_->process_pending_invoices();
      register_.lose_answers(false);
    }
    if (c.restore == Restore::confirmed) restore(copy);
    if (c.restore == Restore::killed) killed_restore(copy);
    if (HasFatalFailure()) return;
    if (c.restore != Restore::none) {
      EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE id = ?", {id}), "pending");
    }

    if (c.killed_delete) {
      killed_delete(id);
    } else {
      EXPECT_THROW(invoices_->delete_invoice(id), RecordInFlight);
    }
    const json kept = value("SELECT id FROM invoices WHERE hash_value = ?", {hash});
    EXPECT_EQ(kept.is_number_integer(), c.stays);
    if (!c.stays) continue;
    // The queue sends it again and stores the agency's answer: the record it holds.
    service_->process_pending_invoices();
    EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE id = ?", {id}), "Correcto");
    EXPECT_EQ(value("SELECT COUNT(*) FROM aeat_in_flight WHERE invoice_id = ?", {id}), 0);
  }
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::services::testing
