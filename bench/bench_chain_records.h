// Chained invoices of one issuer stored as issuing stores them in the local mode: real
// fingerprints from the hash service, the record XML and a signed record of real size (one
// signature for every row).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "models/verifactu_record.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"

namespace qv::bench {

inline constexpr const char* CHAIN_ISSUER_NIF = "B00000000";

struct Taxes {
  double irpf_rate = 0.0;
  double recargo_rate = 0.0;
};

inline models::Invoice chain_invoice_at(long i, Taxes taxes) {
  std::vector<models::InvoiceItem> items;
  for (double price : {123.45, 19.99, 7.5}) {
    items.push_back(models::InvoiceItem({.description = "Servicio",
                                         .quantity = 1 + i % 3,
                                         .unit_price = price,
                                         .vat_rate = 21.0,
                                         .recargo_rate = taxes.recargo_rate}));
  }
  const std::string number = std::to_string(i + 1);
  return models::Invoice({
      .invoice_number = std::string(number.size() < 6 ? 6 - number.size() : 0, '0') + number,
      .invoice_series = "A",
      .issue_date = {2025, 3, 1 + static_cast<int>(i / 5000 % 28)},
      .issuer = {.name = "Emisor Ejemplo S.L.", .nif = CHAIN_ISSUER_NIF},
      .recipient = models::RecipientFields{.name = "Cliente", .nif = "A00000000"},
      .items = items,
      .generation_timestamp = models::RecordTimestamp(
          utils::DateTime{2025, 3, 1 + static_cast<int>(i / 5000 % 28), 9, 0, 0, 0, 3600}),
      .irpf_rate = taxes.irpf_rate,
  });
}

struct Chain {
  std::shared_ptr<services::StorageService> store;
  // The text each record's fingerprint was taken over.
  std::vector<std::string> inputs;
};

// Issues `rows` chained records into a new store, as issuing stores them.
inline Chain issue_chain(const std::filesystem::path& folder, long rows, Taxes taxes,
                         const std::string& signed_xml) {
  Chain chain{std::make_shared<services::StorageService>((folder / "invoices.db").string()), {}};
  const services::HashService hashes;
  const services::XMLService builder;
  std::string previous;
  std::string previous_number;
  std::string previous_date;
  for (long i = 0; i < rows; ++i) {
    models::Invoice invoice = chain_invoice_at(i, taxes);
    chain.inputs.push_back(services::HashService::fingerprint_input(
        services::HashService::pieces_of(invoice), previous));
    std::string hash = hashes.generate_invoice_hash(invoice, previous);
    const models::VerifactuRecord record({.invoice = invoice,
                                          .hash_value = hash,
                                          .previous_hash = previous,
                                          .previous_invoice_number = previous_number,
                                          .previous_invoice_date = previous_date,
                                          .generation_timestamp = invoice.generation_timestamp});
    chain.store->save_invoice(invoice, hash, previous, builder.generate_invoice_xml(record), "", "",
                              signed_xml);
    previous = std::move(hash);
    previous_number = invoice.full_invoice_number();
    previous_date = services::HashService::format_date(invoice.issue_date);
  }
  return chain;
}

// A record of invoice 0 signed with the issuer's own key (made here), the size every stored
// signed record has.
inline std::string signed_sample_xml() {
  services::own_key_service::create(CHAIN_ISSUER_NIF, "Emisor Ejemplo S.L.");
  const models::Invoice sample = chain_invoice_at(0, {});
  const models::VerifactuRecord record(
      {.invoice = sample,
       .hash_value = services::HashService().generate_invoice_hash(sample),
       .generation_timestamp = sample.generation_timestamp});
  return services::XMLService().generate_invoice_xml(
      record, false, true, services::own_key_service::credentials(CHAIN_ISSUER_NIF), true);
}

}  // namespace qv::bench
