/*
 * Checks how the issuer, recipient, bank details and Facturae routing records turn into
 * dictionaries and back. Records are built directly or through from_dict, then to_dict output is
 * compared either as dumped text or member by member. Round trips rely on record equality, so a
 * value that reading normalises would break them. The tests share no state and can run in any
 * order.
 */
#include "models/issuer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "models/banking_info.h"
#include "models/facturae_data.h"
#include "utils/json_text.h"

namespace qv::models {
namespace {

// Comparing dumped text pins member order and spacing as well as values, so reordering the output
// of to_dict fails these tests.
std::string text(const json& value) { return utils::dump_json(value); }

TEST(PartiesTest, IssuerDictionaryWritesOnlyWhatIsSet) {
  // Unset email and phone are still written as empty strings and the regime as "01", while an
  // unset town or currency is left out altogether. vat_registered is absent too, because it is
  // written only when false.
  Issuer minimal{.name = "Ana", .address = "C/ Uno", .nif = "~1A2B3C4D"};
  EXPECT_EQ(text(minimal.to_dict()),
            R"({"name": "Ana", "address": "C/ Uno", "nif": "~1A2B3C4D", "email": "", )"
            R"("phone": "", "default_clave_regimen": "01", "is_manager": false})");

  // Empty strings are not all treated alike: phone stays as "", province disappears, and an empty
  // default_clave_regimen comes out as "01".
  Issuer full{.name = "Ana",
              .address = "C/ Uno",
              .nif = "12345678Z",
              .email = "a@b.es",
              .phone = "",
              .postal_code = "28001",
              .town = "Madrid",
              .province = "",
              .country_code = "DEU",
              .person_type = "F",
              .first_surname = "Ruiz",
              .default_clave_regimen = "",
              .is_manager = true,
              .secondary_id = "DE123",
              .currency = "EUR",
              .vat_registered = false};
  EXPECT_EQ(text(full.to_dict()),
            R"({"name": "Ana", "address": "C/ Uno", "nif": "12345678Z", "email": "a@b.es", )"
            R"("phone": "", "postal_code": "28001", "town": "Madrid", "country_code": "DEU", )"
            R"("person_type": "F", "first_surname": "Ruiz", "default_clave_regimen": "01", )"
            R"("is_manager": true, "secondary_id": "DE123", "currency": "EUR", )"
            R"("vat_registered": false})");
  // Direct construction does not change case, so "esp" is written as given, while a default issuer
  // omits the member.
  EXPECT_EQ(Issuer{.country_code = "esp"}.to_dict()["country_code"], "esp");
  EXPECT_FALSE(Issuer{}.to_dict().contains("country_code"));
}

TEST(PartiesTest, IssuerFromDictReadsLooseValues) {
  struct RegimeCase {
    json value;
    std::string expected;
  };
  // Blanks are trimmed and a single digit is padded, so " 3 " becomes "3" and then "03", and the
  // number 5 becomes "05". Empty and null fall back to "01". Other text such as "1a" or "001"
  // passes through, so the code must not be parsed as a number and reformatted.
  const std::vector<RegimeCase> regimes = {{"7", "07"},   {" 3 ", "03"},   {5, "05"},
                                           {"", "01"},    {nullptr, "01"}, {"1a", "1a"},
                                           {"001", "001"}};
  for (const RegimeCase& c : regimes) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Issuer::from_dict({{"default_clave_regimen", c.value}}).default_clave_regimen,
              c.expected);
  }
  // An unknown key must not make reading fail, and a numeric postal code is accepted as text.
  Issuer issuer = Issuer::from_dict({{"name", "Ana"},
                                     {"email", ""},
                                     {"postal_code", 28001},
                                     {"currency", "eur"},
                                     {"is_manager", 1},
                                     {"vat_registered", 0},
                                     {"unknown", "ignored"}});
  // An empty email reads as no value, yet to_dict writes "" again, so both states share one
  // dictionary form.
  EXPECT_FALSE(issuer.email);
  EXPECT_EQ(issuer.to_dict()["email"], "");
  EXPECT_EQ(issuer.postal_code, "28001");
  EXPECT_EQ(issuer.currency, "EUR");
  EXPECT_TRUE(issuer.is_manager);
  EXPECT_TRUE(issuer.vat_registered);  // only the boolean false unregisters
  EXPECT_FALSE(Issuer::from_dict({{"vat_registered", false}}).vat_registered);
  EXPECT_TRUE(Issuer::from_dict(json::object()).vat_registered);
  EXPECT_EQ(Issuer::from_dict(json::object()).country_code, "ESP");
  // Unlike postal_code, a numeric currency is refused instead of converted to text.
  EXPECT_THROW(Issuer::from_dict({{"currency", 978}}), std::invalid_argument);
  EXPECT_THROW(Issuer::from_dict(nullptr), std::invalid_argument);

  // The values here are already in normalised form. A regime of "7" would return as "07" and break
  // the equality.
  Issuer round{.name = "Ana",
               .address = "C/ Uno",
               .nif = "B1",
               .email = "a@b.es",
               .town = "Vigo",
               .country_code = "PRT",
               .second_surname = "Gil",
               .default_clave_regimen = "18",
               .is_manager = true,
               .secondary_id = "S",
               .currency = "GBP",
               .vat_registered = false};
  EXPECT_EQ(Issuer::from_dict(round.to_dict()), round);
}

TEST(PartiesTest, RecipientNeverCarriesAnInternalKey) {
  // A nif starting with a tilde is blanked during construction, even behind leading blanks,
  // whereas an issuer keeps such a value. Other values are left alone, including their spaces and
  // lower case.
  EXPECT_EQ(Recipient({.nif = "~00000042"}).nif, "");
  EXPECT_EQ(Recipient({.nif = "  ~00000042"}).nif, "");
  EXPECT_EQ(Recipient({.nif = " b12345678 "}).nif, " b12345678 ");
  EXPECT_EQ(Recipient::from_dict({{"nif", "~7"}}).to_dict()["nif"], "");

  // With id_type set, id_country is written even when empty. Without id_type it is dropped even
  // when it holds "FR".
  Recipient foreign({.name = "Client", .address = "Rue 1", .nif = "FR123", .id_type = "02"});
  EXPECT_EQ(text(foreign.to_dict()),
            R"({"name": "Client", "address": "Rue 1", "nif": "FR123", "email": "", )"
            R"("phone": "", "id_type": "02", "id_country": ""})");
  EXPECT_FALSE(Recipient({.id_country = "FR"}).to_dict().contains("id_country"));
  EXPECT_EQ(Recipient({.recargo_equivalencia = true}).to_dict()["recargo_equivalencia"], true);

  // Reading upper-cases "fr" and takes 1 as true, and the result then survives a second pass
  // unchanged.
  Recipient read = Recipient::from_dict(
      {{"nif", "FR123"}, {"id_type", "02"}, {"id_country", "fr"}, {"recargo_equivalencia", 1}});
  EXPECT_EQ(read.id_country, "FR");
  EXPECT_TRUE(read.recargo_equivalencia);
  EXPECT_EQ(Recipient::from_dict(read.to_dict()), read);
  EXPECT_THROW(Recipient::from_dict({{"id_country", 33}}), std::invalid_argument);
}

TEST(PartiesTest, BankDetailsAndFacturaeDataCarryValuesUnchecked) {
  EXPECT_EQ(text(BankingInfo{}.to_dict()), R"({"bank_name": "", "iban": "", "swift": ""})");
  EXPECT_EQ(BankingInfo::from_dict(BankingInfo{}.to_dict()), BankingInfo{});
  // Nothing is trimmed, upper-cased or validated, so a single blank remains a bank name. A swift
  // of 0 reads as null, while the non-zero number 1234 in iban keeps its numeric type.
  BankingInfo loose = BankingInfo::from_dict(
      {{"bank_name", " "}, {"iban", "es91 2100 0418"}, {"swift", 0}, {"other", 1}});
  EXPECT_EQ(loose.bank_name, " ");
  EXPECT_EQ(loose.iban, "es91 2100 0418");
  EXPECT_TRUE(loose.swift.is_null());
  BankingInfo number = BankingInfo::from_dict({{"iban", 1234}});
  EXPECT_EQ(number.to_dict()["iban"], 1234);

  EXPECT_EQ(FacturaeData::from_dict(json::object()), FacturaeData{});
  // An explicit null is kept through reading and writing.
  FacturaeData kept =
      FacturaeData::from_dict({{"shipping_channel", nullptr}, {"organo_gestor", ""}});
  EXPECT_TRUE(kept.shipping_channel.is_null());
  EXPECT_TRUE(kept.to_dict()["shipping_channel"].is_null());
  EXPECT_EQ(FacturaeData::from_dict({{"shipping_channel", "PUBLIC"}}).shipping_channel, "PUBLIC");
  // Lower-case "public" comes back as it is, just as "PUBLIC" does above, so case is never
  // adjusted.
  FacturaeData routing{.shipping_channel = "public",
                       .oficina_contable = "L01",
                       .organo_gestor = "L02",
                       .unidad_tramitadora = "L03"};
  EXPECT_EQ(FacturaeData::from_dict(routing.to_dict()), routing);
}

}  // namespace
}  // namespace qv::models
