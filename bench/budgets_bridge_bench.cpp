// Fills a data folder with stored quotes, then times the bridge's quote list through
// AppApi::call beside the budget service's list alone and a bare SELECT of the same columns
// written as JSON text, and prints the ratios.
// Usage: bench_budgets_bridge_bench [rows] [base folder]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/app_api.h"
#include "bench_folder.h"
#include "bench_rows_floor.h"
#include "bench_timing.h"
#include "services/documents/document_service.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

// Runs the fill first and the timings second. With no arguments 20000 quotes are stored, and the
// count given here is also what the exit code is checked against.
int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 20000;
  const qv::bench::BenchFolder run_folder("qv_budgets_bridge_bench", argc > 2 ? argv[2] : "");
  const std::filesystem::path& folder = run_folder.path();
  // Both variables are set before AppApi is constructed, so whatever it resolves from the
  // environment at start already points into the run's folder.
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);

  qv::api::AppApi api(nullptr);
  // A second storage service on the very path the bridge uses, so the rows inserted below are the
  // ones that the bridge, the service and the bare SELECT all read.
  auto store = std::make_shared<qv::services::StorageService>(api.storage_service().db_path());
  {
    // One line of 1 x 100.0 at 21 % gives 21.0 tax and 121.0 in total, which are the literal
    // amounts in the INSERT; change them together.
    const std::string items =
        R"([{"description": "Servicio", "quantity": 1, "unit_price": 100.0, "vat_rate": 21.0}])";
    qv::utils::sqlite::Connection conn = store->get_connection();
    // One transaction spans all the inserts, so SQLite commits once and not once per row. The
    // enclosing block ends before the first timing, which also ends this connection's scope.
    conn.begin();
    for (long i = 0; i < rows; ++i) {
      char number[24];
      // Numbers start at 1 and are padded to seven digits: i = 0 gives 0000001. Any 64-bit long
      // fits in the 24 bytes, sign and terminator included.
      std::snprintf(number, sizeof number, "%07ld", i + 1);
      conn.execute(
          "INSERT INTO budgets (budget_number, series, issue_date, customer_name, items_json, "
          "subtotal, iva_total, total_amount, status, doc_kind, sync_uid) VALUES (?, "
          "'PRES-2026', '2026-03-14T09:30:00', 'Cliente', ?, 100.0, 21.0, 121.0, 'draft', "
          "'budget', ?)",
          {std::string(number), items, "uid-" + std::to_string(i)});
    }
    conn.commit();
  }
  const qv::services::BudgetService service(store,
                                            std::make_shared<qv::services::DocumentService>());

  std::size_t listed = 0;
  const double bridge_s = qv::bench::best_of(
      5, [&] { listed = api.call("list_budgets", nlohmann::json::array())["rows"].size(); });
  std::size_t read = 0;
  const double service_s = qv::bench::best_of(5, [&] { read = service.list_budgets().size(); });
  std::string text;
  std::size_t bare_rows = 0;
  const double bare_s = qv::bench::best_of(5, [&] {
    bare_rows = qv::bench::bare_rows_as_json(
        store->db_path(),
        "SELECT id, budget_number, series, issue_date, valid_until, customer_name, total_amount, "
        "status, initial_invoice_id, final_invoice_id, created_at, origin_device_id, store_id, "
        "stripe_link_id, stripe_paid_at, doc_kind, derived_ref FROM budgets ORDER BY created_at "
        "DESC",
        text);
  });
  std::printf("quotes stored               %ld\n", rows);
  std::printf("list_budgets bridge         %.4f s (%zu rows)\n", bridge_s, listed);
  std::printf("list_budgets service alone  %.4f s (%zu rows)\n", service_s, read);
  std::printf("bare SELECT as JSON text    %.4f s (%zu rows)\n", bare_s, bare_rows);
  std::printf("ratio bridge / service      %.2f\n", service_s > 0 ? bridge_s / service_s : 0.0);
  std::printf("ratio bridge / bare         %.2f\n", bare_s > 0 ? bridge_s / bare_s : 0.0);
  // Success needs the bridge and the service to have both listed exactly the stored count; the
  // bare count is only printed. If 20000 are stored and a list returns 500, the exit code is 1.
  return listed == static_cast<std::size_t>(rows) && read == listed ? 0 : 1;
}
