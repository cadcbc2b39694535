/*
 * Drives the SEPA service through the life of a direct-debit remittance: finding eligible
 * invoices, building a draft, writing the pain.008 file, collecting, returning and deleting. The
 * fixture uses a real store and ledger with a fixed date, and its helpers follow the order the
 * service requires: a mandate and invoices, then built(), then generate(). States the service
 * would not produce itself are set up through the storage classes or plain SQL. The last two tests
 * run several processes and threads over one database and judge the result from outside with the
 * sqlite3 tool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "services/collections/collections_fixture.h"
#include "services/sepa/pain008_checks.h"
#include "services/sepa/sepa_service.h"
#include "services/store/sepa_storage.h"
#include "services/store/stripe_debit_storage.h"
#include "support/forked_workers.h"
#include "utils/payment_references.h"

namespace qv::services {
namespace {

using namespace std::chrono;

constexpr const char* CREDITOR_IBAN = "ES9121000418450200051332";
constexpr const char* DEBTOR_IBAN = "DE89370400440532013000";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Today is Friday 7 March 2025: the first collection date is Monday the 10th.
class SepaRemittanceTest : public testing::CollectionsTest {
 protected:
  void SetUp() override {
    CollectionsTest::SetUp();
    // Both pointers are non-null but own nothing. The base fixture keeps the objects, so TearDown
    // drops the service before the base teardown runs.
    const std::shared_ptr<const StorageService> storage(std::shared_ptr<void>(), &store());
    const std::shared_ptr<const CollectionService> ledger(std::shared_ptr<void>(), &collections());
    // The date is a callable returning a constant, so minimum dates and default dates do not
    // depend on the day the tests run.
    sepa_ = std::make_unique<SepaService>(
        storage, ledger, [] { return year{2025} / 3 / 7; }, [this] { return root() / "out"; });
    std::filesystem::create_directories(root() / "out");
    ASSERT_TRUE(sepa_->save_creditor("B12345678", "000", CREDITOR_IBAN, "", "Emisor SL")["ok"]);
  }
  void TearDown() override {
    sepa_.reset();
    CollectionsTest::TearDown();
  }

  // The payment type puts the invoice among those the service lists for direct debit; one with
  // "01" is not listed at all.
  int64_t debit_invoice(const std::string& number, double total = 100.0) {
    return invoice({.total = total, .number = number, .payment_type = "04"});
  }
  // Saves a mandate for the customer the tests invoice and returns its id. The signature date lies
  // before the fixed today.
  int64_t mandate(const std::string& sequence = "RCUR", const std::string& ref = "") {
    const json saved = sepa_->save_mandate({{"issuer_nif", "B12345678"},
                                            {"customer_nif", "12345678Z"},
                                            {"debtor_name", "Cliente"},
                                            {"iban", DEBTOR_IBAN},
                                            {"mandate_ref", ref},
                                            {"signature_date", "2025-03-01"},
                                            {"sequence_type", sequence}});
    EXPECT_TRUE(saved["ok"]) << saved.dump();
    return saved["mandate"]["id"].get<int64_t>();
  }
  // Returns the raw answer, so a test can look at a refusal; the default date is the earliest one
  // accepted.
  json build(const json& ids, const std::string& date = "2025-03-10") const {
    return sepa_->build_remittance("B12345678", ids, date);
  }
  // For tests that need the draft to exist: a refusal is reported here, with the service's answer.
  int64_t built(const json& ids) const {
    const json answer = build(ids);
    EXPECT_TRUE(answer["ok"]) << answer.dump();
    return answer["remittance"]["id"].get<int64_t>();
  }
  // Writes the file; every file written is checked by xmllint and python3 as a bank would.
  json generate(int64_t id, const std::string& dest = "") const {
    json answer = sepa_->generate_xml(id, dest);
    // A refusal passes through unchecked, since it has no file; the caller decides whether it was
    // expected.
    if (answer.value("ok", false)) {
      EXPECT_EQ(testing::pain008_faults(answer["path"].get<std::string>()), "ok") << answer["path"];
    }
    return answer;
  }
  int64_t generated(const json& ids) const {
    const int64_t id = built(ids);
    EXPECT_TRUE(generate(id)["ok"]);
    return id;
  }
  // Maps each listed invoice to its reason, null when it can be collected. Ids become strings
  // because JSON object keys must be. The issuer is given in lower case with spaces around it, so
  // each use also checks that the service normalises it.
  json reasons() const {
    json by_id = json::object();
    for (const json& row : sepa_->eligible_invoices(" b12345678 ")) {
      by_id[std::to_string(row["invoice_id"].get<int64_t>())] = row["reason"];
    }
    return by_id;
  }

  // The database as the sqlite3 tool reads it.
  std::string sqlite3(const std::string& sql) const {
    // Runs in another process, so it sees only committed data. The statement sits inside double
    // quotes on a shell command line and must not contain any itself. The output keeps its final
    // newline, hence "0\n" in the comparisons.
    return qv::testing::run_command("sqlite3 '" + db_file() + "' \"" + sql + "\"").output;
  }

  std::unique_ptr<SepaService> sepa_;
};

TEST_F(SepaRemittanceTest, EligibleInvoicesCarryTheirReason) {
  const int64_t free = debit_invoice("1");
  const int64_t remitted = debit_invoice("2");
  const int64_t debited = debit_invoice("3");
  // Not a direct debit, so it is missing from the answers below instead of being listed with a
  // reason.
  invoice({.number = "4", .payment_type = "01"});
  EXPECT_EQ(reasons(), json({{std::to_string(free), "no_mandate"},
                             {std::to_string(remitted), "no_mandate"},
                             {std::to_string(debited), "no_mandate"}}));

  const int64_t m = mandate();
  built({remitted});
  // Recorded straight in the storage, as if a provider debit for this invoice were already under
  // way.
  ASSERT_TRUE(StripeDebitStorage(store()).add({{"debit_uid", "qv-debit-1"},
                                               {"invoice_id", debited},
                                               {"issuer_nif", "B12345678"},
                                               {"mandate_id", 1},
                                               {"amount", 100.0}}));
  EXPECT_EQ(reasons(), json({{std::to_string(free), nullptr},
                             {std::to_string(remitted), "in_remittance"},
                             {std::to_string(debited), "stripe_debit"}}));
  const json row = sepa_->eligible_invoices("B12345678").back();
  EXPECT_EQ(row["mandate_id"], m);
  EXPECT_EQ(row["sequence_type"], "RCUR");
  EXPECT_EQ(row["amount"], 100.0);
  // RF is the prefix of an ISO 11649 creditor reference.
  EXPECT_TRUE(row["reference"].get<std::string>().starts_with("RF"));
  EXPECT_TRUE(sepa_->eligible_invoices("  ").empty());
}

TEST_F(SepaRemittanceTest, AnIssuerInvoicingInAnotherCurrencyHasNoEligibleInvoice) {
  store().save_issuer({.nif = "B12345678", .name = "Emisor SL"});
  debit_invoice("1");
  mandate();
  // Shows that the invoice is eligible before the change, so the empty list below can only come
  // from the currency.
  ASSERT_EQ(sepa_->eligible_invoices("B12345678").size(), 1U);
  ASSERT_TRUE(store().set_issuer_extras("B12345678", std::nullopt, "GBP"));
  EXPECT_TRUE(sepa_->eligible_invoices("B12345678").empty());
}

TEST_F(SepaRemittanceTest, BuildingRefusesInOrder) {
  const int64_t a = debit_invoice("1");
  const int64_t b = debit_invoice("2");
  const int64_t paid = debit_invoice("3");
  mandate();
  // Paid in full, so it exists but owes nothing.
  ASSERT_TRUE(apply(paid, 100.0)["ok"]);
  // In the last case valid and invalid ids are mixed. The answer names only the offending ones, in
  // the order asked: the paid invoice and the unknown 999, but neither a nor b. One id that is not
  // a number spoils the whole list and gives no_invoices.
  const struct {
    std::string issuer;
    json ids;
    std::string date;
    json expected;
  } cases[] = {
      {"", {a}, "2025-03-10", {{"ok", false}, {"reason", "creditor_not_configured"}}},
      {"B12345678", {a}, "10/03/2025", {{"ok", false}, {"reason", "invalid_collection_date"}}},
      {"B12345678",
       {a},
       "2025-03-09",
       {{"ok", false}, {"reason", "collection_date_too_soon"}, {"min_date", "2025-03-10"}}},
      {"B12345678", json::array(), "2025-03-10", {{"ok", false}, {"reason", "no_invoices"}}},
      {"B12345678", {a, "x"}, "2025-03-10", {{"ok", false}, {"reason", "no_invoices"}}},
      {"B12345678",
       {a, paid, 999, b},
       "2025-03-10",
       {{"ok", false}, {"reason", "not_eligible"}, {"invoice_ids", {paid, 999}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sepa_->build_remittance(c.issuer, c.ids, c.date), c.expected) << c.ids.dump();
  }
  // A refusal leaves no draft behind.
  EXPECT_TRUE(sepa_->list_remittances().empty());
}

TEST_F(SepaRemittanceTest, BuildingKeepsTheFirstOfRepeatedIdsAndWarnsOffBusinessDays) {
  const int64_t a = debit_invoice("1");
  const int64_t b = debit_invoice("2", 12.5);
  mandate();
  // The same invoice is given as a number and as text, and the date carries a time. The result is
  // two items in the order first seen, on the plain date, for 12.5 + 100 = 112.5.
  const json answer = build({b, std::to_string(b), a}, "2025-03-10T09:00");
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["warnings"], json::array());
  const json& remittance = answer["remittance"];
  EXPECT_EQ(remittance["collection_date"], "2025-03-10");
  EXPECT_EQ(remittance["status"], "draft");
  EXPECT_EQ(remittance["total_amount"], 112.5);
  ASSERT_EQ(remittance["items"].size(), 2U);
  EXPECT_EQ(remittance["items"][0]["invoice_id"], b);
  EXPECT_EQ(remittance["items"][1]["invoice_id"], a);
  // The draft just built already holds this invoice, which is enough to make it ineligible
  // elsewhere.
  EXPECT_EQ(sepa_->build_remittance("B12345678", {a}, "2025-03-10"),
            json({{"ok", false}, {"reason", "not_eligible"}, {"invoice_ids", {a}}}));

  // Saturday and Good Friday.
  for (const char* day : {"2025-03-15", "2025-04-18"}) {
    // A closed day is accepted with a warning, unlike a date that is too soon. The last digit of
    // the date gives each invoice its own number, 95 and 98.
    const json later = build({debit_invoice(std::string("9") + day[9])}, day);
    EXPECT_EQ(later["warnings"], json({"non_business_day"})) << day;
  }
  // Today is a Friday, so the next business day is the Monday after the weekend.
  EXPECT_EQ(sepa_->min_collection_date(), "2025-03-10");
}

TEST_F(SepaRemittanceTest, AOneOffMandateCollectsOneInvoice) {
  const int64_t a = debit_invoice("1");
  const int64_t b = debit_invoice("2");
  mandate("OOFF");
  // Two invoices of one customer would both use the same one-off mandate, so the whole request is
  // refused and both are named.
  EXPECT_EQ(build({a, b}),
            json({{"ok", false}, {"reason", "one_off_mandate_reused"}, {"invoice_ids", {a, b}}}));
  built({a});
  // The draft has used up the one-off mandate, so the customer's other invoice is left without
  // one.
  EXPECT_EQ(reasons()[std::to_string(b)], "no_mandate");
}

TEST_F(SepaRemittanceTest, CheckGenerateObjectsToInactiveMandatesBeforeChangedAmounts) {
  const int64_t a = debit_invoice("1");
  const int64_t b = debit_invoice("2");
  const int64_t m = mandate();
  const int64_t id = built({a, b});
  EXPECT_EQ(sepa_->check_generate(id)["ok"], true);

  // One cent is enough for the stored amount to differ from what the invoice now owes; only that
  // invoice is reported.
  ASSERT_TRUE(apply(b, 0.01)["ok"]);
  const json changed = sepa_->check_generate(id);
  EXPECT_EQ(changed["reason"], "items_changed");
  EXPECT_EQ(changed["invoices"].size(), 1U);

  // The changed amount is still there, so the new answer shows that the mandate check comes first.
  // Both items use this mandate, hence two invoices.
  ASSERT_TRUE(SepaStorage(store()).cancel_mandate(m));
  const json inactive = sepa_->check_generate(id);
  EXPECT_EQ(inactive["reason"], "mandate_inactive");
  EXPECT_EQ(inactive["invoices"].size(), 2U);
  EXPECT_EQ(sepa_->check_generate(id + 1)["reason"], "not_found");
}

TEST_F(SepaRemittanceTest, TheFileGroupsItemsBySequenceTypeAndPassesTheSchema) {
  const int64_t oneoff = mandate("OOFF", "MND-OOFF");
  const int64_t recurrent = mandate("RCUR", "MND-RCUR");
  // The items go in through the storage because build_remittance refuses a one-off mandate used
  // twice, and this test needs such a mix to see the grouping.
  const SepaStorage sepa(store());
  std::vector<RemittanceItemData> items;
  // The sequence types alternate, so a file that opened a new block at each change would have
  // three blocks and not two.
  const std::pair<int64_t, const char*> chosen[] = {
      {oneoff, "OOFF"}, {recurrent, "RCUR"}, {oneoff, "OOFF"}};
  double amount = 2.5;
  for (const auto& [m, sequence] : chosen) {
    const int64_t inv = debit_invoice(std::to_string(items.size() + 1));
    items.push_back(
        {.invoice_id = inv,
         .invoice_number = "A" + std::to_string(items.size() + 1),
         .mandate_id = m,
         .end_to_end_id = utils::invoice_payment_reference("A-" + std::to_string(items.size() + 1)),
         .amount = amount,
         .sequence_type = sequence});
    // Gives 2.5, 1.25 and 12.5 in turn, which add up to the 16.25 expected as the control sum.
    amount = amount == 2.5 ? 1.25 : 12.5;
  }
  const auto id = sepa.create_remittance("B12345678", "2025-03-10", items);
  ASSERT_TRUE(id);
  const json answer = generate(*id);
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  const std::string msg_id = answer["msg_id"];
  const std::filesystem::path file = root() / "out" / (msg_id + ".xml");
  EXPECT_EQ(answer["path"], file.string());
  EXPECT_EQ(answer["item_count"], 3);
  EXPECT_EQ(answer["remittance"]["status"], "generated");
  const std::string xml = read_file(file);
  // Three items, two sequence types, two payment blocks.
  EXPECT_EQ(occurrences(xml, "<PmtInf>"), 2U);
  const auto first = xml.find("<PmtInfId>" + msg_id + "-1</PmtInfId>");
  const auto second = xml.find("<PmtInfId>" + msg_id + "-2</PmtInfId>");
  ASSERT_LT(first, second);
  // Each type must lie in its own block: OOFF between the two block ids, and the first RCUR after
  // the second id.
  EXPECT_LT(xml.find("<SeqTp>OOFF</SeqTp>", first), second);
  EXPECT_GT(xml.find("<SeqTp>RCUR</SeqTp>"), second);
  EXPECT_NE(xml.find("<MsgId>" + msg_id + "</MsgId>"), std::string::npos);
  EXPECT_NE(xml.find("<CtrlSum>16.25</CtrlSum>"), std::string::npos);
  EXPECT_NE(xml.find("<Ustrd>Factura A2</Ustrd>"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write the file, which holds bank account numbers.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(SepaRemittanceTest, WritingReplacesAFileButNeverFollowsALink) {
  mandate();
  const int64_t id = built({debit_invoice("1")});
  const std::filesystem::path dest = root() / "chosen.xml";
  { std::ofstream(dest) << "old"; }
  // A regular file already at the destination is overwritten.
  ASSERT_TRUE(generate(id, dest.string())["ok"]);

  const std::filesystem::path target = root() / "target.txt";
  { std::ofstream(target) << "keep"; }
  const std::filesystem::path link = root() / "link.xml";
  std::filesystem::create_symlink(target, link);
  const std::filesystem::path folder = root() / "folder.xml";
  std::filesystem::create_directory(folder);
  // A link, a directory and a path whose folder does not exist are each refused with an error
  // text.
  for (const auto& refused : {link, folder, root() / "missing" / "x.xml"}) {
    const json answer = generate(id, refused.string());
    EXPECT_EQ(answer["reason"], "write_failed") << refused;
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The failed attempts leave the recorded path at the last file that was written.
  EXPECT_EQ(sepa_->get_remittance(id)["file_path"], dest.string());
}

TEST_F(SepaRemittanceTest, ARemittanceWithoutPendingItemsFailsToWriteAndKeepsItsState) {
  mandate();
  const int64_t inv = debit_invoice("1");
  const int64_t id = built({inv});
  const SepaStorage sepa(store());
  // Marks the only item as charged with no payment, which leaves the draft with nothing to put in
  // a file.
  sepa.set_item_charged(sepa.items(id)[0]["id"].get<int64_t>(), std::nullopt);
  const json answer = generate(id);
  EXPECT_EQ(answer["reason"], "write_failed");
  EXPECT_EQ(answer["error"], "no transactions");
  EXPECT_EQ(sepa_->get_remittance(id)["status"], "draft");
  // The failure must not leave an empty or partial file in the output folder.
  EXPECT_TRUE(std::filesystem::is_empty(root() / "out"));
}

TEST_F(SepaRemittanceTest, CollectingWritesOneLedgerRowPerItemAndRetriesOnlyThePending) {
  mandate();
  const int64_t a = debit_invoice("1");
  const int64_t gone = debit_invoice("2");
  const int64_t c = debit_invoice("3");
  const int64_t draft = built({a, gone, c});
  // Collecting needs a generated file first, and neither this refusal nor the bad date below may
  // write to the ledger.
  EXPECT_EQ(sepa_->mark_charged(draft)["reason"], "not_generated");
  ASSERT_TRUE(generate(draft)["ok"]);
  EXPECT_EQ(sepa_->mark_charged(draft, "05/10/2026")["reason"], "invalid_date");
  EXPECT_EQ(payment_rows(), 0);

  // Makes the ledger refuse this one invoice, so the collection succeeds only in part.
  mirror("invoices", gone);
  const json first = sepa_->mark_charged(draft, "2025-03-11T09:00:00");
  ASSERT_TRUE(first["ok"]) << first.dump();
  EXPECT_EQ(first["charged"], 2);
  ASSERT_EQ(first["failed"].size(), 1U);
  EXPECT_EQ(first["failed"][0]["invoice_id"], gone);
  EXPECT_EQ(first["failed"][0]["reason"], "mirrored");
  // The refused item is still pending, so the remittance is not yet charged and can be collected
  // again.
  EXPECT_EQ(first["remittance"]["status"], "generated");
  EXPECT_EQ(payment_rows(), 2);
  const std::string msg_id = first["remittance"]["msg_id"];
  const json item = first["remittance"]["items"][0];
  // The ledger row is traceable to the item: its reference joins the message id and the end-to-end
  // id, and its notes name the remittance. The time given with the date is dropped.
  EXPECT_EQ(value("SELECT reference || '|' || method || '|' || payment_date || '|' || notes FROM "
                  "payments WHERE id = ?",
                  {item["payment_id"]}),
            "SEPA:" + msg_id + ":" + item["end_to_end_id"].get<std::string>() +
                "|sepa_dd|2025-03-11|Remesa " + msg_id);
  EXPECT_EQ(
      SepaStorage(store()).get_mandate(item["mandate_id"].get<int64_t>())["last_collection_date"],
      "2025-03-11");

  // Undoes the mirroring, so the ledger accepts the invoice on the next attempt.
  exec("UPDATE invoices SET origin_device_id = '' WHERE id = ?", {gone});
  const json second = sepa_->mark_charged(draft);
  // Counts only this call: the two items collected earlier are not taken again, and the ledger
  // ends with three rows.
  EXPECT_EQ(second["charged"], 1);
  EXPECT_EQ(second["failed"], json::array());
  EXPECT_EQ(second["remittance"]["status"], "charged");
  const json again = sepa_->mark_charged(draft);
  EXPECT_EQ(again["already"], true);
  EXPECT_EQ(payment_rows(), 3);
  // Once charged, the remittance can be neither written again nor deleted.
  EXPECT_EQ(sepa_->check_generate(draft)["reason"], "already_charged");
  EXPECT_EQ(sepa_->delete_remittance(draft)["reason"], "already_charged");
}

TEST_F(SepaRemittanceTest, AnItemIsCollectedInFullAfterAPartPayment) {
  mandate();
  const int64_t inv = debit_invoice("1");
  const int64_t id = generated({inv});
  ASSERT_TRUE(apply(inv, 40.0)["ok"]);
  ASSERT_EQ(sepa_->mark_charged(id)["charged"], 1);
  // The file already asked the bank for 100, so collecting records that amount whatever was paid
  // in between: 40 + 100 = 140, more than the invoice total.
  EXPECT_EQ(value("SELECT SUM(amount) FROM payments WHERE source_id = ?", {inv}), 140.0);
}

TEST_F(SepaRemittanceTest, ReturnsReverseTheCollectionAndSomeCancelTheMandate) {
  // Codes are trimmed and put in upper case, an empty one is accepted, and an unknown one is
  // refused. MD01 also cancels the mandate. In the last case the mandate was cancelled beforehand,
  // so the return reports no cancellation of its own.
  const struct {
    std::string code;
    std::string stored;
    std::string refused;            // the reason answered instead
    bool cancelled_before = false;  // the mandate was cancelled after the collection
    bool cancels = false;
  } cases[] = {
      {" ac04", "AC04", ""}, {"XX99", "", "invalid_reason"},    {"", "", ""},
      {"N43", "N43", ""},    {"MD01", "MD01", "", false, true}, {"ms02", "MS02", "", true, false},
  };
  int n = 0;
  // Ledger rows expected so far: one more for each collection and one more for each accepted
  // return.
  int64_t rows = 0;
  for (const auto& c : cases) {
    const int64_t m = mandate();
    const int64_t inv = debit_invoice("R" + std::to_string(++n));
    const int64_t id = generated({inv});
    const int64_t item_id = sepa_->get_remittance(id)["items"][0]["id"].get<int64_t>();
    // The item's state is checked before the code: even the invalid XX99 gets not_charged here.
    EXPECT_EQ(sepa_->mark_returned(item_id, c.code)["reason"], "not_charged") << c.code;
    ASSERT_EQ(sepa_->mark_charged(id)["charged"], 1);
    ++rows;
    if (c.cancelled_before) {
      ASSERT_TRUE(SepaStorage(store()).cancel_mandate(m));
    }
    const json answer = sepa_->mark_returned(item_id, c.code, "2025-03-20");
    if (!c.refused.empty()) {
      EXPECT_EQ(answer, json({{"ok", false}, {"reason", c.refused}})) << c.code;
      // The collection stands and no reversal was written.
      EXPECT_EQ(payment_rows(), rows);
      exec("UPDATE sepa_remittance_items SET status = 'returned' WHERE id = ?", {item_id});
      continue;
    }
    ASSERT_TRUE(answer["ok"]) << c.code << answer.dump();
    EXPECT_EQ(answer["mandate_cancelled"], c.cancels) << c.code;
    EXPECT_EQ(answer["remittance"]["status"], "returned");
    EXPECT_EQ(answer["remittance"]["items"][0]["return_reason"], c.stored);
    EXPECT_EQ(answer["remittance"]["items"][0]["returned_at"], "2025-03-20");
    EXPECT_EQ(value("SELECT notes || '|' || method || '|' || payment_date FROM payments WHERE "
                    "id = ?",
                    {answer["payment_id"]}),
              (c.stored.empty() ? std::string("Devolución SEPA") : "Devolución SEPA " + c.stored) +
                  "|sepa_return|2025-03-20")
        << c.code;
    EXPECT_EQ(value("SELECT amount FROM payments WHERE id = ?", {answer["payment_id"]}), -100.0);
    EXPECT_EQ(SepaStorage(store()).get_mandate(m)["status"],
              c.cancels || c.cancelled_before ? "cancelled" : "active");
    // A repeated return is answered before its arguments are looked at, so a bad code and a bad
    // date do not matter. It carries no payment id, because this call wrote nothing.
    const json again = sepa_->mark_returned(item_id, "XX99", "nonsense");
    EXPECT_EQ(again["already"], true);
    EXPECT_TRUE(again["payment_id"].is_null());
    // Raised once for two calls, so the repeat must not have added a second reversal.
    EXPECT_EQ(payment_rows(), ++rows);
    SepaStorage(store()).cancel_mandate(m);
  }
  // Returned, each invoice owes again and can go into a new remittance.
  mandate();
  const auto rows_now = sepa_->eligible_invoices("B12345678");
  // Six invoices were collected and five returned. The one refused for its code is still paid, so
  // it owes nothing and is not listed.
  EXPECT_EQ(rows_now.size(), 5U);
  for (const json& row : rows_now) EXPECT_TRUE(row["eligible"]) << row.dump();
}

TEST_F(SepaRemittanceTest, AReturnWhoseLedgerRowIsLostStillReturnsTheItem) {
  mandate();
  const int64_t id = generated({debit_invoice("1")});
  const json charged = sepa_->mark_charged(id);
  const json item = charged["remittance"]["items"][0];
  // Removes the collection's ledger row behind the service's back, so there is no payment left to
  // reverse.
  exec("DELETE FROM payments WHERE id = ?", {item["payment_id"]});
  const json answer = sepa_->mark_returned(item["id"].get<int64_t>(), "AM04");
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  // The item is returned all the same, with no payment to point to and no new ledger row. Without
  // a date given, the service's own today is stored.
  EXPECT_TRUE(answer["payment_id"].is_null());
  EXPECT_EQ(answer["remittance"]["items"][0]["status"], "returned");
  EXPECT_EQ(answer["remittance"]["items"][0]["returned_at"], "2025-03-07");
  EXPECT_EQ(payment_rows(), 0);
}

TEST_F(SepaRemittanceTest, DeletingIsForRemittancesNothingWasCollectedFrom) {
  mandate();
  const int64_t draft = built({debit_invoice("1")});
  const int64_t written = generated({debit_invoice("2")});
  const std::string file = sepa_->get_remittance(written)["file_path"];
  EXPECT_EQ(sepa_->delete_remittance(draft), json({{"ok", true}}));
  EXPECT_EQ(sepa_->delete_remittance(written), json({{"ok", true}}));
  // Deleting removes the remittance from the database but leaves the file already written on disk.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(sepa_->delete_remittance(written)["reason"], "not_found");
  // Its item went with it, so the invoice can be collected again.
  EXPECT_TRUE(sepa_->eligible_invoices("B12345678").front()["eligible"]);
}

TEST_F(SepaRemittanceTest, ReadersListGeneratedRemittancesAndReturnableItems) {
  mandate();
  built({debit_invoice("1")});
  const int64_t written = generated({debit_invoice("2")});
  const auto listed = sepa_->generated_remittances();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["id"], written);
  // List entries are summaries; the items have to be read with get_remittance.
  EXPECT_FALSE(listed[0].contains("items"));
  // The draft's item is not among them, although list_remittances counts both remittances.
  ASSERT_EQ(sepa_->returnable_items().size(), 1U);
  EXPECT_EQ(sepa_->list_remittances(" b12345678").size(), 2U);
  EXPECT_TRUE(sepa_->list_remittances("B99999999").empty());
}

// Two processes of four threads each build over shared invoices while some of them start
// provider debits, with the unique index of open items gone (as where older duplicates kept it
// from being built): the transactions alone keep one open item per invoice and none beside an
// open debit.
TEST_F(SepaRemittanceTest, ConcurrentBuildsPutEachInvoiceInOneItemAndNoneBesideADebit) {
  mandate();
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(debit_invoice("C" + std::to_string(i)));
  exec("DROP INDEX idx_sepa_items_open_invoice");
  const StripeDebitStorage debits(store());
  qv::testing::run_forked_workers(2, 4, [&](int p, int t) {
    for (std::size_t k = 0; k < ids.size(); ++k) {
      // Threads start at different invoices and the processes pair them differently, so the same
      // invoice meets different partners at the same time. With p = 1, t = 2 and k = 3, first is 5
      // and second is 7; near the end the indexes wrap round to 0. The two never coincide, as they
      // are one or two apart among twelve.
      const std::size_t first = (k + static_cast<std::size_t>(t)) % ids.size();
      const std::size_t second = (first + 1 + static_cast<std::size_t>(p)) % ids.size();
      // The answer is ignored: most attempts must be refused, and only the final state of the
      // database is judged.
      sepa_->build_remittance("B12345678", {ids[first], ids[second]}, "2025-03-10");
      // Only the invoices at 0, 3, 6 and 9 are also debited, so the others can end up in a
      // remittance without that contest.
      if (first % 3 == 0) {
        // Process, thread and step make each uid unique, so a debit is not turned down for
        // repeating one.
        debits.add({{"debit_uid", "qv-debit-" + std::to_string(p) + "-" + std::to_string(t) + "-" +
                                      std::to_string(k)},
                    {"invoice_id", ids[first]},
                    {"issuer_nif", "B12345678"},
                    {"mandate_id", 1},
                    {"amount", 100.0}});
      }
    }
  });
  // Counts the invoices that have more than one open item; returned items do not hold an invoice.
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM (SELECT invoice_id FROM sepa_remittance_items WHERE "
                    "status != 'returned' GROUP BY invoice_id HAVING COUNT(*) > 1)"),
            "0\n");
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM sepa_remittance_items i JOIN stripe_debits d ON "
                    "d.invoice_id = i.invoice_id WHERE i.status != 'returned' AND d.status IN "
                    "('pending', 'processing')"),
            "0\n");
  // The two zero counts above would also hold if no build had succeeded, so at least one item must
  // exist.
  EXPECT_NE(sqlite3("SELECT COUNT(*) FROM sepa_remittance_items"), "0\n");
}

TEST_F(SepaRemittanceTest, ConcurrentCollectionsWriteOneLedgerRowPerItem) {
  mandate();
  const int64_t id = generated({debit_invoice("1"), debit_invoice("2"), debit_invoice("3")});
  // Eight callers collect the same remittance at once, and between them they may write each
  // payment only once.
  qv::testing::run_forked_workers(2, 4, [&](int, int) { sepa_->mark_charged(id); });
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM payments"), "3\n");
  // Each item must also point to a payment that exists, so a row written twice or an item linked
  // to a lost one would show.
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM sepa_remittance_items WHERE status = 'charged' AND "
                    "payment_id IN (SELECT id FROM payments)"),
            "3\n");
  EXPECT_EQ(sepa_->get_remittance(id)["status"], "charged");
}

}  // namespace
}  // namespace qv::services
