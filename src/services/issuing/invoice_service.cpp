// The issuing service's construction (with the settling of what killed issues left staged), its
// class-level hooks and its chain queries.
#include "services/issuing/invoice_service.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/store/storage_service.h"
#include "services/verifactu/qr_service.h"
#include "utils/logging.h"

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
    : mail_ca_bundle_(std::move(options.mail_ca_bundle)), on_stored_(std::move(options.on_stored)) {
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
  std::error_code ignored;
  std::filesystem::create_directories(local_xml_dir_, ignored);
  std::filesystem::create_directories(aeat_xml_dir_, ignored);

  // The lock is taken only when something is staged: an issue in progress elsewhere holds it.
  if (!invoice_files::has_staged(output_dir_) && !invoice_files::has_staged(local_xml_dir_) &&
      !invoice_files::has_staged(aeat_xml_dir_)) {
    return;
  }
  try {
    const utils::ChainLock lock = chain_lock();
    settle_staged_files();
  } catch (const std::exception& error) {
    logger()->error("Staged files not settled at start: {}", error.what());
  }
}

void InvoiceService::settle_staged_files() const {
  const auto is_stored = [this](const std::string& fingerprint) {
    return !storage_->get_invoice_by_hash(fingerprint).is_null();
  };
  for (const std::filesystem::path* folder : {&output_dir_, &local_xml_dir_, &aeat_xml_dir_}) {
    const invoice_files::Settled settled = invoice_files::settle_staged(*folder, is_stored);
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
  return storage_->get_last_invoice_hash(issuer_nif).hash_value;
}

bool InvoiceService::verify_chain_integrity(const std::string& issuer_nif) const {
  return storage_->verify_hash_chain(issuer_nif);
}

}  // namespace qv::services
