// Bank statements against the real SEPA service: a credit that charges a generated remittance
// and a debit that sends one of its items back, proposed by the preview and applied by the
// commit through the service's own collection and return paths.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "services/collections/collections_fixture.h"
#include "services/collections/norma43_parser.h"
#include "services/collections/norma43_statement.h"
#include "services/collections/reconciliation_service.h"
#include "services/sepa/pain008_checks.h"
#include "services/sepa/sepa_service.h"
#include "services/store/sepa_storage.h"
#include "utils/payment_references.h"

namespace qv::services {
namespace {

using namespace std::chrono;
using testing::Credit;
using testing::statement;

constexpr const char* CREDITOR_IBAN = "ES9121000418450200051332";

// Today is Tuesday 1 December 2026; the statement's movements fall in that month.
class SepaReconciliationTest : public testing::CollectionsTest {
 protected:
  void SetUp() override {
    CollectionsTest::SetUp();
    // Aliasing an empty shared_ptr gives a non-null pointer that owns nothing. The base fixture
    // keeps the store and the ledger, so both must outlive sepa_.
    const std::shared_ptr<const StorageService> storage(std::shared_ptr<void>(), &store());
    const std::shared_ptr<const CollectionService> ledger(std::shared_ptr<void>(), &collections());
    // The clock and the output folder are passed as callables, which pins today's date and keeps
    // generated files under the test's own root.
    sepa_ = std::make_shared<SepaService>(
        storage, ledger, [] { return year{2026} / 12 / 1; }, [this] { return root() / "out"; });
    std::filesystem::create_directories(root() / "out");
    // A failed ASSERT in SetUp stops the test body from running, so the tests can rely on the
    // creditor and the mandate being there.
    ASSERT_TRUE(sepa_->save_creditor("B12345678", "000", CREDITOR_IBAN, "", "Emisor SL")["ok"]);
    ASSERT_TRUE(sepa_->save_mandate({{"issuer_nif", "B12345678"},
                                     {"customer_nif", "12345678Z"},
                                     {"debtor_name", "Cliente"},
                                     {"iban", "DE89370400440532013000"},
                                     {"signature_date", "2026-11-01"}})["ok"]);
    // The provider lambda reads provided_ each time it is called, not at construction. That is why
    // provided_ can be set afterwards, and why a test can take the SEPA service away by resetting
    // it.
    service_ = std::make_unique<ReconciliationService>(
        store(), collections(), nullptr,
        [this]() -> std::shared_ptr<const SepaRemittances> { return provided_; });
    provided_ = sepa_;
  }
  void TearDown() override {
    // Users go before what they use, and all three before the base teardown, since sepa_ only
    // borrows the store and the ledger.
    service_.reset();
    provided_.reset();
    sepa_.reset();
    CollectionsTest::TearDown();
  }

  // A generated remittance of direct-debit invoices of the given totals: {remittance, items}.
  json remittance(const std::vector<double>& totals) {
    json ids = json::array();
    for (const double total : totals) {
      // The counter runs across calls, so two remittances in one test get different invoice
      // numbers: 100001, 100002 and so on.
      ids.push_back(invoice(
          {.total = total, .number = std::to_string(++numbered_ + 100000), .payment_type = "04"}));
    }
    const json built = sepa_->build_remittance("B12345678", ids, "2026-12-03");
    EXPECT_TRUE(built["ok"]) << built.dump();
    const int64_t id = built["remittance"]["id"].get<int64_t>();
    const json file = sepa_->generate_xml(id);
    EXPECT_TRUE(file["ok"]) << file.dump();
    EXPECT_EQ(testing::pain008_faults(file["path"].get<std::string>()), "ok");
    // Read again after generating, so the caller sees the generated remittance and not the draft
    // that build_remittance answered.
    return sepa_->get_remittance(id);
  }
  std::string write(const std::string& name, const std::vector<Credit>& movements) const {
    const auto path = root() / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is handed to a reader.
    std::ofstream(path, std::ios::binary) << statement(movements);
    return path.string();
  }
  // The decisions a user accepts: every ticked row of the preview, returns listed first.
  static json ticked(const json& preview) {
    json decisions = json::array();
    for (const json& row : preview["returns"]) {
      if (row["checked"]) {
        decisions.push_back({{"fingerprint", row["fingerprint"]},
                             {"action", "return"},
                             {"item_id", row["item"]["id"]}});
      }
    }
    for (const json& row : preview["credits"]) {
      // A credit can also be matched to an invoice, as with kind "reference"; such rows offer no
      // remittance to charge and are left out.
      if (row["checked"] && row["kind"] == "remittance") {
        decisions.push_back({{"fingerprint", row["fingerprint"]},
                             {"action", "remittance"},
                             {"remittance_id", row["remittance"]["id"]}});
      }
    }
    return decisions;
  }
  // Fetches the row the bank storage keeps for a movement. The first entry is dereferenced
  // unchecked, so a commit must already have stored the fingerprint.
  json stored(const json& fingerprint) {
    return BankStorage(store())
        .known_fingerprints({fingerprint.get<std::string>()})
        .begin()
        ->second;
  }

  std::shared_ptr<SepaService> sepa_;
  // What the provider lambda hands out. Resetting it leaves sepa_ alive for the test's own calls.
  std::shared_ptr<const SepaRemittances> provided_;
  std::unique_ptr<ReconciliationService> service_;
  int numbered_ = 0;
};

TEST_F(SepaReconciliationTest, ACreditChargesTheRemittanceAndADebitReturnsOneOfItsItems) {
  const json rem = remittance({100.0, 50.0});
  const std::string msg_id = rem["msg_id"];
  const json& returned_item = rem["items"][1];
  const std::string e2e = returned_item["end_to_end_id"];
  // The bank prints the message id in groups; the return names the item's end-to-end id.
  const std::string grouped = msg_id.substr(0, 10) + " " + msg_id.substr(10);
  // Amounts are in cents and dates are YYMMDD: 15000 is the whole remittance of 150.00 and 5000
  // its second item of 50.00. The trailing false makes the second movement a debit.
  const std::string path =
      write("remesa.n43", {{15000, "261204", "ABONO REMESA " + grouped},
                           {5000, "261209", "DEVOLUCION RECIBO " + e2e, "14", false}});
  const json preview = service_->preview(path);
  ASSERT_TRUE(preview["ok"]) << preview.dump();
  ASSERT_EQ(preview["credits"].size(), 1U);
  const json& credit = preview["credits"][0];
  EXPECT_EQ(credit["kind"], "remittance");
  EXPECT_EQ(credit["checked"], true);
  EXPECT_EQ(credit["warning"], "");
  // The proposal slot is for a single invoice, so a credit matched to a remittance leaves it null.
  EXPECT_TRUE(credit["proposal"].is_null());
  EXPECT_EQ(credit["remittance"], json({{"id", rem["id"]},
                                        {"msg_id", msg_id},
                                        {"total_amount", 150.0},
                                        {"item_count", 2},
                                        {"collection_date", "2026-12-03"}}));
  // The item is still pending, but the remittance's credit in the same statement is ticked.
  ASSERT_EQ(preview["returns"].size(), 1U);
  const json& ret = preview["returns"][0];
  EXPECT_EQ(ret["kind"], "return");
  EXPECT_EQ(ret["checked"], true);
  EXPECT_EQ(ret["known"], false);
  EXPECT_EQ(ret["item"]["id"], returned_item["id"]);
  EXPECT_EQ(ret["item"]["msg_id"], msg_id);
  EXPECT_EQ(ret["item"]["customer"], "Cliente");
  // Both rows are ticked, yet the count is 1: ticked credits and ticked returns are not added
  // together in it.
  EXPECT_EQ(preview["auto_count"], 1);

  const json decisions = ticked(preview);
  ASSERT_EQ(decisions[0]["action"], "return");  // charged before its item goes back
  const json committed = service_->commit(path, decisions);
  ASSERT_TRUE(committed["ok"]) << committed.dump();
  EXPECT_EQ(committed["remittances"], 1);
  EXPECT_EQ(committed["returned"], 1);
  EXPECT_EQ(committed["errors"], json::array());

  const int64_t returned_invoice = returned_item["invoice_id"].get<int64_t>();
  // A return adds a negative row and leaves the collection in place. Both rows carry the dates of
  // the bank movements, 4 and 9 December, not the collection date of 3 December set on the
  // remittance.
  EXPECT_EQ(value("SELECT group_concat(method || ' ' || amount || ' ' || payment_date, ', ') "
                  "FROM (SELECT * FROM payments WHERE source_id = ? ORDER BY id)",
                  {returned_invoice}),
            "sepa_dd 50 2026-12-04, sepa_return -50 2026-12-09");
  // Two items collected plus one reversal.
  EXPECT_EQ(payment_rows(), 3);
  const json after = sepa_->get_remittance(rem["id"].get<int64_t>());
  // One returned item out of two is enough for the whole remittance to read as returned.
  EXPECT_EQ(after["status"], "returned");
  EXPECT_EQ(after["items"][1]["return_reason"], "N43");
  // 50 collected and 50 reversed net to zero, so the invoice owes its full total again.
  EXPECT_EQ(collections().outstanding("invoice", returned_invoice)["outstanding"], 50.0);

  const json charge_row = stored(credit["fingerprint"]);
  EXPECT_EQ(charge_row["status"], "matched");
  EXPECT_EQ(charge_row["match_kind"], "remittance");
  // The charge covers two invoices, so the movement is tied to neither and records only the amount
  // matched.
  EXPECT_TRUE(charge_row["invoice_id"].is_null());
  EXPECT_DOUBLE_EQ(charge_row["matched_amount"].get<double>(), 150.0);
  const json return_row = stored(ret["fingerprint"]);
  EXPECT_EQ(return_row["match_kind"], "return");
  EXPECT_EQ(return_row["invoice_id"], returned_invoice);
  // Only one sepa_return row exists at this point, so the query needs no further filter.
  EXPECT_EQ(return_row["payment_id"],
            value("SELECT id FROM payments WHERE method = 'sepa_return'"));
  // Neither match can be undone by hand: the money moved through the SEPA service.
  EXPECT_EQ(service_->unmatch(charge_row["id"].get<int64_t>())["reason"], "not_undoable");
  EXPECT_EQ(service_->unmatch(return_row["id"].get<int64_t>())["reason"], "not_undoable");

  // Once more: nothing new is applied, and the preview shows both as dealt with.
  const json again = service_->commit(path, decisions);
  // Replaying the same decisions changes nothing and is not an error, so a user may commit one
  // statement twice.
  EXPECT_EQ(again["remittances"], 0);
  EXPECT_EQ(again["returned"], 0);
  EXPECT_EQ(again["errors"], json::array());
  EXPECT_EQ(payment_rows(), 3);
  const json later = service_->preview(path);
  // The matched credit keeps its row but gets no new proposal, while the returned item drops out
  // of the returns altogether.
  EXPECT_EQ(later["credits"][0]["known_status"], "matched");
  EXPECT_TRUE(later["credits"][0]["remittance"].is_null());
  EXPECT_EQ(later["returns"], json::array());
}

TEST_F(SepaReconciliationTest, ProposalsByMessageIdOrAmountAndWhenTheyComeUnticked) {
  const json first = remittance({80.0});
  // The two remittances total 80.00 and 42.50. The first credit below is one cent short of 80.00,
  // and the next two both equal 42.50.
  const json second = remittance({30.0, 12.5});
  const std::string msg_id = first["msg_id"];
  const std::string e2e = second["items"][0]["end_to_end_id"];
  const json rows =
      service_->preview(write("s.n43", {{7999, "261204", "REMESA " + msg_id},
                                        {4250, "261205", "ABONO REMESAS"},
                                        {4250, "261206", "OTRO ABONO"},
                                        {3000, "261209", "DEVOLUCION " + e2e, "14", false},
                                        {1250, "261210", "DEVOLUCION " + e2e, "14", false}}));
  ASSERT_TRUE(rows["ok"]) << rows.dump();
  const json& credits = rows["credits"];
  // The message id wins over an amount one cent off, unticked with its warning.
  EXPECT_EQ(credits[0]["remittance"]["id"], first["id"]);
  EXPECT_EQ(credits[0]["checked"], false);
  EXPECT_EQ(credits[0]["warning"], "amount_differs");
  // The only remittance of that total, unticked; once taken it is not proposed again.
  EXPECT_EQ(credits[1]["remittance"]["id"], second["id"]);
  EXPECT_EQ(credits[1]["checked"], false);
  EXPECT_EQ(credits[1]["warning"], "");
  EXPECT_TRUE(credits[2]["remittance"].is_null());
  EXPECT_EQ(credits[2]["kind"], "");
  // The item is neither charged nor charged by a ticked credit: listed, unticked. A second
  // debit naming the same item gets no row.
  ASSERT_EQ(rows["returns"].size(), 1U);
  EXPECT_EQ(rows["returns"][0]["item"]["id"], second["items"][0]["id"]);
  EXPECT_EQ(rows["returns"][0]["checked"], false);
  EXPECT_EQ(rows["returns"][0]["warning"], "");
  EXPECT_EQ(rows["auto_count"], 0);

  // A credit that names an invoice by its reference is not proposed a remittance by amount.
  const int64_t other = invoice({.total = 80.0, .number = "777777"});
  const json named = service_->preview(
      write("t.n43", {{8000, "261204", "PAGO " + utils::invoice_payment_reference("A-777777")}}));
  EXPECT_EQ(named["credits"][0]["kind"], "reference");
  EXPECT_EQ(named["credits"][0]["proposal"]["invoice_id"], other);
}

TEST_F(SepaReconciliationTest, RefusedDecisionsGetTheirTextAndTheOthersGoOn) {
  const json rem = remittance({40.0, 60.0});
  const int64_t mirrored_invoice = rem["items"][0]["invoice_id"].get<int64_t>();
  // The ledger refuses payments on a mirrored invoice, so one item of the remittance fails while
  // the other can still be collected.
  mirror("invoices", mirrored_invoice);
  const std::string e2e = rem["items"][1]["end_to_end_id"];
  const std::string path =
      write("s.n43", {{10000, "261204", "REMESA " + rem["msg_id"].get<std::string>()},
                      {6000, "261209", "DEVOLUCION " + e2e, "14", false},
                      {1000, "261210", "OTRA", "02", true}});
  // The fingerprints come straight from the parser, so decisions can be written without a preview,
  // including ones a preview would not offer.
  const auto movements = parse_norma43(path)["accounts"][0]["movements"];
  const json charge = movements[0]["fingerprint"];
  const json debit = movements[1]["fingerprint"];
  const json other = movements[2]["fingerprint"];
  // Errors about a movement name it by the first 16 characters of its fingerprint.
  const auto tag = [](const json& fp) { return fp.get<std::string>().substr(0, 16); };
  // Good and bad decisions are mixed, with returns at both ends. The expected errors show the
  // processing order: remittance decisions in list order, then returns in list order. An unknown
  // id gives not_found. A missing or non-numeric id, or a return asked of a credit movement, gives
  // the "selected" texts.
  const json result = service_->commit(
      path, json::array(
                {{{"fingerprint", debit}, {"action", "return"}, {"item_id", 99999}},
                 {{"fingerprint", other}, {"action", "return"}, {"item_id", 1}},
                 {{"fingerprint", other}, {"action", "remittance"}, {"remittance_id", 999}},
                 {{"fingerprint", charge}, {"action", "remittance"}},
                 {{"fingerprint", charge}, {"action", "remittance"}, {"remittance_id", rem["id"]}},
                 {{"fingerprint", debit}, {"action", "return"}, {"item_id", "x"}}}));
  ASSERT_TRUE(result["ok"]) << result.dump();
  // The remittance is charged but for the mirrored invoice, which the ledger refuses.
  EXPECT_EQ(result["errors"],
            json({tag(other) + ": not_found", tag(charge) + ": no remittance selected",
                  rem["items"][0]["invoice_number"].get<std::string>() + ": mirrored",
                  tag(debit) + ": not_found", tag(other) + ": no returned item selected",
                  tag(debit) + ": no returned item selected"}));
  // The remittance counts as applied although one item failed. That item stays pending, which
  // keeps the status at generated and leaves a single payment, the one of 60.00.
  EXPECT_EQ(result["remittances"], 1);
  EXPECT_EQ(result["returned"], 0);
  EXPECT_EQ(stored(charge)["match_kind"], "remittance");
  // A refused return still leaves its movement recorded, as unmatched.
  EXPECT_EQ(stored(debit)["status"], "unmatched");
  EXPECT_EQ(sepa_->get_remittance(rem["id"].get<int64_t>())["status"], "generated");
  EXPECT_EQ(payment_rows(), 1);
}

TEST_F(SepaReconciliationTest, WithoutTheSepaServiceThereAreNoSepaRowsOrDecisions) {
  const json rem = remittance({25.0});
  const std::string path =
      write("s.n43",
            {{2500, "261204", "REMESA " + rem["msg_id"].get<std::string>()},
             {2500, "261209", "DEVOLUCION " + rem["items"][0]["end_to_end_id"].get<std::string>(),
              "14", false}});
  // Taken while the service is available, so that its ticked rows can be committed later without
  // it.
  const json with_sepa = service_->preview(path);
  ASSERT_EQ(with_sepa["returns"].size(), 1U);

  provided_.reset();
  const json without = service_->preview(path);
  ASSERT_TRUE(without["ok"]) << without.dump();
  EXPECT_TRUE(without["credits"][0]["remittance"].is_null());
  EXPECT_EQ(without["returns"], json::array());
  const json committed = service_->commit(path, ticked(with_sepa));
  EXPECT_EQ(committed["remittances"], 0);
  // One error for the remittance decision and one for the return: without the service they are
  // refused, not silently dropped.
  EXPECT_EQ(committed["errors"].size(), 2U);

  // A provider that throws is as none; the preview still answers.
  const ReconciliationService throwing(
      store(), collections(), nullptr,
      []() -> std::shared_ptr<const SepaRemittances> { throw std::runtime_error("gone"); });
  const json answer = throwing.preview(path);
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["returns"], json::array());
  // The commit without the service collected nothing, so the remittance is still as generated.
  EXPECT_EQ(sepa_->get_remittance(rem["id"].get<int64_t>())["status"], "generated");
}

}  // namespace
}  // namespace qv::services
