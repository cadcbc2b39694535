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
#include <utility>
#include <vector>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"
#include "services/backups/backup_service.h"
#include "services/backups/database_manager.h"
#include "services/backups/pending_restore.h"
#include "services/collections/payment_service.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/recurring/recurring_service.h"
#include "services/sales/budget_service.h"
#include "services/sales/budget_test_fixture.h"
#include "services/sales/sales_note_service.h"
#include "services/sales/sales_note_test_fixture.h"
#include "services/store/amounts_owed.h"
#include "services/store/chain_stops.h"
#include "services/store/restored_under_hub.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using invoice_test::SPANISH_NIF;
using qv::testing::LineVerdict;
using qv::testing::StandInRecord;

// The agency's register: a number's first record (and its first annulment) is accepted, any later
// one answered as a duplicate of the registered record, which its query shows; while losing, the
// connection breaks once the record is registered.
class Register {
 public:
  LineVerdict answer(const StandInRecord& record) {
    std::lock_guard lock(mutex_);
    LineVerdict verdict;
    const std::string key = (record.annulment ? "annulment of " : "") + record.number;
    if (!held_.emplace(key, record).second) {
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
  // by number ("annulment of " before an annulment's), the registered record
  std::map<std::string, StandInRecord> held_;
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

  // The fingerprint of the last record of the own chain of the store at `db`.
  static json chain_head(const fs::path& db) {
    utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(db.string());
    return conn.query_value(
        "SELECT hash_value FROM invoices WHERE origin_device_id = '' ORDER BY COALESCE(chain_seq, "
        "id) DESC LIMIT 1");
  }

  // Issues an invoice of series A at `price`; its id.
  int64_t issue(double price) {
    models::Invoice invoice =
        invoice_test::invoice_for(SPANISH_NIF, "A", {invoice_test::line(price)});
    const CreateInvoiceResult issued = invoices_->create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(issued.success) << issued.message;
    return value("SELECT id FROM invoices ORDER BY chain_seq DESC LIMIT 1").get<int64_t>();
  }

  // Issues a rectificative by difference of the invoice `id` at `price`.
  bool lower(int64_t id, double price) {
    models::Invoice rectificative =
        invoice_test::difference_of(shared_->get_invoice_by_id(id), price);
    return invoices_->create_invoice(rectificative, models::SystemInfo{}).success;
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

  // Pays what the invoices owe and splits the store: its records go to an archive.
  void split() {
    std::vector<std::pair<int64_t, double>> open;
    shared_->with_connection([&](utils::sqlite::Connection& c) {
      for (const int64_t id : amounts_owed::open_invoices(c)) {
        open.emplace_back(id, amounts_owed::invoice_owed(c, id)->outstanding());
      }
    });
    const PaymentService payments(shared_);
    for (const auto& [id, owed] : open) {
      const json paid = payments.record_payment(
          {.source_type = "invoice", .source_id = id, .amount = owed, .method = "transfer"});
      ASSERT_EQ(paid["ok"], true) << paid;
    }
    const json answer = DatabaseManager(db_file()).check_and_split_if_needed(nullptr, true);
    ASSERT_EQ(answer.value("split_performed", false), true) << answer;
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
  enum class Sent { accepted, answer_lost, archived, never };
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
      // Last, as its split empties the store: only the split's archive holds the answer.
      {"accepted, archived by a split, restored, a plain delete", Sent::archived,
       Restore::confirmed, false, true},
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
    if (c.sent == Sent::archived) split();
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

// A restore of a copy from before the agency took records that the live store holds brings them
// back: the restored chain ends where the agency's does, its rule refuses what that chain refuses,
// and the books post what came back.
TEST_F(SentRecordsCarry, ARestoreCarriesBackTheRecordsTheAgencyTookSinceTheCopy) {
  enum class Since { cancellation, rectificatives, annulment, in_flight, never_sent, other_branch };
  struct Case {
    const char* name;
    Since since;
    bool killed;
    size_t carried;         // records the restore carries back
    bool lowering_refused;  // a difference of -60.00 on the invoice, after the restore
  };
  const Case cases[] = {
      {"a cancellation", Since::cancellation, false, 1, true},
      {"later rectificatives", Since::rectificatives, false, 2, true},
      {"an annulment", Since::annulment, false, 1, true},
      {"a record in flight", Since::in_flight, false, 1, false},
      {"a cancellation, the restore finished by the start", Since::cancellation, true, 1, true},
      // A copy that holds a record never sent which the live store deleted since: the record
      // leaves the copy as it left the live store.
      {"a copy holding a record the live store deleted", Since::other_branch, false, 1, false},
      // Control: what the agency never received goes with the copy.
      {"a record never sent", Since::never_sent, false, 0, false},
  };
  LedgerService books(*shared_);
  register_all(books);
  ASSERT_EQ(books.activate(SPANISH_NIF, "2024-01-01", "pgc_pymes").value("ok", false), true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t invoice = issue(100.0);
    service_->process_pending_invoices();
    // The copy of that case holds a record never sent that the live store deletes since.
    const int64_t unsent = c.since == Since::other_branch ? issue(50.0) : 0;
    const fs::path copy = root() / ("before_" + std::to_string(++n) + ".db");
    qv::testing::copy_database(db_file(), copy);
    if (unsent != 0) invoices_->delete_invoice(unsent);
    const int64_t last_before = value("SELECT MAX(id) FROM invoices").get<int64_t>();

    switch (c.since) {
      case Since::cancellation:
        ASSERT_EQ(invoices_->create_rectificative(invoice, "R1", {})["success"], true);
        break;
      case Since::rectificatives:
        ASSERT_TRUE(lower(invoice, -30.0));
        ASSERT_TRUE(lower(invoice, -20.0));
        break;
      case Since::annulment:
        ASSERT_EQ(invoices_->annul_invoice(invoice, {})["success"], true);
        break;
      case Since::in_flight:
      case Since::never_sent:
      case Since::other_branch:
        issue(80.0);
        break;
    }
    if (c.since != Since::never_sent) {
      register_.lose_answers(c.since == Since::in_flight);
      service_->process_pending_invoices();
      register_.lose_answers(false);
    }
    books.drain();
    const std::vector<json> since = conn()
                                        .execute(
                                            "SELECT hash_value, aeat_status, invoice_type FROM "
                                            "invoices WHERE id > ? ORDER BY id",
                                            {last_before})
                                        .rows;
    const json live_head = chain_head(db_file());
    const json copy_head = chain_head(copy);

    const json asked = describe_database_file(db_file(), copy);
    EXPECT_EQ(asked["carried_back"]["records"].size(), c.carried) << asked["carried_back"];
    json answer;
    if (c.killed) {
      killed_restore(copy);
    } else {
      answer = restore_database_file(db_file(), copy, asked.value("confirmation", ""));
      ASSERT_EQ(answer.value("success", false), true) << answer;
      EXPECT_EQ(answer["carried_back"]["records"].size(), c.carried) << answer["carried_back"];
      EXPECT_EQ(answer["carried_back"]["withheld"], "") << answer["carried_back"];
      EXPECT_EQ(answer["carried_back"]["dropped"].size(), c.since == Since::other_branch ? 1U : 0U)
          << answer["carried_back"];
    }
    if (HasFatalFailure()) return;

    for (const json& record : since) {
      EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE hash_value = ?", {record[0]}),
                c.carried > 0 ? record[1] : json())
          << record;
    }
    EXPECT_TRUE(shared_->verify_hash_chain());
    if (c.since == Since::annulment) {
      EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {invoice}), 1);
    }
    if (c.since == Since::in_flight) {
      EXPECT_EQ(value("SELECT COUNT(*) FROM aeat_in_flight f JOIN invoices i ON i.id = "
                      "f.invoice_id WHERE i.hash_value = ?",
                      {since.back()[0]}),
                1);
    }
    // The next record follows the last one the agency holds, or the copy's own.
    const int64_t next = issue(10.0);
    EXPECT_EQ(value("SELECT previous_hash FROM invoices WHERE id = ?", {next}),
              c.carried > 0 ? live_head : copy_head);
    EXPECT_EQ(lower(invoice, -60.0), !c.lowering_refused);
    service_->process_pending_invoices();

    const json drained = books.drain();
    const json check = LedgerReportService(books).integrity_check(SPANISH_NIF);
    EXPECT_EQ(check.value("passed", false), true) << check << drained;
    EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_queue"), 0);
    for (const json& record : since) {
      if (c.carried == 0 || record[2] == "ANUL") continue;
      EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries e JOIN invoices i ON i.id = "
                      "e.source_id WHERE e.source_type = 'invoice' AND i.hash_value = ?",
                      {record[0]}) > 0,
                true)
          << record << " is not in the books";
    }
  }
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

// A copy from before the agency refused a record holds it as never answered: the restore takes
// the refusal from the live store, so what the agency took since (carried back) stands beside it
// under the billing rule, and the refused record is not sent again.
TEST_F(SentRecordsCarry, ARestoreKeepsTheAgencysRefusalOfWhatTheCopyHoldsUnanswered) {
  enum class Refused { cancellation, annulment };
  struct Case {
    const char* name;
    Refused refused;  // the record refused after the copy; then the other one is sent
    bool annulled;    // the invoice's mark after the restore
  };
  const Case cases[] = {
      {"a cancellation refused, then an annulment accepted", Refused::cancellation, true},
      {"an annulment refused, then a cancellation accepted", Refused::annulment, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t invoice = issue(100.0 + ++n);
    service_->process_pending_invoices();
    const bool cancel_first = c.refused == Refused::cancellation;
    const json made = cancel_first ? invoices_->create_rectificative(invoice, "R1", {})
                                   : invoices_->annul_invoice(invoice, {});
    ASSERT_EQ(made["success"], true) << made;
    const int64_t refused =
        value("SELECT id FROM invoices ORDER BY chain_seq DESC LIMIT 1").get<int64_t>();
    const fs::path copy = root() / ("before_refusal_" + std::to_string(n) + ".db");
    qv::testing::copy_database(db_file(), copy);
    // The agency's refusal, as the queue stores it.
    ASSERT_TRUE(shared_->update_aeat_status(refused, "Incorrecto:1100"));
    const json then = cancel_first ? invoices_->annul_invoice(invoice, {})
                                   : invoices_->create_rectificative(invoice, "R1", {});
    ASSERT_EQ(then["success"], true) << then;
    service_->process_pending_invoices();
    const size_t sent = stand_in_->requests().size();

    restore(copy);
    if (HasFatalFailure()) return;
    EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE id = ?", {refused}), "Incorrecto:1100");
    EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {invoice}), c.annulled ? 1 : 0);
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM invoices WHERE id > ? AND aeat_status = 'Correcto'", {refused}),
        1)
        << "the record the agency took since is carried back";
    service_->process_pending_invoices();
    EXPECT_EQ(stand_in_->requests().size(), sent) << "a refused record sent again";
  }
}

// Under a hub, a record the hub never took is the store's to carry like any other: it comes back
// with its change still queued for the hub, so the next cycle sends it; one the hub took comes
// back too, with nothing queued, and the hub's recovery finds it in place.
TEST_F(SentRecordsCarry, UnderAHubTheRestoreCarriesTheRecordsTheHubNeverTook) {
  struct Case {
    const char* name;
    bool hub;
    bool taken;  // the hub took the credit before the restore
  };
  const Case cases[] = {
      {"a credit the hub never took", true, false},
      {"a credit the hub took", true, true},
      // Control: without a hub, nothing is queued for one.
      {"no hub", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double price = 100.0 + ++n;
    const int64_t invoice = issue(price);
    service_->process_pending_invoices();
    for (const auto& [key, state] : {std::pair{HUB_CURSOR_SCOPE_KEY, "http://127.0.0.1:1|store|S1"},
                                     std::pair{HUB_OWN_SENT_KEY, "1"}}) {
      if (c.hub) {
        exec("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)",
             {std::string(key), state});
      } else {
        exec("DELETE FROM sync_state WHERE key = ?", {std::string(key)});
      }
    }
    const fs::path copy = root() / ("before_credit_" + std::to_string(n) + ".db");
    qv::testing::copy_database(db_file(), copy);
    ASSERT_TRUE(lower(invoice, -price));
    service_->process_pending_invoices();
    const json credit = conn().query_one(
        "SELECT sync_uid, hash_value FROM invoices ORDER BY chain_seq DESC LIMIT 1");
    // What the hub's trigger queues while it is out of reach, or its cycle took.
    if (c.hub && !c.taken) {
      exec(
          "INSERT OR REPLACE INTO sync_outbox (table_name, sync_uid, op, version, queued_at) "
          "VALUES ('invoices', ?, 'upsert', 2, '2026-01-01T00:00:00.000000+00:00')",
          {credit[0]});
    }

    const json asked = describe_database_file(db_file(), copy);
    EXPECT_EQ(asked["carried_back"]["withheld"], "") << asked["carried_back"];
    restore(copy);
    if (HasFatalFailure()) return;
    EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE hash_value = ?", {credit[1]}),
              "Correcto");
    EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'invoices' AND sync_uid "
                    "= ?",
                    {credit[0]}),
              c.hub && !c.taken ? 1 : 0);
    // Once the hub's recovery is through, the chain of the invoice nets zero: a second credit
    // is refused.
    exec("DELETE FROM sync_outbox");
    exec("DELETE FROM sync_state WHERE key IN (?, ?, ?)",
         {std::string(HUB_RESTORED_KEY), std::string(HUB_RECOVERY_PENDING_KEY),
          std::string(HUB_RESTORED_QUEUE_KEY)});
    EXPECT_FALSE(lower(invoice, -price));
  }
}

// A copy whose own chain goes on with a refused record the live store deleted since (its head):
// what the agency took after that delete comes back and the refused record leaves the copy, so
// the agency's chain is the store's.
TEST_F(SentRecordsCarry, ARestoreOverADeletedRefusedHeadCarriesWhatTheAgencyTookSince) {
  enum class Then { credit, number_again, nothing };
  struct Case {
    const char* name;
    Then then;
    size_t carried;
    bool killed =
        false;  // the restore killed once it writes the live store, the start finishing it
  };
  const Case cases[] = {
      {"a credit of the invoice after the delete", Then::credit, 1},
      {"the freed number issued again", Then::number_again, 1},
      {"a credit, the restore finished by the start", Then::credit, 1, true},
      // Control: nothing the agency took since, and the copy stays as it is.
      {"nothing since the delete", Then::nothing, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double price = 100.0 + ++n;
    const int64_t invoice = issue(price);
    service_->process_pending_invoices();
    const int64_t refused = issue(50.0);
    ASSERT_TRUE(shared_->update_aeat_status(refused, "Incorrecto:1100"));
    const json refused_row = conn().query_one(
        "SELECT hash_value, full_invoice_number FROM invoices WHERE id = ?", {refused});
    const fs::path copy = root() / ("before_delete_" + std::to_string(n) + ".db");
    qv::testing::copy_database(db_file(), copy);
    ASSERT_TRUE(invoices_->delete_invoice(refused));
    if (c.then == Then::credit) {
      ASSERT_TRUE(lower(invoice, -price));
    }
    if (c.then == Then::number_again) issue(70.0);
    service_->process_pending_invoices();
    const json since = conn().query_one(
        "SELECT hash_value, full_invoice_number FROM invoices ORDER BY chain_seq DESC LIMIT 1");

    const json asked = describe_database_file(db_file(), copy);
    EXPECT_EQ(asked["carried_back"]["records"].size(), c.carried) << asked["carried_back"];
    EXPECT_EQ(asked["carried_back"]["dropped"].size(), c.carried) << asked["carried_back"];
    if (c.killed) {
      killed_restore(copy);
    } else {
      const json answer = restore_database_file(db_file(), copy, asked.value("confirmation", ""));
      ASSERT_EQ(answer.value("success", false), true) << answer;
      EXPECT_EQ(answer["carried_back"]["dropped"].size(), c.carried) << answer["carried_back"];
    }
    if (HasFatalFailure()) return;
    EXPECT_TRUE(shared_->verify_hash_chain());
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE hash_value = ?", {refused_row[0]}),
              c.carried > 0 ? 0 : 1);
    if (c.carried == 0) continue;
    EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE hash_value = ?", {since[0]}),
              "Correcto");
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE full_invoice_number = ?", {since[1]}), 1);
    // The agency's chain of the invoice bills what the store's does.
    EXPECT_EQ(lower(invoice, -price), c.then != Then::credit);
    service_->process_pending_invoices();
  }
}

// A copy whose chain goes on with a record the live store cannot have deleted the way it deletes
// (a payment stands against it in the copy) would lose what the agency took since: the restore is
// refused, confirmed or not, naming those records, and the live store stays as it is.
TEST_F(SentRecordsCarry, ARestoreThatWouldLoseWhatTheAgencyHoldsIsRefusedByName) {
  struct Case {
    const char* name;
    bool paid;  // the copy holds a payment against its record the live store deleted
  };
  const Case cases[] = {
      {"the copy's record paid", true},
      // Control: the same record unpaid leaves the copy, and the restore goes ahead.
      {"the copy's record unpaid", false},
  };
  const PaymentService payments(shared_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issue(100.0 + ++n);
    service_->process_pending_invoices();
    const int64_t unsent = issue(50.0);
    json paid;
    if (c.paid) {
      paid = payments.record_payment(
          {.source_type = "invoice", .source_id = unsent, .amount = 10.0, .method = "transfer"});
      ASSERT_EQ(paid["ok"], true) << paid;
    }
    const fs::path copy = root() / ("before_payment_delete_" + std::to_string(n) + ".db");
    qv::testing::copy_database(db_file(), copy);
    if (c.paid) {
      const json payment = value(
          "SELECT id FROM payments WHERE source_type = 'invoice' AND source_id = ?", {unsent});
      ASSERT_TRUE(shared_->delete_payment(payment.get<int64_t>()));
    }
    ASSERT_TRUE(invoices_->delete_invoice(unsent));
    issue(80.0);
    service_->process_pending_invoices();
    const json taken = conn().query_one(
        "SELECT hash_value, full_invoice_number FROM invoices ORDER BY chain_seq DESC LIMIT 1");

    const json asked = describe_database_file(db_file(), copy);
    const std::string withheld = asked["carried_back"]["withheld"];
    EXPECT_EQ(withheld.empty(), !c.paid) << asked["carried_back"];
    const json answer = restore_database_file(db_file(), copy, asked.value("confirmation", ""));
    EXPECT_EQ(answer.value("success", false), !c.paid) << answer;
    EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE hash_value = ?", {taken[0]}),
              "Correcto");
    if (!c.paid) continue;
    EXPECT_EQ(answer["error"], withheld);
    EXPECT_NE(withheld.find(taken[1].get<std::string>()), std::string::npos) << withheld;
    EXPECT_NE(withheld.find("Restore a backup taken after them"), std::string::npos) << withheld;
    ASSERT_EQ(asked["carried_back"]["lost"].size(), 1U) << asked["carried_back"];
    EXPECT_EQ(asked["carried_back"]["lost"][0]["hash_value"], taken[0]);
    EXPECT_FALSE(PendingRestore(db_file()).marked());
  }
}

// An invoice the agency took after the copy comes back with what follows from it: the quote it
// bills reads as billed, the delivery note it invoices as invoiced, the recurring template's
// period as generated, and its payments stand; the answer names them. Nothing is billed twice.
TEST_F(SentRecordsCarry, ACarriedInvoiceComesBackWithWhatFollowsFromIt) {
  enum class From { quote, deposit, note, recurring, payment };
  struct Case {
    const char* name;
    From from;
    bool sent;  // the agency took the invoice, so the restore carries it
  };
  const Case cases[] = {
      {"a quote converted in full", From::quote, true},
      {"a quote's deposit", From::deposit, true},
      {"a delivery note invoiced", From::note, true},
      {"a recurring template generated", From::recurring, true},
      {"an invoice paid", From::payment, true},
      // Controls: an invoice never sent goes with the copy, and so does what followed from it.
      {"a quote converted in full, never sent", From::quote, false},
      {"a delivery note invoiced, never sent", From::note, false},
      {"a recurring template generated, never sent", From::recurring, false},
  };
  shared_->save_customer(
      {.nif = budget_test::CUSTOMER_NIF, .name = "Cliente Peñalara", .address = "Calle Sol 2"});
  const auto issuing = std::make_shared<InvoiceService>(shared_, fs::path());
  const BudgetService budgets(shared_, std::make_shared<DocumentService>(), nullptr, nullptr,
                              issuing);
  const SalesNoteService notes(shared_, nullptr, issuing);
  RecurringService recurring(shared_);
  const PaymentService payments(shared_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    // The document, before the copy.
    int64_t document = 0;
    if (c.from == From::quote || c.from == From::deposit) {
      const BudgetAnswer saved =
          budgets.create_budget(budget_test::budget_of({budget_test::line(1000.0)}, 0.0, tag));
      ASSERT_TRUE(saved.budget) << saved.message;
      document = *saved.budget->id;
    } else if (c.from == From::note) {
      const json saved = notes.save_note(
          {{"customer_name", "Bar Pepe"},
           {"customer_nif", budget_test::CUSTOMER_NIF},
           {"issue_date", "2026-02-15"},
           {"series", "ALB-" + tag},
           {"lines", json::array({sales_note_test::note_line("Caja de fruta", 2, "10.00")})}});
      ASSERT_EQ(saved.value("ok", false), true) << saved;
      document = saved.value("id", int64_t{0});
      ASSERT_EQ(notes.deliver_note(document).value("ok", false), true);
    } else if (c.from == From::recurring) {
      document = recurring.create_recurring(RecurringInvoice::from_dict(
          {{"name", "Rent " + tag},
           {"customer_nif", budget_test::CUSTOMER_NIF},
           {"schedule_type", "monthly"},
           {"day_of_month", 1},
           {"next_generation_date", "2025-03-02"},
           {"template_data",
            {{"issuer", budget_test::spanish_issuer()},
             {"items", json::array({{{"description", "Alquiler"}, {"unit_price", 100}}})},
             {"invoice_series", "R"}}}}));
    }
    const fs::path copy = root() / ("before_billing_" + tag + ".db");
    qv::testing::copy_database(db_file(), copy);

    // The invoice it becomes, after the copy.
    const auto bill = [&] {
      switch (c.from) {
        case From::quote:
          return budgets
              .convert_to_invoice(document, "full", "F1", std::nullopt, std::nullopt,
                                  budget_test::spanish_issuer())
              .invoice_id.has_value();
        case From::deposit:
          return budgets
              .convert_to_invoice(document, "initial", "F1", 50.0, std::nullopt,
                                  budget_test::spanish_issuer())
              .invoice_id.has_value();
        case From::note:
          return notes.invoice_notes(json::array({document}), "F1", budget_test::spanish_issuer())
              .value("ok", false);
        case From::recurring:
          return recurring.generate_all_due(*issuing, models::SystemInfo{}).generated == 1;
        case From::payment:
          document = issue(50.0);
          return true;
      }
      return false;
    };
    ASSERT_TRUE(bill());
    const int64_t invoice =
        value("SELECT id FROM invoices ORDER BY chain_seq DESC LIMIT 1").get<int64_t>();
    if (c.sent) service_->process_pending_invoices();
    if (c.from == From::payment) {
      const json paid = payments.record_payment(
          {.source_type = "invoice", .source_id = invoice, .amount = 60.5, .method = "transfer"});
      ASSERT_EQ(paid["ok"], true) << paid;
    }

    const json asked = describe_database_file(db_file(), copy);
    const json answer = restore_database_file(db_file(), copy, asked.value("confirmation", ""));
    ASSERT_EQ(answer.value("success", false), true) << answer;
    const json& carried = answer["carried_back"];
    EXPECT_EQ(carried["records"].size(), c.sent ? 1U : 0U) << carried;
    const json& follows = carried["follows"];
    const std::map<From, const char*> listed = {{From::quote, "quotes"},
                                                {From::deposit, "quotes"},
                                                {From::note, "notes"},
                                                {From::recurring, "recurring"},
                                                {From::payment, "payments"}};
    EXPECT_EQ(follows[listed.at(c.from)].size(), c.sent ? 1U : 0U) << follows;

    // Billed again: refused while the invoice stands, taken when it went with the copy.
    switch (c.from) {
      case From::quote:
        EXPECT_EQ(budgets
                      .convert_to_invoice(document, "full", "F1", std::nullopt, std::nullopt,
                                          budget_test::spanish_issuer())
                      .invoice_id.has_value(),
                  !c.sent);
        EXPECT_EQ(shared_->get_budget(document)["status"], "converted");
        break;
      case From::deposit:
        EXPECT_EQ(budgets
                      .convert_to_invoice(document, "initial", "F1", 50.0, std::nullopt,
                                          budget_test::spanish_issuer())
                      .message,
                  "deposit_already_invoiced");
        break;
      case From::note:
        EXPECT_EQ(notes.invoice_notes(json::array({document}), "F1", budget_test::spanish_issuer())
                      .value("ok", false),
                  !c.sent);
        break;
      case From::recurring:
        EXPECT_EQ(recurring.generate_all_due(*issuing, models::SystemInfo{}).generated,
                  c.sent ? 0 : 1);
        break;
      case From::payment:
        shared_->with_connection([&](utils::sqlite::Connection& conn) {
          const auto owed = amounts_owed::invoice_owed(conn, invoice);
          ASSERT_TRUE(owed);
          EXPECT_NEAR(owed->outstanding(), 0.0, 0.001);
        });
        break;
    }
    service_->process_pending_invoices();
  }
}

}  // namespace
}  // namespace qv::services::testing
