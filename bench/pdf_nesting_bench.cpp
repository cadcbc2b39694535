// How long a PDF nested past the bound takes to be refused: the nesting measure alone on the
// file's bytes, and a reader job (the signature listing) run in the reader program, for files of
// 200 to 20,000 levels, beside the measure of a sound file of 10,000 objects.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "utils/pdf_nesting.h"
#include "utils/pdf_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// The objects of a PDF (numbered from 1), without the cross-reference table: the measure and
// the refusal come before anything reads one.
std::string pdf_of_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  return pdf + "%%EOF\n";
}

std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<< /A ";
  text += "1";
  for (int i = 0; i < levels; ++i) text += " >>";
  return text;
}

template <typename Work>
double millis(int iterations, Work work) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) work();
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  return elapsed.count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string pages = "<< /Type /Pages /Kids [] /Count 0 >>";
  for (const int levels : {200, 800, 4000, 20000}) {
    const std::string pdf = pdf_of_objects({catalog, pages, nested(levels)});
    const double measure = millis(iterations, [&] {
      try {
        qv::utils::pdf::check_nesting(pdf);
      } catch (const qv::utils::pdf_reader::Failure&) {
      }
    });
    const double job = millis(iterations, [&] {
      try {
        qv::utils::pdf_reader::run("signature_listing", {pdf});
      } catch (const qv::utils::pdf_reader::Failure&) {
      }
    });
    fmt::print("{:>6} levels ({:>7} bytes): measure {:8.3f} ms, listing job {:8.3f} ms\n", levels,
               pdf.size(), measure, job);
  }
  std::vector<std::string> objects{catalog, pages};
  for (int i = 0; i < 10000; ++i) {
    objects.push_back("<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (note " +
                      std::to_string(i) + ") /P 2 0 R /C [1 0 0] >>");
  }
  const std::string sound = pdf_of_objects(objects);
  const double measure = millis(iterations, [&] { qv::utils::pdf::check_nesting(sound); });
  fmt::print("sound file of {} objects ({} bytes): measure {:.3f} ms\n", objects.size(),
             sound.size(), measure);
  return 0;
}
