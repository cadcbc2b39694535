/*
 * Turns one supplier document, given as bytes, text or a path, into preview entries in JSON and
 * stores nothing. A path is read into memory and text is passed on, so both end in preview(),
 * which parses the data and hands the invoices to entries(). That method settles, for each
 * invoice, whose books it belongs to, then the exchange rate, the draft and its VAT regime, in
 * that order because each step uses the one before. Storage, the active issuer and the rate lookup
 * come from the constructor. Failures come back as {ok: false, reason}, while failed storage
 * checks are only logged.
 */
#include "services/received/spending_import_service.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "config/tax_profiles.h"
#include "models/issuer.h"
#include "services/doc_locale/doc_locale.h"
#include "services/received/received_files.h"
#include "services/received/spending_import.h"
#include "services/received/spending_import_pdf.h"
#include "services/store/storage_service.h"
#include "utils/countries.h"
#include "utils/logging.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using spending_import::ImportFailure;
using spending_import::ParsedInvoice;

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.spending_import_service");
}

// Whether the path holds XML or PDF is not known before it is read, so the larger of the two
// limits applies to the read.
constexpr std::uintmax_t MAX_FILE_BYTES =
    std::max<std::uintmax_t>(spending_import::MAX_XML_BYTES, spending_import::pdf::MAX_PDF_BYTES);

// Reads the field as json first, because value() with a string default throws when the key is
// present but null. No issuer, no key and a non-string all give "".
std::string nif_of(const json& issuer) {
  const json value = issuer.is_object() ? issuer.value("nif", json()) : json();
  return value.is_string() ? value.get<std::string>() : "";
}

// "" means no book currency; fx_for then leaves the amounts in the document's own currency.
std::string currency_of(const json& issuer) {
  if (issuer.is_null()) return "";
  return doc_locale::locale_for(issuer).currency;
}

// Country in upper case as propose_regime compares it, and the default tax rate in percent, as
// apply_regime divides it by 100.
struct Home {
  std::string country;
  double rate = 0;
};

// An issuer that is null or has no country code is treated as "ESP". The profile's own country
// wins; only a profile without one has the code converted to two letters.
Home home_of(const json& issuer) {
  std::string code;
  if (issuer.is_object() && issuer.value("country_code", json()).is_string()) {
    code = issuer["country_code"].get<std::string>();
  }
  if (code.empty()) code = "ESP";
  const config::TaxProfile& profile = config::get_profile(code);
  const std::string country =
      profile.country.empty() ? utils::to_alpha2(code) : std::string(profile.country);
  return {utils::upper(country), profile.default_rate};
}

struct BuyerMatch {
  std::string match;  // "active", "other", "none", "unknown"
  json issuer;        // the matched record, null otherwise
};

// Both sides pass through the same normalisation before they are compared. The active issuer is
// tried first, so it wins when another record carries the same tax id. "unknown" means there was
// nothing to compare; "none" means a buyer id was there and no issuer has it.
BuyerMatch buyer_match(const ParsedInvoice& inv, const json& active, const std::vector<json>& all) {
  const std::string buyer = spending_import::normalize_tax_id(inv.buyer.tax_id, "ES");
  if (buyer.empty() || active.is_null()) return {"unknown", nullptr};
  if (spending_import::normalize_tax_id(nif_of(active), "ES") == buyer) return {"active", active};
  for (const json& issuer : all) {
    if (spending_import::normalize_tax_id(nif_of(issuer), "ES") == buyer) {
      return {issuer == active ? "active" : "other", issuer};
    }
  }
  return {"none", nullptr};
}

json warning(const std::string& code, const std::string& detail) {
  return {{"code", code}, {"detail", detail}};
}

json failure(const ImportFailure& e) {
  return {{"ok", false}, {"reason", e.reason()}, {"detail", e.detail()}};
}

}  // namespace

// Each dependency may be null. Without storage the buyer, duplicate and supplier checks are
// skipped, without a provider the active NIF is "", and without a lookup a foreign currency needs
// a rate from the document or the user.
SpendingImportService::SpendingImportService(std::shared_ptr<StorageService> storage,
                                             IssuerProvider issuer_provider, FxLookup fx)
    : storage_(std::move(storage)),
      issuer_provider_(std::move(issuer_provider)),
      fx_(std::move(fx)) {}

// The active NIF is compared exactly as stored, without normalising. No storage, or a lookup that
// throws, gives a null active issuer and an empty list, so a preview still works.
SpendingImportService::Issuers SpendingImportService::issuers() const {
  if (!storage_) return {nullptr, {}};
  try {
    const json listed = storage_->get_all_issuers();
    const std::string active_nif = issuer_provider_ ? issuer_provider_() : "";
    Issuers out{nullptr, {listed.begin(), listed.end()}};
    for (const json& issuer : out.all) {
      if (nif_of(issuer) == active_nif) {
        out.active = issuer;
        break;
      }
    }
    // When no record has the active NIF, the first one listed stands in, so active is null only
    // when there are no issuers.
    if (out.active.is_null() && !out.all.empty()) out.active = out.all.front();
    return out;
  } catch (const std::exception& e) {
    logger()->warn("issuer lookup failed: {}", e.what());
    return {nullptr, {}};
  }
}

std::vector<json> SpendingImportService::entries(const std::vector<ParsedInvoice>& invoices,
                                                 const std::string& source_path,
                                                 const RateFor& rate_for) const {
  const Issuers known = issuers();
  std::vector<json> out;
  for (const ParsedInvoice& inv : invoices) {
    // The issuer the document is addressed to keeps the books it goes into.
    BuyerMatch match{"unknown", nullptr};
    // Without storage the match stays "unknown" and the active issuer is null, so the book
    // currency is "" and the home country falls back to "ESP".
    if (storage_) match = buyer_match(inv, known.active, known.all);
    // Only "other" switches books. With "none" or "unknown" the draft stays with the active
    // issuer, and "none" also adds a warning below.
    const json& issuer = match.match == "other" ? match.issuer : known.active;
    const std::string book = currency_of(issuer);
    const Home home = home_of(issuer);

    const std::optional<double> typed =
        rate_for ? rate_for(utils::upper(inv.currency)) : std::nullopt;
    const spending_drafts::FxResult fx = spending_drafts::fx_for(inv, book, typed, fx_);
    // The typed rate is already settled inside fx, so none is passed here.
    models::Spending draft = spending_drafts::to_spending(inv, book, std::nullopt, fx);
    if (!source_path.empty()) draft.source_path = source_path;
    // Must follow to_spending: the self-assessed VAT is worked out from the base of the converted
    // draft.
    spending_drafts::apply_regime(draft, spending_drafts::propose_regime(inv, home.country),
                                  home.rate);

    json warnings = json::array();
    for (const auto& w : inv.warnings) warnings.push_back(warning(w.code, w.detail));
    // A USD invoice for a EUR book with no rate found gives needs_fx true, a null rate and source
    // "missing". The last three keys hold the values that stand when there is no storage.
    json entry = {
        {"format", inv.format},
        {"profile", inv.profile},
        {"spending_preview", draft.to_dict()},
        {"parsed", inv.to_dict()},
        {"warnings", warnings},
        {"needs_fx", fx.source == "missing"},
        {"fx",
         {{"from", inv.currency},
          {"to", book.empty() ? inv.currency : book},
          {"rate", fx.rate ? json(fx.rate->to_double()) : json()},
          {"source", fx.source},
          {"rate_date", fx.rate_date}}},
        {"self_assessed_rate", home.rate},
        {"buyer_match", "unknown"},
        {"duplicate_id", nullptr},
        {"supplier_match", nullptr},
    };
    if (storage_) {
      entry["buyer_match"] = match.match;
      if (match.match == "other") {
        entry["spending_preview"]["issuer_nif"] = nif_of(match.issuer);
        entry["warnings"].push_back(warning("buyer_other_issuer", nif_of(match.issuer)));
      } else if (match.match == "none") {
        entry["warnings"].push_back(warning("buyer_mismatch", inv.buyer.tax_id));
      }
      // These checks only inform the user, so a failure is logged and the entry is kept. If the
      // supplier lookup throws, a duplicate_id already found stays.
      try {
        entry["duplicate_id"] = storage_->find_spending_duplicate(
            draft.supplier_nif, draft.invoice_number, draft.issue_date);
        entry["supplier_match"] = storage_->find_supplier_by_nif(draft.supplier_nif);
      } catch (const std::exception& e) {
        logger()->warn("import checks failed: {}", e.what());
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

json SpendingImportService::preview(std::string_view data, const std::string& source_path,
                                    std::optional<double> fx_rate) const {
  std::vector<ParsedInvoice> invoices;
  try {
    invoices = spending_import::parse_document(data);
  } catch (const ImportFailure& e) {
    return failure(e);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"reason", "parse_failed"}, {"detail", e.what()}};
  }
  // The one typed rate is used for every invoice in the document, whatever its currency.
  const std::vector<json> built =
      entries(invoices, source_path, [fx_rate](const std::string&) { return fx_rate; });
  // Only the first entry decides this: with neither a supplier name nor a NIF there, the whole
  // document is refused.
  const json& first = built.front()["spending_preview"];
  if (first.value("supplier_name", "").empty() && first.value("supplier_nif", "").empty()) {
    return {{"ok", false}, {"reason", "no_supplier_in_xml"}};
  }
  json answer = {{"ok", true}, {"documents", built.size()}, {"previews", built}};
  // The first entry is repeated at the top level, so a caller with a single document need not look
  // into previews.
  for (const auto& [key, value] : built.front().items()) answer[key] = value;
  return answer;
}

json SpendingImportService::import_path(const std::string& path,
                                        std::optional<double> fx_rate) const {
  std::string data;
  try {
    data = utils::read_regular_file(path, MAX_FILE_BYTES);
  } catch (const utils::FileRefused& e) {
    // A refusal does not tell its cause here, so the path is looked at again: a regular file is
    // reported as too large, anything else, such as a folder, with the refusal's own text. The
    // error_code form keeps this second look from throwing.
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error))
      return {{"ok", false}, {"reason", "too_large"}};
    return {{"ok", false}, {"reason", std::string("file_error: ") + e.what()}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"reason", std::string("file_error: ") + e.what()}};
  }
  return preview(data, path, fx_rate);
}

json SpendingImportService::import_text(std::string_view xml_text,
                                        const std::string& source_path) const {
  return preview(xml_text, source_path);
}

std::string SpendingImportService::detect_format(std::string_view data) {
  return spending_import::detect_format(data);
}

}  // namespace qv::services
