/*
 * Stores invoices and asks the API for get_invoice_list, checking which rows come back, in what
 * order and how each one is shaped. Records are made by save(), then bent into the case at hand
 * with patch(), raw SQL, pay() or set_annulled(), and read back through rows() or row_of(). The
 * list comes newest first, so single rows are found again by their database id rather than by
 * position.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "api/stored_invoices.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"
#include "utils/clock.h"
#include "utils/sqlite_db.h"

namespace qv::api {
namespace {

using namespace std::chrono;

class InvoiceList : public StoredInvoices {
 protected:
  // Stores a record of the issuer and answers its row id.
  int64_t save(const std::string& number, const std::string& issuer = "B12345674",
               const std::string& store_code = "") {
    // The store code is set through a free function, apart from the invoice, so it is set just
    // before saving and emptied afterwards. Left set, it would still apply to whatever the test
    // stores next by other means.
    services::set_sync_store_code(store_code);
    models::Invoice invoice =
        services::testing::make_invoice({.number = number, .issuer_nif = issuer});
    // The last hash of the same issuer and environment goes in as the previous hash, so
    // consecutive saves form a chain. The new hash is made up, but differs by number and issuer
    // and is long enough for the list to shorten.
    auto head = store().get_last_invoice_hash(issuer, invoice.environment);
    const int64_t id =
        store().save_invoice(invoice, "F00DCAFE" + number + issuer + "0123456789", head.hash_value);
    services::set_sync_store_code("");
    return id;
  }
  json rows(json args = json::array()) { return call("get_invoice_list", std::move(args))["rows"]; }
  // Searches the list under its default limit, so it sees only the newest 100 rows; an id outside
  // them, or an unknown one, gives null.
  json row_of(int64_t id) {
    for (const json& row : rows()) {
      if (row["db_id"] == id) return row;
    }
    return nullptr;
  }
};

TEST_F(InvoiceList, TheLimitIsAHundredUnlessAnotherIsGiven) {
  // One row more than the default limit: a list of 100 shows the cap at work, and one of 101 shows
  // everything.
  for (int i = 1; i <= 101; ++i) save(std::to_string(i));
  struct Case {
    json args;
    std::size_t expected;
  };
  // The fourth argument is the limit. Null and 0 both fall back to 100, 250 is taken as given and
  // returns all 101 rows, and a negative limit yields one row rather than a refusal.
  const Case cases[] = {{json::array(), 100},
                        {{nullptr, nullptr, nullptr, 0}, 100},
                        {{nullptr, nullptr, nullptr, nullptr}, 100},
                        {{nullptr, nullptr, nullptr, 100}, 100},
                        {{nullptr, nullptr, nullptr, 250}, 101},
                        {{nullptr, nullptr, nullptr, -3}, 1}};
  for (const Case& c : cases) EXPECT_EQ(rows(c.args).size(), c.expected) << c.args;
  // Text that is no number is refused with an error, yet rows is still an array, so a caller can
  // loop over it without looking at ok first.
  json refused = call("get_invoice_list", {nullptr, nullptr, nullptr, "abc"});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["rows"], json::array());
  EXPECT_EQ(refused["error"], "invalid literal for int() with base 10: abc");
  // Newest first.
  EXPECT_EQ(rows()[0]["number"], "101");
}

TEST_F(InvoiceList, TheFiltersCompareIssuerExactlyAndStoreUpperCased) {
  const int64_t own = save("1");
  const int64_t other = save("2", "A58818501", "S1");
  const int64_t flat = save("3", "A58818501");
  // Empties the id in the nested issuer and leaves it in the flat key; the record must still match
  // the issuer filter and show its id.
  patch(flat, {{"issuer", {{"nif", ""}}}, {"issuer_nif", "A58818501"}});
  auto ids = [&](json args) {
    std::vector<int64_t> found;
    for (const json& row : rows(std::move(args))) found.push_back(row["db_id"]);
    return found;
  };
  // The second argument filters by issuer, the third by store. The issuer is compared as typed, so
  // the lower-case id finds nothing, while the store is trimmed and upper-cased, so " s1 " finds
  // S1. An empty filter keeps every row.
  EXPECT_EQ(ids({nullptr, "A58818501"}), (std::vector<int64_t>{flat, other}));
  EXPECT_EQ(ids({nullptr, "b12345674"}), std::vector<int64_t>{});
  EXPECT_EQ(ids({nullptr, "", " s1 "}), std::vector<int64_t>{other});
  EXPECT_EQ(ids({nullptr, "", ""}), (std::vector<int64_t>{flat, other, own}));
  EXPECT_EQ(row_of(flat)["issuer_nif"], "A58818501");
  EXPECT_EQ(row_of(other)["store_id"], "S1");
}

TEST_F(InvoiceList, EachRowIsShapedForDisplay) {
  const int64_t id = save("7");
  // The two names differ so that the receiver shows which one wins: the flat key.
  patch(id, {{"recipient_name", "Nombre plano"}, {"recipient", {{"name", "Anidado"}}}});
  sql("UPDATE invoices SET aeat_status = NULL WHERE id = ?", {id});
  const json row = row_of(id);
  // Collected in iteration order and compared as a list, so this pins the order of the keys as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& item : row.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"db_id", "series", "number", "invoice_type", "issue_date",
                                      "receiver", "total", "base_plus_vat", "budget_label",
                                      "status", "hash_short", "issuer_nif", "pdf_path", "store_id",
                                      "mirrored", "annulled", "payment_status"}));
  EXPECT_EQ(row["receiver"], "Nombre plano");
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["issue_date"], "2026-03-05");
  // The first 16 characters of the stored hash and an ellipsis: F00DCAFE, then the number 7, then
  // B123456 from the issuer id.
  EXPECT_EQ(row["hash_short"], "F00DCAFE7B123456…");
  EXPECT_EQ(row["budget_label"], "");

  const int64_t budget = store().save_budget({{"budget_number", "0000004"},
                                              {"series", "P"},
                                              {"issue_date", "2026-02-01"},
                                              {"items", json::array()}});
  store().link_budget_to_invoice(budget, id, "full");
  EXPECT_EQ(row_of(id)["budget_label"], "P-0000004 (full)");
}

// The list shows the invoice's own total, what every other output of it shows, as a two-decimal
// amount; base plus VAT stands beside it under its own name. The settlement follows the total.
TEST_F(InvoiceList, TheTotalIsTheInvoicesOwnWithBaseAndVatBesideIt) {
  struct Case {
    const char* name;
    double quantity, price, vat, surcharge, withholding;
    const char* total;
    const char* base_plus_vat;
  };
  // In the last case 3 x 1.115 is 3.345, which must round up to 3.35; with 0.70 of VAT that makes
  // 4.05, where 3.34 would give 4.04. In the second, 100 + 21 + 5.20 - 15 is 111.20, while base
  // plus VAT stays 121.
  const Case cases[] = {
      // 4904.33 + 490.43 + 68.66 - 735.65.
      {"surcharge and withholding", 7.5, 653.91, 10, 1.4, 15, "4727.77", "5394.76"},
      {"whole amounts", 1, 100, 21, 5.2, 15, "111.2", "121.0"},
      {"plain", 3, 1.115, 21, 0, 0, "4.05", "4.05"},
  };
  int number = 10;
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    models::Invoice invoice = services::testing::make_invoice({.number = std::to_string(++number)});
    invoice.items = {models::InvoiceItem({.quantity = c.quantity,
                                          .unit_price = c.price,
                                          .vat_rate = c.vat,
                                          .recargo_rate = c.surcharge})};
    invoice.irpf_rate = c.withholding;
    auto head = store().get_last_invoice_hash("B12345674", invoice.environment);
    const int64_t id = store().save_invoice(invoice, "H" + std::to_string(number), head.hash_value);
    ids.push_back(id);
    const json row = row_of(id);
    // The dumped text is compared, not the number, so stray binary digits would fail the test.
    EXPECT_EQ(row["total"].dump(), c.total) << c.name;
    EXPECT_EQ(row["base_plus_vat"].dump(), c.base_plus_vat) << c.name;
  }

  // Figures that would add up with binary noise are listed to the cent.
  const int64_t noisy = save("20");
  patch(noisy,
        {{"subtotal", 31120.67}, {"total_vat", 6535.34}, {"total_amount", 37656.009999999995}});
  EXPECT_EQ(row_of(noisy)["total"].dump(), "37656.01");
  EXPECT_EQ(row_of(noisy)["base_plus_vat"].dump(), "37656.01");

  // 100 at 21 % with a 5.2 % surcharge and 15 % withheld is settled by 111.20.
  const int64_t id = ids[1];
  EXPECT_EQ(row_of(id)["payment_status"], "pending");
  // 111.00 leaves 0.20 open, hence partial; the next 0.20 completes 111.20. Payments never reach
  // base plus VAT, 121, so the settlement cannot be using it.
  pay(id, 111.0);
  EXPECT_EQ(row_of(id)["payment_status"], "partial");
  pay(id, 0.2);
  EXPECT_EQ(row_of(id)["payment_status"], "paid");
}

TEST_F(InvoiceList, PaymentStateFollowsLedgerDueDateAndAnnulment) {
  // Fixes today at 20 March 2026 for the whole test, as being overdue depends on the current date.
  utils::ScopedFakeClock clock(sys_days{2026y / 3 / 20} + 10h);
  const int64_t zero = save("1");
  // Nothing to pay, no payment, and a due date of yesterday: a total of zero does not count as
  // paid.
  patch(zero, {{"items", json::array()},
               {"subtotal", 0},
               {"total_vat", 0},
               {"total_amount", 0},
               {"due_date", "2026-03-19T00:00:00"}});
  const int64_t due_today = save("2");
  // Due on the very day of the clock; an invoice turns overdue only after its due date has passed.
  patch(due_today, {{"due_date", "2026-03-20"}});
  const int64_t annulled = save("3");
  pay(annulled, 121.12);
  // Paid first and annulled afterwards: the annulment blanks the payment state even though the
  // ledger holds a payment.
  store().set_annulled(annulled);
  const int64_t annulment = save("4");
  // A record of this type has no payment state either, but it is not itself flagged as annulled.
  patch(annulment, {{"invoice_type", "ANUL"}});
  const int64_t credit = save("5");
  // A negative total is settled by a negative payment: -121 against -121 counts as paid.
  patch(credit, {{"subtotal", -100}, {"total_vat", -21}, {"total_amount", -121}});
  pay(credit, -121);

  EXPECT_EQ(row_of(zero)["payment_status"], "overdue");
  EXPECT_EQ(row_of(due_today)["payment_status"], "pending");
  EXPECT_EQ(row_of(annulled)["annulled"], true);
  EXPECT_EQ(row_of(annulled)["payment_status"], "");
  EXPECT_EQ(row_of(annulment)["invoice_type"], "ANUL");
  EXPECT_EQ(row_of(annulment)["annulled"], false);
  EXPECT_EQ(row_of(annulment)["payment_status"], "");
  EXPECT_EQ(row_of(credit)["payment_status"], "paid");
}

}  // namespace
}  // namespace qv::api
