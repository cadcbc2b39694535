#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "services/mail/email_service.h"
#include "services/mail/smtp_stand_in.h"
#include "services/sales/contract_service.h"
#include "services/signing/signature_service.h"
#include "services/signing/test_certificates.h"
#include "services/store/storage_service.h"
#include "support/pdf_tools.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using qv::testing::run_command;
using smtp_testing::SmtpStandIn;

// Each test gets its own store, certificate and source PDF under root(). No mail sender is set
// here, so a test that sends must call set_email first, and others can check the answer given
// without one.
class ContractServiceTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_shared<StorageService>();
    qv::testing::CertSpec spec;
    // The common name holds an accent and a tax-style number after a hyphen, so signing is
    // exercised with a subject that is not plain ASCII.
    spec.subject = {{"CN", "Ana Pérez - 12345678Z"}};
    cert_path_ = qv::testing::write_test_p12(root() / "signer.p12", "clave", spec).string();
    // The signer asks this callback for its certificate instead of holding a path. The lambda
    // captures the fixture, so cert_path_ must be set before the first signature and the signer
    // must not be used after the fixture is gone.
    signer_ = std::make_shared<SignatureService>(certificates_, [this] {
      return config::CertificatePair{cert_path_, "clave"};
    });
    service_ = std::make_unique<ContractService>(store_, signer_);
    source_ = root() / "upload.pdf";
    // The tests work on a copy, so signing, comparing and reading its times never touch the shared
    // fixture file.
    fs::copy_file(fs::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf", source_);
  }

  std::shared_ptr<EmailService> mailer(const SmtpStandIn& server) const {
    return smtp_testing::sender_for(server);
  }

  // Creates a draft from source_ and answers its id. gtest's ASSERT macros need a function
  // returning void, so a failed creation is recorded with EXPECT and answered as 0.
  int64_t created(const std::string& title = "Alquiler") {
    const ContractAnswer made =
        service_->create_contract(title, "Bar Pepe", "pepe@example.com", source_.string());
    EXPECT_TRUE(made.contract) << made.message;
    return made.contract ? *made.contract->id : 0;
  }
  // Reads the row afresh from the store, so a test sees what a step saved and not what it
  // answered. The id must exist: the optional is dereferenced unchecked.
  models::Contract contract(int64_t id) const { return *service_->get_contract(id); }

  // pdfsig's verdict: the number of signatures, each "valid" or not, and their reasons.
  struct Signatures {
    int count = 0;
    int valid = 0;
    std::string output;
  };
  static Signatures pdfsig(const fs::path& pdf) {
    Signatures out;
    // Standard error is joined to the output, so a failing expectation that prints it also shows
    // pdfsig's complaints.
    out.output = run_command("pdfsig " + qv::testing::quoted(pdf) + " 2>&1").output;
    // The search resumes one byte after the last match, so "Signature #1" and "Signature #2" count
    // as two.
    for (size_t at = out.output.find("Signature #"); at != std::string::npos;
         at = out.output.find("Signature #", at + 1)) {
      ++out.count;
    }
    // Valid signatures are counted apart from the total: a second signature that broke the first
    // would give count 2 and valid 1.
    for (size_t at = out.output.find("Signature is Valid."); at != std::string::npos;
         at = out.output.find("Signature is Valid.", at + 1)) {
      ++out.valid;
    }
    return out;
  }
  // `prefix` is a byte prefix of `file` (an incremental update keeps what was signed before).
  static bool byte_prefix(const fs::path& prefix, const fs::path& file) {
    // cmp reads no further than the size of `prefix`: with 1000 bytes against 1500, the last 500
    // are ignored. If `file` is the shorter one, cmp meets its end early and answers non-zero, so
    // the result is false.
    return run_command("cmp -n " + std::to_string(fs::file_size(prefix)) + " " +
                       qv::testing::quoted(prefix) + " " + qv::testing::quoted(file))
               .status == 0;
  }

  std::shared_ptr<StorageService> store_;
  CertificateService certificates_;
  std::string cert_path_;
  std::shared_ptr<SignatureService> signer_;
  // Members are destroyed in reverse order, so the service and the fixture's hold on the signer go
  // before cert_path_ and certificates_, which signing relies on.
  std::unique_ptr<ContractService> service_;
  fs::path source_;
};

TEST_F(ContractServiceTest, SafeTitlesKeepLettersNumbersHyphensSpacesAndUnderscores) {
  // Other characters are dropped, not replaced, so "Alquiler/2025" becomes "Alquiler2025". Outer
  // blanks go before the cut to 50 characters: 49 letters plus " bbb" keep the blank as the
  // fiftieth, and it is not trimmed again. A title can end up empty, and one made of path parts
  // loses its dots and slashes.
  const std::pair<std::string, std::string> cases[] = {
      {"Contrato: Alquiler/2025 (anexo)", "Contrato Alquiler2025 anexo"},
      {"  Año ñandú  ", "Año ñandú"},
      {std::string(60, 'a'), std::string(50, 'a')},
      {std::string(49, 'a') + " bbb", std::string(49, 'a') + " "},
      {"a\tb", "ab"},
      {"????", ""},
      {"x²½-_ 漢字", "x²½-_ 漢字"},
      {"../../etc", "etc"},
  };
  for (const auto& [title, safe] : cases) EXPECT_EQ(contract_service::safe_title(title), safe);
  // The folder is dropped and the marker at the end of the stem is swapped, the extension staying:
  // "1_a_original" becomes "1_a_signed".
  EXPECT_EQ(contract_service::derived_name("/c/1_a_original.pdf", "_original", "_signed"),
            "1_a_signed.pdf");
  // A name without the marker never becomes its source's name.
  EXPECT_EQ(contract_service::derived_name("/c/plain.pdf", "_original", "_signed"),
            "plain_signed.pdf");
}

TEST_F(ContractServiceTest, CreationCopiesTheSourceUnderATimestampedName) {
  // The source's times are read before the copy is made, to compare with the copy's afterwards.
  struct stat before {};
  ::stat(source_.c_str(), &before);
  // The clock stays fixed until the test ends, so the two later creations fall in the same second
  // and must clash with the first name. The instant is given in UTC while names use local time, so
  // the hour is not asserted.
  const utils::ScopedFakeClock clock(sys_days{2026y / March / 9d} + 14h + 5min + 7s);
  const ContractAnswer made = service_->create_contract("  Año ñandú  ", " Bar Pepe ", " pepe@x ",
                                                        source_.string(), "nota");
  ASSERT_TRUE(made.contract) << made.message;
  EXPECT_EQ(made.message, "Contract created successfully");
  const fs::path copy = made.contract->pdf_path;
  EXPECT_EQ(copy.parent_path(), service_->contracts_dir());
  EXPECT_EQ(made.contract->title, "Año ñandú");
  EXPECT_EQ(made.contract->counterparty_email, "pepe@x");
  EXPECT_EQ(made.contract->notes, "nota");
  EXPECT_EQ(made.contract->status, models::ContractStatus::DRAFT);
  // cmp answers 0 only for identical files, so the copy is byte for byte the source.
  EXPECT_EQ(
      run_command("cmp " + qv::testing::quoted(source_) + " " + qv::testing::quoted(copy)).status,
      0);
  struct stat after {};
  ::stat(copy.c_str(), &after);
  // Seconds and nanoseconds are both compared, so a copy that kept its time rounded to the second
  // would fail.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Names taken within the same second get a counter; the first file is never replaced.
  const int64_t second = created("Año ñandú");
  const int64_t third = created("Año ñandú");
  // The stem leaves out ".pdf", because the counter goes between the marker and the extension, as
  // in "_original_2.pdf".
  const std::string name = copy.stem().string();
  EXPECT_TRUE(name.starts_with("20260309_")) << name;  // the local time, to the second
  // Lengths are in bytes, with ñ counting two on both sides. Together with the start and the end
  // checked here, this leaves just the time's digits open.
  EXPECT_EQ(name.size(), std::string("20260309_140507_Año ñandú_original").size());
  EXPECT_TRUE(name.ends_with("_Año ñandú_original")) << name;
  // The first file has no number and the counter starts at 2, so the third contract gets 3.
  EXPECT_EQ(fs::path(contract(second).pdf_path).filename(), name + "_2.pdf");
  EXPECT_EQ(fs::path(contract(third).pdf_path).filename(), name + "_3.pdf");
  EXPECT_EQ(copy.filename(), name + ".pdf");
}

TEST_F(ContractServiceTest, CreationAndImportRefuseBadSourcesBeforeWriting) {
  // Opening a pipe for reading blocks until someone writes to it. The service has to refuse it by
  // its file type; if it tried to read it, this test would hang.
  const fs::path fifo = root() / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The name ends in .pdf but the content does not, so the extension alone must not be enough.
  const fs::path text = root() / "notes.pdf";
  qv::testing::write_file(text, "hello");
  struct Case {
    std::string title, name, email, path, message;
  };
  const std::string missing = (root() / "missing.pdf").string();
  // The first case is wrong in every field, yet the answer is about the file: a missing source is
  // reported before blank fields. Titles, names and addresses made of blanks count as empty. The
  // last case is a folder, which exists but is no PDF.
  const Case cases[] = {
      {"", "", "", missing, "PDF file not found: " + missing},
      {"  ", "B", "b@x", source_.string(), "Contract title is required"},
      {"T", " ", "b@x", source_.string(), "Counterparty name is required"},
      {"T", "B", "   ", source_.string(), "Counterparty email is required"},
      {"T", "B", "b@x", fifo.string(), "Not a PDF file: " + fifo.string()},
      {"T", "B", "b@x", text.string(), "Not a PDF file: " + text.string()},
      {"T", "B", "b@x", root().string(), "Not a PDF file: " + root().string()},
  };
  for (const Case& c : cases) {
    const ContractAnswer made = service_->create_contract(c.title, c.name, c.email, c.path);
    EXPECT_FALSE(made.contract);
    EXPECT_EQ(made.message, c.message);
  }
  // An unsigned PDF is not a received contract.
  EXPECT_EQ(service_->import_received_contract("T", "B", "", source_.string()).message,
            "The received PDF has no digital signatures. Use 'New Contract' instead.");
  EXPECT_EQ(service_->import_received_contract("T", "B", "", fifo.string()).message,
            "Not a PDF file: " + fifo.string());
  EXPECT_TRUE(service_->get_all_contracts().empty());
  // No refusal may leave a row or a partial copy behind. is_empty throws on a missing path, so the
  // contracts folder itself must exist by now.
  EXPECT_TRUE(fs::is_empty(service_->contracts_dir()));
}

// The steps share one contract, and refused calls are placed between the good ones to show that a
// refusal does not move its status.
TEST_F(ContractServiceTest, TheOutgoingRoadSignsMailsAndCompletes) {
  SmtpStandIn server("starttls");
  const int64_t id = created("Alquiler local");
  // The contract is still an unsigned draft, yet the answer is about mail: the missing sender is
  // reported before the status.
  EXPECT_EQ(service_->send_contract(id).message, "Email service not configured");
  EXPECT_EQ(service_->mark_completed(id, source_.string()).message,
            "Contract cannot be completed in current status: Borrador");

  const ContractStep signed_ = service_->sign_contract(id);
  ASSERT_TRUE(signed_.ok) << signed_.message;
  // The row is read again after signing because the signed path and the new status are needed
  // below.
  const models::Contract after_sign = contract(id);
  const fs::path signed_pdf = *after_sign.signed_pdf_path;
  EXPECT_TRUE(signed_pdf.filename().string().ends_with("_Alquiler local_signed.pdf"));
  const Signatures one = pdfsig(signed_pdf);
  EXPECT_EQ(one.count, 1) << one.output;
  EXPECT_EQ(one.valid, 1) << one.output;
  // pdfsig does not print the reason; the signature's own dictionary holds it.
  EXPECT_EQ(signer_->verify_signature(signed_pdf.string())["signatures"][0]["reason"],
            "Firma de contrato");
  EXPECT_TRUE(byte_prefix(after_sign.pdf_path, signed_pdf));
  EXPECT_TRUE(qv::testing::qpdf_check_passes(signed_pdf));
  // The expected text is built from the row as signed, so the second attempt must be refused
  // because of the new status.
  EXPECT_EQ(service_->sign_contract(id).message,
            "Contract cannot be signed in current status: " + after_sign.status_display());

  // The sender is set on a service already in use, and takes effect for the next send.
  service_->set_email(mailer(server));
  // With both arguments empty the mail goes to the address stored with the contract and carries
  // the default Spanish subject and text checked below.
  const ContractStep sent = service_->send_contract(id, "", "");
  ASSERT_TRUE(sent.ok) << sent.message;
  EXPECT_EQ(sent.message, "Contract sent to pepe@example.com");
  ASSERT_EQ(server.received(), 1);
  // Python's parser decodes the headers and parts on its own, so a mistake in how the mail was
  // encoded is not hidden by the same code reading it back.
  const json mail = smtp_testing::parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(mail["subject"], "Contrato para firma: Alquiler local");
  EXPECT_EQ(mail["to"].get<std::string>().find("pepe@example.com") != std::string::npos, true);
  bool attached = false;
  for (const json& part : mail["parts"]) {
    // The attachment must bear the signed file's name, which tells it from the unsigned original.
    if (part["filename"] == signed_pdf.filename().string()) attached = true;
    if (part["type"] == "text/plain") {
      EXPECT_NE(part["payload"].get<std::string>().find(
                    "Adjunto el contrato \"Alquiler local\" firmado digitalmente"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(attached) << mail.dump();
  EXPECT_EQ(contract(id).status, models::ContractStatus::SENT);

  // The counterparty's copy must be a PDF; their signature added, it closes the contract.
  const fs::path text = root() / "back.pdf";
  qv::testing::write_file(text, "not a pdf");
  // The refused copy leaves the contract as it was: the same contract is completed with a good
  // copy a few lines on.
  EXPECT_EQ(service_->mark_completed(id, text.string()).message,
            "Not a PDF file: " + text.string());
  const fs::path returned = root() / "returned.pdf";
  // The counterparty is played by the same signer, which signs on top of the signed PDF. The
  // returned file therefore holds two signatures.
  ASSERT_TRUE(signer_->sign_pdf(signed_pdf.string(), returned.string(), "Contraparte").ok);
  const ContractStep done = service_->mark_completed(id, returned.string());
  ASSERT_TRUE(done.ok) << done.message;
  const fs::path final_pdf = *contract(id).final_pdf_path;
  EXPECT_NE(final_pdf.filename().string().find("_Alquiler local_final_"), std::string::npos);
  // Both must be valid, so the second signature and the copy into the folder left the first
  // intact.
  EXPECT_EQ(pdfsig(final_pdf).valid, 2);

  const ContractStep back = service_->send_back_contract(id);
  ASSERT_TRUE(back.ok) << back.message;
  EXPECT_EQ(server.received(), 2);
  const json report = service_->verify_contract_signatures(id);
  // The report has one entry per stage: the signed PDF keeps its single signature while the final
  // one has both.
  EXPECT_EQ(report["signed"]["signature_count"], 1);
  EXPECT_EQ(report["final"]["signature_count"], 2);
  EXPECT_EQ(service_->delete_contract(id).message, "Only draft contracts can be deleted");
}

TEST_F(ContractServiceTest, AReceivedContractIsCountersigned) {
  const fs::path received = root() / "theirs.pdf";
  // Both parties sign with the same certificate here, so the reason text is what tells the two
  // signatures apart.
  ASSERT_TRUE(signer_->sign_pdf(source_.string(), received.string(), "Firma de la otra parte").ok);
  const ContractAnswer imported =
      service_->import_received_contract("Suministro", "Proveedor", "", received.string());
  ASSERT_TRUE(imported.contract) << imported.message;
  EXPECT_EQ(imported.message, "Contract imported with 1 existing signature(s)");
  const int64_t id = *imported.contract->id;
  // An imported file is already signed, so the row names one file both as the original and as the
  // signed copy.
  EXPECT_EQ(imported.contract->signed_pdf_path, imported.contract->pdf_path);
  EXPECT_TRUE(imported.contract->pdf_path.ends_with("_Suministro_received.pdf"));
  // Although the row names that file twice, the report holds one entry until a final copy exists.
  EXPECT_EQ(service_->verify_contract_signatures(id).size(), 1);

  const ContractStep countersigned = service_->counter_sign_contract(id);
  ASSERT_TRUE(countersigned.ok) << countersigned.message;
  const models::Contract done = contract(id);
  EXPECT_EQ(done.status, models::ContractStatus::FULLY_SIGNED);
  const fs::path final_pdf = *done.final_pdf_path;
  EXPECT_NE(final_pdf.filename().string().find("_Suministro_countersigned_"), std::string::npos);
  const Signatures two = pdfsig(final_pdf);
  EXPECT_EQ(two.count, 2) << two.output;
  EXPECT_EQ(two.valid, 2) << two.output;
  // Signatures are listed in the order they were made, so index 1 is the countersignature.
  EXPECT_EQ(signer_->verify_signature(final_pdf.string())["signatures"][1]["reason"],
            "Contrafirma de contrato");
  // The received bytes stay whole at the start of the final file; rewriting them would break the
  // other party's signature.
  EXPECT_TRUE(byte_prefix(done.pdf_path, final_pdf));
  EXPECT_EQ(service_->counter_sign_contract(id).message,
            "Contract cannot be counter-signed in current status: " + done.status_display());
  // Sending back needs a mail sender; the counterparty address then is the sender's business.
  EXPECT_EQ(service_->send_back_contract(id).message, "Email service not configured");
}

// Damaged counterparty PDFs through the whole road: refused at import with the reason, and a
// stored contract whose file is damaged answers its reason at verification and countersigning.
TEST_F(ContractServiceTest, DamagedReceivedPdfsAnswerTheirReason) {
  const fs::path received = root() / "theirs.pdf";
  ASSERT_TRUE(signer_->sign_pdf(source_.string(), received.string(), "Firma de la otra parte").ok);
  const ContractAnswer imported =
      service_->import_received_contract("Suministro", "Proveedor", "", received.string());
  ASSERT_TRUE(imported.contract) << imported.message;
  const int64_t id = *imported.contract->id;
  const std::string too_deep = "the PDF is too deeply nested";
  // How each answer must begin for one damaged file. The beginning is compared, so a message may
  // go on with further detail.
  struct Expected {
    std::string import;
    std::string verify;
    std::string countersign;
  };
  // Damaged files that a strict second reading refuses before the library reads them.
  const std::string damaged_text = "the PDF is damaged";
  const Expected refused_as_damaged = {
      "The received PDF cannot be read: The PDF could not be read: " + damaged_text,
      "The PDF could not be read: " + damaged_text, "Error signing PDF: " + damaged_text};
  const Expected expected[] = {
      refused_as_damaged,
      {"The received PDF cannot be read: The PDF could not be read: " + too_deep,
       "The PDF could not be read: " + too_deep, "Error signing PDF: " + too_deep},
      refused_as_damaged,
  };
  const std::vector<qv::testing::DamagedPdf> damaged = qv::testing::damaged_pdfs();
  // Expectations are paired with the damaged files by index. A different count has to stop the
  // test here, before the loop reads past the array.
  ASSERT_EQ(damaged.size(), std::size(expected));
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const std::string& name = damaged[i].name;
    const fs::path path = root() / ("damaged" + std::to_string(i) + ".pdf");
    qv::testing::write_file(path, damaged[i].bytes);
    const ContractAnswer refused =
        service_->import_received_contract("Roto", "Proveedor", "", path.string());
    EXPECT_FALSE(refused.contract) << name;
    EXPECT_THAT(refused.message, ::testing::StartsWith(expected[i].import)) << name;

    // Placed damaged: the row keeps the damaged bytes' hash.
    qv::testing::write_file(imported.contract->pdf_path, damaged[i].bytes);
    // The stored hash is changed along with the file. Otherwise the service would take the bytes
    // for another file and set it aside, and the damage would never be reached. The status is
    // written as it already was.
    store_->update_contract_status(id, "received",
                                   {{"signed_pdf_sha256", utils::sha256_hex(damaged[i].bytes)}});
    const json report = service_->verify_contract_signatures(id);
    // The reason comes inside the report's entry for the signed PDF, so damage is an answer and
    // not an exception.
    EXPECT_THAT(report["signed"]["error"].get<std::string>(),
                ::testing::StartsWith(expected[i].verify))
        << name;
    const ContractStep step = service_->counter_sign_contract(id);
    EXPECT_FALSE(step.ok) << name;
    EXPECT_THAT(step.message, ::testing::StartsWith(expected[i].countersign)) << name;
    // A failed countersigning must leave the contract received; the next round uses the same row
    // again.
    EXPECT_EQ(contract(id).status, models::ContractStatus::RECEIVED) << name;
  }
  // One row remains, the sound import made at the start: none of the damaged imports was stored.
  EXPECT_EQ(service_->get_all_contracts().size(), 1u);
}

TEST_F(ContractServiceTest, DeletionRemovesOnlyTheDraftsOwnFiles) {
  const int64_t id = created();
  const fs::path copy = contract(id).pdf_path;
  ASSERT_EQ(service_->delete_contract(id).message, "Contract deleted");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(service_->get_contract(id));
  EXPECT_EQ(service_->delete_contract(id).message, "Contract not found");
  EXPECT_EQ(service_->verify_contract_signatures(id), (json{{"error", "Contract not found"}}));

  // A row naming a file outside the folder: never signed, mailed or deleted.
  const fs::path outside = root() / "keep.pdf";
  fs::copy_file(source_, outside);
  // The row is written through the store, since the service would have copied the file into its
  // own folder.
  const int64_t foreign = store_->save_contract(
      {{"title", "X"}, {"counterparty_name", "Y"}, {"pdf_path", outside.string()}});
  // The file exists, but a path outside the contracts folder is answered as not found.
  EXPECT_EQ(service_->sign_contract(foreign).message,
            "Original PDF not found: " + outside.string());
  // The row is deleted all the same, and the file it named stays where it is.
  ASSERT_TRUE(service_->delete_contract(foreign).ok);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(service_->get_contracts_by_status(models::ContractStatus::DRAFT).empty());
}

// Each PDF a contract row names is kept with its hash by the step that placed it; a file under
// that name holding other bytes (an earlier store's, another contract's) is never signed, mailed
// or verified as the contract's: the step names it and the file is kept aside. Control: a row of
// before the hashes opens its file on the path alone.
TEST_F(ContractServiceTest, StepsUseOnlyTheFilesTheRowKeepsTheHashOf) {
  const auto sha256_of = [](const fs::path& file) {
    return utils::sha256_hex(qv::testing::read_file(file));
  };
  const fs::path received = root() / "theirs.pdf";
  ASSERT_TRUE(signer_->sign_pdf(source_.string(), received.string(), "Firma de la otra parte").ok);
  const ContractAnswer imported =
      service_->import_received_contract("Suministro", "Proveedor", "", received.string());
  ASSERT_TRUE(imported.contract) << imported.message;
  const int64_t incoming = *imported.contract->id;
  EXPECT_EQ(imported.contract->pdf_sha256, sha256_of(imported.contract->pdf_path));
  // Original and signed copy are the same file for an import, so their hashes agree.
  EXPECT_EQ(imported.contract->signed_pdf_sha256, imported.contract->pdf_sha256);
  ASSERT_TRUE(service_->counter_sign_contract(incoming).ok);
  const models::Contract countersigned = contract(incoming);
  EXPECT_EQ(countersigned.final_pdf_sha256, sha256_of(*countersigned.final_pdf_path));
  EXPECT_EQ(service_->verify_contract_signatures(incoming).size(), 2);

  const int64_t id = created();
  const models::Contract made = contract(id);
  EXPECT_EQ(made.pdf_sha256, sha256_of(made.pdf_path));
  // The foreign bytes are a readable, signed PDF, so the refusal can come only from the hash and
  // not from damage.
  const std::string foreign = qv::testing::read_file(received);
  qv::testing::write_file(made.pdf_path, foreign);
  const ContractStep refused = service_->sign_contract(id);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("not this contract's own"), std::string::npos) << refused.message;
  EXPECT_FALSE(fs::exists(made.pdf_path));
  // The replaced file is moved to a subfolder under its own name, which frees the original path
  // without losing the bytes.
  const fs::path aside =
      fs::path(made.pdf_path).parent_path() / ".aside" / fs::path(made.pdf_path).filename();
  EXPECT_EQ(qv::testing::read_file(aside), foreign);
  EXPECT_EQ(contract(id).status, models::ContractStatus::DRAFT);

  // The final copy replaced: verification leaves it out, as it does a missing one.
  qv::testing::write_file(*countersigned.final_pdf_path, foreign);
  EXPECT_FALSE(service_->verify_contract_signatures(incoming).contains("final"));

  // This file lies inside the contracts folder but its row has no hash, so the folder check passes
  // and there is nothing to compare it with.
  const fs::path kept = service_->contracts_dir() / "before_original.pdf";
  fs::copy_file(received, kept);
  const int64_t before = store_->save_contract(
      {{"title", "Antes"}, {"counterparty_name", "Y"}, {"pdf_path", kept.string()}});
  EXPECT_TRUE(service_->sign_contract(before).ok);
}

}  // namespace
}  // namespace qv::services
