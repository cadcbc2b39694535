// One amount owed per invoice, net of the rectificatives standing in its chain, on every road
// that offers, collects, guards or shows it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/collections/collections_fixture.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/profit_and_loss_figures.h"

namespace qv::services {
namespace {

using testing::CollectionsTest;

class AmountOwedTest : public CollectionsTest {
 protected:
  // The invoice's row of a list, none when it is not listed.
  static std::optional<json> listed(const json& rows, int64_t id) {
    for (const json& row : rows) {
      if (row.value("db_id", json()) == id) return row;
    }
    return std::nullopt;
  }

  std::optional<double> brief(int64_t id) {
    for (const OpenInvoiceBrief& row : collections().open_invoice_briefs("B12345678")) {
      if (row.id == id) return row.outstanding;
    }
    return std::nullopt;
  }

  json ledger_entry(int64_t id) {
    for (const json& row : payments().get_ledger({{"direction", "in"}}).entries) {
      if (row["source_id"] == id) return row;
    }
    return nullptr;
  }

  json receivables() {
    return DashboardStatsService(store()).charts("month", "", true,
                                                 std::chrono::year{2026} / 6 / 1)["receivables"];
  }
};

// Every road offers the invoice's total net of its standing rectificatives, and the guard takes
// no more than that: collecting what is offered leaves nothing owed.
TEST_F(AmountOwedTest, EveryRoadOffersAndGuardsTheAmountNetOfTheChain) {
  const struct {
    const char* name;
    std::optional<double> rectified;  // the rectificative's total, none for the control
    double owed;
  } cases[] = {
      {"no rectificative", std::nullopt, 121.0},
      {"credited in part", -60.5, 60.5},
      {"cancelled in full", -121.0, 0.0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = "00000" + std::to_string(++n);
    const int64_t id = invoice({.total = 121, .number = number, .payment_type = "04"});
    if (c.rectified) rectificative(number, *c.rectified, number);

    EXPECT_EQ(collections().outstanding("invoice", id)["outstanding"], c.owed);
    EXPECT_EQ(collections().outstanding_amounts({id}).at(id), c.owed);
    const std::optional<double> offered = c.owed > 0 ? std::optional(c.owed) : std::nullopt;
    EXPECT_EQ(brief(id), offered);
    const std::optional<json> open = listed(collections().open_invoices(), id);
    EXPECT_EQ(open ? std::optional((*open)["outstanding"].get<double>()) : std::nullopt, offered);
    const std::optional<json> paged =
        listed(collections().open_invoice_page(0, std::nullopt, {}, "").invoices, id);
    EXPECT_EQ(paged ? std::optional((*paged)["outstanding"].get<double>()) : std::nullopt, offered);

    // The invoice's own total is more than it owes once credited.
    const json whole = apply(id, 121.0);
    EXPECT_EQ(whole["ok"], !c.rectified) << whole.dump();
    if (c.rectified) {
      EXPECT_EQ(whole["reason"], "overpayment");
      EXPECT_EQ(whole["outstanding"], c.owed);
      if (c.owed > 0) {
        const json exact = apply(id, c.owed);
        EXPECT_EQ(exact["ok"], true) << exact.dump();
        EXPECT_EQ(exact["outstanding"], 0.0);
        EXPECT_EQ(exact["status"], "paid");
      }
    }
    EXPECT_EQ(collections().outstanding("invoice", id)["outstanding"], 0.0);
    EXPECT_FALSE(brief(id));
  }
}

// The detail, the payment ledger and the rectificative's own detail tell one state of one
// document; a rectificative standing in the chain owes nothing of its own and takes no money.
TEST_F(AmountOwedTest, TheDetailTheLedgerAndTheRectificativeAgree) {
  const struct {
    const char* name;
    double rectified;
    double collected;
    const char* status;
  } cases[] = {
      {"credited in part, the rest collected", -60.5, 60.5, "paid"},
      {"credited in part, nothing collected", -60.5, 0.0, "pending"},
      {"cancelled in full", -121.0, 0.0, "paid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = "00000" + std::to_string(++n);
    const int64_t id = invoice({.total = 121, .due = "2099-01-01", .number = number});
    const int64_t credit = rectificative(number, c.rectified, number);
    if (c.collected > 0) {
      ASSERT_EQ(apply(id, c.collected)["ok"], true);
    }
    const double owed = 121.0 + c.rectified - c.collected;

    const json detail = collections().outstanding("invoice", id);
    EXPECT_EQ(detail["outstanding"], owed);
    EXPECT_EQ(detail["status"], c.status);
    const json entry = ledger_entry(id);
    EXPECT_EQ(entry["outstanding"], owed);
    EXPECT_EQ(entry["paid"], c.collected);
    EXPECT_EQ(entry["status"], c.status);

    const json own = collections().outstanding("invoice", credit);
    EXPECT_EQ(own["outstanding"], 0.0);
    EXPECT_EQ(own["status"], c.status);
    EXPECT_EQ(ledger_entry(credit)["outstanding"], 0.0);
    EXPECT_EQ(ledger_entry(credit)["status"], c.status);
    EXPECT_EQ(apply(credit, 1.0)["reason"], "overpayment");
  }
  // Control: an invoice without rectificatives, collected in part.
  const int64_t plain = invoice({.total = 121, .due = "2099-01-01", .number = "000009"});
  ASSERT_EQ(apply(plain, 60.5)["ok"], true);
  EXPECT_EQ(collections().outstanding("invoice", plain)["status"], "partial");
  EXPECT_EQ(ledger_entry(plain)["outstanding"], 60.5);
  EXPECT_EQ(ledger_entry(plain)["status"], "partial");
}

// A rectificative shows its invoice's state also where the chain owes the customer: credited
// after it was paid, or standing below an annulled invoice.
TEST_F(AmountOwedTest, ARectificativeShowsItsInvoicesStateWhereverItsChainStands) {
  const struct {
    const char* name;
    double collected;
    double rectified;
    bool annul;
    double owed;
  } cases[] = {
      {"control: credited in part, the rest collected", 60.5, -60.5, false, 0.0},
      {"credited in full after it was paid", 121.0, -121.0, false, -121.0},
      {"credited below an annulled invoice", 0.0, -60.5, true, -60.5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = "00002" + std::to_string(++n);
    const int64_t id = invoice({.total = 121, .due = "2099-01-01", .number = number});
    if (c.collected > 0) {
      ASSERT_EQ(apply(id, c.collected)["ok"], true);
    }
    const int64_t credit = rectificative(number, c.rectified, number);
    if (c.annul) {
      ASSERT_TRUE(store().set_annulled(id));
    }

    const json detail = collections().outstanding("invoice", id);
    EXPECT_EQ(detail["outstanding"], c.owed);
    const json own = collections().outstanding("invoice", credit);
    EXPECT_EQ(own["outstanding"], 0.0);
    EXPECT_EQ(own["status"], detail["status"]);
    EXPECT_EQ(ledger_entry(credit)["status"], detail["status"]);
  }
}

// The kept list of open invoices is decided again when a rectificative that cancels an invoice
// stops standing in its chain: the invoice is owed in full once more.
TEST_F(AmountOwedTest, TheOpenListFollowsARectificativeThatNoLongerStands) {
  const auto paged = [&](int64_t id) {
    const std::optional<json> row =
        listed(collections().open_invoice_page(0, std::nullopt, {}, "").invoices, id);
    return row ? std::optional((*row)["outstanding"].get<double>()) : std::nullopt;
  };
  const struct {
    const char* name;
    const char* sql;  // {R} the rectificative's id
    std::optional<double> listed;
  } writes[] = {
      {"nothing written", "SELECT {R}", std::nullopt},
      {"the rectificative deleted", "DELETE FROM invoices WHERE id = {R}", 121.0},
      {"the rectificative refused by the agency",
       "UPDATE invoices SET aeat_status = 'Rechazado: 1100' WHERE id = {R}", 121.0},
      {"the rectificative names another", "UPDATE invoices SET corrects_key = 'X' WHERE id = {R}",
       121.0},
  };
  int n = 0;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const std::string number = "00001" + std::to_string(++n);
    const int64_t id = invoice({.total = 121, .number = number});
    EXPECT_EQ(paged(id), 121.0);
    const int64_t credit = rectificative(number, -121.0, number);
    EXPECT_EQ(paged(id), std::nullopt);
    std::string sql = w.sql;
    sql.replace(sql.find("{R}"), 3, std::to_string(credit));
    exec(sql);
    EXPECT_EQ(paged(id), w.listed);
  }
}

// A rectificative naming a number the store does not hold (an invoice from before the program)
// stands in no chain: it owes its own total on every road, the dashboard's receivables and the
// open lists alike, and so does the kept list of a store of before such a rectificative could be
// listed. The control: one naming a held invoice is owed within that invoice's figure alone.
TEST_F(AmountOwedTest, ARectificativeOfAnInvoiceTheStoreDoesNotHoldIsOwedAlikeEverywhere) {
  const auto paged = [&](int64_t id) {
    const std::optional<json> row =
        listed(collections().open_invoice_page(0, std::nullopt, {}, "").invoices, id);
    return row ? std::optional((*row)["outstanding"].get<double>()) : std::nullopt;
  };
  // What the open list, its kept pages and the briefs offer of the document.
  const auto offered = [&](int64_t id) {
    const std::optional<json> open = listed(collections().open_invoices(), id);
    const std::optional<double> kept = paged(id);
    EXPECT_EQ(open ? std::optional((*open)["outstanding"].get<double>()) : std::nullopt, kept);
    EXPECT_EQ(brief(id), kept);
    return kept;
  };
  const int64_t orphan = rectificative("000007", 128.26, "000099");
  EXPECT_EQ(collections().outstanding("invoice", orphan)["outstanding"], 128.26);
  EXPECT_EQ(offered(orphan), 128.26);
  EXPECT_EQ(receivables()["total"], 128.26);

  const int64_t held = invoice({.total = 121, .number = "000001"});
  const int64_t credit = rectificative("000001", 24.2, "000001");
  EXPECT_EQ(offered(held), 145.2);
  EXPECT_EQ(offered(credit), std::nullopt);
  EXPECT_EQ(receivables()["total"], 273.46);

  // A store whose kept list was decided before: its next start decides each rectificative again.
  exec("DELETE FROM open_invoice_order WHERE invoice_id = ?", {orphan});
  exec("DELETE FROM schema_steps WHERE name = 'open_list_rectificatives'");
  EXPECT_EQ(paged(orphan), std::nullopt);
  StorageService started(db_file());
  EXPECT_EQ(paged(orphan), 128.26);
}

// The kept receivables follow a rectificative made before the invoice it names, and every write
// of another program to the columns a chain is found by.
TEST_F(AmountOwedTest, TheKeptReceivablesFollowTheColumnsAChainIsFoundBy) {
  const auto total = [&] { return receivables()["total"].get<double>(); };
  // Control: the rectificative after its invoice.
  const int64_t control = invoice({.total = 121, .number = "000001"});
  rectificative("000001", -24.2, "000001");
  EXPECT_EQ(total(), 96.8);
  exec("DELETE FROM invoices WHERE id = ?", {control});
  exec("DELETE FROM invoices WHERE invoice_type = 'R1'");
  EXPECT_EQ(total(), 0.0);

  const struct {
    const char* name;
    const char* sql;  // {A} the invoice's id, {R} the rectificative's
    double receivable;
  } writes[] = {
      {"nothing written", "SELECT 1", 96.8},
      {"the invoice renumbered",
       "UPDATE invoices SET full_invoice_number = 'A-000099', "
       "number_key = NULL WHERE id = {A}",
       121.0},
      {"the invoice's issuer changed",
       "UPDATE invoices SET issuer_nif = 'B99999999' WHERE id = {A}", 121.0},
      {"the invoice's environment changed",
       "UPDATE invoices SET environment = environment || '_moved' WHERE id = {A}", 121.0},
      {"the rectificative's issuer changed",
       "UPDATE invoices SET issuer_nif = 'B99999999' WHERE id = {R}", 121.0},
      {"the rectificative names another", "UPDATE invoices SET corrects_key = 'X' WHERE id = {R}",
       121.0},
      {"the invoice's id moved", "UPDATE invoices SET id = id + 1000 WHERE id = {A}", 96.8},
      {"the invoice removed", "DELETE FROM invoices WHERE id = {A}", 0.0},
  };
  int n = 1;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    exec("DELETE FROM invoices");
    EXPECT_EQ(total(), 0.0);
    const std::string number = "00000" + std::to_string(++n);
    // The rectificative first: the invoice it names is not stored yet.
    const int64_t r = rectificative(number, -24.2, number);
    const int64_t a = invoice({.total = 121, .number = number});
    EXPECT_EQ(total(), 96.8);
    std::string sql = w.sql;
    for (const auto& [mark, id] : {std::pair{"{A}", a}, std::pair{"{R}", r}}) {
      for (std::size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark)) {
        sql.replace(at, 3, std::to_string(id));
      }
    }
    exec(sql);
    EXPECT_EQ(total(), w.receivable);
  }
}

// A unique index another program adds decides which rows a REPLACE removes: the next start
// counts the kept figures again.
TEST_F(AmountOwedTest, AUniqueIndexAnotherProgramAddsIsFollowedAtTheNextStart) {
  const auto spendings = [&] {
    return store().with_connection([](utils::sqlite::Connection& conn) {
      const std::optional<storage_rows::ProfitAndLossCents> sums =
          storage_rows::kept_profit_and_loss(conn, 2026, 0);
      return sums ? std::pair{sums->spending_count, sums->spending_total} : std::pair{0L, 0L};
    });
  };
  spending(50.0);
  const std::string replace =
      "INSERT OR REPLACE INTO spendings (supplier_nif, supplier_name, invoice_number, issue_date, "
      "total) VALUES ('B87654321', 'Proveedor', 'P-1', '2026-03-05', 50.0)";
  // Control: without the index the REPLACE adds a row, and the figures count both.
  exec(replace);
  EXPECT_EQ(spendings(), (std::pair{2L, 10000L}));
  exec("DELETE FROM spendings WHERE id = (SELECT MAX(id) FROM spendings)");
  EXPECT_EQ(spendings(), (std::pair{1L, 5000L}));

  exec("CREATE UNIQUE INDEX ux_other_program ON spendings(invoice_number)");
  exec(replace);
  ASSERT_EQ(value("SELECT COUNT(*) FROM spendings"), 1);
  StorageService restarted(db_file());
  EXPECT_EQ(spendings(), (std::pair{1L, 5000L}));
}

// At a head office a store's rectified invoice owes one amount on the detail and in the lists,
// whether the invoice, or both it and its rectificative, came from the store; the rectificative
// owes nothing of its own beside it.
TEST_F(AmountOwedTest, AMirroredChainOwesOneAmountOnTheDetailAndTheLists) {
  const struct {
    const char* name;
    bool invoice_mirrored;
    bool rectificative_mirrored;
  } cases[] = {
      {"both own (control)", false, false},
      {"the invoice mirrored, the rectificative issued here", true, false},
      {"both mirrored", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = "00000" + std::to_string(++n);
    const int64_t id = invoice({.total = 121, .number = number});
    const int64_t credit = rectificative(number, -60.5, number);
    if (c.invoice_mirrored) exec("UPDATE invoices SET origin_device_id = 's1' WHERE id = ?", {id});
    if (c.rectificative_mirrored) {
      exec("UPDATE invoices SET origin_device_id = 's1' WHERE id = ?", {credit});
    }
    EXPECT_EQ(collections().outstanding("invoice", id)["outstanding"], 60.5);
    const std::map<int64_t, double> listed = collections().outstanding_amounts({id, credit});
    EXPECT_EQ(listed.at(id), 60.5);
    EXPECT_EQ(listed.at(credit), 0.0);
  }
}

}  // namespace
}  // namespace qv::services
