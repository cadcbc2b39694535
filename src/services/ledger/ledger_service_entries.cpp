// Manual entries and their reversals.
#include <algorithm>

#include "services/ledger/ledger_service.h"
#include "services/store/ledger_schema.h"
#include "utils/datetime.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

// The start and lock dates are tested on the book as it is under the service lock.
void check_open_period(const json& book, const std::string& date) {
  // ISO dates sort as text in date order, so strings are compared directly. The start date itself
  // is open and the lock date itself is closed: with a lock at 2024-03-31, that day is refused and
  // 2024-04-01 passes.
  if (date < book["start_date"].get<std::string>()) throw LedgerError("before_start");
  const std::string lock = ledger_text(book["lock_date"]);
  if (!lock.empty() && date <= lock) throw LedgerError("period_locked");
}

}  // namespace

// The first lookup only answers a missing book; the book is read again under the lock because its
// lock date may have moved. A LedgerError from the checks or from post leaves the write as an
// exception and is turned into an answer at the end.
json LedgerService::create_manual_entry(const std::string& issuer_nif, const json& entry_date,
                                        const std::string& description, const json& lines,
                                        const std::string& created_by) {
  if (get_book(issuer_nif).is_null()) return {{"ok", false}, {"reason", "no_book"}};
  try {
    const std::string date = iso_date(entry_date);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return store_->write([&](Connection& conn) -> json {
      const json book = store_->get_book(issuer_nif, &conn);
      check_open_period(book, date);
      Posting posting{issuer_nif, date, utils::strip(description)};
      for (const json& line : lines.is_array() ? lines : json::array()) {
        // Starting from a copy keeps the line's other keys, such as the party; only the account
        // and the two amounts are converted.
        json converted = line;
        converted["account"] = utils::strip(ledger_text(line.value("account", json())));
        const int64_t debit = to_cents(line.value("debit", json()));
        const int64_t credit = to_cents(line.value("credit", json()));
        if (debit < 0 || credit < 0 || (debit != 0 && credit != 0)) throw LedgerError("bad_line");
        converted["debit"] = debit;
        converted["credit"] = credit;
        posting.lines.push_back(std::move(converted));
      }
      // Source id 0 marks an entry with no document behind it, which also keeps it out of
      // queue_adjustments.
      const int64_t id = post(conn, book, posting, std::string(SOURCE_MANUAL), 0, created_by);
      return {{"ok", true}, {"entry", store_->get_entry(conn, id)}};
    });
  } catch (const LedgerError& error) {
    return refusal_answer(error);
  }
}

// Writes a counter-entry through reverse and returns it. An empty date means today in local time.
json LedgerService::reverse_entry(const std::string& issuer_nif, int64_t entry_id,
                                  const std::string& entry_date, const std::string& created_by) {
  if (get_book(issuer_nif).is_null()) return {{"ok", false}, {"reason", "no_book"}};
  std::string when;
  try {
    when = entry_date.empty() ? utils::format_iso_date(utils::date_of(utils::now_local()))
                              : iso_date(entry_date);
  } catch (const LedgerError& error) {
    return refusal_answer(error, false);
  }
  auto refusal = [](const char* reason) { return json{{"ok", false}, {"reason", reason}}; };
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return store_->write([&](Connection& conn) -> json {
    const json book = store_->get_book(issuer_nif, &conn);
    const std::string lock = ledger_text(book["lock_date"]);
    if (!lock.empty() && when <= lock) return refusal("period_locked");
    const json entry = store_->get_entry(conn, entry_id);
    // An entry of another issuer gets the same answer as one that does not exist.
    if (entry.is_null() || entry["issuer_nif"] != issuer_nif) return refusal("not_found");
    const std::string source = entry["source_type"].get<std::string>();
    // Only entries from user sources can be reversed here; one that was posted from a document is
    // refused.
    if (std::find(USER_SOURCES.begin(), USER_SOURCES.end(), source) == USER_SOURCES.end()) {
      return refusal("document_entry");
    }
    // A reversal cannot be reversed in turn, nor an entry twice, so each entry has at most one
    // counter-entry made here.
    if (entry["reversed"].get<bool>() || entry["kind"] == KIND_REVERSAL) {
      return refusal("already_reversed");
    }
    // A reversal is never dated before its entry: for an entry of 2024-05-10 and a request for
    // 2024-05-01 it gets 2024-05-10. The date can only move later, so it still lies after the lock
    // date tested above.
    const int64_t id =
        reverse(conn, entry, std::max(when, entry["entry_date"].get<std::string>()), created_by);
    return {{"ok", true}, {"entry", store_->get_entry(conn, id)}};
  });
}

}  // namespace qv::services
