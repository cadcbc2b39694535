/*
 * Writes invoices to disk, alone or as a zip, and checks the files, their detached signatures and
 * what is left behind after a failure. The fixture gives each test its own folder and catches the
 * log of the UBL service; tests that need signatures first store a certificate through
 * SecureConfig. Results are verified with external tools (openssl, unzip, zipinfo and Python), so
 * the files are judged by readers other than the code that wrote them. Two rules recur: an invoice
 * that cannot be built leaves no file, and a failed rewrite leaves the earlier one as it was.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

#include "config/secure_config.h"
#include "services/einvoice/ubl_service.h"
#include "services/einvoice/ubl_service_test_support.h"
#include "services/signing/test_certificates.h"
#include "support/loop_stop_cases.h"
#include "support/test_env.h"
#include "utils/logging.h"

namespace qv::services::ubl_service {
namespace {

namespace fs = std::filesystem;
using namespace ubl_testing;
using qv::testing::read_file;
using qv::testing::run_command;

models::Invoice numbered(const std::string& series, const std::string& number) {
  models::Invoice invoice = base_invoice();
  invoice.invoice_series = series;
  invoice.invoice_number = number;
  return invoice;
}

TEST(UblFileStem, SafeBaseNames) {
  // Ñ takes two bytes in UTF-8 yet becomes one underscore, and the two underscores of a__b are not
  // merged. An empty stem would give a file called just ".xml", hence the fallback word.
  const std::pair<std::string, std::string> cases[] = {
      {"F/2025 0001", "F_2025_0001"},
      {"2025-000001", "2025-000001"},
      {"A/2025 07", "A_2025_07"},
      {"Ñ-1.é", "_-1._"},
      {"a__b", "a__b"},
      {"", "invoice"},
  };
  for (const auto& [number, stem] : cases) {
    EXPECT_EQ(file_stem(numbered("", number)), stem) << number;
  }
  // The dash joins series and number only when there is a series; with an empty one, as in the
  // table above, the stem has no leading dash.
  EXPECT_EQ(file_stem(numbered("A", "7")), "A-7");
}

class UblFilesTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    // The base goes first on the way in and last on the way out, so the isolated folder exists as
    // long as this class's own members are in use.
    IsolatedTest::SetUp();
    no_env_password_ = std::make_unique<qv::testing::ScopedEnv>("CERT_PASSWORD", nullptr);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    // Level and message only, with no time, so that a test can look for a fixed text such as
    // "error - UBL signature failed".
    sink_->set_pattern("%l - %v");
    utils::get_logger("services.ubl_service")->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("services.ubl_service")->sinks();
    // The logger is looked up by name and outlives the test. A sink left in it would go on
    // receiving the messages of later tests.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    no_env_password_.reset();
    IsolatedTest::TearDown();
  }

  // The global certificate every issuer signs with.
  void use_certificate(const std::string& password) {
    const fs::path p12 = qv::testing::write_test_p12(root() / "signer.p12", "secreto");
    config::SecureConfig settings;
    settings.set_certificate_path(p12.string());
    // The p12 file itself is written with "secreto" whatever is passed here, so
    // use_certificate("otra") stores a password that does not open it.
    settings.set_certificate_password(password);
  }
  void drop_certificate() {
    config::SecureConfig settings;
    // Only the path is cleared; the stored password stays. An empty path alone is enough for the
    // service to write unsigned.
    settings.set_certificate_path("");
  }
  std::string log() {
    std::string text;
    // Reading does not empty the sink: the text covers everything logged since SetUp, up to the
    // last 32 messages.
    for (const auto& line : sink_->last_formatted()) text += line + "\n";
    return text;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::unique_ptr<qv::testing::ScopedEnv> no_env_password_;
};

TEST_F(UblFilesTest, SignedFileVerifiesAndAStaleSignatureGoes) {
  use_certificate("secreto");
  // The test does not create these two folders; write_invoice has to do it.
  const std::string path = (root() / "export" / "deep" / "F2025-0001.xml").string();
  const UblFileResult signed_result = write_invoice(base_invoice(), path);
  // ordered_json compares members in sequence, so the order of the keys is checked along with the
  // values.
  EXPECT_EQ(signed_result.to_dict(),
            nlohmann::ordered_json(
                {{"path", path}, {"signature_path", path + ".p7s"}, {"profile", "peppol"}}));
  // The invoice is built a second time and must give the same bytes, so the output may not depend
  // on the moment of building.
  EXPECT_EQ(read_file(path), build_ubl(base_invoice()).xml);
  EXPECT_TRUE(cms_verifies(path, path + ".p7s"));
  const auto content =
      run_command("openssl cms -cmsout -print -inform DER -in '" + path + ".p7s' 2>&1").output;
  EXPECT_NE(content.find("eContent: <ABSENT>"), std::string::npos);  // detached
  EXPECT_NE(content.find("sha256"), std::string::npos);

  std::string tampered = read_file(path);
  // One flipped bit in the middle, same length. It goes to a separate file because the original
  // pair is still needed below.
  tampered[tampered.size() / 2] ^= 0x01;
  qv::testing::write_file(root() / "tampered.xml", tampered);
  EXPECT_FALSE(cms_verifies(root() / "tampered.xml", path + ".p7s"));

  drop_certificate();
  // Same path as before, now without a certificate: the write must also remove the .p7s left by
  // the first one.
  const UblFileResult unsigned_result = write_invoice(base_invoice(), path);
  EXPECT_EQ(unsigned_result.signature_path, "");
  EXPECT_FALSE(fs::exists(path + ".p7s"));  // it signed bytes this file no longer need hold
  EXPECT_EQ(log(), "");                     // a missing credential is silent
}

TEST_F(UblFilesTest, WrongPasswordWritesUnsignedAndLogs) {
  use_certificate("otra");
  const std::string path = (root() / "F.xml").string();
  const UblFileResult result = write_invoice(base_invoice(), path);
  // A certificate that cannot be opened does not stop the export: the invoice is written, the
  // signature path stays empty and the error goes to the log. A missing certificate, in the test
  // above, logs nothing.
  EXPECT_EQ(result.signature_path, "");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".p7s"));
  EXPECT_NE(log().find("error - UBL signature failed"), std::string::npos) << log();
}

TEST_F(UblFilesTest, NewFileOnlyWhenThePathIsFree) {
  const std::string path = (root() / "F.xml").string();
  ASSERT_TRUE(write_new_invoice(base_invoice(), path));
  const std::string first = read_file(path);
  models::Invoice changed = base_invoice();
  // The price differs so that an overwrite would show in the bytes; with the same invoice the
  // comparison below would prove nothing.
  changed.items[0].unit_price = 5;
  EXPECT_FALSE(write_new_invoice(changed, path));
  EXPECT_EQ(read_file(path), first);
  // Looks for leftovers of the refused write: a name that contains F.xml without being it, such as
  // F.xml.tmp, fails, while unrelated files are allowed.
  for (const auto& entry : fs::directory_iterator(root())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "F.xml" || name.find("F.xml") == std::string::npos) << name;
  }
}

TEST_F(UblFilesTest, InvoiceWithoutUblFormWritesNothing) {
  models::Invoice invoice = base_invoice();
  invoice.items.clear();
  const fs::path path = root() / "none" / "F.xml";
  EXPECT_THROW(write_invoice(invoice, path.string()), UblError);
  // The parent folder is missing too, so the invoice has to be built before a directory is
  // created.
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(UblFilesTest, ZipOfThreeWithALinelessMiddle) {
  use_certificate("secreto");
  models::Invoice lineless = numbered("F2025", "0002");
  lineless.items.clear();
  const std::vector<models::Invoice> invoices = {numbered("F2025", "0001"), lineless,
                                                 numbered("F2025", "0003")};
  const std::string zip = (root() / "year.zip").string();
  const UblZipResult result = write_zip(invoices, zip);
  // The invoice without lines is reported under "skipped" and does not stop the export. "invoices"
  // counts the documents written, 2 of 3, and not the four entries the archive holds with its
  // signatures.
  EXPECT_EQ(result.to_dict(),
            nlohmann::ordered_json::parse(R"({"path": ")" + zip + R"(", "invoices": 2,
      "skipped": [{"invoice": "F2025-0002", "error": "The invoice has no lines"}],
      "profiles": {"peppol": 2}})"));
  EXPECT_EQ(run_command("unzip -t '" + zip + "' >/dev/null 2>&1").status, 0);
  // Entries are listed in archive order: each signature comes straight after its document, and
  // 0002 leaves no trace.
  EXPECT_EQ(run_command("zipinfo -1 '" + zip + "'").output,
            "F2025-0001.xml\nF2025-0001.xml.p7s\nF2025-0003.xml\nF2025-0003.xml.p7s\n");
  EXPECT_NE(run_command("zipinfo -v '" + zip + "'").output.find("deflated"), std::string::npos);
  const fs::path out = root() / "out";
  run_command("unzip -q '" + zip + "' -d '" + out.string() + "'");
  EXPECT_EQ(read_file(out / "F2025-0003.xml"), build_ubl(invoices[2]).xml);
  EXPECT_TRUE(cms_verifies(out / "F2025-0003.xml", out / "F2025-0003.xml.p7s"));
}

TEST_F(UblFilesTest, ZipEntryNamesStayUnique) {
  models::Invoice other_issuer = numbered("F", "1");
  other_issuer.issuer.nif = "B87654321";
  // Traced in order: F-1 is free; the other issuer's F-1 becomes F-1-2; F/1 is cleaned to F_1, so
  // the real F_1 becomes F_1-2. The last invoice is truly called F-1-2, a name already given out
  // by the numbering, and becomes F-1-2-2. Generated names must therefore be remembered like
  // original ones.
  const std::vector<models::Invoice> invoices = {numbered("F", "1"), other_issuer,
                                                 numbered("", "F/1"), numbered("", "F_1"),
                                                 numbered("", "F-1-2")};
  const std::string zip = (root() / "same.zip").string();
  EXPECT_EQ(write_zip(invoices, zip).invoices, 5);
  EXPECT_EQ(run_command("zipinfo -1 '" + zip + "'").output,
            "F-1.xml\nF-1-2.xml\nF_1.xml\nF_1-2.xml\nF-1-2-2.xml\n");
  EXPECT_EQ(run_command("unzip -t '" + zip + "' >/dev/null 2>&1").status, 0);
}

TEST_F(UblFilesTest, FailedZipLeavesNoPartialArchive) {
  const fs::path folder = root() / "zips";
  fs::create_directories(folder);
  const std::string zip = (folder / "year.zip").string();
  write_zip(std::vector<models::Invoice>{base_invoice()}, zip);
  const std::string earlier = read_file(zip);

  models::Invoice broken = numbered("F", "2");
  // A price that is not a number is a fault and ends the whole archive, unlike an invoice without
  // lines, which is only skipped. It stands second, so the first document has been built by then.
  broken.items[0].unit_price = std::nan("");
  const std::vector<models::Invoice> invoices = {numbered("F", "1"), broken};
  EXPECT_THROW(write_zip(invoices, zip), std::invalid_argument);
  EXPECT_EQ(read_file(zip), earlier);
  // The folder was made for this test and holds only year.zip; a second entry would be a temporary
  // file left by the failed run.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  const std::string fresh = (folder / "fresh.zip").string();
  EXPECT_THROW(write_zip(invoices, fresh), std::invalid_argument);
  EXPECT_FALSE(fs::exists(fresh));
}

// A stop asked once the first invoice is built ends the archive before the next: nothing is
// written, the earlier archive stays and no temporary file is left; the control writes all.
TEST_F(UblFilesTest, AStopBetweenTwoInvoicesWritesNoArchive) {
  const std::string zip = (root() / "zips" / "year.zip").string();
  const std::vector<models::Invoice> invoices = {numbered("F", "1"), numbered("F", "2"),
                                                 numbered("F", "3")};
  qv::testing::run_archive_cases(zip, 3, [&](const auto& run, const utils::LoopStop& between) {
    const UblZipResult result = write_zip(invoices, zip, between);
    EXPECT_EQ(result.stopped, run.stop);
    // A stopped run reports 0 even though its first invoice was built, since no archive holds it.
    EXPECT_EQ(result.invoices, run.stop ? 0 : 3);
    if (!run.stop) {
      EXPECT_EQ(run_command("zipinfo -1 '" + zip + "'").output, "F-1.xml\nF-2.xml\nF-3.xml\n");
    }
  });
}

TEST_F(UblFilesTest, EmptyZipIsAValidArchive) {
  const std::string zip = (root() / "empty.zip").string();
  // The path already holds something that is no archive, so the write must replace the content and
  // cannot append to it.
  qv::testing::write_file(zip, "not an archive");
  EXPECT_EQ(write_zip({}, zip).to_dict().dump(),
            R"({"path":")" + zip + R"(","invoices":0,"skipped":[],"profiles":{}})");
  // namelist is empty and testzip returns None when it finds no damaged member, hence the printed
  // text.
  EXPECT_EQ(run_command("/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                        "print(z.namelist(), z.testzip())\" '" +
                        zip + "'")
                .output,
            "[] None\n");
}

}  // namespace
}  // namespace qv::services::ubl_service
