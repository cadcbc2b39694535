/*
 * Reads CSV and workbook sheets one data row at a time, both through the same SheetRows interface,
 * so an import handles either format with one loop. The factory calls at the end only store their
 * arguments; the first next() checks and opens the file and takes its header. From there each
 * record is matched to the headers by position, its keys pass through column_key, its texts go
 * into a SheetRow, and add_missing completes the expected columns. At the end finish() lets go of
 * the file and makes later calls answer none.
 */
#include "services/sheets/csv_service.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "utils/csv.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"
#include "utils/xlsx_reader.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

// Counted in code points, not bytes, so a sample of four-byte characters reaches 16 KiB.
constexpr std::size_t SNIFF_SAMPLE_CHARS = 4096;
constexpr std::string_view SNIFF_DELIMITERS = ",;\t|";

// The largest sheet file read.
constexpr std::uintmax_t SHEET_MAX_BYTES = 64ULL * 1024 * 1024;

// Throws utils::FileRefused for anything but a regular file of at most SHEET_MAX_BYTES, so a
// FIFO or a device is never opened for reading.
void require_file(const std::string& path) {
  // Tested ahead of the regular-file check so that a missing path gets its own exception type
  // instead of a refusal.
  if (!fs::exists(path)) throw SheetFileNotFound("File not found: " + path);
  utils::check_regular_file(path, SHEET_MAX_BYTES);
}

// The key a header gives its column: the alias of its normalised text, else the header itself.
std::string column_key(const std::string& header, const HeaderAliases& aliases) {
  // Without aliases the header is the key exactly as received, so letter case and accents count.
  if (aliases.empty() || header.empty()) return header;
  // The alias map must hold normalised keys: "Dirección" is looked up as "direccion".
  const auto alias = aliases.find(norm_header(header));
  return alias == aliases.end() ? header : alias->second;
}

// Runs after the file's own cells are set, so absent keys land last and a column that is present
// but blank keeps its place.
void add_missing(SheetRow& row, const std::vector<std::string>& expected) {
  for (const std::string& key : expected) {
    if (!row.has(key)) row.set(key, "");
  }
}

class XlsxRows : public SheetRows {
 public:
  XlsxRows(std::string path, std::vector<std::string> expected, HeaderAliases aliases)
      : path_(std::move(path)), expected_(std::move(expected)), aliases_(std::move(aliases)) {}

  std::optional<SheetRow> next() override {
    // Must come before the reader_ test: finish() also empties reader_, and without this check a
    // call after the end would open the file again.
    if (done_) return std::nullopt;
    if (!reader_) {
      require_file(path_);
      reader_ = std::make_unique<utils::XlsxRowReader>(path_);
      std::optional<std::vector<std::string>> header = reader_->next();
      if (!header) return finish();
      // A blank header still takes an entry, since cells are matched by index; dropping it here
      // would shift each later column by one.
      for (const std::string& cell : *header)
        headers_.push_back(column_key(utils::strip(cell), aliases_));
    }
    while (std::optional<std::vector<std::string>> cells = reader_->next()) {
      // Also true for a record with no cells at all, so blank lines between data rows never reach
      // the caller.
      if (std::all_of(cells->begin(), cells->end(),
                      [](const std::string& cell) { return utils::strip(cell).empty(); })) {
        continue;
      }
      SheetRow row;
      // Cells beyond the last header are dropped. A short record leaves its remaining keys unset,
      // and add_missing restores only the expected ones.
      for (std::size_t i = 0; i < cells->size() && i < headers_.size(); ++i) {
        if (!headers_[i].empty()) row.set(headers_[i], (*cells)[i]);
      }
      const std::vector<utils::XlsxCellNote>& notes = reader_->notes();
      for (std::size_t i = 0; i < notes.size() && i < headers_.size(); ++i) {
        // Only real notes are stored, because note() already answers none for a key without one.
        if (!headers_[i].empty() && notes[i] != utils::XlsxCellNote::none) {
          row.set_note(headers_[i], notes[i]);
        }
      }
      add_missing(row, expected_);
      return row;
    }
    return finish();
  }

 private:
  std::optional<SheetRow> finish() {
    done_ = true;
    reader_.reset();
    return std::nullopt;
  }

  std::string path_;
  std::vector<std::string> expected_;
  HeaderAliases aliases_;
  std::unique_ptr<utils::XlsxRowReader> reader_;
  std::vector<std::string> headers_;
  bool done_ = false;
};

// The text's first characters, for sniffing the dialect; the stream is left after them.
std::string read_sample(std::istream& in) {
  std::string sample;
  std::size_t chars = 0;
  for (int c = in.rdbuf()->sgetc(); c != std::char_traits<char>::eof(); c = in.rdbuf()->sgetc()) {
    // Bytes of the form 10xxxxxx continue a character. "é" (C3 A9) counts once, at C3.
    const bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // Stops only at the start of a character and before consuming it; a cut inside one would make
    // the UTF-8 check in open() reject a good file.
    if (lead && chars == SNIFF_SAMPLE_CHARS) break;
    chars += lead ? 1 : 0;
    sample += static_cast<char>(in.rdbuf()->sbumpc());
  }
  return sample;
}

// Leaves the stream at the start of its text, after a byte-order mark.
void rewind_text(std::istream& in) {
  in.clear();
  in.seekg(0);
  char mark[3] = {};
  in.read(mark, 3);
  if (in.gcount() != 3 || std::string_view(mark, 3) != utils::UTF8_BOM) {
    // Reading a file shorter than three bytes sets the fail bit, and seekg does nothing until it
    // is cleared.
    in.clear();
    in.seekg(0);
  }
}

// Differs from XlsxRows in what it passes on: a record whose cells are all blank still gives a
// row, and a column with an empty header is kept under the key "".
class CsvRows : public SheetRows {
 public:
  CsvRows(std::string path, std::vector<std::string> expected, HeaderAliases aliases)
      : path_(std::move(path)), expected_(std::move(expected)), aliases_(std::move(aliases)) {}

  std::optional<SheetRow> next() override {
    if (done_) return std::nullopt;
    if (!records_) open();
    std::optional<std::vector<std::string>> header;
    if (!headers_) {
      header = records_->next();
      if (!header) return finish();
      headers_ = std::move(*header);
    }
    std::optional<std::vector<std::string>> record = records_->next();
    while (record && record->empty()) record = records_->next();
    if (!record) return finish();
    // Paired with the headers by position; of two equal headers the rightmost value counts,
    // in the place of the first.
    std::vector<std::pair<std::string, std::string>> by_header;
    for (std::size_t i = 0; i < headers_->size(); ++i) {
      // A missing cell counts as blank, also for a repeated header: headers a,b,a with the record
      // 1,2 give a="" and b="2".
      const std::string value = i < record->size() ? (*record)[i] : "";
      auto same = std::find_if(by_header.begin(), by_header.end(),
                               [&](const auto& entry) { return entry.first == (*headers_)[i]; });
      if (same == by_header.end()) {
        by_header.emplace_back((*headers_)[i], value);
      } else {
        same->second = value;
      }
    }
    SheetRow row;
    for (const auto& [header_text, value] : by_header) {
      // Different headers may share one alias; set() then overwrites, so the header that first
      // appears later wins, in the earlier one's place.
      row.set(column_key(header_text, aliases_), value);
    }
    add_missing(row, expected_);
    return row;
  }

 private:
  void open() {
    require_file(path_);
    in_.open(path_, std::ios::binary);
    if (!in_) throw std::runtime_error("cannot open " + path_);
    rewind_text(in_);
    const std::string sample = read_sample(in_);
    if (!utils::is_valid_utf8(sample)) throw std::runtime_error("the file is not UTF-8 text");
    const utils::CsvDialect dialect =
        utils::sniff_csv_dialect(sample, SNIFF_DELIMITERS).value_or(utils::CsvDialect{});
    // Sampling moved the stream, so it goes back to the start; otherwise the header would be lost.
    rewind_text(in_);
    records_ = std::make_unique<utils::CsvRecordReader>(in_, dialect);
  }

  std::optional<SheetRow> finish() {
    done_ = true;
    records_.reset();
    in_.close();
    return std::nullopt;
  }

  std::string path_;
  std::vector<std::string> expected_;
  HeaderAliases aliases_;
  // Declared before records_, so it is destroyed after the reader that draws on it.
  std::ifstream in_;
  std::unique_ptr<utils::CsvRecordReader> records_;
  std::optional<std::vector<std::string>> headers_;
  bool done_ = false;
};

}  // namespace

const std::string& SheetRow::get(std::string_view key) const {
  // Static, so the reference returned for an absent key stays valid. A blank cell gives the same
  // answer; has() tells them apart.
  static const std::string empty;
  for (const auto& [name, text] : cells_) {
    if (name == key) return text;
  }
  return empty;
}

const std::string& SheetRow::given(std::string_view key) const {
  static const std::string empty;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (cells_[i].first == key) return given_[i];
  }
  return empty;
}

bool SheetRow::has(std::string_view key) const {
  return std::any_of(cells_.begin(), cells_.end(),
                     [&](const auto& cell) { return cell.first == key; });
}

void SheetRow::set(const std::string& key, std::string text) {
  // Trimmed before the text is moved into given_: " ES12 " gives "ES12" from get() and " ES12 "
  // from given().
  std::string trimmed = utils::strip(text);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (cells_[i].first == key) {
      cells_[i].second = std::move(trimmed);
      given_[i] = std::move(text);
      return;
    }
  }
  // Both vectors grow together, since given() uses an index found in cells_.
  cells_.emplace_back(key, std::move(trimmed));
  given_.push_back(std::move(text));
}

utils::XlsxCellNote SheetRow::note(std::string_view key) const {
  for (const auto& [name, note] : notes_) {
    if (name == key) return note;
  }
  return utils::XlsxCellNote::none;
}

void SheetRow::set_note(const std::string& key, utils::XlsxCellNote note) {
  notes_.emplace_back(key, note);
}

std::string safe_str(const json& value) {
  return value.is_null() ? "" : utils::strip(utils::to_str(value));
}

std::string norm_header(const json& value) {
  const std::string folded = utils::decompose_without_marks(utils::lower(safe_str(value)));
  std::string out;
  bool in_space = false;
  utils::for_each_code_point(folded, [&](std::size_t begin, std::size_t end, int32_t c) {
    if (c >= 0 && utils::is_space(static_cast<char32_t>(c))) {
      // White space is only remembered here and written as one blank before the next character, so
      // runs collapse and none trails.
      in_space = true;
      return true;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out.append(folded, begin, end - begin);
    return true;
  });
  return out;
}

bool CSVService::is_xlsx(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // ".xlsx" alone has no extension: its first character other than a dot, at 1, does not come
  // before the last dot, at 0.
  const std::size_t dot = name.rfind('.');
  // As for a file name's extension: a last dot with something other than dots before it.
  if (dot == std::string::npos || dot + 1 == name.size() || name.find_first_not_of('.') >= dot) {
    return false;
  }
  const std::string extension = utils::lower(name.substr(dot));
  return extension == ".xlsx" || extension == ".xlsm";
}

// Does not touch the file: a missing or refused one throws from the first next(), so that call is
// the one to guard.
std::unique_ptr<SheetRows> CSVService::iter_xlsx_rows(std::string path,
                                                      std::vector<std::string> expected_headers,
                                                      HeaderAliases header_aliases) {
  return std::make_unique<XlsxRows>(std::move(path), std::move(expected_headers),
                                    std::move(header_aliases));
}

std::unique_ptr<SheetRows> CSVService::iter_csv_rows(std::string path,
                                                     std::vector<std::string> expected_headers,
                                                     HeaderAliases header_aliases) {
  return std::make_unique<CsvRows>(std::move(path), std::move(expected_headers),
                                   std::move(header_aliases));
}

}  // namespace qv::services
