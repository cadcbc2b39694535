/*
 * Decides whether the mail of an invoice carries an e-invoice, and supplies the XML file that lies
 * next to the PDF. attachments() leads through it: the issuer's settings and the customer's
 * opt-out can end the work early, then an existing file is reused if it names the same invoice, or
 * moved aside and written anew. Settings are stored per normalised tax ID, with a default taken
 * from the issuer's country. Lookup and writing errors are logged and mostly answered with a
 * fallback value, so that a mail can go out without the e-invoice.
 */
#include "services/einvoice/einvoice_email.h"

#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "services/doc_locale/doc_locale.h"
#include "services/einvoice/ubl_service.h"
#include "services/store/storage_issuer_directory.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"
#include "utils/xml_parse.h"

namespace qv::services::einvoice_email {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.einvoice_email"); }

// Makes different spellings of one tax ID equal: " b123 " and "B123" share the same settings and
// file name.
std::string normalise(std::string_view nif) { return utils::upper(utils::strip(nif)); }

// Normalising a second time changes nothing, so callers may pass a raw or a normalised ID.
std::string key_of(std::string_view nif) { return std::string(KEY) + normalise(nif); }

// The caller's settings object, or a new one kept in `owned`.
config::SecureConfig& config_of(config::SecureConfig* config,
                                std::unique_ptr<config::SecureConfig>& owned) {
  // The reference may point into `owned`, so the caller has to keep that pointer alive for as long
  // as it uses the settings.
  if (config) return *config;
  owned = std::make_unique<config::SecureConfig>();
  return *owned;
}

// The saved customer of the recipient, by tax ID, else (without one) by name; {} when none.
json customer(const StorageService* storage, const models::Recipient& recipient) {
  if (!storage) return json::object();
  try {
    const std::string nif = utils::strip(recipient.nif);
    const std::string name = utils::strip(recipient.name);
    json record;
    if (!nif.empty()) {
      record = storage->get_customer(nif);
    } else if (!name.empty()) {
      record = storage->get_customer_by_name(name);
    }
    // Callers search the result by key, so anything other than an object, such as null for no
    // match, becomes an empty one. A failed lookup ends the same way, with no opt-out and no buyer
    // reference.
    return record.is_object() ? record : json::object();
  } catch (const std::exception& error) {
    logger()->debug("einvoice customer lookup failed: {}", error.what());
    return json::object();
  }
}

// A missing, null or otherwise falsy member gives "", so callers need no separate check.
std::string text_member(const json& record, const char* key) {
  auto value = record.find(key);
  if (value == record.end() || !utils::truthy(*value)) return "";
  return utils::to_str(*value);
}

// The elements of a UBL document that say which invoice it is: its number and date, both
// parties and the amounts due. A changed buyer reference or note leaves the document the same
// invoice's.
constexpr std::array<std::string_view, 5> NAMING_ELEMENTS = {
    "ID", "IssueDate", "AccountingSupplierParty", "AccountingCustomerParty", "LegalMonetaryTotal"};

// Suffix of an e-invoice file found under the invoice's name but made for another invoice.
constexpr std::string_view NOT_OWN_SUFFIX = ".not_own";

// Adds one line per element, parents before children: an ID holding " F-7 " adds "ID=F-7".
// Stripping keeps indentation from counting as a difference, and libxml2's name leaves out the
// namespace prefix.
void append_texts(const xmlNode* element, std::string& texts) {
  texts += reinterpret_cast<const char*>(element->name);
  texts += '=';
  texts += utils::strip(utils::own_text(element));
  texts += '\n';
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) append_texts(child, texts);
  }
}

// The texts of the document's naming elements, each with the names of the elements holding
// them. Throws utils::XmlParseError for text that is no XML.
std::string naming_texts(std::string_view xml) {
  const utils::XmlDocument document = utils::parse_xml(xml);
  std::string texts;
  for (std::string_view name : NAMING_ELEMENTS) {
    for (const xmlNode* child = document.root()->children; child != nullptr; child = child->next) {
      // Only direct children of the root are compared, so an ID nested in a party isn't taken for
      // the invoice number. The first match counts, and the result follows the order of
      // NAMING_ELEMENTS, not that of the document.
      if (child->type == XML_ELEMENT_NODE && reinterpret_cast<const char*>(child->name) == name) {
        append_texts(child, texts);
        break;
      }
    }
  }
  return texts;
}

// Whether the e-invoice at `path` names the same invoice as the document the invoice gives now.
bool is_own_file(const std::string& path, const models::Invoice& invoice,
                 std::string_view buyer_reference) {
  // Built outside the try on purpose of the result: if the invoice itself can't be turned into
  // UBL, the error reaches attachments(). Inside, it would read as "not own" and the existing file
  // would be moved.
  const std::string fresh = naming_texts(ubl_service::build_ubl(invoice, buyer_reference).xml);
  try {
    return naming_texts(utils::read_regular_file(path, utils::XmlParseOptions{}.max_bytes)) ==
           fresh;
  } catch (const std::exception& error) {
    logger()->debug("e-invoice {} unreadable: {}", path, error.what());
    // A file that can't be read or parsed counts as foreign, so it is set aside and not attached.
    return false;
  }
}

// Moves the file and its signature out of the invoice's names, keeping both.
void set_aside(const std::string& path) {
  // The signature has to move along with the XML, or attachments() would send the old .p7s with
  // the newly written file.
  for (const std::string& file : {path, path + ".p7s"}) {
    std::error_code missing;
    // symlink_status() doesn't follow links, so a link whose target is gone is moved as well and
    // frees the name.
    if (fs::symlink_status(file, missing).type() == fs::file_type::not_found) continue;
    const fs::path kept = utils::move_aside(file, NOT_OWN_SUFFIX);
    logger()->warn("e-invoice file {} was made for another invoice: kept as {}", file,
                   kept.string());
  }
}

}  // namespace

json Settings::to_dict() const { return {{"enabled", enabled}, {"last_profile", last_profile}}; }

// With a storage the stored issuer data decides, without one the tax ID alone. Only the country DE
// turns e-invoices on, and any error leaves them off.
bool default_enabled(std::string_view nif, const StorageService* storage) {
  try {
    json issuer = json{{"nif", std::string(nif)}};
    if (storage) {
      StorageIssuerDirectory issuers(*storage);
      issuer = config::stored_issuer(nif, &issuers);
    }
    return doc_locale::locale_for(issuer).country == "DE";
  } catch (const std::exception& error) {
    logger()->debug("einvoice default lookup failed: {}", error.what());
    return false;
  }
}

Settings get_settings(std::string_view nif, const StorageService* storage,
                      config::SecureConfig* config) {
  const std::string normalised = normalise(nif);
  json stored;
  try {
    std::unique_ptr<config::SecureConfig> owned;
    stored = config_of(config, owned).get(key_of(normalised));
  } catch (const std::exception& error) {
    logger()->debug("einvoice settings read failed: {}", error.what());
    stored = nullptr;
  }
  if (!stored.is_object()) stored = json::object();
  Settings settings;
  auto enabled = stored.find("enabled");
  // A stored false is a choice and wins over the default, even for a German issuer. Only a missing
  // or null value asks default_enabled(), which is also the case after a failed read.
  settings.enabled = enabled == stored.end() || enabled->is_null()
                         ? default_enabled(normalised, storage)
                         : utils::truthy(*enabled);
  settings.last_profile = text_member(stored, "last_profile");
  return settings;
}

bool save_settings(std::string_view nif, bool enabled, config::SecureConfig* config,
                   const std::optional<std::string>& last_profile, const StorageService* storage) {
  const std::string normalised = normalise(nif);
  try {
    std::unique_ptr<config::SecureConfig> owned;
    config::SecureConfig& settings = config_of(config, owned);
    // The whole object is replaced on saving, so without a given profile the stored one is read
    // first and carried over. Passing an empty string clears it.
    const std::string profile =
        last_profile ? *last_profile : get_settings(normalised, storage, &settings).last_profile;
    return settings.set(key_of(normalised), {{"enabled", enabled}, {"last_profile", profile}});
  } catch (const std::exception& error) {
    logger()->error("einvoice settings save failed: {}", error.what());
    return false;
  }
}

// The issuer is part of the name, so equal invoice numbers of two issuers don't meet in one
// folder. With neither number nor issuer the name is "invoice.xml".
std::string xml_file_name(std::string_view issuer_nif, std::string_view full_number) {
  std::string name = full_number.empty() ? "invoice" : ubl_service::safe_stem(full_number);
  const std::string issuer = normalise(issuer_nif);
  if (!issuer.empty()) name += "_" + ubl_service::safe_stem(issuer);
  return name + ".xml";
}

// A relative PDF path is resolved against the working directory first, so the result is a full
// path in the PDF's folder.
std::string xml_path_for(const models::Invoice& invoice, const std::string& pdf_path) {
  return (fs::absolute(pdf_path).parent_path() /
          xml_file_name(invoice.issuer.nif, invoice.full_invoice_number()))
      .string();
}

std::vector<std::string> attachments(const models::Invoice& invoice, const std::string& pdf_path,
                                     const StorageService* storage, config::SecureConfig* config) {
  if (pdf_path.empty()) return {};
  try {
    const std::string& nif = invoice.issuer.nif;
    std::unique_ptr<config::SecureConfig> owned;
    config::SecureConfig& settings = config_of(config, owned);
    if (!get_settings(nif, storage, &settings).enabled) return {};
    const json saved = customer(storage, invoice.recipient);
    // The contains() test has to come first: reading a missing key from a const json object is
    // undefined.
    if (saved.contains("ubl_opt_out") && utils::truthy(saved["ubl_opt_out"])) return {};
    const std::string path = xml_path_for(invoice, pdf_path);
    const std::string buyer_reference = text_member(saved, "buyer_reference");
    // A file under this name may come from another store's invoice of the same number: only
    // the invoice's own is reused.
    if (fs::exists(path) && !is_own_file(path, invoice, buyer_reference)) set_aside(path);
    // Asked again because set_aside() may just have freed the name.
    if (!fs::exists(path)) {
      // Another mail of the same invoice may be writing it now: the first file stays.
      const auto written = ubl_service::write_new_invoice(invoice, path, buyer_reference);
      if (written) {
        // Reached only with e-invoices enabled, so true changes no choice. It does store the
        // value, though: an issuer enabled by default no longer depends on default_enabled()
        // afterwards.
        save_settings(nif, true, &settings, written->profile, storage);
        logger()->info("e-invoice {} written ({})", path, written->profile);
      }
    }
    const std::string signature = path + ".p7s";
    // The signature is optional and goes along only if it exists beside the XML.
    if (fs::exists(signature)) return {path, signature};
    return {path};
  } catch (const ubl_service::UblError& error) {
    // Stands before the general handler so that an invoice UBL can't be made for is logged as a
    // warning, not as an error. Both end in the empty list below.
    logger()->warn("e-invoice not attached: {}", error.what());
  } catch (const std::exception& error) {
    logger()->error("e-invoice attachment failed: {}", error.what());
  }
  return {};
}

// Keeps the order of extras and appends the paths not yet in it: {a} and {a, b} give {a, b}. If
// nothing remains, the result is nullopt and not an empty list.
std::optional<std::vector<std::string>> merge(const std::optional<std::vector<std::string>>& extras,
                                              const std::vector<std::string>& more) {
  std::vector<std::string> joined = extras.value_or(std::vector<std::string>{});
  for (const std::string& path : more) {
    if (!extras || std::find(extras->begin(), extras->end(), path) == extras->end()) {
      joined.push_back(path);
    }
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace qv::services::einvoice_email
