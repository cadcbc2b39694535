#include "services/received/spending_import_pdf.h"

#include <fcntl.h>
#include <podofo/podofo.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>

#include "utils/logging.h"
#include "utils/pdf_objects.h"
#include "utils/unicode_text.h"
#include "utils/unique_fd.h"
#include "utils/zlib_inflate.h"

namespace qv::services::spending_import::pdf {
namespace {

using namespace PoDoFo;

constexpr std::array<std::string_view, 4> KNOWN_NAMES = {"factur-x.xml", "zugferd-invoice.xml",
                                                         "xrechnung.xml", "zugferd_invoice.xml"};
// Deeper name trees are not followed.
constexpr int MAX_TREE_DEPTH = 32;

bool is_xml_name(const std::string& name) { return utils::lower(name).ends_with(".xml"); }

bool is_known(const std::string& name) {
  const std::string lowered = utils::lower(name);
  return std::find(KNOWN_NAMES.begin(), KNOWN_NAMES.end(), lowered) != KNOWN_NAMES.end();
}

std::string string_of(const PdfObject& object) {
  if (object.IsString() || object.IsHexString()) return object.GetString().GetStringUtf8();
  return "";
}

// PoDoFo leaves the block padding on strings it decrypts with AES; a name never ends in the
// control bytes 1 to 16.
std::string without_aes_padding(std::string text) {
  if (text.empty()) return text;
  const auto pad = static_cast<unsigned char>(text.back());
  if (pad < 1 || pad > 16 || pad > text.size()) return text;
  for (std::size_t i = text.size() - pad; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != pad) return text;
  }
  text.resize(text.size() - pad);
  return text;
}

bool uses_aes(const PdfMemDocument& document) {
  const PdfEncrypt* encrypt = document.GetEncrypt();
  if (encrypt == nullptr) return false;
  const auto algorithm = encrypt->GetEncryptAlgorithm();
  return algorithm != PdfEncrypt::ePdfEncryptAlgorithm_RC4V1 &&
         algorithm != PdfEncrypt::ePdfEncryptAlgorithm_RC4V2;
}

// Walks the embedded-files name tree in tree order and decodes the ".xml" files.
class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(PdfMemDocument& document)
      : document_(document), aes_(uses_aes(document)) {}

  std::vector<Candidate> take(PdfObject* tree) {
    walk(tree, 0);
    return std::move(found_);
  }

 private:
  void walk(PdfObject* node, int depth) {
    node = utils::pdf::resolve(document_, node);
    if (node == nullptr || !node->IsDictionary() || depth > MAX_TREE_DEPTH) return;
    if (!visited_.insert(node).second) return;
    PdfObject* names = utils::pdf::entry(document_, node, "Names");
    if (names != nullptr && names->IsArray()) {
      PdfArray& pairs = names->GetArray();
      for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        add(name(string_of(pairs[i])), utils::pdf::resolve(document_, &pairs[i + 1]));
      }
    }
    PdfObject* kids = utils::pdf::entry(document_, node, "Kids");
    if (kids != nullptr && kids->IsArray()) {
      for (auto& kid : kids->GetArray()) walk(&kid, depth + 1);
    }
  }

  // A file under its key in the tree, and under its own name when that differs.
  void add(const std::string& key, PdfObject* spec) {
    if (spec == nullptr || !spec->IsDictionary()) return;
    std::string own;
    if (!utils::pdf::entry_text(spec, "UF", own) || own.empty()) {
      if (!utils::pdf::entry_text(spec, "F", own)) own.clear();
    }
    own = name(std::move(own));
    std::vector<std::string> names{key};
    if (!own.empty() && own != key) names.push_back(own);
    std::erase_if(names, [](const std::string& name) { return !is_xml_name(name); });
    if (names.empty()) return;
    PdfObject* files = utils::pdf::entry(document_, spec, "EF");
    PdfObject* stream = utils::pdf::entry(document_, files, "F");
    if (stream == nullptr) stream = utils::pdf::entry(document_, files, "UF");
    if (stream == nullptr || !stream->HasStream() || budget_ == 0) return;
    const std::string bytes = decode(*stream);
    for (const auto& name : names) found_.push_back({name, bytes});
  }

  // The stream's bytes, inflated into the remaining budget and never past one byte more
  // than an XML document may hold.
  std::string decode(PdfObject& object) {
    const std::size_t limit = std::min(MAX_XML_BYTES + 1, budget_);
    PdfObject* filter = utils::pdf::entry(document_, &object, "Filter");
    if (filter != nullptr && filter->IsArray() && filter->GetArray().size() == 1) {
      filter = utils::pdf::resolve(document_, &filter->GetArray()[0]);
    }
    const bool plain = filter == nullptr;
    const bool flate = filter != nullptr && filter->IsName() &&
                       filter->GetName() == PdfName("FlateDecode") &&
                       utils::pdf::entry(document_, &object, "DecodeParms") == nullptr;
    char* buffer = nullptr;
    pdf_long length = 0;
    if (plain || flate) {
      object.GetStream()->GetCopy(&buffer, &length);
    } else {
      object.GetStream()->GetFilteredCopy(&buffer, &length);
    }
    const std::string_view raw(buffer, static_cast<std::size_t>(length));
    std::string bytes;
    try {
      bytes = flate ? utils::inflate_bounded(raw, limit) : std::string(raw.substr(0, limit));
    } catch (...) {
      podofo_free(buffer);
      throw;
    }
    podofo_free(buffer);
    budget_ -= bytes.size();
    return bytes;
  }

  std::string name(std::string text) const {
    return aes_ ? without_aes_padding(std::move(text)) : text;
  }

  PdfMemDocument& document_;
  bool aes_;
  std::set<const PdfObject*> visited_;
  std::vector<Candidate> found_;
  std::size_t budget_ = MAX_DECODED_BYTES;
};

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.spending_import.pdf");
}

// The embedded files as PoDoFo reads them, in this process.
std::vector<Candidate> read_embedded(std::string_view data) {
  std::vector<Candidate> candidates;
  try {
    PdfMemDocument document;
    try {
      document.LoadFromBuffer(data.data(), static_cast<long>(data.size()));
    } catch (const PdfError& e) {
      if (e.GetError() != ePdfError_InvalidPassword) throw;
      try {
        document.SetPassword("");
      } catch (const PdfError& again) {
        if (again.GetError() == ePdfError_InvalidPassword) throw ImportFailure("pdf_encrypted");
        throw;
      }
    }
    PdfObject* names = utils::pdf::entry(document, document.GetCatalog(), "Names");
    candidates = EmbeddedFiles(document).take(utils::pdf::entry(document, names, "EmbeddedFiles"));
  } catch (const PdfError& e) {
    throw ImportFailure("pdf_unreadable", utils::pdf::error_text(e));
  } catch (const utils::InflateError& e) {
    throw ImportFailure("pdf_unreadable", e.what());
  }
  return candidates;
}

// What the reading child hands back: 'C' and the candidates, or 'F' and the failure, each text
// as its length and its bytes.
void put_text(std::string& out, std::string_view text) {
  const uint64_t size = text.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

std::string encode(const std::vector<Candidate>& candidates) {
  std::string out = "C";
  for (const Candidate& candidate : candidates) {
    put_text(out, candidate.name);
    put_text(out, candidate.data);
  }
  return out;
}

std::string encode(const ImportFailure& failure) {
  std::string out = "F";
  put_text(out, failure.reason());
  put_text(out, failure.detail());
  return out;
}

std::optional<std::string> take_text(std::string_view& in) {
  uint64_t size = 0;
  if (in.size() < sizeof size) return std::nullopt;
  std::memcpy(&size, in.data(), sizeof size);
  in.remove_prefix(sizeof size);
  if (in.size() < size) return std::nullopt;
  std::string text(in.substr(0, size));
  in.remove_prefix(size);
  return text;
}

// The candidates of a whole message; throws the failure it carries, or "pdf_unreadable" for a
// message cut short.
std::vector<Candidate> decode(std::string_view in) {
  const ImportFailure cut("pdf_unreadable", "the PDF reader gave no complete answer");
  if (in.empty()) throw cut;
  const char kind = in.front();
  in.remove_prefix(1);
  if (kind == 'F') {
    std::optional<std::string> reason = take_text(in);
    std::optional<std::string> detail = take_text(in);
    if (!reason || !detail) throw cut;
    throw ImportFailure(*reason, *detail);
  }
  if (kind != 'C') throw cut;
  std::vector<Candidate> candidates;
  while (!in.empty()) {
    std::optional<std::string> name = take_text(in);
    std::optional<std::string> data = take_text(in);
    if (!name || !data) throw cut;
    candidates.push_back({std::move(*name), std::move(*data)});
  }
  return candidates;
}

// Bytes of address space this process holds now.
uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// PoDoFo faults on some damaged files (a crash, a leak, a loop): it reads in a child process
// of bounded memory and time, whose end is the file's failure and never the program's.
std::vector<Candidate> read_in_child(std::string_view data) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw ImportFailure("pdf_unreadable", std::string("no pipe: ") + std::strerror(errno));
  }
  utils::UniqueFd from_child(ends[0]);
  utils::UniqueFd to_parent(ends[1]);
  const uint64_t memory = address_space_bytes() + PDF_READER_MEMORY_BYTES;
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw ImportFailure("pdf_unreadable",
                        std::string("no reader process: ") + std::strerror(errno));
  }
  if (pid == 0) {
    const rlimit limit{memory, memory};
    ::setrlimit(RLIMIT_AS, &limit);
    std::string message;
    try {
      message = encode(read_embedded(data));
    } catch (const ImportFailure& failure) {
      message = encode(failure);
    } catch (const std::exception& e) {
      message = encode(ImportFailure("pdf_unreadable", e.what()));
    }
    write_all(to_parent.get(), message);
    ::_exit(0);
  }
  to_parent.reset();
  std::string message;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + PDF_READER_TIME;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{from_child.get(), POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      timed_out = polled == 0;
      break;
    }
    const ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    logger()->warn("the PDF reader ran past its time limit and was stopped");
    throw ImportFailure("pdf_unreadable", "the PDF reader ran past its time limit");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFSIGNALED(status)
                                ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "ended with status " + std::to_string(WEXITSTATUS(status));
    logger()->warn("the PDF reader {}", how);
    throw ImportFailure("pdf_unreadable", "the PDF reader " + how);
  }
  return decode(message);
}

}  // namespace

std::vector<Candidate> embedded_xml(std::string_view data) {
  if (data.size() > MAX_PDF_BYTES) throw ImportFailure("too_large");
  utils::pdf::quiet_podofo();
  std::vector<Candidate> candidates = read_in_child(data);
  if (candidates.empty()) throw ImportFailure("pdf_without_einvoice");
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const bool a_known = is_known(a.name);
    const bool b_known = is_known(b.name);
    if (a_known != b_known) return a_known;
    return utils::lower(a.name) < utils::lower(b.name);
  });
  return candidates;
}

}  // namespace qv::services::spending_import::pdf
