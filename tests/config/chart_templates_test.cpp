/*
 * Checks the two built-in charts of accounts and the functions that turn them into account rows,
 * classifications and default settings. A chart is chosen by country or by exact key;
 * build_accounts gives its accounts as JSON rows, classify derives a type and a section from a
 * code, and default_config hands out the settings. The last test folds free text with
 * normalise_key and compares the result with Python's Unicode handling.
 */
#include "config/chart_templates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"

namespace qv::config {
namespace {

// The defaulted comparison lets a whole tally be checked at once. Brace lists follow the field
// order, so {157, 109, 17, 8} means 157 accounts, 109 postable, 17 system and 8 with no section.
struct Counts {
  size_t accounts = 0, postable = 0, system = 0, no_section = 0;
  bool operator==(const Counts&) const = default;
};

Counts counts(const json& rows) {
  Counts c;
  c.accounts = rows.size();
  for (const json& row : rows) {
    // A bool adds 0 or 1; get throws if a flag has another JSON type.
    c.postable += row["postable"].get<bool>();
    c.system += row["system"].get<bool>();
    c.no_section += row["section"].get<std::string>().empty();
  }
  return c;
}

json row_of(const json& rows, const std::string& code) {
  for (const json& row : rows) {
    if (row["code"] == code) return row;
  }
  // Indexing the returned null gives null again, which equals no bool or string, so a missing code
  // fails the expectation instead of crashing.
  return nullptr;
}

TEST(ChartTemplates, SeedingBothChartsGivesTheirAccountsAndFlags) {
  EXPECT_EQ(counts(build_accounts("pgc_pymes")), (Counts{157, 109, 17, 8}));
  EXPECT_EQ(counts(build_accounts("generic", "en")), (Counts{45, 38, 16, 2}));
  const json pgc = build_accounts("pgc_pymes", "de");
  // This chart keeps its Spanish name although German was asked for; the generic one below is
  // translated.
  EXPECT_EQ(row_of(pgc, "5729")["name"], "Stripe, saldo pendiente de liquidación");
  // The two flags are separate: 100 can be posted to without being a system account, and 470 takes
  // no postings while its longer code 4700 does.
  for (const auto& [code, postable, system] : {std::tuple{"10", false, false},
                                               {"470", false, false},
                                               {"100", true, false},
                                               {"4700", true, false},
                                               {"477", true, true},
                                               {"5729", true, true},
                                               {"475", false, false}}) {
    EXPECT_EQ(row_of(pgc, code)["postable"], postable) << code;
    EXPECT_EQ(row_of(pgc, code)["system"], system) << code;
  }
  EXPECT_EQ(row_of(build_accounts("generic", "de"), "1000")["name"], "Kasse");
  EXPECT_EQ(row_of(build_accounts("generic", "pt"), "1010")["name"], "Depósitos bancários");
  // An unknown language gives the English name.
  EXPECT_EQ(row_of(build_accounts("generic", "xx"), "1020")["name"], "Payment processor clearing");
  for (const ChartTemplate* chart : templates()) {
    for (const TemplateAccount& account : chart->accounts) {
      if (chart->key == "generic") {
        EXPECT_EQ(account.names.size(), 7u) << account.code;
      }
    }
    // The codes are gathered so that the posting and category maps can be checked: a target
    // missing from the chart would point to an account that does not exist.
    std::set<std::string> codes;
    for (const TemplateAccount& account : chart->accounts) codes.insert(account.code);
    for (const json* map : {&chart->posting_map, &chart->category_map}) {
      for (const auto& [key, code] : map->items()) {
        EXPECT_TRUE(codes.contains(code.get<std::string>())) << chart->key << " " << key;
      }
    }
  }
}

TEST(ChartTemplates, ClassifiesByLongestPrefixThenIncomePrefixesThenGroup) {
  const ChartTemplate& pgc = get_template("pgc_pymes");
  const ChartTemplate& generic = get_template("generic");
  // Codes match by prefix, so " 4300000001 " is trimmed and lands with the receivables. A longer
  // code can change the type: 4700 is an asset but 4750 a liability. Short codes such as 47 still
  // get a type but no section, and an empty code counts as an asset.
  const struct {
    const ChartTemplate& chart;
    json code;
    const char* type;
    const char* section;
  } cases[] = {{pgc, "407", "asset", "bs_inventories"},
               {pgc, "4750", "liability", "bs_payables"},
               {pgc, "4700", "asset", "bs_receivables"},
               {pgc, "280", "asset", "bs_intangible"},
               {pgc, "794", "income", "pl_other_opex"},
               {pgc, "630", "expense", "pl_income_tax"},
               {pgc, " 4300000001 ", "asset", "bs_receivables"},
               {pgc, "485", "liability", "bs_accruals"},
               {pgc, "555", "liability", "bs_st_debt"},
               {pgc, "142", "liability", "bs_lt_provisions"},
               {pgc, "771", "income", "pl_disposals"},
               {pgc, "712", "income", "pl_inventory_change"},
               {pgc, "6", "expense", "pl_other_opex"},
               {pgc, "47", "asset", ""},
               {pgc, "28", "asset", ""},
               {pgc, "1", "equity", ""},
               {pgc, "8", "asset", ""},
               {pgc, "", "asset", ""},
               {generic, "7200", "income", "pl_financial_income"},
               {generic, "2500", "liability", "bs_lt_debt"},
               {generic, "1020", "asset", "bs_cash"},
               {generic, "1590", "asset", "bs_tangible"},
               {generic, "5", "expense", "pl_supplies"},
               {generic, "7", "expense", ""},
               {generic, "1", "asset", ""}};
  for (const auto& row : cases) {
    const Classification kind = classify(row.chart, row.code.get<std::string>());
    EXPECT_EQ(kind.type, row.type) << row.chart.key << " " << row.code;
    EXPECT_EQ(kind.section, row.section) << row.chart.key << " " << row.code;
  }
}

TEST(ChartTemplates, RegistryChoiceAndLookups) {
  ASSERT_EQ(templates().size(), 2u);
  EXPECT_EQ(templates()[0]->key, "pgc_pymes");
  // Keys are compared exactly, so another letter case is an unknown key and throws.
  EXPECT_THROW(get_template("PGC_PYMES"), std::out_of_range);
  EXPECT_THROW(build_accounts("nope"), std::out_of_range);
  EXPECT_THROW(default_config("nope"), std::out_of_range);
  // Spain's two- or three-letter code, in either case and with spaces around it, gets the Spanish
  // chart, as does a null or empty country. The word "Spain" is not a code and gets the generic
  // one.
  for (const auto& [country, key] :
       {std::pair<std::optional<std::string>, const char*>{std::nullopt, "pgc_pymes"},
        {"", "pgc_pymes"},
        {" es ", "pgc_pymes"},
        {"ESP", "pgc_pymes"},
        {"esp", "pgc_pymes"},
        {"DE", "generic"},
        {"PRT", "generic"},
        {"Spain", "generic"}}) {
    EXPECT_EQ(default_template_for(country), key) << country.value_or("null");
  }
  // The order is the requested language, then English, then Spanish: a name with only es and ca,
  // asked for in German, gives "S". A plain string is its own name, and an empty object or null
  // gives an empty text.
  const json names = {{"en", "E"}, {"es", "S"}, {"fr", "F"}};
  EXPECT_EQ(account_name(names, "fr"), "F");
  EXPECT_EQ(account_name(names, "de"), "E");
  EXPECT_EQ(account_name(json{{"es", "S"}, {"ca", "C"}}, "de"), "S");
  EXPECT_EQ(account_name(json::object(), "es"), "");
  EXPECT_EQ(account_name("Plain", "de"), "Plain");
  EXPECT_EQ(account_name(nullptr, "de"), "");
}

TEST(ChartTemplates, DefaultConfigurationIsAFreshCopy) {
  json config = default_config("pgc_pymes");
  EXPECT_EQ(config["posting"]["output_vat"], "477");
  EXPECT_EQ(config["posting"]["recargo"], "477");
  EXPECT_EQ(config["digits"], 10);
  EXPECT_EQ(config["categories"].size(), 17u);
  // Changing one copy must not leak into the next caller's settings; a shared object would give
  // "bank" below.
  config["methods"]["efectivo"] = "bank";
  EXPECT_EQ(default_config("pgc_pymes")["methods"]["efectivo"], "cash");
  const json generic = default_config("generic");
  EXPECT_EQ(generic["posting"]["result"], "3100");
  EXPECT_EQ(generic["posting"]["opening_plug"], "3100");
  EXPECT_EQ(generic["party_subaccounts"], false);
}

class NormaliseKeyTest : public qv::testing::IsolatedTest {};

TEST_F(NormaliseKeyTest, FoldsLikePythonUnicodedata) {
  // The inputs cover runs of white space, accents, compatibility characters, a dotted capital I,
  // Greek with a final sigma and the empty string. For example, the í of "Asesoría" decomposes
  // into an i and a combining accent, the accent is dropped, and the result is "asesoria".
  const std::vector<std::string> inputs = {"  Comisiones   Bancarias ",
                                           "Asesoría",
                                           "Metálico",
                                           "MERCADERÍAS",
                                           "a\tb",
                                           "ﬁ Ǆ ½",
                                           "İstanbul",
                                           "ΣΊΣΥΦΟΣ",
                                           "x\u00a0\u2003y",
                                           ""};
  const auto script = root() / "fold.py";
  // The reference decomposes with NFKD, drops combining marks, lower-cases and joins the words
  // with single spaces; normalise_key has to give the same text.
  qv::testing::write_file(
      script,
      "import sys, json, unicodedata\n"
      "def fold(t):\n"
      "    t = ''.join(c for c in unicodedata.normalize('NFKD', t) if unicodedata.combining(c) "
      "== 0)\n"
      "    return ' '.join(t.lower().split())\n"
      "print(json.dumps([fold(t) for t in json.load(sys.stdin)]))\n");
  qv::testing::write_file(root() / "in.json", json(inputs).dump());
  const auto result = qv::testing::run_command("/usr/bin/python3 " + script.string() + " < " +
                                               (root() / "in.json").string());
  ASSERT_EQ(result.status, 0);
  // json.dumps escapes non-ASCII characters by default, so the reply parses the same whatever the
  // output encoding.
  const json expected = json::parse(result.output);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(normalise_key(inputs[i]), expected[i].get<std::string>()) << inputs[i];
  }
}

}  // namespace
}  // namespace qv::config
