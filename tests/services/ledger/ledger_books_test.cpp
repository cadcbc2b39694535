/*
 * Exercises the upkeep of a ledger book through the ledger service: opening it, its configuration,
 * its chart of accounts, manual entries and reversals, the lock date and the opening balances.
 * Each test activates the books it needs, calls the service and checks the JSON answer, then often
 * reads the tables or the book again to see what was stored. Refusals come back as ok false with a
 * reason, and the tables of refusals also fix which check wins when several would fail. Some
 * states, such as closed years, are written straight into the database with SQL before the call
 * under test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/chart_templates.h"
#include "ledger_test_support.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_service.h"

namespace qv::services {
namespace {

using testing::ISSUER;
using testing::OTHER;
using testing::same_json;

class LedgerBooksTest : public testing::LedgerTest {};

TEST_F(LedgerBooksTest, ActivationRefusesInOrderAndNormalisesWhatItStores) {
  // The first row has both a blank issuer and a bad date, and must name the issuer. The last shows
  // that template names are matched by case: PGC_PYMES is refused although pgc_pymes exists.
  const struct {
    const char* nif;
    const char* start;
    const char* chart;
    const char* reason;
  } refusals[] = {{"   ", "nonsense", "", "no_issuer"},
                  {ISSUER, "", "", "bad_date"},
                  {ISSUER, "2024-02-30", "", "bad_date"},
                  {ISSUER, "2024-01-01", "PGC_PYMES", "bad_template"}};
  for (const auto& row : refusals) {
    EXPECT_EQ(ledger().activate(row.nif, row.start, row.chart),
              json({{"ok", false}, {"reason", row.reason}}));
  }
  EXPECT_EQ(count("ledger_books"), 0);

  // Every argument here needs tidying: the NIF is trimmed and put in capitals, the compact date
  // gains its dashes, the empty template is chosen from the country, and the currency is trimmed
  // and put in capitals.
  const json spanish = ledger().activate(" b12345678 ", "20240101", "", "ESP", " usd ");
  ASSERT_TRUE(spanish["ok"].get<bool>());
  EXPECT_EQ(spanish["book"]["issuer_nif"], ISSUER);
  EXPECT_EQ(spanish["book"]["template"], "pgc_pymes");
  EXPECT_EQ(spanish["book"]["start_date"], "2024-01-01");
  EXPECT_EQ(spanish["book"]["currency"], "USD");
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_accounts WHERE issuer_nif = ?", {ISSUER}), 157);
  // A country other than Spain gets the generic chart, named in the language asked for. The word
  // euros is no currency code, so the book falls back to EUR.
  const json german = ledger().activate(OTHER, "2024-01-01", "", "DEU", "euros", "de");
  EXPECT_EQ(german["book"]["template"], "generic");
  EXPECT_EQ(german["book"]["currency"], "EUR");
  EXPECT_EQ(
      value("SELECT name FROM ledger_accounts WHERE issuer_nif = ? AND code = '1000'", {OTHER}),
      "Kasse");
  EXPECT_EQ(ledger().activate(ISSUER, "2024-01-01"),
            json({{"ok", false}, {"reason", "book_exists"}}));
  EXPECT_EQ(count("ledger_books"), 2);
  // A blank currency also becomes EUR. The short NIF is accepted, so activation doesn't check the
  // form of the number.
  EXPECT_EQ(ledger().activate("B3", "2024-01-01", "", "", "  ")["book"]["currency"], "EUR");
}

TEST_F(LedgerBooksTest, ActivationTakesOverEditedExportAccountsOnPgcBooksOnly) {
  // One case of each kind: a plain code, a code to be trimmed, a value that is not text, and a
  // rate with an empty account. The last two must not reach the book: output_vat keeps 477 and the
  // 10 % entry disappears.
  const json export_config = {{"customers", "430"},
                              {"bank", " 5721 "},
                              {"vat", 0},
                              {"sales_by_rate", {{"21", "7001"}, {"10", ""}}}};
  const json book =
      ledger().activate(ISSUER, "2024-01-01", "pgc_pymes", "", "EUR", "es", export_config)["book"];
  EXPECT_EQ(book["config"]["posting"]["customers"], "430");
  EXPECT_EQ(book["config"]["posting"]["bank"], "5721");
  EXPECT_EQ(book["config"]["posting"]["output_vat"], "477");
  EXPECT_EQ(book["config"]["sales_by_rate"], json({{"21", "7001"}}));
  // Taking over a code is not enough, since the postings need the account itself. So 5721 and 7001
  // must be in the chart, with a proper name and not just their code.
  EXPECT_EQ(
      value("SELECT name FROM ledger_accounts WHERE issuer_nif = ? AND code = '5721'", {ISSUER}),
      "Bancos e instituciones de crédito c/c vista, euros");
  EXPECT_EQ(
      value("SELECT name FROM ledger_accounts WHERE issuer_nif = ? AND code = '7001'", {ISSUER}),
      "Ventas de mercaderías");
  // The same export accounts are passed to a generic book, whose configuration must still equal
  // the template's defaults.
  const json generic =
      ledger().activate(OTHER, "2024-01-01", "generic", "", "EUR", "en", export_config)["book"];
  EXPECT_TRUE(same_json(generic["config"], config::default_config("generic")));
}

// Hooks run first, then the listers of the sources in the order of registration, and all of it
// stands or falls together with the new book.
TEST_F(LedgerBooksTest, ActivationRunsHooksThenQueuesTheBackfillOrAtAnErrorNothing) {
  std::vector<std::string> calls;
  ledger().add_activation_hook([&](utils::sqlite::Connection&, const std::string& nif, bool claim) {
    calls.push_back("hook " + nif + (claim ? " claim" : ""));
  });
  ledger().register_source(
      "invoice", [](LedgerService&, utils::sqlite::Connection&, int64_t) { return std::nullopt; },
      [&](utils::sqlite::Connection&, const json& book) {
        calls.push_back("list " + book["issuer_nif"].get<std::string>());
        return std::vector<int64_t>{3, 1, 3};
      });
  ledger().register_source(
      "payment", [](LedgerService&, utils::sqlite::Connection&, int64_t) { return std::nullopt; },
      [&](utils::sqlite::Connection&, const json&) -> std::vector<int64_t> {
        // In the first activation two calls have been recorded by now, the hook and the invoice
        // lister, so this returns an id. In the second there are four, and it throws.
        if (calls.size() > 2) throw std::runtime_error("lister broke");
        return {1};
      });
  // The answer counts the ids as listed, three invoices and one payment. The queue holds one row
  // per document, so the repeated invoice 3 leaves three rows and keeps its first place, ahead of
  // invoice 1.
  EXPECT_EQ(ledger().activate(ISSUER, "2024-01-01", "", "", "EUR", "es", nullptr, true)["queued"],
            4);
  EXPECT_EQ(calls, (std::vector<std::string>{"hook B12345678 claim", "list B12345678"}));
  EXPECT_EQ(json(rows("SELECT source_type, source_id FROM ledger_queue ORDER BY rowid")),
            json::parse(
                R"([{"source_type":"invoice","source_id":3},{"source_type":"invoice","source_id":1},
                            {"source_type":"payment","source_id":1}])"));
  // The lister fails after the hook has run, and the error reaches the caller. The book and its
  // accounts must be gone again, and the queue must still hold just the rows of the first
  // activation.
  EXPECT_THROW(ledger().activate(OTHER, "2024-01-01"), std::runtime_error);
  EXPECT_TRUE(ledger().get_book(OTHER).is_null());
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_accounts WHERE issuer_nif = ?", {OTHER}), 0);
  EXPECT_EQ(count("ledger_queue"), 3);
}

TEST_F(LedgerBooksTest, SaveConfigMergesValidatesAndStoresTheCleanForm) {
  activate();
  // Puts in what a caller could not save this way: an empty posting role, a closed year and a
  // method name with spaces and a capital. The next successful save has to fill the role, keep the
  // year and tidy the name.
  exec(
      "UPDATE ledger_books SET config_json = json_set(config_json, "
      "'$.posting.output_vat_self_assessed', '', "
      "'$.closed_years', json('{\"2023\": {}}'), '$.methods.\" Efectivo \"', 'cash')");
  // One bad account refuses the whole save. The second call repeats it with 5720, an account that
  // can take postings.
  json saved =
      ledger().save_config(ISSUER, {{"posting", {{"bank", "572"}}},
                                    {"categories", {{"Comisiones  BANCARIAS", "626"}, {"x", ""}}},
                                    {"digits", " 8 "},
                                    {"party_subaccounts", "no"},
                                    {"closed_years", json::object()},
                                    {"opening", {1}},
                                    {"unknown", 1}});
  EXPECT_EQ(saved["ok"], false);
  EXPECT_EQ(saved["errors"], json({{"posting.bank", "bad_account"}}));  // 572 has children
  saved =
      ledger().save_config(ISSUER, {{"posting", {{"bank", "5720"}}},
                                    {"categories", {{"Comisiones  BANCARIAS", "626"}, {"x", ""}}},
                                    {"digits", " 8 "},
                                    {"party_subaccounts", "no"},
                                    {"closed_years", json::object()},
                                    {"unknown", 1}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  // What the clean form means: category names in lower case with single spaces, entries without an
  // account dropped, digits as a number, and unknown keys left out. The text "no" doesn't switch
  // party_subaccounts off, and the caller's empty closed_years doesn't erase 2023.
  const json config = saved["book"]["config"];
  EXPECT_EQ(config["posting"]["output_vat_self_assessed"], "477");
  EXPECT_EQ(config["posting"].size(), config::POSTING_ROLES.size());
  EXPECT_EQ(config["categories"], json({{"comisiones bancarias", "626"}}));
  EXPECT_EQ(config["methods"]["efectivo"], "cash");
  EXPECT_EQ(config["digits"], 8);
  EXPECT_EQ(config["party_subaccounts"], true);
  EXPECT_EQ(config["closed_years"], json({{"2023", json::object()}}));
  EXPECT_FALSE(config.contains("unknown"));
  EXPECT_FALSE(config.contains("opening"));

  // Zero is allowed although 5 is too small, and 13 is too large. The text 8.5 is refused, but the
  // number 12.7 is cut to 12. That pair must stay last, because the check after the loop reads the
  // value it stored.
  for (const auto& [digits, error] : {std::pair<json, bool>{0, false},
                                      {5, true},
                                      {13, true},
                                      {"abc", true},
                                      {"8.5", true},
                                      {12.7, false}}) {
    const json answer = ledger().save_config(ISSUER, {{"digits", digits}});
    EXPECT_EQ(answer["ok"], !error) << digits.dump();
  }
  EXPECT_EQ(ledger().get_book(ISSUER)["config"]["digits"], 12);
  // All faults come back together, each under its path in the configuration, with the method name
  // as the caller typed it.
  const json many = ledger().save_config(ISSUER, {{"posting", {{"cash", "57"}}},
                                                  {"vat_by_rate", {{"21", "999"}}},
                                                  {"methods", {{"Tarjeta", "card"}}},
                                                  {"digits", 3}});
  EXPECT_EQ(many["errors"], json({{"posting.cash", "bad_account"},
                                  {"vat_by_rate.21", "bad_account"},
                                  {"methods.Tarjeta", "bad_role"},
                                  {"digits", "digits_range"}}));
  EXPECT_EQ(ledger().save_config(OTHER, json::object()),
            json({{"ok", false}, {"reason", "no_book"}}));
  // A section that is not an object is treated as a mistake in the call, so it throws and gives no
  // answer with a reason.
  EXPECT_THROW(ledger().save_config(ISSUER, {{"posting", "430"}}), std::invalid_argument);
}

TEST_F(LedgerBooksTest, ChartMaintenanceGuardsCodesSystemAccountsAndUsedAccounts) {
  activate();
  // The code is checked before the name, as the row with both wrong shows. The last two rows try
  // to make system accounts unpostable or inactive, where 0 counts as false.
  const struct {
    json data;
    const char* reason;
  } refusals[] = {{{{"code", "abcdefghij0123456789X"}, {"name", "n"}}, "bad_code"},
                  {{{"code", ".1"}, {"name", "n"}}, "bad_code"},
                  {{{"code", "1 2"}, {"name", "n"}}, "bad_code"},
                  {{{"code", "1 2"}, {"name", " "}}, "bad_code"},
                  {{{"code", "1"}, {"name", " "}}, "name_required"},
                  {{{"code", "9"}, {"name", "n"}, {"type", ""}}, "bad_type"},
                  {{{"code", "430"}, {"name", "n"}, {"postable", false}}, "system_account"},
                  {{{"code", "477"}, {"name", "n"}, {"active", 0}}, "system_account"}};
  for (const auto& row : refusals) {
    EXPECT_EQ(ledger().save_account(ISSUER, row.data),
              json({{"ok", false}, {"reason", row.reason}}))
        << row.data.dump();
  }
  // The refused save also carried a new name, and none of it may have been stored.
  EXPECT_EQ(value("SELECT name FROM ledger_accounts WHERE code = '430'"), "Clientes");
  // This is still 21 characters long after trimming, like the first refused code. Dots and dashes
  // are not the cause, as A1.b-2 below is accepted.
  json made = ledger().save_account(ISSUER, {{"code", " abcdefghij012345678.-"}, {"name", "x"}});
  EXPECT_EQ(made["reason"], "bad_code");
  made = ledger().save_account(ISSUER,
                               {{"code", " A1.b-2 "}, {"name", "Letters"}, {"section", nullptr}});
  EXPECT_EQ(made["account"]["code"], "A1.b-2");
  EXPECT_EQ(made["account"]["section"], "");
  // With only a code and a name given, the type and section follow from the code, here those of a
  // customer account.
  made = ledger().save_account(ISSUER, {{"code", "4301"}, {"name", "Sub"}});
  EXPECT_EQ(made["account"]["type"], "asset");
  EXPECT_EQ(made["account"]["section"], "bs_receivables");
  EXPECT_EQ(made["account"]["postable"], true);
  EXPECT_EQ(made["account"]["system"], false);

  // From here on 4301 has a posting. It can then be made inactive, but it can't be deleted or
  // closed to postings, since its line in the books still refers to it.
  ASSERT_TRUE(ledger()
                  .create_manual_entry(ISSUER, "2024-02-01", "",
                                       {{{"account", "4301"}, {"debit", 1}},
                                        {{"account", "705"}, {"credit", 1}}})["ok"]
                  .get<bool>());
  EXPECT_EQ(ledger().save_account(
                ISSUER, {{"code", "4301"}, {"name", "Sub"}, {"postable", false}})["reason"],
            "account_in_use");
  EXPECT_EQ(
      ledger().save_account(ISSUER, {{"code", "4301"}, {"name", "Sub"}, {"active", false}})["ok"],
      true);
  EXPECT_EQ(ledger().delete_account(ISSUER, "4301")["reason"], "account_in_use");
  EXPECT_EQ(ledger().delete_account(ISSUER, "nope")["reason"], "not_found");
  EXPECT_EQ(ledger().delete_account(ISSUER, "430")["reason"], "system_account");
  EXPECT_EQ(ledger().delete_account(ISSUER, "626")["reason"], "system_account");  // a category
  EXPECT_EQ(ledger().delete_account(ISSUER, "A1.b-2"), json({{"ok", true}}));
  EXPECT_EQ(ledger().list_accounts(OTHER), json({{"ok", false}, {"reason", "no_book"}}));

  // ensure_account returns an account that exists unchanged, so 4301 stays inactive. A missing one
  // is created and named after the account its code falls under, or after the code itself when
  // there is none, as with Z9. It needs no book: the other issuer has none here.
  utils::sqlite::Connection c = conn();
  EXPECT_EQ(ledger().ensure_account(c, ISSUER, "4300012")["name"], "Clientes");
  EXPECT_EQ(ledger().ensure_account(c, ISSUER, "4301")["active"], false);         // left as it is
  EXPECT_EQ(ledger().ensure_account(c, OTHER, "2500")["section"], "bs_lt_debt");  // generic rules
  EXPECT_EQ(ledger().ensure_account(c, OTHER, "Z9")["name"], "Z9");
}

TEST_F(LedgerBooksTest, ManualEntriesAndReversalsKeepTheOpenPeriod) {
  activate();
  exec("UPDATE ledger_books SET lock_date = '2024-03-31'");
  // The comma is read as a decimal sign, so 100,5 is 10050 cents and matches the credit. The third
  // line has no amount and is dropped, which is why the stored entry has two lines. The unknown
  // key x is ignored.
  const json good = {
      {{"account", " 430 "}, {"debit", "100,5"}, {"memo", "m"}, {"party_nif", "P"}, {"x", 1}},
      {{"account", "705"}, {"credit", 100.5}},
      {{"account", "700"}, {"debit", ""}, {"credit", 0}}};
  // The date is checked first, then each line, then the number of lines and last the balance.
  // Three rows have a single line but are refused for its content, not for being too few. The lock
  // includes its own day: 2024-03-31 is refused and 2024-04-01 is open. Unequal sums are reported
  // in cents.
  const struct {
    json date;
    json lines;
    json answer;
  } refusals[] = {{"", good, {{"ok", false}, {"reason", "bad_date"}, {"value", ""}}},
                  {"2023-12-31", good, {{"ok", false}, {"reason", "before_start"}}},
                  {"2024-03-31", good, {{"ok", false}, {"reason", "period_locked"}}},
                  {"2024-04-01",
                   {{{"account", "430"}, {"debit", "x"}}},
                   {{"ok", false}, {"reason", "bad_amount"}, {"value", "x"}}},
                  {"2024-04-01",
                   {{{"account", "430"}, {"debit", 1}, {"credit", 1}}},
                   {{"ok", false}, {"reason", "bad_line"}}},
                  {"2024-04-01",
                   {{{"account", "430"}, {"credit", -1}}},
                   {{"ok", false}, {"reason", "bad_line"}}},
                  {"2024-04-01", json::array(), {{"ok", false}, {"reason", "too_few_lines"}}},
                  {"2024-04-01",
                   {{{"account", "430"}, {"debit", 100}}, {{"account", "705"}, {"credit", 99.99}}},
                   {{"ok", false}, {"reason", "unbalanced"}, {"debit", 10000}, {"credit", 9999}}}};
  for (const auto& row : refusals) {
    EXPECT_EQ(ledger().create_manual_entry(ISSUER, row.date, "d", row.lines), row.answer)
        << row.date;
  }
  EXPECT_EQ(count("ledger_entries"), 0);
  EXPECT_EQ(ledger().create_manual_entry(OTHER, "2024-04-01", "", good),
            json({{"ok", false}, {"reason", "no_book"}}));

  const json made =
      ledger().create_manual_entry(ISSUER, "2024-04-01T09:00:00", "  Ajuste ", good, "Ana");
  ASSERT_EQ(made["ok"], true) << made.dump();
  const json entry = made["entry"];
  EXPECT_EQ(entry["entry_date"], "2024-04-01");
  EXPECT_EQ(entry["description"], "Ajuste");
  EXPECT_EQ(entry["source_type"], "manual");
  EXPECT_EQ(entry["source_id"], 0);
  EXPECT_EQ(entry["fingerprint"], "");
  EXPECT_EQ(entry["created_by"], "Ana");
  ASSERT_EQ(entry["lines"].size(), 2u);
  EXPECT_EQ(entry["lines"][0]["account_code"], "430");
  EXPECT_EQ(entry["lines"][0]["debit_cents"], 10050);
  EXPECT_EQ(entry["lines"][0]["memo"], "m");
  EXPECT_EQ(entry["lines"][0]["party_nif"], "P");
  const int64_t id = entry["id"].get<int64_t>();

  // The reversal's date goes through the same checks as that of a new entry, so neither a locked
  // day nor one missing from the calendar is accepted.
  EXPECT_EQ(ledger().reverse_entry(ISSUER, id, "2024-03-31")["reason"], "period_locked");
  EXPECT_EQ(ledger().reverse_entry(ISSUER, id, "2024-02-30"),
            json({{"ok", false}, {"reason", "bad_date"}}));
  EXPECT_EQ(ledger().reverse_entry(ISSUER, 0)["reason"], "not_found");
  EXPECT_EQ(ledger().reverse_entry(OTHER, id)["reason"], "no_book");
  const json reversal = ledger().reverse_entry(ISSUER, id, "2024-01-05", "Bea");
  EXPECT_EQ(reversal["reason"], "period_locked");
  // The reversal swaps the sides, so the debit of 10050 on account 430 becomes a credit. After it
  // neither of the two entries can be reversed again, which keeps the pair cancelling out.
  const json reversed = ledger().reverse_entry(ISSUER, id, "2024-04-01", "Bea");
  ASSERT_EQ(reversed["ok"], true) << reversed.dump();
  EXPECT_EQ(reversed["entry"]["kind"], "reversal");
  EXPECT_EQ(reversed["entry"]["reverses_entry_id"], id);
  EXPECT_EQ(reversed["entry"]["lines"][0]["credit_cents"], 10050);
  EXPECT_EQ(ledger().reverse_entry(ISSUER, id, "2024-05-01")["reason"], "already_reversed");
  EXPECT_EQ(ledger().reverse_entry(ISSUER, reversed["entry"]["id"].get<int64_t>(),
                                   "2024-05-01")["reason"],
            "already_reversed");

  // No date is given, and the entry lies in the future. The reversal takes the entry's own date,
  // since today's would put it before the entry it cancels.
  const json future = ledger().create_manual_entry(ISSUER, "2999-01-01", "", good)["entry"];
  EXPECT_EQ(ledger().reverse_entry(ISSUER, future["id"].get<int64_t>())["entry"]["entry_date"],
            "2999-01-01");
  // Written directly because only the source type matters here: an entry that belongs to a
  // document can't be reversed by hand.
  exec(
      "INSERT INTO ledger_entries (issuer_nif, entry_date, source_type, source_id) VALUES (?, "
      "'2024-05-01', "
      "'opening', 1)",
      {ISSUER});
  EXPECT_EQ(ledger().reverse_entry(
                ISSUER, value("SELECT MAX(id) FROM ledger_entries").get<int64_t>())["reason"],
            "document_entry");
}

TEST_F(LedgerBooksTest, LockDateRefusesBeforeTheLatestClosedYear) {
  activate();
  // The date is checked before the book, so an issuer without a book still gets bad_date. An empty
  // date is valid, as it removes the lock, and so the call with an empty issuer gets as far as
  // no_book.
  EXPECT_EQ(ledger().set_lock_date(OTHER, "2024-02-30"),
            json({{"ok", false}, {"reason", "bad_date"}}));
  EXPECT_EQ(ledger().set_lock_date(OTHER, "2024-02-01"),
            json({{"ok", false}, {"reason", "no_book"}}));
  EXPECT_EQ(ledger().set_lock_date("", ""), json({{"ok", false}, {"reason", "no_book"}}));
  EXPECT_EQ(ledger().set_lock_date(ISSUER, "2024-03-31T10:00:00")["book"]["lock_date"],
            "2024-03-31");
  EXPECT_EQ(ledger().set_lock_date(ISSUER, "")["book"]["lock_date"], "");
  // With 2023 and 2024 closed the later year counts, so the lock may not fall before 2024-12-31 or
  // be removed. Otherwise entries could again be dated in a closed year.
  exec(
      "UPDATE ledger_books SET config_json = json_set(config_json, '$.closed_years', "
      "json('{\"2023\": {}, \"2024\": {\"entry_id\": 1}}'))");
  for (const auto& [date, ok] :
       {std::pair{"2024-12-31", true}, {"2025-01-10", true}, {"2024-12-30", false}, {"", false}}) {
    const json answer = ledger().set_lock_date(ISSUER, date);
    EXPECT_EQ(answer["ok"], ok) << date;
    if (!ok) {
      EXPECT_EQ(answer, json({{"ok", false}, {"reason", "year_closed"}, {"year", "2024"}}));
    }
  }
  // Saving the lock date must leave the record of the closed year whole, including the id of its
  // entry.
  EXPECT_EQ(ledger().get_book(ISSUER)["config"]["closed_years"]["2024"]["entry_id"], 1);
}

TEST_F(LedgerBooksTest, OpeningBalancesAreStoredAndPostedAsTheOpeningEntry) {
  // The poster is registered before any balances are saved, since without it the ledger has
  // nothing that turns them into an entry. The book's id serves as the source id of that entry.
  ledger().register_source(std::string(SOURCE_OPENING), post_opening);
  const int64_t book = activate()["id"].get<int64_t>();
  // The lines are not even a list, yet the answer is no_book, so the book is looked up before the
  // lines are read.
  EXPECT_EQ(ledger().save_opening_balances(OTHER, "not lines"),
            json({{"ok", false}, {"reason", "no_book"}}));
  // Amounts and the number of lines are checked before the accounts: a single line on 572 is
  // too_few_lines, and only with a second, balancing line does it become not_postable. The account
  // in the answer is the trimmed code.
  const struct {
    json lines;
    bool plug;
    json answer;
  } refusals[] = {
      {{{{"account", "100"}, {"debit", "abc"}}},
       false,
       {{"ok", false}, {"reason", "bad_amount"}, {"value", "abc"}}},
      {{{{"account", "100"}, {"debit", -1}}}, false, {{"ok", false}, {"reason", "bad_line"}}},
      {{{{"account", "100"}, {"debit", 1}, {"credit", 1}}},
       false,
       {{"ok", false}, {"reason", "bad_line"}}},
      {{{{"account", "572"}, {"debit", 1}}}, false, {{"ok", false}, {"reason", "too_few_lines"}}},
      {{{{"account", "5720"}, {"debit", "100.00"}}, {{"account", "100"}, {"credit", 60}}},
       false,
       {{"ok", false}, {"reason", "unbalanced"}, {"debit", 10000}, {"credit", 6000}}},
      {{{{"account", "572"}, {"debit", 1}}, {{"account", "100"}, {"credit", 1}}},
       false,
       {{"ok", false}, {"reason", "not_postable"}, {"account", "572"}}},
      {{{{"account", " 999 "}, {"debit", 1}}, {{"account", "100"}, {"credit", 1}}},
       false,
       {{"ok", false}, {"reason", "unknown_account"}, {"account", "999"}}}};
  for (const auto& row : refusals) {
    EXPECT_EQ(ledger().save_opening_balances(ISSUER, row.lines, row.plug), row.answer)
        << row.lines.dump();
  }
  EXPECT_FALSE(ledger().get_book(ISSUER)["config"].contains("opening"));

  // The amount 0,125 rounds up to 13 cents and 0.12 is 12. As the plug is switched on, the missing
  // cent goes to account 120 as a credit and no unbalanced refusal follows. The line without an
  // amount is dropped, and the party's NIF keeps its trailing space.
  const json lines = {{{"account", " 5720 "}, {"debit", "0,125"}, {"party_nif", "P "}},
                      {{"account", "100"}, {"credit", ""}},
                      {{"account", "100"}, {"credit", 0.12}}};
  json saved = ledger().save_opening_balances(ISSUER, lines, true);
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_TRUE(same_json(
      saved["book"]["config"]["opening"],
      json::parse(R"([{"account":"5720","debit":13,"credit":0,"party_nif":"P ","party_name":""},
                            {"account":"100","debit":0,"credit":12,"party_nif":"","party_name":""},
                            {"account":"120","debit":0,"credit":1}])")));
  const json entry = active("opening", book);
  EXPECT_EQ(entry["description"], "Asiento de apertura");
  EXPECT_EQ(entry["source_ref"], "APERTURA");
  EXPECT_EQ(entry["entry_date"], "2024-01-01");
  ledger().save_opening_balances(ISSUER, lines, true);
  EXPECT_EQ(count("ledger_entries"), 1);  // the same lines leave the entry alone

  // The posted entry now lies in a locked period and can't be changed in place. Saving other lines
  // adds two entries on 2024-07-01, the first open day: one that cancels the old opening and an
  // adjustment with the new one.
  exec("UPDATE ledger_books SET lock_date = '2024-06-30'");
  json changed = lines;
  changed[0]["debit"] = "0.14";
  ASSERT_EQ(ledger().save_opening_balances(ISSUER, changed, true)["ok"], true);
  const auto dates = rows("SELECT kind, entry_date FROM ledger_entries ORDER BY id");
  ASSERT_EQ(dates.size(), 3u);
  EXPECT_EQ(dates[1]["entry_date"], "2024-07-01");
  EXPECT_EQ(dates[2]["kind"], "adjustment");
  EXPECT_EQ(dates[2]["entry_date"], "2024-07-01");

  // A line of zero is dropped, which leaves no lines at all. That is accepted as clearing the
  // opening, unlike a single line with an amount, and the active entry goes away with it.
  ASSERT_EQ(ledger().save_opening_balances(ISSUER, {{{"account", "100"}, {"debit", 0}}})["ok"],
            true);
  EXPECT_TRUE(active("opening", book).is_null());
  EXPECT_EQ(ledger().get_book(ISSUER)["config"]["opening"], json::array());
}

}  // namespace
}  // namespace qv::services
