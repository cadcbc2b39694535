// How the ordinary calls grow with the books: one issuer, one series and one year of invoices
// stored through the store as issuing stores them (dated with the time of their issue, every
// tenth back-dated to midnight, with their record and signed XML, waiting for the AEAT), a
// withholding on every other one, as many spendings saved as the page saves them and a payment
// on every third invoice, at 1,000, 10,000 and 100,000 rows. Prints the median milliseconds per
// call at each size, the year export's time and peak memory (measured in a child process of its
// own), and the ratio of the largest size to the smallest; the page's calls (the dashboard's
// stats, a page of the invoice list, the whole payment ledger and a page of it, the queue panel
// with every record waiting and with none, the issuers the invoices name, the year's profit and
// loss before and after twenty annulments, the bank movements of a store without any and a page
// of 50 open invoices beside three unmatched credits, the fourth quarter's report) go through
// AppApi::call, each after a bare SQL floor on the same data that reads what it answers, and the
// ledger's status beside the plain reads of what it answers. The store's opening (also after an
// index another program added moved the schema version, the first time in the process and
// after) and the program's start (the bridge built, which opens the store and its services) are
// timed beside a bare sqlite3_open and read of its schema, whose size and triggers it prints. The
// dashboard (its stats and charts) is also read first after one annulment and after 2,000,
// beside the same read with nothing written. The writes (a payment, an annulment and a full
// cancellation (a rectificative) through the bridge, an invoice issued by the issuing service, a
// quote invoiced whole, a pulled page of 1,000 rows carrying what the hub hands out of a stored
// invoice (with the share of its time spent outside SQLite's statements), the reconciliation of a
// statement of 1,000 credits naming invoices) are timed beside the same write in the store
// without the kept sums' triggers (their floor), and the dashboard's stats and the quarter
// report are read first after 2,000 annulments through the bridge (half the rows of a smaller
// store), after a pulled page and after an issue, beside the same read with nothing written, warm
// and first after the processor's caches were emptied; those ratios are printed last.
// Usage: bench_store_growth_bench [base folder] [rows ...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/app_api.h"
#include "bench_folder.h"
#include "bench_norma43.h"
#include "config/secure_config.h"
#include "models/budget.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "services/aeat/aeat_export_service.h"
#include "services/collections/collection_service.h"
#include "services/collections/reconciliation_service.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_issue_period.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::json;

constexpr const char* ISSUER = "B12345678";
constexpr const char* SERIES = "F2026";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Base64-looking text that does not compress away, as a signature value does.
std::string noise(uint64_t seed, std::size_t size) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(size, 'A');
  for (char& c : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = ALPHABET[(seed >> 33) % 64];
  }
  return out;
}

std::string record_xml(const std::string& number, const std::string& date, const std::string& stamp,
                       const std::string& hash, const std::string& previous) {
  return fmt::format(
      R"(<?xml version='1.0' encoding='UTF-8'?>
<sum:RegFactuSistemaFacturacion xmlns:sum="https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/tike/cont/ws/SuministroLR.xsd" xmlns:sum1="https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/tike/cont/ws/SuministroInformacion.xsd">
  <sum:Cabecera><sum1:ObligadoEmision><sum1:NombreRazon>Peñalara Diseño SL</sum1:NombreRazon><sum1:NIF>{0}</sum1:NIF></sum1:ObligadoEmision></sum:Cabecera>
  <sum:RegistroFactura><sum1:RegistroAlta>
    <sum1:IDVersion>1.0</sum1:IDVersion>
    <sum1:IDFactura><sum1:IDEmisorFactura>{0}</sum1:IDEmisorFactura><sum1:NumSerieFactura>{1}-{2}</sum1:NumSerieFactura><sum1:FechaExpedicionFactura>{3}</sum1:FechaExpedicionFactura></sum1:IDFactura>
    <sum1:NombreRazonEmisor>Peñalara Diseño SL</sum1:NombreRazonEmisor><sum1:TipoFactura>F1</sum1:TipoFactura>
    <sum1:DescripcionOperacion>Servicios de diseño gráfico y maquetación</sum1:DescripcionOperacion>
    <sum1:Destinatarios><sum1:IDDestinatario><sum1:NombreRazon>Cliente Ejemplo SA</sum1:NombreRazon><sum1:NIF>A87654321</sum1:NIF></sum1:IDDestinatario></sum1:Destinatarios>
    <sum1:Desglose><sum1:DetalleDesglose><sum1:Impuesto>01</sum1:Impuesto><sum1:ClaveRegimen>01</sum1:ClaveRegimen><sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion><sum1:TipoImpositivo>21.00</sum1:TipoImpositivo><sum1:BaseImponibleOimporteNoSujeto>100.10</sum1:BaseImponibleOimporteNoSujeto><sum1:CuotaRepercutida>21.02</sum1:CuotaRepercutida></sum1:DetalleDesglose></sum1:Desglose>
    <sum1:CuotaTotal>21.02</sum1:CuotaTotal><sum1:ImporteTotal>121.12</sum1:ImporteTotal>
    <sum1:Encadenamiento><sum1:RegistroAnterior><sum1:IDEmisorFactura>{0}</sum1:IDEmisorFactura><sum1:NumSerieFactura>{1}-prev</sum1:NumSerieFactura><sum1:FechaExpedicionFactura>{3}</sum1:FechaExpedicionFactura><sum1:Huella>{6}</sum1:Huella></sum1:RegistroAnterior></sum1:Encadenamiento>
    <sum1:SistemaInformatico><sum1:NombreRazon>Quorvanta</sum1:NombreRazon><sum1:NIF>B00000000</sum1:NIF><sum1:NombreSistemaInformatico>Divuvaz</sum1:NombreSistemaInformatico><sum1:IdSistemaInformatico>QV</sum1:IdSistemaInformatico><sum1:Version>1.0</sum1:Version><sum1:NumeroInstalacion>1</sum1:NumeroInstalacion><sum1:TipoUsoPosibleSoloVerifactu>N</sum1:TipoUsoPosibleSoloVerifactu><sum1:TipoUsoPosibleMultiOT>N</sum1:TipoUsoPosibleMultiOT><sum1:IndicadorMultiplesOT>N</sum1:IndicadorMultiplesOT></sum1:SistemaInformatico>
    <sum1:FechaHoraHusoGenRegistro>{4}</sum1:FechaHoraHusoGenRegistro><sum1:TipoHuella>01</sum1:TipoHuella><sum1:Huella>{5}</sum1:Huella>
  </sum1:RegistroAlta></sum:RegistroFactura>
</sum:RegFactuSistemaFacturacion>
)",
      ISSUER, SERIES, number, date, stamp, hash, previous);
}

std::string signed_xml(const std::string& xml, uint64_t seed) {
  const std::string signature =
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference URI=\"\"><ds:DigestValue>" +
      noise(seed, 44) + "</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>" +
      noise(seed + 1, 512) + "</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
      noise(seed + 2, 1800) + "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></ds:Signature>";
  const std::size_t end = xml.rfind("</sum1:RegistroAlta>");
  return xml.substr(0, end) + signature + xml.substr(end);
}

// The issuer, recipient and one line of every invoice of the bench, in `series`.
qv::models::InvoiceFields one_line_fields(const std::string& series) {
  qv::models::InvoiceFields fields;
  fields.invoice_series = series;
  fields.issuer = {.name = "Peñalara Diseño SL", .nif = ISSUER};
  fields.recipient = qv::models::RecipientFields{.name = "Cliente Ejemplo SA", .nif = "A87654321"};
  fields.items.push_back(qv::models::InvoiceItem({.description = "Servicio de diseño",
                                                  .quantity = 1,
                                                  .unit_price = 100.10,
                                                  .vat_rate = 21.0}));
  return fields;
}

// Invoice `i` of `rows` spread over 2026, as the page issues it: dated with the time of its
// issue, every tenth back-dated to midnight; a withholding on every other one; waiting for the
// AEAT.
qv::models::Invoice invoice_at(long i, long rows) {
  const long day = ((i - 1) % rows) * 365 / rows;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} +
                                        std::chrono::days{day}};
  const bool back_dated = i % 10 == 0;
  const qv::utils::DateTime issued{int(ymd.year()),
                                   static_cast<int>(unsigned(ymd.month())),
                                   static_cast<int>(unsigned(ymd.day())),
                                   back_dated ? 0 : static_cast<int>(8 + i % 10),
                                   back_dated ? 0 : static_cast<int>(i % 60),
                                   back_dated ? 0 : static_cast<int>((i / 60) % 60),
                                   back_dated ? 0 : static_cast<int>(i * 7919 % 1000000)};
  qv::models::InvoiceFields fields = one_line_fields(SERIES);
  fields.invoice_number = fmt::format("{:06d}", i);
  fields.issue_date = issued;
  fields.due_date = issued;
  fields.irpf_rate = i % 2 == 0 ? 15.0 : 0.0;
  fields.environment = "production";
  fields.generation_timestamp = qv::models::RecordTimestamp(
      qv::utils::DateTime{issued.year, issued.month, issued.day, 8 + static_cast<int>(i % 10),
                          static_cast<int>(i % 60), static_cast<int>((i / 60) % 60), 0, 3600});
  return qv::models::Invoice(fields);
}

// Stores invoice `i` through the store's own road, with its record XML and a signed record of
// real size, chained to `previous`; its fingerprint.
std::string store_invoice(const qv::services::StorageService& store, long i, long rows,
                          const std::string& previous) {
  const qv::models::Invoice invoice = invoice_at(i, rows);
  const std::string date = fmt::format("{:04d}-{:02d}-{:02d}", invoice.issue_date.year,
                                       invoice.issue_date.month, invoice.issue_date.day);
  const std::string hash = noise(static_cast<uint64_t>(i) * 7919, 64);
  const std::string xml =
      record_xml(invoice.invoice_number, date, date + "T09:00:00+01:00", hash, previous);
  store.save_invoice(invoice, hash, previous, xml, "", "",
                     signed_xml(xml, static_cast<uint64_t>(i)));
  return hash;
}

// `rows` invoices of one issuer and series, spread over 2026, and as many spendings of a
// hundred suppliers, each saved as the page saves it, with a payment on every third invoice
// (a part of it on every other one of those); the spendings and payments in one transaction.
void populate(const std::string& db, long rows) {
  const qv::services::StorageService store(db);
  std::string previous;
  // Each issue's own durable commit, as issuing makes it.
  for (long i = 1; i <= rows; ++i) previous = store_invoice(store, i, rows, previous);
  qv::utils::sqlite::SharedTransaction all(db);
  for (long i = 1; i <= rows; ++i) {
    const long day = i * 365 / (rows + 1);
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} +
                                          std::chrono::days{day}};
    // The active issuer's, as the page saves them, but for one in a thousand left to none.
    store.save_spending({{"issuer_nif", i % 1000 == 0 ? "" : ISSUER},
                         {"supplier_nif", fmt::format("B{:08d}", i % 100)},
                         {"supplier_name", "Proveedor"},
                         {"invoice_number", fmt::format("G-{:06d}", i)},
                         {"issue_date", fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()),
                                                    unsigned(ymd.month()), unsigned(ymd.day()))},
                         {"base", 50.0},
                         {"vat_amount", 10.5},
                         {"total", 60.5}});
  }
  for (long id = 3; id <= rows; id += 3) {
    store.save_payment({{"source_type", "invoice"},
                        {"source_id", id},
                        {"direction", "in"},
                        {"amount", id % 2 == 0 ? 60.0 : 121.12},
                        {"payment_date", "2026-06-01"}});
  }
  all.commit();
}

// The bare floors of the page's calls: the same rows read by plain SQL, nothing shaped.
void dashboard_floor(qv::utils::sqlite::Connection& conn) {
  for (const char* span : {"'2026-06-01' AND '2026-06-31'", "'2026-01-01' AND '2026-12-31'",
                           "'2026-04-01' AND '2026-06-31'"}) {
    conn.query_one(std::string("SELECT COUNT(*), SUM(subtotal), SUM(total_vat), "
                               "SUM(total_amount) FROM invoices WHERE issue_date BETWEEN ") +
                   span);
  }
  conn.query_value("SELECT COUNT(*) FROM invoices WHERE aeat_status = 'pending'");
}

void invoice_list_floor(qv::utils::sqlite::Connection& conn) {
  json ids = json::array();
  for (const json& row :
       conn.execute("SELECT id, invoice_data FROM invoices ORDER BY generation_timestamp DESC, "
                    "id DESC LIMIT 100")
           .rows) {
    ids.push_back(row[0]);
  }
  conn.execute(
      "SELECT source_id, SUM(amount) FROM payments WHERE source_type = 'invoice' AND source_id "
      "IN (SELECT value FROM json_each(?)) GROUP BY source_id",
      {ids.dump()});
}

void ledger_floor(qv::utils::sqlite::Connection& conn) {
  conn.execute(
      "SELECT id, full_invoice_number, recipient_name, recipient_nif, issue_date, due_date, "
      "total_amount, invoice_type, annulled, store_id, origin_device_id FROM invoices ORDER BY "
      "generation_timestamp DESC, id DESC LIMIT 100000");
  conn.execute("SELECT * FROM spendings ORDER BY issue_date DESC, id DESC LIMIT 100000");
  conn.execute("SELECT source_type, source_id, SUM(amount) FROM payments GROUP BY 1, 2");
}

// A page of 100 entries: the newest 100 of each side by issue date with their paid totals.
void ledger_page_floor(qv::utils::sqlite::Connection& conn) {
  for (const char* side : {"invoice", "spending"}) {
    const std::string table = std::string(side) + "s";
    conn.execute(
        "SELECT t.id, t.issue_date, t.due_date, (SELECT SUM(amount) FROM payments WHERE "
        "source_type = '" +
        std::string(side) + "' AND source_id = t.id) FROM " + table +
        " AS t ORDER BY t.issue_date DESC, t.id DESC LIMIT 100");
  }
}

// The queue panel's figures as the store keeps them: the waiting records per issuer, and the
// issuers' own table for their names.
void queue_kept_floor(qv::utils::sqlite::Connection& conn) {
  conn.execute("SELECT issuer_nif, pending FROM invoice_pending_counts WHERE pending > 0");
  conn.execute("SELECT SUM(pending) FROM invoice_pending_counts");
  conn.execute("SELECT * FROM issuers");
}

// The queue panel's count: the own rows waiting for the AEAT, through their index.
void queue_floor(qv::utils::sqlite::Connection& conn) {
  conn.query_value(
      "SELECT COUNT(*) FROM invoices WHERE origin_device_id = '' AND COALESCE(aeat_status, "
      "'pending') = 'pending' AND aeat_status IS NOT NULL");
}

// The issuers' own table and the newest invoice of each issuer the invoices name.
void issuers_floor(qv::utils::sqlite::Connection& conn) {
  conn.execute("SELECT * FROM issuers");
  conn.execute(
      "SELECT issuer_nif, issuer_name FROM invoices WHERE issuer_nif = ? AND origin_device_id = "
      "'' AND invoice_type NOT LIKE 'SEED%' ORDER BY generation_timestamp DESC LIMIT 1",
      {ISSUER});
}

// The year's kept figures of the invoices and of the spendings.
void profit_and_loss_floor(qv::utils::sqlite::Connection& conn) {
  conn.execute(
      "SELECT * FROM invoice_period_figures WHERE store_key = '' AND year = '2026' AND period IN "
      "('Y', 'M1', 'M2', 'M3', 'M4', 'M5', 'M6', 'M7', 'M8', 'M9', 'M10', 'M11', 'M12')");
}

// The pending credits and the counts per status of a store without bank movements.
void bank_movements_floor(qv::utils::sqlite::Connection& conn) {
  conn.execute(
      "SELECT * FROM bank_movements WHERE status = 'unmatched' AND is_credit = 1 ORDER BY "
      "value_date DESC, id DESC LIMIT 500");
  conn.execute("SELECT status, COUNT(*) FROM bank_movements WHERE is_credit = 1 GROUP BY status");
}

// The credits and counts, and the first 50 open invoices in their kept order with their
// records and what their payments add up to.
void bank_page_floor(qv::utils::sqlite::Connection& conn) {
  bank_movements_floor(conn);
  conn.execute(
      "SELECT i.id, i.invoice_data, (SELECT SUM(amount) FROM payments WHERE source_type = "
      "'invoice' AND source_id = i.id) FROM (SELECT invoice_id FROM open_invoice_order ORDER BY "
      "issue_date, invoice_id LIMIT 50) AS o JOIN invoices AS i ON i.id = o.invoice_id");
}

// The fourth quarter's rows as the report reads them: each one's stored record parsed.
void quarter_rows_floor(qv::utils::sqlite::Connection& conn) {
  for (const json& row :
       conn.execute("SELECT invoice_data FROM invoices WHERE issue_date BETWEEN '2026-10-01' AND "
                    "'2026-12-31' ORDER BY issue_date, id")
           .rows) {
    if (json::parse(row[0].get_ref<const std::string&>()).is_discarded()) std::exit(1);
  }
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

// The child's side: one export, then "milliseconds baseline_kb peak_kb" on standard output.
int run_export(const std::string& db, const std::string& dest) {
  qv::services::StorageService store(db);
  const long baseline = status_kb("VmRSS:");
  const auto start = Clock::now();
  qv::services::AEATExportService(store).export_year(2026, ISSUER, dest);
  const double ms = ms_since(start);
  fmt::print("{} {} {}\n", ms, baseline, status_kb("VmHWM:"));
  return 0;
}

struct ExportFigures {
  double ms = 0;
  long baseline_kb = 0;
  long peak_kb = 0;
};

ExportFigures export_in_child(const std::string& db, const std::string& dest) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/proc/self/exe", "store_growth_bench", "--export", db.c_str(), dest.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ExportFigures figures;
  if (std::sscanf(text.c_str(), "%lf %ld %ld", &figures.ms, &figures.baseline_kb,
                  &figures.peak_kb) != 3) {
    fmt::print(stderr, "the export child failed: {}\n", text);
  }
  return figures;
}

// The triggers of the kept sums, by name and text: what a store without them lacks.
std::vector<json> kept_sum_triggers(qv::utils::sqlite::Connection& conn) {
  return conn
      .execute(
          "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND (name LIKE '%figures%' "
          "OR name LIKE '%receivable%' OR name LIKE '%report%' OR name LIKE '%customer%' OR name "
          "LIKE '%series_count%' OR name LIKE '%pending_count%' OR name LIKE '%open_list%' OR "
          "name LIKE '%replaced%')")
      .rows;
}

// Runs `writes` with the kept sums' triggers dropped, then puts them back and has the store
// count every kept figure again from its rows at its next open.
void without_kept_sums(const std::string& db, const std::function<void()>& writes) {
  auto conn = qv::utils::sqlite::Connection::open(db);
  const std::vector<json> triggers = kept_sum_triggers(conn);
  for (const json& t : triggers) conn.execute("DROP TRIGGER " + t[0].get<std::string>());
  conn.commit();
  writes();
  if (!kept_sum_triggers(conn).empty()) {
    fmt::print(stderr, "a store opened during the floor's writes put the kept sums back\n");
  }
  for (const json& t : triggers) {
    conn.execute("DROP TRIGGER IF EXISTS " + t[0].get<std::string>());
    conn.execute(t[1].get<std::string>());
  }
  conn.execute("DELETE FROM kept_figures_schema");
  conn.commit();
  qv::services::StorageService{db};
}

// Median milliseconds of `call` each time after `before` (not timed), over 5 rounds.
double median_after_ms(const std::function<void()>& before, const std::function<void()>& call) {
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    before();
    const auto one = Clock::now();
    call();
    times.push_back(ms_since(one));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The nanoseconds SQLite's statements ran, as its profile callback reports each one when it
// ends, over every connection the program opens.
std::atomic<int64_t> statement_ns{0};

int count_statement(unsigned, void*, void*, void* ns) {
  statement_ns += *static_cast<const sqlite3_int64*>(ns);
  return 0;
}

int profile_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, count_statement, nullptr);
  return SQLITE_OK;
}

// The median milliseconds of `call`, each time after `before` (not timed), over 5 rounds, and the
// share of their time spent outside SQLite's statements.
struct StatementClock {
  double ms = 0;
  double outside_share = 0;
};
StatementClock time_with_statements(const std::function<void()>& before,
                                    const std::function<void()>& call) {
  std::vector<double> times;
  double wall = 0;
  double inside = 0;
  for (int round = 0; round < 5; ++round) {
    before();
    const int64_t ns = statement_ns.load();
    const auto one = Clock::now();
    call();
    times.push_back(ms_since(one));
    wall += times.back();
    inside += static_cast<double>(statement_ns.load() - ns) / 1e6;
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], wall > 0 ? 1 - inside / wall : 0};
}

// The payload the hub hands out of the newest invoice stored, as another installation's page
// carries each of its invoices.
json pulled_template(const qv::services::StorageService& store) {
  const json uid = store.with_connection([](qv::utils::sqlite::Connection& conn) {
    return conn.query_value("SELECT sync_uid FROM invoices ORDER BY id DESC LIMIT 1");
  });
  const json record = store.get_sync_payload("invoices", uid.get<std::string>());
  if (!record.is_object() || !record["payload"].value("invoice_data", json()).is_string()) {
    fmt::print(stderr, "no payload to pull: {}\n", record.dump());
    std::exit(1);
  }
  return record["payload"];
}

// A bare open of the file and the read of its schema, which the first statement prepared makes.
void bare_open(const std::string& db) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(raw, "SELECT 1 FROM invoices LIMIT 0", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "bare open failed: {}\n", sqlite3_errmsg(raw));
    std::exit(1);
  }
  sqlite3_close(raw);
}

// A one-line invoice of the bench's issuer, numbered by the issue.
qv::models::Invoice new_invoice() { return qv::models::Invoice(one_line_fields("B2027")); }

// A stored quote of three lines; its id.
int64_t stored_quote(const qv::services::BudgetService& budgets, long n) {
  qv::models::Budget budget;
  budget.budget_number = fmt::format("{:07}", n);
  budget.series = "PRES";
  budget.issue_date = qv::utils::DateTime{2026, 12, 14, 9, 30, 0};
  budget.customer_name = "Cliente Ejemplo SA";
  budget.customer_nif = "12345678Z";
  for (int line = 0; line < 3; ++line) {
    budget.items.push_back(qv::models::InvoiceItem({.description = fmt::format("Partida {}", line),
                                                    .quantity = 1.0 + line,
                                                    .unit_price = 120.5 + line,
                                                    .vat_rate = line % 2 == 0 ? 21.0 : 10.0}));
  }
  const qv::services::BudgetAnswer saved = budgets.create_budget(std::move(budget));
  if (!saved.budget) {
    fmt::print(stderr, "create_budget failed: {}\n", saved.message);
    std::exit(1);
  }
  return *saved.budget->id;
}

// The figures get_ledger_status answers, read by plain SQL.
void ledger_status_floor(qv::utils::sqlite::Connection& conn) {
  conn.execute("SELECT * FROM ledger_books WHERE issuer_nif = ?", {ISSUER});
  conn.query_value("SELECT COUNT(*) FROM ledger_queue");
  conn.execute("SELECT * FROM issuers");
}

// Leaves the processor's caches holding none of the program's data, as a write through the bridge
// of a few milliseconds leaves them: writes one byte per cache line over twice the largest cache
// of the machines the bench runs on (a 32 MB L3).
void evict_processor_caches() {
  static std::vector<unsigned char> lines(64 << 20);
  for (std::size_t k = 0; k < lines.size(); k += 64) ++lines[k];
}

// Median milliseconds of `call`, after one warm-up call, over at least 3 calls and up to 41 or
// about half a second.
double median_ms(const std::function<void()>& call) {
  call();
  std::vector<double> times;
  const auto start = Clock::now();
  while (times.size() < 3 || (times.size() < 41 && ms_since(start) < 500)) {
    const auto one = Clock::now();
    call();
    times.push_back(ms_since(one));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--export") return run_export(argv[2], argv[3]);
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(profile_connection));
  const qv::bench::BenchFolder run_folder("qv_store_growth_bench", argc > 1 ? argv[1] : "");
  const fs::path& folder = run_folder.path();
  std::vector<long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  const std::vector<std::string> metrics = {"next number",
                                            "chain head",
                                            "listing page of 50",
                                            "year statistics",
                                            "billing statistics",
                                            "existing series",
                                            "store a row",
                                            "annul a row",
                                            "annul a row of a read quarter",
                                            "open the store",
                                            "first open after another's index",
                                            "open after another's index",
                                            "bare open and schema read",
                                            "start (the bridge built)",
                                            "schema size (KB)",
                                            "schema triggers",
                                            "spending duplicate",
                                            "dashboard charts",
                                            "charts, no finance",
                                            "24 months of charts",
                                            "dashboard floor",
                                            "dashboard stats",
                                            "list page floor",
                                            "invoice list page",
                                            "ledger floor",
                                            "payment ledger",
                                            "ledger page floor",
                                            "ledger page of 100",
                                            "queue floor, all",
                                            "queue, all waiting",
                                            "queue floor, none",
                                            "queue, none waiting",
                                            "issuers floor",
                                            "issuers of invoices",
                                            "P&L floor",
                                            "profit and loss",
                                            "P&L floor, annulled",
                                            "P&L, 20 annulled",
                                            "bank movements floor",
                                            "bank movements, none",
                                            "bank movements floor, 50",
                                            "bank movements, 50",
                                            "dashboard, nothing written",
                                            "dashboard after one annulment",
                                            "dashboard after 2,000 annulments",
                                            "quarter rows floor",
                                            "quarter report",
                                            "quarter report, a zoned date in it",
                                            "quarter report from its rows",
                                            "issue floor, no kept sums",
                                            "issue of an invoice",
                                            "conversion floor, no kept sums",
                                            "quote conversion",
                                            "ledger status floor",
                                            "ledger status",
                                            "payment floor, no kept sums",
                                            "payment, bridge",
                                            "annulment floor, no kept sums",
                                            "annulment, bridge",
                                            "cancellation floor, no kept sums",
                                            "full cancellation, bridge",
                                            "pulled page floor, no kept sums",
                                            "pulled page of 1,000",
                                            "pulled page outside SQLite (%)",
                                            "reconciliation floor, no kept sums",
                                            "reconciliation of 1,000 credits",
                                            "stats, nothing written",
                                            "stats, nothing written, caches cold",
                                            "stats after 2,000 bridge annulments",
                                            "quarter report, nothing written",
                                            "quarter, nothing written, caches cold",
                                            "quarter after 2,000 bridge annulments",
                                            "quarter after a pulled page of 1,000",
                                            "quarter after an issue",
                                            "its quarter, nothing written",
                                            "another quarter after an issue",
                                            "year export (ms)",
                                            "export peak RSS (MB)",
                                            "export added RSS (MB)"};
  std::map<std::string, std::vector<double>> table;
  for (const long rows : sizes) {
    const fs::path dir = folder / std::to_string(rows);
    fs::create_directories(dir);
    setenv("QUORVANTA_DATA_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // The mode the stored records were issued in, which the bridge's writes check.
    qv::config::SecureConfig().set("verifactu_mode", "production");
    const std::string db = qv::services::StorageService::resolve_db_path();
    const auto fill = Clock::now();
    populate(db, rows);
    fmt::print(stderr, "{} rows stored in {:.1f} s\n", rows, ms_since(fill) / 1000);

    qv::services::StorageService store(db);
    table["next number"].push_back(
        median_ms([&] { store.get_next_invoice_number(2026, "F1", SERIES, ISSUER); }));
    table["chain head"].push_back(
        median_ms([&] { store.get_last_invoice_hash(ISSUER, "production"); }));
    table["listing page of 50"].push_back(median_ms([&] { store.get_all_invoices(50, 0); }));
    table["year statistics"].push_back(median_ms([&] { store.get_statistics(2026); }));
    table["billing statistics"].push_back(median_ms([&] { store.get_billing_stats(2026, 5); }));
    table["existing series"].push_back(median_ms([&] { store.get_existing_series(); }));
    table["open the store"].push_back(median_ms([&] { qv::services::StorageService{db}; }));
    // An index another program adds moves the schema version: the next open reads the schema
    // again; the first in the process also reads the program's own.
    const auto after_other_index = [&] {
      {
        auto conn = qv::utils::sqlite::Connection::open(db);
        conn.execute("DROP INDEX IF EXISTS bench_other_index");
        conn.execute("CREATE INDEX bench_other_index ON customers(name)");
        conn.commit();
      }
      qv::services::StorageService{db};
    };
    const auto first_open = Clock::now();
    after_other_index();
    table["first open after another's index"].push_back(ms_since(first_open));
    table["open after another's index"].push_back(median_ms(after_other_index));
    {
      auto conn = qv::utils::sqlite::Connection::open(db);
      conn.execute("DROP INDEX bench_other_index");
      conn.commit();
    }
    qv::services::StorageService{db};
    table["bare open and schema read"].push_back(median_ms([&] { bare_open(db); }));
    table["start (the bridge built)"].push_back(median_ms([] { qv::api::AppApi{nullptr}; }));
    store.with_connection([&](qv::utils::sqlite::Connection& conn) {
      table["schema size (KB)"].push_back(
          conn.query_value("SELECT SUM(length(sql)) FROM sqlite_master").get<double>() / 1024);
      table["schema triggers"].push_back(
          conn.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'")
              .get<double>());
    });
    table["spending duplicate"].push_back(median_ms([&] {
      store.find_spending_duplicate("ESB00000042", "g-000542", "2026-03-01", std::nullopt);
    }));
    const qv::services::DashboardStatsService dashboard(store);
    const std::chrono::year_month_day today{std::chrono::year{2026} / 6 / 15};
    table["dashboard charts"].push_back(
        median_ms([&] { dashboard.charts("month", "", true, today); }));
    // The tiles and the two years of invoiced months alone.
    table["charts, no finance"].push_back(
        median_ms([&] { dashboard.charts("month", "", false, today); }));
    // The invoiced months of the charts, as they read them: the kept figures of each month.
    table["24 months of charts"].push_back(median_ms([&] {
      store.with_connection([](qv::utils::sqlite::Connection& conn) {
        for (int step = 0; step < 24; ++step) {
          const int month = 7 + step;
          qv::services::storage_rows::period_sums(
              conn, qv::services::storage_schema::REPORTABLE_FIGURES,
              std::to_string(2024 + (month - 1) / 12),
              qv::services::storage_rows::MonthSpan{(month - 1) % 12 + 1, (month - 1) % 12 + 1},
              "");
        }
      });
    }));
    {
      // The page's calls through the bridge, each beside its floor, measured first on the same
      // data.
      qv::api::AppApi api(nullptr);
      auto floor = qv::utils::sqlite::Connection::open(db);
      const auto measure = [&](const std::string& name, const std::string& floor_name,
                               const std::function<void()>& floor_call,
                               const std::function<void()>& call) {
        table[floor_name].push_back(median_ms(floor_call));
        table[name].push_back(median_ms(call));
      };
      const json june = json::array({2026, 6, nullptr, nullptr});
      measure(
          "dashboard stats", "dashboard floor", [&] { dashboard_floor(floor); },
          [&] { api.call("get_dashboard_stats", june); });
      measure(
          "invoice list page", "list page floor", [&] { invoice_list_floor(floor); },
          [&] { api.call("get_invoice_list", json::array()); });
      const json ledger = json::array({{{"today", "2026-06-15"}}});
      measure(
          "payment ledger", "ledger floor", [&] { ledger_floor(floor); },
          [&] { api.call("get_payment_ledger", ledger); });
      const json page = json::array({{{"today", "2026-06-15"}, {"limit", 100}}});
      measure(
          "ledger page of 100", "ledger page floor", [&] { ledger_page_floor(floor); },
          [&] { api.call("get_payment_ledger", page); });
      fmt::print(stderr, "queue status: {}\n", api.call("get_queue_status", json::array()).dump());
      measure(
          "queue, all waiting", "queue floor, all", [&] { queue_kept_floor(floor); },
          [&] { api.call("get_queue_status", json::array()); });
      measure(
          "issuers of invoices", "issuers floor", [&] { issuers_floor(floor); },
          [&] { api.call("get_issuers_from_invoices", json::array()); });
      const json year = json::array({2026, nullptr, false});
      measure(
          "profit and loss", "P&L floor", [&] { profit_and_loss_floor(floor); },
          [&] { api.call("get_profit_and_loss", year); });
      measure(
          "bank movements, none", "bank movements floor", [&] { bank_movements_floor(floor); },
          [&] { api.call("get_bank_movements", json::array()); });

      // Twenty annulments through the store's own mark, spread over the year.
      for (long k = 1; k <= 20; ++k) store.set_annulled(k * rows / 21);
      measure(
          "P&L, 20 annulled", "P&L floor, annulled", [&] { profit_and_loss_floor(floor); },
          [&] { api.call("get_profit_and_loss", year); });

      // Three credits that name no invoice, stored from a statement by the reconciliation.
      const fs::path statement = dir / "credits.n43";
      std::ofstream(statement, std::ios::binary) << qv::bench::norma43_statement(
          3, [](long n) { return "TRANSF CLIENTE " + std::to_string(n); });
      {
        auto shared = std::make_shared<qv::services::StorageService>(db);
        const qv::services::CollectionService collections(shared);
        qv::services::ReconciliationService(*shared, collections).commit(statement.string());
      }
      const json page_of_50 = json::array({nullptr, {{"offset", 0}, {"limit", 50}}});
      fmt::print(stderr, "bank movements: {} open invoices\n",
                 api.call("get_bank_movements", page_of_50)["invoice_count"].dump());
      measure(
          "bank movements, 50", "bank movements floor, 50", [&] { bank_page_floor(floor); },
          [&] { api.call("get_bank_movements", page_of_50); });

      // The dashboard's stats and charts, first with nothing written before them, then first
      // after one annulment through the store's own mark, and first after 2,000 (on a store
      // of fewer rows, every row annulled and then as many released).
      const auto read_dashboard = [&] {
        api.call("get_dashboard_stats", june);
        dashboard.charts("month", "", true, today);
      };
      table["dashboard, nothing written"].push_back(median_ms(read_dashboard));
      long annul_next = 0;
      const auto annul = [&](long writes) {
        for (long w = 0; w < writes; ++w, ++annul_next) {
          const long id = 1 + (annul_next * 7919) % rows;
          if ((annul_next / rows) % 2 == 0) {
            store.set_annulled(id);
          } else {
            floor.execute("UPDATE invoices SET annulled = 0 WHERE id = ?", {id});
            floor.commit();
          }
        }
      };
      table["dashboard after one annulment"].push_back(
          median_after_ms([&] { annul(1); }, read_dashboard));
      annul(2000);
      const auto first_read = Clock::now();
      read_dashboard();
      table["dashboard after 2,000 annulments"].push_back(ms_since(first_read));
      floor.execute("UPDATE invoices SET annulled = 0 WHERE annulled != 0");
      floor.commit();
      read_dashboard();
      // The issuer named: the bench's store has none chosen as the active one.
      const json fourth = json::array({2026, 4, ISSUER, ""});
      const json quarter_answer = api.call("get_quarterly_report_data", fourth);
      fmt::print(stderr, "quarter report: {}\n", quarter_answer.dump());
      if (quarter_answer.value("ok", false) != true) std::exit(1);
      measure(
          "quarter report", "quarter rows floor", [&] { quarter_rows_floor(floor); },
          [&] { api.call("get_quarterly_report_data", fourth); });
      // One invoice of the quarter dated with a zone, which only strftime places, and one whose
      // withholding the kept cents cannot follow, which the rows answer for.
      const std::string november =
          "(SELECT MAX(id) FROM invoices WHERE issue_date LIKE '2026-11-%')";
      floor.execute("UPDATE invoices SET issue_date = issue_date || '+01:00' WHERE id = " +
                    november);
      floor.commit();
      table["quarter report, a zoned date in it"].push_back(
          median_ms([&] { api.call("get_quarterly_report_data", fourth); }));
      floor.execute(
          "UPDATE invoices SET issue_date = substr(issue_date, 1, length(issue_date) - "
          "6) WHERE issue_date LIKE '%+01:00'");
      const std::string december =
          "(SELECT MAX(id) FROM invoices WHERE issue_date LIKE '2026-12-%')";
      const json kept_data =
          floor.query_value("SELECT invoice_data FROM invoices WHERE id = " + december);
      floor.execute(
          "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.irpf_amount', "
          "1.5e7) WHERE id = " +
          december);
      floor.commit();
      table["quarter report from its rows"].push_back(
          median_ms([&] { api.call("get_quarterly_report_data", fourth); }));
      floor.execute("UPDATE invoices SET invoice_data = ? WHERE id = " + december, {kept_data});
      floor.commit();

      // Writes through the bridge, each beside the same write in the store without the kept
      // sums' triggers as its floor: a payment, an annulment.
      long paid_next = 0;
      const auto pay = [&] {
        api.call("record_payment", json::array({{{"source_type", "invoice"},
                                                 {"source_id", 1 + (paid_next++ * 7919) % rows},
                                                 {"direction", "in"},
                                                 {"amount", 1.25},
                                                 {"payment_date", "2026-06-02"}}}));
      };
      // Invoices not annulled yet, from the newest down.
      long annulled_next = 0;
      const auto annul_one = [&] {
        const json answer = api.call("annul_invoice", json::array({rows - annulled_next++}));
        if (answer.value("ok", false) != true) {
          fmt::print(stderr, "annul_invoice: {}\n", answer.dump());
          std::exit(1);
        }
      };
      // The rectificative of an invoice, from the oldest up.
      long cancelled_next = 0;
      const auto cancel_one = [&] {
        const json answer = api.call("cancel_invoice", json::array({1 + cancelled_next++, "R1"}));
        if (answer.value("ok", false) != true) {
          fmt::print(stderr, "cancel_invoice: {}\n", answer.dump());
          std::exit(1);
        }
      };
      // A page of 1,000 invoices of another installation, as a pull applies it: each the payload
      // the hub hands out of a stored invoice (its invoice_data and record XML with it), under a
      // number, a date and a fingerprint of its own; built before the page is timed.
      const json carried = pulled_template(store);
      long pulled_next = 0;
      std::vector<json> next_page;
      const auto build_page = [&] {
        next_page.clear();
        for (int k = 0; k < 1000; ++k, ++pulled_next) {
          json payload = carried;
          payload["invoice_number"] = fmt::format("M-{:07d}", pulled_next);
          payload["issue_date"] = fmt::format("2026-{:02d}-14", 1 + pulled_next % 12);
          payload["hash_value"] = fmt::format("pulled-{:058d}", pulled_next);
          payload["previous_hash"] = "";
          next_page.push_back({{"table", "invoices"},
                               {"sync_uid", fmt::format("pulled-{}", pulled_next)},
                               {"origin_device_id", "dev-b"},
                               {"store_id", "S2"},
                               {"payload", std::move(payload)}});
        }
      };
      const auto pull_page = [&] {
        const json counters = store.apply_remote_batch(next_page, false);
        if (counters.value("applied", 0) != 1000) {
          fmt::print(stderr, "pulled page: {}\n", counters.dump());
          std::exit(1);
        }
      };
      // A statement of 1,000 credits, each naming an invoice not paid yet, committed whole;
      // once per store, each time with invoices of its own.
      long credited_next = 0;
      const auto shared = std::make_shared<qv::services::StorageService>(db);
      const qv::services::CollectionService collections(shared);
      const auto reconcile = [&] {
        const long first = credited_next;
        credited_next += 1000;
        const fs::path named = dir / fmt::format("named-{}.n43", first);
        std::ofstream(named, std::ios::binary) << qv::bench::norma43_statement(1000, [&](long n) {
          return fmt::format("TRANSF FRA {}-{:06d}", SERIES, 2 + 3 * ((first + n) % (rows / 3)));
        });
        const auto start = Clock::now();
        qv::services::ReconciliationService(*shared, collections).commit(named.string());
        return ms_since(start);
      };
      // An invoice issued by the issuing service (no document rendered) and a quote invoiced
      // whole, each stored beside the others of the issuer; the quotes stored before.
      const auto issuing = std::make_shared<qv::services::InvoiceService>(shared);
      qv::utils::get_logger("services.invoice_service")->set_level(spdlog::level::err);
      const qv::services::BudgetService budgets(
          shared, std::make_shared<qv::services::DocumentService>(), nullptr, nullptr, issuing);
      const qv::models::SystemInfo system;
      const auto issue = [&] {
        qv::models::Invoice invoice = new_invoice();
        const qv::services::CreateInvoiceResult issued =
            issuing->create_invoice(invoice, system, "es", false, false, false);
        if (!issued.success) {
          fmt::print(stderr, "create_invoice: {}\n", issued.message);
          std::exit(1);
        }
      };
      long quoted_next = 0;
      int64_t quote = 0;
      const auto new_quote = [&] { quote = stored_quote(budgets, ++quoted_next); };
      const json issuer_data = {{"nif", ISSUER}, {"name", "Peñalara Diseño SL"}};
      const auto convert = [&] {
        const qv::services::InvoiceIdAnswer made = budgets.convert_to_invoice(
            quote, "full", "F1", std::nullopt, std::nullopt, issuer_data);
        if (!made.invoice_id) {
          fmt::print(stderr, "convert_to_invoice: {}\n", made.message);
          std::exit(1);
        }
      };
      const auto ledger_status = [&] {
        const json answer = api.call("get_ledger_status", json::array());
        if (answer.value("ok", false) != true) {
          fmt::print(stderr, "get_ledger_status: {}\n", answer.dump());
          std::exit(1);
        }
      };
      // The issuer the ledger acts for, stored by the issues above.
      table["issue of an invoice"].push_back(median_ms(issue));
      // The report of the issues' quarter (that of the day they are dated), each time read
      // first after an invoice issued, which it computes; beside it the same read with nothing
      // written, and another quarter's report read first after an issue, whose figures the
      // issue left as they were (what it pays is the processor's caches the issue used).
      const json issued_month = floor.query_value(
          "SELECT substr(issue_date, 1, 7) FROM invoices ORDER BY id DESC LIMIT 1");
      const std::string month = issued_month.get<std::string>();
      const json issued_quarter = json::array(
          {std::stoi(month.substr(0, 4)), (std::stoi(month.substr(5, 2)) + 2) / 3, ISSUER, ""});
      const auto quarter_issued = [&] { api.call("get_quarterly_report_data", issued_quarter); };
      table["quarter after an issue"].push_back(median_after_ms(issue, quarter_issued));
      table["its quarter, nothing written"].push_back(median_ms(quarter_issued));
      table["another quarter after an issue"].push_back(
          median_after_ms(issue, [&] { api.call("get_quarterly_report_data", fourth); }));
      if (const json chosen = api.call("set_active_issuer", json::array({ISSUER}));
          chosen.value("ok", false) != true) {
        fmt::print(stderr, "set_active_issuer: {}\n", chosen.dump());
        std::exit(1);
      }
      fmt::print(stderr, "ledger status: {} unassigned spendings\n",
                 api.call("get_ledger_status", json::array())["unassigned_spendings"].dump());
      table["quote conversion"].push_back(median_after_ms(new_quote, convert));
      table["ledger status floor"].push_back(median_ms([&] { ledger_status_floor(floor); }));
      table["ledger status"].push_back(median_ms(ledger_status));
      table["payment, bridge"].push_back(median_ms(pay));
      table["annulment, bridge"].push_back(median_ms(annul_one));
      table["full cancellation, bridge"].push_back(median_ms(cancel_one));
      const StatementClock page_clock = time_with_statements(build_page, pull_page);
      table["pulled page of 1,000"].push_back(page_clock.ms);
      table["pulled page outside SQLite (%)"].push_back(page_clock.outside_share * 100);
      table["reconciliation of 1,000 credits"].push_back(reconcile());
      without_kept_sums(db, [&] {
        table["issue floor, no kept sums"].push_back(median_ms(issue));
        table["conversion floor, no kept sums"].push_back(median_after_ms(new_quote, convert));
        table["payment floor, no kept sums"].push_back(median_ms(pay));
        table["annulment floor, no kept sums"].push_back(median_ms(annul_one));
        table["cancellation floor, no kept sums"].push_back(median_ms(cancel_one));
        table["pulled page floor, no kept sums"].push_back(median_after_ms(build_page, pull_page));
        table["reconciliation floor, no kept sums"].push_back(reconcile());
      });
      // The first dashboard stats and quarter report after many annulments through the bridge
      // (2,000, or half the rows of a smaller store), beside the same read with nothing
      // written.
      const auto stats = [&] { api.call("get_dashboard_stats", june); };
      const auto quarter = [&] { api.call("get_quarterly_report_data", fourth); };
      table["stats, nothing written"].push_back(median_ms(stats));
      table["quarter report, nothing written"].push_back(median_ms(quarter));
      // The same reads first after the processor's caches were emptied, with nothing written.
      table["stats, nothing written, caches cold"].push_back(
          median_after_ms(evict_processor_caches, stats));
      table["quarter, nothing written, caches cold"].push_back(
          median_after_ms(evict_processor_caches, quarter));
      const long many = std::min(2000L, rows / 2) - annulled_next;
      for (long k = 0; k < many; ++k) annul_one();
      const auto read_stats = Clock::now();
      stats();
      table["stats after 2,000 bridge annulments"].push_back(ms_since(read_stats));
      for (long k = 0; k < many; ++k) annul_one();
      const auto read_quarter = Clock::now();
      quarter();
      table["quarter after 2,000 bridge annulments"].push_back(ms_since(read_quarter));
      // A page of rows of every month, a quarter of them in the one read.
      build_page();
      pull_page();
      const auto read_after_pull = Clock::now();
      quarter();
      table["quarter after a pulled page of 1,000"].push_back(ms_since(read_after_pull));

      // Every record answered by the agency.
      floor.execute("UPDATE invoices SET aeat_status = 'Correcto' WHERE aeat_status = 'pending'");
      floor.commit();
      measure(
          "queue, none waiting", "queue floor, none", [&] { queue_floor(floor); },
          [&] { api.call("get_queue_status", json::array()); });
    }
    // An issue's row stored through the store with the figures it keeps, and an annulment
    // mark set and taken back, which moves its row's figures.
    auto conn = qv::utils::sqlite::Connection::open(db);
    long next = rows;
    table["store a row"].push_back(median_ms([&] { store_invoice(store, ++next, rows, ""); }));
    int annulled = 0;
    table["annul a row"].push_back(median_ms([&] {
      conn.execute("UPDATE invoices SET annulled = ? WHERE id = ?", {annulled ^= 1, rows / 2});
      conn.commit();
    }));
    // A row of the fourth quarter, whose report's figures were kept when it was read.
    table["annul a row of a read quarter"].push_back(median_ms([&] {
      conn.execute("UPDATE invoices SET annulled = ? WHERE id = ?", {annulled ^= 1, rows * 7 / 8});
      conn.commit();
    }));
    conn.execute("UPDATE invoices SET annulled = 0");
    conn.execute("DELETE FROM invoices WHERE id > ?", {rows});
    conn.commit();
    const ExportFigures exported = export_in_child(db, (dir / "export.zip").string());
    table["year export (ms)"].push_back(exported.ms);
    table["export peak RSS (MB)"].push_back(exported.peak_kb / 1024.0);
    table["export added RSS (MB)"].push_back((exported.peak_kb - exported.baseline_kb) / 1024.0);
    fs::remove(dir / "export.zip");
  }

  // Each write beside its floor, and each read after the annulments beside the quiet read.
  const std::vector<std::pair<std::string, std::string>> against = {
      {"open the store", "bare open and schema read"},
      {"start (the bridge built)", "bare open and schema read"},
      {"issue of an invoice", "issue floor, no kept sums"},
      {"quote conversion", "conversion floor, no kept sums"},
      {"ledger status", "ledger status floor"},
      {"payment, bridge", "payment floor, no kept sums"},
      {"annulment, bridge", "annulment floor, no kept sums"},
      {"full cancellation, bridge", "cancellation floor, no kept sums"},
      {"pulled page of 1,000", "pulled page floor, no kept sums"},
      {"reconciliation of 1,000 credits", "reconciliation floor, no kept sums"},
      {"stats after 2,000 bridge annulments", "stats, nothing written"},
      {"quarter after 2,000 bridge annulments", "quarter report, nothing written"},
      {"stats after 2,000 bridge annulments", "stats, nothing written, caches cold"},
      {"quarter after 2,000 bridge annulments", "quarter, nothing written, caches cold"},
      {"quarter after a pulled page of 1,000", "quarter report, nothing written"},
      {"quarter after a pulled page of 1,000", "quarter, nothing written, caches cold"},
      {"quarter after an issue", "its quarter, nothing written"},
      {"another quarter after an issue", "quarter report, nothing written"},
      {"another quarter after an issue", "quarter, nothing written, caches cold"}};
  std::string header = fmt::format("{:<34}", "median ms per call");
  for (const long rows : sizes) header += fmt::format("{:>12}", rows);
  header += fmt::format("{:>12}", "ratio");
  fmt::print("{}\n", header);
  for (const std::string& metric : metrics) {
    const std::vector<double>& values = table[metric];
    std::string line = fmt::format("{:<34}", metric);
    for (const double v : values) line += fmt::format("{:>12.3f}", v);
    line += fmt::format("{:>12.2f}", values.front() > 0 ? values.back() / values.front() : 0.0);
    fmt::print("{}\n", line);
  }
  fmt::print("\n{:<80}", "ratio to its floor or quiet read");
  for (const long rows : sizes) fmt::print("{:>12}", rows);
  fmt::print("\n");
  for (const auto& [metric, base] : against) {
    std::string line = fmt::format("{:<80}", metric + " / " + base);
    for (std::size_t k = 0; k < table[metric].size() && k < table[base].size(); ++k) {
      line += fmt::format("{:>12.2f}", table[base][k] > 0 ? table[metric][k] / table[base][k] : 0);
    }
    fmt::print("{}\n", line);
  }
  return 0;
}
