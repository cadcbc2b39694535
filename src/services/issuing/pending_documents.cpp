#include "services/issuing/pending_documents.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "models/invoice.h"
#include "utils/atomic_file.h"
#include "utils/json_text.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"

namespace qv::services::invoice_files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOTE_EXTENSION = ".pending";
// A note holds a few short texts; anything larger is not one of ours.
constexpr std::size_t MAX_NOTE_BYTES = 1 << 20;

std::string read_note(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read the note");
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > MAX_NOTE_BYTES) throw std::length_error("the note is too large");
  }
}

}  // namespace

PendingDocument::PendingDocument(utils::UniqueFd fd, fs::path note, std::string fingerprint,
                                 json extras)
    : fd_(std::move(fd)),
      note_(std::move(note)),
      fingerprint_(std::move(fingerprint)),
      extras_(std::move(extras)) {}

PendingDocument PendingDocument::create(const fs::path& folder, const std::string& fingerprint,
                                        const json& extras) {
  const fs::path dir = folder / RENDERING_FOLDER;
  std::error_code ignored;  // a folder that cannot be made fails the note's creation, reported
  fs::create_directory(dir, ignored);
  fs::path note = dir / (fingerprint + std::string(NOTE_EXTENSION));
  utils::UniqueFd fd(
      ::open(note.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + note.string());
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    fs::remove(note, ignored);
    throw std::system_error(error, std::generic_category(), "cannot hold " + note.string());
  }
  try {
    utils::write_all(fd.get(), extras.dump());
  } catch (...) {
    fs::remove(note, ignored);
    throw;
  }
  return PendingDocument(std::move(fd), std::move(note), fingerprint, extras);
}

std::optional<PendingDocument> PendingDocument::claim(const fs::path& note) {
  utils::UniqueFd fd;
  try {
    // Never waits on a FIFO of that name, nor takes a folder or a link for a note.
    fd = utils::UniqueFd(utils::open_lock_file(note, O_RDONLY));
  } catch (const utils::UnusableLockFile& unusable) {
    utils::get_logger("services.invoice_service")
        ->warn("Note of a document to render left aside: {}", unusable.what());
    return std::nullopt;
  }
  if (!fd.valid()) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // its issue is alive
  // Finished (removed) between the opening and the hold.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_nlink == 0) return std::nullopt;
  // What its issue rendered before it died is rendered again.
  const std::string fingerprint = note.stem().string();
  std::error_code error;
  for (fs::directory_iterator it(note.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (it->path() != note && name.find("." + fingerprint + ".") != std::string::npos) {
      fs::remove(it->path(), ignored);
    }
  }
  // A note cut short (its issue died while writing it) still names the record: its documents
  // are rendered without the run-time values it lost.
  json extras = json::object();
  try {
    extras = utils::parse_trusted_json(read_note(fd.get()));
    if (!extras.is_object()) throw std::invalid_argument("not an object");
  } catch (const std::exception& error) {
    utils::get_logger("services.invoice_service")
        ->warn("Note of a document to render unreadable, rendered without its values: {}: {}",
               note.string(), error.what());
    extras = json::object();
  }
  return PendingDocument(std::move(fd), note, fingerprint, std::move(extras));
}

void PendingDocument::update_extras(const json& extras) {
  extras_ = extras;
  const std::string text = extras.dump();
  try {
    // The new note is written aside and held before it takes the note's name, so the note is
    // whole and held at every moment; the old one's hold goes with its replaced file.
    utils::UniqueFd held;
    utils::write_through_temporary(note_, [&](const fs::path& temporary) {
      utils::UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot hold " + note_.string());
      }
      utils::write_all(fd.get(), text);
      held = std::move(fd);
    });
    fd_ = std::move(held);
  } catch (const std::exception& error) {
    utils::get_logger("services.invoice_service")
        ->error("Note of a document to render not updated: {}: {}", note_.string(), error.what());
  }
}

void PendingDocument::finish() {
  std::error_code error;
  fs::remove(note_, error);
  if (error) {
    utils::get_logger("services.invoice_service")
        ->error("Note of a rendered document not removed: {}: {}", note_.string(), error.message());
  }
  fd_.reset();
}

json render_extras(const models::Invoice& invoice, const std::string& language) {
  return {{"language", language},
          {"pay_link", invoice.pay_link},
          {"pay_debit", invoice.pay_debit},
          {"signature_note", invoice.signature_note},
          {"prepaid_amount", invoice.prepaid_amount}};
}

std::vector<fs::path> pending_notes(const fs::path& folder) {
  std::vector<fs::path> notes;
  std::error_code error;
  for (fs::directory_iterator it(folder / RENDERING_FOLDER, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == NOTE_EXTENSION) notes.push_back(it->path());
  }
  return notes;
}

}  // namespace qv::services::invoice_files
