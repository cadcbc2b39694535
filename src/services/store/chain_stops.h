// What stops an installation's chain of records besides its retirement by the hub: a record the
// hub or the installation refused because it would break the chain, and a claim's move of
// mirrored invoices that would.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "services/store/storage_service.h"

namespace qv::services {

// The sync_state key set while a record that would break this installation's chain (two
// records of one number, two chains of an issuer, two records after one) stands refused: why.
// While it is set save_invoice issues nothing; the sync cycle clears it once the cause is gone.
inline constexpr std::string_view HUB_CHAIN_STOPPED_KEY = "hub_chain_stopped";

// The sync_state key set ("1") while a claimed registration's records have not all come back
// from the hub: until then a cycle pulls before it pushes, and save_invoice issues nothing, so
// no number of the store is issued before the chain it continues is here.
inline constexpr std::string_view HUB_RECOVERY_PENDING_KEY = "hub_recovery_pending";

// The sync_state key of a place taken over at the hub whose retired device may still deliver
// invoices it issued, which the hub takes until this installation opens the chain: "needed"
// from the claimed registration on while the hub's pulls say so, when pulls leave the chain
// open; "wanted" once an act on the chain was refused for it, when the next pull opens it;
// empty once opened or never needed, when every pull opens it.
inline constexpr std::string_view HUB_CHAIN_OPENING_KEY = "hub_chain_opening";

// save_invoice refused: the chain is stopped (HUB_CHAIN_STOPPED_KEY), still coming back
// (HUB_RECOVERY_PENDING_KEY) or not opened yet (HUB_CHAIN_OPENING_KEY).
class ChainStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// StorageService::move_mirrors refused, nothing moved: `state` number_collision or chain_fork,
// and what names the first invoice that would break the chain.
class MirrorsRefused : public std::runtime_error {
 public:
  MirrorsRefused(RemotePage::State refused, const std::string& what)
      : std::runtime_error(what), state(refused) {}
  RemotePage::State state;
};

// Raises DeviceRetired once the hub retired the installation of `conn` (HUB_RETIRED_KEY).
void refuse_when_retired(utils::sqlite::Connection& conn);

// Raises ChainStopped, naming what ends it, while an act that changes the chain of `issuer_nif`
// (an issue, correction, annulment, rectificative or delete) must wait for the hub: the
// installation's own records are still coming back (HUB_RECOVERY_PENDING_KEY: it took another
// one's place, or was restored from an older copy, and the hub may hold records of the issuer
// sent since: HUB_RESTORED_ISSUERS_KEY), so a record chained now would follow one the hub holds a
// later record after; the chain it took over is not opened (HUB_CHAIN_OPENING_KEY), so the
// retired device's late invoice would take the number too; or the hub has not answered the
// removal of one of the issuer's records (hub_removals.h), which it may refuse and give back. A
// hub switched off or left (replication not active) is no hub to wait for.
void refuse_while_coming_back(utils::sqlite::Connection& conn, const std::string& issuer_nif);

// Marks HUB_CHAIN_OPENING_KEY "wanted" while the chain taken over waits to be opened: an act on
// the chain was refused for it (or for the records still coming back), and the next sync opens
// the chain. refuse_while_coming_back marks it itself outside a transaction; a caller whose
// transaction it refused marks it once that transaction is rolled back.
void want_chain_opened(utils::sqlite::Connection& conn);

// Keeps what the last page of a pull said of the chain taken over (HUB_CHAIN_OPENING_KEY):
// still `open` to the retired device's late invoices, "wanted" when the pull `asked` to open it
// (or an act refused while the pull ran asked since), else "needed"; or opened, "".
void note_chain_window(utils::sqlite::Connection& conn, bool open, bool asked);

// Two invoices of one issuer held by `store`, at least one of them mirrored from another
// installation, that share a series and number (cancellations and seeds aside) or follow one
// record: "issuer series number" or "issuer after fingerprint" of the first such pair; empty
// when there is none, or only of `issuer_nif` when it is given; a record withdrawn from the chain
// is none of them. The own chain's walk finds its own; these come from the hub. Store errors
// reach the caller.
std::string first_double_record(const StorageService& store, const std::string& issuer_nif = "");

}  // namespace qv::services
