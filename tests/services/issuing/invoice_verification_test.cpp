#include <nlohmann/json.hpp>

#include "models/invoice_figures.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/store/statement_recorder.h"
#include "utils/json_text.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

// One issuer's chain in the sending mode holding each kind of record that verification meets:
// an anchor imported from the agency, a record whose amount columns give its fingerprint's
// amounts, one with a withholding and one with an equivalence surcharge (whose columns do
// not), a replaced version of a corrected record at its old place, the corrected record and
// an annulment.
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
    Invoice surcharged = invoice_for(SPANISH_NIF, "A", {line(80.15), line(19.99, 10.0)});
    for (InvoiceItem& item : surcharged.items)
      item.recargo_rate = item.vat_rate == 10.0 ? 1.4 : 5.2;
    ASSERT_TRUE(svc->create_invoice(surcharged, models::SystemInfo{}).success);
    store_->update_aeat_status(*plain.db_id, "Rechazado: 1100");
    ASSERT_TRUE(svc->correct_rejected_invoice(*plain.db_id, {{"description", "Corregida"}},
                                              models::SystemInfo{})
                    .ok);
    const json annulled = svc->annul_invoice(*withheld.db_id, models::SystemInfo{});
    ASSERT_EQ(annulled["success"], true) << annulled.dump();
    plain_ = *plain.db_id;
    withheld_ = *withheld.db_id;
    surcharged_ = *surcharged.db_id;
    annulment_ = annulled["annulment_id"].get<int64_t>();
  }

  // The record of the row as a failed verification names it.
  std::string named(int64_t id) const {
    return row(id)["full_invoice_number"].get<std::string>() + " (row " + std::to_string(id) + ")";
  }

  // A service over a copy of the chain's database, after the statements of `tamper` ran on
  // the copy.
  std::unique_ptr<InvoiceService> copy_with(const std::vector<std::string>& tamper) {
    const fs::path folder = root() / ("copy" + std::to_string(++copies_));
    fs::create_directories(folder);
    const std::string file = (folder / "invoices.db").string();
    sql("VACUUM INTO ?", {file});
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(file);
    for (const std::string& statement : tamper) conn.execute(statement);
    conn.commit();
    copy_ = std::make_shared<StorageService>(file);
    return std::make_unique<InvoiceService>(copy_, folder / "out");
  }

  // What turns the copy into a file of a release before the stored fingerprint amounts.
  static std::vector<std::string> before_the_amounts() {
    std::vector<std::string> statements = {
        "DROP INDEX idx_invoices_record_amounts_missing",
        "DROP TRIGGER invoices_record_amounts_stale",
        "DROP TRIGGER superseded_record_amounts_stale", "DROP INDEX idx_invoices_chain_verify",
        "CREATE INDEX idx_invoices_chain_verify ON invoices(origin_device_id, issuer_nif, "
        "COALESCE(chain_seq, id), chain_seq, environment, hash_value, previous_hash, "
        "full_invoice_number, issue_date, invoice_type, generation_timestamp, timezone_offset, "
        "total_vat, total_amount)"};
    for (const char* table : {"invoices", "superseded_records"}) {
      for (const char* column : {"record_cuota_total", "record_importe_total"}) {
        statements.push_back(std::string("ALTER TABLE ") + table + " DROP COLUMN " + column);
      }
    }
    return statements;
  }

  int64_t plain_ = 0;
  int64_t withheld_ = 0;
  int64_t surcharged_ = 0;
  int64_t annulment_ = 0;
  std::shared_ptr<StorageService> copy_;
  int copies_ = 0;
};

TEST_F(InvoiceVerificationTest, AnUntouchedChainOfEveryKindOfRecordVerifies) {
  // The fixture holds what it promises: the withheld and surcharged records' amount columns
  // cannot give their fingerprints, and the corrected record left its replaced version behind.
  const json withheld = row(withheld_);
  EXPECT_NE(withheld["total_amount"].get<double>(),
            withheld["subtotal"].get<double>() + withheld["total_vat"].get<double>());
  utils::sqlite::Connection conn = store_->get_connection();
  const json surcharged = conn.query_one(
      "SELECT total_vat, record_cuota_total FROM invoices WHERE id = ?", {surcharged_});
  EXPECT_NE(HashService::format_amount(surcharged[0].get<double>()), surcharged[1]);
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
      {"stored fingerprint amount of a surcharged record",
       "UPDATE invoices SET record_cuota_total = total_vat WHERE id = " +
           std::to_string(surcharged_),
       named(surcharged_), "its fingerprint is not the one its fields give"},
      {"unreadable generation time",
       "UPDATE invoices SET generation_timestamp = 'soon' WHERE id = " + withheld, named(withheld_),
       "the stored generation timestamp 'soon' cannot be read"},
      {"unreadable stored invoice of a withheld record",
       "UPDATE invoices SET invoice_data = '{' WHERE id = " + withheld, named(withheld_),
       "its stored invoice cannot be read"},
  };
  for (const Case& c : cases) {
    auto svc = copy_with({c.tamper});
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

TEST_F(InvoiceVerificationTest, AChainVerifiesFromItsIndexAloneAlsoInAFileFromBeforeTheAmounts) {
  // Each record's fingerprint amounts, stored beside it or, in a file of a release before
  // them, filled from the stored invoices at its first start: the same either way, and the
  // verification of every kind of record then reads no stored invoice.
  const auto amounts = [this] {
    return json(
        copy_->get_connection()
            .execute("SELECT id, record_cuota_total, record_importe_total FROM invoices UNION ALL "
                     "SELECT -id, record_cuota_total, record_importe_total FROM superseded_records "
                     "ORDER BY 1")
            .rows);
  };
  const auto amounts_schema = [this] {
    return json(
        copy_->get_connection()
            .execute(
                "SELECT name, sql FROM sqlite_master WHERE name LIKE '%record_amounts%' OR name = "
                "'idx_invoices_chain_verify' ORDER BY name")
            .rows);
  };
  testing::StatementRecorder recorder;
  const std::vector<std::string> old_file = before_the_amounts();
  json stored;
  json schema;
  for (const bool old : {false, true}) {
    auto svc = copy_with(old ? old_file : std::vector<std::string>{});
    if (!old) {
      stored = amounts();
      schema = amounts_schema();
    }
    const std::string name = old ? "old file" : "stored amounts";
    EXPECT_EQ(amounts(), stored) << name;
    EXPECT_EQ(amounts_schema(), schema) << name;
    recorder.clear();
    EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF)) << name;
    EXPECT_FALSE(recorder.find("UNION ALL SELECT s.id").sql.empty()) << name;
    EXPECT_EQ(recorder.find("invoice_data").sql, "") << name;
  }
  // Every record has them; those of the anchor and the annulment are empty, as their
  // fingerprints take none.
  int with_amounts = 0;
  for (const json& record : stored) {
    EXPECT_TRUE(record[1].is_string() && record[2].is_string()) << record.dump();
    with_amounts += record[1] != "" ? 1 : 0;
  }
  EXPECT_EQ(with_amounts, 4) << stored.dump();
  EXPECT_EQ(schema.size(), 4u);
}

TEST_F(InvoiceVerificationTest, InvoicesStoredUnderTheEarlierRuleKeepTheirFiguresAndVerify) {
  // Invoices whose stored figures came from the earlier rule (binary sums, each total rounded
  // once): their dictionaries name no rule. Beside them one of today's rule, which differs.
  auto svc = service(false);
  const auto issue = [&](std::vector<InvoiceItem> items, double irpf, models::FiguresRule rule) {
    Invoice invoice = invoice_for(SPANISH_NIF, "A", std::move(items));
    invoice.irpf_rate = irpf;
    invoice.figures_rule = rule;
    EXPECT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success);
    return *invoice.db_id;
  };
  const int64_t ties = issue({line(1.115, 21.0, 3)}, 0, models::FiguresRule::binary_sums);
  const int64_t withheld = issue({line(205.41, 4.0, 2)}, 19, models::FiguresRule::binary_sums);
  const int64_t today = issue({line(205.41, 4.0, 2)}, 19, models::CURRENT_FIGURES_RULE);

  struct Stored {
    int64_t id;
    double subtotal, total;
    const char *cuota, *importe, *base;
  };
  const Stored expected[] = {{ties, 3.34, 4.05, "0.70", "4.05", "3.34"},
                             {withheld, 410.82, 349.20, "16.43", "427.25", "410.82"},
                             {today, 410.82, 349.19, "16.43", "427.25", "410.82"}};
  const auto check = [&](StorageService& store, const std::string& name) {
    utils::sqlite::Connection conn = store.get_connection();
    for (const Stored& e : expected) {
      SCOPED_TRACE(name + " row " + std::to_string(e.id));
      const json r = conn.query_one(
          "SELECT subtotal, total_amount, record_cuota_total, record_importe_total, invoice_data, "
          "xml_content FROM invoices WHERE id = ?",
          {e.id});
      EXPECT_DOUBLE_EQ(r[0].get<double>(), e.subtotal);
      EXPECT_DOUBLE_EQ(r[1].get<double>(), e.total);
      EXPECT_EQ(r[2], e.cuota);
      EXPECT_EQ(r[3], e.importe);
      // Read back, the invoice gives what is stored: its record again, byte for byte.
      const Invoice back = Invoice::from_dict(utils::parse_trusted_json(r[4].get<std::string>()));
      const models::InvoiceFigures figures = models::invoice_figures(back);
      EXPECT_EQ(figures.total.to_double(), e.total);
      EXPECT_EQ(figures.importe_total.to_plain(), e.importe);
      EXPECT_THAT(r[5].get<std::string>(),
                  HasSubstr(std::string("BaseImponibleOimporteNoSujeto>") + e.base + "<"));
      EXPECT_THAT(r[5].get<std::string>(),
                  HasSubstr(std::string("ImporteTotal>") + e.importe + "<"));
    }
  };
  check(*store_, "as issued");
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));

  // A file of a release before the stored fingerprint amounts: they are filled from the stored
  // invoices, each under its own rule, and the chain verifies.
  auto copy = copy_with(before_the_amounts());
  EXPECT_TRUE(copy->verify_chain_integrity(SPANISH_NIF));
  check(*copy_, "filled in an old file");
  EXPECT_FALSE(logged("Chain verification failed"));
}

}  // namespace
}  // namespace qv::services::invoice_test
