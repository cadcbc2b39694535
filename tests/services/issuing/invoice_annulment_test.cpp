/*
 * Exercises annul_invoice: a success stores a separate ANUL record, chained after the existing
 * ones, and marks the invoice annulled, while a refusal leaves the stored rows alone. Tests issue
 * invoices through the service, change their state with SQL or update_aeat_status, and compare the
 * answer with the rows and with the record files on disk. Two tests cover a cancellation file that
 * already exists under the name needed, and the last one annuls the same invoice from four
 * threads.
 */
#include <nlohmann/json.hpp>
#include <thread>

#include "services/issuing/invoice_test_fixture.h"
#include "support/database_copy.h"

namespace qv::services::invoice_test {
namespace {

// A refusal's answer without the map of its words' figures ("refusal"), checked by the bridge.
json plain(json answer) {
  // Works on a copy, so the caller's answer keeps the key. Erasing an absent key does nothing, but
  // the answer must be a JSON object, as erasing by key throws on other types.
  answer.erase("refusal");
  return answer;
}

using ::testing::HasSubstr;

class InvoiceAnnulmentTest : public InvoiceTest {
 protected:
  // Returns the row id that create_invoice writes into the invoice. A failure is recorded without
  // ending the test, and the id is then 0 if none was set.
  int64_t issue(InvoiceService& svc, const std::string& series = "A") {
    Invoice invoice = invoice_for(SPANISH_NIF, series);
    const auto result = svc.create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(result.success) << result.message;
    return invoice.db_id.value_or(0);
  }
};

TEST_F(InvoiceAnnulmentTest, ALocalAnnulmentIsASignedChainedCancellationRecord) {
  // The certificate is put in place before the service is built, and its path is kept to check the
  // file's signature further down.
  const fs::path pem = use_certificate();
  auto svc = service(false);
  const int64_t id = issue(*svc);
  std::vector<std::string> emitted;
  // Set after the invoice is issued, so the list holds the cancellation alone.
  InvoiceService::set_on_emitted(
      [&](const Invoice& record) { emitted.push_back(record.invoice_type); });

  const json result = svc->annul_invoice(id, models::SystemInfo{});
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["invoice_number"], "A-000001");
  const int64_t annulment = result["annulment_id"].get<int64_t>();
  EXPECT_EQ(emitted, std::vector<std::string>{"ANUL"});
  EXPECT_EQ(row(id)["annulled"], true);

  const json cancellation = row(annulment);
  EXPECT_EQ(cancellation["invoice_type"], "ANUL");
  EXPECT_EQ(cancellation["full_invoice_number"], "A-000001");
  EXPECT_EQ(cancellation["description"], "Anulación de A-000001");
  EXPECT_EQ(cancellation["items"], json::array());
  EXPECT_EQ(cancellation["aeat_status"], "Local");
  // The cancellation comes right after the invoice in the chain, so its predecessor's hash is that
  // of the invoice it cancels.
  EXPECT_EQ(cancellation["previous_hash"], row(id)["hash_value"]);
  // The record is checked in two forms: the stored XML placed in a request, against
  // SuministroLR.xsd, and the signed file by itself, against SuministroInformacion.xsd.
  EXPECT_EQ(schema_errors(request_of(xml_of(annulment)), "SuministroLR.xsd"), "");
  const fs::path file =
      svc->local_xml_dir() / (std::string("Anulacion_") + SPANISH_NIF + "_A-000001.xml");
  const std::string signed_xml = qv::testing::read_file(file);
  EXPECT_THAT(signed_xml, HasSubstr("<sum1:RegistroAnulacion"));
  EXPECT_EQ(signature_errors(signed_xml, pem), "");
  EXPECT_EQ(schema_errors(signed_xml, "SuministroInformacion.xsd"), "");

  // The next invoice names the cancellation record as its predecessor.
  Invoice next = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(next, models::SystemInfo{}).success);
  EXPECT_EQ(next.previous_invoice_number, "A-000001");
  EXPECT_EQ(next.previous_invoice_date, "07-03-2025");
  // The invoice and its cancellation share the number A-000001, so the number checked above can't
  // tell which of them is the predecessor. The hash can.
  EXPECT_EQ(rows().back()[5], cancellation["hash_value"]);
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
}

TEST_F(InvoiceAnnulmentTest, RefusalsComeBeforeAnythingIsWritten) {
  // Chosen, so that the row moved to another environment below does not set the store's mode.
  set_mode("local_compliance");
  auto svc = service(false);
  const int64_t annulled = issue(*svc);
  // This one annulment prepares two cases: an invoice that is already annulled, and an ANUL row,
  // which can't itself be annulled.
  const int64_t anul_row = svc->annul_invoice(annulled, {})["annulment_id"].get<int64_t>();
  const int64_t seed = store_->seed_chain_head(OTHER_NIF, "Otra", "local_compliance", "X-000009",
                                               "01-01-2025", std::string(64, 'B'));
  const int64_t other_env = issue(*svc);
  // The environment is changed both in its column and inside the invoice_data JSON, so that the
  // two agree.
  sql("UPDATE invoices SET environment = 'production', invoice_data = json_set(invoice_data, "
      "'$.environment', 'production') WHERE id = " +
      std::to_string(other_env));
  std::vector<int64_t> rejected;
  // A status with a code after it and a lower-case English one must count as rejections just as
  // "Incorrecto" does.
  for (const char* status : {"Incorrecto", "Rechazado: 3000", "rejected"}) {
    rejected.push_back(issue(*svc));
    store_->update_aeat_status(rejected.back(), status);
  }
  // Marked last: a row taken out of this store's chain leaves its number free again.
  const int64_t mirrored = issue(*svc);
  sql("UPDATE invoices SET origin_device_id = 'other-store' WHERE id = ?", {mirrored});
  const struct {
    int64_t id;
    std::string reason;
  } cases[] = {{999, "not_found"},
               {anul_row, "not_annullable"},
               {mirrored, "not_annullable"},
               {seed, "not_annullable"},
               {annulled, "already_annulled"},
               {rejected[0], "not_registered"},
               {rejected[1], "not_registered"},
               {rejected[2], "not_registered"},
               {other_env, "other_environment"}};
  // Counted after the setup, which stores a cancellation of its own, so an equal count at the end
  // means that no refusal added a row.
  const std::size_t before = rows().size();
  for (const auto& c : cases) {
    // The whole answer is compared, so any key beyond success, reason and the erased "refusal"
    // fails the case.
    EXPECT_EQ(plain(svc->annul_invoice(c.id, {})), (json{{"success", false}, {"reason", c.reason}}))
        << c.id;
  }
  EXPECT_EQ(rows().size(), before);
}

// A cancellation record under a name that already holds a file (an earlier store's cancellation
// of the same number, in either record folder) is refused before it is chained.
TEST_F(InvoiceAnnulmentTest, ACancellationWhoseNameHoldsAFileIsRefusedBeforeItIsChained) {
  auto svc = service(false);
  const int64_t id = issue(*svc);
  const std::string name = std::string("Anulacion_") + SPANISH_NIF + "_A-000001.xml";
  // The same invoice serves both folders, which works only because a refused annulment leaves it
  // unannulled. Each file is removed before the next round, since a leftover would cause the next
  // refusal by itself.
  for (const fs::path& taken : {svc->local_xml_dir() / name, svc->aeat_xml_dir() / name}) {
    qv::testing::write_file(taken, "an earlier store's cancellation");
    const json result = svc->annul_invoice(id, models::SystemInfo{});
    EXPECT_EQ(result["success"], false) << taken;
    EXPECT_THAT(result.value("error", ""),
                HasSubstr(taken.string() + " already holds the file of another record"));
    EXPECT_EQ(row(id)["annulled"], false) << taken;
    EXPECT_EQ(rows().size(), 1u) << taken;
    EXPECT_EQ(qv::testing::read_file(taken), "an earlier store's cancellation");
    fs::remove(taken);
  }
  // With both names free the same invoice can be annulled, which shows that the files alone caused
  // the refusals.
  EXPECT_EQ(svc->annul_invoice(id, models::SystemInfo{})["success"], true);
}

// A store brought back to a copy made before its cancellation of A-000001 keeps the record file
// of that cancellation, whose predecessor is A-000001 itself: a new cancellation is another
// record and never replaces that file.
TEST_F(InvoiceAnnulmentTest, AnEarlierCancellationsFileIsNotTakenForThisStoresOwn) {
  auto svc = service(false);
  const int64_t id = issue(*svc);
  const fs::path before = fs::path(store_->db_path()).parent_path() / "before_annulment.db";
  // Taken after the invoice is issued and before it is annulled, so the copy holds A-000001
  // without its cancellation.
  qv::testing::copy_database(store_->db_path(), before);
  ASSERT_EQ(svc->annul_invoice(id, models::SystemInfo{})["success"], true);
  const std::string name = std::string("Anulacion_") + SPANISH_NIF + "_A-000001.xml";
  // Either record folder will do: the local one if the file is there, otherwise the other.
  const fs::path file = fs::exists(svc->local_xml_dir() / name) ? svc->local_xml_dir() / name
                                                                : svc->aeat_xml_dir() / name;
  const std::string earlier = qv::testing::read_file(file);
  // An empty text here would let the comparison at the end pass without a real file behind it.
  ASSERT_NE(earlier, "");
  // Only the database goes back. The cancellation's file stays on disk, and that mismatch is what
  // the next annulment runs into.
  utils::sqlite::replace_live_database(before.string(), store_->db_path());
  ASSERT_EQ(row(id)["annulled"], false);

  const json result = svc->annul_invoice(id, models::SystemInfo{});
  EXPECT_EQ(result["success"], false) << result.dump();
  EXPECT_THAT(result.value("error", ""),
              HasSubstr(file.string() + " already holds the file of another record"));
  EXPECT_EQ(qv::testing::read_file(file), earlier);
  EXPECT_EQ(row(id)["annulled"], false);
}

TEST_F(InvoiceAnnulmentTest, AcceptedOrWaitingInvoicesAnnulAndARejectedAnnulmentFreesThem) {
  auto svc = service(false);
  for (const char* status : {"pending", "Correcto", "AceptadoConErrores"}) {
    const int64_t id = issue(*svc);
    store_->update_aeat_status(id, status);
    EXPECT_EQ(svc->annul_invoice(id, {})["success"], true) << status;
  }
  const int64_t id = issue(*svc);
  const json first = svc->annul_invoice(id, {});
  ASSERT_EQ(first["success"], true);
  // The rejection is set on the annulment record, not on the invoice. The invoice then counts as
  // not annulled, and a second annulment is stored under a new id.
  store_->update_aeat_status(first["annulment_id"].get<int64_t>(), "Incorrecto");
  const json again = svc->annul_invoice(id, {});
  EXPECT_EQ(again["success"], true) << again.dump();
  EXPECT_NE(again["annulment_id"], first["annulment_id"]);
}

TEST_F(InvoiceAnnulmentTest, TwoAnnulmentsOfOneInvoiceAtOnceChainOnlyOne) {
  auto svc = service(false);
  const int64_t id = issue(*svc);
  for (int round = 0; round < 3; ++round) {
    // Later rounds need a fresh invoice, because one annulled in an earlier round would refuse all
    // four threads.
    const int64_t target = round == 0 ? id : issue(*svc);
    json answers[4];
    std::vector<std::thread> threads;
    for (json& answer : answers) {
      // Each thread writes to its own element of the array, so no lock is needed. The answers are
      // read only after all threads are joined.
      threads.emplace_back([&] { answer = svc->annul_invoice(target, {}); });
    }
    for (std::thread& t : threads) t.join();
    int succeeded = 0;
    for (const json& answer : answers) {
      if (answer["success"] == true) {
        ++succeeded;
      } else {
        // The losing threads must be told that the invoice is annulled, not fail with some other
        // error such as a busy database.
        EXPECT_EQ(answer["reason"], "already_annulled");
      }
    }
    EXPECT_EQ(succeeded, 1);
  }
  // One cancellation for each of the three rounds, so a losing thread left no row behind either.
  EXPECT_EQ(rows("invoice_type = 'ANUL'").size(), 3u);
}

}  // namespace
}  // namespace qv::services::invoice_test
