// The spreadsheet readers at 20,000 and 200,000 rows of a product sheet: rows per second and
// peak resident memory of iter_csv_rows and iter_xlsx_rows, beside a bare line read and field
// split of the same CSV and a bare libzip + xmlTextReader walk of the workbook's sheet XML,
// with the ratios. The files are written first in a temporary folder (the workbook by
// utils::XlsxWriter, its texts in the shared-string table as spreadsheet programs keep them);
// each reading runs in a new process of this program, which reports its own peak memory.
// Usage: bench_sheet_readers_bench [folder] (default: under /dev/shm)
#include <libxml/xmlreader.h>
#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_csv_split.h"
#include "bench_folder.h"
#include "services/sheets/csv_service.h"
#include "utils/csv.h"
#include "utils/xlsx_writer.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// Product rows: every text different from row to row, as a real catalogue's are.
std::vector<std::string> product_row(long i) {
  const std::string n = std::to_string(i);
  return {"P" + std::string(n.size() < 7 ? 7 - n.size() : 0, '0') + n,
          "Producto de prueba número " + n,
          std::to_string(10 + i % 990) + "." + std::to_string(10 + i % 90),
          i % 3 == 0 ? "10" : "21",
          "no",
          i % 5 == 0 ? "sí" : "no",
          std::to_string(i % 500),
          "5",
          "Lote " + n + ", almacén " + std::to_string(i % 17),
          std::to_string(5 + i % 400) + ".5",
          "Categoría " + std::to_string(i % 40),
          "ud",
          "1"};
}

void write_csv(const std::filesystem::path& path, long rows) {
  std::ofstream out(path, std::ios::binary);
  out << utils::csv_line(services::CSVService::PRODUCTS_HEADERS, ',', "\r\n");
  for (long i = 0; i < rows; ++i) out << utils::csv_line(product_row(i), ',', "\r\n");
}

void write_xlsx(const std::filesystem::path& path, long rows) {
  utils::XlsxWriter writer(path);
  const utils::XlsxWriter::Sheet sheet = writer.add_sheet("Productos");
  const std::vector<std::string>& headers = services::CSVService::PRODUCTS_HEADERS;
  for (std::size_t c = 0; c < headers.size(); ++c) {
    writer.write_text(sheet, 0, static_cast<uint16_t>(c), headers[c]);
  }
  constexpr std::size_t NUMBER_COLUMNS[] = {2, 3, 6, 7, 9, 12};
  for (long i = 0; i < rows; ++i) {
    const std::vector<std::string> row = product_row(i);
    for (std::size_t c = 0; c < row.size(); ++c) {
      const auto column = static_cast<uint16_t>(c);
      const auto line = static_cast<uint32_t>(i + 1);
      if (std::find(std::begin(NUMBER_COLUMNS), std::end(NUMBER_COLUMNS), c) !=
          std::end(NUMBER_COLUMNS)) {
        writer.write_number(sheet, line, column, std::stod(row[c]));
      } else {
        writer.write_text(sheet, line, column, row[c]);
      }
    }
  }
  writer.finish();
}

// --- the readings, each run in a process of its own; each answers the rows it read ---

long read_with(std::unique_ptr<services::SheetRows> rows) {
  long count = 0;
  while (rows->next()) ++count;
  return count;
}

int read_entry(void* context, char* buffer, int length) {
  return static_cast<int>(
      zip_fread(static_cast<zip_file_t*>(context), buffer, static_cast<zip_uint64_t>(length)));
}

int close_entry(void*) { return 0; }

long walk_sheet_xml(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return -1;
  zip_file_t* entry = zip_fopen(archive, "xl/worksheets/sheet1.xml", 0);
  if (entry == nullptr) {
    zip_close(archive);
    return -1;
  }
  xmlTextReaderPtr reader =
      xmlReaderForIO(read_entry, close_entry, entry, nullptr, nullptr, XML_PARSE_NONET);
  long count = 0;
  while (xmlTextReaderRead(reader) == 1) {
    if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT &&
        std::strcmp(reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader)), "row") ==
            0) {
      ++count;
    }
  }
  xmlFreeTextReader(reader);
  zip_fclose(entry);
  zip_close(archive);
  return count - 1;  // the header
}

// The peak resident memory of this process (VmHWM), which a new program starts afresh.
double peak_resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Runs one reading in this process and prints "rows seconds peak-MB".
int measure(const std::string& kind, const std::string& path) {
  const auto start = Clock::now();
  long rows = -1;
  if (kind == "csv") {
    rows = read_with(
        services::CSVService::iter_csv_rows(path, services::CSVService::PRODUCTS_HEADERS));
  } else if (kind == "xlsx") {
    rows = read_with(
        services::CSVService::iter_xlsx_rows(path, services::CSVService::PRODUCTS_HEADERS));
  } else if (kind == "lines") {
    rows = bench::split_csv_rows(path);
  } else if (kind == "xml") {
    rows = walk_sheet_xml(path);
  } else if (kind == "nothing") {
    rows = 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%ld %.9f %.1f\n", rows, seconds, peak_resident_mb());
  return rows < 0 ? 1 : 0;
}

struct Measured {
  long rows = -1;
  double seconds = 0;
  double peak_mb = 0;
};

// One reading in a new process of this program: its rows, time and peak resident memory.
Measured measured(const std::string& kind, const std::string& path) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + program + "' --measure " + kind + " '" + path + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return {};
  Measured m;
  const int read = std::fscanf(child, "%ld %lf %lf", &m.rows, &m.seconds, &m.peak_mb);
  if (pclose(child) != 0 || read != 3) return {};
  return m;
}

void print(const char* what, const Measured& m, const Measured& bare) {
  std::printf("  %-34s %9.0f rows/s  %8.3f s  peak %7.1f MB   %6.1fx the bare time\n", what,
              static_cast<double>(m.rows) / m.seconds, m.seconds, m.peak_mb,
              m.seconds / bare.seconds);
}

void print_bare(const char* what, const Measured& m) {
  std::printf("  %-34s %9.0f rows/s  %8.3f s  peak %7.1f MB\n", what,
              static_cast<double>(m.rows) / m.seconds, m.seconds, m.peak_mb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3]);
  const std::filesystem::path base =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::path(std::filesystem::exists("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path());
  const qv::bench::BenchFolder run_folder("qv-sheet-readers", base);
  const std::filesystem::path& root = run_folder.path();

  const Measured empty = measured("nothing", "");
  std::printf("a process of this program that reads nothing: peak %.1f MB\n", empty.peak_mb);
  bool all_read = true;
  std::vector<std::pair<long, std::pair<Measured, Measured>>> readers;
  for (const long rows : {20000L, 200000L}) {
    const std::filesystem::path csv = root / ("products-" + std::to_string(rows) + ".csv");
    const std::filesystem::path xlsx = root / ("products-" + std::to_string(rows) + ".xlsx");
    write_csv(csv, rows);
    write_xlsx(xlsx, rows);
    std::printf("%ld rows (CSV %.1f MB, workbook %.1f MB)\n", rows,
                static_cast<double>(std::filesystem::file_size(csv)) / 1e6,
                static_cast<double>(std::filesystem::file_size(xlsx)) / 1e6);
    const Measured lines = measured("lines", csv);
    const Measured csv_rows = measured("csv", csv);
    const Measured xml = measured("xml", xlsx);
    const Measured xlsx_rows = measured("xlsx", xlsx);
    for (const Measured* m : {&lines, &csv_rows, &xml, &xlsx_rows}) {
      all_read = all_read && m->rows == rows;
    }
    print_bare("bare line read and field split", lines);
    print("iter_csv_rows", csv_rows, lines);
    print_bare("bare libzip + xmlTextReader walk", xml);
    print("iter_xlsx_rows", xlsx_rows, xml);
    readers.push_back({rows, {csv_rows, xlsx_rows}});
  }
  if (readers.size() == 2) {
    const auto& [small_csv, small_xlsx] = readers[0].second;
    const auto& [large_csv, large_xlsx] = readers[1].second;
    std::printf("200,000 rows against 20,000 (10x the rows):\n");
    std::printf("  iter_csv_rows:  %.1fx the time, %.2fx the peak memory\n",
                large_csv.seconds / small_csv.seconds, large_csv.peak_mb / small_csv.peak_mb);
    std::printf("  iter_xlsx_rows: %.1fx the time, %.2fx the peak memory\n",
                large_xlsx.seconds / small_xlsx.seconds, large_xlsx.peak_mb / small_xlsx.peak_mb);
  }
  if (!all_read) std::printf("A reading did not give every row.\n");
  return all_read ? 0 : 1;
}
