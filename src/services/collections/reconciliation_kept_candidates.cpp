// The open invoices of a statement's preview found through the keys the store keeps beside its
// list of them, so that each credit costs a few indexed reads however many invoices are open.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "services/collections/collection_service.h"
#include "services/collections/reconciliation_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"

namespace qv::services {

namespace {

// A byte that continues a UTF-8 character.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Rows in the order of the open invoices: issue date, then invoice id.
bool earlier(const json* a, const json* b) {
  // The tuples refer to the strings in place, and the ids are temporaries that live until the end
  // of this statement. Dates compare as text, and the id decides between invoices of one date.
  return std::forward_as_tuple(a->at("issue_date").get_ref<const std::string&>(),
                               a->at("invoice_id").get<int64_t>()) <
         std::forward_as_tuple(b->at("issue_date").get_ref<const std::string&>(),
                               b->at("invoice_id").get<int64_t>());
}

// The rows of `a` and `b` in order, each once.
std::vector<const json*> merged(std::vector<const json*> a, const std::vector<const json*>& b) {
  // Duplicates are dropped by pointer, which works because one invoice has one row object and
  // sorting puts equal pointers side by side. With an empty `b` this just sorts and thins out `a`.
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), earlier);
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

}  // namespace

// The connection is leased and its transaction stays open until the destructor, so the lookups of
// one preview all read the same state of the list, whatever others write meanwhile.
KeptCandidates::KeptCandidates(const StorageService& storage, const OpenInvoiceReader& reader,
                               WorkingAmounts& working)
    : lease_(storage.db_path()), reader_(reader), working_(working) {
  utils::sqlite::Connection& conn = lease_.get();
  conn.begin();
  // The order by bytes is relied on: pieces() takes the last length of a kind as the longest and
  // searches the lengths by halves.
  for (const json& row :
       conn.execute("SELECT kind, bytes FROM open_invoice_key_lengths WHERE keys > 0 AND bytes > "
                    "0 ORDER BY kind, bytes")
           .rows) {
    lengths_[row[0].get<std::string>()].push_back(row[1].get<std::size_t>());
  }
  // Each issuer once, by steps through the index rather than a pass over every row.
  for (const json& row :
       conn.execute("WITH RECURSIVE i(nif) AS (SELECT MIN(issuer_nif) FROM open_invoice_order "
                    "UNION ALL SELECT (SELECT MIN(issuer_nif) FROM open_invoice_order WHERE "
                    "issuer_nif > i.nif) FROM i WHERE i.nif IS NOT NULL) SELECT nif FROM i "
                    "WHERE nif IS NOT NULL")
           .rows) {
    // The recursion ends on a NULL, and starts with one when the list is empty. The outer WHERE
    // drops it, so each value read here is text.
    issuers_.push_back(row[0].get<std::string>());
  }
}

// Ends the read transaction, which wrote nothing; a connection it cannot end is not pooled again.
KeptCandidates::~KeptCandidates() {
  // An exception that left a destructor would end the program, so a failure is logged and goes no
  // further.
  try {
    lease_.get().commit();
  } catch (const std::exception& e) {
    utils::get_logger("services.reconciliation_service")
        ->error("reconciliation: ending the preview's read failed: {}", e.what());
  }
}

// Gives the parts of `text` that could equal a kept key of this kind, so the store is asked by
// equality rather than by a scan. Parts whose byte length no key has are left out, and a kind
// without keys gives none.
std::set<std::string> KeptCandidates::pieces(std::string_view kind, std::string_view text,
                                             std::size_t shortest) const {
  std::set<std::string> out;
  const auto found = lengths_.find(kind);
  if (found == lengths_.end() || found->second.empty()) return out;
  if (kind != "token") {
    // With lengths 6 and 9, "FRA 2024/15" has the runs FRA, FRA2024, FRA202415, 2024, 202415 and
    // 15, of which FRA202415 and 202415 are asked for.
    for (std::string run : whole_runs(text, found->second.back())) {
      if (run.size() >= shortest &&
          std::binary_search(found->second.begin(), found->second.end(), run.size())) {
        out.insert(std::move(run));
      }
    }
    return out;
  }
  // A name token counts wherever it stands in the text, even inside a longer word, as names()
  // tests it. So a window of each kept length slides over the text byte by byte.
  for (const std::size_t length : found->second) {
    if (length < shortest) continue;
    for (std::size_t at = 0; at + length <= text.size(); ++at) {
      // A window that cuts a character in two cannot equal a token of whole characters, and its
      // broken UTF-8 would make the JSON dump of the pieces throw.
      if (continues_character(text[at]) ||
          (at + length < text.size() && continues_character(text[at + length]))) {
        continue;
      }
      out.emplace(text.substr(at, length));
    }
  }
  return out;
}

namespace {

// The texts kept under a kind: its column of the list and the shortest piece searched.
struct TextKind {
  std::string_view kind;
  const char* column;
  std::size_t shortest;
  std::string_view hit;
};
constexpr std::array<TextKind, 2> TEXT_KINDS = {
    TextKind{"reference", "reference", 1, KIND_REFERENCE},
    TextKind{"number", "number_compact", MIN_NUMBER_CHARS, KIND_NUMBER}};

}  // namespace

// Looks up the pieces of all the texts in one query per kind, files the invoices under the text
// that found them, then loads their rows together. text_hit() afterwards answers from memory. A
// piece asked again in a later call files its invoices twice, which leaves the first hit the same.
void KeptCandidates::read_texts(const std::vector<std::string>& normals) const {
  std::vector<Kept> every;
  for (const TextKind& text : TEXT_KINDS) {
    // The pieces travel as one bound JSON array, so their number does not meet SQLite's limit on
    // bound parameters.
    json asked = json::array();
    for (const std::string& normal : normals) {
      for (const std::string& piece : pieces(text.kind, normal, text.shortest)) {
        asked.push_back(piece);
      }
    }
    // This creates the kind's entry even when no row comes back; text_hit() reads it with at(),
    // which would throw without it.
    std::map<std::string, std::vector<Named>>& named = named_[std::string(text.kind)];
    lease_.get().for_each_row(
        std::string("SELECT invoice_id, issue_date, issuer_nif, ") + text.column +
            " FROM open_invoice_order WHERE " + text.column +
            " IN (SELECT value FROM json_each(?)) ORDER BY issue_date, invoice_id",
        {asked.dump()}, [&](const utils::sqlite::RowView& row) {
          Kept kept{row.integer(0), std::string(row.text(1))};
          every.push_back(kept);
          named[std::string(row.text(3))].push_back({std::string(row.text(2)), std::move(kept)});
          return true;
        });
  }
  // Texts that found nothing are marked too, or text_hit() would go to the store again for each of
  // them.
  texts_read_.insert(normals.begin(), normals.end());
  // Called for what it leaves behind, the loaded rows and their working amounts; the returned list
  // is not needed.
  rows(every);
}

// Sets aside rows that were read elsewhere. They get no working amount until rows() takes them up.
void KeptCandidates::hold(std::vector<json> rows) const {
  for (json& row : rows) {
    // The id is taken before the row is moved away.
    const int64_t id = row.at("invoice_id").get<int64_t>();
    held_.try_emplace(id, std::move(row));
  }
}

// `sql` must select the invoice id first and the issue date second.
std::vector<KeptCandidates::Kept> KeptCandidates::kept(const std::string& sql,
                                                       const utils::sqlite::Params& params) const {
  std::vector<Kept> found;
  lease_.get().for_each_row(sql, params, [&](const utils::sqlite::RowView& row) {
    found.push_back({row.integer(0), std::string(row.text(1))});
    return true;
  });
  return found;
}

// Gives the rows of `found` in the same order, reading those not yet met in one call of the
// reader. same_amount() holds on to these pointers while it calls here again, so the entries of
// rows_ must keep their place.
std::vector<const json*> KeptCandidates::rows(const std::vector<Kept>& found) const {
  std::vector<int64_t> fresh;
  for (const Kept& one : found) {
    if (!rows_.contains(one.id) && !held_.contains(one.id)) fresh.push_back(one.id);
  }
  std::map<int64_t, json> owed = fresh.empty() ? std::map<int64_t, json>() : reader_.read(fresh);
  for (const Kept& one : found) {
    // The entry is made before its value is known, so an id repeated in `found` is dealt with
    // once.
    const auto [at, added] = rows_.try_emplace(one.id);
    if (!added) continue;
    if (const auto held = held_.find(one.id); held != held_.end()) {
      at->second = held->second;
    } else if (const auto invoice = owed.find(one.id); invoice != owed.end()) {
      at->second = ReconciliationService::matcher_row(invoice->second);
    } else {
      // The null stays as a mark that the reader gave no such invoice: it is left out below and
      // not asked for again.
      continue;
    }
    // Reached once for an invoice. Setting the amount again on a later lookup would undo what
    // propose() has already taken from it.
    working_.set(one.id, at->second.at("outstanding").get<double>());
  }
  std::vector<const json*> out;
  for (const Kept& one : found) {
    const json& row = rows_.at(one.id);
    if (!row.is_null()) out.push_back(&row);
  }
  return out;
}

// References are tried before numbers, so an invoice named by its reference wins over an older one
// named by its number.
std::pair<const json*, std::string_view> KeptCandidates::Pool::text_hit(
    std::string_view normal) const {
  // A text outside the earlier pass is read now, at the cost of its own queries.
  if (!kept_.texts_read_.contains(normal)) kept_.read_texts({std::string(normal)});
  for (const TextKind& text : TEXT_KINDS) {
    const std::map<std::string, std::vector<Named>>& named =
        kept_.named_.at(std::string(text.kind));
    // Every invoice of the pass, oldest first: the first still owed wins.
    std::vector<const Named*> found;
    for (const std::string& piece : kept_.pieces(text.kind, normal, text.shortest)) {
      const auto at = named.find(piece);
      if (at == named.end()) continue;
      for (const Named& one : at->second) {
        if (issuer_.empty() || one.issuer == issuer_) found.push_back(&one);
      }
    }
    // The hits were gathered piece by piece in the order of the pieces' text, so the order of the
    // invoices has to be restored.
    std::sort(found.begin(), found.end(), [](const Named* a, const Named* b) {
      return std::tie(a->kept.issue_date, a->kept.id) < std::tie(b->kept.issue_date, b->kept.id);
    });
    for (const Named* one : found) {
      const std::vector<const json*> row = kept_.rows({one->kept});
      if (!row.empty()) return {row.front(), text.hit};
    }
  }
  return {nullptr, ""};
}

// Joins two sources: invoices this preview has lowered, by their working amount, and the rest by
// the cents the store keeps. `most` limits the rows of one issuer and cent and not the whole
// answer, which is enough to tell one invoice from several.
CandidatePool::AmountHits KeptCandidates::Pool::same_amount(double amount, std::string_view normal,
                                                            std::size_t most,
                                                            const WorkingAmounts& working) const {
  // Each row's working amount is first set to what the list keeps it at (rows()).
  const auto staying_near = [&](const json* row) {
    const int64_t id = row->at("invoice_id").get<int64_t>();
    return !working.moved(id) && std::abs(working.of(id) - amount) <= RECONCILIATION_EPS;
  };
  const auto own = [&](const json* row) {
    return issuer_.empty() || row->at("issuer_nif").get_ref<const std::string&>() == issuer_;
  };
  AmountHits hits;
  // The invoices this preview lowered, by the amount it left them.
  for (const int64_t id : working.moved_near(amount)) {
    const json& row = kept_.rows_.at(id);
    if (row.is_null() || !own(&row)) continue;
    hits.same.push_back(&row);
    if (names(normal, row)) hits.named.push_back(&row);
  }
  // The others by the cent the list keeps them at, the first of each issuer and cent in order,
  // past those of them that were lowered (they are where their working amount says).
  const std::vector<std::string> own_issuers =
      issuer_.empty() ? kept_.issuers_ : std::vector<std::string>{issuer_};
  std::vector<std::string> tokens;
  json pieces = json::array();
  // The windows of the text are cut down to tokens the store really has, so the queries below run
  // for a few words and not for each window.
  for (const std::string& piece : kept_.pieces("token", normal)) pieces.push_back(piece);
  if (!pieces.empty()) {
    for (const json& row : kept_.lease_.get()
                               .execute("SELECT value FROM json_each(?) WHERE EXISTS (SELECT 1 "
                                        "FROM open_invoice_tokens WHERE token = value)",
                                        {pieces.dump()})
                               .rows) {
      tokens.push_back(row[0].get<std::string>());
    }
  }
  // The first `want` rows of `sql` (in order) still at their kept amount, page by page past
  // those this preview moved.
  const auto first_staying = [&](const std::string& sql, utils::sqlite::Params params,
                                 std::size_t want, bool named) {
    // The last four parameters are date, date, id and limit. The first three move on with each
    // page, so no page rereads the one before.
    std::vector<const json*> staying;
    std::string after_date;
    int64_t after_id = -1;
    params.insert(params.end(), {json(""), json(""), json(-1), json(static_cast<int64_t>(want))});
    const std::size_t cursor = params.size() - 4;
    // The answer may exceed `want`: for 8, a first page with one moved row leaves 7, and a full
    // second page makes 15.
    while (staying.size() < want) {
      params[cursor] = after_date;
      params[cursor + 1] = after_date;
      params[cursor + 2] = after_id;
      const std::vector<Kept> page =
          kept_.kept(sql +
                         " AND (issue_date > ? OR (issue_date = ? AND invoice_id > ?)) ORDER BY "
                         "issue_date, invoice_id LIMIT ?",
                     params);
      for (const json* row : kept_.rows(page)) {
        if (staying_near(row) && (!named || names(normal, *row))) staying.push_back(row);
      }
      // The page is measured before moved rows are dropped, so a short one does mean that the
      // store has no more.
      if (page.size() < want) break;
      after_date = page.back().issue_date;
      after_id = page.back().id;
    }
    return staying;
  };
  // One cent more on either side makes up for rounding at the edges; the next test drops the cents
  // that are too far off.
  for (int64_t cents = reconciliation_cents(amount - RECONCILIATION_EPS) - 1;
       cents <= reconciliation_cents(amount + RECONCILIATION_EPS) + 1; ++cents) {
    if (std::abs(static_cast<double>(cents) / 100.0 - amount) > RECONCILIATION_EPS) continue;
    for (const std::string& issuer : own_issuers) {
      for (const json* row :
           first_staying("SELECT invoice_id, issue_date FROM open_invoice_order WHERE "
                         "issuer_nif = ? AND outstanding_cents = ?",
                         {json(issuer), json(cents)}, most, false)) {
        hits.same.push_back(row);
      }
      // Named invoices are asked for apart, since the one the text names may lie beyond the first
      // `most` rows of its amount.
      for (const std::string& token : tokens) {
        for (const json* row :
             first_staying("SELECT invoice_id, issue_date FROM open_invoice_tokens WHERE "
                           "token = ? AND issuer_nif = ? AND outstanding_cents = ?",
                           {json(token), json(issuer), json(cents)}, NAMED_HITS, true)) {
          hits.named.push_back(row);
        }
      }
    }
  }
  // Rows came issuer by issuer, and an invoice with two tokens in the text came twice. Counted
  // twice, it would look to propose() like two named invoices.
  hits.same = merged(std::move(hits.same), {});
  hits.named = merged(std::move(hits.named), {});
  return hits;
}

}  // namespace qv::services
