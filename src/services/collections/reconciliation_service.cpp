/*
 * Matches the movements of a Norma 43 bank statement with open invoices, SEPA remittances and
 * returned direct debits. A preview parses the statement, looks for a remittance and then an
 * invoice for each credit, and hands back proposals; running amounts pass from credit to credit,
 * so their order matters. A commit parses the statement again, stores it with its new movements,
 * then applies the decisions in batches, each decision ending in a ledger or remittance change
 * followed by a mark on the movement. Single movements can also be matched, unmatched or ignored,
 * under the same lock as a commit. Texts are compared in one normal form and amounts within a
 * small tolerance.
 */
#include "services/collections/reconciliation_service.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "models/issuer.h"
#include "services/collections/collection_service.h"
#include "services/collections/norma43_parser.h"
#include "services/doc_locale/doc_locale.h"
#include "services/store/sepa_storage.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.reconciliation_service");
}

// Looked for inside the text as reconciliation_norm() leaves it, so a marker has to be in upper
// case.
constexpr std::array<std::string_view, 1> PAYOUT_MARKERS = {"STRIPE"};
// Compared with whole words in normal form. Full stops survive that form, which is why S.L.U. and
// SLU both stand here.
constexpr std::array<std::string_view, 23> NAME_STOPWORDS = {
    "ABONO",  "AND",           "BIZUM", "DE",     "DEL", "EL",  "LA", "LAS", "LIMITADA", "LOS",
    "RECIBO", "S.A.",          "S.L.",  "S.L.U.", "SA",  "SAU", "SL", "SLU", "SOCIEDAD", "THE",
    "TRANSF", "TRANSFERENCIA", "Y"};
// Limits the candidates shown for a movement, and is also the number of rows propose() asks of the
// pool for one issuer and cent.
constexpr std::size_t MAX_CANDIDATES = 8;

// A present text as it is, a missing or null one as "".
std::string text_of(const json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : utils::to_str(*found);
}

// A number; a missing, null or false one is 0, one that is no number throws.
double number_of(const json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !utils::truthy(*found)) return 0.0;
  const std::optional<double> value = utils::to_float(*found);
  // In a preview this fails the whole answer; within a commit's decision it fails that decision
  // alone.
  if (!value) throw std::invalid_argument(std::string("not a number: ") + key);
  return *value;
}

// A money value rounded to cents, as number_of reads it.
double money_of(const json& record, const char* key) {
  return utils::round2(number_of(record, key));
}

// The white-space separated words of a text.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  utils::for_each_code_point(text, [&](std::size_t begin, std::size_t end, int32_t cp) {
    // The sign is tested before the cast, so a negative code point is never taken for a space and
    // its bytes stay in the word.
    if (cp >= 0 && utils::is_space(static_cast<char32_t>(cp))) {
      if (!word.empty()) words.push_back(std::move(word));
      // A string that was moved from has no certain value, so it is emptied before the next word
      // begins.
      word.clear();
    } else {
      word.append(text.substr(begin, end - begin));
    }
    return true;
  });
  // The last word has no space after it to close it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A decision's amount (given_amount): nullopt when it is given but no number within the bounds
// (a boolean included); 0 when not given.
std::optional<double> decision_amount(const json& value) {
  // Callers that need a positive amount refuse this 0, so a decision of zero settles nothing.
  if (!utils::truthy(value)) return 0.0;
  return given_amount(value);
}

// A decision's id: nullopt when it is given but no whole number (a boolean included); 0 when
// not given.
std::optional<int64_t> decision_id(const json& value) {
  // The two failures read differently in apply_decision(): 0 becomes "no invoice selected",
  // nullopt becomes "invalid decision".
  if (!utils::truthy(value)) return int64_t{0};
  if (value.is_boolean()) return std::nullopt;
  return utils::to_int(value);
}

// The five kinds an invoice match records; anything else is a manual match.
std::string_view invoice_kind(const json& value) {
  const std::string kind = value.is_string() ? value.get<std::string>() : "";
  for (std::string_view known : {KIND_REFERENCE, KIND_NUMBER, KIND_AMOUNT_NAME, KIND_AMOUNT}) {
    // Returns the constant and not `kind`, since a view into the local string would dangle.
    if (kind == known) return known;
  }
  return KIND_MANUAL;
}

// The currency of a movement (its statement's) or of an invoice (its issuer's); EUR when the
// text names none.
std::string currency_of(const json& row) {
  const std::string currency = text_of(row, "currency");
  return currency.empty() ? "EUR" : currency;
}

// An amount in another currency than the invoice's says nothing of what the invoice is owed:
// such a movement is never settled at its face value, only by a decision that names the amount.
constexpr std::string_view CURRENCY_DIFFERS = "currency_differs";

// The movement's own keys a preview row and a return row start with.
json movement_fields(const json& mov) {
  // Fingerprint, dates, amount and concept are required and at() throws without them; the other
  // values fall back to a default.
  return {{"fingerprint", mov.at("fingerprint")},
          {"line", mov.value("line", json())},
          {"iban", mov.value("iban", json(""))},
          {"op_date", mov.at("op_date")},
          {"value_date", mov.at("value_date")},
          {"amount", mov.at("amount")},
          {"currency", currency_of(mov)},
          {"concept", mov.at("concept")},
          {"concept_label", mov.value("concept_label", json(""))},
          {"text", mov.value("text", json(""))}};
}

}  // namespace

// Rounds to the nearest cent, because 0.29 * 100 comes out just under 29 and cutting it off would
// give 28.
int64_t reconciliation_cents(double amount) { return std::llround(amount * 100.0); }

// The same movement gives the same reference each time, which is how settle() recognises a payment
// it has already entered. Fingerprints that share their first 16 characters share a reference; a
// shorter one is used whole.
std::string payment_reference_for(std::string_view fingerprint) {
  return "N43:" + std::string(fingerprint.substr(0, 16));
}

// The form in which texts, names and markers are compared: upper case, without marks, words parted
// by single spaces. " fra  2024/15 " becomes "FRA 2024/15", and a missing value becomes empty.
std::string reconciliation_norm(const json& value) {
  if (!utils::truthy(value)) return "";
  const std::string text = value.is_string() ? value.get<std::string>() : utils::to_str(value);
  std::string out;
  for (const std::string& word : words_of(utils::upper(utils::decompose_without_marks(text)))) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Drops all but A to Z and 0 to 9, so "FRA 2024/15" and "FRA-2024-15" both give FRA202415. A value
// with no such character comes out empty, and an empty needle would be found in any text, so
// callers test for it.
std::string reconciliation_compact(const json& value) {
  std::string out = reconciliation_norm(value);
  std::erase_if(out, [](char c) { return !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')); });
  return out;
}

// Gives the stretches of the compact text that begin and end at word borders. A number is thus
// found however it is spaced or punctuated, while 15 is not found inside 2015. `normal` must be in
// normal form, as a lower-case letter would count as a border.
std::set<std::string> whole_runs(std::string_view normal, std::size_t longest) {
  // The compact form, and where each of its words begins and ends in it.
  std::string compact;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> ends;
  bool apart = true;
  for (const char c : normal) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      // The first character of each word marks a start. For "FRA 2024/15" the compact text is
      // FRA202415, the starts are 0, 3 and 7, and the ends are 3, 7 and 9.
      if (apart) starts.push_back(compact.size());
      compact += c;
      apart = false;
    } else if (!apart) {
      ends.push_back(compact.size());
      apart = true;
    }
  }
  // A text that finishes on a letter or digit has its last word still open.
  if (!apart) ends.push_back(compact.size());
  std::set<std::string> runs;
  for (const std::size_t start : starts) {
    for (const std::size_t end : ends) {
      // Such an end belongs to an earlier word.
      if (end <= start) continue;
      // The ends rise, so the remaining ones would make still longer runs. With `longest` at 0 no
      // run is made at all.
      if (end - start > longest) break;
      runs.insert(compact.substr(start, end - start));
    }
  }
  return runs;
}

// The words of a customer's name worth looking for in a movement's text. "Norte Sur, S.L." gives
// NORTE alone: SUR is too short and S.L. is a stopword.
std::vector<std::string> name_tokens(const json& name) {
  std::string normal = reconciliation_norm(name);
  // Without this, NORTE would keep its comma and be missed in a text that has none after it.
  std::replace(normal.begin(), normal.end(), ',', ' ');
  std::vector<std::string> tokens;
  for (std::string& word : words_of(normal)) {
    // Counts characters and not bytes, so letters outside ASCII do not make a short word pass.
    if (utils::char_count(word) < 4) continue;
    if (std::find(NAME_STOPWORDS.begin(), NAME_STOPWORDS.end(), word) != NAME_STOPWORDS.end()) {
      continue;
    }
    tokens.push_back(std::move(word));
  }
  return tokens;
}

// Without a bank store it makes one over the same storage. The SEPA provider may be empty here and
// set later; until then there is no SEPA service.
ReconciliationService::ReconciliationService(const StorageService& storage,
                                             const CollectionService& collection,
                                             std::shared_ptr<const BankStorage> bank,
                                             SepaProvider sepa_provider)
    : storage_(storage),
      collection_(collection),
      bank_(bank ? std::move(bank) : std::make_shared<const BankStorage>(storage)),
      sepa_provider_(std::move(sepa_provider)) {}

void ReconciliationService::set_sepa_provider(SepaProvider provider) {
  // The same mutex guards the copy taken in sepa(), so a provider can be replaced while other
  // threads use the service.
  const std::lock_guard lock(provider_mutex_);
  sepa_provider_ = std::move(provider);
}

std::shared_ptr<const SepaRemittances> ReconciliationService::sepa() const {
  // The provider is copied under the lock and called after its release, so a slow one holds up
  // nobody and one that sets a new provider does not block itself.
  SepaProvider provider;
  {
    const std::lock_guard lock(provider_mutex_);
    provider = sepa_provider_;
  }
  if (!provider) return nullptr;
  // A provider that fails counts as no service, so a preview goes on with invoices alone.
  try {
    return provider();
  } catch (const std::exception& e) {
    logger()->error("reconciliation: SEPA service unavailable: {}", e.what());
    return nullptr;
  }
}

ReconciliationService::SepaState ReconciliationService::sepa_state() const {
  const std::shared_ptr<const SepaRemittances> sepa_service = sepa();
  if (!sepa_service) return {};
  try {
    // Both lists are returned or neither. If the second read throws, the first is dropped too, and
    // the preview then works without remittances and returns.
    std::vector<json> remittances = sepa_service->generated_remittances();
    return {std::move(remittances), sepa_service->returnable_items()};
  } catch (const std::exception& e) {
    logger()->error("reconciliation: reading remittances failed: {}", e.what());
    return {};
  }
}

// The key is the compact IBAN, so spacing does not matter when a statement's account is looked up.
// After a failed read the map may be empty, and movements are then compared with the invoices of
// all issuers.
std::map<std::string, std::string> ReconciliationService::iban_issuers() const {
  std::map<std::string, std::string> issuers;
  try {
    for (const json& account : storage_.get_all_bank_accounts()) {
      const std::string key = reconciliation_compact(account.value("iban", json()));
      const std::string nif = text_of(account, "issuer_nif");
      // emplace keeps the first entry, so an IBAN listed twice belongs to the issuer that came
      // first.
      if (!key.empty() && !nif.empty()) issuers.emplace(key, nif);
    }
  } catch (const std::exception& e) {
    logger()->error("reconciliation: listing bank accounts failed: {}", e.what());
  }
  return issuers;
}

namespace {

// The values of each stored invoice the matcher rows show.
const std::vector<std::string> OPEN_ROW_KEYS = {"recipient",  "issuer",   "full_invoice_number",
                                                "issue_date", "due_date", "total_amount"};

}  // namespace

json ReconciliationService::matcher_row(const json& invoice) {
  // The references below may bind to this object in place of a missing recipient or issuer, so it
  // has to live as long as they do.
  const json empty = json::object();
  const json& recipient = invoice.contains("recipient") && invoice["recipient"].is_object()
                              ? invoice["recipient"]
                              : empty;
  const json& issuer =
      invoice.contains("issuer") && invoice["issuer"].is_object() ? invoice["issuer"] : empty;
  const std::string number = text_of(invoice, "full_invoice_number");
  const json db_id = invoice.value("db_id", json());
  // A missing id becomes 0, while one that is given but is no whole number stops the row.
  std::optional<int64_t> id = utils::truthy(db_id) ? utils::to_int(db_id) : int64_t{0};
  if (!id) throw std::invalid_argument("not an invoice id");
  json tokens = json::array();
  for (const std::string& token : name_tokens(recipient.value("name", json()))) {
    tokens.push_back(token);
  }
  // The compact number and the name tokens are worked out once here, because they are compared
  // with the text of many movements. Money is rounded to cents, and the currency is that of the
  // issuer's locale.
  return {{"invoice_id", *id},
          {"number", number},
          {"number_compact", reconciliation_compact(number)},
          {"reference", utils::invoice_payment_reference(number)},
          {"customer", text_of(recipient, "name")},
          {"nif", text_of(recipient, "nif")},
          {"name_tokens", std::move(tokens)},
          {"issuer_nif", text_of(invoice, "issuer_nif")},
          {"currency", doc_locale::locale_for(issuer).currency},
          {"issue_date", text_of(invoice, "issue_date")},
          {"due_date", text_of(invoice, "due_date")},
          {"total", money_of(invoice, "total_amount")},
          {"paid", money_of(invoice, "paid")},
          {"outstanding", money_of(invoice, "outstanding")},
          {"payment_status", text_of(invoice, "payment_status")}};
}

ReconciliationService::OpenRows ReconciliationService::open_rows(
    const OpenInvoicePage& page) const {
  const OpenInvoiceList open =
      collection_.open_invoice_page(page.offset, page.limit, OPEN_ROW_KEYS);
  OpenRows rows{.count = open.count};
  for (const json& invoice : open.invoices) rows.rows.push_back(matcher_row(invoice));
  return rows;
}

// Leaves out the two values that serve matching only. names() and the index read them, so matching
// has to use the full row and not this copy.
json ReconciliationService::public_row(const json& row) {
  json out = json::object();
  // The row's keys are unique already: each is appended, not looked up first.
  json::object_t& fields = out.get_ref<json::object_t&>();
  fields.reserve(row.size());
  for (const auto& [key, value] : row.items()) {
    if (key != "number_compact" && key != "name_tokens") fields.emplace_back(key, value);
  }
  return out;
}

// The marker may stand anywhere in the text, even within a word. Such a credit gets no proposal in
// a preview, and a commit stores it under the payout status.
bool ReconciliationService::is_payout(const json& mov) {
  const std::string normal = reconciliation_norm(mov.value("text", json()));
  return std::any_of(PAYOUT_MARKERS.begin(), PAYOUT_MARKERS.end(),
                     [&](std::string_view marker) { return contains(normal, marker); });
}

namespace {

void file_at(std::map<int64_t, std::set<int64_t>>& cents, int64_t invoice_id, double value) {
  cents[reconciliation_cents(value)].insert(invoice_id);
}

// `value` must be the amount the invoice was last filed under; with another one the bucket may not
// exist, and it is used without a test. Emptied buckets are removed, so a search by cents does not
// walk over them.
void unfile_at(std::map<int64_t, std::set<int64_t>>& cents, int64_t invoice_id, double value) {
  const auto bucket = cents.find(reconciliation_cents(value));
  bucket->second.erase(invoice_id);
  if (bucket->second.empty()) cents.erase(bucket);
}

}  // namespace

WorkingAmounts::WorkingAmounts(std::map<int64_t, double> values) {
  for (const auto& [id, value] : values) {
    // The source map runs in id order, so each entry belongs at the end and the hint saves a
    // search.
    values_.try_emplace(values_.end(), id, Amount{value, value});
    file_at(by_cents_, id, value);
  }
}

// An invoice not known here counts as having nothing left to pay.
double WorkingAmounts::of(int64_t invoice_id) const {
  const auto found = values_.find(invoice_id);
  return found == values_.end() ? 0.0 : found->second.now;
}

// Compares with the first amount the invoice was given, so one set back to that amount no longer
// counts as moved.
bool WorkingAmounts::moved(int64_t invoice_id) const {
  const auto found = values_.find(invoice_id);
  return found != values_.end() && found->second.now != found->second.first;
}

// The first call for an invoice fixes its starting amount, and later calls change the current one.
// An invoice that begins at 100.00 and is set to 60.00 leaves bucket 10000, enters bucket 6000,
// and is filed among the moved ones as well.
void WorkingAmounts::set(int64_t invoice_id, double value) {
  const auto [found, fresh] = values_.try_emplace(invoice_id, Amount{value, value});
  Amount& amount = found->second;
  if (!fresh) {
    // The old amount is the key to the old bucket, so this comes before the amount is overwritten.
    unfile_at(by_cents_, invoice_id, amount.now);
    // The moved index holds an invoice only while its amount differs from the first, hence the
    // same test before taking it out as before putting it in.
    if (amount.now != amount.first) unfile_at(moved_by_cents_, invoice_id, amount.now);
    amount.now = value;
  }
  file_at(by_cents_, invoice_id, value);
  if (amount.now != amount.first) file_at(moved_by_cents_, invoice_id, value);
}

std::vector<int64_t> WorkingAmounts::near(double amount) const {
  return near_in(by_cents_, amount);
}

std::vector<int64_t> WorkingAmounts::moved_near(double amount) const {
  return near_in(moved_by_cents_, amount);
}

// Ids come out by cent and then by id, which is not the order of the invoices; callers that need
// that order sort them afterwards.
std::vector<int64_t> WorkingAmounts::near_in(const ByCents& cents, double amount) const {
  std::vector<int64_t> ids;
  // The cents either side hold every amount within the tolerance; the test below decides.
  const auto last = cents.upper_bound(reconciliation_cents(amount + RECONCILIATION_EPS) + 1);
  for (auto it = cents.lower_bound(reconciliation_cents(amount - RECONCILIATION_EPS) - 1);
       it != last; ++it) {
    for (const int64_t id : it->second) {
      // The bucket is just a rounded guess, so the amount itself is compared.
      if (std::abs(values_.at(id).now - amount) <= RECONCILIATION_EPS) ids.push_back(id);
    }
  }
  return ids;
}

// Rows are known by their position, and a lower position wins. A reference or number that occurs
// twice keeps its first row. The lengths met are kept so that runs no key could equal are skipped.
CandidateIndex::CandidateIndex(const std::vector<json>& rows) : rows_(rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    const std::string& reference = row.at("reference").get_ref<const std::string&>();
    if (!reference.empty() && references_.first.try_emplace(reference, i).second) {
      references_.lengths.insert(reference.size());
    }
    const std::string& number = row.at("number_compact").get_ref<const std::string&>();
    // Shorter numbers are not indexed, as they would turn up in texts by chance.
    if (number.size() >= MIN_NUMBER_CHARS && numbers_.first.try_emplace(number, i).second) {
      numbers_.lengths.insert(number.size());
    }
    // A list, since rows may share an id: matcher_row() gives 0 to each invoice without one.
    positions_[row.at("invoice_id").get<int64_t>()].push_back(i);
  }
}

// Looks at all the runs, since their alphabetical order says nothing about which row comes first.
// No match gives npos, which is greater than any position.
std::size_t CandidateIndex::first_in(const Texts& texts, const std::set<std::string>& runs) {
  std::size_t first = std::string_view::npos;
  for (const std::string& run : runs) {
    if (!texts.lengths.contains(run.size())) continue;
    const auto found = texts.first.find(run);
    if (found != texts.first.end()) first = std::min(first, found->second);
  }
  return first;
}

std::pair<const json*, std::string_view> CandidateIndex::text_hit(std::string_view normal) const {
  // No key is longer than this, so longer runs need not be built. With both indexes empty it is 0
  // and no runs are made.
  const std::size_t longest =
      std::max(references_.lengths.empty() ? 0 : *references_.lengths.rbegin(),
               numbers_.lengths.empty() ? 0 : *numbers_.lengths.rbegin());
  const std::set<std::string> runs = whole_runs(normal, longest);
  // A reference anywhere in the text wins over a number, even when the number belongs to an
  // earlier row.
  if (const std::size_t at = first_in(references_, runs); at != std::string_view::npos) {
    return {&rows_[at], KIND_REFERENCE};
  }
  if (const std::size_t at = first_in(numbers_, runs); at != std::string_view::npos) {
    return {&rows_[at], KIND_NUMBER};
  }
  return {nullptr, ""};
}

// One token is enough, and it may lie inside a longer word: RIOS is found in VARIOS. A row without
// tokens is never named.
bool CandidatePool::names(std::string_view normal, const json& row) {
  const json& tokens = row.at("name_tokens");
  return std::any_of(tokens.begin(), tokens.end(), [&](const json& token) {
    return contains(normal, token.get_ref<const std::string&>());
  });
}

CandidatePool::AmountHits CandidateIndex::same_amount(double amount, std::string_view normal,
                                                      std::size_t /*most*/,
                                                      const WorkingAmounts& working) const {
  std::vector<std::size_t> at;
  // The amounts come from `working`, so an invoice is found by what earlier credits left of it.
  // All rows are in memory, so the limit is not used.
  for (const int64_t id : working.near(amount)) {
    const auto found = positions_.find(id);
    if (found != positions_.end()) at.insert(at.end(), found->second.begin(), found->second.end());
  }
  // Positions follow the order of the rows, which the search by cents had lost.
  std::sort(at.begin(), at.end());
  AmountHits hits;
  for (const std::size_t i : at) {
    hits.same.push_back(&rows_[i]);
    if (names(normal, rows_[i])) hits.named.push_back(&rows_[i]);
  }
  return hits;
}

// Tries the signs from strongest to weakest: a reference or number in the text, then the amount
// together with the customer's name, then the amount alone. When the proposal is checked,
// `working` is lowered for the credits that follow.
json ReconciliationService::propose(const json& mov, const CandidatePool& pool,
                                    WorkingAmounts& working) {
  const double amount = money_of(mov, "amount");
  const std::string normal = reconciliation_norm(mov.value("text", json()));
  auto [hit, kind] = pool.text_hit(normal);
  std::vector<const json*> same;
  if (hit == nullptr) {
    // One more than the list shows tells a single invoice of the amount from several.
    CandidatePool::AmountHits found = pool.same_amount(amount, normal, MAX_CANDIDATES, working);
    same = std::move(found.same);
    const std::vector<const json*>& named = found.named;
    // Two or more named invoices leave the choice open: the rows of that amount are then listed as
    // candidates without a proposal.
    if (named.size() == 1) {
      hit = named.front();
      kind = KIND_AMOUNT_NAME;
    } else if (!same.empty()) {
      kind = KIND_AMOUNT;
      // A sole invoice of that amount is proposed, but stays unchecked further down.
      if (same.size() == 1) hit = same.front();
    }
  }
  json candidates = json::array();
  // The list is filled only when the text named no invoice, because `same` is otherwise never
  // asked for.
  for (std::size_t i = 0; i < same.size() && i < MAX_CANDIDATES; ++i) {
    candidates.push_back(public_row(*same[i]));
  }
  json result = {{"proposal", nullptr},
                 {"kind", kind},
                 {"checked", false},
                 {"warning", ""},
                 {"candidates", std::move(candidates)}};
  // The kind may still say amount here, when several invoices share it and none could be picked.
  if (hit == nullptr) return result;
  const int64_t invoice_id = hit->at("invoice_id").get<int64_t>();
  // What earlier credits left, not what the store says. Take an invoice of 100.00 named by two
  // credits of 60.00: the first applies 60.00 as partial and leaves 40.00, the second applies
  // 40.00 with an overpayment warning and stays unchecked.
  const double left = working.of(invoice_id);
  const double apply = utils::round2(std::min(amount, left));
  json proposal = public_row(*hit);
  proposal["apply_amount"] = apply;
  const bool foreign = currency_of(*hit) != currency_of(mov);
  result["proposal"] = std::move(proposal);
  // The invoice is shown but not checked, and its working amount stays whole, since the face value
  // says nothing of what it settles.
  if (foreign) {
    result["warning"] = CURRENCY_DIFFERS;
    return result;
  }
  bool checked = false;
  if (amount > left + RECONCILIATION_EPS) {
    result["warning"] = "overpayment";
  } else {
    if (amount < left - RECONCILIATION_EPS) result["warning"] = "partial";
    // An equal amount alone may be chance, so such a proposal is not checked.
    checked = kind != KIND_AMOUNT;
  }
  result["checked"] = checked;
  // An unchecked proposal takes nothing, so the invoice stays fully open to later credits.
  if (checked) working.set(invoice_id, utils::round2(left - apply));
  return result;
}

// Gives null when no remittance fits, on which preview_rows() goes on to propose(). A remittance
// offered to one credit goes into `taken` and is not offered to the next.
json ReconciliationService::propose_remittance(const json& mov, const std::string& issuer,
                                               const std::vector<json>& remittances,
                                               std::set<int64_t>& taken, bool names_invoice) {
  std::vector<const json*> pool;
  for (const json& remittance : remittances) {
    if (taken.contains(remittance.at("id").get<int64_t>())) continue;
    // An empty issuer means the account's owner is unknown, so the remittances of all issuers are
    // considered.
    if (!issuer.empty() && remittance.at("issuer_nif").get<std::string>() != issuer) continue;
    pool.push_back(&remittance);
  }
  const std::string compact = reconciliation_compact(mov.value("text", json()));
  const double amount = money_of(mov, "amount");
  const json* hit = nullptr;
  bool by_msg_id = false;
  for (const json* remittance : pool) {
    const std::string msg_id = reconciliation_compact(remittance->at("msg_id"));
    // The test for an empty id is needed, because an empty string is found in any text and the
    // first remittance would always win.
    if (!msg_id.empty() && contains(compact, msg_id)) {
      hit = remittance;
      by_msg_id = true;
      break;
    }
  }
  // An equal total counts only when the text names no invoice, so a customer's own transfer is not
  // taken for a remittance.
  if (hit == nullptr && !names_invoice) {
    std::vector<const json*> same;
    for (const json* remittance : pool) {
      if (std::abs(number_of(*remittance, "total_amount") - amount) <= RECONCILIATION_EPS) {
        same.push_back(remittance);
      }
    }
    // Two remittances of the same total cannot be told apart, so neither is proposed.
    if (same.size() == 1) hit = same.front();
  }
  if (hit == nullptr) return nullptr;
  // Marked even when the row ends up unchecked, so two credits in one preview do not show the same
  // remittance.
  taken.insert(hit->at("id").get<int64_t>());
  const bool differs = std::abs(number_of(*hit, "total_amount") - amount) > RECONCILIATION_EPS;
  // Direct debits are collected in euros.
  const bool foreign = currency_of(mov) != "EUR";
  // Checked only when the message id was in the text, the totals agree and the movement is in
  // euros; a hit by amount is left for the user to confirm. The currency warning goes before the
  // one about the amount.
  return {{"kind", KIND_REMITTANCE},
          {"checked", by_msg_id && !differs && !foreign},
          {"warning", foreign   ? CURRENCY_DIFFERS
                      : differs ? "amount_differs"
                                : ""},
          {"remittance",
           {{"id", hit->at("id")},
            {"msg_id", hit->at("msg_id")},
            {"total_amount", hit->at("total_amount")},
            {"item_count", hit->at("item_count")},
            {"collection_date", hit->at("collection_date")}}}};
}

// Credits are taken in the order given, and `taken` and `working` carry over from one to the next,
// so another order can give other proposals.
std::vector<json> ReconciliationService::preview_rows(
    const std::vector<json>& credits, const std::map<std::string, std::string>& issuers,
    const PoolOf& pool_of, WorkingAmounts& working, const std::map<std::string, json>& known,
    const std::vector<json>& remittances) const {
  std::set<int64_t> taken;
  std::vector<json> out;
  for (const json& mov : credits) {
    const std::string fingerprint = mov.at("fingerprint").get<std::string>();
    json row = movement_fields(mov);
    // Each row starts with the full set of keys, so those that get no proposal have the same shape
    // as the rest.
    row.update({{"known", false},
                {"known_status", ""},
                {"known_invoice_id", nullptr},
                {"payout", false},
                {"proposal", nullptr},
                {"kind", ""},
                {"checked", false},
                {"warning", ""},
                {"candidates", json::array()},
                {"remittance", nullptr}});
    const auto stored = known.find(fingerprint);
    if (stored != known.end()) {
      const std::string status = text_of(stored->second, "status");
      row["known"] = true;
      row["known_status"] = status;
      row["known_invoice_id"] = stored->second.value("invoice_id", json());
      // A movement stored but still unmatched gets a fresh proposal; one already dealt with is
      // only shown with its status.
      if (status != MOV_UNMATCHED) {
        out.push_back(std::move(row));
        continue;
      }
    }
    const bool payout = is_payout(mov);
    // A payout or a return is not one customer's payment, so it gets no proposal and lowers no
    // invoice.
    if (payout || text_of(mov, "concept") == CONCEPT_RETURN) {
      row["payout"] = payout;
      out.push_back(std::move(row));
      continue;
    }
    const auto owner = issuers.find(reconciliation_compact(mov.value("iban", json())));
    // An account of no known issuer gives an empty text, which stands for the invoices of all
    // issuers.
    const std::string issuer = owner == issuers.end() ? "" : owner->second;
    const CandidatePool& pool = pool_of(issuer);
    json fields = nullptr;
    // Without remittances the text need not be looked up here; propose() does that for itself.
    if (!remittances.empty()) {
      const bool names_invoice =
          pool.text_hit(reconciliation_norm(mov.value("text", json()))).first != nullptr;
      fields = propose_remittance(mov, issuer, remittances, taken, names_invoice);
    }
    // The remittance goes first, and an invoice is looked for only when there is none.
    if (fields.is_null()) fields = propose(mov, pool, working);
    for (auto& [key, value] : fields.items()) row[key] = std::move(value);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<json> ReconciliationService::preview_returns(
    const std::vector<json>& debits, const std::map<std::string, std::string>& issuers,
    const std::vector<json>& items, const std::map<std::string, json>& known,
    const std::set<int64_t>& charging) const {
  std::vector<json> out;
  // With nothing that could be returned, no debit needs to be looked at.
  if (items.empty()) return out;
  std::set<int64_t> taken;
  for (const json& mov : debits) {
    const std::string fingerprint = mov.at("fingerprint").get<std::string>();
    const auto stored = known.find(fingerprint);
    if (stored != known.end() && text_of(stored->second, "status") != MOV_UNMATCHED) continue;
    const std::string compact = reconciliation_compact(mov.value("text", json()));
    const auto owner = issuers.find(reconciliation_compact(mov.value("iban", json())));
    const std::string issuer = owner == issuers.end() ? "" : owner->second;
    const json* named = nullptr;
    // Searches the debit's text for an item's end-to-end id. The first item that fits wins, and a
    // debit that names none is left out of the answer.
    for (const json& item : items) {
      const std::string key = reconciliation_compact(item.value("end_to_end_id", json()));
      // A short id could turn up by chance, and an empty one would be found in any text.
      if (key.size() < MIN_NUMBER_CHARS || !contains(compact, key)) continue;
      if (taken.contains(item.at("id").get<int64_t>())) continue;
      if (!issuer.empty() && text_of(item, "issuer_nif") != issuer) continue;
      named = &item;
      break;
    }
    if (named == nullptr) continue;
    const json& item = *named;
    taken.insert(item.at("id").get<int64_t>());
    const double amount = money_of(mov, "amount");
    const bool agree = std::abs(amount - number_of(item, "amount")) <= RECONCILIATION_EPS;
    // An item counts as collected when it is charged already, or when its remittance is a checked
    // credit of this same preview. A commit applies returns last, so by then that remittance can
    // have been charged.
    const bool collected = text_of(item, "status") == ITEM_CHARGED ||
                           charging.contains(item.at("remittance_id").get<int64_t>());
    json row = movement_fields(mov);
    row.update({{"known", stored != known.end()},
                {"kind", KIND_RETURN},
                {"checked", agree && collected && text_of(mov, "concept") == CONCEPT_RETURN},
                {"warning", agree ? "" : "amount_differs"},
                {"item",
                 {{"id", item.at("id")},
                  {"remittance_id", item.at("remittance_id")},
                  {"msg_id", text_of(item, "msg_id")},
                  {"invoice_id", item.at("invoice_id")},
                  {"invoice_number", text_of(item, "invoice_number")},
                  {"customer", text_of(item, "debtor_name")},
                  {"amount", item.value("amount", json())}}}});
    out.push_back(std::move(row));
  }
  return out;
}

// Builds the whole answer from one parse of the file and marks nothing as settled. The steps
// depend on each other: rows are held before texts are read, and credits are done before returns.
json ReconciliationService::preview(const std::string& path,
                                    const std::optional<OpenInvoicePage>& page) const {
  json parsed = parse_norma43(path);
  if (!utils::truthy(parsed.value("ok", json()))) {
    return {{"ok", false},
            {"reason", "parse_failed"},
            {"errors", parsed.value("errors", json::array())},
            {"warnings", parsed.value("warnings", json::array())}};
  }
  try {
    const std::map<std::string, std::string> issuers = iban_issuers();
    const std::unique_ptr<const OpenInvoiceReader> reader =
        collection_.open_invoice_reader(OPEN_ROW_KEYS);
    // Declared before `kept`, which works on it and on the reader, so both are still there when
    // `kept` is destroyed.
    WorkingAmounts working;
    const KeptCandidates kept(storage_, *reader, working);
    std::map<std::string, KeptCandidates::Pool> pools;
    const PoolOf pool_of = [&](const std::string& issuer) -> const CandidatePool& {
      // A pool is made when its issuer is first met. The returned reference outlives later
      // additions, because std::map does not move its entries.
      return pools.try_emplace(issuer, kept, issuer).first->second;
    };
    const json& accounts = parsed.at("accounts");
    // The page shown is read once, and read by no lookup again.
    OpenRows open = open_rows(page.value_or(OpenInvoicePage{}));
    json invoices = json::array();
    for (const json& row : open.rows) invoices.push_back(public_row(row));
    // The rows are moved away here, so their public copies had to be made first. It comes before
    // read_texts(), which loads rows and would otherwise read these again.
    kept.hold(std::move(open.rows));
    const auto [credit_movements, debit_movements] = split_movements(accounts);
    std::vector<std::string> normals;
    for (const json& mov : credit_movements) {
      normals.push_back(reconciliation_norm(mov.value("text", json())));
    }
    // Asking for all the texts at once saves each credit its own queries in text_hit().
    kept.read_texts(normals);
    std::vector<std::string> fingerprints;
    // Debits count as well as credits, for both are stored and both appear in the totals.
    for (const json& account : accounts) {
      for (const json& mov : account.value("movements", json::array())) {
        fingerprints.push_back(mov.at("fingerprint").get<std::string>());
      }
    }
    const std::map<std::string, json> known = bank_->known_fingerprints(fingerprints);
    const SepaState sepa_now = sepa_state();
    const std::vector<json> credits =
        preview_rows(credit_movements, issuers, pool_of, working, known, sepa_now.remittances);
    // Only checked remittances are passed on, so a return is not ticked on the strength of a
    // doubtful one.
    std::set<int64_t> charging;
    for (const json& row : credits) {
      if (!row.at("remittance").is_null() && row.at("checked").get<bool>()) {
        charging.insert(row["remittance"].at("id").get<int64_t>());
      }
    }
    const std::vector<json> returns =
        preview_returns(debit_movements, issuers, sepa_now.items, known, charging);

    json summaries = json::array();
    for (const json& account : accounts) {
      const json movements = account.value("movements", json::array());
      const auto credit_count =
          std::count_if(movements.begin(), movements.end(),
                        [](const json& m) { return utils::truthy(m.value("is_credit", json())); });
      const auto owner = issuers.find(reconciliation_compact(account.value("iban", json())));
      summaries.push_back({{"iban", account.value("iban", json(""))},
                           {"ccc", account.value("ccc", json(""))},
                           {"name", account.value("name", json(""))},
                           {"currency", currency_of(account)},
                           {"issuer_nif", owner == issuers.end() ? "" : owner->second},
                           {"date_from", account.value("date_from", json(""))},
                           {"date_to", account.value("date_to", json(""))},
                           {"opening_balance", account.value("opening_balance", json())},
                           {"closing_balance", account.value("closing_balance", json())},
                           {"movement_count", movements.size()},
                           {"credit_count", credit_count},
                           {"debit_count", static_cast<int64_t>(movements.size()) - credit_count}});
    }
    // Counted by movement: with 10 movements of which 3 are stored, known_count is 3 and new_count
    // 7.
    const auto known_count = std::count_if(fingerprints.begin(), fingerprints.end(),
                                           [&](const std::string& f) { return known.contains(f); });
    // Counts checked credits; checked returns are not part of it.
    const auto auto_count = std::count_if(credits.begin(), credits.end(), [](const json& row) {
      return row.at("checked").get<bool>();
    });
    json answer = {{"ok", true},
                   {"path", path},
                   {"file_name", std::filesystem::path(path).filename().string()},
                   {"warnings", parsed.value("warnings", json::array())},
                   {"accounts", std::move(summaries)},
                   {"credits", credits},
                   {"returns", returns},
                   {"invoices", std::move(invoices)},
                   {"new_count", static_cast<int64_t>(fingerprints.size()) - known_count},
                   {"known_count", known_count},
                   {"auto_count", auto_count}};
    // The total is given only to a caller that asked for a certain page.
    if (page) answer["invoice_count"] = open.count;
    return answer;
  } catch (const std::exception& e) {
    logger()->error("reconciliation: preview failed: {}", e.what());
    return {{"ok", false},
            {"reason", "preview_failed"},
            {"errors", json::array({e.what()})},
            {"warnings", json::array()}};
  }
}

// The payment goes into the ledger first and the movement is marked after it. If the second step
// is lost, the reference on the payment lets a repeat find it again.
json ReconciliationService::settle(const json& mov_row, int64_t invoice_id, double amount,
                                   std::string_view kind) const {
  const std::string reference = payment_reference_for(text_of(mov_row, "fingerprint"));
  // An interrupted settle may have left the reference on another invoice's ledger row.
  const json carried = storage_.find_payment_by_reference("invoice", reference);
  // A payment already on the same invoice may go on, which completes the interrupted settle; on
  // another invoice it would pay two with one credit.
  if (!carried.is_null() && carried.value("source_id", json()) != json(invoice_id)) {
    return {{"ok", false}, {"reason", "already_matched"}};
  }
  Collection collection;
  collection.source_type = "invoice";
  collection.source_id = invoice_id;
  collection.amount = amount;
  collection.payment_date = text_of(mov_row, "value_date");
  collection.method = METHOD_TRANSFER;
  collection.reference = reference;
  // Cut by characters and not by bytes, so no character is split.
  collection.notes = utils::first_chars(text_of(mov_row, "text"), 200);
  // Asks for the reference to be unique. apply_decision() counts an answer that reports a
  // duplicate both as matched and as a duplicate.
  collection.unique_reference = true;
  json answer = collection_.apply_collection(collection);
  // A refused payment leaves the movement as it was, so it can be decided again.
  if (!utils::truthy(answer.value("ok", json()))) return answer;
  bank_->set_match(mov_row.at("id").get<int64_t>(), invoice_id, answer.value("payment_id", json()),
                   kind.empty() ? KIND_MANUAL : kind, amount, MOV_MATCHED);
  return answer;
}

// Marks the remittance as charged on the movement's value date, then marks the movement. The
// result says whether the movement is dealt with; when it is not, the reason is in `errors`.
bool ReconciliationService::commit_remittance(const json& row, const json& dec,
                                              json& result) const {
  const std::string tag = text_of(dec, "fingerprint").substr(0, 16);
  const std::shared_ptr<const SepaRemittances> sepa_service = sepa();
  // A missing id and an unusable one both become 0 and get the same message.
  const int64_t remittance_id = decision_id(dec.value("remittance_id", json())).value_or(0);
  json& errors = result["errors"];
  if (!sepa_service || remittance_id <= 0) {
    errors.push_back(tag + ": no remittance selected");
    return false;
  }
  const json answer = sepa_service->mark_charged(remittance_id, text_of(row, "value_date"));
  if (!utils::truthy(answer.value("ok", json()))) {
    const std::string reason = text_of(answer, "reason");
    errors.push_back(tag + ": " + (reason.empty() ? "failed" : reason));
    return false;
  }
  // Invoices that failed are reported one by one, yet the remittance still counts as charged and
  // the movement as matched.
  for (const json& failed : answer.value("failed", json::array())) {
    const std::string reason = text_of(failed, "reason");
    errors.push_back(text_of(failed, "invoice_number") + ": " +
                     (reason.empty() ? "failed" : reason));
  }
  // No invoice or payment is recorded, since one remittance stands for many of them; unmatch()
  // refuses this kind.
  bank_->set_match(row.at("id").get<int64_t>(), nullptr, nullptr, KIND_REMITTANCE,
                   money_of(row, "amount"), MOV_MATCHED);
  result["remittances"] = result["remittances"].get<int64_t>() + 1;
  return true;
}

// Works as commit_remittance() does, for a single item the bank took back. The invoice and payment
// stored with the movement are those the SEPA service names in its answer.
bool ReconciliationService::commit_return(const json& row, const json& dec, json& result) const {
  const std::string tag = text_of(dec, "fingerprint").substr(0, 16);
  const std::shared_ptr<const SepaRemittances> sepa_service = sepa();
  const int64_t item_id = decision_id(dec.value("item_id", json())).value_or(0);
  json& errors = result["errors"];
  // Money taken back is a debit, so a credit is refused here even with a valid item.
  if (!sepa_service || item_id <= 0 || utils::truthy(row.value("is_credit", json()))) {
    errors.push_back(tag + ": no returned item selected");
    return false;
  }
  const json answer =
      sepa_service->mark_returned(item_id, std::string(RETURN_REASON), text_of(row, "value_date"));
  if (!utils::truthy(answer.value("ok", json()))) {
    const std::string reason = text_of(answer, "reason");
    errors.push_back(tag + ": " + (reason.empty() ? "failed" : reason));
    return false;
  }
  bank_->set_match(row.at("id").get<int64_t>(), answer.value("invoice_id", json()),
                   answer.value("payment_id", json()), KIND_RETURN, money_of(row, "amount"),
                   MOV_MATCHED);
  result["returned"] = result["returned"].get<int64_t>() + 1;
  return true;
}

// Applies one decision and writes its outcome into `tally`. Decisions that do not fit the
// movement's state are passed over without an error, while bad values and refused payments leave a
// message.
void ReconciliationService::apply_decision(const json& dec, const std::map<std::string, json>& rows,
                                           std::set<int64_t>& settled, json& tally) const {
  const auto count = [&tally](const char* key) { tally[key] = tally[key].get<int64_t>() + 1; };
  json& errors = tally["errors"];
  const std::string fingerprint = text_of(dec, "fingerprint");
  const std::string tag = fingerprint.substr(0, 16);
  const std::string action = text_of(dec, "action");
  const auto found = rows.find(fingerprint);
  if (found == rows.end()) return;
  const json& row = found->second;
  const std::string status = text_of(row, "status");
  const int64_t movement_id = row.at("id").get<int64_t>();
  // `rows` was read before the first decision and is not refreshed, so `settled` is what stops a
  // second decision on the same movement.
  if ((status != MOV_UNMATCHED && status != MOV_PAYOUT) || settled.contains(movement_id)) return;
  const bool credit = utils::truthy(row.value("is_credit", json()));
  // Comes before the test for a credit, because returns are debits and would be dropped there.
  if (action == KIND_RETURN) {
    if (commit_return(row, dec, tally)) settled.insert(movement_id);
    return;
  }
  if (!credit) return;
  if (action == KIND_REMITTANCE) {
    if (commit_remittance(row, dec, tally)) settled.insert(movement_id);
    return;
  }
  if (action == "ignore") {
    // If the status could not be set, the movement stays open to a later decision in the list.
    if (bank_->set_status(movement_id, MOV_IGNORED)) {
      count("ignored");
      settled.insert(movement_id);
    }
    return;
  }
  if (action != "match") return;
  const double credit_amount = money_of(row, "amount");
  const json given = dec.value("amount", json());
  // Without an amount the whole credit is applied.
  const std::optional<double> amount =
      utils::truthy(given) ? decision_amount(given) : credit_amount;
  const std::optional<int64_t> invoice_id =
      amount ? decision_id(dec.value("invoice_id", json())) : std::nullopt;
  // A decision may use part of a credit: of 100.00 it may apply 40.00, while 120.00 is refused.
  if (!amount || !invoice_id || *amount <= 0 || *amount > credit_amount + RECONCILIATION_EPS) {
    errors.push_back(tag + ": invalid decision");
    return;
  }
  if (*invoice_id <= 0) {
    errors.push_back(tag + ": no invoice selected");
    return;
  }
  // An amount that is given settles the question of currency, so the invoice is read only when
  // there is none. An invoice that does not exist is left to settle(), whose answer is reported.
  if (!utils::truthy(given)) {
    const json invoice = storage_.get_invoice_by_id(*invoice_id);
    const json issuer = invoice.is_object() ? invoice.value("issuer", json()) : json();
    if (!invoice.is_null() &&
        doc_locale::locale_for(issuer.is_object() ? issuer : json::object()).currency !=
            currency_of(row)) {
      errors.push_back(tag + ": " + std::string(CURRENCY_DIFFERS) +
                       ": the amount the invoice is owed must be given");
      return;
    }
  }
  const json answer = settle(row, *invoice_id, *amount, invoice_kind(dec.value("kind", json())));
  if (utils::truthy(answer.value("ok", json()))) {
    count("matched");
    if (utils::truthy(answer.value("duplicate", json()))) count("duplicates");
    // Reached only after a success, so after a refused match another decision for the movement can
    // still be tried.
    settled.insert(movement_id);
  } else {
    const std::string reason = text_of(answer, "reason");
    errors.push_back(tag + ": " + (reason.empty() ? "failed" : reason));
  }
}

// Stores the statements and then applies the decisions, in separate transactions. A failure during
// the decisions therefore does not undo the stored statement, and the result tells how far it got.
json ReconciliationService::commit(const std::string& path, const json& decisions) const {
  std::string raw;
  const json parsed = parse_norma43(path, raw);
  if (!utils::truthy(parsed.value("ok", json()))) {
    return {{"ok", false},
            {"reason", "parse_failed"},
            {"errors", parsed.value("errors", json::array())}};
  }
  // Shared with match(), unmatch() and ignore(), so a movement's status cannot change through them
  // between being read and being marked. The file is parsed before the lock is taken.
  const std::lock_guard lock(decisions_);
  constexpr std::array<const char*, 5> COUNTED = {"matched", "ignored", "duplicates", "remittances",
                                                  "returned"};
  json result = {{"ok", true},
                 {"statement_ids", json::array()},
                 {"new_movements", 0},
                 {"matched", 0},
                 {"ignored", 0},
                 {"duplicates", 0},
                 {"remittances", 0},
                 {"returned", 0},
                 {"errors", json::array()},
                 {"warnings", parsed.value("warnings", json::array())}};
  json& errors = result["errors"];
  try {
    const std::string file_hash = utils::sha256_hex(raw);
    const json& accounts = parsed.at("accounts");
    std::vector<std::string> fingerprints;
    for (const json& account : accounts) {
      for (const json& mov : account.value("movements", json::array())) {
        fingerprints.push_back(mov.at("fingerprint").get<std::string>());
      }
    }
    // Read before anything is added, so it tells old movements from those this statement brings.
    const std::map<std::string, json> stored = bank_->known_fingerprints(fingerprints);
    const std::string file_name = std::filesystem::path(path).filename().string();
    // The statements and their new movements are stored whole or not at all.
    json statement_ids = json::array();
    int64_t added = 0;
    {
      utils::sqlite::SharedTransaction batch(storage_.db_path());
      for (const json& account : accounts) {
        const json movements = account.value("movements", json::array());
        const int64_t statement_id =
            bank_->add_statement({{"iban", account.value("iban", json(""))},
                                  {"ccc", account.value("ccc", json(""))},
                                  {"account_name", account.value("name", json(""))},
                                  {"date_from", account.value("date_from", json(""))},
                                  {"date_to", account.value("date_to", json(""))},
                                  {"opening_balance", account.value("opening_balance", json())},
                                  {"closing_balance", account.value("closing_balance", json())},
                                  {"file_name", file_name},
                                  {"file_hash", file_hash},
                                  {"movement_count", movements.size()}});
        statement_ids.push_back(statement_id);
        for (json mov : movements) {
          // A movement kept from an earlier statement is not added again, and so keeps its status
          // and match.
          if (stored.contains(mov.at("fingerprint").get<std::string>())) continue;
          mov["iban"] = account.value("iban", json(""));
          // A debit that mentions a marker is no payout and is stored as unmatched.
          const bool payout = utils::truthy(mov.value("is_credit", json())) && is_payout(mov);
          if (bank_->add_movement(statement_id, mov, payout ? MOV_PAYOUT : MOV_UNMATCHED)) ++added;
        }
      }
      batch.commit();
    }
    // Filled in after the commit, so a statement that was rolled back is not reported as stored.
    result["statement_ids"] = std::move(statement_ids);
    result["new_movements"] = added;

    std::vector<json> ordered;
    // Null means no decisions: the statement is stored and nothing else happens. A value of
    // another type is an error.
    if (decisions.is_array())
      ordered.assign(decisions.begin(), decisions.end());
    else if (!decisions.is_null())
      throw std::invalid_argument("decisions are not a list");
    // All entries are checked before the first is applied, so a malformed one does not stop the
    // list halfway.
    for (const json& dec : ordered) {
      if (!dec.is_object()) throw std::invalid_argument("a decision is not a map");
    }
    std::vector<std::string> wanted;
    for (const json& dec : ordered) wanted.push_back(text_of(dec, "fingerprint"));
    // Read after the statement was stored, so its new movements are found together with older
    // ones.
    std::map<std::string, json> rows = bank_->known_fingerprints(wanted);
    for (const json& account : accounts) {
      for (const json& mov : account.value("movements", json::array())) {
        const auto row = rows.find(mov.at("fingerprint").get<std::string>());
        // Takes the currency from the parsed account, and apply_decision() compares it with the
        // invoice's. A row that got none would count as euros.
        if (row != rows.end()) row->second["currency"] = currency_of(account);
      }
    }
    // Returns go last, as an item can be returned only once its remittance is charged, perhaps by
    // this same commit. The stable form keeps the given order within both groups.
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const json& dec) { return text_of(dec, "action") != KIND_RETURN; });

    std::set<int64_t> settled;  // movements an earlier decision of this commit dealt with
    // Each batch has its own transaction. With 100 decisions to a batch, 250 would run as 100, 100
    // and 50, and a failure in the third would leave the first two stored.
    for (std::size_t first = 0; first < ordered.size(); first += DECISIONS_PER_TRANSACTION) {
      const std::size_t last = std::min(ordered.size(), first + DECISIONS_PER_TRANSACTION);
      // What the batch applied counts only once its transaction is committed.
      json tally = {{"errors", json::array()}};
      for (const char* key : COUNTED) tally[key] = 0;
      utils::sqlite::SharedTransaction batch(storage_.db_path());
      for (std::size_t i = first; i < last; ++i) {
        try {
          // A savepoint of the batch: a decision that fails takes back its own writes only.
          storage_.with_connection([&](utils::sqlite::Connection&) {
            apply_decision(ordered[i], rows, settled, tally);
          });
        } catch (const std::exception& e) {
          // The failure is noted under the movement's tag and the loop goes on with the next
          // decision.
          const std::string tag = text_of(ordered[i], "fingerprint").substr(0, 16);
          logger()->error("reconciliation: decision {} failed: {}", tag, e.what());
          tally["errors"].push_back(tag + ": " + e.what());
        }
      }
      // If this throws, the tally below is never added, so the totals cover just the batches that
      // were stored.
      batch.commit();
      for (const char* key : COUNTED) {
        result[key] = result[key].get<int64_t>() + tally[key].get<int64_t>();
      }
      for (json& error : tally["errors"]) errors.push_back(std::move(error));
    }
  } catch (const std::exception& e) {
    logger()->error("reconciliation: commit failed: {}", e.what());
    // The counts of earlier batches stay in the result beside the failure, because their changes
    // are stored.
    result["ok"] = false;
    result["reason"] = "commit_failed";
    errors.push_back(e.what());
  }
  return result;
}

// Lists stored movements of one status with a page of invoices to match them with.
json ReconciliationService::pending(const std::string& status, int64_t limit,
                                    const OpenInvoicePage& page) const {
  try {
    json rows = json::array();
    for (json& row : bank_->list_movements(status, true, limit)) rows.push_back(std::move(row));
    json invoices = json::array();
    int64_t invoice_count = 0;
    // Without movements there is nothing to match, so the invoices are not read and their count
    // stays 0.
    if (!rows.empty()) {
      const OpenRows open = open_rows(page);
      invoice_count = open.count;
      for (const json& row : open.rows) invoices.push_back(public_row(row));
    }
    json counts = json::object();
    for (const auto& [name, n] : bank_->counts()) counts[name] = n;
    return {{"ok", true},
            {"rows", rows},
            {"invoices", invoices},
            {"invoice_count", invoice_count},
            {"counts", counts}};
  } catch (const std::exception& e) {
    logger()->error("reconciliation: pending failed: {}", e.what());
    // This answer has neither counts nor invoice_count, so a caller must look at "ok" first.
    return {
        {"ok", false}, {"rows", json::array()}, {"invoices", json::array()}, {"error", e.what()}};
  }
}

// Matches one movement by hand. Only a matched one is refused, so an ignored movement or a payout
// can still be settled this way.
json ReconciliationService::match(int64_t movement_id, int64_t invoice_id,
                                  const json& amount) const {
  const std::lock_guard lock(decisions_);
  const json mov = bank_->get_movement(movement_id);
  if (mov.is_null()) return {{"ok", false}, {"reason", "not_found"}};
  if (!utils::truthy(mov.value("is_credit", json()))) {
    return {{"ok", false}, {"reason", "not_a_credit"}};
  }
  if (text_of(mov, "status") == MOV_MATCHED) return {{"ok", false}, {"reason", "already_matched"}};
  const double credit = money_of(mov, "amount");
  // Null means the whole credit. A given 0 or false becomes 0 and is refused by the next test.
  const std::optional<double> value =
      amount.is_null() ? std::optional<double>(credit) : decision_amount(amount);
  if (!value || *value <= 0 || *value > credit + RECONCILIATION_EPS) {
    return {{"ok", false}, {"reason", "invalid_amount"}};
  }
  json answer = settle(mov, invoice_id, *value, KIND_MANUAL);
  if (utils::truthy(answer.value("ok", json()))) answer["movement_id"] = movement_id;
  return answer;
}

json ReconciliationService::unmatch(int64_t movement_id) const {
  const std::lock_guard lock(decisions_);
  const json mov = bank_->get_movement(movement_id);
  if (mov.is_null()) return {{"ok", false}, {"reason", "not_found"}};
  if (text_of(mov, "status") != MOV_MATCHED) return {{"ok", false}, {"reason", "not_matched"}};
  const std::string kind = text_of(mov, "match_kind");
  // These changed the state of a remittance or of its items, which deleting one payment would not
  // restore.
  if (kind == KIND_REMITTANCE || kind == KIND_RETURN) {
    return {{"ok", false}, {"reason", "not_undoable"}};
  }
  try {
    const json payment_id = mov.value("payment_id", json());
    // The payment goes first: if it cannot be deleted, the exception skips the next step and the
    // movement stays matched to a payment that still exists.
    if (utils::truthy(payment_id)) storage_.delete_payment(utils::to_int(payment_id).value_or(0));
    bank_->set_match(movement_id, nullptr, nullptr, "", 0.0, MOV_UNMATCHED);
  } catch (const PaymentReversed& e) {
    return {{"ok", false}, {"reason", "reversed"}, {"error", e.what()}};
  } catch (const std::exception& e) {
    logger()->error("reconciliation: unmatch failed: {}", e.what());
    return {{"ok", false}, {"reason", "storage_error"}, {"error", e.what()}};
  }
  // Sent after both changes went through. The amount is negative because money is taken off the
  // invoice: undoing a match of 60.00 reports -60.00.
  collection_.emit(std::string(COLLECTIONS_CHANNEL),
                   {{"source_type", "invoice"},
                    {"source_id", mov.value("invoice_id", json())},
                    {"amount", -money_of(mov, "matched_amount")},
                    {"method", METHOD_TRANSFER},
                    {"status", ""},
                    {"unmatched", true}});
  return {{"ok", true}, {"movement_id", movement_id}};
}

// Sets a movement aside, or with `restore` makes it unmatched again; a payout restored this way
// becomes an ordinary unmatched movement.
json ReconciliationService::ignore(int64_t movement_id, bool restore) const {
  const std::lock_guard lock(decisions_);
  const json mov = bank_->get_movement(movement_id);
  if (mov.is_null()) return {{"ok", false}, {"reason", "not_found"}};
  // Ignoring a matched movement would leave its payment in the ledger with no movement behind it,
  // so it has to be unmatched first.
  if (text_of(mov, "status") == MOV_MATCHED) return {{"ok", false}, {"reason", "already_matched"}};
  const std::string_view target = restore ? MOV_UNMATCHED : MOV_IGNORED;
  // "ok" is what the store answered, while "status" names the status asked for even when it was
  // not set.
  return {{"ok", bank_->set_status(movement_id, target)},
          {"movement_id", movement_id},
          {"status", target}};
}

}  // namespace qv::services
