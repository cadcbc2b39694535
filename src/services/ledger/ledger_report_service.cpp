/*
 * Answers the journal, account ledger and trial balance as JSON and lays those answers out as
 * printable tables. A report first calls ready, which may post queued sources, then checks its
 * arguments, and only then reads what it needs in one transaction, so its sums, entry numbers and
 * account names come from the same state of the book. The JSON is built after that transaction has
 * ended. Amounts stay in whole cents through the additions and become euros when they are put in
 * the answer. A LedgerError thrown on the way comes back as a refusal, and the table builders work
 * from the finished answer without touching the database.
 */
#include "services/ledger/ledger_report_service.h"

#include <algorithm>
#include <set>

#include "config/chart_templates.h"
#include "config/settings.h"
#include "services/store/customer_corrections.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : ledger_text(value);
}

// Takes "2024" from "2024-03-15". Years repeat when dates share one; numbers() removes the
// duplicates.
std::vector<std::string> years_of(const std::vector<json>& dates) {
  std::vector<std::string> out;
  for (const json& date : dates) out.push_back(text_of(date).substr(0, 4));
  return out;
}

ReportColumn column(std::string_view key, const char* kind, int width, std::string_view lang) {
  return {ledger_label(key, lang), kind, width};
}

}  // namespace

// An empty translation counts as missing, so it falls through to English and then to the bare key.
std::string ledger_label(std::string_view key, std::string_view lang) {
  const config::Translations& table = config::get_translations();
  const std::string full = "ledger_lbl_" + std::string(key);
  for (const std::string_view code : {lang, std::string_view("en")}) {
    const config::StringTable* strings = table.find(code);
    if (strings == nullptr) continue;
    if (const std::string* text = strings->find(full); text != nullptr && !text->empty()) {
      return *text;
    }
  }
  return std::string(key);
}

// Cuts by position without checking the date: "2024-03-15T10:00" gives "15/03/2024". A value that
// is not text gives "".
std::string dmy(const json& iso) {
  const std::string text = iso.is_string() ? iso.get<std::string>() : "";
  if (text.size() < 10) return "";
  return text.substr(8, 2) + "/" + text.substr(5, 2) + "/" + text.substr(0, 4);
}

// --- shared steps ---

LedgerReportService::Period LedgerReportService::period(const json& date_from,
                                                        const json& date_to) {
  // A null or empty bound becomes "", which the queries take as no limit on that side.
  const auto bound = [](const json& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty())
               ? std::string()
               : iso_date(value);
  };
  Period out{bound(date_from), bound(date_to)};
  // ISO dates sort as text in date order, so a plain string comparison is enough. Equal bounds are
  // accepted and mean a single day.
  if (!out.start.empty() && !out.end.empty() && out.start > out.end) {
    throw LedgerError("bad_period");
  }
  return out;
}

// Must run before the report opens its read transaction, so that what the drain posts is included
// in the figures. An empty issuer is refused without a lookup.
json LedgerReportService::ready(const std::string& issuer_nif) {
  const json book = issuer_nif.empty() ? json() : store_.get_book(issuer_nif);
  if (book.is_null()) throw LedgerError("no_book");
  const int64_t queued = store_.queue_size();
  // A queue of 500 is drained here, while one of 501 is left alone to keep the request short; the
  // reports return the remaining count as "queued".
  if (queued > 0 && queued <= MAX_INLINE_DRAIN) ledger_.drain();
  return book;
}

std::map<std::string, json> LedgerReportService::accounts(Connection& conn,
                                                          const std::string& issuer_nif) const {
  std::map<std::string, json> out;
  // Passing the connection keeps this read inside the caller's transaction.
  for (json& account : store_.list_accounts(issuer_nif, &conn)) {
    // The code is copied out before the account is moved into the map. If a code came twice,
    // emplace would keep the first.
    std::string code = text_of(account["code"]);
    out.emplace(std::move(code), std::move(account));
  }
  return out;
}

LedgerReportService::Described LedgerReportService::describe(
    const json& book, const std::map<std::string, json>& accounts, const std::string& code) {
  // The issuer's own chart wins. A code missing from it, such as a group prefix, is classified by
  // the book's template and shows the code itself as its name.
  if (const auto it = accounts.find(code); it != accounts.end()) {
    return {text_of(it->second["name"]), text_of(it->second["type"]),
            text_of(it->second["section"])};
  }
  const config::Classification kind =
      config::classify(config::get_template(text_of(book["template"])), code);
  return {code, kind.type, kind.section};
}

LedgerReportService::Sums LedgerReportService::sums(Connection& conn, const std::string& issuer_nif,
                                                    const std::string& start,
                                                    const std::string& end,
                                                    const std::string& before,
                                                    bool exclude_closing) {
  // Adds up debits and credits per account under optional filters. `start` and `end` are inclusive
  // and `before` is exclusive, so `before` set to a period's first day gives what was carried into
  // it. An account with no matching line is absent from the result rather than zero.
  std::string where = "e.issuer_nif = ?";
  utils::sqlite::Params params{issuer_nif};
  // The comma operator keeps the clause and its parameter in one statement under the `if`. The
  // placeholders are positional, so clauses and parameters must be added in the same order.
  if (!start.empty()) where += " AND e.entry_date >= ?", params.push_back(start);
  if (!end.empty()) where += " AND e.entry_date <= ?", params.push_back(end);
  if (!before.empty()) where += " AND e.entry_date < ?", params.push_back(before);
  if (exclude_closing) where += " AND e.source_type != ?", params.push_back(SOURCE_CLOSING);
  Sums out;
  conn.for_each_row(
      "SELECT l.account_code, SUM(l.debit_cents), SUM(l.credit_cents) FROM ledger_lines l JOIN "
      "ledger_entries e ON e.id = l.entry_id WHERE " +
          where + " GROUP BY l.account_code",
      params, [&](const utils::sqlite::RowView& row) {
        out.emplace(std::string(row.text(0)), std::make_pair(row.integer(1), row.integer(2)));
        return true;
      });
  return out;
}

std::map<int64_t, int64_t> LedgerReportService::numbers(Connection& conn,
                                                        const std::string& issuer_nif,
                                                        const std::vector<std::string>& years) {
  std::map<int64_t, int64_t> out;
  // The set runs the query once per year, however many dates share it.
  for (const std::string& year : std::set<std::string>(years.begin(), years.end())) {
    int64_t position = 0;
    // Filters by issuer and year only, not by the report's own filters, so an entry keeps the same
    // number on a later page or in a narrower period. The id settles the order within a day.
    conn.for_each_row(
        "SELECT id, entry_no FROM ledger_entries WHERE issuer_nif = ? AND entry_date BETWEEN ? "
        "AND ? ORDER BY entry_date, id",
        {issuer_nif, year + "-01-01", year + "-12-31"}, [&](const utils::sqlite::RowView& row) {
          // The position advances for frozen entries too. With three entries whose entry_no is
          // null, 7 and null, the numbers are 1, 7 and 3.
          ++position;
          const int64_t frozen = row.is_null(1) ? 0 : row.integer(1);
          out[row.integer(0)] = frozen != 0 ? frozen : position;
          return true;
        });
  }
  return out;
}

// --- journal ---

json LedgerReportService::journal(const std::string& issuer_nif, const json& date_from,
                                  const json& date_to, bool hide_reversed, int64_t limit,
                                  int64_t offset) {
  return reported([&]() -> json {
    const json book = ready(issuer_nif);
    const Period p = period(date_from, date_to);
    // The count, the totals and the page share this condition and its parameters, so they describe
    // the same set of entries.
    std::string where = "issuer_nif = ?";
    utils::sqlite::Params params{issuer_nif};
    if (!p.start.empty()) where += " AND entry_date >= ?", params.push_back(p.start);
    if (!p.end.empty()) where += " AND entry_date <= ?", params.push_back(p.end);
    // Hides both halves of a reversal: the entry that was reversed and the one that reverses it.
    if (hide_reversed) where += " AND reversed = 0 AND kind != 'reversal'";

    // Carries the results out of the transaction, so the answer can be built without the
    // connection.
    struct Read {
      int64_t count = 0;
      int64_t debit = 0;
      int64_t credit = 0;
      std::vector<json> page;
      std::map<int64_t, int64_t> numbers;
      std::map<int64_t, std::vector<json>> lines;
      std::map<std::string, json> chart;
    };
    const Read read = in_read([&](Connection& conn) {
      Read r;
      r.count = conn.query_value("SELECT COUNT(*) FROM ledger_entries WHERE " + where, params)
                    .get<int64_t>();
      // Totals cover all entries that pass the filter, not just the page returned. COALESCE is
      // needed because SUM over no rows gives NULL, which could not be read as an integer.
      const json totals = conn.query_one(
          "SELECT COALESCE(SUM(debit_cents), 0), COALESCE(SUM(credit_cents), 0) FROM "
          "ledger_lines WHERE entry_id IN (SELECT id FROM ledger_entries WHERE " +
              where + ")",
          params);
      r.debit = totals[0].get<int64_t>();
      r.credit = totals[1].get<int64_t>();
      std::string sql = "SELECT ";
      // The select list follows ENTRY_COLS, so the rows handed to entry_row have their values in
      // that order.
      for (size_t i = 0; i < ENTRY_COLS.size(); ++i) {
        sql += (i == 0 ? "" : ", ") + std::string(ENTRY_COLS[i]);
      }
      sql += " FROM ledger_entries WHERE " + where + " ORDER BY entry_date, id";
      utils::sqlite::Params page_params = params;
      // A limit of 0 returns everything, and the offset is then ignored. The limit works on a copy
      // of the parameters because its two values belong to this query alone.
      if (limit != 0) {
        sql += " LIMIT ? OFFSET ?";
        page_params.push_back(limit);
        page_params.push_back(offset);
      }
      std::vector<json> dates;
      std::vector<int64_t> ids;
      for (const json& row : conn.execute(sql, page_params).rows) {
        r.page.push_back(entry_row(row));
        dates.push_back(r.page.back()["entry_date"]);
        ids.push_back(r.page.back()["id"].get<int64_t>());
      }
      r.numbers = numbers(conn, issuer_nif, years_of(dates));
      r.lines = store_.entry_lines(conn, ids);
      r.chart = accounts(conn, issuer_nif);
      return r;
    });

    json entries = json::array();
    for (const json& e : read.page) {
      const int64_t id = e["id"].get<int64_t>();
      json lines = json::array();
      // An entry without lines stays in the answer with an empty list.
      if (const auto it = read.lines.find(id); it != read.lines.end()) {
        for (const json& l : it->second) {
          const std::string code = text_of(l["account_code"]);
          lines.push_back({{"account", code},
                           {"name", describe(book, read.chart, code).name},
                           {"debit", euros(l["debit_cents"].get<int64_t>())},
                           {"credit", euros(l["credit_cents"].get<int64_t>())},
                           {"party_nif", l["party_nif"]},
                           {"party_name", l["party_name"]},
                           {"memo", l["memo"]}});
        }
      }
      const auto number = read.numbers.find(id);
      entries.push_back({{"id", id},
                         {"number", number == read.numbers.end() ? 0 : number->second},
                         {"date", e["entry_date"]},
                         {"description", e["description"]},
                         {"source_type", e["source_type"]},
                         {"source_id", e["source_id"]},
                         {"source_ref", e["source_ref"]},
                         {"kind", e["kind"]},
                         {"reversed", utils::truthy(e["reversed"])},
                         {"reverses_entry_id", e["reverses_entry_id"]},
                         {"warnings", e["warnings"]},
                         {"lines", std::move(lines)}});
    }
    // "total" counts the filtered entries, so it can be larger than the number of entries returned
    // when a limit is set.
    return json{{"ok", true},
                {"entries", std::move(entries)},
                {"total", read.count},
                {"totals", {{"debit", euros(read.debit)}, {"credit", euros(read.credit)}}},
                {"queued", store_.queue_size()}};
  });
}

// Prints one row per ledger line. The number and date appear on an entry's first row only, and the
// concept column shows the entry's description there and the line's memo on the rows below. An
// entry without lines adds no row.
ReportTable LedgerReportService::table_journal(const json& data, std::string_view lang) {
  ReportTable table;
  table.columns = {column("number", "text", 6, lang),   column("date", "text", 9, lang),
                   column("account", "text", 11, lang), column("name", "text", 22, lang),
                   column("concept", "text", 28, lang), column("debit", "money", 12, lang),
                   column("credit", "money", 12, lang)};
  for (const json& entry : data["entries"]) {
    const json& lines = entry["lines"];
    for (size_t i = 0; i < lines.size(); ++i) {
      const json& l = lines[i];
      const bool first = i == 0;
      table.rows.push_back(
          {json::array({first ? entry["number"] : json(""),
                        first ? json(dmy(entry["date"])) : json(""), l["account"], l["name"],
                        first ? entry["description"] : l["memo"], l["debit"], l["credit"]}),
           ""});
    }
  }
  // Takes the totals from the answer instead of adding up the rows, so for a limited page they
  // still cover the whole filter.
  table.rows.push_back({json::array({"", "", "", "", ledger_label("total", lang),
                                     data["totals"]["debit"], data["totals"]["credit"]}),
                        "total"});
  return table;
}

// --- account ledger ---

json LedgerReportService::account_ledger(const std::string& issuer_nif, const json& account,
                                         const json& date_from, const json& date_to,
                                         const std::string& party_nif, bool include_children) {
  // Lists the movements of one account with a running balance, where a positive figure is a debit
  // balance. The account, child and party filters go into one condition used for both the opening
  // sum and the movements, so the two always match.
  return reported([&]() -> json {
    const json book = ready(issuer_nif);
    // Null and whitespace-only codes both end up empty and are refused.
    const std::string code = utils::strip(account.is_null() ? "" : text_of(account));
    if (code.empty()) throw LedgerError("bad_account");
    const Period p = period(date_from, date_to);
    std::string where = "e.issuer_nif = ? AND ";
    // The order is issuer, code, the prefix pattern, the tax IDs and then the dates, matching the
    // placeholders as the text is put together.
    utils::sqlite::Params params{issuer_nif, code};
    if (include_children) {
      where += "(l.account_code = ? OR l.account_code LIKE ?)";
      // Children are found by prefix: "430" also takes in "4300001".
      params.push_back(code + "%");
    } else {
      where += "l.account_code = ?";
    }
    if (!party_nif.empty()) {
      // The customer's lines under every tax ID a correction of their record links.
      std::string marks;
      // The linked tax IDs are read before the main transaction because the condition needs one
      // placeholder for each of them.
      for (const std::string& nif : store_.read(
               [&](Connection& conn) { return customer_corrections::linked(conn, party_nif); })) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(nif);
      }
      where += " AND l.party_nif IN (" + marks + ")";
    }

    struct Read {
      int64_t opening = 0;
      std::vector<json> rows;
      std::map<int64_t, int64_t> numbers;
      std::map<std::string, json> chart;
    };
    const Read read = in_read([&](Connection& conn) {
      Read r;
      // Without a start date nothing lies before the period, so the opening stays 0 and the
      // movements begin with the account's first line.
      if (!p.start.empty()) {
        // Works on a copy, since the start date goes last here and must not reach the movements
        // query.
        utils::sqlite::Params before = params;
        before.push_back(p.start);
        r.opening = conn.query_value(
                            "SELECT COALESCE(SUM(l.debit_cents - l.credit_cents), 0) FROM "
                            "ledger_lines l JOIN ledger_entries e ON e.id = l.entry_id WHERE " +
                                where + " AND e.entry_date < ?",
                            before)
                        .get<int64_t>();
      }
      std::string sql =
          "SELECT e.id, e.entry_date, e.description, e.source_ref, l.account_code, "
          "l.debit_cents, l.credit_cents, l.party_nif, l.party_name, l.memo FROM ledger_lines l "
          "JOIN ledger_entries e ON e.id = l.entry_id WHERE " +
          where;
      utils::sqlite::Params rows_params = params;
      if (!p.start.empty()) sql += " AND e.entry_date >= ?", rows_params.push_back(p.start);
      if (!p.end.empty()) sql += " AND e.entry_date <= ?", rows_params.push_back(p.end);
      // The entry id and line number settle the order within a day, so the running balance shows
      // the same steps each time.
      sql += " ORDER BY e.entry_date, e.id, l.line_no";
      std::vector<json> dates;
      r.rows = conn.execute(sql, rows_params).rows;
      // Column 1 is the entry date. The rows are read by position from here on, so the select list
      // and these indexes must change together.
      for (const json& row : r.rows) dates.push_back(row[1]);
      r.numbers = numbers(conn, issuer_nif, years_of(dates));
      r.chart = accounts(conn, issuer_nif);
      return r;
    });

    const Described described = describe(book, read.chart, code);
    // With an opening of 10000 cents, a debit of 25000 brings the balance to 35000 and a credit of
    // 4000 then brings it to 31000. The last value is the closing figure; with no movements the
    // closing equals the opening.
    int64_t balance = read.opening;
    int64_t debit = 0;
    int64_t credit = 0;
    json movements = json::array();
    for (const json& row : read.rows) {
      const int64_t d = row[5].get<int64_t>();
      const int64_t c = row[6].get<int64_t>();
      balance += d - c;
      debit += d;
      credit += c;
      const int64_t id = row[0].get<int64_t>();
      const auto number = read.numbers.find(id);
      movements.push_back({{"entry_id", id},
                           {"number", number == read.numbers.end() ? 0 : number->second},
                           {"date", row[1]},
                           {"description", row[2]},
                           {"source_ref", row[3]},
                           {"account", row[4]},
                           {"debit", euros(d)},
                           {"credit", euros(c)},
                           {"balance", euros(balance)},
                           {"party_nif", row[7]},
                           {"party_name", row[8]},
                           {"memo", row[9]}});
    }
    return json{{"ok", true},
                {"account", {{"code", code}, {"name", described.name}, {"type", described.type}}},
                {"opening", euros(read.opening)},
                {"movements", std::move(movements)},
                {"totals", {{"debit", euros(debit)}, {"credit", euros(credit)}}},
                {"closing", euros(balance)},
                {"queued", store_.queue_size()}};
  });
}

ReportTable LedgerReportService::table_ledger(const json& data, std::string_view lang) {
  ReportTable table;
  table.columns = {column("date", "text", 10, lang),    column("number", "text", 7, lang),
                   column("account", "text", 12, lang), column("concept", "text", 35, lang),
                   column("debit", "money", 12, lang),  column("credit", "money", 12, lang),
                   column("balance", "money", 12, lang)};
  // The opening balance gets a row of its own, with debit and credit left blank because it is not
  // a movement of the period.
  table.rows.push_back(
      {json::array({"", "", "", ledger_label("brought_forward", lang), "", "", data["opening"]}),
       "section"});
  for (const json& m : data["movements"]) {
    std::string concept_text = text_of(m["description"]);
    const std::string party = text_of(m["party_name"]);
    // The separator goes in only when there is both a description and a party name.
    if (!party.empty()) concept_text += (concept_text.empty() ? "" : " · ") + party;
    table.rows.push_back({json::array({dmy(m["date"]), m["number"], m["account"], concept_text,
                                       m["debit"], m["credit"], m["balance"]}),
                          ""});
  }
  // The last cell holds the closing balance, not the sum of the balance column.
  table.rows.push_back(
      {json::array({"", "", "", ledger_label("total", lang), data["totals"]["debit"],
                    data["totals"]["credit"], data["closing"]}),
       "total"});
  return table;
}

// --- trial balance ---

json LedgerReportService::trial_balance(const std::string& issuer_nif, const json& date_from,
                                        const json& date_to, const json& level, bool by_type,
                                        bool exclude_closing) {
  // Sums what came before the period and what moved within it separately, merges the accounts into
  // groups, and gives each group's opening, debit, credit and final balance.
  return reported([&]() -> json {
    const json book = ready(issuer_nif);
    const Period p = period(date_from, date_to);
    const bool blank = level.is_null() || (level.is_string() && level.get<std::string>().empty());
    // A blank level means 0, which keeps full account codes. Text that is not a whole number gives
    // no value and is refused like a level outside 0 to 3.
    const std::optional<int64_t> lvl = blank ? std::optional<int64_t>(0) : utils::to_int(level);
    if (!lvl || *lvl < 0 || *lvl > 3) throw LedgerError("bad_level");

    struct Read {
      Sums before;
      Sums period;
      std::map<std::string, json> chart;
    };
    const Read read = in_read([&](Connection& conn) {
      Read r;
      // Without a start date there is no earlier part, and the map stays empty. The closing-entry
      // filter is passed to both sums so that they leave out the same kind of entry.
      if (!p.start.empty()) r.before = sums(conn, issuer_nif, "", "", p.start, exclude_closing);
      r.period = sums(conn, issuer_nif, p.start, p.end, "", exclude_closing);
      r.chart = accounts(conn, issuer_nif);
      return r;
    });

    struct Group {
      std::string name;
      int64_t opening = 0;
      int64_t debit = 0;
      int64_t credit = 0;
    };
    std::map<std::string, Group> groups;
    // Joins the codes of both sums, so an account that moved only before the period still shows
    // its opening balance.
    std::set<std::string> codes;
    for (const auto& [code, _] : read.before) codes.insert(code);
    for (const auto& [code, _] : read.period) codes.insert(code);
    for (const std::string& code : codes) {
      const Described d = describe(book, read.chart, code);
      std::string key = code;
      std::string name = d.name;
      // Grouping by type takes precedence, and the level is then ignored.
      if (by_type) {
        key = name = d.type;
      } else if (*lvl > 0 && code.size() > static_cast<size_t>(*lvl)) {
        // At level 3, "4300001" joins group "430", which takes the name of that shorter code. A
        // code no longer than the level stays as it is.
        key = code.substr(0, *lvl);
        name = describe(book, read.chart, key).name;
      }
      // The first account of a group creates it with its name; later ones find it and add to the
      // same figures.
      Group& g = groups.try_emplace(key, Group{name}).first->second;
      if (const auto it = read.before.find(code); it != read.before.end()) {
        g.opening += it->second.first - it->second.second;
      }
      if (const auto it = read.period.find(code); it != read.period.end()) {
        g.debit += it->second.first;
        g.credit += it->second.second;
      }
    }
    // The map already gives the groups in code order. They are copied to a vector because a map
    // cannot be put in another order.
    std::vector<std::pair<std::string, Group>> ordered(groups.begin(), groups.end());
    if (by_type) {
      const auto rank = [](const std::string& type) {
        const auto it = std::find(config::ACCOUNT_TYPES.begin(), config::ACCOUNT_TYPES.end(), type);
        return it == config::ACCOUNT_TYPES.end() ? 0 : it - config::ACCOUNT_TYPES.begin();
      };
      // Follows the order of ACCOUNT_TYPES instead of the alphabet, with the type's own text
      // settling equal ranks.
      std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
        return std::make_pair(rank(a.first), a.first) < std::make_pair(rank(b.first), b.first);
      });
    }
    int64_t t_open = 0, t_debit = 0, t_credit = 0, t_balance = 0;
    json rows = json::array();
    for (const auto& [key, g] : ordered) {
      // Drops a group only when all three figures are zero. One with an opening of 500, a debit of
      // 200 and a credit of 700 ends at 0 but is still listed.
      if (g.opening == 0 && g.debit == 0 && g.credit == 0) continue;
      const int64_t balance = g.opening + g.debit - g.credit;
      t_open += g.opening;
      t_debit += g.debit;
      t_credit += g.credit;
      t_balance += balance;
      rows.push_back({{"account", key},
                      {"name", g.name},
                      {"opening", euros(g.opening)},
                      {"debit", euros(g.debit)},
                      {"credit", euros(g.credit)},
                      {"balance", euros(balance)}});
    }
    // "balanced" needs the period's debits to equal its credits and the final balances to add up
    // to zero. As the balance total is opening plus debit minus credit, this means the openings
    // must add up to zero too.
    return json{{"ok", true},
                {"rows", std::move(rows)},
                {"totals",
                 {{"opening", euros(t_open)},
                  {"debit", euros(t_debit)},
                  {"credit", euros(t_credit)},
                  {"balance", euros(t_balance)}}},
                {"balanced", t_debit == t_credit && t_balance == 0},
                {"queued", store_.queue_size()}};
  });
}

ReportTable LedgerReportService::table_trial_balance(const json& data, std::string_view lang) {
  ReportTable table;
  table.columns = {column("account", "text", 12, lang),  column("name", "text", 36, lang),
                   column("opening", "money", 13, lang), column("debit", "money", 13, lang),
                   column("credit", "money", 13, lang),  column("balance", "money", 13, lang)};
  // In a report grouped by type both the account and name cells hold the type key, which is turned
  // into its label here. Other cells, such as account codes, pass through unchanged.
  const auto typed = [&](const json& cell) -> json {
    const std::string value = text_of(cell);
    const bool is_type = std::find(config::ACCOUNT_TYPES.begin(), config::ACCOUNT_TYPES.end(),
                                   value) != config::ACCOUNT_TYPES.end();
    return is_type ? json(ledger_label(value, lang)) : cell;
  };
  for (const json& r : data["rows"]) {
    table.rows.push_back({json::array({typed(r["account"]), typed(r["name"]), r["opening"],
                                       r["debit"], r["credit"], r["balance"]}),
                          ""});
  }
  const json& t = data["totals"];
  // The label goes in the name column, leaving the account cell empty, and the amounts come from
  // the answer's own totals.
  table.rows.push_back({json::array({"", ledger_label("total", lang), t["opening"], t["debit"],
                                     t["credit"], t["balance"]}),
                        "total"});
  return table;
}

}  // namespace qv::services
