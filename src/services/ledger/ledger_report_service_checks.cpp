// What the books did not post or posted with warnings, and the book's invariants.
#include <algorithm>

#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"

namespace qv::services {

// Collects what still needs attention for one book. The warnings, the payouts and the unassigned
// count come out of one in_read call, while the issues and the queue size are read after it, so
// those two can already reflect later changes.
json LedgerReportService::unposted_items(const std::string& issuer_nif) {
  return reported([&]() -> json {
    const json book = ready(issuer_nif);
    struct Read {
      json warnings = json::array();
      json payouts = json::array();
      int64_t unassigned = 0;
    };
    const Read read = in_read([&](Connection& conn) {
      Read r;
      // A reversed entry and the entry that reverses it both drop out, so a warning disappears
      // from the list once its entry is undone.
      for (const json& row :
           conn.execute("SELECT id, entry_date, source_type, source_id, source_ref, warnings FROM "
                        "ledger_entries WHERE issuer_nif = ? AND warnings != '' AND reversed = 0 "
                        "AND kind != 'reversal' ORDER BY entry_date, id",
                        {issuer_nif})
               .rows) {
        json codes = json::array();
        const std::string text = ledger_text(row[5]);
        // Splits the comma-separated codes and skips empty pieces. For "a,,b" the pieces start at
        // 0, 2 and 3: "a" is kept, the empty one at 2 is dropped, and "b" is kept because the
        // failed search is capped at the text's size. Empty text yields no codes.
        for (size_t at = 0; at <= text.size();) {
          const size_t comma = std::min(text.find(',', at), text.size());
          if (comma > at) codes.push_back(text.substr(at, comma - at));
          // After the last piece this lands one past the size, which is what ends the loop.
          at = comma + 1;
        }
        r.warnings.push_back({{"id", row[0]},
                              {"date", row[1]},
                              {"source_type", row[2]},
                              {"source_id", row[3]},
                              {"source_ref", row[4]},
                              {"warnings", std::move(codes)}});
      }
      // A payout counts as unposted while no active entry points at it, so reversing its entry
      // brings it back here. The value date wins over the operation date, and an empty value date
      // is treated like a null one. Payouts dated before the book's start date are left out.
      for (const json& row :
           conn.execute(
                   "SELECT m.id, COALESCE(NULLIF(m.value_date, ''), m.op_date), m.amount, m.iban, "
                   "m.concept FROM bank_movements m WHERE m.status = 'payout' AND m.is_credit = 1 "
                   "AND COALESCE(NULLIF(m.value_date, ''), m.op_date) >= ? AND NOT EXISTS (SELECT "
                   "1 FROM ledger_entries e WHERE e.source_type = 'payout' AND e.source_id = m.id "
                   "AND e.reversed = 0 AND e.kind != 'reversal') ORDER BY m.id",
                   {book["start_date"]})
               .rows) {
        r.payouts.push_back({{"id", row[0]},
                             {"date", row[1]},
                             {"amount", row[2]},
                             {"iban", row[3]},
                             {"concept", row[4]}});
      }
      // With a single book the count is not taken and stays 0; the question of which book a
      // spending belongs to arises from the second book on.
      if (conn.query_value("SELECT COUNT(*) FROM ledger_books").get<int64_t>() > 1) {
        r.unassigned = ledger_posting::count_unassigned_spendings(conn);
      }
      return r;
    });
    return json{{"ok", true},
                {"issues", ledger_.list_issues(issuer_nif)},
                {"warnings", read.warnings},
                {"payouts", read.payouts},
                {"unassigned_spendings", read.unassigned},
                {"queued", store_.queue_size()}};
  });
}

// Gathers everything in one in_read call and judges it afterwards. In the answer "ok" says that
// the checks ran, while "passed" says whether they all held, so a caller has to look at both.
json LedgerReportService::integrity_check(const std::string& issuer_nif) {
  return reported([&]() -> json {
    const json book = ready(issuer_nif);
    struct Read {
      json unbalanced = json::array();
      int64_t debit = 0;
      int64_t credit = 0;
      BalanceCents sheet;
      json duplicates = json::array();
      json missing = json::array();
    };
    const Read read = in_read([&](Connection& conn) {
      Read r;
      const utils::sqlite::Params issuer{issuer_nif};
      // Compares the two sides entry by entry, which the book-wide totals cannot do: an entry of
      // 100 against 95 and another of 95 against 100 cancel out in the totals, but both are listed
      // here.
      for (const json& row : conn.execute("SELECT e.id FROM ledger_entries e JOIN ledger_lines l "
                                          "ON l.entry_id = e.id WHERE e.issuer_nif = ? GROUP BY "
                                          "e.id HAVING SUM(l.debit_cents) != SUM(l.credit_cents)",
                                          issuer)
                                 .rows) {
        r.unbalanced.push_back(row[0]);
      }
      const json totals = conn.query_one(
          "SELECT COALESCE(SUM(l.debit_cents), 0), COALESCE(SUM(l.credit_cents), 0) FROM "
          "ledger_lines l JOIN ledger_entries e ON e.id = l.entry_id WHERE e.issuer_nif = ?",
          issuer);
      r.debit = totals[0].get<int64_t>();
      r.credit = totals[1].get<int64_t>();
      // The far-off date makes the balance sheet take in future-dated entries too, as the undated
      // totals above do.
      r.sheet = balance_cents(conn, book, "9999-12-31");
      // One source document may have one active posting. Reversed entries, reversals and
      // adjustments are legitimate repeats and are left out, as are manual entries and those with
      // source id 0, which point at no document. Each row found is kept whole, as the pair of
      // source type and id.
      for (const json& row :
           conn.execute("SELECT source_type, source_id FROM ledger_entries "
                        "WHERE issuer_nif = ? AND reversed = 0 AND kind != "
                        "'reversal' AND adjusts_entry_id IS NULL AND source_type != "
                        "'manual' AND source_id != 0 GROUP BY source_type, source_id "
                        "HAVING COUNT(*) > 1",
                        issuer)
               .rows) {
        r.duplicates.push_back(row);
      }
      // Finds codes used in lines that the same book's chart lacks; DISTINCT reports a code once
      // however many lines use it.
      for (const json& row :
           conn.execute("SELECT DISTINCT l.account_code FROM ledger_lines l JOIN ledger_entries e "
                        "ON e.id = l.entry_id WHERE e.issuer_nif = ? AND NOT EXISTS (SELECT 1 FROM "
                        "ledger_accounts a WHERE a.issuer_nif = e.issuer_nif AND a.code = "
                        "l.account_code)",
                        issuer)
               .rows) {
        r.missing.push_back(row[0]);
      }
      return r;
    });
    // These keys must match the names balance_cents writes, because total() answers 0 for a name
    // it does not find.
    const int64_t assets = read.sheet.total("bs_total_assets");
    const int64_t equity_liabilities = read.sheet.total("bs_total_equity_liabilities");
    // The amounts are compared as whole cents and turned into euros just for the details, so
    // rounding cannot decide a check. For the list checks an empty list means success.
    const json checks = json::array(
        {{{"key", "entries_balance"},
          {"ok", read.unbalanced.empty()},
          {"details", read.unbalanced}},
         {{"key", "trial_balance"},
          {"ok", read.debit == read.credit},
          {"details", {{"debit", euros(read.debit)}, {"credit", euros(read.credit)}}}},
         {{"key", "balance_sheet"},
          {"ok", assets == equity_liabilities},
          {"details",
           {{"assets", euros(assets)}, {"equity_liabilities", euros(equity_liabilities)}}}},
         {{"key", "one_active_entry"},
          {"ok", read.duplicates.empty()},
          {"details", read.duplicates}},
         {{"key", "known_accounts"}, {"ok", read.missing.empty()}, {"details", read.missing}}});
    bool passed = true;
    for (const json& check : checks) passed = passed && check["ok"].get<bool>();
    return json{
        {"ok", true}, {"passed", passed}, {"checks", checks}, {"queued", store_.queue_size()}};
  });
}

}  // namespace qv::services
