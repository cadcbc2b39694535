// The floor of reading a CSV file: its lines read and split into fields, quoted fields (with
// doubled quotes and line breaks inside) honoured, each row's fields kept as text until the
// next row, as any reader must hold them.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace qv::bench {

// The rows of the file after its header, split at `delimiter`.
inline long split_csv_rows(const std::string& path, char delimiter = ',') {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> fields(1);
  std::string line;
  bool quoted = false;
  long rows = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        if (c != '"') {
          fields.back() += c;
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          fields.back() += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == delimiter) {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    if (quoted) {
      fields.back() += '\n';
      continue;
    }
    ++rows;
    fields.assign(1, std::string());
  }
  return rows - 1;  // the header
}

}  // namespace qv::bench
