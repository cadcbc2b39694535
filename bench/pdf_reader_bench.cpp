// What one job of the PDF reader program costs as a process of its own: its start alone (a job
// it does not know), the signature listing and the integrity check of an invoice signed twice,
// each as the reader's CPU time (user and system, from the kernel's accounting of the ended
// child) and the caller's wall time, the median of many runs. Given the folder of another
// build's reader, runs both in turn, run by run, and prints the ratio of their medians.
//   bench_pdf_reader_bench [runs] [other reader's folder] [file to keep the signed PDF in]
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <podofo/podofo.h>
#include <nlohmann/json.hpp>

#include "bench_certificate.h"
#include "bench_folder.h"
#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "utils/pdf_reader.h"
#include "utils/pkcs12.h"

namespace {

namespace fs = std::filesystem;
using namespace PoDoFo;

// A one-page invoice, its lines set as one block of text in a standard font.
void write_invoice(const fs::path& path) {
  PdfMemDocument invoice;
  PdfPainter painter;
  painter.SetPage(invoice.CreatePage(PdfRect(0, 0, 595, 842)));
  painter.SetFont(invoice.CreateFont("Helvetica", false, false, false,
                                     PdfEncodingFactory::GlobalWinAnsiEncodingInstance(),
                                     PdfFontCache::eFontCreationFlags_AutoSelectBase14, false));
  painter.DrawMultiLineText(PdfRect(50, 600, 400, 180),
                            PdfString("Factura A-2026-0001\nNIF: B12345674\nCalle Mayor 1\n"
                                      "Base 100,00 EUR\nIVA 21 % 21,00 EUR\nTotal: 121,00 EUR"));
  painter.FinishPage();
  invoice.Write(path.c_str());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double cpu_ms_of_children() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Figures {
  std::vector<double> cpu_ms;
  std::vector<double> wall_ms;
};

// One run of `job` by the reader in `folder`; a refusal is an answer like any other.
void run_once(const std::string& job, const std::string& input, const fs::path& folder,
              Figures& figures) {
  qv::utils::pdf_reader::Launch launch;
  launch.program_dir = folder;
  const double cpu_before = cpu_ms_of_children();
  const auto start = std::chrono::steady_clock::now();
  try {
    qv::utils::pdf_reader::run(job, {input}, launch);
  } catch (const qv::utils::pdf_reader::Failure&) {
  }
  const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
  figures.cpu_ms.push_back(cpu_ms_of_children() - cpu_before);
  figures.wall_ms.push_back(wall.count());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::optional<fs::path> other =
      argc > 2 ? std::optional<fs::path>(fs::absolute(argv[2])) : std::nullopt;
  const fs::path own = fs::canonical("/proc/self/exe").parent_path();

  qv::bench::BenchFolder folder("qv-pdf-reader-bench");
  ::setenv("QUORVANTA_DATA_DIR", (folder.path() / "data").c_str(), 1);
  const std::string p12_path = (folder.path() / "bench.p12").string();
  {
    qv::utils::PrivateKey key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072)));
    std::ofstream(p12_path, std::ios::binary)
        << qv::utils::write_pkcs12(key, qv::bench::self_signed(key), "bench-password", "bench");
  }
  qv::services::CertificateService certificates;
  qv::services::SignatureService signatures(certificates, [&] {
    return qv::config::CertificatePair{p12_path, "bench-password"};
  });
  const fs::path plain = folder.path() / "invoice.pdf";
  const fs::path once = folder.path() / "invoice-signed.pdf";
  const fs::path twice = folder.path() / "invoice-countersigned.pdf";
  write_invoice(plain);
  if (!signatures.sign_pdf(plain.string(), once.string()).ok ||
      !signatures.sign_pdf(once.string(), twice.string(), "Conforme", "Spain", std::nullopt, true)
           .ok) {
    fmt::print(stderr, "the invoice could not be signed\n");
    return 1;
  }
  const std::string pdf = read_file(twice);
  if (argc > 3) fs::copy_file(twice, argv[3], fs::copy_options::overwrite_existing);
  const qv::json verdict = signatures.verify_integrity(twice.string());
  fmt::print("invoice signed twice: {} bytes, {} signatures, intact {}\n", pdf.size(),
             verdict.value("signature_count", 0), verdict.value("intact", false));

  struct Job {
    const char* title;
    const char* name;
    std::string input;
  };
  const std::vector<Job> jobs = {{"start (a job it does not know)", "no_such_job", ""},
                                 {"signature listing", "signature_listing", pdf},
                                 {"integrity check", "signature_integrity", pdf}};
  fmt::print("{} runs each, medians: reader CPU ms, wall ms{}\n", runs,
             other ? "; this build / " + other->string() : "");
  for (const Job& job : jobs) {
    Figures mine;
    Figures theirs;
    run_once(job.name, job.input, own, mine);  // warms the caches
    for (int i = 0; i < runs; ++i) {
      run_once(job.name, job.input, own, mine);
      if (other) run_once(job.name, job.input, *other, theirs);
    }
    mine.cpu_ms.erase(mine.cpu_ms.begin());
    mine.wall_ms.erase(mine.wall_ms.begin());
    fmt::print("  {:<32} cpu {:7.2f}  wall {:7.2f}", job.title, median(mine.cpu_ms),
               median(mine.wall_ms));
    if (other) {
      // The ratio run by run, so that a machine whose speed drifts moves both sides.
      std::vector<double> cpu_ratios;
      std::vector<double> wall_ratios;
      for (int i = 0; i < runs; ++i) {
        cpu_ratios.push_back(mine.cpu_ms[i] / theirs.cpu_ms[i]);
        wall_ratios.push_back(mine.wall_ms[i] / theirs.wall_ms[i]);
      }
      fmt::print("   other cpu {:7.2f}  wall {:7.2f}   ratio cpu {:5.2f}  wall {:5.2f}",
                 median(theirs.cpu_ms), median(theirs.wall_ms), median(cpu_ratios),
                 median(wall_ratios));
    }
    fmt::print("\n");
  }
  return 0;
}
