// The ledger engine: one append-only double-entry book per issuer, kept current from the source
// documents through the posting queue (sync, drain and the "ledger-drain" worker), with book
// activation, posting configuration, chart maintenance, manual entries and their reversals,
// the lock date and the opening balances.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/ledger/ledger_identity.h"
#include "services/ledger/ledger_storage.h"
#include "services/store/ledger_schema.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

inline constexpr std::string_view SOURCE_MANUAL = "manual";
inline constexpr std::string_view SOURCE_OPENING = "opening";
inline constexpr std::string_view SOURCE_CLOSING = "closing";
inline constexpr std::array<std::string_view, 1> USER_SOURCES = {SOURCE_MANUAL};
inline constexpr double DRAIN_INTERVAL = 60.0;
// Sources committed together by one drain transaction; the worker's stop is seen between them.
inline constexpr int64_t DRAIN_BATCH = 200;
// The configuration keys only the engine writes.
inline constexpr std::array<std::string_view, 2> ENGINE_CONFIG = {"opening", "closed_years"};

struct EffectiveDate {
  std::string date;
  bool moved = false;
};

struct ConfigCheck {
  json config;
  json errors;  // error key to code, in the order found
};

class LedgerService {
 public:
  using Connection = utils::sqlite::Connection;
  using Poster = std::function<std::optional<Posting>(LedgerService&, Connection&, int64_t)>;
  using Lister = std::function<std::vector<int64_t>(Connection&, const json& book)>;
  using Dependents = std::function<std::vector<int64_t>(Connection&, int64_t)>;
  using ActivationHook =
      std::function<void(Connection&, const std::string& issuer_nif, bool claim_unassigned)>;
  // Account to cents (debit positive) by which a document's posting now differs from its live
  // entry.
  using Difference = std::map<std::string, int64_t>;
  // The description of the one adjusting entry that settles `difference`, when the source's rule
  // settles it so rather than by a reversal and a new entry (an entry posted under an earlier
  // rule); none otherwise.
  using Adjuster = std::function<std::optional<std::string>(
      LedgerService&, Connection&, const Posting& wanted, const Difference& difference)>;
  // The sources that follow the lines of these parties (tax IDs) in the issuer's book: synced
  // again after a sync changed an entry that carries one.
  using PartyFollowers = std::function<std::vector<QueueItem>(
      Connection&, const std::string& issuer_nif, const std::set<std::string>& parties)>;

  explicit LedgerService(StorageService& storage,
                         std::shared_ptr<LedgerStorage> ledger_storage = nullptr);
  // Stops the worker and joins every thread it ever ran.
  ~LedgerService();
  LedgerService(const LedgerService&) = delete;
  LedgerService& operator=(const LedgerService&) = delete;

  StorageService& storage() { return storage_; }
  LedgerStorage& store() { return *store_; }
  // The service lock every ledger write holds (the year-end close takes it too).
  std::recursive_mutex& lock() { return lock_; }

  // --- sources and status ---
  void register_source(const std::string& source_type, Poster poster,
                       std::optional<Lister> lister = std::nullopt,
                       std::optional<Dependents> dependents = std::nullopt,
                       std::optional<Adjuster> adjuster = std::nullopt);
  void add_activation_hook(ActivationHook hook);
  void add_party_followers(PartyFollowers followers);
  json get_book(const std::string& issuer_nif) const;
  // {ok, book, queued, issues}
  json status(const std::string& issuer_nif) const;

  // --- activation and configuration ---
  json activate(const std::string& issuer_nif, const std::string& start_date,
                const std::string& chart = "", const std::string& country_code = "",
                const std::string& currency = "EUR", const std::string& lang = "es",
                const json& export_config = nullptr, bool claim_unassigned = false);
  json save_config(const std::string& issuer_nif, const json& raw);
  static ConfigCheck validate_config(const json& current, const json& raw,
                                     const std::set<std::string>& postable);

  // --- lock date and opening balances ---
  json set_lock_date(const std::string& issuer_nif, const json& lock_date);
  json save_opening_balances(const std::string& issuer_nif, const json& lines, bool plug = false);

  // --- chart of accounts ---
  json list_accounts(const std::string& issuer_nif) const;
  // The account, created inside the caller's transaction when missing; never refuses.
  json ensure_account(Connection& conn, const std::string& issuer_nif, const std::string& code,
                      const std::string& name = "");
  json save_account(const std::string& issuer_nif, const json& data);
  json delete_account(const std::string& issuer_nif, const std::string& code);

  // --- posting ---
  void check_lines(Connection& conn, const std::string& issuer_nif, const json& lines) const;
  static EffectiveDate effective_date(const json& book, const std::string& wanted);
  int64_t post(Connection& conn, const json& book, const Posting& posting,
               const std::string& source_type, int64_t source_id,
               const std::string& created_by = "", const std::string& fp = "");
  int64_t reverse(Connection& conn, const json& entry, const std::string& when = "",
                  const std::string& created_by = "");
  json create_manual_entry(const std::string& issuer_nif, const json& entry_date,
                           const std::string& description, const json& lines,
                           const std::string& created_by = "");
  json reverse_entry(const std::string& issuer_nif, int64_t entry_id,
                     const std::string& entry_date = "", const std::string& created_by = "");
  json book_config(Connection& conn, const std::string& issuer_nif) const;
  // "posted", "reposted", "reversed", "adjusted", "unchanged" or "skipped"; a refusal throws
  // LedgerError and writes nothing. One BEGIN IMMEDIATE transaction from the poster's first read
  // on. A live entry whose difference the source's adjuster settles keeps its lines and gains
  // one adjusting entry (kind adjustment, dated as a posting is), which then carries the
  // document's fingerprint and is reversed with it.
  std::string sync(const std::string& source_type, int64_t source_id);
  static void clear_issue(Connection& conn, const std::string& source_type, int64_t source_id);

  // --- queue drain ---
  // Outcome word to count; limit 0 drains until the queue reads empty.
  json drain(int64_t limit = 0);
  json list_issues(const std::string& issuer_nif) const;

  // --- upgrade ---
  // Once per store and source with an adjuster (a schema step of its own, marked when every
  // live entry was looked at): queues each document whose live entry differs from its posting
  // now as its adjuster settles, so that the drain posts one adjusting entry for each. Returns
  // how many were queued; ends early, unmarked, when `stop` is set. The worker runs it first.
  int64_t queue_adjustments(const std::atomic<bool>* stop = nullptr);

  // --- worker ---
  void start_worker(double interval = DRAIN_INTERVAL);
  void stop_worker(double timeout = 5.0);
  void request_drain();

 private:
  struct Source {
    std::string type;
    Poster poster;
    std::optional<Lister> lister;
    std::optional<Dependents> dependents;
    std::optional<Adjuster> adjuster;
  };
  // What a document should have now and what it has.
  struct Due {
    std::optional<Posting> posting;
    json book;
    std::string fp;   // of the posting; "" for none
    json active;      // the live entry, or null
    json adjustment;  // the live entry's adjusting entry, or null
  };
  struct Adjusting {
    std::string description;
    Difference difference;
  };
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const Source* find_source(const std::string& source_type) const;
  Due due(Connection& conn, const Source& source, int64_t source_id);
  // The adjusting entry that brings the live entry of `due` to its posting, when its source's
  // adjuster settles the difference so.
  std::optional<Adjusting> adjusting(Connection& conn, const Source& source, const Due& due);
  // Posts `adjusting` against the live entry of `due`; its id.
  int64_t post_adjustment(Connection& conn, const Due& due, const Adjusting& adjusting);
  // The sync's steps on an open transaction; throws on refusal.
  std::string sync_in(Connection& conn, const std::string& source_type, int64_t source_id);
  // One drained source under its own savepoint on the batch's transaction: its sync, or its
  // issue and dequeue.
  std::string drain_one(Connection& conn, const QueueItem& item);
  json drain_until(int64_t limit, const std::atomic<bool>* stop);
  // Queues the followers of the parties on the lines of `due`'s entries and of its posting.
  void queue_party_followers(Connection& conn, const std::string& source_type, int64_t source_id,
                             const Due& due);
  void record_issue(Connection& conn, const QueueItem& item, const std::string& reason,
                    const json& details);
  bool config_uses(const std::string& issuer_nif, const std::string& code, Connection& conn) const;
  json seed_from_export(Connection& conn, const std::string& nif, const json& config,
                        const json& export_cfg);
  void run(double interval, std::shared_ptr<std::atomic<bool>> done);

  StorageService& storage_;
  std::shared_ptr<LedgerStorage> store_;
  std::vector<Source> sources_;  // registration order; filled before any other thread runs
  std::vector<ActivationHook> activation_hooks_;
  std::vector<PartyFollowers> party_followers_;  // filled before any other thread runs
  std::recursive_mutex lock_;

  std::mutex signal_mutex_;  // guards wake_, stop_; pairs with signal_cv_
  std::condition_variable signal_cv_;
  bool wake_ = false;
  std::atomic<bool> stop_{false};
  std::mutex worker_mutex_;  // guards worker_, retired_
  std::optional<Worker> worker_;
  std::vector<Worker> retired_;
};

}  // namespace qv::services
