// Values that the records read unchanged keep their JSON type in the dictionary form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "models/invoice.h"
#include "models/issuer.h"
#include "models/system_info.h"
#include "utils/json_text.h"

namespace qv::models {
namespace {

// Table-driven: each row reads a dictionary into a record, writes it out again and compares the
// listed members. The common function type lets different record types share one table.
TEST(KeptValuesTest, ValuesReadUnchangedKeepTheirType) {
  using Round = std::function<json(const json&)>;
  const Round invoice = [](const json& d) { return Invoice::from_dict(d).to_dict(); };
  const Round issuer = [](const json& d) { return Issuer::from_dict(d).to_dict(); };
  const Round recipient = [](const json& d) { return Recipient::from_dict(d).to_dict(); };
  // This record is read through from_fields, and the lambda hides that difference from the loop.
  const Round system = [](const json& d) { return SystemInfo::from_fields(d).to_dict(); };
  // Without a series the full number stays the number 5, but with series "A" it is joined into the
  // text "A-5". A null nif survives for an issuer, while a recipient turns the non-text nif 5 into
  // "".
  const struct {
    const char* name;
    Round round;
    json given;
    json expected;  // the members of the dictionary form that are checked
  } cases[] = {
      {"invoice number",
       invoice,
       {{"invoice_number", 5}},
       {{"invoice_number", 5}, {"full_invoice_number", 5}}},
      {"number with a series",
       invoice,
       {{"invoice_number", 5}, {"invoice_series", "A"}},
       {{"invoice_number", 5}, {"invoice_series", "A"}, {"full_invoice_number", "A-5"}}},
      {"invoice texts",
       invoice,
       {{"invoice_number", "7"},
        {"description", nullptr},
        {"payment_type", 1},
        {"logo_path", 3},
        {"recipient_type", false}},
       {{"invoice_number", "7"},
        {"description", nullptr},
        {"payment_type", 1},
        {"logo_path", 3},
        {"recipient_type", false}}},
      {"issuer",
       issuer,
       {{"name", 12}, {"nif", nullptr}, {"postal_code", 28001}, {"country_code", nullptr}},
       {{"name", 12}, {"nif", nullptr}, {"postal_code", 28001}, {"country_code", nullptr}}},
      {"recipient",
       recipient,
       {{"country_code", nullptr}, {"town", 7}, {"nif", 5}},  // not text
       {{"country_code", nullptr}, {"town", 7}, {"nif", ""}}},
      {"system identification",
       system,
       {{"version", 7.3}, {"system_id", 1}, {"verifactu_only", 1}, {"other_use", nullptr}},
       {{"version", 7.3}, {"system_id", 1}, {"verifactu_only", 1}, {"other_use", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json out = c.round(c.given);
    for (const auto& [key, value] : c.expected.items()) {
      // The dictionary is const, so indexing a missing key would be undefined. The assertion
      // leaves the whole test at that point, and later rows do not run.
      ASSERT_TRUE(out.contains(key)) << key;
      // Dumped text shows a change of type, since 5 and "5" differ by their quotes.
      EXPECT_EQ(utils::dump_json(out[key]), utils::dump_json(value)) << key;
    }
  }
}

TEST(KeptValuesTest, AFieldChangedAfterReadingIsWrittenAsItIsNow) {
  // The field itself holds the text "5", although the dictionary form would still give the number
  // 5.
  Invoice invoice = Invoice::from_dict({{"invoice_number", 5}, {"description", nullptr}});
  EXPECT_EQ(invoice.invoice_number, "5");
  // Assigning new text displaces the number that was read, while the untouched description is
  // still written as null.
  invoice.invoice_number = "6";
  EXPECT_EQ(invoice.to_dict()["invoice_number"], "6");
  EXPECT_EQ(invoice.to_dict()["description"], nullptr);
  // The left side was read from the number 5 and the right side from the text "6", yet they must
  // compare equal.
  EXPECT_EQ(invoice, Invoice::from_dict(invoice.to_dict()))
      << "kept values never make a difference";

  Issuer issuer = Issuer::from_dict({{"country_code", nullptr}});
  issuer.country_code = "DEU";
  EXPECT_EQ(issuer.to_dict()["country_code"], "DEU");
  // Setting "ESP" leaves the member out, and the null read at first must not reappear in its
  // place.
  issuer.country_code = "ESP";
  EXPECT_FALSE(issuer.to_dict().contains("country_code"));
}

}  // namespace
}  // namespace qv::models
