// The read side of the ledger plus the year-end close: journal, account ledger, trial balance,
// profit and loss, balance sheet, unposted items and the integrity check of one issuer's book,
// each on one read transaction after a short inline drain of the posting queue, summed in cents
// and answered in euros; refusals come back as {ok: false, reason, ...details}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/ledger/ledger_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

inline constexpr int64_t MAX_INLINE_DRAIN = 500;
inline constexpr std::array<std::string_view, 5> REPORTS = {"journal", "ledger", "trial_balance",
                                                            "profit_loss", "balance_sheet"};
inline constexpr std::array<std::string_view, 3> FORMATS = {"pdf", "xlsx", "csv"};

struct ReportColumn {
  std::string name;
  std::string kind;  // "money" or "text"
  int width = 0;     // percent of the page width
};
struct ReportRow {
  json cells = json::array();  // one per column: euros, text or a whole number
  std::string style;           // "", "section" or "total"
};
// The printable form of one report, filled by a table builder and printed by the file writers.
struct ReportTable {
  std::string title;
  std::string subtitle;
  std::vector<ReportColumn> columns;
  std::vector<ReportRow> rows;
};

// The "ledger_lbl_<key>" text in `lang`, else in English, else the key itself.
std::string ledger_label(std::string_view key, std::string_view lang = "es");
// DD/MM/YYYY of an ISO date (or a timestamp starting with one); "" for anything shorter.
std::string dmy(const json& iso);

class LedgerReportService {
 public:
  using Connection = utils::sqlite::Connection;
  using Sums = std::map<std::string, std::pair<int64_t, int64_t>>;  // code to debit, credit

  explicit LedgerReportService(LedgerService& ledger) : ledger_(ledger), store_(ledger.store()) {}

  json journal(const std::string& issuer_nif, const json& date_from = "", const json& date_to = "",
               bool hide_reversed = false, int64_t limit = 0, int64_t offset = 0);
  json account_ledger(const std::string& issuer_nif, const json& account,
                      const json& date_from = "", const json& date_to = "",
                      const std::string& party_nif = "", bool include_children = true);
  json trial_balance(const std::string& issuer_nif, const json& date_from = "",
                     const json& date_to = "", const json& level = 0, bool by_type = false,
                     bool exclude_closing = false);

  json profit_and_loss(const std::string& issuer_nif, const json& date_from = "",
                       const json& date_to = "");
  json balance_sheet(const std::string& issuer_nif, const json& as_of = "");
  json unposted_items(const std::string& issuer_nif);
  json integrity_check(const std::string& issuer_nif);

  // Closes a finished year: its closing entry against the `result` role, frozen entry numbers,
  // the lock date on 31 December and the closed-year record. The whole ladder of refusals runs
  // again under the engine's lock inside the BEGIN IMMEDIATE transaction that writes, so two
  // closes of one year give one entry and one "already_closed".
  json close_year(const std::string& issuer_nif, const json& year, const std::string& lang = "es",
                  const std::string& created_by = "",
                  const std::optional<std::string>& today = std::nullopt);
  // Undoes the latest close: lock date restored, closing entry reversed on its 31 December,
  // numbers unfrozen.
  json reopen_year(const std::string& issuer_nif, const json& year,
                   const std::string& created_by = "");

  // Writes one report (a REPORTS key) of the issuer as a file of one of FORMATS at `path`:
  // {ok, path, rows}; "bad_report", "bad_format", "no_path", the report's own refusal, or
  // "write_failed" {error}, each leaving what stood at the path. `params` are the report's
  // arguments by name; a name the report does not take throws std::invalid_argument.
  json export_(const std::string& issuer_nif, const std::string& report, const std::string& fmt,
               const std::string& path, const json& params = nullptr,
               const std::string& lang = "es");
  static std::string subtitle(const std::string& nif, const std::string& report, const json& params,
                              const json& data, std::string_view lang);

  static ReportTable table_journal(const json& data, std::string_view lang);
  static ReportTable table_ledger(const json& data, std::string_view lang);
  static ReportTable table_trial_balance(const json& data, std::string_view lang);
  static ReportTable table_profit_loss(const json& data, std::string_view lang);
  static ReportTable table_balance_sheet(const json& data, std::string_view lang);

  // --- shared steps ---
  // Cents to euros: the one conversion of amounts for the answers.
  static double euros(int64_t cents) { return from_cents(cents); }
  struct Period {
    std::string start;
    std::string end;
  };
  static Period period(const json& date_from, const json& date_to);
  // The issuer's book after draining a queue of 1 to MAX_INLINE_DRAIN sources; "no_book".
  json ready(const std::string& issuer_nif);
  std::map<std::string, json> accounts(Connection& conn, const std::string& issuer_nif) const;
  struct Described {
    std::string name;
    std::string type;
    std::string section;
  };
  static Described describe(const json& book, const std::map<std::string, json>& accounts,
                            const std::string& code);
  static Sums sums(Connection& conn, const std::string& issuer_nif, const std::string& start = "",
                   const std::string& end = "", const std::string& before = "",
                   bool exclude_closing = false);
  // The balance sheet in cents at `as_of` (inclusive): {sections (all fifteen, by key), result,
  // totals}.
  struct BalanceCents {
    struct Section {
      std::string key;
      std::string type;
      int64_t amount = 0;
      std::vector<std::pair<std::string, std::pair<std::string, int64_t>>> accounts;
    };
    std::vector<Section> sections;
    int64_t result = 0;
    std::vector<std::pair<std::string, int64_t>> totals;
    int64_t total(std::string_view key) const;
  };
  BalanceCents balance_cents(Connection& conn, const json& book, const std::string& as_of) const;
  // Entry id to its number in its calendar year: the frozen entry_no, else its position.
  static std::map<int64_t, int64_t> numbers(Connection& conn, const std::string& issuer_nif,
                                            const std::vector<std::string>& years);

 private:
  // A refused ledger operation answered as {ok: false, reason, ...details}.
  template <class F>
  static json reported(F&& work) {
    try {
      return work();
    } catch (const LedgerError& error) {
      return refusal_answer(error);
    }
  }
  // `work` on one connection inside one deferred read transaction.
  template <class F>
  decltype(auto) in_read(F&& work) const {
    return store_.read([&](Connection& conn) {
      conn.begin();
      return utils::sqlite::in_scope(conn, std::forward<F>(work));
    });
  }

  LedgerService& ledger_;
  LedgerStorage& store_;
};

}  // namespace qv::services
