// A quote converted (whole, as a deposit, as the final) or delivery notes invoiced by a process
// killed at each write of the database's log, and just before and just after its invoice is
// stored: after a start and a
// second attempt each document has exactly one invoice, and the document is closed by it. Between
// the kill and the start there is either no invoice and an open document, or one invoice and a
// closed one.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string_view>

#include "services/sales/budget_test_fixture.h"
#include "services/sales/sales_note_test_fixture.h"
#include "support/kill_on_file_event.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

fs::path folder_of(const StorageService& store) { return fs::path(store.db_path()).parent_path(); }

// Where a kill lands: each write of the database's log in turn, from the first until the work
// ends before one (never more than MOST_LOG_WRITES); then, where the child waits for its kill,
// just before the invoice's row is written and just after it is stored.
constexpr int MOST_LOG_WRITES = 400;
enum class Wait { NONE, BEFORE_THE_ROW, AFTER_THE_ROW };
constexpr const char* WAITING = "waiting-for-the-kill";

// The issuing service of the child: with a wait, it writes WAITING in `folder` at that point
// and waits there until it is killed.
std::shared_ptr<InvoiceService> child_issuing(const fs::path& folder, Wait wait) {
  const auto stop = [folder] {
    std::ofstream(folder / WAITING) << "x";
    for (;;) ::pause();
  };
  InvoiceService::Options options;
  if (wait == Wait::BEFORE_THE_ROW) {
    options.on_step = [stop](std::string_view step, std::chrono::nanoseconds) {
      if (step == "record_file") stop();
    };
  } else if (wait == Wait::AFTER_THE_ROW) {
    options.on_stored = [stop](const models::Invoice&) { stop(); };
  }
  return std::make_shared<InvoiceService>(std::make_shared<StorageService>(), fs::path(),
                                          std::move(options));
}

// Runs `work` in a child killed at each point in turn, a document prepared for it first; then
// `check` answers whether its invoice was found stored.
void kill_everywhere(const fs::path& folder, const std::function<void(int n)>& prepare,
                     const std::function<void(Wait)>& work, const std::function<bool()>& check) {
  int n = 0;
  for (bool ended = false; !ended && n < MOST_LOG_WRITES; ++n) {
    SCOPED_TRACE("log write " + std::to_string(n + 1));
    prepare(n);
    ended = !qv::testing::run_until(
        {folder},
        {"log write", IN_MODIFY, [](const std::string& name) { return name == "invoices.db-wal"; },
         n + 1},
        [&] { work(Wait::NONE); });
    check();
  }
  for (const Wait wait : {Wait::BEFORE_THE_ROW, Wait::AFTER_THE_ROW}) {
    SCOPED_TRACE(wait == Wait::BEFORE_THE_ROW ? "before the row" : "after the row");
    prepare(n++);
    EXPECT_TRUE(qv::testing::run_until(
        {folder},
        {"waiting", IN_CLOSE_WRITE, [](const std::string& name) { return name == WAITING; }},
        [&] { work(wait); }));
    EXPECT_EQ(check(), wait == Wait::AFTER_THE_ROW);
    fs::remove(folder / WAITING);
  }
}

int64_t count_of(const StorageService& store, const std::string& sql,
                 const utils::sqlite::Params& params) {
  return store.with_connection([&](utils::sqlite::Connection& conn) {
    return conn.query_value(sql, params).get<int64_t>();
  });
}

class BudgetConversionKillTest : public budget_test::BudgetTest {
 protected:
  // Invoices whose description is the conversion's of the budget numbered `number`.
  int64_t invoices_for(const std::string& description) const {
    return count_of(*store_,
                    "SELECT COUNT(*) FROM invoices WHERE json_extract(invoice_data, "
                    "'$.description') = ?",
                    {description});
  }
};

TEST_F(BudgetConversionKillTest, AKilledConversionLeavesNoInvoiceOrALinkedOne) {
  struct Mode {
    const char* name;
    const char* before;  // a conversion that runs whole first, or none
    std::string description;
    const char* link;
    const char* status;
    const char* refusal;  // of a second conversion once the first is stored
  };
  const Mode modes[] = {
      {"full", nullptr, "Factura de presupuesto ", "final_invoice_id", "converted",
       "already_converted"},
      {"initial", nullptr, "Pago inicial presupuesto ", "initial_invoice_id", "initial_sent",
       "deposit_already_invoiced"},
      {"final", "initial", "Factura final presupuesto ", "final_invoice_id", "final_sent",
       "already_converted"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    int64_t id = 0;
    std::string description;
    const auto prepare = [&](int n) {
      const std::string number = std::string(mode.name) + std::to_string(n);
      description = mode.description + number;
      id = store_budget(budget_test::budget_of({budget_test::line(100.0)}, 0.0, number));
      if (mode.before) {
        ASSERT_TRUE(service_
                        ->convert_to_invoice(id, mode.before, "F1", 30.0, std::nullopt,
                                             budget_test::spanish_issuer())
                        .invoice_id);
      }
    };
    const auto work = [&](Wait wait) {
      const auto issuing = child_issuing(folder_of(*store_), wait);
      const BudgetService budgets(store_, documents_, nullptr, nullptr, issuing);
      budgets.convert_to_invoice(id, mode.name, "F1", 30.0, std::nullopt,
                                 budget_test::spanish_issuer());
    };
    const auto check = [&] {
      // Either nothing of the conversion is stored or all of it.
      const int64_t stored = invoices_for(description);
      EXPECT_LE(stored, 1);
      EXPECT_EQ(!store_->get_budget(id)[mode.link].is_null(), stored == 1);

      // The start, then the second attempt.
      invoices_ = std::make_shared<InvoiceService>(store_);
      service_ = std::make_unique<BudgetService>(store_, documents_, nullptr, nullptr, invoices_);
      const InvoiceIdAnswer again = service_->convert_to_invoice(
          id, mode.name, "F1", 30.0, std::nullopt, budget_test::spanish_issuer());
      if (stored == 1) {
        EXPECT_EQ(again.message, mode.refusal);
      } else {
        EXPECT_TRUE(again.invoice_id) << again.message;
      }
      EXPECT_EQ(invoices_for(description), 1);
      const json closed = store_->get_budget(id);
      const json linked = store_->get_invoice_by_id(closed[mode.link].get<int64_t>());
      EXPECT_EQ(linked.value("description", ""), description);
      EXPECT_EQ(closed["status"], mode.status);
      return stored == 1;
    };
    kill_everywhere(folder_of(*store_), prepare, work, check);
  }
  EXPECT_TRUE(invoices_->verify_chain_integrity());
}

class NoteInvoicingKillTest : public sales_note_test::SalesNoteTest {};

TEST_F(NoteInvoicingKillTest, AKilledInvoicingLeavesNoInvoiceOrOneWithItsNotes) {
  json ids;
  std::string description;
  const auto prepare = [&](int n) {
    ids = json::array({delivered({{"note_number", std::to_string(2 * n + 2)}}),
                       delivered({{"note_number", std::to_string(2 * n + 3)}})});
    description = fmt::format("Albaranes ALB-2026-{:07}, ALB-2026-{:07}", 2 * n + 2, 2 * n + 3);
  };
  const auto work = [&](Wait wait) {
    SalesNoteService(store_, nullptr, child_issuing(folder_of(*store_), wait))
        .invoice_notes(ids, "F1", sales_note_test::spanish_issuer());
  };
  const auto invoiced_notes = [&] {
    return count_of(*store_,
                    "SELECT COUNT(*) FROM sales_notes WHERE id IN (?, ?) AND status = "
                    "'invoiced' AND invoice_id IN (SELECT id FROM invoices)",
                    {ids[0], ids[1]});
  };
  const auto invoices_of_notes = [&] {
    return count_of(*store_,
                    "SELECT COUNT(*) FROM invoices WHERE json_extract(invoice_data, "
                    "'$.description') = ?",
                    {description});
  };
  const auto check = [&] {
    const int64_t stored = invoices_of_notes();
    EXPECT_LE(stored, 1);
    EXPECT_EQ(invoiced_notes(), 2 * stored);

    // The start, then the second attempt.
    invoices_ = std::make_shared<InvoiceService>(store_);
    service_ = std::make_unique<SalesNoteService>(store_, nullptr, invoices_);
    const json again = service_->invoice_notes(ids, "F1", sales_note_test::spanish_issuer());
    if (stored == 1) {
      EXPECT_EQ(again["reason"], "already_invoiced") << again.dump();
    } else {
      EXPECT_EQ(again["ok"], true) << again.dump();
    }
    EXPECT_EQ(invoices_of_notes(), 1);
    EXPECT_EQ(invoiced_notes(), 2);
    return stored == 1;
  };
  kill_everywhere(folder_of(*store_), prepare, work, check);
}

}  // namespace
}  // namespace qv::services
