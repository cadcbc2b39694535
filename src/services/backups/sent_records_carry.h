// What the live store knows of the records the agency may hold, kept through a restore: a copy
// from before a record's send holds it as never sent, and a copy from before a record was made
// lacks it, while the agency's chain goes on from it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "utils/json_fwd.h"

namespace qv::services {

// What a restore of `candidate` over the store at `live` carries back, read from both once and
// written to neither until carry().
//
// The carried records are the own records, in chain order, that the live store (and the archives
// of its splits) holds after the candidate's chain, up to the last one the agency holds or may
// (accepted, accepted with errors, answered as a duplicate, or in flight); the records between
// them come along since the agency's chain links through them, and the versions a correction
// replaced with their rows. Where the candidate's chain goes on past the point where the live one
// parts from it, those records of the candidate are ones the live store deleted; they leave the
// candidate as they left the live store when none is one the agency holds or may and each can
// be deleted there. Otherwise the restore would lose what the agency holds: the carry is
// refused, naming those records and what the user can do. Under a hub the store carries its own
// records as it does without one: the hub's recovery then finds them in place.
//
// With each carried invoice comes what follows from it in the store it comes from (the live store
// or the archive a split took it to): its payments, the links and status of the quote it bills,
// the invoiced mark of the delivery notes it invoices, and the period of the recurring template
// it was generated from (its history row and dates).
// A missing or unreadable live store carries nothing.
class SentRecordsCarry {
 public:
  SentRecordsCarry(const std::filesystem::path& candidate, const std::filesystem::path& live);
  ~SentRecordsCarry();
  SentRecordsCarry(const SentRecordsCarry&) = delete;
  SentRecordsCarry& operator=(const SentRecordsCarry&) = delete;

  // {records, withheld, lost, dropped, follows}: `records` as
  // {issuer_nif, full_invoice_number, invoice_type, aeat_status, hash_value}; `withheld` the
  // refusal (empty when the restore may go ahead); `lost` the records it names, which the agency
  // holds or may and the restore would lose, in the records' form; `dropped` the candidate's
  // records that leave it, in that form; `follows` what comes back with the records:
  // {payments: [{full_invoice_number, amount, payment_date}], quotes: [{budget_number, status}],
  // notes: [{note_number}], recurring: [{name}]}.
  const json& answer() const;
  // Why the restore cannot go ahead without losing what the agency holds; empty when it can.
  const std::string& refusal() const;

  // Writes into the candidate, in one transaction, what answer() names: the dropped records
  // deleted as the store deletes a chain's head; each carried record's row as the live store holds
  // it (its id when the candidate never used it), after the candidate's chain, with its queue
  // mark, its queued change for the hub, and, for an annulment, its invoice's mark; what follows
  // from each; the books post them at their next drain. Also marks in flight each own record of
  // the candidate that the live store holds as accepted, answered as a duplicate or in flight
  // while the candidate holds it (the same fingerprint) as none of these: the queue sends it
  // again and stores the agency's answer, and until then no delete takes it away; one the live
  // store holds as refused while the candidate holds it as never answered takes the refusal, and
  // a refused annulment no longer marks its invoice annulled; the records the live store dropped
  // and the live records the restore leaves out noted dropped (dropped_records.h). Throws
  // std::logic_error when the carry is refused. Answers answer().
  json carry();

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

}  // namespace qv::services
