/*
 * Checks what InvoiceService sets up when it is built (its QR service, renderer and folders) and
 * the operations around a record: chain queries, the signature note and the signing of a PDF in
 * place. Each test uses the fixture's store and data folder, then changes the mode, certificate or
 * rows and compares the answers. The order of steps matters, since a setting stays in force for
 * the rest of its test.
 */
#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"
#include "services/verifactu/qr_service.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

class InvoiceServiceTest : public InvoiceTest {};

TEST_F(InvoiceServiceTest, TheQrServiceFollowsTheModeReadAtConstruction) {
  const struct {
    std::optional<std::string> mode;
    bool built;
    bool production;
  } cases[] = {{std::nullopt, true, true},     {"local_compliance", true, true},
               {"preproduction", true, false}, {"production", true, true},
               {"disabled", false, false},     {"anything", true, true}};
  // The case without a mode has to come first, because a mode once set stays for the later cases.
  // Only preproduction gives a QR service that is not for production; an unknown mode is treated
  // like production, and disabled builds none.
  for (const auto& c : cases) {
    if (c.mode) set_mode(*c.mode);
    auto svc = service(false);
    // An assertion that stops the test, so the pointer is not followed when the service is
    // unexpectedly missing.
    ASSERT_EQ(svc->qr_service() != nullptr, c.built) << c.mode.value_or("missing");
    if (c.built) {
      EXPECT_EQ(svc->qr_service()->use_production(), c.production);
    }
  }
  // The renderer factory is handed the service's own QR service.
  set_mode("preproduction");
  std::shared_ptr<const QRService> handed;
  InvoiceService::Options options;
  // Runs during construction and may return no renderer; what counts is that the pointer received
  // is the same object the service exposes.
  options.make_renderer = [&](std::shared_ptr<const QRService> qr) -> InvoiceRenderer {
    handed = qr;
    return nullptr;
  };
  InvoiceService svc(store_, {}, std::move(options));
  EXPECT_EQ(handed, svc.qr_service());
}

TEST_F(InvoiceServiceTest, FoldersAreTheDataFoldersInvoicesOrTheOneGiven) {
  auto first = service(false);
  // A second service on the same data folder has to accept the directories the first one made.
  auto second = service(false);
  EXPECT_EQ(first->output_dir(), data_dir() / "data" / "invoices");
  for (const fs::path& records : {first->local_xml_dir(), first->aeat_xml_dir()}) {
    EXPECT_TRUE(fs::is_directory(records)) << records;
    // Exactly owner_all: any access for group or others fails the comparison.
    EXPECT_EQ(fs::status(records).permissions(), fs::perms::owner_all) << records;
  }
  EXPECT_EQ(second->aeat_xml_dir(), data_dir() / "data" / "invoices" / "aeat_xml");
  InvoiceService own(store_, root() / "own" / "docs");
  EXPECT_TRUE(fs::is_directory(root() / "own" / "docs" / "local_xml"));
  // A plain file where a parent folder is needed makes the folders impossible to create, and the
  // constructor must report it by throwing.
  qv::testing::write_file(root() / "blocked", "a file");
  EXPECT_THROW(InvoiceService(store_, root() / "blocked" / "docs"), std::exception);
}

TEST_F(InvoiceServiceTest, ChainQueriesAnswerWhatTheStoreHolds) {
  auto svc = service(false);
  // With nothing stored the last hash is empty and the chain counts as intact.
  EXPECT_EQ(svc->get_last_invoice_hash(), "");
  EXPECT_TRUE(svc->verify_chain_integrity());
  store_->seed_chain_head(SPANISH_NIF, "Emisora", "production", "A-000009", "01-03-2025",
                          std::string(64, 'c'));
  // A seeded head counts as the issuer's last record, and its hash comes back in upper case.
  EXPECT_EQ(svc->get_last_invoice_hash(SPANISH_NIF), std::string(64, 'C'));
  Invoice invoice = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success);
  const std::string own = svc->get_last_invoice_hash();
  EXPECT_EQ(own, rows().back()[4]);
  // Once the row belongs to another device, the query without an issuer no longer returns its
  // hash.
  sql("UPDATE invoices SET origin_device_id = 'other' WHERE id = ?", {*invoice.db_id});
  EXPECT_NE(svc->get_last_invoice_hash(), own);
  // Nothing installed: notifying runs nothing and logs nothing.
  InvoiceService::notify_emitted(invoice);
  EXPECT_FALSE(logged("on_emitted"));
}

TEST_F(InvoiceServiceTest, TheSignatureNoteNamesTheKeyOfASignedRecordOnly) {
  Invoice invoice = invoice_for(SPANISH_NIF);
  // Has to run before use_certificate, while there is no credential to name.
  InvoiceService::set_signature_note(invoice, "<ds:Signature/>", "ABCD");
  EXPECT_TRUE(invoice.signature_note.is_null());  // no credential
  const std::string pem = qv::testing::read_file(use_certificate());
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::size_t from = pem.find(begin) + begin.size();
  // Puts the base64 body of the configured certificate, without its BEGIN and END lines, into the
  // record, so that the signature is recognised as made with the current key.
  const std::string signed_record = "<ds:Signature><ds:X509Certificate>" +
                                    pem.substr(from, pem.find("-----END", from) - from) +
                                    "</ds:X509Certificate></ds:Signature>";
  InvoiceService::set_signature_note(invoice, "<sum1:RegistroAlta/>", "ABCD");
  EXPECT_TRUE(invoice.signature_note.is_null());  // unsigned record
  InvoiceService::set_signature_note(invoice, std::nullopt, "ABCD");
  EXPECT_TRUE(invoice.signature_note.is_null());
  InvoiceService::set_signature_note(invoice, "<ds:Signature/>", "ABCD");
  EXPECT_TRUE(invoice.signature_note.is_null());  // signed by another key
  // An empty hash does not prevent the note: the matching certificate is enough, and the hash is
  // kept as given.
  InvoiceService::set_signature_note(invoice, signed_record, "");
  EXPECT_EQ(invoice.signature_note["hash"], "");
  EXPECT_EQ(invoice.signature_note["key"].get<std::string>().size(), 19u);
  // An unreadable credential gives no note and no error.
  config::SecureConfig().set_certificate_password("wrong");
  // A new invoice, because the earlier one already carries a note and could not show that none was
  // set.
  Invoice other = invoice_for(SPANISH_NIF);
  InvoiceService::set_signature_note(other, signed_record, "ABCD");
  EXPECT_TRUE(other.signature_note.is_null());
}

TEST_F(InvoiceServiceTest, PadesSigningReplacesThePdfOnlyWithACompleteSignedCopy) {
  auto svc = service(false);
  const fs::path pdf = root() / "Factura.pdf";
  // Must be the very name the service uses for its temporary copy, or the checks on the symbolic
  // link would prove nothing.
  const fs::path temp = root() / "Factura.pdf.pades_tmp";
  fs::copy_file(fixture("one_page.pdf"), pdf);
  const std::string unsigned_pdf = qv::testing::read_file(pdf);

  EXPECT_FALSE(svc->pades_sign_pdf_in_place(root() / "missing.pdf", SPANISH_NIF));
  EXPECT_FALSE(svc->pades_sign_pdf_in_place(pdf, SPANISH_NIF));
  EXPECT_TRUE(logged("PAdES sign skipped: no certificate configured"));
  EXPECT_FALSE(fs::exists(temp));

  use_certificate();
  // Something already holding the temporary name is neither followed nor removed.
  fs::create_symlink(root() / "target.pdf", temp);
  EXPECT_FALSE(svc->pades_sign_pdf_in_place(pdf, SPANISH_NIF));
  EXPECT_TRUE(fs::is_symlink(temp));
  // Writing through the link would have created its target.
  EXPECT_FALSE(fs::exists(root() / "target.pdf"));
  EXPECT_EQ(qv::testing::read_file(pdf), unsigned_pdf);
  // The name has to be free again before signing can succeed.
  fs::remove(temp);

  config::SecureConfig().set("pdf_visual_signature", true);
  // The service was built before the certificate and the visual signature were configured, so it
  // must read both when it signs.
  ASSERT_TRUE(svc->pades_sign_pdf_in_place(pdf, SPANISH_NIF));
  EXPECT_FALSE(fs::exists(temp));
  const auto pdfsig = qv::testing::run_command("pdfsig '" + pdf.string() + "' 2>&1");
  EXPECT_THAT(pdfsig.output, HasSubstr("Signature is Valid."));
  // The signature has to cover the whole file, not just be valid for a part of it.
  EXPECT_THAT(pdfsig.output, HasSubstr("Total document signed"));
}

}  // namespace
}  // namespace qv::services::invoice_test
