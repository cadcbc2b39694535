/*
 * Exercises what may happen to an invoice record after it was appended: correction, data edits,
 * deletion and purging, plus the search for rectifications. The tests append records under chosen
 * hashes, change columns through direct SQL to set up agency answers or mirrored rows, then call
 * the store and read the tables back. A chain belongs to one issuer and environment, and its head
 * decides which record may be deleted. Rows with an origin_device_id are mirrored from another
 * store, and the tests expect the calls here to leave them alone.
 */
#include <future>
#include <string>
#include <vector>

#include "services/store/storage_test_support.h"
#include "utils/clock.h"

namespace qv::services::testing {
namespace {

class StorageCorrectionsTest : public StoreTest {
 protected:
  // Searches by the current hash, so take the id before a correction: afterwards the row carries
  // the new hash and the old one is found only in superseded_records.
  int64_t id_of(const std::string& hash) const {
    return value("SELECT id FROM invoices WHERE hash_value = ?", {hash}).get<int64_t>();
  }
};

TEST_F(StorageCorrectionsTest, CorrectionMovesTheRecordToTheHeadAndKeepsTheChainVerifiable) {
  set_mode("production");
  append({.number = "000001"}, "R1");
  append({.number = "000002"}, "R2");
  append({.number = "000003"}, "R3");
  // Another issuer's record is appended last, so the highest position in the table and the head of
  // the corrected chain belong to different rows.
  append({.number = "000001", .issuer_nif = "OTHER"}, "O1");
  const int64_t rejected = id_of("R2");
  exec(
      "UPDATE invoices SET aeat_status = 'Incorrecto:1100', aeat_csv = 'C', aeat_attempts = 2, "
      "pdf_path = 'old.pdf' WHERE id = ?",
      {rejected});
  // A row without chain_seq counts with its id. The maximum runs over all issuers: with four
  // records at 1 to 4, the corrected one must move to 5.
  const int64_t highest = value("SELECT MAX(COALESCE(chain_seq, id)) FROM invoices").get<int64_t>();

  models::Invoice corrected = make_invoice({.number = "000002"});
  // An empty recipient and a missing timestamp show that the columns are rewritten from the
  // corrected invoice: they must end as "" and NULL, not keep the values of the rejected version.
  corrected.recipient = models::Recipient{};
  corrected.generation_timestamp.reset();
  // The head is looked up per issuer and environment, so this is R3 although O1 was appended
  // later. Its hash becomes the previous_hash of the corrected record.
  const auto head = store().get_last_invoice_hash("B12345678", "production");
  store().replace_rejected_record(rejected, corrected, "R2b", head.hash_value, "<xml/>");

  const json r = row("SELECT * FROM invoices WHERE id = ?", {rejected});
  EXPECT_EQ(r["chain_seq"], highest + 1);
  EXPECT_EQ(r["aeat_status"], "pending");
  EXPECT_TRUE(r["aeat_csv"].is_null());
  // The correction resets the agency's status and CSV, but the attempt count and, when no new path
  // is passed, the PDF path carry over.
  EXPECT_EQ(r["aeat_attempts"], 2);
  EXPECT_EQ(r["pdf_path"], "old.pdf");
  EXPECT_EQ(r["recipient_nif"], "");
  EXPECT_TRUE(r["generation_timestamp"].is_null());
  EXPECT_EQ(r["previous_hash"], "R3");
  // The archive row keeps the old hash and position. R3 was chained to R2, so without it the
  // verification below would have no record to match R3's previous hash.
  const json archived = row("SELECT * FROM superseded_records");
  EXPECT_EQ(archived["hash_value"], "R2");
  EXPECT_EQ(archived["aeat_status"], "Incorrecto:1100");
  EXPECT_EQ(archived["chain_seq"], 2);

  EXPECT_EQ(store().get_last_invoice_hash("B12345678", "production").hash_value, "R2b");
  EXPECT_TRUE(store().verify_hash_chain());
  // The record after the replaced version still finds its previous record's number.
  EXPECT_EQ(store().get_invoice_with_status(id_of("R3"))["previous_invoice_number"], "A-000002");

  // A second correction adds a second archive row, later in the order.
  store().replace_rejected_record(rejected, corrected, "R2c", "R2b", "<xml/>", "new.pdf");
  EXPECT_EQ(value("SELECT COUNT(*) FROM superseded_records"), 2);
  EXPECT_EQ(value("SELECT pdf_path FROM invoices WHERE id = ?", {rejected}), "new.pdf");
  EXPECT_TRUE(store().verify_hash_chain("B12345678"));

  // A mirrored row must fail with the same message as an id that does not exist.
  exec("INSERT INTO invoices (hash_value, origin_device_id) VALUES ('MIR', 'dev')");
  for (const int64_t bad : {int64_t{9999}, id_of("MIR")}) {
    try {
      store().replace_rejected_record(bad, corrected, "Z", "", "");
      FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), "Invoice " + std::to_string(bad) + " not found");
    }
  }
  // Still two: a refused correction must not leave an archive row behind.
  EXPECT_EQ(value("SELECT COUNT(*) FROM superseded_records"), 2);
}

TEST_F(StorageCorrectionsTest, InvoiceDataUpdates) {
  append({}, "U1");
  const int64_t id = id_of("U1");
  // The given keys are merged into the stored JSON: note is added while the nested recipient keeps
  // its nif. The explicit null empties the recipient_nif column.
  EXPECT_TRUE(store().update_invoice_data(id, {{"recipient_nif", nullptr}, {"note", "x"}}));
  const json r = row("SELECT invoice_data, recipient_nif FROM invoices WHERE id = ?", {id});
  const json data = json::parse(r["invoice_data"].get<std::string>());
  EXPECT_EQ(data["note"], "x");
  EXPECT_EQ(data["recipient"]["nif"], "12345678Z");
  EXPECT_TRUE(r["recipient_nif"].is_null());
  EXPECT_FALSE(store().update_invoice_data(4242, {{"a", 1}}));
  // Mirrored rows are not edited: the call answers false, as for an unknown id, and the JSON stays
  // as it was.
  exec("INSERT INTO invoices (hash_value, origin_device_id, invoice_data) VALUES ('M', 'd', '{}')");
  EXPECT_FALSE(store().update_invoice_data(id_of("M"), {{"a", 1}}));
  EXPECT_EQ(value("SELECT invoice_data FROM invoices WHERE hash_value = 'M'"), "{}");
}

TEST_F(StorageCorrectionsTest, RectificationsLeaveOutEveryRejection) {
  struct Row {
    std::string type;
    json status;
    std::string data;
    std::string environment;
  };
  // The first two rows are the ones to find: one names the invoice by series and number apart, the
  // other by the joined "A-000123". The next three were rejected, with or without a code after the
  // colon; F1 is no rectificative type, and data that does not parse must be skipped without an
  // error.
  const std::vector<Row> rows = {
      {"R1", "pending",
       R"({"original_invoice_series": "A", "original_invoice_number": "000123", "rectification_reason": "01"})",
       "production"},
      {"R2", nullptr, R"({"original_invoice_number": "A-000123"})", "preproduction"},
      {"R1", "Incorrecto",
       R"({"original_invoice_series": "A", "original_invoice_number": "000123"})", "production"},
      {"R1", "Rechazado:3",
       R"({"original_invoice_series": "A", "original_invoice_number": "000123"})", "production"},
      {"R1", "rejected", R"({"original_invoice_series": "A", "original_invoice_number": "000123"})",
       "production"},
      {"F1", "pending", R"({"original_invoice_series": "A", "original_invoice_number": "000123"})",
       "production"},
      {"R3", "pending", "not json", "production"},
      {"r4", "Correcto", R"({"original_invoice_number": "000123"})", "production"},
  };
  int n = 0;
  for (const Row& r : rows) {
    exec(
        "INSERT INTO invoices (invoice_type, aeat_status, invoice_data, environment, "
        "issuer_nif, full_invoice_number, hash_value) VALUES (?, ?, ?, ?, 'B1', ?, ?)",
        {r.type, r.status, r.data, r.environment, "R-" + std::to_string(n),
         "h" + std::to_string(n)});
    ++n;
  }
  const std::vector<json> found = store().find_rectifications("B1", "A-000123");
  ASSERT_EQ(found.size(), 2u);
  // Results follow insertion order, so R-0 comes first. The second row has no reason in its data
  // and reads as "", not null.
  EXPECT_EQ(found[0]["number"], "R-0");
  EXPECT_EQ(found[0]["reason"], "01");
  EXPECT_EQ(found[1]["reason"], "");
  // The optional environment narrows the search: R-1 is a preproduction row and drops out, leaving
  // R-0.
  EXPECT_EQ(store().find_rectifications("B1", "A-000123", "production").size(), 1u);
  // A type in lower case is no rectificative: "r4" names 000123 but corrects nothing.
  EXPECT_TRUE(store().find_rectifications("B1", "000123").empty());
  EXPECT_TRUE(store().find_rectifications("B2", "A-000123").empty());
}

TEST_F(StorageCorrectionsTest, DeletionRefusesWhatTheChainOrTheAgencyNeeds) {
  struct Case {
    json status;
    const char* refusal;  // a part of the refusal; "" when the row is deleted
  };
  // The agency holds what it accepted, and a record under the number of one answered as a
  // duplicate: its own or another, an annulment of the invoice stands there either way.
  const char* accepted = "has been accepted by AEAT";
  const char* duplicate = "already holds a record under this number";
  // The part before the colon is matched exactly: "Correcto:detail" is refused like "Correcto",
  // while "correcto" in lower case does not count as accepted. Of the rejections, only those with
  // code 3000 block deletion; "Incorrecto:1100" does not.
  const Case statuses[] = {{nullptr, ""},
                           {"", ""},
                           {"pending", ""},
                           {"Error:x", ""},
                           {"Incorrecto", ""},
                           {"Incorrecto:1100", ""},
                           {"correcto", ""},
                           {"Correcto", accepted},
                           {"AceptadoConErrores", accepted},
                           {"Correcto:detail", accepted},
                           {"Incorrecto:3000", duplicate},
                           {"Rechazado:3000", duplicate}};
  int n = 0;
  for (const Case& c : statuses) {
    SCOPED_TRACE(c.status.dump());
    const std::string hash = "D" + std::to_string(++n);
    // A separate issuer per case makes the row the only one in its chain, so its status alone can
    // be the ground for a refusal.
    append({.number = std::to_string(n), .issuer_nif = "I" + std::to_string(n)}, hash);
    exec("UPDATE invoices SET aeat_status = ? WHERE hash_value = ?", {c.status, hash});
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(store().delete_invoice(hash));
    } else {
      try {
        store().delete_invoice(hash);
        FAIL() << "deleted";
      } catch (const ChainNotHead&) {
        // This handler stands ahead of the one for std::invalid_argument, so a chain refusal
        // cannot be taken for a status refusal even if one type derives from the other.
        FAIL() << "not a chain refusal";
      } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
      }
    }
  }
  // An unknown hash or id answers false; exceptions are for rows that exist but must stay.
  EXPECT_FALSE(store().delete_invoice("missing"));
  EXPECT_FALSE(store().delete_invoice_by_id(987654));

  // 1, 2, 3 of one chain with 2 corrected: 2 is the head, 3 is not, 2 is refused as corrected.
  set_mode("production");
  append({.number = "000001"}, "C1");
  append({.number = "000002"}, "C2");
  append({.number = "000003"}, "C3");
  append({.number = "000004", .issuer_nif = "LATER"}, "L1");
  // The mirrored row has the issuer and environment of the C records and a far higher position,
  // yet C2b below must be refused as corrected and not as behind the head.
  exec(
      "INSERT INTO invoices (issuer_nif, environment, hash_value, origin_device_id, chain_seq) "
      "VALUES ('B12345678', 'production', 'MIRROR', 'dev', 9999)");
  store().replace_rejected_record(id_of("C2"), make_invoice({.number = "000002"}), "C2b", "C3", "");
  EXPECT_THROW(store().delete_invoice("C3"), ChainNotHead);
  EXPECT_THROW(store().delete_invoice_by_id(id_of("C1")), ChainNotHead);
  try {
    store().delete_invoice("C2b");
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "Cannot delete a corrected invoice: its earlier records are part of the hash "
                 "chain.");
  }
  try {
    store().delete_invoice_by_id(id_of("MIRROR"));
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Cannot delete a mirrored invoice (owned by another store).");
  }
  // L1 is the head of its own issuer's chain, so the records moved or added in the other chain do
  // not hold it back.
  EXPECT_TRUE(store().delete_invoice("L1"));
}

TEST_F(StorageCorrectionsTest, DeletingAnAnnulmentReleasesAndQueuesATombstone) {
  // Turns syncing on before the records are made, since the test ends by reading sync_outbox.
  hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}});
  append({.number = "000001"}, "F");
  append({.number = "000001", .type = "ANUL"}, "N");
  ASSERT_TRUE(store().set_annulled(id_of("F")));
  EXPECT_TRUE(store().delete_invoice("N"));
  EXPECT_EQ(value("SELECT annulled FROM invoices WHERE hash_value = 'F'"), 0);
  // Reads the newest outbox entry: it must be the deletion at version 2, so a delete that queued
  // nothing, or queued something after it, fails here.
  EXPECT_EQ(row("SELECT op, version FROM sync_outbox ORDER BY id DESC LIMIT 1"),
            (json{{"op", "delete"}, {"version", 2}}));
}

TEST_F(StorageCorrectionsTest, DeleteWaitsForAnAppendInProgress) {
  append({.number = "000001"}, "W1");
  // Another writer holds the write lock: the delete's checks cannot run until it finishes, so
  // they see the row it appended and refuse.
  utils::sqlite::Connection writer = conn();
  // The lock is taken before the delete starts; in the other order the delete could finish with W1
  // still the head.
  writer.begin_immediate();
  writer.execute(
      "INSERT INTO invoices (issuer_nif, environment, hash_value, invoice_type) VALUES "
      "('B12345678', 'local_compliance', 'W2', 'F1')");
  // std::launch::async forces a second thread. A deferred call would not start until get(), and
  // the wait below would report deferred instead of timeout.
  auto deleted = std::async(std::launch::async, [this] { return store().delete_invoice("W1"); });
  EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  writer.commit();
  // get() rethrows what the delete threw in its thread: once the commit is visible, W2 follows W1
  // in the same chain.
  EXPECT_THROW(deleted.get(), ChainNotHead);
}

TEST_F(StorageCorrectionsTest, PurgeComparesCreationTimeWithTheCutOff) {
  exec(
      "INSERT INTO invoices (hash_value, created_at) VALUES ('old', '2026-03-14 23:59:59'), "
      "('cut', '2026-03-15 18:00:00'), ('new', '2026-03-16 00:00:00'), ('none', NULL)");
  exec(
      "INSERT INTO invoices (hash_value, created_at, origin_device_id) VALUES "
      "('mirror', '2000-01-01 00:00:00', 'dev')");
  // With no argument the purge keeps four years, so the cut-off is 15 March 2026. That whole day
  // is purged, even at 18:00, while the 16th stays. Rows with no creation time and mirrored rows
  // stay as well, whatever their age.
  utils::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2030} / 3 / 15});
  EXPECT_EQ(store().purge_invoices_older_than(), 2);
  EXPECT_EQ(value("SELECT group_concat(hash_value, ',') FROM (SELECT hash_value FROM invoices "
                  "ORDER BY id)"),
            "new,none,mirror");
  EXPECT_EQ(store().purge_invoices_older_than(), 0);
  // A record in the queue's hands waits for the agency's answer.
  exec("INSERT INTO invoices (hash_value, created_at) VALUES ('sent', '2001-01-01 00:00:00')");
  exec("INSERT INTO aeat_in_flight (invoice_id) SELECT id FROM invoices WHERE hash_value = 'sent'");
  EXPECT_EQ(store().purge_invoices_older_than(), 0);
  exec("DELETE FROM aeat_in_flight");
  // The same row goes once its aeat_in_flight entry is gone, so that entry alone had held it back.
  EXPECT_EQ(store().purge_invoices_older_than(), 1);
  // 29 February back to a year without one: the cut-off is 28 February.
  exec("DELETE FROM invoices");
  clock.set(std::chrono::sys_days{std::chrono::year{2032} / 2 / 29});
  exec(
      "INSERT INTO invoices (hash_value, created_at) VALUES ('on', '2031-02-28 05:00:00'), "
      "('after', '2031-03-01 00:00:00')");
  // One year back from 29 February 2032 gives 28 February 2031: the row of that day goes and the
  // one of 1 March stays. A cut-off rolled forward to 1 March would take both.
  EXPECT_EQ(store().purge_invoices_older_than(1), 1);
  EXPECT_EQ(value("SELECT hash_value FROM invoices"), "after");

  // Past 2038.
  exec("DELETE FROM invoices");
  // Seconds since 1970 no longer fit a signed 32-bit integer in 2041. Four years back is 1 June
  // 2037, between the two rows.
  clock.set(std::chrono::sys_days{std::chrono::year{2041} / 6 / 1});
  exec(
      "INSERT INTO invoices (hash_value, created_at) VALUES ('a', '2037-05-31 23:00:00'), "
      "('b', '2037-06-02 00:00:00')");
  EXPECT_EQ(store().purge_invoices_older_than(), 1);
  EXPECT_EQ(value("SELECT hash_value FROM invoices"), "b");
}

}  // namespace
}  // namespace qv::services::testing
