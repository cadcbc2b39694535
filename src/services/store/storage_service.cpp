#include "services/store/storage_service.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "config/app_data.h"
#include "services/store/storage_schema.h"
#include "services/store/stored_path_upgrade.h"
#include "utils/atomic_file.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_wal.h"

namespace qv::services {

std::atomic<bool> SYNC_OUTBOX_ENABLED{false};
std::atomic<bool> SYNC_USERS_OUTBOX{false};

namespace {

// What the replication triggers read: 0 while nothing is queued, 1 for the store's rows, 2 for
// its users as well.
int outbox_mode() {
  if (!SYNC_OUTBOX_ENABLED.load()) return 0;
  return SYNC_USERS_OUTBOX.load() ? 2 : 1;
}

[[maybe_unused]] const bool OUTBOX_MODE_READ =
    (utils::sqlite::set_outbox_mode_reader(outbox_mode), true);

}  // namespace

namespace {

// Guards the store code and the spending issuer provider.
std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& store_code_value() {
  static std::string value;
  return value;
}
SpendingIssuerProvider& provider_value() {
  static SpendingIssuerProvider value;
  return value;
}

std::string duplicate_message(const std::string& issuer_nif, const std::string& series,
                              const std::string& number) {
  return "invoice number " + series + "-" + number + " already issued for " +
         (issuer_nif.empty() ? std::string("(no issuer)") : issuer_nif);
}

}  // namespace

std::string sync_store_code() {
  std::lock_guard lock(settings_mutex());
  return store_code_value();
}

void set_sync_store_code(std::string code) {
  std::lock_guard lock(settings_mutex());
  store_code_value() = std::move(code);
}

std::string default_series(const std::string& invoice_type, int year) {
  std::string series = invoice_type + "-" + std::to_string(year);
  if (const std::string code = sync_store_code(); !code.empty()) series += "-" + code;
  return series;
}

SpendingIssuerProvider spending_issuer_provider() {
  std::lock_guard lock(settings_mutex());
  return provider_value();
}

void set_spending_issuer_provider(SpendingIssuerProvider provider) {
  std::lock_guard lock(settings_mutex());
  provider_value() = std::move(provider);
}

DuplicateInvoiceNumber::DuplicateInvoiceNumber(std::string issuer_nif_, std::string series_,
                                               std::string number_)
    : IntegrityError(duplicate_message(issuer_nif_, series_, number_), 2067),
      issuer_nif(std::move(issuer_nif_)),
      series(std::move(series_)),
      number(std::move(number_)) {}

StoredInvoiceUnreadable::StoredInvoiceUnreadable(const std::string& number)
    : std::runtime_error("The stored data of invoice " + number + " does not read as an invoice") {}

json stored_invoice_data(const json& column, const std::string& number) {
  json data = column.is_string()
                  ? utils::parse_trusted_json_or_discarded(column.get_ref<const std::string&>())
                  : json();
  if (!data.is_object()) throw StoredInvoiceUnreadable(number);
  return data;
}

bool no_invoice_data(const json& column) { return column.is_null() || column == ""; }

std::string record_issuer_nif(const json& record) {
  const auto text_of = [](const json& object, const char* key) {
    const json value = object.value(key, json());
    return utils::truthy(value) ? utils::to_str(value) : std::string();
  };
  const json issuer = record.value("issuer", json());
  if (issuer.is_object()) {
    if (std::string nif = text_of(issuer, "nif"); !nif.empty()) return nif;
  }
  return text_of(record, "issuer_nif");
}

StorageService::StorageService(std::string db_path)
    : db_path_(db_path.empty() ? resolve_db_path() : std::move(db_path)) {
  const std::filesystem::path parent = std::filesystem::path(db_path_).parent_path();
  if (!parent.empty()) utils::create_private_directories(parent);
  utils::sqlite::Connection conn = get_connection();
  const auto start = [&] {
    // Before the journal mode, which is a write too.
    if (storage_schema::database_owner(conn) == storage_schema::DatabaseOwner::foreign) {
      throw storage_schema::ForeignDatabase(db_path_);
    }
    // Reads go on beside a writer, and the many small commits (an agent call's audit row) sync
    // nothing; the chain's commits are synced (storage_service_chain.cpp).
    if (!utils::sqlite::use_write_ahead_log(conn)) {
      utils::get_logger("services.storage_service")
          ->warn("{} keeps its rollback journal: no write-ahead log for it", db_path_);
    }
    storage_schema::init_database(conn);
  };
  // Another process starting on the same store at the same moment can make SQLite answer
  // "locked" at once, without waiting (a journal mode being changed, a read that cannot become
  // the write): the start is one transaction that changed nothing, so it is made again once the
  // other start is through, as long as the busy timeout would have waited.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    try {
      start();
      break;
    } catch (const OperationalError& error) {
      const bool locked =
          std::string_view(error.what()).find("database is locked") != std::string_view::npos;
      if (!locked || std::chrono::steady_clock::now() >= give_up) throw;
      if (conn.in_transaction()) conn.rollback();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Paths are relative to the data folder its own store lies in; a copy elsewhere (a backup
  // being read, a store set aside) keeps what it holds.
  std::error_code ignored;
  if (std::filesystem::equivalent(db_path_, resolve_db_path(), ignored)) {
    if (const int rewritten = stored_path_upgrade::make_relative(conn); rewritten > 0) {
      utils::get_logger("services.storage_service")
          ->warn("{} stored paths of the data folder made relative to it", rewritten);
    }
  }
}

std::string StorageService::resolve_db_path() {
  return (std::filesystem::path(config::get_data_subdir()) / "invoices.db").string();
}

utils::sqlite::Connection StorageService::get_connection() const {
  return utils::sqlite::Connection::open(db_path_);
}

}  // namespace qv::services
