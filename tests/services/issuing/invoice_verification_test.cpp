#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

// One issuer's chain in the sending mode holding each kind of record that verification meets:
// an anchor imported from the agency, a record whose amount columns give its fingerprint's
// amounts, one with a withholding (whose columns do not), a replaced version of a corrected
// record at its old place, the corrected record and an annulment.
class InvoiceVerificationTest : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    set_mode("preproduction");
    auto svc = service(false);
    store_->seed_chain_head(SPANISH_NIF, "Emisora", "preproduction", "A-000009", "01-03-2025",
                            std::string(64, 'C'));
    Invoice plain = invoice_for(SPANISH_NIF);
    ASSERT_TRUE(svc->create_invoice(plain, models::SystemInfo{}).success);
    Invoice withheld = invoice_for(SPANISH_NIF, "A", {line(333.33), line(0.37, 10.0, 3)});
    withheld.irpf_rate = 15.0;
    ASSERT_TRUE(svc->create_invoice(withheld, models::SystemInfo{}).success);
    store_->update_aeat_status(*plain.db_id, "Rechazado: 1100");
    ASSERT_TRUE(svc->correct_rejected_invoice(*plain.db_id, {{"description", "Corregida"}},
                                              models::SystemInfo{})
                    .ok);
    const json annulled = svc->annul_invoice(*withheld.db_id, models::SystemInfo{});
    ASSERT_EQ(annulled["success"], true) << annulled.dump();
    plain_ = *plain.db_id;
    withheld_ = *withheld.db_id;
    annulment_ = annulled["annulment_id"].get<int64_t>();
  }

  // The record of the row as a failed verification names it.
  std::string named(int64_t id) const {
    return row(id)["full_invoice_number"].get<std::string>() + " (row " + std::to_string(id) + ")";
  }

  // A service over a copy of the chain's database, after `tamper` ran on the copy.
  std::unique_ptr<InvoiceService> copy_with(const std::string& tamper) {
    const fs::path folder = root() / ("copy" + std::to_string(++copies_));
    fs::create_directories(folder);
    const std::string file = (folder / "invoices.db").string();
    sql("VACUUM INTO ?", {file});
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(file);
    conn.execute(tamper);
    conn.commit();
    copy_ = std::make_shared<StorageService>(file);
    return std::make_unique<InvoiceService>(copy_, folder / "out");
  }

  int64_t plain_ = 0;
  int64_t withheld_ = 0;
  int64_t annulment_ = 0;
  std::shared_ptr<StorageService> copy_;
  int copies_ = 0;
};

TEST_F(InvoiceVerificationTest, AnUntouchedChainOfEveryKindOfRecordVerifies) {
  // The fixture holds what it promises: the withheld record's amount columns cannot give its
  // fingerprint, and the corrected record left its replaced version behind.
  const json withheld = row(withheld_);
  EXPECT_NE(withheld["total_amount"].get<double>(),
            withheld["subtotal"].get<double>() + withheld["total_vat"].get<double>());
  utils::sqlite::Connection conn = store_->get_connection();
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM superseded_records"), 1);

  auto svc = service(false);
  EXPECT_TRUE(svc->verify_chain_integrity());
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
  EXPECT_TRUE(svc->verify_chain_integrity(OTHER_NIF));
  EXPECT_FALSE(logged("Chain verification failed"));
}

TEST_F(InvoiceVerificationTest, AnEditedAmountTimeOrFingerprintFailsAtTheRecordItChanged) {
  const std::string plain = std::to_string(plain_);
  const std::string withheld = std::to_string(withheld_);
  const std::string annulment = std::to_string(annulment_);
  const std::string other_hash(64, 'E');
  struct Case {
    std::string name;
    std::string tamper;
    std::string record;  // as the log names it
    std::string reason;
  };
  const Case cases[] = {
      {"amount column of a plain record",
       "UPDATE invoices SET total_amount = total_amount + 1 WHERE id = " + plain, named(plain_),
       "its column total_amount"},
      {"VAT column of a withheld record",
       "UPDATE invoices SET total_vat = total_vat - 1 WHERE id = " + withheld, named(withheld_),
       "its column total_vat"},
      {"line price in a withheld record's stored invoice",
       "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 33.33) "
       "WHERE id = " +
           withheld,
       named(withheld_), "its fingerprint is not the one its fields give"},
      {"generation time of the corrected record",
       "UPDATE invoices SET generation_timestamp = '2031-01-01T10:00:00+01:00' WHERE id = " + plain,
       named(plain_), "its fingerprint is not the one its fields give"},
      {"generation time of the annulment",
       "UPDATE invoices SET timezone_offset = '02' WHERE id = " + annulment, named(annulment_),
       "its fingerprint is not the one its fields give"},
      {"generation time of the replaced version",
       "UPDATE superseded_records SET generation_timestamp = '2031-01-01T10:00:00+01:00'",
       row(plain_)["full_invoice_number"].get<std::string>() + " (row 1, a replaced version)",
       "its fingerprint is not the one its fields give"},
      {"fingerprint of the head",
       "UPDATE invoices SET hash_value = '" + other_hash + "' WHERE id = " + annulment,
       named(annulment_), "its fingerprint is not the one its fields give"},
      {"fingerprint changed and the next record linked to it",
       "UPDATE invoices SET hash_value = CASE id WHEN " + plain + " THEN '" + other_hash +
           "' ELSE hash_value END, previous_hash = CASE id WHEN " + annulment + " THEN '" +
           other_hash + "' ELSE previous_hash END",
       named(plain_), "its fingerprint is not the one its fields give"},
      {"unreadable generation time",
       "UPDATE invoices SET generation_timestamp = 'soon' WHERE id = " + withheld, named(withheld_),
       "the stored generation timestamp 'soon' cannot be read"},
      {"unreadable stored invoice of a withheld record",
       "UPDATE invoices SET invoice_data = '{' WHERE id = " + withheld, named(withheld_),
       "its stored invoice cannot be read"},
  };
  for (const Case& c : cases) {
    auto svc = copy_with(c.tamper);
    // Every link still holds: only the recomputed fingerprints can tell.
    EXPECT_TRUE(copy_->verify_hash_chain()) << c.name;
    EXPECT_FALSE(svc->verify_chain_integrity(SPANISH_NIF)) << c.name;
    ASSERT_FALSE(log().empty()) << c.name;
    EXPECT_THAT(log().back(), HasSubstr("Chain verification failed at record " + c.record +
                                        " of issuer " + SPANISH_NIF + ": " + c.reason))
        << c.name;
    EXPECT_FALSE(svc->verify_chain_integrity()) << c.name;
  }
}

}  // namespace
}  // namespace qv::services::invoice_test
