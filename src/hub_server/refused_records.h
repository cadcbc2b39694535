// The invoices the hub refused and keeps: those of an installation's chain it never held (as
// links of that chain, whole where the record holds its place), and those a retired device
// delivered too late, named to the device in its place. A push writes them, a pull reads them.
#pragma once

#include <cstdint>
#include <string>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
class KeptStatements;
}  // namespace qv::utils::sqlite

namespace qv::hub {

struct InvoiceLink;

// What a push's refusal of an invoice's record says.
struct RefusedInvoice {
  std::string table;
  std::string sync_uid;
  std::string op;
  int64_t version = 1;
  std::string store_id;
  std::string doc_key;
  std::string updated_at;
  std::string reason;
};

// Keeps the refused invoice `refused` (of `link`, payload `payload_text`) of the chain of
// `installation` that the hub never held: a record refused for what it bills (`in_place`) is
// kept whole, and what follows it extends the chain where it would have; one refused for its
// place is a fingerprint no record follows.
void keep_refused_link(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                       const std::string& installation, const InvoiceLink& link,
                       const RefusedInvoice& refused, const std::string& payload_text,
                       bool in_place);

// Names the invoice `refused` a retired device delivered to the device in its place, `owner`,
// at its pulls from `after_seq` on.
void note_refused_delivery(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                           const std::string& owner, const std::string& from_device_id,
                           const RefusedInvoice& refused, int64_t after_seq);

// The refused records kept whole of the chain of `device_id` the hub holds no version of, as
// envelopes of that device, appended to `text` separated by commas.
void append_refused_links(utils::sqlite::Connection& conn, const std::string& tenant_id,
                          const std::string& device_id, std::string& text);

// The devices retired since `after` ({from, to}).
json moves_since(utils::sqlite::Connection& conn, const std::string& tenant_id, int64_t after);

// The invoices devices `device_id` replaced delivered and the hub refused since `after` ({from,
// table, sync_uid, doc_key, reason}).
json refused_deliveries(utils::sqlite::Connection& conn, const std::string& tenant_id,
                        const std::string& device_id, int64_t after);

}  // namespace qv::hub
