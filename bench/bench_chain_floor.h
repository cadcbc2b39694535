// The floor of a chain walk with bare library calls: one SELECT of an issuer's own records in
// chain order, each link compared with the fingerprint before it and, when asked, SHA-256 of
// the fields a fingerprint is taken over.
#pragma once

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "bench_timing.h"

namespace qv::bench {

// Times one ordered pass over an issuer's records, from preparing the SELECT to finalizing it;
// opening the database and fetching SHA-256 stay outside the clock. Each row's stored
// previous_hash is compared with the hash_value of the row before, and differing links are counted
// and printed after timing. With `hash` set, each row's digest is also computed for its cost
// alone, not compared with the stored one.
inline double bare_chain_seconds(const std::string& db, const char* issuer_nif, bool hash) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  long broken = 0;
  const auto start = Clock::now();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(handle,
                     "SELECT hash_value, previous_hash, full_invoice_number, issue_date, "
                     "invoice_type, generation_timestamp, record_cuota_total, "
                     "record_importe_total FROM invoices WHERE origin_device_id = '' AND "
                     "issuer_nif = ? ORDER BY COALESCE(chain_seq, id)",
                     -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, issuer_nif, -1, SQLITE_STATIC);
  // Starts empty, so the first row matches only when its previous_hash is empty or NULL, which
  // `text` reads as "".
  std::string previous;
  std::string input;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(statement, column);
      return std::string_view(value ? reinterpret_cast<const char*>(value) : "",
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    };
    if (text(1) != previous) ++broken;
    if (hash) {
      input.assign("IDEmisorFactura=").append(issuer_nif);
      // Column 5, the timestamp, is left out here because it goes last, after the previous
      // fingerprint.
      for (const int column : {2, 3, 4, 6, 7}) input.append("&").append(text(column));
      input.append("&Huella=").append(previous).append("&").append(text(5));
      EVP_DigestInit_ex2(context, sha256, nullptr);
      EVP_DigestUpdate(context, input.data(), input.size());
      EVP_DigestFinal_ex(context, digest, &length);
    }
    // Copied, since the next sqlite3_step invalidates the column's memory.
    previous.assign(text(0));
  }
  sqlite3_finalize(statement);
  const double seconds = seconds_since(start);
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
  sqlite3_close(handle);
  if (broken != 0) std::printf("  (bare walk: %ld links differ)\n", broken);
  return seconds;
}

}  // namespace qv::bench
