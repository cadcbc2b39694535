/*
 * Checks the fingerprints HashService makes for invoices, annulments and events against fixed hex
 * strings, so that a change in the hashed text shows as a mismatch. The builders fill a record
 * with fixed dates and amounts, and a test alters a fresh copy before hashing it. Fingerprints
 * chain through an argument, not through the service: A goes into B and B into C as the previous
 * one, in that order. Further tests cover how values are printed before hashing, and the records
 * for which the service throws instead of returning a fingerprint.
 */
#include "services/verifactu/hash_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "models/registro_evento.h"

namespace qv::services {
namespace {

using models::Invoice;
using models::InvoiceItem;
using utils::DateTime;

// Fingerprints of the worked examples A to D, computed by Python's hashlib over their input texts.
constexpr const char* HASH_A = "D918A9D88826E5243DA520B5E5D5BD0E9F23FE5F25887669E231C38FE2FEBC7D";
// B was hashed with A as its previous fingerprint and C with B, so a change to the input of A
// means working out all three again, in that order.
constexpr const char* HASH_B = "1E2A7FD55FA31B35ABB4FCCEC720FEF1CCB28F30F8FC9227AD0A4C8A55F8CFDC";
constexpr const char* HASH_C = "3DD8A0F21EAECCD2FE2B88716A2B093303B476E16CE1B3E78131077C8227B982";
constexpr const char* HASH_D = "AC424328921910B82A89B5A0412B36635BD6282168DE81A3FD6DD0A1B8A3C54F";

// Quantity and discount keep the model's defaults; the expected totals count each line once at its
// full price.
InvoiceItem line(double unit_price, double vat_rate) {
  return InvoiceItem({.description = "l", .unit_price = unit_price, .vat_rate = vat_rate});
}

// The offset travels as text beside the timestamp, not inside it, so a test can set one that does
// not fit the season. Type "F1" gives a registration, "ANUL" an annulment.
Invoice invoice(std::string nif, std::string series, std::string number, DateTime issued,
                std::vector<InvoiceItem> items, DateTime generated, std::string offset,
                std::string type = "F1") {
  return Invoice({.invoice_number = std::move(number),
                  .invoice_series = std::move(series),
                  .issue_date = issued,
                  .issuer = {.name = "Emisor", .nif = std::move(nif)},
                  .items = std::move(items),
                  .invoice_type = std::move(type),
                  .generation_timestamp = models::RecordTimestamp(generated),
                  .timezone_offset = std::move(offset)});
}

Invoice example_a() {
  return invoice("B00000000", "A", "000001", {2025, 1, 15}, {line(100.0, 21.0)},
                 {2025, 1, 15, 10, 30, 0}, "01");
}

TEST(HashService, AgencyPublishedExamples) {
  // CuotaTotal 12.35 and ImporteTotal 123.45 from a line without VAT and one taxed at 100 %.
  const std::vector<InvoiceItem> lines = {line(98.75, 0.0), line(12.35, 100.0)};
  HashService hashes;
  // The bases sum to 98.75 + 12.35 = 111.10 and the VAT to 0 + 12.35 = 12.35, which makes 123.45.
  const Invoice first =
      invoice("89890001K", "", "12345678/G33", {2024, 1, 1}, lines, {2024, 1, 1, 19, 20, 30}, "01");
  const std::string first_hash = hashes.generate_invoice_hash(first);
  EXPECT_EQ(first_hash, "3C464DAF61ACB827C65FDA19F352A4E3BDC2C640E9E9FC4CC058073F38F12F60");

  const Invoice second =
      invoice("89890001K", "", "12345679/G34", {2024, 1, 1}, lines, {2024, 1, 1, 19, 20, 35}, "01");
  EXPECT_EQ(hashes.generate_invoice_hash(second, first_hash),
            "F7B94CFD8924EDFF273501B01EE5153E4CE8F259766F88CF6ACB8935802A2B97");
}

TEST(HashService, WorkedExamplesChainInvoicesAnnulmentAndEvent) {
  HashService hashes;
  EXPECT_EQ(hashes.generate_invoice_hash(example_a()), HASH_A);

  const Invoice b = invoice("B00000000", "A", "000002", {2025, 7, 1}, {line(200.0, 21.0)},
                            {2025, 7, 1, 9, 0, 0}, "02");
  EXPECT_EQ(hashes.generate_invoice_hash(b, HASH_A), HASH_B);

  // The annulment of A: its issuer, number and date, its own time; no amounts enter.
  const Invoice c = invoice("B00000000", "A", "000001", {2025, 1, 15}, {line(999.0, 10.0)},
                            {2025, 7, 2, 12, 0, 0}, "02", "ANUL");
  // generate_invoice_hash chooses the annulment form from the type "ANUL", so it must give the
  // same result as the direct call below.
  EXPECT_EQ(hashes.generate_invoice_hash(c, HASH_B), HASH_C);
  EXPECT_EQ(hashes.generate_cancellation_hash(c, HASH_B), HASH_C);

  models::RegistroEvento d(
      {.event_type = "SIF_ARRANQUE_NO_VERIFACTU",
       .issuer_nif = "B00000000",
       .generation_timestamp = models::RecordTimestamp(DateTime{2025, 1, 15, 8, 0, 0, 0, 3600}),
       .system_info = models::SystemInfo{.producer_nif = "A00000000",
                                         .system_id = "01",
                                         .version = "1.0.0",
                                         .installation_number = "0001"}});
  EXPECT_EQ(hashes.generate_event_hash(d), HASH_D);
  // The detail, the record's own hash fields and the first-record flag do not enter.
  d.event_detail = {{"motivo", "otro"}};
  d.is_first_record = true;
  // A record's own fingerprint cannot be part of its input, or a stored event could not be checked
  // against it.
  d.hash_value = "X";
  EXPECT_EQ(hashes.generate_event_hash(d), HASH_D);
}

TEST(HashService, InputValuesAreTrimmedAndFormatted) {
  HashService hashes;
  // Surrounding blanks of the tax ID and number go; a fraction of a second is dropped.
  Invoice padded = example_a();
  padded.issuer.nif = "  B00000000 ";
  padded.invoice_series = " A";
  padded.invoice_number = "000001\t";
  EXPECT_EQ(hashes.generate_invoice_hash(padded), HASH_A);
  Invoice fraction = example_a();
  // Rounding would give 10:30:01 and another fingerprint; cutting the 999999 microseconds keeps
  // 10:30:00.
  fraction.generation_timestamp = models::RecordTimestamp(DateTime{2025, 1, 15, 10, 30, 0, 999999});
  EXPECT_EQ(hashes.generate_invoice_hash(fraction), HASH_A);
  // "anul" is not the annulment type: a registration fingerprint of type "anul".
  Invoice lower = example_a();
  lower.invoice_type = "anul";
  // generate_cancellation_hash uses the annulment form whatever the type says, so unequal results
  // show that the lower-case type took the registration path.
  EXPECT_NE(hashes.generate_invoice_hash(lower), hashes.generate_cancellation_hash(lower));

  // The decimal is rounded from the double's exact value: 2.675 is stored slightly below itself
  // and gives 2.67, while 0.125 and 0.375 are exact ties that go to the even digit, 0.12 and 0.38.
  // A small negative keeps its sign as -0.00.
  const struct {
    double amount;
    const char* text;
  } amounts[] = {{0.0, "0.00"},     {121.0, "121.00"}, {-121.0, "-121.00"},
                 {2.675, "2.67"},   {0.125, "0.12"},   {0.375, "0.38"},
                 {-0.001, "-0.00"}, {5.2, "5.20"},     {1e9, "1000000000.00"}};
  for (const auto& a : amounts) EXPECT_EQ(HashService::format_amount(a.amount), a.text);

  EXPECT_EQ(HashService::format_date({2025, 3, 5}), "05-03-2025");
  EXPECT_EQ(HashService::format_timestamp({2041, 8, 1, 23, 59, 59, 999000, 7200}, "02"),
            "2041-08-01T23:59:59+02:00");
  // The invoice's offset text is printed as held, whatever the season of the timestamp.
  EXPECT_EQ(HashService::format_timestamp({2025, 1, 15, 0, 0, 0}, "02"),
            "2025-01-15T00:00:00+02:00");
}

// A NaN or infinite total gets no fingerprint, so nothing can be chained on it; the annulment
// fingerprint carries no amount and is still made.
TEST(HashService, AmountsThatAreNotFiniteGetNoFingerprint) {
  const double inf = std::numeric_limits<double>::infinity();
  // In the discounted case infinity times zero would be NaN, yet the quantity is what gets named.
  // In the last case each line is finite, but 1e308 + 1e308 exceeds the largest double, about
  // 1.8e308, so only the sum fails and the expected text stops before any cause.
  const struct {
    const char* name;
    std::vector<InvoiceItem> items;
    const char* message;
  } cases[] = {
      {"infinite quantity",
       {InvoiceItem({.quantity = inf, .unit_price = 10.0})},
       "The invoice's amounts cannot be computed (The quantity of a line is not a finite"},
      {"price that is not a number",
       {InvoiceItem({.unit_price = std::nan(""), .vat_rate = 0.0})},
       "The invoice's amounts cannot be computed (The unit price of a line is not a finite"},
      {"infinite quantity wholly discounted",
       {InvoiceItem({.quantity = inf, .unit_price = 10.0, .discount = 100.0})},
       "The invoice's amounts cannot be computed (The quantity of a line is not a finite"},
      {"bases whose sum overflows",
       {line(1e308, 0.0), line(1e308, 0.0)},
       "The invoice's amounts cannot be computed"},
  };
  HashService hashes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invoice broken = example_a();
    broken.items = c.items;
    try {
      hashes.generate_invoice_hash(broken, HASH_A);
      ADD_FAILURE() << "a fingerprint was made";
    } catch (const RecordRefused& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
    EXPECT_THROW(hashes.verify_hash(broken, HASH_A, HASH_B), RecordRefused);
    // The switch to an annulment comes after the refusals, since the same broken lines no longer
    // matter then; 64 is the length of a SHA-256 value in hex.
    broken.invoice_type = models::ANNULMENT_TYPE;
    EXPECT_EQ(hashes.generate_invoice_hash(broken, HASH_A).size(), 64u);
  }
}

TEST(HashService, EventOffsetFollowsTheTimestampAcrossTheSpringChange) {
  HashService hashes;
  // Without a stamp the time is cleared explicitly, and the system data always is, so the fixed
  // hash below depends on no value the constructor may have filled in there.
  const auto event_at = [](std::optional<DateTime> stamp) {
    models::RegistroEvento record({.event_type = "SIF_APAGADO", .issuer_nif = "B00000000"});
    record.system_info.reset();
    if (stamp) {
      record.generation_timestamp = models::RecordTimestamp(*stamp);
    } else {
      record.generation_timestamp.reset();
    }
    return record;
  };
  // Known inputs, hashed by Python's hashlib.
  EXPECT_EQ(hashes.generate_event_hash(event_at(std::nullopt)),
            "EE0FF6F32E1E8E9781E9573FDCF9B706A76DAC86F6400098BAE45427D3FB26A0");
  // Hashes the same wall time twice, once with no offset and once with the given one, and tells
  // whether they agree. The record must be built before utc_offset_seconds is set on wall, or both
  // would carry the explicit offset.
  const auto with_offset = [&](DateTime wall, const char* offset) {
    models::RegistroEvento record = event_at(wall);
    models::RegistroEvento explicit_offset = record;
    wall.utc_offset_seconds = std::string(offset) == "02" ? 7200 : 3600;
    explicit_offset.generation_timestamp = models::RecordTimestamp(wall);
    return hashes.generate_event_hash(record) == hashes.generate_event_hash(explicit_offset);
  };
  // Madrid clocks jump from 02:00 to 03:00 on this day, so 03:00:00 is the first second at +02:00
  // and 01:59:59 the last at +01:00. The final check shows that a wrong offset does change the
  // fingerprint.
  EXPECT_TRUE(with_offset({2025, 3, 30, 3, 0, 0}, "02"));
  EXPECT_TRUE(with_offset({2025, 3, 30, 1, 59, 59}, "01"));
  EXPECT_FALSE(with_offset({2025, 3, 30, 1, 59, 59}, "02"));
}

TEST(HashService, Verification) {
  HashService hashes;
  const Invoice a = example_a();
  std::string lower = HASH_A;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(hashes.verify_hash(a, "", HASH_A));
  EXPECT_TRUE(hashes.verify_hash(a, "", lower));
  // Letter case is ignored in the expected fingerprint, but a trailing blank is not.
  EXPECT_FALSE(hashes.verify_hash(a, "", std::string(HASH_A) + " "));
  EXPECT_FALSE(hashes.verify_hash(a, HASH_B, HASH_A));

  models::RegistroEvento event({.event_type = "SIF_APAGADO", .issuer_nif = "B00000000"});
  const std::string event_hash = hashes.generate_event_hash(event, HASH_A);
  EXPECT_TRUE(hashes.verify_event_hash(event, HASH_A, event_hash));
  // The event's previous fingerprint is trimmed, the expected one is not.
  EXPECT_TRUE(hashes.verify_event_hash(event, std::string(" ") + HASH_A + "\n", event_hash));
  // A missing expected fingerprint is a plain mismatch, not an error.
  EXPECT_FALSE(hashes.verify_event_hash(event, HASH_A, std::nullopt));
  EXPECT_FALSE(hashes.verify_event_hash(event, HASH_A, " " + event_hash));
}

TEST(HashService, UnreadableStoredTimestampIsUnverifiableNeverRestamped) {
  HashService hashes;
  json stored = example_a().to_dict();
  stored["generation_timestamp"] = "15/01/2025 10h30";
  const Invoice read_back = Invoice::from_dict(stored);
  // Reading back does not fail: the text that cannot be parsed is kept, and the error comes only
  // when a fingerprint needs the time.
  ASSERT_TRUE(read_back.generation_timestamp.has_value());
  EXPECT_THROW(hashes.verify_hash(read_back, "", HASH_A), UnverifiableTimestamp);
  EXPECT_THROW(hashes.generate_invoice_hash(read_back), UnverifiableTimestamp);
  // The stored text stays as it was.
  EXPECT_EQ(read_back.generation_timestamp->text(), "15/01/2025 10h30");

  // A stored text in another ISO form still reads and keeps its fingerprint.
  stored["generation_timestamp"] = "2025-01-15 10:30:00";
  EXPECT_TRUE(hashes.verify_hash(Invoice::from_dict(stored), "", HASH_A));

  models::RegistroEvento event({.event_type = "SIF_APAGADO"});
  event.generation_timestamp = models::RecordTimestamp::kept_text("not a time");
  EXPECT_THROW(hashes.generate_event_hash(event), UnverifiableTimestamp);
}

}  // namespace
}  // namespace qv::services
