// Delivery notes: how long the grouped invoicing of 100 notes of 5 lines holds the chain lock (no
// renderer) beside issuing one invoice of the same 500 lines; and a search of the note list over
// 20,000 notes beside its bare COUNT and page SELECT. Prints each figure and the ratios.
// Usage: bench_sales_notes_bench
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "bench_timing.h"
#include "issuing_bench_folder.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "services/issuing/invoice_service.h"
#include "services/sales/sales_note_service.h"
#include "services/store/sales_notes_schema.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/sqlite_db.h"

namespace {

using qv::json;
using qv::bench::Clock;
using qv::utils::sqlite::Connection;
namespace services = qv::services;

// This also spaces the note numbers between runs: run r starts at 1 + r * 100, so the three runs
// take 1 to 100, 101 to 200 and 201 to 300 and never reuse a number.
constexpr int NOTES_PER_INVOICE = 100;
constexpr int LINES_PER_NOTE = 5;
constexpr int INVOICE_RUNS = 3;
constexpr int LISTED_NOTES = 20000;
constexpr int LIST_RUNS = 5;
const json ISSUER = {{"nif", "B12345674"}, {"name", "Emisora S.L."}, {"address", "Calle 1"}};

// Both sides of the invoicing comparison take their lines from here, so quantities and prices
// match. Quantities 1 to 5 at 2.50 to 6.50 come to 77.50 before VAT for each note, 7,750.00 for a
// hundred.
json lines_of(int note) {
  json lines = json::array();
  for (int i = 0; i < LINES_PER_NOTE; ++i) {
    lines.push_back({{"description", fmt::format("Caja {} de la entrega {}", i, note)},
                     {"quantity", 1 + i},
                     {"unit_price", 2.5 + i},
                     {"vat_rate", 21}});
  }
  return lines;
}

// Delivered notes of one customer, their ids.
json delivered_notes(const services::SalesNoteService& notes, int first, int count) {
  json ids = json::array();
  for (int n = first; n < first + count; ++n) {
    const json saved = notes.save_note({{"customer_name", "Bar Pepe"},
                                        {"customer_nif", "12345678Z"},
                                        {"series", "ALB-B"},
                                        {"note_number", std::to_string(n)},
                                        {"issue_date", "2026-02-15"},
                                        {"lines", lines_of(n)}});
    // The id is collected only after delivery, so the caller gets no note that is still as
    // save_note left it.
    notes.deliver_note(saved["id"]);
    ids.push_back(saved["id"]);
  }
  return ids;
}

// Writes the rows with plain SQL in one transaction, without going through the note service:
// 80,000 inserts (20,000 notes with three lines each) share a single commit.
void fill_listing(const services::StorageService& store) {
  store.with_connection([](Connection& conn) {
    conn.begin_immediate();
    for (int n = 0; n < LISTED_NOTES; ++n) {
      // The padded number runs from 0000000 to 0019999, so it is unique within the series. Days
      // stop at 28 to be valid in every month, and month and day together repeat every 84 notes: n
      // = 13 gives 2025-02-14, and so does n = 97.
      conn.execute(
          "INSERT INTO sales_notes (series, note_number, issue_date, customer_nif, customer_name, "
          "status) VALUES ('L', ?, ?, ?, ?, ?)",
          {fmt::format("{:07}", n), fmt::format("2025-{:02}-{:02}", 1 + n % 12, 1 + n % 28),
           fmt::format("{:08}X", n % 500), fmt::format("Cliente {}", n % 500),
           n % 3 == 0 ? "delivered" : "draft"});
      // Must be read before the line inserts below, which change the connection's last row id.
      const int64_t id = conn.last_insert_rowid();
      for (int i = 0; i < 3; ++i) {
        conn.execute(
            "INSERT INTO sales_note_lines (note_id, product_code, description, quantity, "
            "sort_order) VALUES (?, ?, ?, 1, ?)",
            {id, fmt::format("P{:04}", (n + i) % 2000), fmt::format("Artículo {}", n + i), i});
      }
    }
    conn.commit();
  });
}

}  // namespace

int main() {
  // Declared before the services, so it is destroyed after them.
  const qv::bench::BenchFolder folder = qv::bench::issuing_bench_folder("sales-notes-bench");
  auto store = std::make_shared<services::StorageService>();
  auto issuing = std::make_shared<services::InvoiceService>(store);
  const services::SalesNoteService notes(store, nullptr, issuing);
  const qv::models::SystemInfo system;

  // The whole call stands for the hold: before the lock it only checks the ids, and without a
  // mail server nothing runs after it.
  double grouped = 1e9;
  for (int run = 0; run < INVOICE_RUNS; ++run) {
    // Notes are saved and delivered before the clock starts, and each run needs its own because
    // the previous batch has already been invoiced.
    const json ids = delivered_notes(notes, 1 + run * NOTES_PER_INVOICE, NOTES_PER_INVOICE);
    const auto start = Clock::now();
    const json answer = notes.invoice_notes(ids, "F1", ISSUER, &system);
    grouped = std::min(grouped, qv::bench::seconds_since(start));
    // The clock has stopped by now, so this check costs nothing in the figure. An answer without
    // "ok" counts as a failure.
    if (!answer.value("ok", false)) {
      fmt::print("invoice_notes failed: {}\n", answer.dump());
      return 1;
    }
  }
  double single = 1e9;
  for (int run = 0; run < INVOICE_RUNS; ++run) {
    // Built anew in each run because the invoice takes the list over by move. The notes here are
    // numbered 0 to 99, so against the grouped runs only the number in the descriptions differs.
    std::vector<qv::models::InvoiceItem> items;
    for (int n = 0; n < NOTES_PER_INVOICE; ++n) {
      for (const json& line : lines_of(n)) {
        items.push_back(services::sales_notes_storage::line_to_item(line));
      }
    }
    // A series for each run (F1-B0 to F1-B2) keeps these invoices apart from the grouped ones in
    // F1.
    qv::models::Invoice invoice(
        qv::models::InvoiceFields{.invoice_series = fmt::format("F1-B{}", run),
                                  .issuer = qv::models::Issuer::from_dict(ISSUER),
                                  .recipient = qv::models::Recipient(qv::models::RecipientFields{
                                      .name = "Bar Pepe", .nif = "12345678Z"}),
                                  .items = std::move(items)});
    // Turning the lines into items is left out of this time, while invoice_notes receives only ids
    // and has its whole call timed.
    const auto start = Clock::now();
    const services::CreateInvoiceResult issued =
        issuing->create_invoice(invoice, system, "es", false, false, false);
    single = std::min(single, qv::bench::seconds_since(start));
    if (!issued.success) {
      fmt::print("create_invoice failed: {}\n", issued.message);
      return 1;
    }
  }
  fmt::print("invoice_notes, {} notes x {} lines, lock held: {:.1f} ms\n", NOTES_PER_INVOICE,
             LINES_PER_NOTE, grouped * 1000);
  fmt::print("create_invoice, the same {} lines:          {:.1f} ms\n",
             NOTES_PER_INVOICE * LINES_PER_NOTE, single * 1000);
  fmt::print("ratio grouped / single: {:.2f}\n", grouped / single);

  fill_listing(*store);
  const auto& db = notes.db();
  const double listed = qv::bench::best_of(LIST_RUNS, [&] { db.list_notes("", "Artículo 1234"); });
  const std::string pattern = "%Artículo 1234%";
  // The one bound pattern serves all eight comparisons through ?1. It matches text anywhere, so
  // "Artículo 1234" also finds 12340 to 12349: notes 1232 to 1234 and 12338 to 12349, 15 in all,
  // which fit on one page.
  const std::string where =
      " WHERE (n.note_number LIKE ?1 OR n.series LIKE ?1 OR n.customer_name LIKE ?1 OR "
      "n.customer_nif LIKE ?1 OR n.invoice_ref LIKE ?1 OR n.source_ref LIKE ?1 OR EXISTS (SELECT 1 "
      "FROM sales_note_lines l WHERE l.note_id = n.id AND (l.description LIKE ?1 OR "
      "l.product_code LIKE ?1)))";
  const double bare = qv::bench::best_of(LIST_RUNS, [&] {
    store->with_connection([&](Connection& conn) {
      conn.query_value("SELECT COUNT(*) FROM sales_notes n" + where, {pattern});
      // About 238 notes share each date, so the id settles their order within it.
      conn.execute("SELECT n.* FROM sales_notes n" + where +
                       " ORDER BY n.issue_date DESC, n.id DESC LIMIT 50 OFFSET 0",
                   {pattern});
    });
  });
  fmt::print("list_notes searching {} notes: {:.1f} ms\n", LISTED_NOTES, listed * 1000);
  fmt::print("bare COUNT + page SELECT:      {:.1f} ms\n", bare * 1000);
  fmt::print("ratio list_notes / bare: {:.2f}\n", listed / bare);
  return 0;
}
