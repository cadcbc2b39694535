// The year end of the ledger's read side: closing and reopening fiscal years.
#include <algorithm>

#include "config/chart_templates.h"
#include "services/ledger/ledger_report_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = utils::get_logger("services.ledger_report_service");
  return instance;
}

// The account types a close brings to zero; all others carry their balance into the next year.
constexpr std::array<std::string_view, 2> PL_TYPES = {"income", "expense"};

// Returns the closed years keyed by year, each with the closing entry's id, the earlier lock date
// and the time of closing. A missing or misshapen value becomes an empty object, so callers can
// search it directly; value() would throw on a config that is not an object.
json closed_years(const json& book) {
  const json& cfg = book["config"];
  const json closed = cfg.is_object() ? cfg.value("closed_years", json::object()) : json::object();
  return closed.is_object() ? closed : json::object();
}

// No lock is an empty string, which sorts before every date, so the comparison in close_ladder
// passes without a special case.
std::string lock_of(const json& book) { return ledger_text(book.value("lock_date", json(""))); }

// The close's refusals that depend on the book, in their order.
void close_ladder(const json& book, int64_t year, const std::string& today) {
  const json closed = closed_years(book);
  const std::string key = std::to_string(year);
  if (closed.contains(key)) throw LedgerError("already_closed", {{"year", year}});
  const int64_t start_year =
      utils::to_int(ledger_text(book["start_date"]).substr(0, 4)).value_or(0);
  if (year < start_year) throw LedgerError("before_start");
  const std::string end = key + "-12-31";
  // Dates in year-month-day form compare correctly as text. The year's last day itself is still
  // refused: 2024 can be closed from 2025-01-01.
  if (end >= today) throw LedgerError("year_not_over");
  // Years close in sequence from the book's first one, which has no predecessor to check. In a
  // book started in 2022, closing 2024 requires 2023 to be closed.
  if (year > start_year && !closed.contains(std::to_string(year - 1))) {
    throw LedgerError("previous_year_open", {{"year", year - 1}});
  }
  // A close sets the lock to 31 December, so a later lock would be moved backwards. A lock exactly
  // on that day is accepted.
  if (lock_of(book) > end) throw LedgerError("period_locked");
}

// Years reopen newest first: with 2022 and 2023 closed, 2022 is refused until 2023 is open, so
// there is never a closed year after an open one.
void reopen_ladder(const json& book, const std::string& key) {
  const json closed = closed_years(book);
  if (!closed.contains(key)) throw LedgerError("not_closed");
  const int64_t wanted = utils::to_int(key).value_or(0);
  for (const auto& [other, _] : closed.items()) {
    if (utils::to_int(other).value_or(0) > wanted) throw LedgerError("later_year_closed");
  }
}

}  // namespace

// Checks the request, empties the queue, then under the ledger's lock posts the closing entry,
// numbers the year's entries and records the close, all in one write. A refusal thrown inside that
// write comes before its first change.
json LedgerReportService::close_year(const std::string& issuer_nif, const json& year_value,
                                     const std::string& lang, const std::string& created_by,
                                     const std::optional<std::string>& today_value) {
  return reported([&]() -> json {
    const json first = ready(issuer_nif);
    // Null, booleans, an empty string and other shapes are refused here before any conversion is
    // tried.
    const bool readable = year_value.is_number() ||
                          (year_value.is_string() && !year_value.get<std::string>().empty());
    const std::optional<int64_t> parsed = readable ? utils::to_int(year_value) : std::nullopt;
    if (!parsed) throw LedgerError("bad_year");
    const int64_t year = *parsed;
    const std::string key = std::to_string(year);
    const std::string end = key + "-12-31";
    const std::string today = today_value ? *today_value : ledger_now().substr(0, 10);
    // Checked before the drain so that a refused close does not set off posting work.
    close_ladder(first, year, today);
    // Waiting items may belong to the year, and the sums must include them. Whatever the drain
    // leaves behind blocks the close.
    ledger_.drain();
    if (store_.queue_size() > 0) throw LedgerError("queue_not_empty");

    struct Closed {
      int64_t entry_id = 0;
      int64_t net = 0;
      json entry;
    };
    // Taken before the write begins, in the same order as in reopen_year; keep that order, since
    // opposite orders could deadlock. The mutex is recursive, so code called below may lock it
    // again on this thread.
    std::lock_guard<std::recursive_mutex> guard(ledger_.lock());
    const Closed done = store_.write([&](Connection& conn) {
      // The ladder again on what this transaction sees: nothing can change it until commit.
      const json book = store_.get_book(issuer_nif, &conn);
      if (book.is_null()) throw LedgerError("no_book");
      close_ladder(book, year, today);
      // Something may have been queued since the first look, so it is counted again inside the
      // write. The count covers the whole queue, whichever book an item is for.
      if (conn.query_value("SELECT COUNT(*) FROM ledger_queue").get<int64_t>() > 0) {
        throw LedgerError("queue_not_empty");
      }
      const auto chart = accounts(conn, issuer_nif);
      Closed c;
      json lines = json::array();
      // The sums start at the beginning of the book, not on 1 January. Years closed earlier
      // already net to zero on these accounts, so what remains belongs to this one.
      for (const auto& [code, sides] : sums(conn, issuer_nif, "", end)) {
        const std::string type = describe(book, chart, code).type;
        if (std::find(PL_TYPES.begin(), PL_TYPES.end(), type) == PL_TYPES.end()) continue;
        if (sides.first == sides.second) continue;
        // A negative debit stands for a credit. Sales credited 100000 cents get a debit of 100000
        // and costs debited 60000 get -60000, which zeroes both; net becomes -40000, the profit
        // credited to the result account, and the lines sum to zero.
        lines.push_back({{"account", code}, {"debit", sides.second - sides.first}});
        c.net += sides.first - sides.second;
      }
      // A year without income or expense balances gets no entry; entry_id stays 0, yet the year is
      // still numbered, recorded and locked.
      if (!lines.empty()) {
        const std::string result = ledger_text(book["config"]["posting"].at("result"));
        ledger_.ensure_account(conn, issuer_nif, result);
        lines.push_back({{"account", result}, {"debit", c.net}});
        std::string description = ledger_label("closing_entry", lang);
        // The placeholder is six characters long. A label without it is used unchanged.
        if (const size_t at = description.find("{year}"); at != std::string::npos) {
          description.replace(at, 6, key);
        }
        c.entry_id = store_.insert_entry(conn,
                                         {{"issuer_nif", issuer_nif},
                                          {"entry_date", end},
                                          {"description", description},
                                          {"source_type", SOURCE_CLOSING},
                                          {"source_id", year},
                                          {"source_ref", key},
                                          {"kind", "post"},
                                          {"created_by", created_by}},
                                         normalise_lines(lines));
      }
      // Numbers restart at 1 each year and follow date, then id. This runs after the insert so
      // that the closing entry gets a number too.
      int64_t position = 0;
      for (const json& row : conn.execute("SELECT id FROM ledger_entries WHERE issuer_nif = ? AND "
                                          "entry_date BETWEEN ? AND ? ORDER BY entry_date, id",
                                          {issuer_nif, key + "-01-01", end})
                                 .rows) {
        conn.execute("UPDATE ledger_entries SET entry_no = ? WHERE id = ?", {++position, row[0]});
      }
      json closed = closed_years(book);
      // The lock is taken from the book as read before the update below, so that reopening can put
      // it back.
      closed[key] = {
          {"entry_id", c.entry_id}, {"previous_lock", lock_of(book)}, {"closed_at", ledger_now()}};
      json cfg = book["config"];
      cfg["closed_years"] = std::move(closed);
      store_.update_book(issuer_nif, &conn, {{"lock_date", end}, {"config", cfg}});
      // Read after the numbering, so the returned entry carries its entry_no.
      if (c.entry_id != 0) c.entry = store_.get_entry(conn, c.entry_id);
      return c;
    });
    logger()->info("ledger: {} closed {} (entry {})", issuer_nif, key, done.entry_id);
    // Net is debit minus credit, so the sign is turned: -40000 cents is reported as a profit of
    // 400.00.
    return json{{"ok", true},
                {"entry", done.entry},
                {"book", store_.get_book(issuer_nif)},
                {"result", euros(done.entry_id == 0 ? 0 : -done.net)}};
  });
}

json LedgerReportService::reopen_year(const std::string& issuer_nif, const json& year,
                                      const std::string& created_by) {
  return reported([&]() -> json {
    const json first = ready(issuer_nif);
    // The year is used as text and must match the stored key, such as "2024"; anything else ends
    // in not_closed.
    const std::string key = year.is_string() ? year.get<std::string>() : ledger_text(year);
    reopen_ladder(first, key);
    std::lock_guard<std::recursive_mutex> guard(ledger_.lock());
    store_.write([&](Connection& conn) {
      const json book = store_.get_book(issuer_nif, &conn);
      if (book.is_null()) throw LedgerError("no_book");
      // Repeated inside the write because the book may have changed since the check before the
      // lock.
      reopen_ladder(book, key);
      json closed = closed_years(book);
      // Copied before the erase below, which would otherwise take the entry id and the earlier
      // lock with it.
      const json record = closed[key];
      closed.erase(key);
      json cfg = book["config"];
      cfg["closed_years"] = std::move(closed);
      const std::string previous = ledger_text(record.value("previous_lock", json("")));
      const int64_t entry_id = utils::to_int(record.value("entry_id", json(0))).value_or(0);
      // The reversal is the one write dated inside the locked period: its 31 December, so the
      // year nets to nothing and a later close posts the same lines again. The lock is lifted
      // for it and restored in the same transaction.
      store_.update_book(issuer_nif, &conn, {{"lock_date", ""}, {"config", cfg}});
      // An id of 0 means the close posted nothing. An entry that is gone or already reversed is
      // skipped, so it cannot be reversed twice.
      if (entry_id != 0) {
        const json entry = store_.get_entry(conn, entry_id);
        if (!entry.is_null() && !utils::truthy(entry["reversed"])) {
          ledger_.reverse(conn, entry, key + "-12-31", created_by);
        }
      }
      // Must follow the reversal, since the earlier lock can itself cover dates in this year.
      store_.update_book(issuer_nif, &conn, {{"lock_date", previous}});
      // Clears the numbers of the whole year, the closing entry and its reversal included; the
      // next close assigns them afresh, counting whatever was added in between.
      conn.execute(
          "UPDATE ledger_entries SET entry_no = NULL WHERE issuer_nif = ? AND entry_date BETWEEN "
          "? AND ?",
          {issuer_nif, key + "-01-01", key + "-12-31"});
    });
    logger()->info("ledger: {} reopened {}", issuer_nif, key);
    return json{{"ok", true}, {"book", store_.get_book(issuer_nif)}};
  });
}

}  // namespace qv::services
