// The PDF reader's jobs run in this process on arbitrary bytes, so a fault of the PDF library or of
// a job is seen here; in the reader program it would only end that file's reading. Every job ends
// in an answer or a refusal, never a fault. Signing is tried invisibly and with a visible stamp.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <podofo/podofo.h>

#include "pdf_reader_jobs.h"
#include "services/signing/signature_service_pdf.h"
#include "services/signing/test_certificates.h"
#include "utils/pdf_objects.h"
#include "utils/pdf_reader.h"

namespace {

namespace fs = std::filesystem;
namespace signing = qv::services::signature_pdf;
using qv::utils::pdf_reader::Fields;

constexpr const char* PASSWORD = "clave";

// A PKCS#12 file to sign with and the file each signing writes, in a folder of this process that
// goes when it ends.
class Signer {
 public:
  Signer()
      : dir_(fs::temp_directory_path() / ("pdf_reader_jobs_fuzz." + std::to_string(::getpid()))) {
    qv::utils::pdf::quiet_podofo();
    fs::create_directories(dir_);
    const qv::utils::PrivateKey key = qv::testing::test_key();
    const qv::utils::Certificate certificate = qv::testing::make_certificate({}, key);
    std::ofstream(p12(), std::ios::binary) << qv::testing::make_p12(&key, &certificate, PASSWORD);
  }
  ~Signer() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string p12() const { return (dir_ / "signer.p12").string(); }
  std::string output() const { return (dir_ / "signed.pdf").string(); }

 private:
  fs::path dir_;
};

void run(const qv::utils::pdf_reader::Job& job, const Fields& input) {
  // What the reader program answers as a refusal.
  try {
    job(input);
  } catch (const qv::utils::pdf_reader::Failure&) {
  } catch (const PoDoFo::PdfError&) {
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Signer signer;
  const std::string pdf(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, job] : qv::pdf_reader_jobs()) {
    if (name != "sign_pdf") {
      run(job, {pdf});
      continue;
    }
    for (const char* visible : {"0", "1"}) {
      Fields input(signing::SIGN_FIELD_COUNT);
      input[signing::SIGN_PDF] = pdf;
      input[signing::SIGN_CERT_PATH] = signer.p12();
      input[signing::SIGN_CERT_PASSWORD] = PASSWORD;
      input[signing::SIGN_OUTPUT] = signer.output();
      input[signing::SIGN_VISIBLE] = visible;
      input[signing::SIGN_SIGNER_NAME] = "Firmante";
      input[signing::SIGN_TIME] = "1700000000";
      run(job, input);
    }
  }
  return 0;
}
