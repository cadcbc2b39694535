// The quarter report's reads and writes of its kept figures (storage_schema::
// init_quarter_report_figures): the invoices listed to be computed, the figures the report
// computed of each, and their sums per quarter, all in whole cents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::services::storage_rows {

// The sums of one rate row of the VAT breakdown.
struct ReportRateCents {
  double vat_rate = 0.0;
  std::string operation;
  double recargo_rate = 0.0;
  int64_t tax_base = 0;
  int64_t vat_amount = 0;
  int64_t recargo_amount = 0;
};

// What the quarter report counts of one invoice. `odd` marks an invoice the kept sums cannot
// answer for (the report then reads the quarter's rows).
struct InvoiceReportCents {
  bool odd = false;
  int64_t subtotal = 0;
  int64_t vat = 0;
  int64_t recargo = 0;
  int64_t irpf = 0;
  bool with_irpf = false;  // a withholding rate above zero
  int64_t irpf_base = 0;   // the subtotal of one with_irpf, else 0
  int64_t withheld = 0;    // its withholding, else 0
  std::string client_key;
  std::vector<ReportRateCents> rates;
};

// A listed invoice as stored: its id, invoice_data and xml_content (null of one no longer
// stored, which a REPLACE removed).
struct ListedInvoice {
  int64_t id = 0;
  json invoice_data;
  json xml_content;
};

// Whether an invoice of the quarter is listed to be computed: one whose date names the
// quarter, or a reportable one that strftime puts in it with a date the quarter sums leave out.
bool report_invoices_listed(utils::sqlite::Connection& conn, const std::string& year, int quarter);
// Those invoices.
std::vector<ListedInvoice> listed_report_invoices(utils::sqlite::Connection& conn,
                                                  const std::string& year, int quarter);
// Those of `ids` that are listed, whatever their quarter.
std::vector<ListedInvoice> listed_report_invoices(utils::sqlite::Connection& conn,
                                                  const std::vector<int64_t>& ids);
// While it lives, the data a writer on this thread stores as `text` is known to read as `data`:
// the listed rows' reader takes it from here instead of parsing `text` again. Handed only when
// the text reads back as `data` exactly (finite floats, no unsigned integers, well-formed UTF-8);
// another writer's row, or a row rewritten since, holds other text and is read from the store.
class WrittenData {
 public:
  // Both are held by reference: they outlive it.
  WrittenData(const std::string& text, const json& data);
  WrittenData(std::string&&, const json&) = delete;
  WrittenData(const std::string&, json&&) = delete;
  ~WrittenData();
  WrittenData(const WrittenData&) = delete;
  WrittenData& operator=(const WrittenData&) = delete;

  // The data handed on this thread whose text is `text`; null when none is.
  static const json* of(const json& text);

 private:
  const std::string* text_ = nullptr;
  const json* data_ = nullptr;
  const WrittenData* outer_ = nullptr;
};

// What the report counts of the listed invoice `id` (none: it is in no report).
struct ReportFiguresOf {
  int64_t id = 0;
  std::optional<InvoiceReportCents> figures;
};
// Keeps what the report counts of each of the listed invoices, which puts it in its quarter's
// sums (several in one sum per quarter), and takes them off the list.
void keep_report_figures(utils::sqlite::Connection& conn,
                         const std::vector<ReportFiguresOf>& listed);

// The sums of a quarter's invoices of the issuer and store ('' for every one).
struct QuarterReportCents {
  int64_t invoice_count = 0;
  int64_t subtotal = 0;
  int64_t vat = 0;
  int64_t recargo = 0;
  int64_t irpf = 0;
  int64_t with_irpf = 0;
  int64_t irpf_base = 0;
  int64_t withheld = 0;
  int64_t client_count = 0;
  std::vector<ReportRateCents> rates;  // by rate, operation and surcharge rate
};

// The kept sums of the quarter, and the kept figures of the reportable invoices strftime puts
// in it with a date those sums leave out (as the rows' report selects them by issuer and store);
// the invoices listed in it computed first by the caller. None where they cannot answer: an odd
// invoice among them, more invoices than their sums are exact for. Database errors go to the
// caller.
std::optional<QuarterReportCents> kept_quarter_report(utils::sqlite::Connection& conn,
                                                      const std::string& year, int quarter,
                                                      const std::string& issuer_nif,
                                                      const std::string& store_id);

}  // namespace qv::services::storage_rows
