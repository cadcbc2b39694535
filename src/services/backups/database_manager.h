// The database split: once invoices.db passes 50 MB its documents are archived into
// invoices_archive_<stamp>.db beside it and emptied from the live file, which keeps the store's
// layout, the master data, users, series, the event chain and the ledger, and gets one anchor
// per chain so that the next invoice chains and numbers on, and what each archived invoice
// bills in its rectification chain (archived_records). Only a finished store is split: while a
// record waits for the agency's answer or an invoice has something owed, the split is refused
// with its reason. Also the archives' listing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// An archive is "invoices_archive_<stamp>_<eight random hex digits>.db" in the archive folder
// (older ones "invoices_archive_<stamp>[_<n>].db"). The store notes in its
// sync_state, under SPLIT_ARCHIVE_KEY, the archive its last split emptied it into; an archive,
// the store's copy before that split, notes the one before it.
inline constexpr std::string_view ARCHIVE_PREFIX = "invoices_archive_";
inline constexpr std::string_view ARCHIVE_SUFFIX = ".db";
inline constexpr std::string_view SPLIT_ARCHIVE_KEY = "split_archive";
bool is_archive_name(std::string_view name);

inline constexpr int DB_SIZE_THRESHOLD_MB = 50;
inline constexpr int64_t DB_SIZE_THRESHOLD_BYTES = int64_t{DB_SIZE_THRESHOLD_MB} * 1024 * 1024;

class DatabaseManager {
 public:
  // The pending-records run asked for before a split: answers [sent, failed], or anything else
  // when it has no counts.
  using QueueCallback = std::function<json()>;

  // Without an archive folder the archives go beside the database; the folder is created.
  explicit DatabaseManager(std::string db_path, std::optional<std::string> archive_dir = {},
                           std::function<void(double)> on_split_required = nullptr,
                           std::function<void(const json&)> on_split_complete = nullptr);

  const std::string& archive_dir() const { return archive_dir_; }

  // The size in megabytes of 1,048,576 bytes; 0.0 for a missing file.
  double get_db_size_mb() const;
  bool needs_split() const;
  // Splits when the database is over the threshold (or `force`); the result map of a split,
  // of a database within limits or of a refusal (`reason` unanswered_records, unposted_entries
  // or amounts_owed, logged, with `error` saying why the store keeps growing). A failure of on_split_complete after
  // a split is logged and leaves split_performed true.
  json check_and_split_if_needed(const QueueCallback& process_queue_callback = nullptr,
                                 bool force = false);

  // Newest name first: {filename, path, size_mb, created_at, invoice_count}.
  std::vector<json> list_archives() const;
  // The invoices of an archive inside the archive folder, highest id first; empty for a path
  // elsewhere, a missing or unreadable file.
  std::vector<json> get_archive_invoices(const std::string& archive_path) const;
  // Removes one archive file of the archive folder; false for anything else.
  bool delete_archive(const std::string& archive_path) const;

  // The ledger entries posted from documents lose their source id: the documents are archived
  // and their ids will be handed out again.
  static void detach_document_entries(utils::sqlite::Connection& conn);

 private:
  json perform_split();
  // What the emptied file carries over, read in the split's transaction: counts, each own
  // chain's head and each series' last number.
  json extract_data_for_new_db(utils::sqlite::Connection& conn) const;
  // Deletes the documents, keeps the rest, anchors each chain and records the number floors.
  void create_new_database(utils::sqlite::Connection& conn, const json& extracted) const;
  // Whether a hidden copy for `archive` is in the archive folder.
  bool copy_waits_for(const std::string& archive) const;
  // The archive name the store's last committed split noted; "" when none.
  std::string committed_split() const;
  // The path when it names an archive file directly in the archive folder.
  std::optional<std::string> archive_file(const std::string& archive_path) const;

  std::string db_path_;
  std::string archive_dir_;
  std::function<void(double)> on_split_required_;
  std::function<void(const json&)> on_split_complete_;
};

}  // namespace qv::services
