// Saved invoice-form templates: one JSON array in invoice_templates.json, read and rewritten
// whole under one lock per process; and a form payload brought up to date for a new invoice,
// which loading a template and cloning an invoice share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::services {

class InvoiceTemplateStore {
 public:
  static constexpr std::string_view FILE_NAME = "invoice_templates.json";

  // The store file in `folder`, which must exist.
  explicit InvoiceTemplateStore(const std::filesystem::path& folder);

  // {id (null when none), name, created_at} of every entry, the newest created_at first (equal
  // ones in file order, undated ones last). Throws for an entry that is not an object.
  json summaries() const;
  // Saves `payload` without its invoice_number under `name` (already trimmed, not empty): over
  // the first entry of that name in any letter case, else as a new entry with the next id.
  // `now` is the local time "YYYY-MM-DDTHH:MM:SS". A file that did not read as a list is moved
  // aside first. Answers the entry's id; throws when the file cannot be written.
  json save(const std::string& name, const json& payload, const std::string& now) const;
  // The first entry whose id equals `id` as int() reads it, or null. Throws when `id` does not
  // read while there are entries.
  json find(const json& id) const;
  // Removes every entry with that id; false (and nothing written) when none had it.
  bool remove(const json& id) const;

 private:
  struct Contents;
  Contents read() const;
  void write(const json& entries) const;

  std::filesystem::path file_;
};

// The payload for a new invoice made on `today`: a series ending in exactly four digits that
// name an earlier year takes today's year; with an invoice_date key, the issue date becomes
// today and a due date keeps its term in days. The input is not changed.
json refresh_for_new_invoice(const json& payload, const utils::DateTime& today);

}  // namespace qv::services
