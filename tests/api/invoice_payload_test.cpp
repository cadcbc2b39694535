/*
 * Checks how an invoice payload becomes an invoice: validate_invoice_payload lists objections as
 * codes, build_invoice_from_payload makes the invoice or nothing, and the issuer helpers supply
 * the default issuer and its country. Both main functions get the same country lookup, which reads
 * the fixture's storage, so an issuer stored by a test changes the rules for the payloads that
 * follow. The tables of cases lay one patch over complete() and compare one list of codes or one
 * field. The two functions judge different things: validation does not look inside the lines,
 * while construction gives up on a line it cannot convert.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/invoice_from_payload.h"
#include "api/invoice_payload.h"
#include "api/issuer_resolution.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

using Codes = std::vector<std::string>;

// A payload that passes every check: a Spanish issuer and customer, one line.
json complete() {
  // Other cases change one thing about this payload, so it must itself stay free of objections;
  // the case named "complete" checks that.
  return {{"issuer", {{"name", "Emisora S.L."}, {"nif", "B12345674"}}},
          {"recipient", {{"name", "Cliente"}, {"nif", "12345678Z"}}},
          {"items", {{{"description", "Servicio"}, {"quantity", 1}, {"unit_price", 100}}}}};
}

// The payload with the patch's keys set, objects merged key by key (null values kept).
json with(json base, const json& patch) {
  // Lists are not merged: a patch with items replaces them all, so it has to bring whole lines. No
  // patch can remove a key either, since a null is stored as a null, where merge_patch would
  // delete the key.
  base.update(patch, /*merge_objects=*/true);
  return base;
}

class InvoicePayload : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as the store has to be opened inside the isolated environment
    // it prepares.
    IsolatedTest::SetUp();
    store_ = std::make_shared<services::StorageService>();
  }
  IssuerCountryLookup lookup() {
    // Holds this and not the store, so it may be used only while the fixture lives. The country is
    // looked up at each call, so an issuer stored later still counts.
    return [this](const std::string& nif, const json& given) {
      return issuer_country(*store_, nif, given);
    };
  }
  Codes codes(const json& payload) { return validate_invoice_payload(payload, lookup()); }
  std::optional<models::Invoice> build(const json& payload) {
    return build_invoice_from_payload(payload, lookup(), NOW);
  }
  // Writes through the issuer repository while the tests read through store_; both work on the
  // same stored data. The country may be empty.
  void store_issuer(const std::string& nif, const std::string& country) {
    services::get_issuer_repository().add({{"nif", nif},
                                           {"name", "Emisor " + nif},
                                           {"address", "Calle 1"},
                                           {"country_code", country}});
  }

  // Passed to construction as the current time. A test that gets 2030-01-02T03:04:05 back knows
  // that the payload's own date was not used.
  static constexpr utils::DateTime NOW{2030, 1, 2, 3, 4, 5};
  std::shared_ptr<services::StorageService> store_;
};

TEST_F(InvoicePayload, ValidationNamesEveryFaultInCheckOrder) {
  // The base of the VAT number cases: FR in front of the number and no id_country. Adding DE as
  // the country contradicts the prefix, and invoice type R3 refuses the number even without that.
  json recipient_02 = {{"name", "Client"}, {"nif", "FR12345678901"}, {"id_type", "02"}};
  struct Case {
    const char* name;
    json payload;
    Codes expected;
  };
  // Codes are compared in order: issuer, then recipient, then lines. An id such as ~17 is an
  // internal key and counts as no id at all. With Spain as the issuing country a passport (03)
  // passes and a residence document (04) does not, though the id is the same X1234567.
  const Case cases[] = {
      {"empty",
       json::object(),
       {"issuer_name_required", "issuer_nif_required", "recipient_name_required",
        "recipient_nif_required", "no_items"}},
      {"complete", complete(), {}},
      {"bad issuer id, no lines",
       with(complete(), {{"issuer", {{"nif", "B1234"}}}, {"items", json::array()}}),
       {"invalid_issuer_nif", "no_items"}},
      {"simplified without recipient",
       {{"invoice_type", " f2 "}, {"issuer", complete()["issuer"]}, {"items", complete()["items"]}},
       {}},
      {"internal party key",
       with(complete(), {{"recipient", {{"nif", "~17"}}}}),
       {"recipient_nif_required"}},
      {"VAT number takes its country from its prefix",
       with(complete(), {{"recipient", recipient_02}}),
       {}},
      {"VAT number of another country",
       with(complete(), {{"recipient", with(recipient_02, {{"id_country", "DE"}})}}),
       {"invalid_recipient_id"}},
      {"passport issued in Spain",
       with(complete(),
            {{"recipient", {{"nif", "X1234567"}, {"id_type", "03"}, {"id_country", "ES"}}}}),
       {}},
      {"residence document issued in Spain",
       with(complete(),
            {{"recipient", {{"nif", "X1234567"}, {"id_type", "04"}, {"id_country", "ES"}}}}),
       {"invalid_recipient_id"}},
      {"R3 refuses a VAT number",
       with(complete(), {{"invoice_type", "R3"}, {"recipient", recipient_02}}),
       {"invalid_recipient_id"}},
      // A Spanish issuer's customer follows the Spanish rules whatever its country says.
      {"foreign tax ID without type",
       with(complete(), {{"recipient", {{"nif", "FR12345678901"}, {"country_code", "FRA"}}}}),
       {"invalid_recipient_nif"}},
      {"lines are not checked here", with(complete(), {{"items", {"not a line"}}}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(codes(c.payload), c.expected) << c.name;
}

TEST_F(InvoicePayload, TheIssuerIdFollowsTheIssuersCountry) {
  // The payload below names no country, so the lookup has to find this one under the issuer's id.
  store_issuer("DE136695976", "DEU");
  // Its customer's tax ID follows the German rules too.
  json german = with(
      complete(), {{"issuer", {{"nif", "DE136695976"}}}, {"recipient", {{"nif", "DE136695976"}}}});
  // The same id passes for both parties because the issuer is German. With ES given instead, both
  // are measured by the Spanish rules and both fail.
  EXPECT_EQ(codes(german), Codes{});
  // A code given in the payload wins over the stored country.
  EXPECT_EQ(codes(with(german, {{"issuer", {{"country_code", "ES"}}}})),
            (Codes{"invalid_issuer_nif", "invalid_recipient_nif"}));
}

TEST_F(InvoicePayload, TheObjectionIsTheTaxAgencysSentence) {
  // Lower case and blanks are deliberate: the sentence quotes FR12345678901 and DE, so both values
  // are tidied before they are compared and shown.
  json recipient = {
      {"name", "Client"}, {"nif", " fr12345678901 "}, {"id_type", "02"}, {"id_country", "de"}};
  EXPECT_EQ(payload_recipient_id_error({{"recipient", recipient}}),
            "Un NIF-IVA empieza por el código de su país: FR12345678901 no empieza por DE.");
  recipient = {{"nif", "X1234567"}, {"id_type", "04"}, {"id_country", "ES"}};
  EXPECT_EQ(payload_recipient_id_error({{"recipient", recipient}}),
            "Con país ES solo se admite pasaporte (03) o NIF no censado (07).");
  // An empty text means no objection. An id without id_type brings none from this function, and
  // neither does a payload without a recipient.
  EXPECT_EQ(payload_recipient_id_error({{"recipient", {{"nif", "12345678Z"}}}}), "");
  EXPECT_EQ(payload_recipient_id_error(json::object()), "");
}

TEST_F(InvoicePayload, ValidationRefusesPartsThatAreNotObjects) {
  // A part of the wrong JSON type throws instead of adding a code, so a caller has to be ready for
  // std::invalid_argument besides the list.
  EXPECT_THROW(codes("a payload"), std::invalid_argument);
  EXPECT_THROW(codes(with(complete(), {{"issuer", "Emisora"}})), std::invalid_argument);
  EXPECT_THROW(codes(with(complete(), {{"recipient", 7}})), std::invalid_argument);
  // A simplified invoice reads no recipient at all.
  EXPECT_EQ(codes(with(complete(), {{"invoice_type", "F2"}, {"recipient", 7}})), Codes{});
}

TEST_F(InvoicePayload, ConstructionTranslatesEachKey) {
  using Field = std::function<json(const models::Invoice&)>;
  // Each Field reads one value out of the built invoice as json, so a single table can compare
  // dates, numbers, texts and lists.
  const Field issue = [](const models::Invoice& i) { return utils::isoformat(i.issue_date); };
  // Null stands for having no due date, which tells a dropped date from a wrong one.
  const Field due = [](const models::Invoice& i) {
    return i.due_date ? json(utils::isoformat(*i.due_date)) : json();
  };
  const Field quantity = [](const models::Invoice& i) { return i.items.at(0).quantity.to_json(); };
  // The name is captured by value; it points to a string literal, which outlives the table.
  auto key = [&](const char* name) {
    return Field([=](const models::Invoice& i) { return i.to_dict()[name]; });
  };
  auto line_key = [&](const char* name) {
    return Field([=](const models::Invoice& i) { return i.items.at(0).to_dict()[name]; });
  };
  const Field replaced_refs = [](const models::Invoice& i) {
    json refs = json::array();
    for (const auto& ref : i.replaced_invoices) {
      refs.push_back({{"number", ref.number}, {"date", ref.date}});
    }
    return refs;
  };
  // Changes keys of the one complete line and hands back a whole items list, because with()
  // replaces lists.
  auto first_line = [](json patch) {
    json line = complete()["items"][0];
    line.update(patch);
    return json{{"items", {line}}};
  };
  // A padded number and a day-first date: the invoice must hold the trimmed number and 2025-03-05.
  json rectified = {{"number", " F1-2025-000007 "}, {"date", "05/03/2025"}};
  // Only the last entry survives, as the first has no number and the second is plain text. Its
  // time of day is cut off, leaving 2025-03-05.
  json replaced = {
      json::object(), "F2-2025-1", {{"number", "F2-2025-2"}, {"date", "2025-03-05T10:00"}}};

  struct Case {
    const char* name;
    json patch;
    Field field;
    json expected;
  };
  // An unreadable invoice date falls back to NOW, whereas an impossible due date, 30/02/2025, is
  // dropped. Json numbers compare by value, so an expected 2 matches 2 and 2.0 alike. A discount
  // of 150 is held at 100 and an unreadable one becomes 0. Regime codes are padded to two digits,
  // 7 becoming 07, and 20 is still taken, but 0, 21 and 01a give an empty text. Rectified and
  // replaced invoices are read only for a type that uses them, so F1 ignores both.
  const Case cases[] = {
      {"d/m/Y", {{"invoice_date", "31/12/2025"}}, issue, "2025-12-31T00:00:00"},
      {"d-m-Y", {{"invoice_date", " 31-12-2025 "}}, issue, "2025-12-31T00:00:00"},
      {"ISO", {{"invoice_date", "2025-12-31"}}, issue, "2025-12-31T00:00:00"},
      {"single digits", {{"invoice_date", "1/3/2025"}}, issue, "2025-03-01T00:00:00"},
      {"other order", {{"invoice_date", "2025/12/31"}}, issue, "2030-01-02T03:04:05"},
      {"no date", {{"invoice_date", ""}}, issue, "2030-01-02T03:04:05"},
      {"due date", {{"due_date", "28/02/2025"}}, due, "2025-02-28T00:00:00"},
      {"impossible due date", {{"due_date", "30/02/2025"}}, due, nullptr},
      {"quantity 2", first_line({{"quantity", 2}}), quantity, 2},
      {"quantity 2.0", first_line({{"quantity", 2.0}}), quantity, 2},
      {"quantity text", first_line({{"quantity", "2,0"}}), quantity, 2},
      {"decimal comma", first_line({{"quantity", "1,5"}}), quantity, 1.5},
      {"price and rate absent", {{"items", {{{"description", "x"}}}}}, line_key("vat_rate"), 21.0},
      {"discount held", first_line({{"discount", 150}}), line_key("discount"), 100.0},
      {"discount unreadable", first_line({{"discount", "mucho"}}), line_key("discount"), 0.0},
      {"operation code", first_line({{"operation_type", "e1 Exenta art. 20"}}),
       line_key("operation_type"), "E1"},
      {"operation default", first_line({{"operation_type", ""}}), line_key("operation_type"), "S1"},
      {"payment code and label",
       {{"payment_type", " 04 Domiciliación"}},
       key("payment_type"),
       "04"},
      {"payment single character", {{"payment_type", "3"}}, key("payment_type"), "3"},
      {"payment blanks", {{"payment_type", "   "}}, key("payment_type"), "01"},
      {"regime number", {{"clave_regimen", 7}}, key("clave_regimen"), "07"},
      {"regime 20", {{"clave_regimen", "20"}}, key("clave_regimen"), "20"},
      {"regime 21", {{"clave_regimen", 21}}, key("clave_regimen"), ""},
      {"regime 0", {{"clave_regimen", "0"}}, key("clave_regimen"), ""},
      {"regime letters", {{"clave_regimen", "01a"}}, key("clave_regimen"), ""},
      {"regime and label", {{"clave_regimen", "03 Bienes usados"}}, key("clave_regimen"), "03"},
      {"emitter source", {{"emitter_source", " TERCERO "}}, key("emitter_source"), "tercero"},
      {"emitter source unknown", {{"emitter_source", "otro"}}, key("emitter_source"), "normal"},
      {"third party id", {{"tercero_nif", " b12345674 "}}, key("tercero_nif"), "B12345674"},
      {"third party blanks", {{"tercero_nif", "  "}}, key("tercero_nif"), nullptr},
      {"type trimmed", {{"invoice_type", " f2 "}}, key("invoice_type"), "F2"},
      {"rectified number",
       {{"invoice_type", "r1"}, {"rectified_invoice", rectified}},
       key("original_invoice_number"),
       "F1-2025-000007"},
      {"rectified date",
       {{"invoice_type", "r1"}, {"rectified_invoice", rectified}},
       key("original_invoice_date"),
       "2025-03-05"},
      {"no rectification on F1",
       {{"rectified_invoice", rectified}},
       key("original_invoice_number"),
       ""},
      {"replaced simplified invoices",
       {{"invoice_type", "F3"}, {"replaced_invoices", replaced}},
       replaced_refs,
       {{{"number", "F2-2025-2"}, {"date", "2025-03-05"}}}},
      {"nothing replaced on F1", {{"replaced_invoices", replaced}}, replaced_refs, json::array()},
      {"withholding number", {{"irpf_rate", 15}}, key("irpf_rate"), 15.0},
      {"withholding text", {{"irpf_rate", "15"}}, key("irpf_rate"), 15.0},
      {"withholding empty", {{"irpf_rate", ""}}, key("irpf_rate"), 0.0},
      {"description cut",
       {{"description", " " + std::string(600, 'x') + " "}},
       key("description"),
       std::string(500, 'x')},
      {"routing that is text", {{"facturae_data", "public"}}, key("facturae_data"), nullptr},
      {"recipient type null kept", {{"recipient_type", nullptr}}, key("recipient_type"), nullptr},
      {"internal key blanked",
       {{"recipient", {{"nif", "~17"}}}},
       [](const models::Invoice& i) { return i.recipient.nif; },
       ""},
      {"alpha-2 issuer country",
       {{"issuer", {{"country_code", "ES"}}}},
       [](const models::Invoice& i) { return i.issuer.country_code; },
       "ESP"},
  };
  for (const Case& c : cases) {
    std::optional<models::Invoice> built = build(with(complete(), c.patch));
    // Ends the test at a payload that builds nothing, as the next line dereferences the optional.
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(c.field(*built), c.expected) << c.name;
  }
}

TEST_F(InvoicePayload, ASimplifiedInvoiceWithoutRecipientGetsAnEmptyOne) {
  // Put together by hand because the recipient key must be absent, and with() can only add or
  // change keys.
  std::optional<models::Invoice> built = build(
      {{"invoice_type", "F2"}, {"issuer", complete()["issuer"]}, {"items", complete()["items"]}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->recipient, models::Recipient());
}

TEST_F(InvoicePayload, TheIssuerTakesItsStoredCountry) {
  store_issuer("DE136695976", "DEU");
  std::optional<models::Invoice> built =
      build(with(complete(), {{"issuer", {{"nif", "DE136695976"}}}}));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->issuer.country_code, "DEU");
  // B12345674 was never stored and the payload gives no country, so Spain is assumed.
  EXPECT_EQ(build(complete())->issuer.country_code, "ESP");
}

TEST_F(InvoicePayload, AValueThatDoesNotConvertBuildsNothing) {
  auto line = [](json patch) {
    json item = complete()["items"][0];
    item.update(patch);
    return json{{"items", {item}}};
  };
  // Each number is a finite double, but their product lies beyond the largest one, about 1.8e308,
  // so the failure shows only when amounts are computed.
  json huge = {{"items", {{{"quantity", 1e308}, {"unit_price", 1e308}}}}};
  struct Case {
    const char* name;
    json patch;
  };
  // A quantity that is null or empty stops the build, although a line without the key still
  // builds. The withholding takes no decimal comma: 15,5 builds nothing, while a price of 12,5 is
  // read as 12.5 in the next test.
  const Case cases[] = {
      {"quantity null", line({{"quantity", nullptr}})},
      {"quantity empty", line({{"quantity", ""}})},
      {"quantity word", line({{"quantity", "dos"}})},
      {"quantity infinite", line({{"quantity", "inf"}})},
      {"price word", line({{"unit_price", "cien"}})},
      {"rate not finite", line({{"vat_rate", "nan"}})},
      {"totals overflow", huge},
      {"withholding with a comma", {{"irpf_rate", "15,5"}}},
      {"lines not a list", {{"items", "una línea"}}},
      {"line not an object", {{"items", {"una línea"}}}},
      {"date not text", {{"invoice_date", 20250101}}},
      {"type not text", {{"invoice_type", 1}}},
      {"banking not an object", {{"banking", "ES91"}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(build(with(complete(), c.patch))) << c.name;
  // A payload that is no object gives an empty result here, where validation throws for the same
  // kind of input.
  EXPECT_FALSE(build("not a payload"));
}

TEST_F(InvoicePayload, LineNumbersAndTheWithholdingAreReadAsEveryOutsideNumber) {
  auto line = [](json patch) {
    json item = complete()["items"][0];
    item.update(patch);
    return json{{"items", {item}}};
  };
  struct Case {
    const char* name;
    json patch;
    const char* key;  // of the line, or of the invoice for the withholding
    json expected;    // null: builds nothing
  };
  // The digits in the second case are Arabic-Indic one and two, read as 12. 1e309 is beyond a
  // double, so a price of that size builds nothing, while a discount is held at 100. A boolean is
  // not taken as a number: it stops a price or the withholding, but a discount just falls to 0.
  const Case cases[] = {
      {"price with a decimal comma", line({{"unit_price", "12,5"}}), "unit_price", 12.5},
      {"price in other digits", line({{"unit_price", "\u0661\u0662"}}), "unit_price", 12.0},
      {"price beyond a double", line({{"unit_price", "1e309"}}), "unit_price", nullptr},
      {"price with two exponent signs", line({{"unit_price", "1e+-5"}}), "unit_price", nullptr},
      {"price a boolean", line({{"unit_price", true}}), "unit_price", nullptr},
      {"rate with a decimal comma", line({{"vat_rate", "10,5"}}), "vat_rate", 10.5},
      // Beyond the bounds, yet read: the issuing checks refuse it naming the line.
      {"quantity beyond the bounds", line({{"quantity", "1e13"}}), "quantity", 10000000000000},
      {"discount with its sign", line({{"discount", "12,5 %"}}), "discount", 12.5},
      {"discount beyond a double", line({{"discount", "1e309"}}), "discount", 100.0},
      {"discount a boolean", line({{"discount", true}}), "discount", 0.0},
      {"withholding text", {{"irpf_rate", "15"}}, "irpf_rate", 15.0},
      {"withholding a boolean", {{"irpf_rate", true}}, "irpf_rate", nullptr},  // once 1 %
      {"withholding with two exponent signs", {{"irpf_rate", "1e+-5"}}, "irpf_rate", nullptr},
  };
  for (const Case& c : cases) {
    // Adds the name of the case to each failure below, since these checks do not print it
    // themselves.
    SCOPED_TRACE(c.name);
    const std::optional<models::Invoice> built = build(with(complete(), c.patch));
    if (c.expected.is_null()) {
      EXPECT_FALSE(built);
      continue;
    }
    ASSERT_TRUE(built);
    // The withholding belongs to the whole invoice, the other keys to its first line.
    const json shown = std::string(c.key) == "irpf_rate" ? built->to_dict()[c.key]
                                                         : built->items.at(0).to_dict()[c.key];
    EXPECT_EQ(shown, c.expected);
  }
}

TEST_F(InvoicePayload, TheDefaultIssuerIsTheActiveOneElseTheOldest) {
  config::SecureConfig settings;
  // With no issuer stored, both forms answer empty, one with a json null and the other with an
  // empty optional.
  EXPECT_TRUE(resolve_default_issuer(*store_, settings).is_null());
  EXPECT_FALSE(resolve_default_issuer_object(*store_, settings));

  // The order matters: the first one stored is the oldest, to which the cases below fall back.
  store_issuer("B12345674", "");
  store_issuer("DE136695976", "DEU");
  struct Case {
    const char* active;
    const char* expected;
  };
  // The active id is matched without regard to case but is not trimmed, so a blank in front makes
  // it unknown, just like an id that is not stored. Those two and the empty setting all fall back
  // to B12345674.
  const Case cases[] = {{"de136695976", "DE136695976"},
                        {"A58818501", "B12345674"},
                        {" DE136695976", "B12345674"},
                        {"", "B12345674"}};
  for (const Case& c : cases) {
    settings.set("active_issuer_nif", c.active);
    EXPECT_EQ(resolve_default_issuer(*store_, settings)["nif"], c.expected) << c.active;
  }
  settings.set("active_issuer_nif", "DE136695976");
  // The object form must make the same choice as the json form: the active second issuer, not the
  // oldest.
  std::optional<models::Issuer> issuer = resolve_default_issuer_object(*store_, settings);
  ASSERT_TRUE(issuer);
  EXPECT_EQ(issuer->name, "Emisor DE136695976");
  EXPECT_EQ(issuer->country_code, "DEU");
}

TEST_F(InvoicePayload, TheIssuerCountryIsGivenElseStoredElseSpain) {
  store_issuer("DE136695976", "DEU");
  // A given code comes first and is trimmed and brought to three letters: " FR " becomes FRA.
  // Blanks count as not given, and as B12345674 is not stored here, that leaves ESP. Null counts
  // as not given too, and for the German id the stored DEU then answers.
  EXPECT_EQ(issuer_country(*store_, "B12345674", " FR "), "FRA");
  EXPECT_EQ(issuer_country(*store_, "B12345674", "DEU"), "DEU");
  EXPECT_EQ(issuer_country(*store_, "B12345674", "  "), "ESP");
  EXPECT_EQ(issuer_country(*store_, "DE136695976", nullptr), "DEU");
}

}  // namespace
}  // namespace qv::api
