/*
 * Exercises correct_rejected_invoice, which replaces a record the AEAT rejected with a corrected
 * one under the same row and invoice number. The fixture issues an invoice and then writes a
 * rejection status straight into the store, so no answer from the agency is needed. The tests then
 * follow the correction through the stored row, the hash chain, the XML and PDF files and the
 * chain lock. The refusal tests compare the row before and after, because a refused correction
 * must change nothing.
 */
#include <nlohmann/json.hpp>
#include <thread>

#include "services/issuing/chain_lock_probe.h"
#include "services/issuing/invoice_test_fixture.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

// The success message for a service made with the default arguments of service(); tests that only
// look at refusals or at the ok flag do not use it.
constexpr const char* CORRECTED = "Factura corregida; se reenviará a la AEAT.";

class InvoiceCorrectionTest : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    // Invoices are issued in this mode, and a correction is accepted only in the mode the invoice
    // was issued in, so the tests must stay in it unless they check that refusal.
    set_mode("preproduction");
  }
  // Issues a fresh invoice, overwrites its AEAT status and returns its row id. Any status can be
  // passed, so the same helper also makes accepted invoices for the refusal cases. It uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  int64_t rejected_invoice(InvoiceService& svc, const std::string& status = "Rechazado: 1100") {
    Invoice invoice = invoice_for(SPANISH_NIF);
    invoice.recipient.email = "cliente@example.com";
    EXPECT_TRUE(svc.create_invoice(invoice, models::SystemInfo{}).success);
    store_->update_aeat_status(*invoice.db_id, status);
    return *invoice.db_id;
  }
};

TEST_F(InvoiceCorrectionTest, TheCorrectedRecordIsASubsanacionAtTheHeadOfTheChain) {
  auto svc = service();
  const int64_t id = rejected_invoice(*svc);
  const json before = row(id);
  std::vector<int64_t> emitted;
  // Set after the rejected invoice was issued, so the list collects only what the correction
  // emits.
  InvoiceService::set_on_emitted([&](const Invoice& record) { emitted.push_back(*record.db_id); });
  // The name and description are padded and must be stored trimmed, and the null town must end up
  // cleared. The email is not correctable here: the row has to keep the address the invoice was
  // issued with.
  const json changes = {
      {"recipient",
       {{"name", "  Cliente Corregido "}, {"town", nullptr}, {"email", "otro@example.com"}}},
      {"description", " Servicios de marzo "},
      {"issuer", {{"name", "ignored"}}}};
  const auto result =
      svc->correct_rejected_invoice(id, changes, models::SystemInfo{}, "es",
                                    {{"pay_link", {{"url", "https://pay"}}}, {"other", 1}});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, CORRECTED);
  EXPECT_EQ(emitted, std::vector<int64_t>{id});

  const json after = row(id);
  EXPECT_EQ(after["aeat_status"], "pending");
  EXPECT_EQ(after["recipient"]["name"], "Cliente Corregido");
  // The first half also covers a missing key, since value() then returns null. That matters
  // because operator[] on a const JSON object requires the key to exist, and the short circuit
  // keeps it from running when it does not.
  EXPECT_TRUE(after["recipient"].value("town", json()).is_null() ||
              after["recipient"]["town"] == "");
  EXPECT_EQ(after["recipient"]["email"], "cliente@example.com");
  EXPECT_EQ(after["description"], "Servicios de marzo");
  EXPECT_EQ(after["full_invoice_number"], before["full_invoice_number"]);
  // The rejected record is still the head: the corrected one names it as its predecessor.
  EXPECT_EQ(after["previous_hash"], before["hash_value"]);
  const std::string xml = xml_of(id);
  EXPECT_EQ(element_text(xml, "Subsanacion"), "S");
  EXPECT_EQ(element_text(xml, "RechazoPrevio"), "X");
  EXPECT_EQ(schema_errors(request_of(xml), "SuministroLR.xsd"), "");
  const std::string stem = std::string("Factura_") + SPANISH_NIF + "_A-000001";
  // The file on disk must match the stored XML exactly, so the rejected record's file has been
  // replaced under the same name.
  EXPECT_EQ(qv::testing::read_file(svc->aeat_xml_dir() / (stem + ".xml")), xml);
  EXPECT_EQ(after["pdf_path"], (svc->output_dir() / (stem + ".pdf")).string());
  // One rendering for the original issue and one for the correction.
  EXPECT_EQ(*renderer_.calls, 2);
  // The correction rewrites the existing row; it does not add a second invoice.
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
}

TEST_F(InvoiceCorrectionTest, TheCorrectedPdfGoesToTheInvoiceFolderNeverToAStoredPath) {
  auto svc = service();
  const int64_t id = rejected_invoice(*svc);
  const fs::path elsewhere = root() / "elsewhere" / "secure_config.pdf";
  // Puts a path outside the invoice folder into the row, to show that the correction works out its
  // own target and does not write where the row points.
  sql("UPDATE invoices SET pdf_path = ? WHERE id = ?", {elsewhere.string(), id});
  ASSERT_TRUE(svc->correct_rejected_invoice(id, json::object(), {}).ok);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(
      row(id)["pdf_path"],
      (svc->output_dir() / (std::string("Factura_") + SPANISH_NIF + "_A-000001.pdf")).string());

  // A rendering failure still names the invoice folder's PDF and requeues the record.
  const int64_t second = rejected_invoice(*svc, "Incorrecto");
  // Read after issuing and before the correction, while the renderer still works, so it holds the
  // path the row must keep when rendering fails. "Incorrecto" is also a status that can be
  // corrected.
  const std::string stored_pdf = row(second)["pdf_path"];
  *renderer_.fail_with = "renderer gone";
  ASSERT_TRUE(svc->correct_rejected_invoice(second, json::object(), {}).ok);
  EXPECT_EQ(row(second)["pdf_path"], stored_pdf);
  EXPECT_EQ(row(second)["aeat_status"], "pending");
  EXPECT_TRUE(logged("Corrected PDF not rendered: renderer gone"));
}

// The callback runs inside the renderer and looks at the store from there. By then the corrected
// row must already be saved as pending, the chain lock must be free, and one pending note must
// stand for the unfinished files. After the call the note and any leftovers must be gone.
TEST_F(InvoiceCorrectionTest, TheCorrectedDocumentsRenderUnlockedFromTheStoredRecord) {
  auto svc = service();
  const int64_t id = rejected_invoice(*svc);
  std::vector<json> seen_at_render;
  *renderer_.then = [&] {
    seen_at_render.push_back(row(id)["aeat_status"]);
    EXPECT_TRUE(chain_lock_free_for_others(store_->db_path())) << "the lock was held";
    EXPECT_EQ(invoice_files::pending_notes(svc->output_dir()).size(), 1u);
  };
  ASSERT_TRUE(svc->correct_rejected_invoice(id, {{"description", "Corregida"}}, {}).ok);
  // Exactly one entry: the correction renders once, and the callback was installed after the
  // original was issued.
  EXPECT_EQ(seen_at_render, std::vector<json>{"pending"});
  EXPECT_EQ(invoice_files::pending_notes(svc->output_dir()), std::vector<fs::path>{});
  EXPECT_EQ(leftovers(svc->output_dir()), std::vector<std::string>{});
}

TEST_F(InvoiceCorrectionTest, RefusalsLeaveTheRecordAsItWas) {
  auto svc = service(false);
  // Accepted with errors still counts as accepted, so this record is refused just like the plainly
  // correct one.
  const int64_t accepted = rejected_invoice(*svc, "AceptadoConErrores");
  const int64_t correct = rejected_invoice(*svc, "Correcto");
  const int64_t rejected = rejected_invoice(*svc);
  // Marked last: a row taken out of this store's chain leaves its number free again.
  const int64_t mirrored = rejected_invoice(*svc);
  sql("UPDATE invoices SET origin_device_id = 'x' WHERE id = ?", {mirrored});
  const struct {
    std::string name;
    int64_t id;
    json changes;
    std::string mode;
    std::string message;
  } cases[] = {
      {"missing", 999, json::object(), "preproduction", "Factura no encontrada."},
      {"mirrored", mirrored, json::object(), "preproduction",
       "La factura pertenece a otra tienda."},
      {"accepted with errors", accepted, json::object(), "preproduction",
       "Solo se pueden corregir facturas rechazadas por la AEAT."},
      {"accepted", correct, json::object(), "preproduction",
       "Solo se pueden corregir facturas rechazadas por la AEAT."},
      {"local mode", rejected, json::object(), "local_compliance",
       "La factura se emitió en otro entorno VERI*FACTU; cambie a ese entorno para corregirla."},
      {"other sending mode", rejected, json::object(), "production",
       "La factura se emitió en otro entorno VERI*FACTU; cambie a ese entorno para corregirla."},
      {"bad tax ID",
       rejected,
       {{"recipient", {{"nif", "12345678A"}}}},
       "preproduction",
       "NIF del destinatario no válido: 12345678A"},
      {"foreign identifier",
       rejected,
       {{"recipient", {{"nif", "DE123"}, {"id_type", "02"}, {"id_country", "FR"}}}},
       "preproduction",
       "Un NIF-IVA empieza por el código de su país: DE123 no empieza por FR."},
  };
  for (const auto& c : cases) {
    // Set for each case, because the invoices were issued in preproduction: both the local mode
    // and the production mode must be refused for the same rejected invoice.
    set_mode(c.mode);
    const json before = row(c.id);
    const auto result = svc->correct_rejected_invoice(c.id, c.changes, {});
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    // Also holds for the two recipient cases, so the changes are checked before anything is saved.
    EXPECT_EQ(row(c.id), before) << c.name;
  }
}

// A correction replaces the record file of its rejected record only while the file holds a
// record of this invoice that the store keeps: a file under its name with a fingerprint this
// store does not know, or none, is another record's, and the correction is refused.
TEST_F(InvoiceCorrectionTest, ARecordFileHoldingAnotherRecordRefusesTheCorrection) {
  auto svc = service(false);
  const int64_t id = rejected_invoice(*svc);
  const fs::path xml =
      svc->aeat_xml_dir() / (std::string("Factura_") + SPANISH_NIF + "_A-000001.xml");
  std::string earlier = xml_of(id);
  const std::string own = row(id)["hash_value"];
  // Swaps the fingerprint for another of the same length, 64 characters. The file stays a record
  // of invoice A-000001 but carries a fingerprint the store has never seen.
  earlier.replace(earlier.find(own), own.size(), std::string(64, 'E'));
  // The first text holds no fingerprint at all, the second an unknown one; both must survive the
  // refused correction byte for byte.
  for (const std::string& other : {std::string("an earlier store's record"), earlier}) {
    qv::testing::write_file(xml, other);
    const json before = row(id);
    const auto result = svc->correct_rejected_invoice(id, json::object(), {});
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.message, HasSubstr(xml.string() + " already holds the file of another "
                                                         "record numbered A-000001"));
    EXPECT_EQ(row(id), before);
    EXPECT_EQ(qv::testing::read_file(xml), other);
  }
}

// A rejected rectificative stands again once corrected: when the invoice it rectifies was
// annulled meanwhile (the rejected record took nothing back), the correction is refused, or the
// invoice would be both annulled and rectified.
TEST_F(InvoiceCorrectionTest, ARejectedRectificativeOfAnInvoiceAnnulledSinceIsNotCorrected) {
  auto svc = service(false);
  Invoice original = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(original, models::SystemInfo{}).success);
  const json r1 = svc->create_rectificative(*original.db_id, "R1", {});
  ASSERT_EQ(r1["success"], true) << r1.dump();
  const int64_t rectificative = r1["invoice_id"].get<int64_t>();
  // The order matters here: with its rectificative marked as rejected, the original can be
  // annulled, and that annulment is what blocks the later correction.
  store_->update_aeat_status(rectificative, "Rechazado: 1100");
  ASSERT_EQ(svc->annul_invoice(*original.db_id, {})["success"], true);

  const json before = row(rectificative);
  const auto result = svc->correct_rejected_invoice(rectificative, json::object(), {});
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.message, HasSubstr("está anulada: no admite rectificativas"));
  EXPECT_EQ(row(rectificative), before);
  // The refusal must leave the annulment of the original in place too.
  EXPECT_EQ(row(*original.db_id)["annulled"], true);
}

// Four threads correct the same record through one service. The first to get through sets the
// status back to pending, so the others no longer find a rejected record and get the ordinary
// refusal.
TEST_F(InvoiceCorrectionTest, TwoCorrectionsOfOneRecordAtOnceReplaceItOnce) {
  auto svc = service(false);
  const int64_t id = rejected_invoice(*svc);
  CorrectionResult answers[4];
  std::vector<std::thread> threads;
  for (CorrectionResult& answer : answers) {
    // The captured name is itself a reference to an array element, so each thread writes its own
    // slot even after the loop has moved on. The joins below come before the results are read, so
    // no lock is needed.
    threads.emplace_back([&] { answer = svc->correct_rejected_invoice(id, json::object(), {}); });
  }
  for (std::thread& t : threads) t.join();
  int corrected = 0;
  for (const CorrectionResult& answer : answers) {
    if (answer.ok) {
      ++corrected;
    } else {
      EXPECT_EQ(answer.message, "Solo se pueden corregir facturas rechazadas por la AEAT.");
    }
  }
  EXPECT_EQ(corrected, 1);
  // The replaced record is kept in its own table; a single row there shows that the losing threads
  // did not archive it again.
  utils::sqlite::Connection conn = store_->get_connection();
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM superseded_records"), 1);
}

}  // namespace
}  // namespace qv::services::invoice_test
