/*
 * Issues one transfer invoice through the bridge and follows the money: the PDF must print the
 * payment reference and the IBAN, a part payment must reach the page as one event, and the detail
 * call must then report the same figures. The steps depend on each other, since the collection
 * needs the id the issue returned and the detail reads what the collection stored. The expected
 * reference is computed with the same helpers from payment_references.h and not written out.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "services/collections/collection_service.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/pdf_tools.h"
#include "utils/payment_references.h"

namespace qv::api {
namespace {

// The IBAN is typed in lower case so that the test can see it come back in capitals. One unit at
// 100 makes a total above the 50 collected later, which is what leaves the invoice partly paid.
json transfer_invoice() {
  return {
      {"invoice_series", "A"},
      {"issuer", {{"name", "Emisora S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}}},
      {"recipient",
       {{"name", "Ayuntamiento de Prueba"}, {"nif", "P2807900B"}, {"address", "Plaza Mayor 1"}}},
      {"payment_type", "01"},
      {"banking", {{"bank_name", "Banco"}, {"iban", "es91 2100 0418 4502 0005 1332"}}},
      {"items", {{{"description", "Servicio"}, {"quantity", 1}, {"unit_price", 100}}}}};
}

class PaymentsBridge : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    // The repository gets the same issuer block that the invoice carries, so the two cannot drift
    // apart when the sample data is edited.
    services::get_issuer_repository().add(transfer_invoice()["issuer"]);
  }
};

TEST_F(PaymentsBridge, TheIssuedPdfSaysHowToPayAndACollectionReachesThePage) {
  const json issued = call("create_invoice", {transfer_invoice()});
  ASSERT_EQ(issued["ok"], true) << issued;
  const std::string text = qv::testing::pdf_text(issued["pdf_path"].get<std::string>());
  const std::string reference =
      utils::format_reference(utils::invoice_payment_reference("A-000001"));
  // A-000001 is the number expected for the first invoice of series A in this test's store, so
  // issuing another one before it would change the reference.
  EXPECT_NE(text.find("Referencia de pago: " + reference), std::string::npos) << text;
  EXPECT_NE(text.find("ES91 2100 0418 4502 0005 1332"), std::string::npos) << text;

  const int64_t id = issued["invoice_id"];
  const json collected = api->collection_service()->apply_collection(
      {.source_type = "invoice", .source_id = id, .amount = 50, .method = "transfer"});
  ASSERT_EQ(collected["ok"], true) << collected;
  const auto pushed = events("collections:updated");
  // An assertion that stops the test, because pushed[0] is read next.
  ASSERT_EQ(pushed.size(), 1u);
  // The script the page runs carries JSON that Python's json reads back the same.
  const auto parsed = qv::testing::run_command(
      "/usr/bin/python3 -c \"import json,sys; "
      "print(json.dumps(json.loads(sys.argv[1]), "
      "sort_keys=True), end='')\" '" +
      pushed[0].dump() + "'");
  // The amount went in as the integer 50 and is expected as 50.0; status is not part of the
  // request and is added on the way to the page.
  EXPECT_EQ(json::parse(parsed.output), json({{"amount", 50.0},
                                              {"method", "transfer"},
                                              {"source_id", id},
                                              {"source_type", "invoice"},
                                              {"status", "partial"}}));
  // The detail's figures come from the same ledger.
  const json detail = call("get_invoice_detail", {id});
  EXPECT_EQ(detail["paid"], 50.0);
  EXPECT_EQ(detail["payment_status"], "partial");
  EXPECT_EQ(detail["iban"], "ES91 2100 0418 4502 0005 1332");
}

}  // namespace
}  // namespace qv::api
