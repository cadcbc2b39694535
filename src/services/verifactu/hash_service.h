// Record fingerprints (Huella): the SHA-256 of the identifying fields of an invoice, annulment
// or event record chained to the previous record's fingerprint, and their verification.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "models/invoice.h"
#include "models/record_timestamp.h"
#include "models/registro_evento.h"
#include "utils/datetime.h"

namespace qv::services {

// The names of the event fingerprint's pieces, in their order.
inline constexpr std::array<std::string_view, 8> EVENT_HASH_FIELDS = {
    "IDProductorSistema",
    "IDSistemaInformatico",
    "VersionSistemaInformatico",
    "NumeroInstalacionSistema",
    "NIFObligadoEmision",
    "TipoEvento",
    "Huella",
    "FechaHoraHusoGenRegistro",
};

// A generation timestamp that is missing, or a stored text that does not read as a date-time:
// the record's fingerprint cannot be computed, and the record is never given a new time.
class UnverifiableTimestamp : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record the AEAT's schema would refuse (no breakdown line, too many breakdown groups, a
// named recipient without identifier, an amount that is not finite or has more than 12 integer
// digits): nothing is built, and an amount that is not finite gets no fingerprint either.
class RecordRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The pieces of an invoice or annulment fingerprint, each in the form it is taken in: the
// issuer's tax ID and the full number stripped, the issue date as format_date writes it, the
// amounts as format_amount writes them (not used by an annulment), the generation time as
// format_timestamp writes it.
struct FingerprintPieces {
  std::string issuer_nif;
  std::string invoice_number;
  std::string issue_date;
  std::string invoice_type;
  std::string cuota_total;
  std::string importe_total;
  std::string timestamp;
};

class HashService {
 public:
  // The registration fingerprint, or the annulment fingerprint when invoice_type is exactly
  // "ANUL". Throws UnverifiableTimestamp (see timestamp_value), and RecordRefused when CuotaTotal
  // or ImporteTotal is not a finite number.
  std::string generate_invoice_hash(const models::Invoice& invoice,
                                    const std::string& previous_hash = "") const;
  std::string generate_cancellation_hash(const models::Invoice& invoice,
                                         const std::string& previous_hash = "") const;
  // The invoice's pieces; an annulment (invoice_type exactly "ANUL") has no amounts. Throws
  // UnverifiableTimestamp (see timestamp_value), and RecordRefused for an amount that is not
  // finite.
  static FingerprintPieces pieces_of(const models::Invoice& invoice);
  // The invoice's figures as its record carries them; RecordRefused when its amounts cannot be
  // computed (a quantity, price or rate that is not finite, an amount too large for cents).
  static models::InvoiceFigures figures_of(const models::Invoice& invoice);
  // The fingerprint of the pieces: the annulment fingerprint when invoice_type is exactly
  // "ANUL", else the registration fingerprint.
  std::string fingerprint_of(const FingerprintPieces& pieces, std::string_view previous_hash) const;
  // The text that fingerprint_of takes the SHA-256 of.
  static std::string fingerprint_input(const FingerprintPieces& pieces,
                                       std::string_view previous_hash);
  // The recomputed fingerprint equals `expected_hash` in upper case (untrimmed). Throws
  // as generate_invoice_hash when it cannot be recomputed: that is no mismatch.
  bool verify_hash(const models::Invoice& invoice, const std::string& previous_hash,
                   const std::string& expected_hash) const;

  // Absent values give empty pieces; the offset comes from the record's own timestamp. A
  // stored timestamp text that does not read throws UnverifiableTimestamp.
  std::string generate_event_hash(const models::RegistroEvento& record,
                                  const std::string& previous_hash = "") const;
  // An absent expected value never matches.
  bool verify_event_hash(const models::RegistroEvento& record, const std::string& previous_hash,
                         const std::optional<std::string>& expected_hash) const;

  // "21.00", "-0.00": two decimals of the exact binary value, ties to even.
  static std::string format_amount(double amount);
  // "15-01-2025".
  static std::string format_date(const utils::DateTime& date);
  // "2025-01-15T10:30:00+01:00": the wall-clock digits, no fraction, the offset as passed.
  static std::string format_timestamp(const utils::DateTime& value, std::string_view tz_offset);
  // The date-time of a generation timestamp; throws UnverifiableTimestamp when there is none
  // (absent, or a stored text that does not read).
  static const utils::DateTime& timestamp_value(
      const std::optional<models::RecordTimestamp>& stamp);
};

}  // namespace qv::services
