// The ledger's statements: profit and loss by template section and the balance sheet at a
// date, each with its printable table.
#include <algorithm>
#include <span>

#include "config/chart_templates.h"
#include "services/ledger/ledger_report_service.h"

namespace qv::services {

namespace {

// These two types make up the result; accounts of any other type belong to the balance sheet. The
// year end keeps the same pair for the accounts it closes, and both must agree.
constexpr std::array<std::string_view, 2> PL_TYPES = {"income", "expense"};
// The leading entries of PL_SECTIONS that add up to the operating result. This ties the code to
// the order of that list: a section inserted among the first eight pushes another one out of the
// subtotal.
constexpr size_t OPERATING_COUNT = 8;

bool listed(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The section for an account whose own section is not on the balance sheet. Assets and
// unrecognised types share the last answer. Each name returned must exist in BS_SECTIONS, because
// balance_cents uses the section it looks up here without a further check.
std::string fallback_section(const std::string& type) {
  if (type == "liability") return "bs_payables";
  if (type == "equity") return "bs_own_funds";
  return "bs_receivables";
}

// An empty style marks a plain account line; the statements also use "section" and "total".
ReportRow row(json cells, std::string style = "") { return {std::move(cells), std::move(style)}; }

// Both statements share these three columns, so each row they build must have three cells in this
// order. The widths add up to 100.
std::vector<ReportColumn> statement_columns(std::string_view lang) {
  return {{ledger_label("account", lang), "text", 14},
          {ledger_label("concept", lang), "text", 66},
          {ledger_label("amount", lang), "money", 20}};
}

}  // namespace

// --- profit and loss ---

json LedgerReportService::profit_and_loss(const std::string& issuer_nif, const json& date_from,
                                          const json& date_to) {
  // Sums each account over the period, groups the accounts by section and adds the sections up.
  // Amounts are credit minus debit throughout, so income is positive and costs are negative, and
  // every total is a plain addition.
  return reported([&]() -> json {
    const json book = ready(issuer_nif);
    const Period p = period(date_from, date_to);
    struct Read {
      Sums sums;
      std::map<std::string, json> chart;
    };
    const Read read = in_read([&](Connection& conn) {
      return Read{sums(conn, issuer_nif, p.start, p.end, "", true), accounts(conn, issuer_nif)};
    });
    const config::ChartTemplate& chart = config::get_template(ledger_text(book["template"]));
    struct Section {
      int64_t amount = 0;
      json accounts = json::array();
    };
    std::map<std::string, Section> sections;
    for (const auto& [code, sides] : read.sums) {
      const Described d = describe(book, read.chart, code);
      if (!listed(PL_TYPES, d.type)) continue;
      // The pair holds debit first and credit second. Sales credited with 1000.00 give 100000
      // cents and costs debited with 600.00 give -60000, which leaves a result of 40000.
      const int64_t amount = sides.second - sides.first;
      if (amount == 0) continue;
      std::string key = d.section;
      // An account whose section is not a profit and loss section still has to count, so it goes
      // to the "other" section of its type. Dropping it would make the result wrong.
      if (!listed(config::PL_SECTIONS, key)) {
        key = d.type == "income" ? "pl_other_income" : "pl_other_opex";
      }
      Section& s = sections[key];
      s.amount += amount;
      s.accounts.push_back({{"code", code}, {"name", d.name}, {"amount", euros(amount)}});
    }
    int64_t operating = 0;
    int64_t financial = 0;
    json shown = json::array();
    // Walks the configured list rather than the map, whose keys are in alphabetical order; the
    // list's order is the statement's order, and the operating subtotal depends on the position.
    for (size_t i = 0; i < config::PL_SECTIONS.size(); ++i) {
      const std::string key(config::PL_SECTIONS[i]);
      const Section& s = sections[key];
      if (i < OPERATING_COUNT) operating += s.amount;
      if (key == "pl_financial_income" || key == "pl_financial_expense") financial += s.amount;
      const bool named = std::any_of(chart.section_prefixes.begin(), chart.section_prefixes.end(),
                                     [&](const auto& entry) { return entry.first == key; });
      // A section the template names is shown even at zero. So is one whose accounts cancel out,
      // such as 50 and -50: its amount is 0 but it has accounts to list.
      if (s.amount == 0 && s.accounts.empty() && !named) continue;
      shown.push_back({{"key", key}, {"amount", euros(s.amount)}, {"accounts", s.accounts}});
    }
    // The tax is already signed, so a charge is negative and is added, not subtracted: 380 before
    // tax and a tax of -95 give a result of 285.
    const int64_t tax = sections["pl_income_tax"].amount;
    return json{{"ok", true},
                {"sections", std::move(shown)},
                {"totals",
                 {{"pl_operating", euros(operating)},
                  {"pl_financial", euros(financial)},
                  {"pl_before_tax", euros(operating + financial)},
                  {"pl_income_tax", euros(tax)},
                  {"pl_result", euros(operating + financial + tax)}}},
                {"queued", store_.queue_size()}};
  });
}

// Lays out the answer of profit_and_loss without recalculating anything. A first pass finds where
// each subtotal belongs, and a second one writes the rows.
ReportTable LedgerReportService::table_profit_loss(const json& data, std::string_view lang) {
  ReportTable table;
  table.columns = statement_columns(lang);
  const json& totals = data["totals"];
  const auto total_row = [&](const char* key) {
    return row(json::array({"", ledger_label(key, lang), totals[key]}), "total");
  };
  // Each subtotal follows the last section of its group that the report shows, so a book whose
  // template names no disposals still prints its operating result.
  std::string last_operating;
  std::string last_financial;
  for (const json& section : data["sections"]) {
    const std::string key = section["key"];
    const auto at = std::find(config::PL_SECTIONS.begin(), config::PL_SECTIONS.end(), key);
    const size_t index = static_cast<size_t>(at - config::PL_SECTIONS.begin());
    // The same position test as in profit_and_loss, so the subtotal lands after the sections it
    // was added up from. Later sections overwrite earlier ones, which leaves the last.
    if (index < OPERATING_COUNT) last_operating = key;
    if (key == "pl_financial_income" || key == "pl_financial_expense") last_financial = key;
  }
  for (const json& section : data["sections"]) {
    const std::string key = section["key"];
    table.rows.push_back(
        row(json::array({"", ledger_label(key, lang), section["amount"]}), "section"));
    for (const json& a : section["accounts"]) {
      table.rows.push_back(row(json::array({a["code"], a["name"], a["amount"]})));
    }
    // If the report shows no section of a group, the remembered key stays empty, matches nothing
    // and the subtotal is left out.
    if (key == last_operating) table.rows.push_back(total_row("pl_operating"));
    if (key == last_financial) table.rows.push_back(total_row("pl_financial"));
  }
  // These two totals do not hang on any section, so they print even for a period without entries.
  table.rows.push_back(total_row("pl_before_tax"));
  table.rows.push_back(total_row("pl_result"));
  return table;
}

// --- balance sheet ---

int64_t LedgerReportService::BalanceCents::total(std::string_view key) const {
  // An unknown name falls through to 0 instead of failing, so callers must spell the keys as
  // balance_cents writes them.
  for (const auto& [name, value] : totals) {
    if (name == key) return value;
  }
  return 0;
}

// Shared by balance_sheet and integrity_check, so the printed statement and the check rest on the
// same arithmetic. It reads on the caller's connection and takes balances from the beginning of
// the book up to the date, since a balance sheet shows accumulated positions.
LedgerReportService::BalanceCents LedgerReportService::balance_cents(
    Connection& conn, const json& book, const std::string& as_of) const {
  const std::string issuer = ledger_text(book["issuer_nif"]);
  const Sums all = sums(conn, issuer, "", as_of);
  const auto chart = accounts(conn, issuer);
  BalanceCents out;
  // Every section is created first, at zero and in the configured order; the loop below then just
  // looks sections up.
  for (const config::SectionType& s : config::BS_SECTIONS) {
    out.sections.push_back({std::string(s.section), std::string(s.type)});
  }
  for (const auto& [code, sides] : all) {
    const Described d = describe(book, chart, code);
    if (listed(PL_TYPES, d.type)) {
      // Income and expenses have no section of their own here; their net is carried as the result.
      // Closing a year brings these accounts to zero and moves the net to the result account, so a
      // closed year is not counted twice.
      out.result += sides.second - sides.first;
      continue;
    }
    // Assets grow on the debit side, everything else on the credit side. A balance on the opposite
    // side stays in its section as a negative: an asset debited 100 and credited 300 shows as
    // -200.
    const int64_t amount =
        d.type == "asset" ? sides.first - sides.second : sides.second - sides.first;
    if (amount == 0) continue;
    auto section = std::find_if(out.sections.begin(), out.sections.end(),
                                [&](const auto& s) { return s.key == d.section; });
    if (section == out.sections.end()) {
      const std::string fallback = fallback_section(d.type);
      section = std::find_if(out.sections.begin(), out.sections.end(),
                             [&](const auto& s) { return s.key == fallback; });
    }
    section->amount += amount;
    section->accounts.push_back({code, {d.name, amount}});
  }
  int64_t noncurrent_assets = 0, assets = 0, equity = 0, noncurrent_liabilities = 0,
          liabilities = 0;
  for (const auto& s : out.sections) {
    if (s.type == "asset") assets += s.amount;
    if (s.type == "equity") equity += s.amount;
    if (s.type == "liability") liabilities += s.amount;
    // The noncurrent figures are subsets of the type totals, and the current ones are what
    // remains: assets of 1000 with 700 noncurrent leave 300 current.
    if (listed(config::NONCURRENT_ASSETS, s.key)) noncurrent_assets += s.amount;
    if (listed(config::NONCURRENT_LIABILITIES, s.key)) noncurrent_liabilities += s.amount;
  }
  // Without the result the two sides could not meet. Capital of 1000 and a sale of 200, both paid
  // into the bank, give assets of 1200 against equity of 1000 plus a result of 200.
  equity += out.result;
  // The key names are a contract: total(), the table below and the integrity check look amounts up
  // by them.
  out.totals = {{"bs_noncurrent_assets", noncurrent_assets},
                {"bs_current_assets", assets - noncurrent_assets},
                {"bs_total_assets", assets},
                {"bs_equity", equity},
                {"bs_noncurrent_liabilities", noncurrent_liabilities},
                {"bs_current_liabilities", liabilities - noncurrent_liabilities},
                {"bs_total_equity_liabilities", equity + liabilities}};
  return out;
}

json LedgerReportService::balance_sheet(const std::string& issuer_nif, const json& as_of) {
  return reported([&]() -> json {
    const json book = ready(issuer_nif);
    // Null and an empty string both mean "as of today"; anything else has to pass through
    // iso_date. The date used is returned as as_of, so the caller can see which one applied.
    const bool blank = as_of.is_null() || (as_of.is_string() && as_of.get<std::string>().empty());
    const std::string date = blank ? ledger_now().substr(0, 10) : iso_date(as_of);
    const BalanceCents cents =
        in_read([&](Connection& conn) { return balance_cents(conn, book, date); });
    json sections = json::array();
    for (const auto& s : cents.sections) {
      // A section is left out when nothing was posted to it; one whose accounts cancel to zero
      // still appears.
      if (s.amount == 0 && s.accounts.empty()) continue;
      json accounts_out = json::array();
      for (const auto& [code, named] : s.accounts) {
        accounts_out.push_back(
            {{"code", code}, {"name", named.first}, {"amount", euros(named.second)}});
      }
      sections.push_back({{"key", s.key},
                          {"type", s.type},
                          {"amount", euros(s.amount)},
                          {"accounts", std::move(accounts_out)}});
    }
    json totals = json::object();
    for (const auto& [key, value] : cents.totals) totals[key] = euros(value);
    // The balance test compares cents, before any conversion to euros, so it is exact.
    return json{
        {"ok", true},
        {"as_of", date},
        {"sections", std::move(sections)},
        {"result", euros(cents.result)},
        {"totals", std::move(totals)},
        {"balanced", cents.total("bs_total_assets") == cents.total("bs_total_equity_liabilities")},
        {"queued", store_.queue_size()}};
  });
}

ReportTable LedgerReportService::table_balance_sheet(const json& data, std::string_view lang) {
  ReportTable table;
  table.columns = statement_columns(lang);
  const json& totals = data["totals"];
  // Unlike the profit and loss table, this one prints each total above its sections, as a heading.
  const auto head = [&](const char* key) {
    table.rows.push_back(row(json::array({"", ledger_label(key, lang), totals[key]}), "total"));
  };
  // Prints a heading and then the sections the filter accepts, in the order of the data, each
  // followed by its accounts.
  const auto block = [&](const char* total_key, const auto& wanted, bool with_result) {
    head(total_key);
    for (const json& section : data["sections"]) {
      if (!wanted(section["key"].get<std::string>())) continue;
      table.rows.push_back(
          row(json::array(
                  {"", ledger_label(section["key"].get<std::string>(), lang), section["amount"]}),
              "section"));
      for (const json& a : section["accounts"]) {
        table.rows.push_back(row(json::array({a["code"], a["name"], a["amount"]})));
      }
    }
    // The result belongs to no section, so the equity block adds it as an extra line; without it
    // the lines would not add up to the equity heading. A zero result is not printed.
    if (with_result && to_cents(data["result"]) != 0) {
      table.rows.push_back(
          row(json::array({"", ledger_label("bs_result", lang), data["result"]}), "section"));
    }
  };
  // Builds the filter for a block: 1 takes the noncurrent sections of a type, 0 those in neither
  // noncurrent list, and -1 does not distinguish. The captures are by value because the returned
  // lambda outlives this call.
  const auto of_type = [](std::string_view type, int noncurrent) {
    return [type, noncurrent](const std::string& key) {
      const auto it = std::find_if(config::BS_SECTIONS.begin(), config::BS_SECTIONS.end(),
                                   [&](const auto& s) { return s.section == key; });
      if (it == config::BS_SECTIONS.end() || it->type != type) return false;
      if (noncurrent < 0) return true;
      const bool nc =
          listed(config::NONCURRENT_ASSETS, key) || listed(config::NONCURRENT_LIABILITIES, key);
      return nc == (noncurrent == 1);
    };
  };
  // The order of these calls is the order on the page. The two grand totals are bare headings,
  // since their sections are already listed in the blocks.
  block("bs_noncurrent_assets", of_type("asset", 1), false);
  block("bs_current_assets", of_type("asset", 0), false);
  head("bs_total_assets");
  block("bs_equity", of_type("equity", -1), true);
  block("bs_noncurrent_liabilities", of_type("liability", 1), false);
  block("bs_current_liabilities", of_type("liability", 0), false);
  head("bs_total_equity_liabilities");
  return table;
}

}  // namespace qv::services
