/*
 * Checks how the store keeps the tax agency's answers on invoice rows and which rows it offers for
 * sending. Rows are inserted by plain SQL in a chosen state, a store method is called, and the
 * columns are read back. The rules under test are that mirrored rows are not written, that an
 * accepted status stands, and that an annulment's answer sets or clears the mark on the invoice
 * with the same number and environment. The later tests cover requeueing, the waiting counts kept
 * per issuer, the worklists and their order, and the update of hashes as one transaction.
 */
#include <spdlog/sinks/ostream_sink.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "services/store/storage_test_support.h"
#include "utils/clock.h"
#include "utils/logging.h"

namespace qv::services::testing {
namespace {

// Adds one helper to the shared store fixture, for rows in states that the normal save path would
// not produce on demand.
class StorageAeatStatusTest : public StoreTest {
 protected:
  // An own (or mirrored) row with a status, as the submission queue finds it.
  int64_t add(const std::string& hash, const json& status, const std::string& origin = "",
              const std::string& type = "F1", const std::string& number = "A-1",
              const std::string& environment = "production") {
    // Plain SQL allows any status, NULL included, and leaves chain_seq and previous_hash at their
    // defaults. The fixed issuer B1, the +01:00 timestamp and the CSV0 code are what later
    // expectations refer to. An empty origin makes the row the store's own; "dev" makes it a
    // mirrored one.
    exec(
        "INSERT INTO invoices (hash_value, aeat_status, origin_device_id, invoice_type, "
        "issuer_nif, full_invoice_number, environment, invoice_data, generation_timestamp, "
        "aeat_csv) VALUES (?, ?, ?, ?, 'B1', ?, ?, ?, ?, 'CSV0')",
        {hash, status, origin, type, number, environment, json{{"invoice_number", hash}}.dump(),
         "2026-01-01T10:00:00+01:00"});
    // The id is read back by hash, so each row in a test needs a hash of its own.
    return value("SELECT id FROM invoices WHERE hash_value = ?", {hash}).get<int64_t>();
  }
};

TEST_F(StorageAeatStatusTest, AnswerStoresStatusCsvAndStamp) {
  // Sync is enabled because the test also follows sync_version, which rises with each stored
  // answer.
  hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}});
  const int64_t id = add("H1", "pending");
  utils::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 7 / 1});
  // No CSV is passed here, as opposed to an empty one; for this writer both keep the stored code,
  // as the requeued row below shows.
  EXPECT_TRUE(store().update_aeat_status(id, "Correcto", std::nullopt, "<ok/>"));
  json r =
      row("SELECT aeat_status, aeat_csv, aeat_response, aeat_submitted_at, sync_version "
          "FROM invoices WHERE id = ?",
          {id});
  EXPECT_EQ(r["aeat_status"], "Correcto");
  EXPECT_EQ(r["aeat_csv"], "CSV0");  // an absent CSV keeps the stored one
  EXPECT_EQ(r["aeat_response"], "<ok/>");
  // The date alone is compared, leaving the time and zone of the stamp open.
  EXPECT_TRUE(r["aeat_submitted_at"].get<std::string>().starts_with("2026-07-01T"));
  // A new row starts at 1, and the one stored answer makes it 2.
  EXPECT_EQ(r["sync_version"], 2);
  // A record the agency has not accepted takes each answer: a new CSV, and "pending" without a
  // stamp.
  const int64_t failed = add("H2", "Error");
  EXPECT_TRUE(store().update_aeat_status(failed, "Correcto", "NEWCSV"));
  EXPECT_EQ(value("SELECT aeat_csv FROM invoices WHERE id = ?", {failed}), "NEWCSV");
  const int64_t requeued = add("H3", "Incorrecto:1100");
  // The first of two answers; it leaves a submission stamp that the return to "pending" then has
  // to clear.
  EXPECT_TRUE(store().update_aeat_status(requeued, "Error"));
  EXPECT_TRUE(store().update_aeat_status(requeued, "pending", ""));
  r = row("SELECT aeat_csv, aeat_submitted_at, sync_version FROM invoices WHERE id = ?",
          {requeued});
  // An empty CSV does not erase the stored one in update_aeat_status, unlike in
  // update_invoice_status below.
  EXPECT_EQ(r["aeat_csv"], "CSV0");
  EXPECT_TRUE(r["aeat_submitted_at"].is_null());
  // Two stored answers on a new row: 1, then 2, then 3.
  EXPECT_EQ(r["sync_version"], 3);

  // update_invoice_status overwrites the CSV even with an empty one.
  EXPECT_TRUE(store().update_invoice_status(requeued, "Correcto", "", "r"));
  EXPECT_EQ(value("SELECT aeat_csv FROM invoices WHERE id = ?", {requeued}), "");

  // A row with another device's origin belongs to that device. All four writers report false for
  // it, and its status stays as it was.
  const int64_t mirrored = add("M1", "pending", "dev");
  EXPECT_FALSE(store().update_aeat_status(mirrored, "Correcto"));
  EXPECT_FALSE(store().update_invoice_status(mirrored, "Correcto"));
  EXPECT_FALSE(store().update_invoice_xml(mirrored, "<x/>"));
  EXPECT_FALSE(store().set_annulled(mirrored));
  // An id without a row also gives false instead of an error.
  EXPECT_FALSE(store().update_aeat_status(999, "Correcto"));
  EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE id = ?", {mirrored}), "pending");
  EXPECT_TRUE(store().update_invoice_xml(id, "<new/>"));
  EXPECT_EQ(value("SELECT xml_content FROM invoices WHERE id = ?", {id}), "<new/>");
}

// A later answer about a record the agency accepted (a second send's duplicate, the queue's own
// "Error", a resend's "pending") is not stored by either writer: the acceptance, its CSV and the
// annulled mark of an accepted annulment stand. The control: a refused record takes the answer.
TEST_F(StorageAeatStatusTest, AnAcceptedStatusIsNeverWrittenOver) {
  struct Case {
    const char* stored;
    const char* later;
    bool taken;
  };
  // The statuses may carry a code after a colon, and acceptance is recognised with or without one.
  // Even a better answer, "Correcto" after "AceptadoConErrores", is not stored. The last two cases
  // are the controls whose answer is taken.
  const Case cases[] = {
      {"Correcto", "Incorrecto:3000", false},
      {"Correcto", "Error", false},
      {"Correcto", "pending", false},
      {"AceptadoConErrores:2000", "Incorrecto:1100", false},
      {"AceptadoConErrores", "Correcto", false},
      {"Incorrecto:1100", "Correcto", true},
      {"Error", "Incorrecto:3000", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Both writers must keep the rule, so each case runs twice, each time on a fresh number: seven
    // cases give A-1 to A-14.
    for (const bool queue_writer : {true, false}) {
      SCOPED_TRACE(std::string(c.stored) + " then " + c.later +
                   (queue_writer ? " (update_aeat_status)" : " (update_invoice_status)"));
      const std::string number = "A-" + std::to_string(++n);
      const int64_t invoice = add("I" + number, "Correcto", "", "F1", number);
      // The annulment is a row of its own of type ANUL, tied to the invoice by the shared number,
      // with the issuer and environment also equal.
      const int64_t annulment = add("N" + number, c.stored, "", "ANUL", number);
      ASSERT_TRUE(store().set_annulled(invoice));
      EXPECT_EQ(queue_writer ? store().update_aeat_status(annulment, c.later, "LATER")
                             : store().update_invoice_status(annulment, c.later, "LATER"),
                c.taken);
      EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE id = ?", {annulment}),
                c.taken ? c.later : c.stored);
      EXPECT_EQ(value("SELECT aeat_csv FROM invoices WHERE id = ?", {annulment}),
                c.taken ? "LATER" : "CSV0");
      // The mark is checked where the answer was refused. A taken answer may rightly change it,
      // which the next test covers.
      if (!c.taken) {
        EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {invoice}), 1);
      }
    }
  }
}

TEST_F(StorageAeatStatusTest, RejectedAnnulmentReleasesTheInvoice) {
  struct Case {
    std::string answer;
    bool released;
  };
  // A duplicate (3000) says the agency already holds an annulment of the invoice; the queue's
  // own errors are no answer of the agency: the annulment is still to be sent.
  const Case cases[] = {{"Incorrecto:1189", true}, {"Rechazado:3000", false},
                        {"rejected", true},        {"Error:4102", false},
                        {"Error", false},          {"Unknown", false},
                        {"Correcto", false},       {"AceptadoConErrores:2001", false},
                        {"incorrecto", false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string number = "A-" + std::to_string(++n);
    const int64_t invoice = add("I" + number, "Correcto", "", "F1", number);
    // The same number in another environment is a different invoice. It is marked too, so that a
    // release reaching beyond the annulment's environment would show.
    const int64_t other_env = add("E" + number, "Correcto", "", "F1", number, "preproduction");
    const int64_t annulment = add("N" + number, "pending", "", "ANUL", number);
    ASSERT_TRUE(store().set_annulled(invoice));
    ASSERT_TRUE(store().set_annulled(other_env));
    // The answer itself is stored in every case; what differs is its effect on the invoice.
    EXPECT_TRUE(store().update_aeat_status(annulment, c.answer));
    EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {invoice}), c.released ? 0 : 1)
        << c.answer;
    EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {other_env}), 1) << c.answer;
  }
  // An invoice whose mark an earlier release took off when its annulment went to "Error" is
  // marked again by the next answer that leaves the annulment standing.
  for (const std::string answer : {"Error", "Correcto"}) {
    const std::string number = "L-" + answer;
    // The invoice is left unmarked, as after an earlier release, so a 1 below can only come from
    // the answer.
    const int64_t invoice = add("I" + number, "Correcto", "", "F1", number);
    const int64_t annulment = add("N" + number, "Error", "", "ANUL", number);
    // The first round stores "Error" over "Error": an answer that repeats the status must still
    // restore the mark.
    EXPECT_TRUE(store().update_aeat_status(annulment, answer));
    EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {invoice}), 1) << answer;
  }
  // A rejection of a row that is not an annulment releases nothing.
  const int64_t plain = add("P", "pending", "", "F1", "A-1");
  EXPECT_TRUE(store().update_aeat_status(plain, "Incorrecto"));
  EXPECT_EQ(value("SELECT annulled FROM invoices WHERE full_invoice_number = 'A-1' AND "
                  "hash_value = 'IA-1'"),
            0);
}

TEST_F(StorageAeatStatusTest, RequeueAndAttempts) {
  struct Case {
    json status;
    bool requeued;
  };
  // Statuses that stand for a failed send may be queued again: "Error" with or without detail,
  // "error" and "Unknown". A row already pending, or one the agency has answered, is refused, and
  // lower-case "unknown" is not recognised.
  const Case cases[] = {{"pending", false}, {"Correcto", false},       {"Incorrecto", false},
                        {"Error", true},    {"Error:env:Fault", true}, {"error", true},
                        {"Unknown", true},  {"unknown", false}};
  int n = 0;
  for (const Case& c : cases) {
    const int64_t id = add("R" + std::to_string(++n), c.status);
    // The counter and the stamp get visible values first, so that the reset to 0 and NULL can be
    // told from a row that never had any.
    exec("UPDATE invoices SET aeat_attempts = 3, aeat_submitted_at = 'x' WHERE id = ?", {id});
    EXPECT_EQ(store().requeue_for_aeat(id), c.requeued) << c.status.dump();
    if (c.requeued) {
      EXPECT_EQ(
          row("SELECT aeat_status, aeat_attempts, aeat_submitted_at FROM invoices WHERE "
              "id = ?",
              {id}),
          (json{{"aeat_status", "pending"}, {"aeat_attempts", 0}, {"aeat_submitted_at", nullptr}}));
    }
  }
  const int64_t id = add("C", "pending");
  // A NULL counter is taken as 0, so the first attempt returns 1.
  exec("UPDATE invoices SET aeat_attempts = NULL WHERE id = ?", {id});
  EXPECT_EQ(store().count_aeat_attempt(id), 1);
  EXPECT_EQ(store().count_aeat_attempt(id), 2);
  // For an id without a row the result is 0, a number no counted attempt returns.
  EXPECT_EQ(store().count_aeat_attempt(4242), 0);
}

// The waiting records per issuer the queue panel reads: what grouping the worklist's own
// records by the tax ID they name gives, and the count of every waiting row, after every kind
// of write, and for a store of before the counts once it starts.
TEST_F(StorageAeatStatusTest, WaitingCountsPerIssuerFollowEveryWrite) {
  // The reference the kept counts are held against, built slowly from the records themselves. The
  // tax ID is used exactly as written, so " b-1 " is a group apart from "B1". A number, or an
  // issuer that is not an object, falls under the empty key.
  const auto grouped = [&] {
    std::map<std::string, int64_t> counts;
    for (const json& record : store().get_pending_invoices()) {
      const json issuer = record.value("issuer", json());
      const json nif = issuer.is_object() ? issuer.value("nif", json()) : json();
      ++counts[nif.is_string() ? nif.get<std::string>() : ""];
    }
    return counts;
  };
  // The inserts go round the store's own methods, so the counts have to follow changes made by SQL
  // alone.
  const std::string insert =
      "INSERT INTO invoices (hash_value, aeat_status, origin_device_id, environment, "
      "invoice_data) VALUES ";
  // The list first adds rows that wait and rows that do not (mirrored, accepted, NULL status),
  // then changes status, tax ID and origin in both directions, and finally deletes. W7 starts with
  // empty data: it waits but has no record to group, until a later update gives it one.
  const std::vector<std::string> writes = {
      insert + "('W1', 'pending', '', 'production', '{\"issuer\": {\"nif\": \"B1\"}}')",
      insert + "('W2', 'pending', '', 'production', '{\"issuer\": {\"nif\": \" b-1 \"}}')",
      insert + "('W3', 'pending', '', 'production', '{\"issuer\": {\"nif\": 5}}')",
      insert + "('W4', 'pending', '', 'production', '{\"issuer\": \"B1\"}')",
      insert + "('W5', 'pending', 'dev', 'production', '{\"issuer\": {\"nif\": \"B1\"}}')",
      insert + "('W6', 'Correcto', '', 'production', '{\"issuer\": {\"nif\": \"B1\"}}')",
      insert + "('W7', 'pending', '', 'production', '')",
      insert + "('W8', NULL, '', 'production', '{\"issuer\": {\"nif\": \"B1\"}}')",
      "UPDATE invoices SET aeat_status = 'Correcto' WHERE hash_value = 'W1'",
      "UPDATE invoices SET aeat_status = 'pending' WHERE hash_value = 'W6'",
      "UPDATE invoices SET invoice_data = '{\"issuer\": {\"nif\": \"B2\"}}' WHERE hash_value = "
      "'W2'",
      "UPDATE invoices SET origin_device_id = 'dev' WHERE hash_value = 'W3'",
      "UPDATE invoices SET origin_device_id = '' WHERE hash_value = 'W5'",
      "UPDATE invoices SET invoice_data = '{\"issuer\": {\"nif\": \"B2\"}}' WHERE hash_value = "
      "'W7'",
      "DELETE FROM invoices WHERE hash_value IN ('W4', 'W6')",
  };
  for (const std::string& write : writes) {
    exec(write);
    // Compared after every single write, so a failure names the statement that broke the counts
    // and a later write cannot hide it.
    EXPECT_EQ(store().get_pending_counts_by_issuer(), grouped()) << write;
    // Those without a stored record too.
    EXPECT_EQ(store().get_pending_count(),
              value("SELECT COUNT(*) FROM invoices WHERE origin_device_id = '' AND aeat_status = "
                    "'pending'"))
        << write;
  }
  // What is left waiting: W5 under B1, now the store's own, and W2 and W7 under B2. W1 is
  // accepted, W3 mirrored, W4 and W6 deleted, and W8 has no status.
  EXPECT_EQ(store().get_pending_counts_by_issuer(),
            (std::map<std::string, int64_t>{{"B1", 1}, {"B2", 2}}));
  // Without the table the file looks like one from before the counts; a new service on it has to
  // rebuild them from the rows.
  exec("DROP TABLE invoice_pending_counts");
  StorageService restarted(db_file());
  EXPECT_EQ(restarted.get_pending_counts_by_issuer(), grouped());
  EXPECT_EQ(restarted.get_pending_count(), 3);
}

TEST_F(StorageAeatStatusTest, QueueWorklists) {
  // L1, S1 and M1 must stay out of the worklists below: two have a status other than "pending",
  // and the third is mirrored.
  add("L1", "Local", "", "F1", "A-1", "local_compliance");
  add("S1", "imported");
  add("M1", "pending", "dev");
  const int64_t p1 = add("P1", "pending");
  const int64_t p2 = add("P2", "pending", "", "F1", "A-2", "preproduction");
  const int64_t p3 = add("P3", "pending");
  add("X1", "pending", "", "F1", "A-4", "");
  // X1 waits with no stored record, which is why the results below differ by one between calls.
  exec("UPDATE invoices SET invoice_data = '' WHERE hash_value = 'X1'");
  // P1 moves to the head of the chain order.
  exec("UPDATE invoices SET chain_seq = 100 WHERE id = ?", {p1});

  // Reduces the records to their db_id so that content and order are compared together.
  auto ids = [](const std::vector<json>& rows) {
    std::vector<int64_t> out;
    for (const json& r : rows) out.push_back(r["db_id"].get<int64_t>());
    return out;
  };
  using Ids = std::vector<int64_t>;
  // P1 comes last here and first in get_pending_invoice_chain below: the two calls run through the
  // queue from opposite ends. X1 is left out, as it has no record to return.
  EXPECT_EQ(ids(store().get_pending_invoices()), (Ids{p3, p2, p1}));
  EXPECT_EQ(ids(store().get_pending_invoices("production")), (Ids{p3, p1}));
  // An empty environment is taken as a filter of its own, not as "any environment", which would
  // return three rows. X1 has that environment but still no record.
  EXPECT_TRUE(store().get_pending_invoices("").empty());
  // The count takes in X1, so it is one more than the list above.
  EXPECT_EQ(store().get_pending_count(), 4);
  EXPECT_EQ(store().get_pending_invoices_with_xml().size(), 4u);
  // The chain leaves X1 out again but covers both environments, as P2 is one of the three.
  EXPECT_EQ(store().get_pending_invoice_chain("B1").size(), 3u);
  const json first = store().get_pending_invoice_chain().front();
  // The inserted row has no previous hash, and the chain reads it as an empty text.
  EXPECT_EQ(first["previous_hash"], "");
  // Taken from the "+01:00" at the end of the generation timestamp: the hours, without sign or
  // minutes.
  EXPECT_EQ(first["timezone_offset"], "01");
  EXPECT_EQ(first["hash_value"], "P1");

  EXPECT_TRUE(store().get_last_accepted_invoice().is_null());
  add("OK1", "AceptadoConErrores");
  // An acceptance with errors does not count as the last accepted invoice; "Correcto" does.
  EXPECT_TRUE(store().get_last_accepted_invoice().is_null());
  add("OK2", "Correcto");
  EXPECT_EQ(store().get_last_accepted_invoice("B1")["hash_value"], "OK2");
}

TEST_F(StorageAeatStatusTest, BulkHashUpdateIsAllOrNothing) {
  const int64_t queued = add("Q1", "pending");
  const int64_t queued2 = add("Q2", "pending");
  const int64_t accepted = add("A1", "Correcto");
  // An empty list has nothing to store and counts as a success.
  EXPECT_TRUE(store().bulk_update_invoice_hashes({}));
  // The call succeeds although two of its three entries are passed over: the accepted row, whose
  // hash must stand, and the one with id 0. Entries to skip are thus no reason to undo the rest.
  EXPECT_TRUE(store().bulk_update_invoice_hashes(
      {{{"id", accepted}, {"generation_timestamp", "t"}, {"hash_value", "N0"}},
       {{"id", queued},
        {"generation_timestamp", "2026-02-02T00:00:00+01:00"},
        {"hash_value", "N1"}},
       {{"id", 0}, {"hash_value", "ignored"}}}));
  EXPECT_EQ(value("SELECT hash_value FROM invoices WHERE id = ?", {queued}), "N1");
  // The entry named no previous hash, and the row ends up with an empty one.
  EXPECT_EQ(value("SELECT previous_hash FROM invoices WHERE id = ?", {queued}), "");
  EXPECT_EQ(value("SELECT hash_value FROM invoices WHERE id = ?", {accepted}), "A1");
  // Two rows would share a fingerprint: nothing is stored, and the refusal reaches the log.
  std::ostringstream log;
  // The logger is looked up by the name the storage code logs under, so a sink added here receives
  // that code's messages.
  auto logger = utils::get_logger("services.storage_service");
  logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  // The first entry could be stored by itself; the second breaks the uniqueness of the hash, and
  // both have to be undone.
  EXPECT_FALSE(store().bulk_update_invoice_hashes(
      {{{"id", queued}, {"generation_timestamp", "t"}, {"hash_value", "D"}},
       {{"id", queued2}, {"generation_timestamp", "t"}, {"hash_value", "D"}}}));
  // The sink refers to the local stream, so it has to come off the shared logger before the stream
  // goes out of scope.
  logger->sinks().pop_back();
  EXPECT_NE(log.str().find("Error bulk updating invoice hashes: "), std::string::npos);
  // The first row has the hash from the earlier call, N1 and not D, which shows that its update
  // was rolled back.
  EXPECT_EQ(value("SELECT hash_value FROM invoices WHERE id = ?", {queued}), "N1");
}

}  // namespace
}  // namespace qv::services::testing
