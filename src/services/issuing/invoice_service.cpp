// The issuing service's construction (with the settling of what killed issues left staged), its
// class-level hooks and its chain queries: the head and the verification that walks the links
// and recomputes every fingerprint.
#include "services/issuing/invoice_service.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/store/chain_head.h"
#include "services/store/chain_stops.h"
#include "services/store/storage_record_amounts.h"
#include "services/store/storage_service.h"
#include "services/verifactu/qr_service.h"
#include "utils/atomic_file.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.invoice_service"); }

// The two class-level hooks: written by the bridge, read by every issuing thread; each read and
// write is guarded by the mutex.
struct Hooks {
  std::mutex mutex;
  std::shared_ptr<const InvoiceService::EmittedHook> on_emitted;
  std::shared_ptr<const InvoiceService::ChainHeadProvider> chain_head_provider;
};

Hooks& hooks() {
  static Hooks instance;
  return instance;
}

template <class F>
std::shared_ptr<const F> shared_hook(F hook) {
  return hook ? std::make_shared<const F>(std::move(hook)) : nullptr;
}

}  // namespace

RendererFactory document_renderer() {
  return [](std::shared_ptr<const QRService> qr_service) -> InvoiceRenderer {
    auto documents =
        std::make_shared<const DocumentService>(std::move(qr_service), DocumentService::Options{});
    return [documents](const models::Invoice& invoice, const std::filesystem::path& pdf_path,
                       const std::string& language) {
      documents->generate_invoice_pdf(invoice, pdf_path, language);
    };
  };
}

std::shared_ptr<const InvoiceService::ChainHeadProvider> InvoiceService::chain_head_hook() {
  std::lock_guard lock(hooks().mutex);
  return hooks().chain_head_provider;
}

void InvoiceService::set_on_emitted(EmittedHook hook) {
  auto shared = shared_hook(std::move(hook));
  std::lock_guard lock(hooks().mutex);
  hooks().on_emitted = std::move(shared);
}

void InvoiceService::set_chain_head_provider(ChainHeadProvider provider) {
  auto shared = shared_hook(std::move(provider));
  std::lock_guard lock(hooks().mutex);
  hooks().chain_head_provider = std::move(shared);
}

void InvoiceService::notify_emitted(const models::Invoice& record) {
  std::shared_ptr<const EmittedHook> hook;
  {
    std::lock_guard lock(hooks().mutex);
    hook = hooks().on_emitted;
  }
  if (!hook) return;
  try {
    (*hook)(record);
  } catch (const std::exception& error) {
    logger()->error("on_emitted hook failed: {}", error.what());
  } catch (...) {
    logger()->error("on_emitted hook failed: unknown error");
  }
}

InvoiceService::InvoiceService(std::shared_ptr<StorageService> storage_service,
                               std::filesystem::path output_dir, Options options)
    : mail_ca_bundle_(std::move(options.mail_ca_bundle)),
      on_stored_(std::move(options.on_stored)),
      on_step_(std::move(options.on_step)) {
  bool qr_active = true;
  bool production_qr = true;
  try {
    const json mode = config::SecureConfig().get("verifactu_mode", "local_compliance");
    qr_active = !(mode.is_string() && mode.get<std::string>() == "disabled");
    production_qr = !(mode.is_string() && mode.get<std::string>() == "preproduction");
  } catch (const std::exception&) {
    // Unreadable settings run as "local_compliance".
  }
  if (qr_active) qr_service_ = std::make_shared<const QRService>(production_qr);
  if (options.make_renderer) renderer_ = options.make_renderer(qr_service_);
  storage_ = storage_service ? std::move(storage_service) : std::make_shared<StorageService>();

  output_dir_ = output_dir.empty() ? std::filesystem::path(config::get_data_subdir("invoices"))
                                   : std::move(output_dir);
  std::filesystem::create_directories(output_dir_);
  local_xml_dir_ = output_dir_ / "local_xml";
  aeat_xml_dir_ = output_dir_ / "aeat_xml";
  for (const std::filesystem::path& dir : {local_xml_dir_, aeat_xml_dir_}) {
    try {
      utils::create_private_directories(dir);
    } catch (const std::filesystem::filesystem_error& error) {
      // The record is then kept in the store alone; its write says so again.
      logger()->warn("could not create folder {}: {}", dir.string(), error.code().message());
    }
  }

  // The lock is taken only when something is staged: an issue in progress elsewhere holds it.
  if (invoice_files::has_staged(output_dir_) || invoice_files::has_staged(local_xml_dir_) ||
      invoice_files::has_staged(aeat_xml_dir_)) {
    try {
      const utils::CarriedFilesWrite gate = carried_files_write();
      settle_staged_files();
    } catch (const std::exception& error) {
      logger()->error("Staged files not settled at start: {}", error.what());
    }
  }
  render_pending_documents();
}

bool InvoiceService::holds_record(const std::string& fingerprint) const {
  return storage_->with_connection([&](utils::sqlite::Connection& conn) {
    return !conn.query_one("SELECT 1 FROM invoices WHERE hash_value = ? LIMIT 1", {fingerprint})
                .is_null();
  });
}

void InvoiceService::settle_staged_files() const {
  for (const std::filesystem::path* folder : {&output_dir_, &local_xml_dir_, &aeat_xml_dir_}) {
    const invoice_files::Settled settled = invoice_files::settle_staged(
        *folder, [this](const std::string& fingerprint) { return holds_record(fingerprint); });
    for (const std::filesystem::path& path : settled.placed) {
      logger()->warn("File of an interrupted issue put in place: {}", path.string());
    }
    for (const std::filesystem::path& path : settled.removed) {
      logger()->info("Staged file of an unstored record removed: {}", path.string());
    }
    for (const std::string& failure : settled.failures) {
      logger()->error("Staged file not settled: {}", failure);
    }
  }
}

std::string InvoiceService::get_last_invoice_hash(const std::string& issuer_nif) const {
  return last_chain_hash(*storage_, issuer_nif);
}

namespace {

constexpr std::string_view FINGERPRINT_MISMATCH = "its fingerprint is not the one its fields give";

// utils::strip of the text, without looking at each character when it begins and ends in a
// printable ASCII character, as stored numbers do.
std::string stripped(std::string_view text) {
  const auto printable = [](char c) { return c > ' ' && c < '\x7f'; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) {
    return std::string(text);
  }
  return utils::strip(text);
}

// The fingerprint pieces that chain records' columns state, without the amounts. The issuer's
// and the issue date's forms are kept from the record before, which mostly shares them.
class ColumnPieces {
 public:
  FingerprintPieces of(const ChainRecord& record) {
    const std::optional<utils::DateTime> generated =
        utils::parse_iso_datetime(record.generation_timestamp);
    if (!generated) {
      throw UnverifiableTimestamp("the stored generation timestamp '" +
                                  std::string(record.generation_timestamp) + "' cannot be read");
    }
    const std::string_view nif = record.issuer_nif.value_or("");
    if (nif != nif_) {
      nif_ = nif;
      nif_form_ = utils::strip(nif);
    }
    if (record.issue_date != issue_date_) {
      issue_date_ = record.issue_date;
      const std::optional<utils::DateTime> issued = utils::parse_iso_datetime(issue_date_);
      issue_date_form_ = issued ? HashService::format_date(*issued) : std::string();
    }
    return {
        .issuer_nif = nif_form_,
        .invoice_number = stripped(record.full_invoice_number),
        .issue_date = issue_date_form_,
        .invoice_type = std::string(record.invoice_type),
        .timestamp = HashService::format_timestamp(*generated, record.timezone_offset),
    };
  }

 private:
  // "" gives "" in both forms, so the empty start needs no flag.
  std::string nif_;
  std::string nif_form_;
  std::string issue_date_;
  std::string issue_date_form_;
};

// As HashService::verify_hash compares: the stored fingerprint in upper case.
bool same_fingerprint(const std::string& computed, std::string_view stored) {
  return computed == stored || computed == utils::upper(stored);
}

// Why the record's fingerprint is not the one its stored fields give; empty when it is.
std::string fingerprint_fault(const HashService& hashes, ColumnPieces& columns,
                              const ChainRecord& record, const StoredRecordReader& stored) {
  if (!record.hash_value) return "it has no fingerprint";
  FingerprintPieces pieces = columns.of(record);
  const auto gives_fingerprint = [&] {
    return same_fingerprint(hashes.fingerprint_of(pieces, record.previous_hash),
                            *record.hash_value);
  };
  if (record.invoice_type == models::ANNULMENT_TYPE) {
    return gives_fingerprint() ? "" : std::string(FINGERPRINT_MISMATCH);
  }
  // The stored amounts are those of the stored invoice, whose amount columns agreed with it
  // when they were stored (the store clears them when either changes).
  const bool stored_amounts = record.record_cuota_total && record.record_importe_total;
  if (stored_amounts) {
    pieces.cuota_total = *record.record_cuota_total;
    pieces.importe_total = *record.record_importe_total;
    if (gives_fingerprint()) return "";
  }
  if (record.total_vat && record.total_amount) {
    pieces.cuota_total = HashService::format_amount(*record.total_vat);
    pieces.importe_total = HashService::format_amount(*record.total_amount);
    if (gives_fingerprint()) return "";
  }
  if (stored_amounts) return std::string(FINGERPRINT_MISMATCH);
  // Without them the stored invoice gives the amounts (the amount columns are rounded,
  // total_vat leaves out a surcharge and total_amount takes off a withholding), and the amount
  // columns must agree with it.
  const record_amounts::Stored invoice = record_amounts::of_stored(stored(), !record.superseded);
  pieces.cuota_total = invoice.amounts.cuota_total;
  pieces.importe_total = invoice.amounts.importe_total;
  if (!gives_fingerprint()) return std::string(FINGERPRINT_MISMATCH);
  if (!invoice.differing_column.empty()) {
    return "its column " + invoice.differing_column + " is not the amount of its stored invoice";
  }
  return "";
}

}  // namespace

bool InvoiceService::verify_chain_integrity(const std::string& issuer_nif) const {
  ChainLinks links;
  ColumnPieces columns;
  bool verified = true;
  storage_->for_each_chain_record(
      issuer_nif, [&](const ChainRecord& record, const StoredRecordReader& stored) {
        std::string fault;
        if (!links.accept(record)) {
          fault = "it does not link to the record before it";
        } else if (!record.seed) {
          try {
            fault = fingerprint_fault(hash_service_, columns, record, stored);
          } catch (const UnverifiableTimestamp& error) {
            fault = error.what();
          } catch (const json::exception& error) {
            fault = std::string("its stored invoice cannot be read: ") + error.what();
          } catch (const std::invalid_argument& error) {
            fault = std::string("its stored invoice cannot be read: ") + error.what();
          }
        }
        if (fault.empty()) return true;
        logger()->error("Chain verification failed at record {} (row {}{}) of issuer {}: {}",
                        record.full_invoice_number, record.id,
                        record.superseded ? ", a replaced version" : "",
                        record.issuer_nif.value_or(""), fault);
        verified = false;
        return false;
      });
  if (!verified) return false;
  if (const std::string double_record = first_double_record(*storage_, issuer_nif);
      !double_record.empty()) {
    logger()->error("Chain verification failed: two invoices of {} are held", double_record);
    return false;
  }
  return true;
}

}  // namespace qv::services
