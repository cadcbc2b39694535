/*
 * Keeps ledger entries in step with the documents they come from. A source type is registered with
 * a poster callback that says what a document should have on the books; a sync compares that with
 * the live entry and then posts, adjusts, reverses or leaves it alone. Syncs come from a direct
 * call or from the queue, which a caller or a background thread drains in batches. A sync that
 * changes something queues the payments and party followers that depend on it, so one change can
 * spread over several rounds. Sources must be registered before the thread starts, since the
 * source list is read without a lock.
 */
#include "services/ledger/ledger_service.h"

#include <pthread.h>

#include <chrono>

#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = utils::get_logger("services.ledger_service");
  return instance;
}

}  // namespace

LedgerService::LedgerService(StorageService& storage, std::shared_ptr<LedgerStorage> ledger_storage)
    : storage_(storage),
      store_(ledger_storage ? std::move(ledger_storage)
                            : std::make_shared<LedgerStorage>(storage)) {}

LedgerService::~LedgerService() {
  {
    // The flags change under signal_mutex_ so that the worker cannot miss them between testing its
    // wait condition and going to sleep. The inner scope releases the mutex before the join below,
    // because run() takes it once more to set done; joining while holding it would deadlock.
    std::lock_guard<std::mutex> guard(signal_mutex_);
    stop_ = true;
    wake_ = true;
  }
  signal_cv_.notify_all();
  std::lock_guard<std::mutex> guard(worker_mutex_);
  worker_.reset();  // jthreads join
  retired_.clear();
}

// --- sources and status ---

void LedgerService::register_source(const std::string& source_type, Poster poster,
                                    std::optional<Lister> lister,
                                    std::optional<Dependents> dependents,
                                    std::optional<Adjuster> adjuster) {
  // Registering a type again replaces its poster but keeps the earlier lister, dependents and
  // adjuster wherever the new call leaves them out.
  for (Source& source : sources_) {
    if (source.type != source_type) continue;
    source.poster = std::move(poster);
    if (lister) source.lister = std::move(lister);
    if (dependents) source.dependents = std::move(dependents);
    if (adjuster) source.adjuster = std::move(adjuster);
    return;
  }
  sources_.push_back({source_type, std::move(poster), std::move(lister), std::move(dependents),
                      std::move(adjuster)});
}

void LedgerService::add_activation_hook(ActivationHook hook) {
  activation_hooks_.push_back(std::move(hook));
}

void LedgerService::add_party_followers(PartyFollowers followers) {
  party_followers_.push_back(std::move(followers));
}

// The pointer refers into sources_, so a later registration that grows the vector invalidates it.
const LedgerService::Source* LedgerService::find_source(const std::string& source_type) const {
  for (const Source& source : sources_) {
    if (source.type == source_type) return &source;
  }
  return nullptr;
}

json LedgerService::get_book(const std::string& issuer_nif) const {
  if (issuer_nif.empty()) return nullptr;
  return store_->get_book(issuer_nif);
}

json LedgerService::status(const std::string& issuer_nif) const {
  const json book = get_book(issuer_nif);
  int64_t issues = 0;
  if (!book.is_null()) {
    // Issues stored with an empty issuer count for whichever issuer asks. Without a book the count
    // stays 0, while the queued figure covers the whole store rather than this issuer.
    issues = store_->read([&](Connection& conn) {
      return conn
          .query_value("SELECT COUNT(*) FROM ledger_issues WHERE issuer_nif IN (?, '')",
                       {issuer_nif})
          .get<int64_t>();
    });
  }
  return {{"ok", true}, {"book", book}, {"queued", store_->queue_size()}, {"issues", issues}};
}

// --- posting ---

void LedgerService::check_lines(Connection& conn, const std::string& issuer_nif,
                                const json& lines) const {
  if (lines.size() < 2) throw LedgerError("too_few_lines");
  // The sums are 128-bit so that adding many 64-bit cent amounts cannot overflow and make unequal
  // sides look equal.
  __int128 debit = 0;
  __int128 credit = 0;
  for (const json& line : lines) {
    debit += line["debit"].get<int64_t>();
    credit += line["credit"].get<int64_t>();
  }
  // Both sides must agree to the cent: a debit of 12100 against credits of 10000 and 2100 passes,
  // while credits of 10000 and 2099 are refused with both totals in the details.
  if (debit != credit) {
    throw LedgerError("unbalanced", {{"debit", cents_json(debit)}, {"credit", cents_json(credit)}});
  }
  for (const json& line : lines) {
    const std::string code = line["account"].get<std::string>();
    const json account = store_->get_account(conn, issuer_nif, code);
    // An inactive account is refused with the same reason as a missing one; not_postable is kept
    // for active accounts that take no lines.
    if (account.is_null() || !account["active"].get<bool>()) {
      throw LedgerError("unknown_account", {{"account", code}});
    }
    if (!account["postable"].get<bool>()) throw LedgerError("not_postable", {{"account", code}});
  }
}

EffectiveDate LedgerService::effective_date(const json& book, const std::string& wanted) {
  const std::string lock = book.is_object() ? ledger_text(book.value("lock_date", json(""))) : "";
  // The lock date itself is closed. With a lock of 2024-03-31, a wanted date of 2024-03-31 moves
  // to the day after, while 2024-04-01 stays as it is. The comparison is on text, so it holds only
  // for zero-padded year-month-day dates.
  if (!lock.empty() && wanted <= lock) return {day_after(lock), true};
  return {wanted, false};
}

// The caller supplies the open transaction and a book that is not null. Nothing is inserted until
// check_lines has passed, so a refusal here leaves no partial entry.
int64_t LedgerService::post(Connection& conn, const json& book, const Posting& posting,
                            const std::string& source_type, int64_t source_id,
                            const std::string& created_by, const std::string& fp) {
  const json lines = normalise_lines(posting.lines);
  const std::string issuer = book["issuer_nif"].get<std::string>();
  check_lines(conn, issuer, lines);
  const EffectiveDate when = effective_date(book, posting.entry_date);
  // A posting pushed out of the locked period is stored as an adjustment, so its kind shows that
  // the entry date is not the document's own.
  const json entry = {{"issuer_nif", issuer},
                      {"entry_date", when.date},
                      {"description", posting.description},
                      {"source_type", source_type},
                      {"source_id", source_id},
                      {"source_ref", posting.source_ref},
                      {"kind", when.moved ? KIND_ADJUSTMENT : KIND_POST},
                      {"fingerprint", fp},
                      {"created_by", created_by},
                      {"warnings", posting.warnings}};
  return store_->insert_entry(conn, entry, lines);
}

// Cancels an entry by inserting its mirror image instead of deleting it. The lines skip
// check_lines, so an entry can still be reversed after one of its accounts was deactivated.
int64_t LedgerService::reverse(Connection& conn, const json& entry, const std::string& when,
                               const std::string& created_by) {
  const json book = store_->get_book(entry["issuer_nif"].get<std::string>(), &conn);
  // With no date given the reversal takes the entry's own date, which the lock may then move
  // forward. Its kind stays reversal even when it is moved.
  const std::string wanted = when.empty() ? entry["entry_date"].get<std::string>() : when;
  const EffectiveDate date = effective_date(book, wanted);
  json lines = json::array();
  for (const json& record : entry["lines"]) {
    json line = record;
    // Stored lines and lines to insert use different keys, so the copy gains the insert keys with
    // the sides swapped: a record with debit_cents 500 and credit_cents 0 becomes debit 0 and
    // credit 500.
    line["account"] = record["account_code"];
    line["debit"] = record["credit_cents"];
    line["credit"] = record["debit_cents"];
    lines.push_back(std::move(line));
  }
  const json reversal = {{"issuer_nif", entry["issuer_nif"]},
                         {"entry_date", date.date},
                         {"description", entry["description"]},
                         {"source_type", entry["source_type"]},
                         {"source_id", entry["source_id"]},
                         {"source_ref", entry["source_ref"]},
                         {"kind", KIND_REVERSAL},
                         {"reverses_entry_id", entry["id"]},
                         {"created_by", created_by}};
  const int64_t id = store_->insert_entry(conn, reversal, lines);
  // Shares the caller's transaction with the insert above, so the mirror entry and the mark on the
  // original stand or fall together.
  store_->mark_reversed(conn, entry["id"].get<int64_t>());
  return id;
}

json LedgerService::book_config(Connection& conn, const std::string& issuer_nif) const {
  return store_->get_book(issuer_nif, &conn);
}

void LedgerService::clear_issue(Connection& conn, const std::string& source_type,
                                int64_t source_id) {
  conn.execute("DELETE FROM ledger_issues WHERE source_type = ? AND source_id = ?",
               {source_type, source_id});
}

LedgerService::Due LedgerService::due(Connection& conn, const Source& source, int64_t source_id) {
  Due due;
  due.posting = source.poster(*this, conn, source_id);
  if (due.posting) {
    due.book = store_->get_book(due.posting->issuer_nif, &conn);
    // A document without a book, or dated before the book starts, counts as having no posting, so
    // sync_in reverses a live entry it may still have. A date equal to start_date is kept. The
    // null test must come first, as the second test reads the book.
    if (due.book.is_null() || due.posting->entry_date < due.book["start_date"].get<std::string>()) {
      due.posting.reset();
    }
  }
  if (due.posting) due.fp = fingerprint(*due.posting);
  // Looked up even when there is no posting, because that is how sync_in finds an entry left to
  // reverse.
  due.active = store_->active_entry(conn, source.type, source_id);
  if (!due.active.is_null()) {
    due.adjustment = store_->adjustment_of(conn, due.active["id"].get<int64_t>());
  }
  return due;
}

std::string LedgerService::sync_in(Connection& conn, const std::string& source_type,
                                   int64_t source_id) {
  const Source* source = find_source(source_type);
  if (source == nullptr) {
    // An item whose type nobody registered is dropped; left in place, it would keep a drain
    // without limit from ever finding the queue empty.
    store_->dequeue(conn, source_type, source_id);
    return "skipped";
  }
  const Due now = due(conn, *source, source_id);
  const std::optional<Posting>& posting = now.posting;
  // An adjusted entry carries its document's fingerprint on its adjusting entry.
  const json& identity = now.adjustment.is_null() ? now.active : now.adjustment;
  std::string result = "unchanged";
  // The issuer is compared as well, so a document that moved to another issuer is not taken as
  // unchanged on its fingerprint alone. With neither an entry nor a posting this is false too, but
  // then no branch below posts or reverses and the result stays "unchanged".
  const bool same = !now.active.is_null() && posting && identity["fingerprint"] == now.fp &&
                    now.active["issuer_nif"] == posting->issuer_nif;
  if (!same) {
    // The adjuster gets the first say; only when it declines is the entry reversed and posted
    // anew.
    if (const std::optional<Adjusting> adjust = adjusting(conn, *source, now)) {
      post_adjustment(conn, now, *adjust);
      result = "adjusted";
    } else {
      const bool reversed = !now.active.is_null();
      if (reversed) {
        reverse(conn, now.active);
        // The adjusting entry is part of what the live entry amounts to, so reversing one without
        // the other would leave its difference on the books.
        if (!now.adjustment.is_null()) reverse(conn, now.adjustment);
      }
      if (posting) {
        post(conn, now.book, *posting, source_type, source_id, "", now.fp);
        result = reversed ? "reposted" : "posted";
      } else if (reversed) {
        result = "reversed";
      }
      // The payments follow the party account of the document's entry, which an adjusting
      // entry leaves as it is.
      if (result != "unchanged" && source->dependents) {
        for (const int64_t payment : (*source->dependents)(conn, source_id)) {
          store_->enqueue(conn, "payment", payment);
        }
      }
    }
  }
  // Followers are queued only after a real change. This lets chains of sources that follow each
  // other come to rest: once a sync finds nothing to do, it queues nothing more.
  if (result != "unchanged") queue_party_followers(conn, source_type, source_id, now);
  // Reached for unchanged documents as well, so a successful sync also clears an issue left by an
  // earlier failure. A throw above skips both calls and leaves the handling to the caller.
  store_->dequeue(conn, source_type, source_id);
  clear_issue(conn, source_type, source_id);
  return result;
}

void LedgerService::queue_party_followers(Connection& conn, const std::string& source_type,
                                          int64_t source_id, const Due& due) {
  if (party_followers_.empty()) return;
  std::map<std::string, std::set<std::string>> parties;  // issuer to tax IDs
  const auto take = [&](const json& issuer, const json& lines) {
    if (!lines.is_array()) return;
    for (const json& line : lines) {
      const std::string party = ledger_text(line.value("party_nif", json("")));
      if (!party.empty()) parties[ledger_text(issuer)].insert(party);
    }
  };
  // Parties are taken from the old entries as well as the new posting. When a document changes
  // from party A to party B, the followers of both are queued, since A's lines changed too.
  for (const json* entry : {&due.active, &due.adjustment}) {
    if (entry->is_object()) take((*entry)["issuer_nif"], entry->value("lines", json()));
  }
  if (due.posting) take(due.posting->issuer_nif, due.posting->lines);
  for (const auto& [issuer, nifs] : parties) {
    for (const PartyFollowers& followers : party_followers_) {
      for (const QueueItem& item : followers(conn, issuer, nifs)) {
        if (item.source_type == source_type && item.source_id == source_id) continue;
        store_->enqueue(conn, item.source_type, item.source_id);
      }
    }
  }
}

std::string LedgerService::sync(const std::string& source_type, int64_t source_id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return store_->write([&](Connection& conn) { return sync_in(conn, source_type, source_id); });
}

// --- queue drain ---

void LedgerService::record_issue(Connection& conn, const QueueItem& item, const std::string& reason,
                                 const json& details) {
  const json issuer = details.is_object() ? details.value("issuer_nif", json()) : json();
  conn.execute(
      "INSERT OR REPLACE INTO ledger_issues (source_type, source_id, issuer_nif, reason, details, "
      "created_at) VALUES (?, ?, ?, ?, ?, datetime('now'))",
      {item.source_type, item.source_id, ledger_text(issuer), reason,
       utils::dump_json(details.is_object() ? details : json::object())});
  // A failed source leaves the queue, or the drain would pick it up again without end. It stays
  // listed as an issue until a later sync succeeds.
  store_->dequeue(conn, item.source_type, item.source_id);
}

std::string LedgerService::drain_one(Connection& conn, const QueueItem& item) {
  conn.execute("SAVEPOINT ledger_sync");
  try {
    std::string outcome = sync_in(conn, item.source_type, item.source_id);
    conn.execute("RELEASE ledger_sync");
    return outcome;
  } catch (const LedgerError& error) {
    // ROLLBACK TO undoes the partial sync but keeps the savepoint open, so the issue is written
    // inside it and the RELEASE at the end is still needed on this path.
    conn.execute("ROLLBACK TO ledger_sync");
    record_issue(conn, item, error.reason(), error.details());
  } catch (const std::exception& error) {
    // The message of an unexpected exception goes to the log only; the stored issue carries just
    // the reason internal_error.
    logger()->error("ledger: sync of {} {} failed: {}", item.source_type, item.source_id,
                    error.what());
    conn.execute("ROLLBACK TO ledger_sync");
    record_issue(conn, item, "internal_error", json::object());
  }
  conn.execute("RELEASE ledger_sync");
  return std::string("failed");
}

json LedgerService::drain_until(int64_t limit, const std::atomic<bool>* stop) {
  json counts = json::object();
  int64_t processed = 0;
  while (true) {
    if (stop != nullptr && stop->load()) return counts;
    // A limit of 450 gives batches of 200, 200 and 50. Failed and skipped items count towards the
    // limit as well.
    const int64_t room = limit == 0 ? DRAIN_BATCH : std::min(DRAIN_BATCH, limit - processed);
    // Read before lock_ is taken, so another thread may sync an item in between. That is harmless:
    // the second sync compares afresh and reports "unchanged".
    const std::vector<QueueItem> batch = store_->queued(room);
    // With limit 0 the loop also picks up payments and followers queued by the batches before, and
    // ends once a read finds nothing.
    if (batch.empty()) return counts;
    // One transaction per batch, one savepoint per source: a failing source is rolled back
    // alone and recorded as an issue, the others of its batch commit together.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const json batch_counts = store_->write([&](Connection& conn) {
      const LedgerStorage::BookScope books(conn);
      json out = json::object();
      for (const QueueItem& item : batch) {
        const std::string outcome = drain_one(conn, item);
        out[outcome] = out.value(outcome, 0) + 1;
      }
      return out;
    });
    for (const auto& [outcome, count] : batch_counts.items()) {
      // Added only after the batch's write has returned, so a batch that throws is not counted.
      counts[outcome] = counts.value(outcome, 0) + count.get<int64_t>();
    }
    processed += static_cast<int64_t>(batch.size());
    if (limit != 0 && processed >= limit) return counts;
  }
}

json LedgerService::drain(int64_t limit) { return drain_until(limit, nullptr); }

json LedgerService::list_issues(const std::string& issuer_nif) const {
  json issues = json::array();
  // Times from datetime('now') have one-second resolution, so type and id settle the order of
  // issues recorded in the same second.
  const std::vector<json> rows = store_->read([&](Connection& conn) {
    return conn
        .execute(
            "SELECT source_type, source_id, issuer_nif, reason, details, created_at FROM "
            "ledger_issues WHERE issuer_nif = ? OR issuer_nif = '' ORDER BY created_at, "
            "source_type, source_id",
            {issuer_nif})
        .rows;
  });
  for (const json& row : rows) {
    json details = json::object();
    // Details that cannot be parsed, or are not an object, are shown as an empty object, so one
    // bad row does not hide the other issues.
    try {
      details = utils::parse_json(ledger_text(row[4]));
    } catch (const std::exception&) {
    }
    if (!details.is_object()) details = json::object();
    issues.push_back({{"source_type", row[0]},
                      {"source_id", row[1]},
                      {"issuer_nif", row[2]},
                      {"reason", row[3]},
                      {"details", details},
                      {"created_at", row[5]}});
  }
  return issues;
}

// --- worker ---

void LedgerService::start_worker(double interval) {
  std::lock_guard<std::mutex> guard(worker_mutex_);
  if (worker_ && !worker_->done->load()) return;
  // A worker that outlived its stop ends between two sources; wait for it so that two drains
  // never run side by side.
  if (worker_) retired_.push_back(std::move(*worker_));
  // Moving out of the optional leaves it engaged with an empty thread, so it has to be reset
  // explicitly.
  worker_.reset();
  retired_.clear();
  {
    std::lock_guard<std::mutex> signals(signal_mutex_);
    // Must come after the join above. Cleared earlier, a worker still winding down would read
    // false and carry on beside the new one.
    stop_ = false;
  }
  // The flag is shared because both the thread and the Worker record use it, and the record may be
  // moved to retired_ while the thread runs.
  auto done = std::make_shared<std::atomic<bool>>(false);
  worker_ = Worker{std::jthread([this, interval, done] { run(interval, done); }), done};
  logger()->info("ledger worker started");
}

void LedgerService::stop_worker(double timeout) {
  {
    std::lock_guard<std::mutex> signals(signal_mutex_);
    stop_ = true;
    wake_ = true;
  }
  signal_cv_.notify_all();
  std::lock_guard<std::mutex> guard(worker_mutex_);
  if (worker_) {
    const std::shared_ptr<std::atomic<bool>> done = worker_->done;
    {
      std::unique_lock<std::mutex> signals(signal_mutex_);
      // Returns as soon as run() reports done, or after timeout seconds. The worker and its
      // stopper wait on the same condition variable, which is why signals use notify_all:
      // notify_one might wake the wrong waiter.
      signal_cv_.wait_for(signals, std::chrono::duration<double>(timeout),
                          [&] { return done->load(); });
    }
    if (done->load()) {
      worker_->thread.join();
    } else {
      // Kept rather than dropped, because destroying a running jthread joins it and would block
      // past the timeout.
      retired_.push_back(std::move(*worker_));  // joined at the next start or at destruction
    }
    worker_.reset();
  }
  logger()->info("ledger worker stopped");
}

void LedgerService::request_drain() {
  {
    std::lock_guard<std::mutex> signals(signal_mutex_);
    // The flag makes the request stick: set while the worker is busy draining, it makes the next
    // wait return at once instead of being lost.
    wake_ = true;
  }
  signal_cv_.notify_all();
}

void LedgerService::run(double interval, std::shared_ptr<std::atomic<bool>> done) {
  // Linux allows thread names of at most 15 characters, and a longer one is refused rather than
  // cut.
  pthread_setname_np(pthread_self(), "ledger-drain");
  try {
    // A failure here is logged and the normal drain still starts.
    queue_adjustments(&stop_);
  } catch (const std::exception& error) {
    logger()->error("ledger: queueing the adjusting entries failed: {}", error.what());
  }
  while (!stop_.load()) {
    // An exception leaving a thread's function would terminate the process, so a failed drain is
    // logged and tried again on the next round.
    try {
      if (store_->queue_size() > 0) drain_until(0, &stop_);
    } catch (const std::exception& error) {
      logger()->error("ledger: background drain failed: {}", error.what());
    }
    std::unique_lock<std::mutex> signals(signal_mutex_);
    // Wakes early on a request or stop, otherwise after interval seconds, so sources queued
    // without a request are still found by the next timed round.
    signal_cv_.wait_for(signals, std::chrono::duration<double>(interval), [&] { return wake_; });
    wake_ = false;
  }
  {
    std::lock_guard<std::mutex> signals(signal_mutex_);
    // Set under signal_mutex_ so that stop_worker cannot miss it between its check and its wait.
    // The thread touches no ledger data after this point.
    done->store(true);
  }
  signal_cv_.notify_all();
}

}  // namespace qv::services
