// Bare SQLite writes of issued rows, the floor an issue is measured against: the stored rows
// read back and inserted again, one INSERT+COMMIT each, into a fresh database of the store's
// schema (rollback journal, as the store uses).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "services/store/storage_service.h"
#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::bench {

// The last `count` stored rows, every column, for the bare inserts.
inline std::vector<qv::json> stored_rows(const services::StorageService& store, int count) {
  utils::sqlite::Connection conn = store.get_connection();
  return conn
      .execute("SELECT * FROM invoices ORDER BY id DESC LIMIT ?", {static_cast<int64_t>(count)})
      .objects();
}

// Rows per second written by bare INSERT+COMMIT into a fresh database of the store's schema,
// each commit preceded by `extra` when given.
inline double bare_insert_rate(const std::filesystem::path& db, const std::vector<qv::json>& rows,
                               int threads, const std::function<void()>& extra) {
  services::StorageService fresh(db.string());
  std::string columns;
  std::string marks;
  for (const auto& [name, value] : rows.front().items()) {
    if (name == "id" || name == "sync_uid") continue;
    columns += (columns.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
  }
  const std::string sql = "INSERT INTO invoices (" + columns + ") VALUES (" + marks + ")";
  std::atomic<std::size_t> next = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < rows.size();) {
        utils::sqlite::Params params;
        for (const auto& [name, value] : rows[i].items()) {
          if (name == "id" || name == "sync_uid") continue;
          params.emplace_back(name == "invoice_number" ? qv::json(std::to_string(i)) : value);
        }
        if (extra) extra();
        utils::sqlite::Connection conn = fresh.get_connection();
        conn.begin();
        conn.execute(sql, params);
        conn.commit();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return rows.size() / elapsed.count();
}

}  // namespace qv::bench
