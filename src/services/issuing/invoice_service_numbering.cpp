// The chain lock of an emission, the definitive number it allocates under it, and the readings
// of dates that numbering and batch issuing share.
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "services/issuing/invoice_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

// Turns a JSON value into a date-time by trying one reading after another; the first that succeeds
// wins. Null, an empty string and text that no reading accepts all give `fallback`, so a caller
// cannot tell a missing date from an unreadable one.
std::optional<utils::DateTime> as_datetime(const json& value,
                                           std::optional<utils::DateTime> fallback) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return fallback;
  }
  const std::string text = utils::strip(utils::to_str(value));
  if (auto iso = utils::parse_iso_datetime(text)) return iso;
  // Slashed dates are read day first: "05/03/2024" is 5 March, never 3 May.
  static constexpr std::array<std::string_view, 3> DAY_FORMS = {"%d/%m/%Y", "%d-%m-%Y", "%Y-%m-%d"};
  for (const std::string_view form : DAY_FORMS) {
    if (auto day = utils::read_date_pattern(text, form)) return day;
  }
  return fallback;
}

// Built from the database path, so the lock belongs to the store and not to this service object.
utils::ChainLock InvoiceService::chain_lock() const {
  return utils::ChainLock(storage_->db_path());
}

utils::CarriedFilesWrite InvoiceService::carried_files_write() const {
  return utils::CarriedFilesWrite(storage_->db_path());
}

// Overwrites the series and number the invoice came with, which count only as a proposal.
void InvoiceService::allocate_invoice_number(models::Invoice& invoice) const {
  const std::string& nif = invoice.issuer.nif;
  const int year = invoice.issue_date.year;
  const std::string type = invoice.invoice_type.empty() ? "F1" : invoice.invoice_type;
  const StorageService::NextNumber next =
      storage_->get_next_invoice_number(year, type, invoice.invoice_series, nif);
  if (next.series != invoice.invoice_series || next.number != invoice.invoice_number) {
    utils::get_logger("services.invoice_service")
        ->info("invoice number {}-{} replaced by {}-{} at emission", invoice.invoice_series,
               invoice.invoice_number, next.series, next.number);
  }
  invoice.invoice_series = next.series;
  invoice.invoice_number = next.number;
  // Has to follow both assignments, so that the definitive number is the one checked.
  check_record_number(invoice);
}

}  // namespace qv::services
