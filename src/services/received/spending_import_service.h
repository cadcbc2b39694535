// A supplier's documents turned into spending drafts the user reviews before anything is stored:
// one file previewed at a time, or a pick of files, folders and ZIP archives previewed and
// confirmed as one batch. The drafts: sign, conversion into the book currency, tax rows, display
// lines and the proposed VAT regime of one parsed invoice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/spending.h"
#include "services/received/spending_import_common.h"
#include "services/received/spending_service.h"
#include "utils/json_fwd.h"
#include "utils/loop_stop.h"

namespace qv::services {

class StorageService;

namespace spending_import {
struct Source;
}

// --- drafts of one parsed invoice ---
namespace spending_drafts {

inline constexpr std::size_t CONCEPT_MAX = 250;
inline constexpr std::size_t LINES_MAX = 1000;

struct FxResult {
  std::optional<utils::Decimal> rate;  // book units per document unit
  std::string source;                  // "", "document", "typed", the lookup's source, or "missing"
  std::string rate_date;
};

// Same currency, the document's own tax totals, the typed rate, the lookup, else "missing"; a
// lookup that throws is logged and counts as no answer.
FxResult fx_for(const spending_import::ParsedInvoice& inv, const std::string& currency = "",
                std::optional<double> fx_rate = std::nullopt, const FxLookup& lookup = nullptr);
// The unsaved spending: credit notes negated, amounts converted when the result has a rate.
models::Spending to_spending(const spending_import::ParsedInvoice& inv,
                             const std::string& currency = "",
                             std::optional<double> fx_rate = std::nullopt,
                             const std::optional<FxResult>& fx = std::nullopt);
std::string supplier_country(const spending_import::ParsedInvoice& inv,
                             const std::string& default_ = "");
std::string propose_regime(const spending_import::ParsedInvoice& inv,
                           const std::string& issuer_country = "ES");
void apply_regime(models::Spending& spending, const std::string& regime, double rate);

}  // namespace spending_drafts

class SpendingImportService {
 public:
  using IssuerProvider = std::function<std::string()>;
  // The rate the user typed for an upper-case currency code, or none.
  using RateFor = std::function<std::optional<double>(const std::string& currency)>;

  explicit SpendingImportService(std::shared_ptr<StorageService> storage = nullptr,
                                 IssuerProvider issuer_provider = nullptr, FxLookup fx = nullptr);

  // --- one document ---
  // {ok, documents, previews, <the first entry's keys>} or {ok: false, reason[, detail]}.
  json preview(std::string_view data, const std::string& source_path = "",
               std::optional<double> fx_rate = std::nullopt) const;
  json import_path(const std::string& path, std::optional<double> fx_rate = std::nullopt) const;
  json import_text(std::string_view xml_text, const std::string& source_path = "") const;
  static std::string detect_format(std::string_view data);

  // --- batches ---
  // {ok, rows, staging, summary} or {ok: false, reason: "batch_failed", detail}.
  json preview_batch(const std::vector<std::string>& paths, const json& fx_rates = nullptr) const;
  // {ok, results, created, failed, removed}; the staging folder is always removed. A stop
  // asked before a row ends it: each row before is stored whole, with its files, and the answer
  // lists only those, with stopped: true.
  json confirm_batch(const json& rows, bool move_sources = false, const std::string& staging = "",
                     const utils::LoopStop& between = {}) const;
  // Removes a staging folder this process made for a batch; false for anything else.
  static bool discard_batch(const std::string& staging);

  // The preview entries of parsed invoices, one each, in order.
  std::vector<json> entries(const std::vector<spending_import::ParsedInvoice>& invoices,
                            const std::string& source_path, const RateFor& rate_for) const;

 private:
  struct Issuers {
    json active;            // null without one
    std::vector<json> all;  // oldest first
  };
  Issuers issuers() const;
  std::vector<json> document_rows(const spending_import::Source& source, const json& rates) const;
  std::vector<json> sheet_rows(const spending_import::Source& source, const json& rates) const;
  std::vector<json> rows_for(const spending_import::Source& source,
                             const std::vector<spending_import::ParsedInvoice>& invoices,
                             const std::string& source_path, const json& rates) const;

  std::shared_ptr<StorageService> storage_;
  IssuerProvider issuer_provider_;
  FxLookup fx_;
};

}  // namespace qv::services
