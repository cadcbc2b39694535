// Adjusting entries: a live entry whose difference from its document's posting now the source's
// rule settles in one entry (an entry posted under an earlier rule) keeps its lines and gains
// one adjusting entry; the one-time step of a store's first start that queues such documents.
#include "services/ledger/ledger_service.h"

#include "utils/json_text.h"
#include "utils/logging.h"

namespace qv::services {

// Works out whether one adjusting entry can settle the document, and returns its description and
// amounts per account. It writes nothing itself, but the source's adjuster receives the
// connection.
std::optional<LedgerService::Adjusting> LedgerService::adjusting(Connection& conn,
                                                                 const Source& source,
                                                                 const Due& due) {
  // A live entry takes one adjusting entry at a time, and amounts can be netted only within one
  // book. So an adjustment already in place, or a posting that now belongs to another issuer,
  // rules this path out.
  if (!source.adjuster || !due.posting || due.active.is_null() || !due.adjustment.is_null() ||
      due.active["issuer_nif"] != due.posting->issuer_nif) {
    return std::nullopt;
  }
  // Net cents per account, debit minus credit: what the posting wants less what the entry holds.
  // An account wanted at 12100 debit and posted at 12000 debit is left with 100.
  Difference difference;
  for (const json& line : normalise_lines(due.posting->lines)) {
    difference[line["account"].get<std::string>()] +=
        line["debit"].get<int64_t>() - line["credit"].get<int64_t>();
  }
  // Stored lines carry other key names than normalised posting lines: account_code, debit_cents
  // and credit_cents.
  for (const json& line : due.active["lines"]) {
    difference[line["account_code"].get<std::string>()] -=
        line["debit_cents"].get<int64_t>() - line["credit_cents"].get<int64_t>();
  }
  // Accounts that agree drop out. Only net amounts are compared, so lines that are merely split
  // differently, or differ in party or memo, leave nothing to adjust.
  std::erase_if(difference, [](const auto& item) { return item.second == 0; });
  if (difference.empty()) return std::nullopt;
  // The source's rule has the last word: it sees the posting and the difference, and an empty
  // answer means that no adjusting entry is made.
  std::optional<std::string> description =
      (*source.adjuster)(*this, conn, *due.posting, difference);
  if (!description) return std::nullopt;
  return Adjusting{std::move(*description), std::move(difference)};
}

// Needs a due that holds a posting and a live entry, with the result adjusting gave for it. A
// positive difference becomes a debit and a negative one a credit: 100 and -100 on two accounts
// give a balanced pair of lines.
int64_t LedgerService::post_adjustment(Connection& conn, const Due& due,
                                       const Adjusting& adjusting) {
  const Posting& wanted = *due.posting;
  json lines = json::array();
  for (const auto& [account, cents] : adjusting.difference) {
    json line = {{"account", account},
                 {"debit", std::max<int64_t>(cents, 0)},
                 {"credit", std::max<int64_t>(-cents, 0)}};
    // A party line keeps its party.
    for (const json& posted : wanted.lines) {
      if (ledger_text(posted.value("account", json())) != account) continue;
      for (const char* key : {"party_nif", "party_name"}) {
        if (posted.contains(key)) line[key] = posted[key];
      }
      // The first posting line on the account decides the party. An account that is no longer in
      // the posting gets none.
      break;
    }
    lines.push_back(std::move(line));
  }
  lines = normalise_lines(lines);
  check_lines(conn, wanted.issuer_nif, lines);
  const json& active = due.active;
  const EffectiveDate when = effective_date(due.book, wanted.entry_date);
  // The source type and id are those of the live entry, so adjusts_entry_id is what tells the two
  // apart: active_entry skips rows that have it and adjustment_of searches by it.
  const json entry = {{"issuer_nif", wanted.issuer_nif},
                      {"entry_date", when.date},
                      {"description", adjusting.description},
                      {"source_type", active["source_type"]},
                      {"source_id", active["source_id"]},
                      {"source_ref", wanted.source_ref},
                      {"kind", KIND_ADJUSTMENT},
                      {"fingerprint", due.fp},
                      {"warnings", wanted.warnings},
                      {"adjusts_entry_id", active["id"]}};
  const int64_t id = store_->insert_entry(conn, entry, lines);
  utils::get_logger("services.ledger_service")
      ->warn(
          "ledger: {} {} of {}: entry {} differs from its posting now by {} (cents by account); "
          "adjusting entry {} dated {}",
          ledger_text(active["source_type"]), wanted.source_ref, wanted.issuer_nif,
          ledger_text(active["id"]), utils::dump_json(json(adjusting.difference)), id, when.date);
  return id;
}

// Handles each source type that has an adjuster, and returns how many documents it queued.
// Candidates are collected in a read, then examined and queued in batches. A null stop means the
// run cannot be interrupted.
int64_t LedgerService::queue_adjustments(const std::atomic<bool>* stop) {
  int64_t queued = 0;
  for (const Source& source : sources_) {
    if (!source.adjuster) continue;
    const std::string step = adjustments_step(source.type);
    bool done = false;
    std::vector<int64_t> ids;
    store_->read([&](Connection& conn) {
      done = conn.query_value("SELECT COUNT(*) FROM schema_steps WHERE name = ?", {step}) != 0;
      if (done) return;
      // Takes live entries that are neither reversals nor adjusting entries and have no adjusting
      // entry of their own. Source id 0, under which manual entries are posted, has no document to
      // look at.
      for (const json& row :
           conn.execute("SELECT e.source_id FROM ledger_entries e WHERE e.source_type = ? AND "
                        "e.reversed = 0 AND e.kind <> 'reversal' AND e.adjusts_entry_id IS NULL "
                        "AND e.source_id <> 0 AND NOT EXISTS (SELECT 1 FROM ledger_entries a "
                        "WHERE a.adjusts_entry_id = e.id) ORDER BY e.source_id",
                        {source.type})
               .rows) {
        ids.push_back(row[0].get<int64_t>());
      }
    });
    if (done) continue;
    int64_t found = 0;
    for (size_t at = 0; at < ids.size(); at += DRAIN_BATCH) {
      // Leaving here keeps the step unrecorded, so the next call examines this source again.
      // Documents queued by finished batches stay queued, and enqueue ignores them the second
      // time.
      if (stop != nullptr && stop->load()) return queued;
      const size_t end = std::min(ids.size(), at + static_cast<size_t>(DRAIN_BATCH));
      // Lock and write last for one batch, which lets other work in between batches.
      std::lock_guard<std::recursive_mutex> guard(lock_);
      found += store_->write([&](Connection& conn) {
        // Keeps decoded books for this connection, so documents of the same issuer do not parse
        // its configuration again and again.
        const LedgerStorage::BookScope books(conn);
        int64_t batch = 0;
        for (size_t i = at; i < end; ++i) {
          // Only looked at: whatever the poster wrote on the way is rolled back.
          conn.execute("SAVEPOINT ledger_adjusting");
          bool due_now = false;
          // A document that fails is logged and counts as not due; the loop goes on, and the
          // savepoint below is still closed.
          try {
            due_now = adjusting(conn, source, due(conn, source, ids[i])).has_value();
          } catch (const std::exception& error) {
            utils::get_logger("services.ledger_service")
                ->warn("ledger: {} {} left to its next sync: {}", source.type, ids[i],
                       error.what());
          }
          // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE must follow.
          // The enqueue comes after both, or it would be undone as well.
          conn.execute("ROLLBACK TO ledger_adjusting");
          conn.execute("RELEASE ledger_adjusting");
          if (due_now) {
            store_->enqueue(conn, source.type, ids[i]);
            ++batch;
          }
        }
        return batch;
      });
    }
    store_->write([&](Connection& conn) {
      conn.execute("INSERT OR IGNORE INTO schema_steps (name) VALUES (?)", {step});
    });
    queued += found;
    utils::get_logger("services.ledger_service")
        ->info("ledger: {} of {} live {} entries queued for an adjusting entry", found, ids.size(),
               source.type);
  }
  if (queued > 0) request_drain();
  return queued;
}

}  // namespace qv::services
