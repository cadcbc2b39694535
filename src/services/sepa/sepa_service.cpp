/*
 * Carries SEPA direct debits from the creditor's data and the debtor's mandate to a collected or
 * returned payment. build_remittance turns rows of eligible_invoices into the items of a draft,
 * generate_xml checks them again and writes the pain.008 file, mark_charged books a collection for
 * each pending item, and mark_returned reverses one. The statuses of the remittance and its items,
 * kept in store_, decide which step may come next. A request that breaks a rule gets a JSON answer
 * with ok false and a reason instead of an exception.
 */
#include "services/sepa/sepa_service.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "config/app_data.h"
#include "models/issuer.h"
#include "services/collections/collection_service.h"
#include "services/doc_locale/doc_locale.h"
#include "services/sepa/pain008_writer.h"
#include "services/store/collections_storage.h"
#include "services/store/storage_service.h"
#include "services/store/stripe_debit_storage.h"
#include "utils/atomic_file.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.sepa_service"); }

// Tolerance when an item's amount is compared with what its invoice still owes.
constexpr double EPS = 0.005;

// Three digits or capitals. save_creditor pads shorter codes before the test, so what fails is a
// longer code or one with other characters.
const utils::Regex& suffix_re() {
  static const utils::Regex re("^[0-9A-Z]{3}$");
  return re;
}

// The pain.008 schema's BICIdentifier: an 8th character O or a 7th 0/1 would fail the file.
const utils::Regex& bic_re() {
  // The last three characters are optional as a block, so a BIC has 8 or 11 characters and nothing
  // between. It expects the capitals and the missing spaces that bic_form gives.
  static const utils::Regex re("^[A-Z]{6}[A-Z2-9][A-NP-Z0-9]([A-Z0-9]{3})?$");
  return re;
}

// Up to 35 characters, the same limit as SEPA_ID_MAX. Slashes pass here; save_mandate restricts
// where they may stand.
const utils::Regex& mandate_ref_re() {
  static const utils::Regex re(R"(^[A-Za-z0-9+?/\-:().,' ]{1,35}$)");
  return re;
}

const utils::Regex& day_re() {
  static const utils::Regex re("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$");
  return re;
}

// Whatever utils::truthy counts as false, a JSON null among them, becomes an empty string, so
// callers have a single empty case to test.
std::string text_of(const json& value) {
  return utils::truthy(value) ? utils::to_str(value) : std::string();
}

// Trimmed and upper-cased; inner hyphens and spaces stay.
std::string key_form(const json& value) { return utils::upper(utils::strip(text_of(value))); }

// Inner spaces go too, unlike in key_form: "abcd es mm" becomes "ABCDESMM", which bic_re accepts.
std::string bic_form(const json& value) {
  std::string text = text_of(value);
  std::erase(text, ' ');
  return utils::upper(text);
}

// The common shape of a refused request. Callers add further keys, such as min_date or
// invoice_ids, to the object it returns.
json refusal(const char* reason) { return {{"ok", false}, {"reason", reason}}; }

// The refusal of an account that fails the IBAN rule, with the rule's reason.
json iban_refusal(const utils::IbanCheck& account) {
  json answer = refusal("invalid_iban");
  answer["error"] = account.error;
  return answer;
}

// A null record or a name that is not a string gives an empty name, which callers treat as
// missing. The type is tested first because get<std::string>() throws on a null.
std::string name_of(const json& record) {
  return record.is_object() && record.value("name", json()).is_string()
             ? record["name"].get<std::string>()
             : std::string();
}

}  // namespace

// Reads only the first ten characters, so a timestamp such as 2024-05-03T10:00 gives its date. A
// one-digit month or day works when nothing follows it: 2024-5-3 is read, but 2024-5-3T10:00 is
// cut to 2024-5-3T1 and does not match.
std::optional<std::chrono::year_month_day> parse_sepa_day(const json& value) {
  const std::string head = utils::first_chars(text_of(value), 10);
  const auto match = day_re().search(head);
  if (!match) return std::nullopt;
  const std::chrono::year_month_day day{
      std::chrono::year{std::stoi(std::string(*match->groups[1]))},
      std::chrono::month{static_cast<unsigned>(std::stoi(std::string(*match->groups[2])))},
      std::chrono::day{static_cast<unsigned>(std::stoi(std::string(*match->groups[3])))}};
  // The pattern checks digits, not the calendar: 2024-02-30 matches and is turned away here.
  if (!day.ok()) return std::nullopt;
  return day;
}

// store_ is built from *storage_, so `storage` must not be null and storage_ must be declared
// before store_ in the class. An empty `today` falls back to the local clock and an empty
// `output_dir` to the remesas data folder, so a caller can fix either one.
SepaService::SepaService(std::shared_ptr<const StorageService> storage,
                         std::shared_ptr<const CollectionService> collections, Today today,
                         OutputDir output_dir)
    : storage_(std::move(storage)),
      collections_(std::move(collections)),
      store_(*storage_),
      today_(today ? std::move(today) : Today([] { return utils::date_of(utils::now_local()); })),
      output_dir_(output_dir ? std::move(output_dir) : OutputDir([] {
        return std::filesystem::path(config::get_data_subdir("remesas"));
      })) {}

// A one-off mandate stops being usable once it has a last collection date, even while its status
// is still active; a recurrent one depends on the status alone. value() covers a missing key only,
// so a null in one of these fields would throw.
bool SepaService::usable(const json& mandate) {
  if (mandate.value("status", "") != MANDATE_ACTIVE) return false;
  return !(mandate.value("sequence_type", "") == SEQ_ONE_OFF &&
           !mandate.value("last_collection_date", "").empty());
}

// The flag is worked out from the row at each read, so it follows a later cancellation or
// collection.
json SepaService::with_usable(json mandate) const {
  mandate["usable"] = usable(mandate);
  return mandate;
}

// Gives an object even for an empty or unknown issuer, with blanks where nothing is stored, so
// callers can test `configured` without a null check.
json SepaService::get_creditor(const std::string& issuer_nif) const {
  const std::string nif = key_form(issuer_nif);
  const json stored = nif.empty() ? json(nullptr) : store_.get_creditor(nif);
  const auto field = [&](const char* key) {
    return stored.is_object() ? stored.value(key, std::string()) : std::string();
  };
  std::string suffix = field("suffix");
  if (suffix.empty()) suffix = "000";
  std::string name = field("name");
  // The issuer's own name stands in when the creditor row has none, so a later change of the
  // issuer's name shows here as well.
  if (name.empty() && !nif.empty()) name = name_of(storage_->get_issuer(nif));
  const std::string iban = field("iban");
  json creditor = json::object();
  creditor["issuer_nif"] = nif;
  creditor["suffix"] = suffix;
  creditor["creditor_id"] = nif.empty() ? "" : utils::creditor_identifier(nif, suffix);
  creditor["name"] = name;
  creditor["iban"] = iban;
  creditor["bic"] = field("bic");
  // The gate for build_remittance and check_read. The suffix has a default and the BIC may stay
  // empty, so neither counts.
  creditor["configured"] = !nif.empty() && !name.empty() && !iban.empty();
  return creditor;
}

// Every check comes before the single write, so a refusal leaves the stored creditor as it was.
// The answer is read back through get_creditor and so carries the derived identifier too.
json SepaService::save_creditor(const std::string& issuer_nif, const std::string& suffix,
                                const std::string& iban, const std::string& bic,
                                const std::string& name) const {
  const std::string nif = key_form(issuer_nif);
  if (nif.empty()) return refusal("issuer_required");
  std::string code = utils::normalize(suffix);
  if (code.empty()) code = "000";
  // Pads on the left: "7" becomes "007". A longer code is left alone and fails the pattern below.
  if (code.size() < 3) code.insert(0, 3 - code.size(), '0');
  if (!suffix_re().full_match(code)) return refusal("invalid_suffix");
  const utils::IbanCheck account = utils::check_iban(iban);
  if (!account.error.empty()) return iban_refusal(account);
  const std::string bank = bic_form(bic);
  if (!bank.empty() && !bic_re().full_match(bank)) return refusal("invalid_bic");
  std::string creditor_name = utils::strip(name);
  if (creditor_name.empty()) creditor_name = name_of(storage_->get_issuer(nif));
  // A name in another script cleans to nothing in the file, which the bank refuses.
  if (sepa_text(creditor_name).empty()) return refusal("name_required");
  store_.save_creditor(nif, code, creditor_name, account.iban, bank);
  return {{"ok", true}, {"creditor", get_creditor(nif)}};
}

// Cleans and checks each field in turn and answers with the first refusal, before anything is
// stored. A payload that is not an object counts as an empty one and ends as issuer_required.
json SepaService::save_mandate(const json& payload) const {
  const json data = payload.is_object() ? payload : json::object();
  const auto get = [&](const char* key) { return data.value(key, json()); };
  const std::string issuer = key_form(get("issuer_nif"));
  const std::string customer = key_form(get("customer_nif"));
  if (issuer.empty()) return refusal("issuer_required");
  if (customer.empty()) return refusal("customer_required");
  std::string debtor = utils::strip(text_of(get("debtor_name")));
  if (debtor.empty()) debtor = name_of(storage_->get_customer(customer));
  // Tested in the form the file will carry, because write_pain008 refuses a debtor name that
  // cleans to nothing. The name is stored uncleaned.
  if (sepa_text(debtor).empty()) return refusal("debtor_name_required");
  const utils::IbanCheck account = utils::check_iban(text_of(get("iban")));
  if (!account.error.empty()) return iban_refusal(account);
  const std::string bank = bic_form(get("bic"));
  if (!bank.empty() && !bic_re().full_match(bank)) return refusal("invalid_bic");
  const auto signed_on = parse_sepa_day(get("signature_date"));
  // A mandate signed today passes and one dated tomorrow is refused. The comparison uses today_,
  // the same clock as min_day.
  if (!signed_on || std::chrono::sys_days{*signed_on} > std::chrono::sys_days{today_()}) {
    return refusal("invalid_signature_date");
  }
  std::string sequence = text_of(get("sequence_type"));
  // A missing type means recurrent. Of the four types in SEQUENCE_TYPES, a mandate may hold only
  // the two tested below.
  if (sequence.empty()) sequence = std::string(SEQ_RECURRENT);
  sequence = utils::upper(sequence);
  if (sequence != SEQ_RECURRENT && sequence != SEQ_ONE_OFF) {
    return refusal("invalid_sequence_type");
  }
  std::string reference = utils::strip(text_of(get("mandate_ref")));
  // A blank reference is generated. One that was typed in must fit the pattern and may not start
  // or end with a slash or contain two in a row: "A/1" passes, "/A1" and "A//1" do not.
  if (reference.empty()) {
    reference = default_mandate_ref(issuer, customer);
  } else if (!mandate_ref_re().full_match(reference) || reference.find("//") != std::string::npos ||
             reference.front() == '/' || reference.back() == '/') {
    return refusal("invalid_mandate_ref");
  }
  const auto id = store_.add_mandate({.issuer_nif = issuer,
                                      .customer_nif = customer,
                                      .mandate_ref = reference,
                                      .debtor_name = debtor,
                                      .iban = account.iban,
                                      .bic = bank,
                                      .signature_date = utils::format_iso_date(*signed_on),
                                      .sequence_type = sequence});
  // No id means the store did not add the row, which is reported as a reference already in use.
  if (!id) return refusal("duplicate_mandate_ref");
  return {{"ok", true}, {"mandate", with_usable(store_.get_mandate(*id))}};
}

std::vector<json> SepaService::list_mandates(const std::string& customer_nif,
                                             const std::string& issuer_nif) const {
  const std::string customer = key_form(customer_nif);
  std::vector<json> rows;
  // Stops here because the store takes an empty customer as no filter, which mandate_by_customer
  // relies on; passing it on would list other customers' mandates.
  if (customer.empty()) return rows;
  for (json& row : store_.list_mandates(customer, key_form(issuer_nif))) {
    rows.push_back(with_usable(std::move(row)));
  }
  return rows;
}

json SepaService::cancel_mandate(int64_t mandate_id) const {
  if (store_.get_mandate(mandate_id).is_null()) return refusal("not_found");
  // A mandate in an open remittance has to stay active, since check_items would otherwise refuse
  // to generate that remittance's file. The existence test comes first so that an unknown id is
  // not reported as not_active.
  if (store_.mandate_in_open_remittance(mandate_id)) return refusal("in_open_remittance");
  if (!store_.cancel_mandate(mandate_id)) return refusal("not_active");
  return {{"ok", true}};
}

// Starts at the number of mandates listed for this pair plus one, and counts up until the issuer
// has no such reference. With two listed, the first candidate ends in -003. With a three-digit
// counter the text has at most 4 + 20 + 1 + 3 = 28 characters, within the limit of 35.
std::string SepaService::default_mandate_ref(const std::string& issuer_nif,
                                             const std::string& customer_nif) const {
  const std::string base = "MND-" + utils::first_chars(utils::normalize(customer_nif), 20);
  std::size_t counter = store_.list_mandates(customer_nif, issuer_nif).size() + 1;
  for (;; ++counter) {
    std::string number = std::to_string(counter);
    if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
    const std::string candidate = base + "-" + number;
    if (!store_.mandate_ref_exists(issuer_nif, candidate)) return candidate;
  }
}

// Picks one usable mandate per customer, keyed by the normalized tax ID; eligible_invoices must
// normalize its keys in the same way to find it.
std::map<std::string, json> SepaService::mandate_by_customer(const std::string& issuer_nif) const {
  std::map<std::string, json> chosen;
  for (json& mandate : store_.list_mandates("", issuer_nif, true)) {
    if (!usable(mandate)) continue;
    // A one-off mandate already placed in an open remittance is spent for now, though it has no
    // collection date yet. Recurrent mandates may serve several remittances at once.
    if (mandate.value("sequence_type", "") == SEQ_ONE_OFF &&
        store_.mandate_in_open_remittance(mandate["id"].get<int64_t>())) {
      continue;
    }
    // try_emplace keeps the first mandate, so the store's order decides between several usable
    // ones.
    chosen.try_emplace(utils::normalize(mandate.value("customer_nif", "")), std::move(mandate));
  }
  return chosen;
}

// --- remittances ---

std::chrono::sys_days SepaService::min_day() const {
  return next_business_day(std::chrono::sys_days{today_()});
}

std::string SepaService::min_collection_date() const {
  return utils::format_iso_date(std::chrono::year_month_day{min_day()});
}

// Lists the issuer's open direct-debit invoices, including those that cannot be collected now,
// which carry a reason. build_remittance takes its items from the same rows, so what is shown and
// what is accepted follow one rule.
std::vector<json> SepaService::eligible_invoices(const std::string& issuer_nif) const {
  std::vector<json> rows;
  const std::string nif = key_form(issuer_nif);
  if (nif.empty()) return rows;
  // The file is always in euros.
  if (doc_locale::locale_for(storage_->get_issuer(nif)).currency != "EUR") return rows;
  const std::map<std::string, json> mandates = mandate_by_customer(nif);
  const std::set<int64_t> taken = store_.open_invoice_ids();
  const std::set<int64_t> debited = StripeDebitStorage(*storage_).open_invoice_ids();
  // What a row shows of its mandate, read once per mandate.
  struct MandateCells {
    json id;
    std::string ref;
    std::string sequence;
  };
  // The keys are views into the strings of `mandates`, and mandate_of below holds pointers into
  // this map. Both maps must therefore stay unchanged while the loop runs.
  std::map<std::string_view, MandateCells> cells;
  for (const auto& [customer, mandate] : mandates) {
    cells.emplace(customer, MandateCells{mandate["id"], mandate.value("mandate_ref", ""),
                                         mandate.value("sequence_type", "")});
  }
  std::unordered_map<std::string, const MandateCells*> mandate_of;  // by the invoices' tax IDs
  for (OpenInvoiceBrief& invoice : collections_->open_invoice_briefs(nif)) {
    if (invoice.payment_type != DIRECT_DEBIT) continue;
    const int64_t id = invoice.id;
    // Caches the lookup by the tax ID as written on the invoice, so repeated customers are
    // normalized once. A null pointer is a cached result too and means no mandate was found.
    auto [known, added] = mandate_of.try_emplace(invoice.recipient_nif, nullptr);
    if (added) {
      const auto found = cells.find(utils::normalize(invoice.recipient_nif));
      known->second = found == cells.end() ? nullptr : &found->second;
    }
    const MandateCells* mandate = known->second;
    const char* reason = nullptr;
    // The order matters: an invoice in an open remittance may have a one-off mandate that
    // mandate_by_customer leaves out, and it should read in_remittance, not no_mandate.
    if (taken.contains(id)) {
      reason = "in_remittance";
    } else if (debited.contains(id)) {
      reason = "stripe_debit";
    } else if (!mandate) {
      reason = "no_mandate";
    }
    // Built before invoice.number is moved into the row below.
    std::string reference =
        invoice.number.empty() ? "" : utils::invoice_payment_reference(invoice.number);
    json row = json::object();
    row.get_ref<json::object_t&>().reserve(15);
    row["invoice_id"] = id;
    row["number"] = std::move(invoice.number);
    row["customer"] = std::move(invoice.recipient_name);
    row["customer_nif"] = std::move(invoice.recipient_nif);
    row["issue_date"] = utils::first_chars(invoice.issue_date, 10);
    row["due_date"] = utils::first_chars(invoice.due_date, 10);
    row["amount"] = invoice.outstanding;
    row["reference"] = std::move(reference);
    row["eligible"] = reason == nullptr;
    row["reason"] = reason ? json(reason) : json(nullptr);
    row["mandate_id"] = mandate ? mandate->id : json(nullptr);
    row["mandate_ref"] = mandate ? mandate->ref : "";
    row["sequence_type"] = mandate ? mandate->sequence : "";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Checks everything first and stores the remittance in one call at the end. It is all or nothing:
// a single unsuitable invoice refuses the whole request, and the answer names the ones at fault.
json SepaService::build_remittance(const std::string& issuer_nif, const json& invoice_ids,
                                   const std::string& collection_date) const {
  const std::string nif = key_form(issuer_nif);
  if (!get_creditor(nif)["configured"].get<bool>()) return refusal("creditor_not_configured");
  const auto day = parse_sepa_day(collection_date);
  if (!day) return refusal("invalid_collection_date");
  const std::chrono::sys_days min = min_day();
  if (std::chrono::sys_days{*day} < min) {
    json answer = refusal("collection_date_too_soon");
    answer["min_date"] = min_collection_date();
    return answer;
  }
  std::vector<int64_t> ids;
  if (invoice_ids.is_array()) {
    std::set<int64_t> seen;
    // One value that is not an integer empties the whole list, so the answer is no_invoices and
    // not a remittance with some left out. Duplicates keep their first place: 7, 3, 7 gives 7, 3.
    for (const json& value : invoice_ids) {
      const auto id = utils::to_int(value);
      if (!id) {
        ids.clear();
        break;
      }
      if (seen.insert(*id).second) ids.push_back(*id);
    }
  }
  if (ids.empty()) return refusal("no_invoices");
  // Read once, so the eligibility test and the copied amounts, mandates and references come from
  // the same rows.
  std::map<int64_t, json> candidates;
  for (json& row : eligible_invoices(nif)) {
    const int64_t id = row["invoice_id"].get<int64_t>();
    candidates.try_emplace(id, std::move(row));
  }
  json rejected = json::array();
  for (const int64_t id : ids) {
    const auto found = candidates.find(id);
    // An id with no row is rejected like one with a reason, for example an invoice that is not
    // open or is not paid by direct debit.
    if (found == candidates.end() || !found->second["eligible"].get<bool>()) rejected.push_back(id);
  }
  if (!rejected.empty()) {
    json answer = refusal("not_eligible");
    answer["invoice_ids"] = rejected;
    return answer;
  }
  // Counted in a pass of its own, because the first invoice of a pair can only be recognised once
  // the second has been seen. Two invoices on one one-off mandate are both reported.
  std::map<int64_t, int> one_off_uses;
  for (const int64_t id : ids) {
    const json& row = candidates.at(id);
    if (row["sequence_type"] == SEQ_ONE_OFF) ++one_off_uses[row["mandate_id"].get<int64_t>()];
  }
  json reused = json::array();
  std::vector<RemittanceItemData> items;
  for (const int64_t id : ids) {
    const json& row = candidates.at(id);
    const int64_t mandate_id = row["mandate_id"].get<int64_t>();
    if (row["sequence_type"] == SEQ_ONE_OFF && one_off_uses[mandate_id] > 1) reused.push_back(id);
    // The amount and sequence type are copied into the item, so a later change to the invoice does
    // not alter them; check_items compares the amount again before the file is written.
    items.push_back({.invoice_id = id,
                     .invoice_number = row["number"].get<std::string>(),
                     .mandate_id = mandate_id,
                     .end_to_end_id = row["reference"].get<std::string>(),
                     .amount = row["amount"].get<double>(),
                     .sequence_type = row["sequence_type"].get<std::string>()});
  }
  if (!reused.empty()) {
    json answer = refusal("one_off_mandate_reused");
    answer["invoice_ids"] = reused;
    return answer;
  }
  const auto id = store_.create_remittance(nif, utils::format_iso_date(*day), items);
  if (!id) return refusal("already_remitted");
  json warnings = json::array();
  // Only a warning: a Saturday later than min_day is accepted and stored as given.
  if (!is_business_day(std::chrono::sys_days{*day})) warnings.push_back("non_business_day");
  return {{"ok", true}, {"remittance", get_remittance(*id)}, {"warnings", warnings}};
}

json SepaService::get_remittance(int64_t remittance_id) const {
  json remittance = store_.get_remittance(remittance_id);
  // A missing remittance stays null without an items key, which is what the callers test for.
  if (remittance.is_null()) return remittance;
  remittance["items"] = store_.items(remittance_id);
  return remittance;
}

std::vector<json> SepaService::list_remittances(const std::string& issuer_nif) const {
  return store_.list_remittances(key_form(issuer_nif));
}

std::vector<json> SepaService::generated_remittances() const {
  std::vector<json> rows;
  for (json& row : store_.list_remittances()) {
    if (row.value("status", "") == REM_GENERATED) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<json> SepaService::returnable_items() const { return store_.returnable_items(); }

// Gives null when there is no objection. Inactive mandates are reported first, and amounts are
// compared only when all mandates are active.
json SepaService::check_items(const std::vector<json>& items) const {
  json inactive = json::array();
  for (const json& item : items) {
    if (item.value("mandate_status", "") != MANDATE_ACTIVE) {
      inactive.push_back(item.value("invoice_number", ""));
    }
  }
  if (!inactive.empty()) {
    json answer = refusal("mandate_inactive");
    answer["invoices"] = inactive;
    return answer;
  }
  std::vector<int64_t> ids;
  for (const json& item : items) ids.push_back(item["invoice_id"].get<int64_t>());
  const std::map<int64_t, double> owed = collections_->outstanding_amounts(ids);
  json changed = json::array();
  for (const json& item : items) {
    const auto found = owed.find(item["invoice_id"].get<int64_t>());
    // An invoice missing from the answer counts as owing nothing, so an item with a real amount on
    // it is reported as changed.
    const double outstanding = found == owed.end() ? 0.0 : found->second;
    // Only a drop in the debt counts. For an item of 100.00, 99.99 still owed gives 99.995 and is
    // reported, while 99.996 gives 100.001 and passes. An invoice that now owes more passes too.
    if (outstanding + EPS < item["amount"].get<double>()) {
      changed.push_back(item.value("invoice_number", ""));
    }
  }
  if (changed.empty()) return nullptr;
  json answer = refusal("items_changed");
  answer["invoices"] = changed;
  return answer;
}

namespace {

// Takes the list by value, so generate_xml can filter a copy and still return all the items.
std::vector<json> pending_items(std::vector<json> items) {
  std::erase_if(items, [](const json& item) { return item.value("status", "") != ITEM_PENDING; });
  return items;
}

}  // namespace

// Tells whether generate_xml would get past its checks, without writing a file or changing the
// status.
json SepaService::check_generate(int64_t remittance_id) const {
  const json remittance = store_.get_remittance(remittance_id);
  if (remittance.is_null()) return refusal("not_found");
  return check_read(remittance, pending_items(store_.items(remittance_id)));
}

json SepaService::check_read(const json& remittance, const std::vector<json>& pending) const {
  const std::string status = remittance.value("status", "");
  if (status != REM_DRAFT && status != REM_GENERATED) return refusal("already_charged");
  if (!get_creditor(remittance.value("issuer_nif", ""))["configured"].get<bool>()) {
    return refusal("creditor_not_configured");
  }
  // Only a draft has its date checked against min_day. A generated remittance can be written again
  // with the date it already has, even when that date is now too near.
  if (status == REM_DRAFT) {
    const std::chrono::sys_days min = min_day();
    const auto stored = parse_sepa_day(remittance.value("collection_date", json()));
    if (stored && std::chrono::sys_days{*stored} < min) {
      json answer = refusal("collection_date_too_soon");
      answer["min_date"] = min_collection_date();
      return answer;
    }
  }
  json objection = check_items(pending);
  if (!objection.is_null()) return objection;
  return {{"ok", true}, {"msg_id", remittance["msg_id"]}};
}

json SepaService::generate_xml(int64_t remittance_id, const std::string& dest_path) const {
  const json remittance = store_.get_remittance(remittance_id);
  if (remittance.is_null()) return refusal("not_found");
  // Read once: writing the file changes no item.
  std::vector<json> items = store_.items(remittance_id);
  const std::vector<json> pending = pending_items(items);
  json checked = check_read(remittance, pending);
  if (!checked.value("ok", false)) return checked;
  const json creditor = get_creditor(remittance["issuer_nif"].get<std::string>());
  const std::string msg_id = remittance["msg_id"].get<std::string>();
  json groups = json::array();
  // Maps each sequence type to the index of its group, in order of first appearance. Items typed
  // recurrent, one-off, recurrent give group -1 with two items and group -2 with one.
  std::map<std::string, std::size_t> group_of;
  std::vector<double> amounts;
  for (const json& item : pending) {
    const std::string sequence = item["sequence_type"].get<std::string>();
    auto [found, created] = group_of.try_emplace(sequence, groups.size());
    if (created) {
      groups.push_back({{"pmt_inf_id", msg_id + "-" + std::to_string(groups.size() + 1)},
                        {"sequence_type", sequence},
                        {"collection_date", remittance["collection_date"]},
                        {"items", json::array()}});
    }
    groups[found->second]["items"].push_back(
        {{"end_to_end_id", item["end_to_end_id"]},
         {"amount", item["amount"]},
         {"mandate_ref", item["mandate_ref"]},
         {"signature_date", item["signature_date"]},
         {"debtor_name", item["debtor_name"]},
         {"debtor_iban", item["iban"]},
         {"debtor_bic", item["bic"]},
         {"remittance_info", "Factura " + item["invoice_number"].get<std::string>()}});
    amounts.push_back(item["amount"].get<double>());
  }
  const std::filesystem::path dest =
      dest_path.empty() ? output_dir_() / (msg_id + ".xml") : std::filesystem::path(dest_path);
  try {
    std::string created_at = collections_now();
    // Turns the separator after the ten-character date into the T of an ISO date-time, so
    // collections_now must return more than ten characters.
    created_at[10] = 'T';
    const std::string bytes = write_pain008(msg_id, created_at, creditor, groups);
    std::error_code ignored;
    // symlink_status does not follow links, so a link at the destination is refused just as a
    // folder is. A path that does not exist yet passes. The exception is a std::system_error and
    // ends in the handler below as write_failed.
    const auto kind = std::filesystem::symlink_status(dest, ignored);
    if (std::filesystem::exists(kind) && !std::filesystem::is_regular_file(kind)) {
      throw std::filesystem::filesystem_error("not a regular file", dest,
                                              std::make_error_code(std::errc::invalid_argument));
    }
    // Mode 0600 keeps the file, which holds names and IBANs, readable by its owner alone.
    utils::write_file_atomically(dest, bytes, 0600);
  } catch (const Pain008Refusal& e) {
    // Pain008Refusal and std::system_error share no base below std::exception, hence two handlers.
    // Other exceptions go on to the caller.
    logger()->error("sepa: writing remittance {} failed: {}", remittance_id, e.what());
    return {{"ok", false}, {"reason", "write_failed"}, {"error", e.what()}};
  } catch (const std::system_error& e) {
    logger()->error("sepa: writing remittance {} failed: {}", remittance_id, e.what());
    return {{"ok", false}, {"reason", "write_failed"}, {"error", e.what()}};
  }
  // Comes after the file is in place, so a failed write leaves the status as it was.
  store_.set_generated(remittance_id, dest.string());
  json written = store_.get_remittance(remittance_id);
  if (!written.is_null()) written["items"] = std::move(items);
  // Count and total cover the pending items that went into the file, while the remittance carries
  // all its items.
  return {{"ok", true},
          {"path", dest.string()},
          {"msg_id", msg_id},
          {"item_count", pending.size()},
          {"total", utils::round2(utils::neumaier_sum(amounts))},
          {"remittance", std::move(written)}};
}

// May be called again after a partial failure: it goes through the items still pending, and a
// remittance already charged is answered with `already` and no new collections.
json SepaService::mark_charged(int64_t remittance_id, const std::string& value_date) const {
  const json remittance = get_remittance(remittance_id);
  if (remittance.is_null()) return refusal("not_found");
  const std::string status = remittance.value("status", "");
  if (status == REM_CHARGED) {
    return {{"ok", true},
            {"already", true},
            {"charged", 0},
            {"failed", json::array()},
            {"remittance", remittance}};
  }
  if (status != REM_GENERATED) return refusal("not_generated");
  const auto day =
      parse_sepa_day(value_date.empty() ? remittance["collection_date"] : json(value_date));
  if (!day) return refusal("invalid_date");
  const std::string iso = utils::format_iso_date(*day);
  const std::string msg_id = remittance["msg_id"].get<std::string>();
  int64_t charged = 0;
  json failed = json::array();
  for (const json& item : pending_items(store_.items(remittance_id))) {
    // The reference is built from the message and end-to-end ids alone, so a repeated attempt at
    // the same item sends the same one.
    const json answer = collections_->apply_collection(
        {.source_type = "invoice",
         .source_id = item["invoice_id"],
         .amount = item["amount"],
         .payment_date = iso,
         .method = std::string(PAYMENT_METHOD),
         .reference = "SEPA:" + msg_id + ":" + item["end_to_end_id"].get<std::string>(),
         .notes = "Remesa " + msg_id,
         .unique_reference = true,
         .allow_overpay = true});
    if (answer.value("ok", false)) {
      // The payment id is kept because mark_returned needs it to reverse this collection.
      store_.set_item_charged(item["id"].get<int64_t>(),
                              utils::to_int(answer.value("payment_id", json())));
      store_.touch_mandate(item["mandate_id"].get<int64_t>(), iso);
      ++charged;
    } else {
      failed.push_back({{"invoice_id", item["invoice_id"]},
                        {"invoice_number", item["invoice_number"]},
                        {"reason", text_of(answer.value("reason", json()))}});
    }
  }
  // With a failure the remittance stays generated, which is what allows the next attempt.
  if (failed.empty()) store_.set_charged(remittance_id);
  return {{"ok", true},
          {"charged", charged},
          {"failed", failed},
          {"remittance", get_remittance(remittance_id)}};
}

// Handles the return of one charged item. Repeating it for a returned item changes nothing and
// answers with `already`.
json SepaService::mark_returned(int64_t item_id, const std::string& reason_code,
                                const std::string& value_date) const {
  const json item = store_.get_item(item_id);
  if (item.is_null()) return refusal("not_found");
  const int64_t remittance_id = item["remittance_id"].get<int64_t>();
  const std::string status = item.value("status", "");
  if (status == ITEM_RETURNED) {
    return {{"ok", true},
            {"already", true},
            {"invoice_id", item["invoice_id"]},
            {"payment_id", nullptr},
            {"mandate_cancelled", false},
            {"remittance", get_remittance(remittance_id)}};
  }
  if (status != ITEM_CHARGED) return refusal("not_charged");
  const std::string code = utils::upper(utils::strip(reason_code));
  const auto listed = [&](const auto& codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  // An empty code is accepted as a return without a stated reason.
  if (!code.empty() && !listed(RETURN_REASONS) && code != RETURN_REASON) {
    return refusal("invalid_reason");
  }
  const auto day = value_date.empty() ? std::optional(today_()) : parse_sepa_day(value_date);
  if (!day) return refusal("invalid_date");
  const std::string iso = utils::format_iso_date(*day);
  json payment_id = nullptr;
  // An item with no payment on record has nothing to reverse and is still marked as returned.
  if (!item["payment_id"].is_null()) {
    // The strip removes the space left at the end when the code is empty.
    json reversal = collections_->reverse_collection(item["payment_id"],
                                                     utils::strip("Devolución SEPA " + code), iso,
                                                     std::string(RETURN_METHOD));
    if (!reversal.value("ok", false)) {
      // A payment that no longer exists does not stop the return. Any other refusal is passed on
      // before the item or the remittance is touched.
      if (reversal.value("reason", "") != "not_found") return reversal;
    } else {
      payment_id = reversal.value("payment_id", json());
    }
  }
  store_.set_item_returned(item_id, code, iso);
  store_.set_returned(remittance_id);
  // The mandate is cancelled only for the listed codes. The flag is false as well when
  // cancel_mandate reports that it changed nothing, for example on a mandate already cancelled.
  const bool cancelled =
      listed(MANDATE_ENDING_REASONS) && store_.cancel_mandate(item["mandate_id"].get<int64_t>());
  return {{"ok", true},
          {"invoice_id", item["invoice_id"]},
          {"payment_id", payment_id},
          {"mandate_cancelled", cancelled},
          {"remittance", get_remittance(remittance_id)}};
}

json SepaService::delete_remittance(int64_t remittance_id) const {
  const json remittance = get_remittance(remittance_id);
  if (remittance.is_null()) return refusal("not_found");
  const std::string status = remittance.value("status", "");
  // The status alone is not enough: after a partly failed mark_charged the remittance is still
  // generated although some items are charged, and deleting it would lose the link to their
  // payments.
  const bool collected =
      std::any_of(remittance["items"].begin(), remittance["items"].end(),
                  [](const json& item) { return item.value("status", "") == ITEM_CHARGED; });
  if ((status != REM_DRAFT && status != REM_GENERATED) || collected) {
    return refusal("already_charged");
  }
  store_.delete_remittance(remittance_id);
  return {{"ok", true}};
}

}  // namespace qv::services
