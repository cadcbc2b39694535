// Build-time tool: writes a C++ source that holds the given files as string literals, looked up
// through qv::utils::embedded_resource by their path relative to a root folder.
//
// Usage: qv_embed OUTPUT.cpp ROOT FILE...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_literal(std::ostream& out, const std::string& data) {
  constexpr std::size_t kChunk = 120;
  out << "    \"";
  std::size_t column = 0;
  for (unsigned char c : data) {
    if (column >= kChunk) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out << '\\' << c;
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out << c;
      ++column;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out << escaped;
      column += 4;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qv_embed OUTPUT.cpp ROOT FILE...\n";
    return 2;
  }
  const std::string output = argv[1];
  std::string root = argv[2];
  if (!root.empty() && root.back() != '/') root += '/';

  std::ostringstream out;
  out << "// Generated at build time; do not edit.\n"
         "#include \"utils/embedded_resources.h\"\n\n"
         "#include <array>\n\nnamespace qv::utils {\nnamespace {\n\n"
         "struct Entry {\n  std::string_view path;\n  std::string_view data;\n};\n\n";
  std::vector<std::string> paths;
  try {
    for (int i = 3; i < argc; ++i) {
      std::string path = argv[i];
      std::string relative = path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
      std::string data = read_file(path);
      out << "constexpr char kData" << paths.size() << "[] =\n";
      write_literal(out, data);
      out << ";\n\n";
      paths.push_back(relative);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  out << "constexpr std::array<Entry, " << paths.size() << "> kEntries{{\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out << "    {\"" << paths[i] << "\", std::string_view(kData" << i << ", sizeof kData" << i
        << " - 1)},\n";
  }
  out << "}};\n\n}  // namespace\n\n"
         "std::optional<std::string_view> embedded_resource(std::string_view path) {\n"
         "  for (const auto& entry : kEntries) {\n"
         "    if (entry.path == path) return entry.data;\n"
         "  }\n"
         "  return std::nullopt;\n"
         "}\n\n"
         "std::vector<std::string_view> embedded_resource_paths() {\n"
         "  std::vector<std::string_view> paths;\n"
         "  for (const auto& entry : kEntries) paths.push_back(entry.path);\n"
         "  return paths;\n"
         "}\n\n}  // namespace qv::utils\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
