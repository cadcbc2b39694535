/*
 * Cancels issued invoices through rectificatives and checks the answer, the stored row, the XML
 * and the hook that gets told. The tests issue real invoices through the service, then ask it for
 * a rectificative or an annulment by database id. Where the service would refuse what a test
 * needs, or offers no way to make it, the stored row is edited by SQL between the calls. Numbers
 * such as A-000001 in the expected texts depend on the order in which a test issues its invoices.
 */
#include <nlohmann/json.hpp>
#include <thread>

#include "services/issuing/invoice_test_fixture.h"
#include "utils/timezone.h"

namespace qv::services::invoice_test {
namespace {

// A refusal's answer without the map of its words' figures ("refusal"), checked by the bridge.
json plain(json answer) {
  // The answer is taken by value, so the caller's JSON keeps its "refusal". An answer without that
  // key comes back unchanged.
  answer.erase("refusal");
  return answer;
}

using ::testing::HasSubstr;

// Keeps the ids told to on_rectified in order, so comparing the whole vector shows a missing call,
// a repeated one or a wrong id. It has no lock: read it from the thread that made the calls.
struct RectifiedHook : CollectionHook {
  std::vector<int64_t> rectified;
  void before_render(Invoice&) override {}
  void after_save(Invoice&) override {}
  void on_failed(Invoice&) override {}
  void on_rectified(int64_t id) override { rectified.push_back(id); }
};

class InvoiceRectificativeTest : public InvoiceTest {
 protected:
  // Issues an invoice of series A with two lines, of quantity 2 and 1, and returns its id.
  // `change` runs before the issue, so what it sets is stored and checked like the rest. A failed
  // issue is reported by EXPECT, since ASSERT can't be used in a function that returns a value,
  // and the id is then 0 unless one was set.
  int64_t issue(InvoiceService& svc, std::function<void(Invoice&)> change = nullptr) {
    Invoice invoice = invoice_for(SPANISH_NIF, "A", {line(100.0, 21.0, 2), line(30.0, 10.0, 1)});
    if (change) change(invoice);
    const auto result = svc.create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(result.success) << result.message;
    return invoice.db_id.value_or(0);
  }
  // Rectificatives are numbered with the current year, whatever the date of the invoice they
  // cancel, here 2025-03-07.
  const std::string year = std::to_string(utils::now_local().year);
};

TEST_F(InvoiceRectificativeTest, AnR1CancelsTheInvoiceWithNegatedLinesAndReferences) {
  auto svc = service();
  auto hook = std::make_shared<RectifiedHook>();
  svc->set_collection_hook(hook);
  // Only the first line gets a surcharge, to show below that the rate is carried over with its
  // sign unchanged.
  const int64_t id = issue(*svc, [](Invoice& i) { i.items[0].recargo_rate = 5.2; });
  const json result = svc->create_rectificative(id, "R1", models::SystemInfo{}, "de");
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["invoice_number"], "R1-" + year + "-000001");
  EXPECT_THAT(result["message"].get<std::string>(), HasSubstr("Invoice generated successfully!"));
  EXPECT_THAT(result["pdf_path"].get<std::string>(), HasSubstr("_R1-" + year + "-000001.pdf"));
  EXPECT_EQ(hook->rectified, std::vector<int64_t>{id});

  const json stored = row(result["invoice_id"].get<int64_t>());
  EXPECT_EQ(stored["invoice_type"], "R1");
  EXPECT_EQ(stored["description"], "Stornierung der Rechnung A-000001");
  EXPECT_EQ(stored["rectification_reason"], "01");
  EXPECT_EQ(stored["original_invoice_series"], "A");
  EXPECT_EQ(stored["original_invoice_number"], "000001");
  EXPECT_EQ(stored["original_invoice_date"], "2025-03-07");
  // The sign goes on the quantity alone: 2 at 100.0 becomes -2 at 100.0, which makes the line
  // -200.
  EXPECT_EQ(stored["items"][0]["quantity"], -2);
  EXPECT_EQ(stored["items"][1]["quantity"], -1);
  EXPECT_EQ(stored["items"][0]["unit_price"], 100.0);
  EXPECT_EQ(stored["items"][0]["recargo_rate"], 5.2);
  const std::string xml = xml_of(result["invoice_id"].get<int64_t>());
  // "I" marks a rectification by differences: the negative amounts are added to the original's
  // instead of replacing them.
  EXPECT_EQ(element_text(xml, "TipoRectificativa"), "I");
  EXPECT_THAT(element_text(xml, "FacturasRectificadas"), HasSubstr("A-000001"));
  // The row holds the date as 2025-03-07; the XML needs the day first.
  EXPECT_THAT(element_text(xml, "FacturasRectificadas"), HasSubstr("07-03-2025"));
  EXPECT_EQ(schema_errors(request_of(xml), "SuministroLR.xsd"), "");
  // The rectified invoice itself is not changed.
  EXPECT_EQ(row(id)["annulled"], false);
}

TEST_F(InvoiceRectificativeTest, RefusalsNameTheReason) {
  auto svc = service(false);
  const int64_t full = issue(*svc);
  // Has a name but no NIF, so R1 is refused and only the simplified type's own R5 fits.
  const int64_t simplified = issue(*svc, [](Invoice& i) {
    i.invoice_type = "F2";
    i.recipient = models::Recipient(models::RecipientFields{.name = "Sin NIF"});
  });
  const int64_t mirrored = issue(*svc);
  // An origin device on the row is what makes the invoice count as another shop's.
  sql("UPDATE invoices SET origin_device_id = 'x' WHERE id = ?", {mirrored});
  const struct {
    int64_t id;
    std::string type;
    json expected;
  } cases[] = {
      {999, "R1", {{"success", false}, {"error", "Original invoice not found"}}},
      {full,
       "R5",
       {{"success", false}, {"error", "R5 solo rectifica facturas simplificadas (F2)."}}},
      {simplified,
       "R1",
       {{"success", false},
        {"error",
         "La factura original no identifica al cliente (nombre y NIF): rectifíquela con R5."}}},
      {mirrored,
       "R1",
       {{"success", false},
        {"error", "La factura pertenece a otra tienda."},
        {"reason", "mirrored"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(svc->create_rectificative(c.id, c.type, {})), c.expected)
        << c.id << " " << c.type;
  }
  // The refused R1 left nothing behind that blocks the right type for the same invoice.
  EXPECT_EQ(svc->create_rectificative(simplified, "R5", {})["success"], true);
}

TEST_F(InvoiceRectificativeTest, ASecondCancellationIsRefusedUntilTheFirstIsRejected) {
  auto svc = service(false);
  const int64_t id = issue(*svc);
  const json first = svc->create_rectificative(id, "R1", {});
  ASSERT_EQ(first["success"], true);
  // Another type is tried on purpose: the first cancellation blocks the invoice for R2 as well as
  // for R1.
  const json second = svc->create_rectificative(id, "R2", {});
  EXPECT_EQ(plain(second),
            (json{{"success", false},
                  {"error", "La factura A-000001 ya está anulada por R1-" + year + "-000001."},
                  {"reason", "already_cancelled"}}));
  // A rectificative with this status no longer counts as a cancellation, so the invoice can be
  // cancelled anew.
  store_->update_aeat_status(first["invoice_id"].get<int64_t>(), "Incorrecto");
  EXPECT_EQ(svc->create_rectificative(id, "R1", {})["success"], true);
}

// Nothing is credited twice: an annulled invoice takes no rectificative, by either road (a
// rectificative typed by hand naming it in other case and with spaces too), and an invoice whose
// rectificatives took some of it back is not annulled (a rectificative whose own rectificative
// took it back neither); one billed again by the rectificative of its rectificative still is.
TEST_F(InvoiceRectificativeTest, AnInvoiceIsNeverBothRectifiedAndAnnulled) {
  auto svc = service(false);
  const int64_t annulled = issue(*svc);
  ASSERT_EQ(svc->annul_invoice(annulled, {})["success"], true);
  const json refused = svc->create_rectificative(annulled, "R1", {});
  EXPECT_EQ(plain(refused),
            (json{{"success", false},
                  {"error", "La factura A-000001 está anulada: no admite rectificativas."},
                  {"reason", "annulled"}}));
  // Goes through create_invoice, where the original is known only by the typed number, so the
  // match must ignore case and outer spaces to find A-000001.
  Invoice typed = invoice_for(SPANISH_NIF, "R1-T", {line(-10.0)});
  typed.invoice_type = "R1";
  typed.original_invoice_number = " a-000001 ";
  typed.original_invoice_date = "2025-03-07";
  typed.rectification_reason = "02";
  const CreateInvoiceResult by_hand = svc->create_invoice(typed, {});
  EXPECT_FALSE(by_hand.success);
  EXPECT_THAT(by_hand.message, HasSubstr("La factura A-000001 está anulada"));

  const int64_t rectified = issue(*svc);
  const json its_r1 = svc->create_rectificative(rectified, "R1", {});
  ASSERT_EQ(its_r1["success"], true);
  // Refused by name: the rectificatives that stand are the ones it names.
  const auto refused_naming = [&](int64_t id, const std::string& rectificatives) {
    const json answer = svc->annul_invoice(id, {});
    EXPECT_EQ(answer["success"], false) << answer;
    EXPECT_EQ(answer["reason"], "already_rectified") << answer;
    EXPECT_EQ(answer["refusal"]["values"]["rectificatives"], rectificatives) << answer;
  };
  refused_naming(rectified, its_r1["invoice_number"]);
  EXPECT_EQ(row(rectified)["annulled"], false);

  // Builds a chain of three: the invoice with quantity 2, its R1 with -2, and the R1 of that R1
  // with 2 again.
  const int64_t billed_again = issue(*svc);
  const json r1 = svc->create_rectificative(billed_again, "R1", {});
  ASSERT_EQ(r1["success"], true) << r1.dump();
  const json r1_of_r1 = svc->create_rectificative(r1["invoice_id"].get<int64_t>(), "R1", {});
  ASSERT_EQ(r1_of_r1["success"], true) << r1_of_r1.dump();
  // The rectificative itself was taken back by its own rectificative; neither it nor the
  // invoice is annulled while a rectificative of either sign stands below it.
  const std::string first = r1["invoice_number"];
  const std::string second = r1_of_r1["invoice_number"];
  refused_naming(r1["invoice_id"].get<int64_t>(), second);
  // The whole chain below the invoice is named, nearest first, not just its direct rectificative.
  refused_naming(billed_again, first + ", " + second);
  // Annulled from the last one up, each goes.
  for (const int64_t id :
       {r1_of_r1["invoice_id"].get<int64_t>(), r1["invoice_id"].get<int64_t>(), billed_again}) {
    EXPECT_EQ(svc->annul_invoice(id, {})["success"], true) << id;
  }
  // One annulment from the start of the test and three from the loop; the refused ones stored no
  // record.
  EXPECT_EQ(rows("invoice_type = 'ANUL'").size(), 4u);
  // Those of `rectified`, `billed_again` and the latter's R1. The one typed by hand left no row,
  // and annulled rectificatives keep their type.
  EXPECT_EQ(rows("invoice_type LIKE 'R%'").size(), 3u);
}

TEST_F(InvoiceRectificativeTest, TwoRectificativesOfOneInvoiceAtOnceIssueOnlyOne) {
  auto svc = service(false);
  const int64_t id = issue(*svc);
  json answers[4];
  std::vector<std::thread> threads;
  for (json& answer : answers) {
    // Each thread writes its own element of the array, so the answers need no lock; they are read
    // only after the joins.
    threads.emplace_back([&] { answer = svc->create_rectificative(id, "R1", {}); });
  }
  for (std::thread& t : threads) t.join();
  int issued = 0;
  for (const json& answer : answers) {
    if (answer["success"] == true) {
      ++issued;
    } else {
      // The losers must get the ordinary refusal, not a database or numbering error.
      EXPECT_EQ(answer["reason"], "already_cancelled") << answer.dump();
    }
  }
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(rows("invoice_type = 'R1'").size(), 1u);
}

TEST_F(InvoiceRectificativeTest, AFailedIssueTellsNoHook) {
  auto svc = service(false);
  auto hook = std::make_shared<RectifiedHook>();
  svc->set_collection_hook(hook);
  const int64_t id = issue(*svc, [](Invoice& i) { i.irpf_rate = 15.0; });
  // The service refuses a rate of 150 at issue, so it is put into the stored data afterwards; the
  // rectificative takes it over and fails its own check.
  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.irpf_rate', 150) WHERE id = ?",
      {id});
  const json result = svc->create_rectificative(id, "R1", {});
  EXPECT_EQ(result, (json{{"success", false},
                          {"error",
                           "Error creating invoice: The withholding rate must be between 0 and "
                           "100"}}));
  // The hook is told only of a rectificative that was issued, so a failure must leave the list
  // empty.
  EXPECT_EQ(hook->rectified, std::vector<int64_t>{});
}

}  // namespace
}  // namespace qv::services::invoice_test
