/*
 * Writes the identifying values of an invoice, annulment or event as one line of text and takes
 * its SHA-256, with the previous record's fingerprint as one of the values, so that changing a
 * record breaks the chain after it. Invoices pass through pieces_of, fingerprint_input and
 * fingerprint_of; cancellations join that path with pieces of their own, and events assemble
 * theirs in the order of EVENT_HASH_FIELDS. The verify methods recompute by the same path and
 * compare. The class keeps no state: the caller must supply the right previous fingerprint.
 */
#include "services/verifactu/hash_service.h"

#include <cmath>
#include <map>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "utils/formatters.h"
#include "utils/money.h"
#include "utils/pkcs12.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using Piece = std::pair<std::string_view, std::string_view>;

std::string sha256_upper_hex(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const std::string digest = utils::sha256(text);
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Without the unsigned cast a byte from 0x80 up could be negative, and the shift would index
    // before HEX. The byte 0xAF gives 'A' from its high half, then 'F'.
    const auto b = static_cast<unsigned char>(digest[i]);
    out[2 * i] = HEX[b >> 4];
    out[2 * i + 1] = HEX[b & 0x0F];
  }
  return out;
}

// name=value pieces joined by "&", nothing escaped.
std::string joined(std::span<const Piece> pieces) {
  std::string input;
  input.reserve(320);
  for (const auto& [name, value] : pieces) {
    // An empty value still leaves its "name=", so the first record of a chain has "Huella=" in its
    // text; dropping the piece would change the fingerprint.
    if (!input.empty()) input += '&';
    input += name;
    input += '=';
    input += value;
  }
  return input;
}

// An amount as the fingerprint carries it; a NaN or infinite one is refused, so that nothing
// is chained on it.
std::string hashed_amount(std::string_view name, double amount) {
  if (!std::isfinite(amount)) {
    throw RecordRefused("The invoice's " + std::string(name) + " is " +
                        HashService::format_amount(amount) +
                        ", not a finite amount: no fingerprint is computed for it");
  }
  return HashService::format_amount(amount);
}

// The pieces both fingerprints take, without the amounts.
FingerprintPieces identity_pieces(const models::Invoice& invoice) {
  // Blanks around the tax ID and the number do not reach the hash, but invoice_type is taken as it
  // stands. An unreadable generation time throws here, before any amount is computed.
  return {
      .issuer_nif = utils::strip(invoice.issuer.nif),
      .invoice_number = utils::strip(invoice.full_invoice_number()),
      .issue_date = HashService::format_date(invoice.issue_date),
      .invoice_type = invoice.invoice_type,
      .timestamp = HashService::format_timestamp(
          HashService::timestamp_value(invoice.generation_timestamp), invoice.timezone_offset),
  };
}

}  // namespace

models::InvoiceFigures HashService::figures_of(const models::Invoice& invoice) {
  try {
    return models::invoice_figures(invoice);
  } catch (const std::invalid_argument& e) {
    // RecordRefused is itself a std::invalid_argument, so a caller that catches the base type
    // still catches this one.
    throw RecordRefused(std::string("The invoice's amounts cannot be computed (") + e.what() +
                        "): no record or fingerprint is made of it");
  }
}

FingerprintPieces HashService::pieces_of(const models::Invoice& invoice) {
  FingerprintPieces pieces = identity_pieces(invoice);
  // An annulment skips the figures altogether: its amount pieces stay empty, and amounts that
  // cannot be computed do not stop it.
  if (invoice.invoice_type != models::ANNULMENT_TYPE) {
    const models::InvoiceFigures figures = figures_of(invoice);
    pieces.cuota_total = hashed_amount("CuotaTotal", figures.cuota_total.to_double());
    pieces.importe_total = hashed_amount("ImporteTotal", figures.importe_total.to_double());
  }
  return pieces;
}

std::string HashService::fingerprint_input(const FingerprintPieces& pieces,
                                           std::string_view previous_hash) {
  if (pieces.invoice_type == models::ANNULMENT_TYPE) {
    const Piece annulment[] = {
        {"IDEmisorFacturaAnulada", pieces.issuer_nif},
        {"NumSerieFacturaAnulada", pieces.invoice_number},
        {"FechaExpedicionFacturaAnulada", pieces.issue_date},
        {"Huella", previous_hash},
        {"FechaHoraHusoGenRegistro", pieces.timestamp},
    };
    return joined(annulment);
  }
  // Names, order and formats are all part of what is hashed, so any change here stops stored
  // fingerprints from verifying. A first invoice gives, for example,
  // "IDEmisorFactura=B1&NumSerieFactura=A-1&FechaExpedicionFactura=15-01-2025&TipoFactura=F1&CuotaTotal=21.00&ImporteTotal=121.00&Huella=&FechaHoraHusoGenRegistro=2025-01-15T10:30:00+01:00".
  const Piece registration[] = {
      {"IDEmisorFactura", pieces.issuer_nif},
      {"NumSerieFactura", pieces.invoice_number},
      {"FechaExpedicionFactura", pieces.issue_date},
      {"TipoFactura", pieces.invoice_type},
      {"CuotaTotal", pieces.cuota_total},
      {"ImporteTotal", pieces.importe_total},
      {"Huella", previous_hash},
      {"FechaHoraHusoGenRegistro", pieces.timestamp},
  };
  return joined(registration);
}

std::string HashService::fingerprint_of(const FingerprintPieces& pieces,
                                        std::string_view previous_hash) const {
  return sha256_upper_hex(fingerprint_input(pieces, previous_hash));
}

std::string HashService::generate_invoice_hash(const models::Invoice& invoice,
                                               const std::string& previous_hash) const {
  return fingerprint_of(pieces_of(invoice), previous_hash);
}

std::string HashService::generate_cancellation_hash(const models::Invoice& invoice,
                                                    const std::string& previous_hash) const {
  // Takes identity_pieces rather than pieces_of, so a normal invoice can be annulled without its
  // amounts being computed. The type is replaced in the pieces alone; the invoice keeps its own.
  FingerprintPieces pieces = identity_pieces(invoice);
  pieces.invoice_type = std::string(models::ANNULMENT_TYPE);
  return fingerprint_of(pieces, previous_hash);
}

bool HashService::verify_hash(const models::Invoice& invoice, const std::string& previous_hash,
                              const std::string& expected_hash) const {
  // The kind of fingerprint follows invoice_type: one made by generate_cancellation_hash matches
  // here when the invoice passed in has the annulment type.
  return generate_invoice_hash(invoice, previous_hash) == utils::upper(expected_hash);
}

std::string HashService::generate_event_hash(const models::RegistroEvento& record,
                                             const std::string& previous_hash) const {
  std::map<std::string_view, std::string> values;
  if (record.system_info) {
    values["IDProductorSistema"] = utils::strip(record.system_info->producer_nif);
    values["IDSistemaInformatico"] = utils::strip(record.system_info->system_id);
    values["VersionSistemaInformatico"] = utils::strip(record.system_info->version);
    values["NumeroInstalacionSistema"] = utils::strip(record.system_info->installation_number);
  }
  values["NIFObligadoEmision"] = utils::strip(record.issuer_nif);
  values["TipoEvento"] = utils::strip(record.event_type);
  values["Huella"] = utils::strip(previous_hash);
  // An event without a timestamp keeps an empty piece; this test is what keeps timestamp_value
  // from throwing for it. The offset is worked out from the stamp itself, where an invoice brings
  // its own timezone_offset.
  if (record.generation_timestamp) {
    const utils::DateTime& stamp = timestamp_value(record.generation_timestamp);
    values["FechaHoraHusoGenRegistro"] =
        format_timestamp(stamp, utils::madrid_offset_string(stamp));
  }
  std::vector<Piece> pieces;
  // values[name] inserts an empty string for a name not set above. The views stay valid through
  // such inserts because a std::map does not move its elements, so the map must outlive the joined
  // call.
  for (std::string_view name : EVENT_HASH_FIELDS) pieces.emplace_back(name, values[name]);
  return sha256_upper_hex(joined(pieces));
}

bool HashService::verify_event_hash(const models::RegistroEvento& record,
                                    const std::string& previous_hash,
                                    const std::optional<std::string>& expected_hash) const {
  return generate_event_hash(record, previous_hash) == utils::upper(expected_hash.value_or(""));
}

std::string HashService::format_amount(double amount) { return utils::format_2dp(amount); }

std::string HashService::format_date(const utils::DateTime& date) {
  return utils::format_date(std::optional<utils::DateTime>(date), "%d-%m-%Y");
}

std::string HashService::format_timestamp(const utils::DateTime& value,
                                          std::string_view tz_offset) {
  // The plus sign is fixed and ":00" is appended, so tz_offset is the two-digit hours alone: "01"
  // ends the text in "+01:00".
  return utils::format_date(std::optional<utils::DateTime>(value), "%Y-%m-%dT%H:%M:%S+") +
         std::string(tz_offset) + ":00";
}

// Returns a reference into the caller's optional, so the record must outlive its use.
const utils::DateTime& HashService::timestamp_value(
    const std::optional<models::RecordTimestamp>& stamp) {
  if (!stamp) throw UnverifiableTimestamp("the record has no generation timestamp");
  if (!stamp->date_time()) {
    throw UnverifiableTimestamp("the stored generation timestamp '" + stamp->text() +
                                "' cannot be read; the record cannot be verified");
  }
  return *stamp->date_time();
}

}  // namespace qv::services
