// The parties of a UBL invoice: their VAT, legal and other identifiers, their alpha-2 country,
// their electronic address, and the Party element.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/einvoice/ubl_service_vocabulary.h"

namespace qv::models {
struct Issuer;
struct Recipient;
}  // namespace qv::models

namespace qv::services::ubl_service {

// The buyer's name on a simplified invoice without customer data.
inline constexpr std::string_view CONSUMER_NAME = "Consumidor final";

// One read-only view of an issuer, a recipient or the anonymous consumer: what a record lacks
// reads as blank, `vat_registered` as true.
struct PartyRecord {
  std::string nif;
  std::string secondary_id;
  bool vat_registered = true;
  std::string id_type;
  std::string id_country;
  std::string country_code;
  std::string address;
  std::string town;
  std::string postal_code;
  std::string province;
  std::string phone;
  std::string email;
};

PartyRecord party_record(const models::Issuer& issuer);
PartyRecord party_record(const models::Recipient& recipient);
// The anonymous buyer: no tax ID, no address, in `country_code`.
PartyRecord consumer(std::string country_code);

struct Endpoint {
  std::string scheme;
  std::string id;
};

struct SellerIds {
  std::string vat;
  std::string legal;
};

// The printable form without white space, "." and "-", upper-cased.
std::string clean_id(std::string_view value);
// The identifier cleaned, with its country prefix ("EL" for "GR") unless it has it; blank
// stays blank.
std::string vat_id(std::string_view tax_id, std::string_view alpha2);
SellerIds seller_ids(const PartyRecord& issuer, std::string_view alpha2);
// The alpha-2 country of the tax identifier, else of the address, else "ES".
std::string party_country(const PartyRecord& party);
// The buyer's identifier is a VAT identifier (a Spanish NIF or a NIF-IVA, not in the US).
bool has_vat_id(const PartyRecord& recipient);
// ("9920", VAT identifier) for a Spanish party with one, else ("EM", e-mail), else none.
std::optional<Endpoint> endpoint(const PartyRecord& party, std::string_view vat_id,
                                 std::string_view alpha2);

void postal_address(XmlElement& parent, const PartyRecord& party, std::string_view alpha2);

// Appends `wrapper` holding one Party.
void party(XmlElement& parent, std::string_view wrapper, const PartyRecord& record,
           const std::string& name, std::string_view alpha2, std::string_view vat_id,
           const std::optional<Endpoint>& endpoint, std::string_view other_id = "",
           std::string_view legal_id = "");

}  // namespace qv::services::ubl_service
