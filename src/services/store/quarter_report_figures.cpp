#include "services/store/quarter_report_figures.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/utf8.h"

namespace qv::services::storage_rows {

using utils::sqlite::Connection;
using utils::sqlite::Params;

namespace {

// Each step's rounding of the report's running sums keeps the cents added up while they stay
// below 2^43: at most this many invoices of amounts within the reports' range.
constexpr int64_t MOST_INVOICES = 800000;

// SQL with its values.
struct Condition {
  std::string sql;
  Params params;
};

// `quarter` (whose values are the year and the quarter) narrowed to the issuer and the store
// asked for, each in its column; '' for every one.
Condition of_issuer_and_store(Condition quarter, const char* issuer_column,
                              const std::string& issuer_nif, const char* store_column,
                              const std::string& store_id) {
  for (const auto& [column, value] :
       {std::pair{issuer_column, &issuer_nif}, std::pair{store_column, &store_id}}) {
    if (value->empty()) continue;
    quarter.sql += " AND " + std::string(column) + " = ?";
    quarter.params.emplace_back(*value);
  }
  return quarter;
}

// The reportable invoices that strftime puts in the quarter with a date the quarter sums leave
// out (their figures are kept without a quarter), as a condition on `invoices` with its two
// values (year, quarter); through the index of such dates.
constexpr std::string_view IRREGULAR_SOURCE =
    "invoices INDEXED BY idx_invoices_irregular_issue_date";
std::string irregular_in_quarter() {
  return "NOT (" + storage_schema::REGULAR_ISSUE_DAY + ") AND " + std::string(REPORTABLE_SQL) +
         " AND strftime('%Y', issue_date) = ? AND (CAST(strftime('%m', issue_date) AS INTEGER) + "
         "2) / 3 = ?";
}

// The listed invoices, with their rows.
constexpr std::string_view LISTED_SOURCE =
    " FROM invoice_report_changes AS c LEFT JOIN invoices AS i ON i.id = c.invoice_id";
// Those of the quarter: by the quarter their date names, and those strftime puts in it
// otherwise.
constexpr std::string_view LISTED_IN_QUARTER =
    " WHERE (c.year = ? AND c.quarter = ?) OR c.invoice_id IN (SELECT id FROM ";

// The listed invoices the rows of a LISTED_COLUMNS read give.
constexpr std::string_view LISTED_COLUMNS = "SELECT c.invoice_id, i.invoice_data, i.xml_content";
std::vector<ListedInvoice> listed_of(utils::sqlite::Rows rows) {
  std::vector<ListedInvoice> listed;
  for (json& row : rows.rows) {
    listed.push_back({row[0].get<int64_t>(), std::move(row[1]), std::move(row[2])});
  }
  return listed;
}

int64_t whole(const json& value) { return value.is_number_integer() ? value.get<int64_t>() : 0; }

// Whether the trusted reader reads the written text of `value` back as `value`, types and all:
// it refuses non-finite floats, reads an unsigned integer that fits as a signed one and mends
// ill-formed UTF-8.
bool reads_back(const json& value) {
  switch (value.type()) {
    case json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case json::value_t::number_unsigned:
    case json::value_t::binary:
    case json::value_t::discarded:
      return false;
    case json::value_t::string:
      return utils::is_valid_utf8(value.get_ref<const std::string&>());
    case json::value_t::array:
      return std::all_of(value.begin(), value.end(), reads_back);
    case json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!utils::is_valid_utf8(key) || !reads_back(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The innermost data handed on this thread; each thread writes its own rows.
thread_local const WrittenData* handed = nullptr;

}  // namespace

WrittenData::WrittenData(const std::string& text, const json& data) : outer_(handed) {
  if (data.is_object() && reads_back(data)) {
    text_ = &text;
    data_ = &data;
  }
  handed = this;
}

WrittenData::~WrittenData() { handed = outer_; }

const json* WrittenData::of(const json& text) {
  if (!text.is_string()) return nullptr;
  const std::string& stored = text.get_ref<const std::string&>();
  for (const WrittenData* one = handed; one != nullptr; one = one->outer_) {
    if (one->text_ != nullptr && *one->text_ == stored) return one->data_;
  }
  return nullptr;
}

bool report_invoices_listed(Connection& conn, const std::string& year, int quarter) {
  return conn.query_value("SELECT EXISTS (SELECT 1" + std::string(LISTED_SOURCE) +
                              std::string(LISTED_IN_QUARTER) + std::string(IRREGULAR_SOURCE) +
                              " WHERE " + irregular_in_quarter() + "))",
                          {year, quarter, year, quarter})
             .get<int64_t>() != 0;
}

std::vector<ListedInvoice> listed_report_invoices(Connection& conn, const std::string& year,
                                                  int quarter) {
  return listed_of(conn.execute(std::string(LISTED_COLUMNS) + std::string(LISTED_SOURCE) +
                                    std::string(LISTED_IN_QUARTER) + std::string(IRREGULAR_SOURCE) +
                                    " WHERE " + irregular_in_quarter() + ")",
                                {year, quarter, year, quarter}));
}

std::vector<ListedInvoice> listed_report_invoices(Connection& conn,
                                                  const std::vector<int64_t>& ids) {
  static const std::string LISTED_OF_IDS =
      std::string(LISTED_COLUMNS) + std::string(LISTED_SOURCE) +
      " WHERE c.invoice_id IN (SELECT value FROM json_each(?))";
  return listed_of(conn.execute(LISTED_OF_IDS, {json(ids).dump()}));
}

namespace {

// Keeps the figures of one listed invoice, and takes it off the list; its trigger puts them in
// their quarter's sums, but in a FoldedWrites scope.
void keep_one(Connection& conn, int64_t id, const std::optional<InvoiceReportCents>& figures) {
  if (figures) {
    // The rates first: the figures' own row puts both in their quarter.
    for (const ReportRateCents& rate : figures->rates) {
      conn.execute(
          "INSERT INTO invoice_report_rates (invoice_id, vat_rate, operation, recargo_rate, "
          "tax_base, vat_amount, recargo_amount) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {id, rate.vat_rate, rate.operation, rate.recargo_rate, rate.tax_base, rate.vat_amount,
           rate.recargo_amount});
    }
    // With the quarter it counts in, which puts it there.
    static const std::string KEPT_WITH_ITS_QUARTER =
        "INSERT INTO invoice_report_figures (invoice_id, issuer_key, store_key, year, quarter, "
        "odd, subtotal, vat, recargo, irpf, with_irpf, irpf_base, withheld, client_key) SELECT "
        "?1, k.issuer_key, k.store_key, k.year, k.quarter, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 "
        "FROM (SELECT 1) LEFT JOIN (" +
        storage_schema::quarter_report_key_sql("?1") + ") AS k";
    conn.execute(
        KEPT_WITH_ITS_QUARTER,
        {id, figures->odd ? 1 : 0, figures->subtotal, figures->vat, figures->recargo, figures->irpf,
         figures->with_irpf ? 1 : 0, figures->irpf_base, figures->withheld, figures->client_key});
  }
  conn.execute("DELETE FROM invoice_report_changes WHERE invoice_id = ?", {id});
}

}  // namespace

void keep_report_figures(Connection& conn, const std::vector<ReportFiguresOf>& listed) {
  if (listed.empty()) return;
  // One invoice is put in its quarter's sums by its own trigger.
  static const std::string FOLDED = "SELECT " + std::string(storage_schema::FOLDED_SQL);
  if (listed.size() == 1 && conn.query_value(FOLDED) == 0) {
    keep_one(conn, listed[0].id, listed[0].figures);
    return;
  }
  json ids = json::array();
  {
    const utils::sqlite::FoldedWrites folded(conn);
    for (const ReportFiguresOf& one : listed) {
      keep_one(conn, one.id, one.figures);
      ids.push_back(one.id);
    }
  }
  for (const std::string& sql :
       storage_schema::fold_quarter_report_rows("SELECT value FROM json_each(?)")) {
    conn.execute(sql, {ids.dump()});
  }
}

std::optional<QuarterReportCents> kept_quarter_report(Connection& conn, const std::string& year,
                                                      int quarter, const std::string& issuer_nif,
                                                      const std::string& store_id) {
  const Condition key = of_issuer_and_store({"year = ? AND quarter = ?", {year, quarter}},
                                            "issuer_key", issuer_nif, "store_key", store_id);
  // Those invoices of the issuer and store asked for, as the rows' report selects them.
  const Condition irregular = of_issuer_and_store(
      {"SELECT id FROM " + std::string(IRREGULAR_SOURCE) + " WHERE " + irregular_in_quarter(),
       {year, quarter}},
      "issuer_nif", issuer_nif, "store_id", store_id);
  // The quarter's sums and the kept figures of its irregular invoices, each of which counts once.
  const auto both = [&](const std::string& sums, const std::string& own) {
    return "SELECT " + sums + " WHERE " + key.sql + " UNION ALL SELECT " + own +
           " WHERE invoice_id IN (" + irregular.sql + ")";
  };
  Params params = key.params;
  params.insert(params.end(), irregular.params.begin(), irregular.params.end());
  Params twice = params;
  twice.insert(twice.end(), params.begin(), params.end());

  constexpr std::string_view FIGURES =
      "subtotal, vat, recargo, irpf, with_irpf, irpf_base, withheld FROM ";
  std::string sql = "SELECT ";
  for (const char* column : {"odd", "invoices", "subtotal", "vat", "recargo", "irpf", "with_irpf",
                             "irpf_base", "withheld"}) {
    sql += "COALESCE(SUM(" + std::string(column) + "), 0), ";
  }
  sql += "(SELECT COUNT(DISTINCT client_key) FROM (" +
         both("client_key FROM quarter_report_clients", "client_key FROM invoice_report_figures") +
         ")) FROM (" +
         both("odd_count AS odd, invoice_count AS invoices, " + std::string(FIGURES) +
                  "quarter_report_figures",
              "odd, 1, " + std::string(FIGURES) + "invoice_report_figures") +
         ")";
  const json sums = conn.query_one(sql, twice);
  const auto cents = [&](std::size_t i) { return whole(sums[i]); };
  if (cents(0) != 0 || cents(1) > MOST_INVOICES) return std::nullopt;
  QuarterReportCents out{.invoice_count = cents(1),
                         .subtotal = cents(2),
                         .vat = cents(3),
                         .recargo = cents(4),
                         .irpf = cents(5),
                         .with_irpf = cents(6),
                         .irpf_base = cents(7),
                         .withheld = cents(8),
                         .client_count = cents(9)};
  constexpr std::string_view RATES = "tax_base, vat_amount, recargo_amount FROM ";
  for (const json& row :
       conn.execute("SELECT vat_rate, operation, recargo_rate, SUM(tax_base), SUM(vat_amount), "
                    "SUM(recargo_amount) FROM (" +
                        both("vat_rate, operation, recargo_rate, row_count, " + std::string(RATES) +
                                 "quarter_report_rates",
                             "vat_rate, operation, recargo_rate, 1, " + std::string(RATES) +
                                 "invoice_report_rates") +
                        ") GROUP BY vat_rate, operation, recargo_rate HAVING SUM(row_count) > 0",
                    params)
           .rows) {
    out.rates.push_back({row[0].get<double>(), row[1].get<std::string>(), row[2].get<double>(),
                         whole(row[3]), whole(row[4]), whole(row[5])});
  }
  return out;
}

}  // namespace qv::services::storage_rows
