// Every place in the sources that writes after a commit by a step of its own: a kill between
// the two leaves the first written and the second not, so state that follows from what the
// first wrote belongs in its transaction (or is read from it) instead. Each place listed here
// was judged; a new one fails the census until it is judged and added with its verdict.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/source_census.h"
#include "utils/regex.h"

namespace qv::services {
namespace {

// A write through a store object that opens a transaction of its own (a call given the
// caller's connection writes inside the caller's transaction and is none).
constexpr std::string_view STORE_WRITE =
    R"re(\b(?:store|storage|storage_service)_?(?:\.|->)(?:set|save|update|log|record|mark|delete|insert|add|clear|apply|place|bind|move|enqueue|upsert|write|keep|hold|release|requeue|replace|finish|withdraw|purge|create)\w*\((?!\s*(?:conn|copy|c|db)\b))re";
// A hook or callback run once the write is done.
constexpr std::string_view HOOK =
    R"re(\bon_\w+_\(|\bafter_\w+\(|\w*hook_?->\w+\(|\bapply_stock_\()re";
// Up to the end of the function (its closing brace at the start of a line).
constexpr std::string_view IN_FUNCTION = R"re((?:(?!\n\})[\s\S])*?)re";

std::string pattern(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

// A commit followed, in the same function, by another write, another transaction, a hook or a
// store helper handed the store itself.
TEST(WrittenAfterCommitCensus, EveryWriteAfterACommitInTheSameFunctionIsJudged) {
  const utils::Regex after_commit(pattern(
      {R"re(\.commit\(\);)re", IN_FUNCTION,
       R"re((?:\.execute\(|\bkept\.run\(|with_connection\(|begin_immediate\(|\(\*this\b|)re", HOOK,
       "|", STORE_WRITE, ")"}));
  const std::map<std::string, int> judged = {
      // The split names its archive and compacts the file after the commit that emptied the
      // store; the commit notes the archive (SPLIT_ARCHIVE_KEY) and a start finishes the naming.
      {"services/backups/database_manager.cpp", 1},
      // Alternative branches of one write, each with its own commit.
      {"services/store/hub_sync_service.cpp", 1},
      {"services/store/storage_service_spendings.cpp", 1},
      {"services/catalogue/purchases_storage.cpp", 1},
      // The quarter's kept figures: a cache written after the read that found it stale; a kill
      // leaves it stale, and the next read computes it again.
      {"services/reports/reports_service_quarter.cpp", 1},
      // The reference keys filled and committed so that chains can be read on another
      // connection; the open list is then decided in a transaction of its own, from the
      // changes listed in the store, which a kill leaves listed.
      {"services/collections/collection_service.cpp", 1},
      // After the card money is placed, the payment link of each paid invoice is switched off
      // at the card provider (a network act, not stored state; the open link sweep finds one
      // left on).
      {"services/collections/collection_service_quote_money.cpp", 1},
      // The bank statement's reconciliation commits once per movement by design; the
      // decisions after the statement's commit are movements of their own.
      {"services/collections/reconciliation_service.cpp", 1},
  };
  EXPECT_EQ(qv::testing::census_differences(judged, qv::testing::source_census(after_commit)), "");
}

// A write through the store, or a bridge call that issues, followed in the same function by
// another such write or a hook: two transactions in a row. Counted once for each write that
// follows another.
TEST(WrittenAfterCommitCensus, EveryStoreWriteAfterAnotherInOneFunctionIsJudged) {
  const std::string write = pattern({"(?:", STORE_WRITE, R"re(|methods_\.call\())re"});
  const utils::Regex write_after_write(
      pattern({write, IN_FUNCTION, "(?=", STORE_WRITE, "|", HOOK, R"re(|methods_\.call\())re"}));
  const std::map<std::string, int> judged = {
      // Two edits of the user's own input, or a write that puts back what a failed one left:
      // no state follows from the first.
      {"services/signing/own_key_service.cpp", 1},
      {"services/sales/budget_service.cpp", 1},
      {"services/issuing/issuer_repository.cpp", 1},
      {"api/app_api_bank_accounts.cpp", 1},
      {"api/app_api_customers.cpp", 1},
      {"api/app_api_issuers.cpp", 2},
      // The old card link cleared before a new one is asked for over the network, then the
      // new one stored: a kill between leaves the quote with no link, which it may be asked
      // for again.
      {"services/sales/budget_service_payment_links.cpp", 1},
      // The issue's hook after its record is stored (on_stored, tests only); the files and the
      // stock step it leaves are noted in the record's transaction and finished at the next
      // start.
      {"services/issuing/invoice_service_annulment.cpp", 1},
      {"services/issuing/invoice_service_correction.cpp", 1},
      {"services/issuing/invoice_service_issue.cpp", 1},
      // The hub cycle's cursors, marks and outbox clearing: each is written after what the hub
      // answered, and a kill before one is made good by the next cycle, which asks again
      // (pages, pushes and moves are idempotent by their uids and versions).
      {"services/hub/hub_sync_service_cycle.cpp", 22},
      // A claim's code kept before the hub is asked, then, after its answer, all its marks
      // (records coming back, the chain's opening, the cursor, the retirement ended, the code
      // dropped) in one transaction, or the code dropped at a refusal for good: a kill between
      // leaves the code kept, and the next registration asks the hub with it again, answered as
      // the claim it took. The marks cleared when the hub is left, before the purge asked with
      // it.
      {"services/hub/hub_sync_service_loop.cpp", 3},
      // The card provider's answer stored on the debit after its payment is recorded: the
      // poller's next event for the intent records the payment again, answered as the one
      // recorded by its unique reference, and writes the debit then.
      {"services/stripe/stripe_debit_service.cpp", 3},
      {"services/stripe/stripe_mandate_service.cpp", 1},
      // Each its own act on the books (a lock date, a configuration), written as the user
      // asked.
      {"services/ledger/ledger_report_service_year_end.cpp", 3},
      {"services/ledger/ledger_service_adjustments.cpp", 1},
      {"services/ledger/ledger_service_books.cpp", 4},
      // A SEPA item marked charged after its payment is recorded, then its remittance: a charge
      // asked again finds the payment by its unique reference and marks them then.
      {"services/sepa/sepa_service.cpp", 2},
      // The templates of a group saved or removed one by one, as the user asked. (A due
      // template's invoice, history row and next date are one transaction: the issue's link.)
      {"api/app_api_recurring.cpp", 4},
      // The mode switch logs "ended" before the clear it announces: a kill between leaves the
      // binding as it was, and the switch asked again logs it again.
      {"api/app_api_verifactu_mode.cpp", 1},
  };
  EXPECT_EQ(qv::testing::census_differences(judged, qv::testing::source_census(write_after_write)),
            "");
}

}  // namespace
}  // namespace qv::services
