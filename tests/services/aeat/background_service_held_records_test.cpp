// What the agency holds stands in the store: a resend answered as a duplicate of the record the
// agency registered, a fault to a resend after a lost answer, two queues on one store, and a
// queued record whose reference another program rewrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"
#include "services/backups/sent_records_carry.h"
#include "services/store/storage_service.h"
#include "support/database_copy.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using qv::testing::LineVerdict;
using qv::testing::StandInAnswer;
using qv::testing::StandInRecord;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The agency's answer to an annulment of `number` it already holds: a duplicate (3000) whose
// registered record is in `state`.
StandInAnswer annulment_duplicate(const std::string& number, const std::string& state) {
  std::string body = qv::testing::aeat_fixture("duplicate_anulada.xml");
  replace_all(body, "A000001", number);
  replace_all(body, ">Alta<", ">Anulacion<");
  replace_all(body, ">Anulada<", ">" + state + "<");
  return {.status = 200, .body = qv::testing::soap_wrapped(body)};
}

// What the store answers a delete of the row: "" when it deleted it.
std::string delete_refusal(StorageService& store, int64_t id) {
  try {
    return store.delete_invoice_by_id(id) ? "" : "no such row";
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
}

// An invoice is answered Correcto, its annulment is registered and the connection drops before
// the answer; the next run asks the agency's query, which shows the record it holds under the
// number: the invoice's (as the agency shows an annulled invoice) or the annulment's own. Annulled
// there, the annulment stands at once; else it is sent again, answered as a duplicate and the
// query asked again. Either way the annulment stands, the invoice stays annulled and no delete
// takes the annulment away; another record under the number leaves the annulment refused as a
// duplicate, which no delete takes away either.
TEST_F(QueueTest, AnAnnulmentTheAgencyRegisteredStandsWhenItsResendIsADuplicate) {
  enum class Shown { invoice, annulment, other };
  struct Case {
    const char* name;
    const char* registered_state;
    Shown shown;
    const char* stored;
    const char* refusal;  // a part of the delete's refusal
  };
  const Case cases[] = {
      {"annulled there, the query shows the invoice", "Anulada", Shown::invoice, "Correcto",
       "accepted by AEAT"},
      {"accepted there, the query shows the invoice", "Correcta", Shown::invoice, "Correcto",
       "accepted by AEAT"},
      {"annulled there, the query shows the annulment", "Anulada", Shown::annulment, "Correcto",
       "accepted by AEAT"},
      {"another record under the number", "Anulada", Shown::other, "Incorrecto:3000",
       "already holds a record under this number"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string series = "N" + std::to_string(++n);
    const std::string number = series + "-000001";
    const int64_t invoice = append({.series = series}, "HASHF" + series);
    exec("UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ?", {invoice});
    ASSERT_TRUE(store().set_annulled(invoice));
    models::Invoice record = make_invoice({.series = series, .type = "ANUL"});
    record.environment = "preproduction";
    const int64_t annulment = store().save_invoice(record, "HASHN" + series, "HASHF" + series);

    stand_in_->script({{.status = 200, .drop = true}});
    EXPECT_FALSE(queue().process_pending_invoices());
    EXPECT_TRUE(contains(delete_refusal(store(), annulment), "no answer says yet"));

    const std::string shown = c.shown == Shown::invoice     ? "HASHF" + series
                              : c.shown == Shown::annulment ? "HASHN" + series
                                                            : "OTHERHASH";
    const StandInAnswer registered =
        qv::testing::consulta_answer({{.number = number,
                                       .date = "05-03-2026",
                                       .huella = shown,
                                       .timestamp = "2026-03-05T10:00:00+01:00",
                                       .producer_nif = "B87654321",
                                       .system_id = "01",
                                       .installation = "0001",
                                       .state = c.registered_state}});
    stand_in_->script(
        {registered, annulment_duplicate(number, c.registered_state), registered});
    queue().process_pending_invoices();
    stand_in_->script({});
    EXPECT_EQ(status_of(annulment), c.stored);
    EXPECT_TRUE(contains(delete_refusal(store(), annulment), c.refusal));
    EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {invoice}), 1);
  }
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

// A fault refuses the send it answers, not an earlier one: after a send whose answer was lost, or
// whose process ended before the answer came, the agency may hold the record, so the fault leaves
// it in flight; no delete takes it away, a restore of a copy from before it carries it, and at
// the next resend the agency's query, asked first, shows it registered and stores it accepted. The control: a
// fault to the first send ends it, and the record may be deleted.
TEST_F(QueueTest, AFaultToAResendAfterALostAnswerKeepsTheRecordInFlight) {
  enum class Before { nothing, lost_answer, killed_process };
  struct Case {
    const char* name;
    Before before;
    bool kept;
  };
  const Case cases[] = {
      {"the first send is answered with the fault", Before::nothing, false},
      {"the first send's answer is lost", Before::lost_answer, true},
      {"the first send's process ends before the answer", Before::killed_process, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string series = "F" + std::to_string(++n);
    const std::string number = series + "-000001";
    const fs::path copy = root() / ("before-" + series + ".db");
    qv::testing::copy_database(db_file(), copy);
    const int64_t id = append({.series = series}, "HASH" + series);

    if (c.before == Before::lost_answer) {
      stand_in_->script({{.status = 200, .drop = true}});
      EXPECT_FALSE(queue().process_pending_invoices());
      ASSERT_EQ(status_of(id), "pending");
    } else if (c.before == Before::killed_process) {
      StorageService ended(db_file());
      ASSERT_EQ(ended.mark_in_flight({id}), std::vector<int64_t>{id});
    }
    // After an unanswered send the agency's query is asked first; here it shows nothing yet.
    if (c.before == Before::nothing) {
      stand_in_->script({StandInAnswer::fault("fault_4102.xml")});
    } else {
      stand_in_->script({qv::testing::consulta_answer({}), StandInAnswer::fault("fault_4102.xml")});
    }
    queue().process_pending_invoices();
    EXPECT_EQ(status_of(id), "Error:4102");
    EXPECT_EQ(value("SELECT COUNT(*) FROM aeat_in_flight WHERE invoice_id = ?", {id}),
              c.kept ? 1 : 0);
    const json carried = SentRecordsCarry(copy, db_file()).answer()["records"];
    EXPECT_EQ(carried.size(), c.kept ? 1U : 0U);
    if (!c.kept) {
      EXPECT_EQ(delete_refusal(store(), id), "");
      continue;
    }
    EXPECT_TRUE(contains(delete_refusal(store(), id), "no answer says yet"));

    ASSERT_TRUE(store().requeue_for_aeat(id));
    stand_in_->script({qv::testing::consulta_answer({{.number = number,
                                                      .date = "05-03-2026",
                                                      .huella = "HASH" + series,
                                                      .timestamp = "2026-03-05T10:00:00+01:00",
                                                      .producer_nif = "B87654321",
                                                      .system_id = "01",
                                                      .installation = "0001"}})});
    queue().process_pending_invoices();
    EXPECT_EQ(status_of(id), "Correcto");
    EXPECT_EQ(value("SELECT COUNT(*) FROM aeat_in_flight WHERE invoice_id = ?", {id}), 0);
  }
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

// While the first queue's record is on its way, a record is issued and a second queue on the
// store (its own store object, as another process holds) reads both still pending: it waits for
// its turn, then for the wait the first queue's answer asked for, and sends only the record no
// answer settled. The agency receives each record once and each acceptance stands.
TEST_F(QueueTest, TwoQueuesOnOneStoreSendEachRecordOnce) {
  const int64_t first = append({}, "HASH1");
  int64_t second_record = 0;
  StorageService other_store(db_file());
  std::mutex mutex;
  std::condition_variable read;
  bool pending_read = false;
  QueueEnvironment other_environment = environment();
  // Called once the second queue has read the pending records and prepares them.
  other_environment.verifactu_config = [&] {
    {
      std::lock_guard lock(mutex);
      pending_read = true;
    }
    read.notify_all();
    return identity_;
  };
  BackgroundService other(other_store, cert_, PASSWORD, false,
                          BackgroundService::DEFAULT_RETRY_INTERVAL, {}, {}, other_environment);
  std::thread second;
  std::vector<std::string> sent;  // guarded by the stand-in, which answers one request at a time
  stand_in_->answer_records(
      [&](const StandInRecord& record) -> LineVerdict {
        sent.push_back(record.number);
        if (std::count(sent.begin(), sent.end(), record.number) > 1) {
          return {"Incorrecto", "3000", "Registro duplicado"};
        }
        if (sent.size() > 1) return {};
        std::unique_lock lock(mutex);
        second_record = append({.number = "000002"}, "HASH2");
        second = std::thread([&] { other.process_pending_invoices(); });
        read.wait(lock, [&] { return pending_read; });
        return {};
      },
      "60");
  EXPECT_TRUE(queue().process_pending_invoices());
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(second.joinable());
  }
  second.join();
  EXPECT_EQ(sent, (std::vector<std::string>{"A-000001", "A-000002"}));
  EXPECT_EQ(status_of(first), "Correcto");
  EXPECT_EQ(status_of(second_record), "Correcto");
  EXPECT_EQ(value("SELECT COUNT(*) FROM aeat_in_flight"), 0);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)}));
}

// Another program rewrote the reference a queued rectificative holds: the record sent names the
// invoice as the store keys it. The control: a number the store does not hold (an invoice from
// before the program) is sent as written.
TEST_F(QueueTest, AQueuedRectificativeNamesTheInvoiceAsTheStoreKeysIt) {
  const int64_t original = append({.series = "F"}, "HASHF");
  exec("UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ?", {original});
  struct Case {
    const char* written;
    const char* sent;
  };
  const Case cases[] = {{" f-000001 ", "F-000001"}, {"X-000009", "X-000009"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string series = "R" + std::to_string(++n);
    models::Invoice rectificative = make_invoice({.series = series, .type = "R4"});
    rectificative.original_invoice_series = "F";
    rectificative.original_invoice_number = "000001";
    rectificative.original_invoice_date = "2026-03-05";
    rectificative.rectification_reason = "02";
    rectificative.environment = "preproduction";
    const auto head = store().get_last_invoice_hash("B12345678", "preproduction");
    const int64_t id = store().save_invoice(rectificative, "HASH" + series, head.hash_value);
    exec(
        "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.original_invoice_series', "
        "'', '$.original_invoice_number', ?) WHERE id = ?",
        {c.written, id});
    const std::size_t before = stand_in_->requests().size();
    EXPECT_TRUE(queue().process_pending_invoices());
    ASSERT_GT(stand_in_->requests().size(), before);
    const std::string body = stand_in_->requests().at(before).body;
    EXPECT_TRUE(contains(body, std::string("NumSerieFactura>") + c.sent + "</")) << body;
    EXPECT_FALSE(contains(body, "f-000001"));
    EXPECT_EQ(status_of(id), "Correcto");
  }
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::services::testing
