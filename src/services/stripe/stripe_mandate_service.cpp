/*
 * Carries a SEPA mandate through its statuses: a row starts as pending beside a Checkout session
 * and ends active, cancelled or expired, with Stripe asked for the facts and the store keeping
 * them. A signature can be noticed by a new start, a refresh, a sweep or a session handed in, and
 * all of these end in complete_from_session, which activates the row. Status changes name the
 * statuses they may start from, so a late or repeated answer cannot undo a settled one. A row is
 * looked up at Stripe only with a key of its own mode. Refusals come back as maps with a reason,
 * while Stripe's failures mostly leave as exceptions.
 */
#include "services/stripe/stripe_mandate_service.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <set>

#include "config/placeholders.h"
#include "config/secure_config.h"
#include "services/doc_locale/doc_locale.h"
#include "services/store/storage_service.h"
#include "services/stripe/stripe_fields.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

namespace stripe = stripe_service;
using stripe_fields::number_of;
using stripe_fields::refusal;
using stripe_fields::text_of;

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_mandate_service");
}

const std::string PENDING(STRIPE_MANDATE_PENDING);
const std::string ACTIVE(STRIPE_MANDATE_ACTIVE);
const std::string CANCELLED(STRIPE_MANDATE_CANCELLED);
// Also compared with the status of Stripe's own session in resolve_pending, so its text has to
// stay Stripe's word as well as the stored one.
const std::string EXPIRED(STRIPE_MANDATE_EXPIRED);

// Whatever is_test_key does not recognise counts as live, so methods that look a key up turn an
// empty one away before asking this.
bool is_live_key(const std::string& api_key) { return !stripe::is_test_key(api_key); }

// The member as a map; an id or anything else reads as an empty one.
json object_of(const json& object, const char* key) {
  if (!object.is_object()) return json::object();
  const auto it = object.find(key);
  // An empty object instead of null lets lookups be nested: a missing level gives {} and the
  // text_of at the end gives "".
  return it != object.end() && it->is_object() ? *it : json::object();
}

// Read by truthiness, so a stored 1 and a true mean the same. The row has to be an object, since
// value() throws on anything else.
bool row_live(const json& row) { return utils::truthy(row.value("livemode", json())); }

// The same fields go on the Stripe customer and on the setup session, tying both to the local
// pair.
stripe::StripeClient::Fields mandate_metadata(const std::string& issuer,
                                              const std::string& customer) {
  return {{std::string(stripe::META_DOC_TYPE), "mandate"},
          {std::string(stripe::META_ISSUER), issuer},
          {std::string(stripe::META_CUSTOMER), customer}};
}

// What a session refused to close is worth a line; the caller goes on.
void log_not_closed(const std::string& session_id, const stripe::StripeError& error) {
  logger()->info("stripe mandates: session {} not closed: {}", session_id, error.what());
}

// The views own nothing, so they have to point at text that lives as long as the program, as the
// literals below do. The last member is the salutation used when the row has no debtor name.
struct LinkTexts {
  std::string_view subject;
  std::string_view body;
  std::string_view customer;
};

// Five paragraphs each; the third is the link alone.
const std::map<std::string, LinkTexts, std::less<>>& link_texts() {
  // Built once, on the first call. The "en" entry must stay, because send_link reaches for it with
  // at(), which throws on a missing key, and each body needs its {url}, or the mail would carry no
  // link.
  static const std::map<std::string, LinkTexts, std::less<>> texts = {
      {"es",
       {"{issuer}: autorización de domiciliación bancaria (SEPA)",
        "Estimado/a {customer},\n\n{issuer} le solicita autorizar el cobro de sus facturas "
        "mediante adeudo directo SEPA. Puede firmar el mandato en esta página segura de "
        "Stripe:\n\n{url}\n\nEl enlace caduca el {expires}.\n\nSaludos cordiales.",
        "cliente"}},
      {"en",
       {"{issuer}: SEPA direct debit authorisation",
        "Dear {customer},\n\n{issuer} asks you to authorise the collection of your invoices by "
        "SEPA direct debit. You can sign the mandate on this secure Stripe page:\n\n{url}\n\nThe "
        "link expires on {expires}.\n\nBest regards.",
        "customer"}},
      {"ca",
       {"{issuer}: autorització de domiciliació bancària (SEPA)",
        "Benvolgut/da {customer},\n\n{issuer} us demana autoritzar el cobrament de les vostres "
        "factures mitjançant adeute directe SEPA. Podeu signar el mandat en aquesta pàgina "
        "segura de Stripe:\n\n{url}\n\nL'enllaç caduca el {expires}.\n\nSalutacions cordials.",
        "client"}},
      {"fr",
       {"{issuer} : autorisation de prélèvement SEPA",
        "Bonjour {customer},\n\n{issuer} vous invite à autoriser l'encaissement de vos factures "
        "par prélèvement SEPA. Vous pouvez signer le mandat sur cette page sécurisée Stripe "
        ":\n\n{url}\n\nLe lien expire le {expires}.\n\nCordialement.",
        "cher client"}},
      {"de",
       {"{issuer}: Erteilung eines SEPA-Lastschriftmandats",
        "Guten Tag {customer},\n\n{issuer} bittet Sie, den Einzug Ihrer Rechnungen per "
        "SEPA-Lastschrift zu genehmigen. Sie können das Mandat auf dieser sicheren Stripe-Seite "
        "unterzeichnen:\n\n{url}\n\nDer Link läuft am {expires} ab.\n\nMit freundlichen Grüßen",
        "werte Kundschaft"}},
      {"it",
       {"{issuer}: autorizzazione all'addebito diretto SEPA",
        "Gentile {customer},\n\n{issuer} Le chiede di autorizzare l'incasso delle Sue fatture "
        "tramite addebito diretto SEPA. Può firmare il mandato in questa pagina sicura di "
        "Stripe:\n\n{url}\n\nIl link scade il {expires}.\n\nCordiali saluti.",
        "cliente"}},
      {"pt",
       {"{issuer}: autorização de débito direto SEPA",
        "Caro(a) {customer},\n\n{issuer} solicita a sua autorização para a cobrança das suas "
        "faturas por débito direto SEPA. Pode assinar o mandato nesta página segura da "
        "Stripe:\n\n{url}\n\nA ligação expira a {expires}.\n\nCom os melhores cumprimentos.",
        "cliente"}},
  };
  return texts;
}

}  // namespace

// start, list_for_customer and active_for pass their tax IDs through here before touching the
// store, so " b12 " finds the row kept as "B12". Nothing is validated: a malformed ID is only
// trimmed and raised to upper case.
std::string mandate_nif(const json& value) {
  if (value.is_null()) return "";
  return utils::upper(
      utils::strip(value.is_string() ? value.get<std::string>() : utils::to_str(value)));
}

// Stripe sends a related object either as its id or expanded: "pm_1" and {"id": "pm_1"} both give
// "pm_1". An object whose id is missing or not text gives "", which callers treat as no object.
std::string stripe_object_id(const json& value) {
  if (value.is_object()) {
    const json id = value.value("id", json());
    return id.is_string() ? id.get<std::string>() : "";
  }
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? "" : utils::to_str(value);
}

std::string mandate_local_time(const json& stamp) {
  // A boolean is ruled out before the conversion, so that true cannot pass for the first second of
  // 1970.
  const std::optional<int64_t> seconds = stamp.is_boolean() ? std::nullopt : utils::to_int(stamp);
  const std::optional<utils::DateTime> local =
      seconds && *seconds != 0 ? utils::local_datetime_at(*seconds) : std::nullopt;
  // The result is never empty: an acceptance without a usable time is dated at the moment it is
  // recorded.
  return stripe_storage::stamp(local ? *local : utils::now_local());
}

// Catalan is sent as "es", so a Catalan user's customer signs on a Spanish page although the
// e-mail has a Catalan text. An unlisted language also becomes Spanish here, while send_link falls
// back to English for it.
std::string checkout_locale(const std::string& language) {
  static const std::map<std::string, std::string, std::less<>> locales = {
      {"es", "es"}, {"en", "en"}, {"ca", "es"}, {"fr", "fr"},
      {"de", "de"}, {"it", "it"}, {"pt", "pt"}};
  const auto it = locales.find(language);
  return it == locales.end() ? "es" : it->second;
}

// store_ is built from *storage_, so the storage must not be null and storage_ has to stay
// declared before store_: members are initialised in the order of their declaration.
StripeMandateService::StripeMandateService(std::shared_ptr<StorageService> storage,
                                           KeyProvider key_provider, Options options)
    : storage_(std::move(storage)),
      store_(*storage_),
      key_for_(std::move(key_provider)),
      options_(std::move(options)) {}

// A provider that throws is logged and reads like a missing key, so callers answer
// "stripe_not_configured" or none rather than pass the exception on.
std::string StripeMandateService::key(const std::string& issuer_nif) const {
  try {
    return key_for_ ? utils::strip(key_for_(issuer_nif)) : "";
  } catch (const std::exception& e) {
    logger()->error("stripe mandates: key lookup failed: {}", e.what());
    return "";
  }
}

// The configured endpoint and the default timeout apply only without a factory; a factory decides
// both for itself.
stripe::StripeClient StripeMandateService::client(const std::string& api_key) const {
  if (options_.client_factory) return options_.client_factory(api_key);
  return stripe::StripeClient(api_key, stripe::DEFAULT_TIMEOUT, options_.endpoint);
}

std::string StripeMandateService::return_url() const {
  const json settings = options_.settings_provider ? options_.settings_provider() : json();
  // data() is good as a C string only because the constant views a whole literal, which ends in a
  // null character. Null settings or a blank address lead to the default below.
  const std::string url = utils::strip(text_of(settings, SETTING_RETURN_URL.data()));
  return url.empty() ? std::string(config::MANDATE_RETURN_URL_DEFAULT) : url;
}

double StripeMandateService::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(utils::now_utc().time_since_epoch()).count();
}

// link_expired is worked out at each call and never stored. With an expiry of 1000 a pending row
// reads false at 999 and true from 1000 on, its status staying pending until something settles it.
// An expiry of 0 means none is known, so the link never reads as expired.
json StripeMandateService::public_record(const json& row) const {
  json record = row;
  const int64_t expires = utils::to_int(row.value("session_expires_at", json())).value_or(0);
  record["test_mode"] = !row_live(row);
  record["link_expired"] =
      text_of(row, "status") == PENDING && expires != 0 && static_cast<double>(expires) <= now();
  return record;
}

std::vector<json> StripeMandateService::list_for_customer(const std::string& customer_nif) const {
  const std::string customer = mandate_nif(customer_nif);
  if (customer.empty()) return {};
  std::vector<json> kept;
  std::set<std::pair<std::string, bool>> met;
  for (const json& row : store_.list(customer)) {
    // Every row is entered, whatever its status, before the skip below. With expired, active,
    // expired for one issuer and mode, newest first, the first two are kept and the last is
    // dropped. This depends on the store listing the newest row first.
    const bool newest = met.insert({text_of(row, "issuer_nif"), row_live(row)}).second;
    if (text_of(row, "status") == EXPIRED && !newest) continue;
    kept.push_back(public_record(row));
  }
  return kept;
}

// Answers from the local row without asking Stripe, so a withdrawal counts here only after
// on_mandate_updated or refresh has recorded it.
std::optional<json> StripeMandateService::active_for(const std::string& issuer_nif,
                                                     const std::string& customer_nif) const {
  const std::string issuer = mandate_nif(issuer_nif);
  const std::string api_key = key(issuer);
  if (api_key.empty()) return std::nullopt;
  return store_.find(issuer, mandate_nif(customer_nif), is_live_key(api_key), ACTIVE);
}

// Everything that can be refused locally is checked before the first call to Stripe, so an
// incomplete request leaves no customer or session there. A name or e-mail given by the caller
// wins over the customer's record.
json StripeMandateService::start(const std::string& issuer_nif, const std::string& customer_nif,
                                 const std::string& debtor_name, const std::string& email) {
  const std::string issuer = mandate_nif(issuer_nif);
  const std::string customer = mandate_nif(customer_nif);
  if (issuer.empty()) return refusal("issuer_required");
  if (customer.empty()) return refusal("customer_required");
  json record = storage_->get_customer(customer);
  if (!record.is_object()) record = json::object();
  std::string name = utils::strip(debtor_name);
  if (name.empty()) name = utils::strip(text_of(record, "name"));
  if (name.empty()) return refusal("debtor_name_required");
  std::string mail = utils::strip(email);
  if (mail.empty()) mail = text_of(record, "email");
  const std::string api_key = key(issuer);
  if (api_key.empty()) return refusal("stripe_not_configured");

  // The mode is taken from the key once and used for the waiting row, the Stripe customer and the
  // new row, so a test key never picks up what a live key made.
  const bool live = is_live_key(api_key);
  const stripe::StripeClient stripe_client = client(api_key);
  // The earlier link is settled before another is made. If it was signed meanwhile, the customer
  // is not asked to sign again; if it is still open, it is closed, so that the pair is not left
  // with two pending rows.
  if (const std::optional<json> waiting = store_.find(issuer, customer, live, PENDING)) {
    const std::optional<json> settled = resolve_pending(stripe_client, *waiting, true);
    if (settled && text_of(*settled, "status") == ACTIVE) {
      return {{"ok", true}, {"already_signed", true}, {"mandate", public_record(*settled)}};
    }
  }

  const stripe::StripeClient::Fields metadata = mandate_metadata(issuer, customer);
  std::string customer_id = store_.customer_id(issuer, customer, live);
  if (customer_id.empty()) {
    // Eight hex digits of the hash stand for name and e-mail, so the text built from them repeats
    // for the same pair and details and changes when either detail does.
    const std::string digest = utils::sha256_hex(name + "|" + mail).substr(0, 8);
    customer_id = stripe_client.create_customer(name, mail, metadata,
                                                "qv-cus-" + issuer + "-" + customer + "-" + digest);
  }
  const std::string language = options_.language_provider ? options_.language_provider() : "";
  const json session = stripe_client.create_setup_session(
      customer_id, return_url(), metadata, checkout_locale(language.empty() ? "es" : language));
  // The row follows the session because it needs its id, address and expiry. The session id
  // matters most: complete_from_session finds the row by it. A session without a readable expiry
  // is stored with 0.
  const std::optional<int64_t> id = store_.add_pending(
      {{"issuer_nif", issuer},
       {"customer_nif", customer},
       {"debtor_name", name},
       {"email", mail},
       {"livemode", live},
       {"stripe_customer_id", customer_id},
       {"session_id", text_of(session, "id")},
       {"session_url", text_of(session, "url")},
       {"session_expires_at", utils::to_int(session.value("expires_at", json())).value_or(0)}});
  if (!id) return refusal("storage_error");
  const std::optional<json> row = store_.get(*id);
  if (!row) return refusal("storage_error");
  return {{"ok", true}, {"mandate", public_record(*row)}};
}

// Stripe's answer decides: a complete session goes to activation, an expired one expires the row,
// and an open one is left alone unless close is set.
std::optional<json> StripeMandateService::resolve_pending(const stripe::StripeClient& client,
                                                          const json& row, bool close) {
  const int64_t id = row.at("id").get<int64_t>();
  const std::string session_id = text_of(row, "session_id");
  json session;
  try {
    session = client.get_checkout_session(session_id);
  } catch (const stripe::StripeOffline&) {
    throw;
  } catch (const stripe::StripeError& error) {
    // A 404 means the session does not exist for this key, so it is handled as an expired one. Any
    // other error says nothing certain about the link and is passed on with the row unchanged.
    if (error.status() != 404) throw;
    session = {{"status", EXPIRED}};
  }
  const std::string status = text_of(session, "status");
  if (status == "complete") {
    // The activation may still decline, so its result is not used; the row read again at the end
    // shows what was really stored.
    complete_from_session(session, &client);
  } else if (status == EXPIRED) {
    store_.set_status(id, EXPIRED, "", {PENDING});
  } else if (close) {
    try {
      client.expire_checkout_session(session_id);
    } catch (const stripe::StripeOffline&) {
      // Leaving here skips the status change below, so a link that may still be open at Stripe
      // keeps its pending row.
      throw;
    } catch (const stripe::StripeError& error) {
      log_not_closed(session_id, error);
    }
    // Reached also when Stripe refused to close the session. Only a pending row is changed, so one
    // activated in the meantime stays active.
    store_.set_status(id, EXPIRED, "replaced", {PENDING});
  }
  return store_.get(id);
}

std::optional<json> StripeMandateService::complete_from_session(const json& session,
                                                                const stripe::StripeClient* given) {
  const std::optional<json> row = store_.by_session(text_of(session, "id"));
  if (!row) return std::nullopt;
  const std::string status = text_of(*row, "status");
  // A session reported twice gets the same record again, without another call to Stripe.
  if (status == ACTIVE) return public_record(*row);
  // Cancelled is final: a signature arriving afterwards does not revive the row. An expired row
  // does go on, so a link signed just before it was replaced or timed out can still become active.
  if (status == CANCELLED || text_of(session, "status") != "complete") return std::nullopt;
  const std::string intent_id = stripe_object_id(session.value("setup_intent", json()));
  if (intent_id.empty()) return std::nullopt;

  // Holds the client built here for as long as the reference below is in use; with a client given
  // it stays empty.
  std::optional<stripe::StripeClient> own;
  if (given == nullptr) {
    const std::string api_key = key(mandate_nif(row->value("issuer_nif", json())));
    // Raised rather than answered as none, so that a missing key is not mistaken for a session
    // nobody signed.
    if (api_key.empty()) throw stripe::StripeError("stripe_not_configured");
    own.emplace(client(api_key));
  }
  const stripe::StripeClient& stripe_client = given != nullptr ? *given : *own;
  // A row is asked about only with a key of its own mode.
  if (is_live_key(stripe_client.api_key()) != row_live(*row)) return std::nullopt;
  // A complete session is not enough: the setup intent behind it must have succeeded before the
  // account may be charged.
  const json intent = stripe_client.get_setup_intent(intent_id);
  if (text_of(intent, "status") != "succeeded") return std::nullopt;

  // Where Stripe sent only an id, these become empty objects: the details below are then "", while
  // stripe_object_id still reads the id from the intent itself.
  const json method = object_of(intent, "payment_method");
  const json mandate = object_of(intent, "mandate");
  const json sepa = object_of(method, "sepa_debit");
  const json acceptance = object_of(mandate, "customer_acceptance");
  const json fields = {
      {"setup_intent_id", intent_id},
      {"payment_method_id", stripe_object_id(intent.value("payment_method", json()))},
      {"stripe_mandate_id", stripe_object_id(intent.value("mandate", json()))},
      {"mandate_ref",
       text_of(object_of(object_of(mandate, "payment_method_details"), "sepa_debit"), "reference")},
      {"last4", text_of(sepa, "last4")},
      {"country", text_of(sepa, "country")},
      {"accepted_at", mandate_local_time(acceptance.value("accepted_at", json()))}};
  // The two ids are required and the row stays as it was without them; reference, last four digits
  // and country may be empty.
  if (fields["payment_method_id"] == "" || fields["stripe_mandate_id"] == "") return std::nullopt;
  const int64_t id = row->at("id").get<int64_t>();
  // The customer withdrew before the row was ever activated. It goes straight to cancelled, from
  // pending or expired, and so never shows up as chargeable.
  if (text_of(mandate, "status") == "inactive") {
    store_.set_status(id, CANCELLED, "revoked", {PENDING, EXPIRED});
    return std::nullopt;
  }
  if (!store_.activate(id, fields)) return std::nullopt;
  const std::optional<json> active = store_.get(id);
  if (!active) return std::nullopt;
  return public_record(*active);
}

// Accepts the id as a number or as text; one that cannot be read as a whole number is answered
// like a row that does not exist.
std::optional<json> StripeMandateService::row_of(const json& mandate_id) const {
  const std::optional<int64_t> id = utils::to_int(mandate_id);
  if (!id) return std::nullopt;
  return store_.get(*id);
}

json StripeMandateService::refresh(const json& mandate_id) {
  const std::optional<json> row = row_of(mandate_id);
  if (!row) return refusal("not_found");
  const std::string api_key = key(text_of(*row, "issuer_nif"));
  if (api_key.empty()) return refusal("stripe_not_configured");
  // Stripe keeps live and test objects apart. Asked with the wrong key, it would not find the
  // session, and resolve_pending would take that 404 for an expired link.
  if (row_live(*row) != is_live_key(api_key)) return refusal("mode_mismatch");
  const stripe::StripeClient stripe_client = client(api_key);
  const int64_t id = row->at("id").get<int64_t>();
  const std::string status = text_of(*row, "status");
  // Expired rows are asked about too, since the signature may have come before the link ran out.
  // The open link of a pending row is left usable. A cancelled row matches neither branch and is
  // returned as stored.
  if (status == PENDING || status == EXPIRED) {
    resolve_pending(stripe_client, *row, false);
  } else if (status == ACTIVE) {
    const json intent = stripe_client.get_setup_intent(text_of(*row, "setup_intent_id"));
    const json mandate = intent.value("mandate", json());
    // When the mandate comes as a bare id its status is unknown, so the row stays active.
    if (mandate.is_object() && text_of(mandate, "status") == "inactive") revoke(id, "revoked");
  }
  const std::optional<json> after = store_.get(id);
  if (!after) return refusal("not_found");
  return {{"ok", true}, {"mandate", public_record(*after)}};
}

// Starts from active only, so a second withdrawal or a pending row gives false and keeps the
// stored reason.
bool StripeMandateService::revoke(const json& mandate_id, const std::string& reason) {
  const std::optional<int64_t> id = utils::to_int(mandate_id);
  return id && store_.set_status(*id, CANCELLED, reason, {ACTIVE});
}

std::optional<json> StripeMandateService::on_mandate_updated(const json& mandate) {
  const json object = mandate.is_object() ? mandate : json::object();
  if (text_of(object, "status") != "inactive") return std::nullopt;
  const std::string stripe_id = text_of(object, "id");
  // An empty id is not looked up: pending rows are added without a Stripe mandate id, and none of
  // them should be taken for the withdrawn one.
  const std::optional<json> row =
      stripe_id.empty() ? std::nullopt : store_.by_stripe_mandate(stripe_id);
  if (!row) return std::nullopt;
  const int64_t id = row->at("id").get<int64_t>();
  // False for a mandate already cancelled, so a repeated notice reports nothing the second time.
  if (!revoke(id, "revoked")) return std::nullopt;
  const std::optional<json> after = store_.get(id);
  if (!after) return std::nullopt;
  return public_record(*after);
}

// livemode has to be the mode of the client's key, otherwise the sessions would answer 404 and
// their rows be marked expired. An error that resolve_pending passes on ends the sweep, and rows
// settled before it keep their new status.
std::vector<json> StripeMandateService::sweep(const std::string& issuer_nif,
                                              const stripe::StripeClient& stripe_client,
                                              bool livemode) {
  std::vector<json> activated;
  for (const json& row : store_.list("", issuer_nif)) {
    if (text_of(row, "status") != PENDING || row_live(row) != livemode) continue;
    const std::optional<json> after = resolve_pending(stripe_client, row, false);
    if (after && text_of(*after, "status") == ACTIVE) activated.push_back(public_record(*after));
  }
  return activated;
}

// Changes only the local row and asks Stripe nothing. A notice that arrives after the signature
// finds no pending row and gives false.
bool StripeMandateService::expire(const std::string& session_id) {
  const std::optional<json> row = session_id.empty() ? std::nullopt : store_.by_session(session_id);
  return row && store_.set_status(row->at("id").get<int64_t>(), EXPIRED, "", {PENDING});
}

json StripeMandateService::cancel(const json& mandate_id) {
  const std::optional<json> row = row_of(mandate_id);
  if (!row) return refusal("not_found");
  const std::string status = text_of(*row, "status");
  // Expired and already cancelled rows are refused here, so their stored reason is not
  // overwritten.
  if (status != PENDING && status != ACTIVE) return refusal("not_active");
  const std::string api_key = key(text_of(*row, "issuer_nif"));
  const std::string session_id = text_of(*row, "session_id");
  // The session lives in the account and mode of the key that made it: a key of the other
  // mode is not sent to close it.
  if (status == PENDING && !api_key.empty() && !session_id.empty() &&
      is_live_key(api_key) == row_live(*row)) {
    try {
      client(api_key).expire_checkout_session(session_id);
    } catch (const stripe::StripeOffline&) {
      // Leaves before the row is cancelled: otherwise a link shown as stopped could still be
      // signed. Other errors are logged and the cancelling goes on.
      throw;
    } catch (const stripe::StripeError& error) {
      log_not_closed(session_id, error);
    }
  }
  const int64_t id = row->at("id").get<int64_t>();
  // Both statuses are allowed because a pending row may have been activated since it was read. For
  // an active mandate this local change is all that happens; Stripe is not told.
  store_.set_status(id, CANCELLED, "user", {PENDING, ACTIVE});
  const std::optional<json> after = store_.get(id);
  if (!after) return refusal("not_found");
  return {{"ok", true}, {"mandate", public_record(*after)}};
}

json StripeMandateService::send_link(const json& mandate_id) {
  const std::optional<json> row = row_of(mandate_id);
  if (!row) return refusal("not_found");
  const std::string url = text_of(*row, "session_url");
  if (text_of(*row, "status") != PENDING || url.empty()) return refusal("not_pending");
  // Checked through the computed flag, because the status stays pending after the expiry has
  // passed.
  if (public_record(*row).value("link_expired", false)) return refusal("link_expired");
  std::string to = text_of(*row, "email");
  // The address given for this link comes first; the customer's current one is used only when the
  // row has none.
  if (to.empty()) to = text_of(storage_->get_customer(text_of(*row, "customer_nif")), "email");
  to = utils::strip(to);
  if (to.empty()) return refusal("no_email");
  // A missing sender refuses, but a missing smtp_ready check counts as ready.
  if (!options_.sender || (options_.smtp_ready && !options_.smtp_ready())) {
    return refusal("smtp_not_configured");
  }

  std::string language = options_.language_provider ? options_.language_provider() : "";
  if (language.empty()) language = "es";
  const auto found = link_texts().find(language);
  // No language at all has already become Spanish above; one without texts, such as "nl", gets the
  // English ones.
  const LinkTexts& texts = found == link_texts().end() ? link_texts().at("en") : found->second;
  const std::string issuer_nif = text_of(*row, "issuer_nif");
  std::string issuer = text_of(storage_->get_issuer(issuer_nif), "name");
  if (issuer.empty()) issuer = issuer_nif;
  std::string customer = text_of(*row, "debtor_name");
  if (customer.empty()) customer = std::string(texts.customer);
  const int64_t expires_at = utils::to_int(row->value("session_expires_at", json())).value_or(0);
  // An unknown or unconvertible expiry leaves the date blank in the text instead of stopping the
  // mail.
  const std::optional<utils::DateTime> expiry =
      expires_at == 0 ? std::nullopt : utils::local_datetime_at(expires_at);
  const std::string expires = expiry ? doc_locale::fmt_date(*expiry, true) : "";
  // A named list keeps its entries alive through both fills, so subject and body are filled from
  // the same values.
  const std::initializer_list<config::Placeholder> values = {
      {"issuer", issuer}, {"customer", customer}, {"url", url}, {"expires", expires}};
  const auto [sent, message] = options_.sender(to, config::fill_placeholders(texts.subject, values),
                                               config::fill_placeholders(texts.body, values), {});
  // The sender's own message goes back under "error", beside the fixed reason that callers can
  // test.
  if (!sent) return {{"ok", false}, {"reason", "send_failed"}, {"error", message}};
  return {{"ok", true}, {"to_email", to}};
}

}  // namespace qv::services
