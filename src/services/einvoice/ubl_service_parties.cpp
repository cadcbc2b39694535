/*
 * Reduces issuers, recipients and the anonymous consumer to one PartyRecord, derives their
 * identifiers, country and electronic address from it, and writes the Party element. The
 * derivations depend on the alpha-2 country, so that is settled first. The writer, party, takes
 * the finished identifiers and endpoint as arguments and derives none itself; an empty identifier
 * simply leaves its element out.
 */
#include "services/einvoice/ubl_service_parties.h"

#include "models/issuer.h"
#include "services/einvoice/ubl_service_lines.h"
#include "utils/countries.h"
#include "utils/party_keys.h"
#include "utils/unicode_text.h"

namespace qv::services::ubl_service {

namespace {

std::string text_of(const std::optional<std::string>& value) { return value.value_or(""); }

bool blank(std::string_view value) { return utils::strip(value).empty(); }

// White space, "." and "-" removed, upper-cased.
std::string compact_upper(std::string_view value) {
  std::string text = utils::remove_spaces(value);
  std::erase_if(text, [](char c) { return c == '.' || c == '-'; });
  return utils::upper(text);
}

}  // namespace

// An issuer has no id_type or id_country here, so party_country falls back to its country_code.
PartyRecord party_record(const models::Issuer& issuer) {
  return {.nif = issuer.nif,
          .secondary_id = issuer.secondary_id,
          .vat_registered = issuer.vat_registered,
          .country_code = issuer.country_code,
          .address = issuer.address,
          .town = text_of(issuer.town),
          .postal_code = text_of(issuer.postal_code),
          .province = text_of(issuer.province),
          .phone = text_of(issuer.phone),
          .email = text_of(issuer.email)};
}

// secondary_id stays blank and vat_registered keeps its default of true.
PartyRecord party_record(const models::Recipient& recipient) {
  return {.nif = recipient.nif,
          .id_type = recipient.id_type,
          .id_country = recipient.id_country,
          .country_code = recipient.country_code,
          .address = recipient.address,
          .town = text_of(recipient.town),
          .postal_code = text_of(recipient.postal_code),
          .province = text_of(recipient.province),
          .phone = text_of(recipient.phone),
          .email = text_of(recipient.email)};
}

PartyRecord consumer(std::string country_code) { return {.country_code = std::move(country_code)}; }

std::string clean_id(std::string_view value) { return compact_upper(utils::public_tax_id(value)); }

// Unlike clean_id, this does not apply utils::public_tax_id; seller_ids passes values that already
// went through it. "B12345678" with "ES" gives "ESB12345678", and a second call leaves that
// unchanged.
std::string vat_id(std::string_view tax_id, std::string_view alpha2) {
  const std::string id = compact_upper(tax_id);
  const std::string prefix = alpha2 == "GR" ? "EL" : std::string(alpha2);
  if (id.empty() || id.starts_with(prefix)) return id;
  return prefix + id;
}

SellerIds seller_ids(const PartyRecord& issuer, std::string_view alpha2) {
  const std::string main = clean_id(issuer.nif);
  const std::string second = clean_id(issuer.secondary_id);
  // In Germany either field may hold the VAT identifier, so the "DE" prefix decides and is never
  // added. With main "1234567890" and second "DE123456789", the VAT identifier is the second and
  // the legal one the first. If neither starts with "DE", the VAT identifier stays empty and the
  // first non-empty value is the legal one.
  if (alpha2 == "DE") {
    SellerIds ids;
    for (const std::string* id : {&main, &second}) {
      if (id->starts_with("DE")) {
        ids.vat = *id;
        break;
      }
    }
    // With no other identifier, the VAT identifier serves as the legal one too.
    ids.legal = ids.vat;
    for (const std::string* id : {&main, &second}) {
      if (!id->empty() && *id != ids.vat) {
        ids.legal = *id;
        break;
      }
    }
    return ids;
  }
  if (alpha2 == "GB") {
    const bool registered = issuer.vat_registered;
    // Registered, main "123456789" becomes VAT "GB123456789" and the legal identifier is the
    // second or empty. Unregistered, there is no VAT identifier, and main is the legal one when
    // the second is empty.
    return {registered && !main.empty() ? vat_id(main, "GB") : "",
            !second.empty() ? second : (!registered ? main : "")};
  }
  if (alpha2 == "US") {
    // Not run through clean_id, so "." and "-" inside the number are kept.
    std::string legal = utils::strip(utils::public_tax_id(issuer.nif));
    return {"", legal.empty() ? issuer.secondary_id : legal};
  }
  return {vat_id(main, alpha2), main};
}

std::string party_country(const PartyRecord& party) {
  return utils::to_alpha2(blank(party.id_country) ? party.country_code : party.id_country, "ES");
}

bool has_vat_id(const PartyRecord& recipient) {
  // A blank id_type passes just like "02"; any other type fails even when a number is present.
  return !blank(utils::public_tax_id(recipient.nif)) &&
         (blank(recipient.id_type) || recipient.id_type == "02") &&
         party_country(recipient) != "US";
}

std::optional<Endpoint> endpoint(const PartyRecord& party, std::string_view vat_id,
                                 std::string_view alpha2) {
  // A Spanish VAT identifier takes precedence over an e-mail address. A party from elsewhere gets
  // the e-mail even when it has a VAT identifier.
  if (!vat_id.empty() && alpha2 == "ES")
    return Endpoint{std::string(SPAIN_EAS), std::string(vat_id)};
  std::string email = utils::strip(party.email);
  if (!email.empty()) return Endpoint{std::string(EMAIL_EAS), std::move(email)};
  return std::nullopt;
}

void postal_address(XmlElement& parent, const PartyRecord& party, std::string_view alpha2) {
  XmlElement& address = cac(parent, "PostalAddress");
  // The table follows the UBL schema's order for an address, with Country last. Blank fields are
  // skipped so that no empty elements are written.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"StreetName", &party.address},
      {"CityName", &party.town},
      {"PostalZone", &party.postal_code},
      {"CountrySubentity", &party.province}};
  for (const auto& [tag, value] : fields) {
    std::string text = utils::strip(*value);
    if (!text.empty()) cbc(address, tag, std::move(text));
  }
  cbc(cac(address, "Country"), "IdentificationCode", std::string(alpha2));
}

void party(XmlElement& parent, std::string_view wrapper, const PartyRecord& record,
           const std::string& name, std::string_view alpha2, std::string_view vat_id,
           const std::optional<Endpoint>& endpoint, std::string_view other_id,
           std::string_view legal_id) {
  // The Party children below also follow the schema's sequence, so new ones must go in at their
  // schema position. In this function `vat_id` and `endpoint` are the arguments, hiding the
  // functions of the same names.
  XmlElement& element = cac(cac(parent, wrapper), "Party");
  if (endpoint) cbc(element, "EndpointID", endpoint->id, {{"schemeID", endpoint->scheme}});
  if (!other_id.empty()) cbc(cac(element, "PartyIdentification"), "ID", std::string(other_id));
  cbc(cac(element, "PartyName"), "Name", name);
  postal_address(element, record, alpha2);
  if (!vat_id.empty()) {
    XmlElement& scheme = cac(element, "PartyTaxScheme");
    cbc(scheme, "CompanyID", std::string(vat_id));
    tax_scheme(scheme);
  }
  XmlElement& legal = cac(element, "PartyLegalEntity");
  cbc(legal, "RegistrationName", name);
  if (!legal_id.empty()) cbc(legal, "CompanyID", std::string(legal_id));
  const std::string phone = utils::strip(record.phone);
  const std::string email = utils::strip(record.email);
  // Contact is opened only when it will have a child, otherwise it would be empty.
  if (!phone.empty() || !email.empty()) {
    XmlElement& contact = cac(element, "Contact");
    if (!phone.empty()) cbc(contact, "Telephone", phone);
    if (!email.empty()) cbc(contact, "ElectronicMail", email);
  }
}

}  // namespace qv::services::ubl_service
