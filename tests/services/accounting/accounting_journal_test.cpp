// The journal of a period's records and collections: lines, sides, accounts and entry numbers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounting_test_support.h"
#include "services/accounting/accounting_export_service.h"

namespace qv::services::accounting {
namespace {

using testing::invoice_row;
using testing::line;

// Runs build_journal over hand-made invoice rows and compares the resulting lines as text. Rows
// come from invoice_row, pass through build_record and reach the journal together with a config
// from effective. This helper flattens a line into entry, date, account, debit, credit and
// concept, so one vector comparison covers amounts, their two decimals, sides and line order. A
// change in wording or order therefore fails here as surely as a wrong sum.
std::vector<std::string> texts(const std::vector<JournalLine>& lines) {
  std::vector<std::string> out;
  for (const JournalLine& l : lines) {
    out.push_back(std::to_string(l.entry) + " " + l.date + " " + l.account + " " +
                  l.debit.to_plain() + " " + l.credit.to_plain() + " " + l.concept_);
  }
  return out;
}

TEST(AccountingJournalTest, EntriesForInvoicesThenCollections) {
  // The override is keyed by the surcharge rate, not a VAT rate: the 2.60 of R.E. lands on
  // 4770000005, while the VAT at 21 and 10 stays on the plain 4770000000.
  json cfg = effective({{"vat_by_rate", {{"5.2", "4775"}}}});
  EXPECT_TRUE(build_journal({}, cfg).empty());
  // Debits and credits meet at 188.60: 164.60 from the customer plus 24.00 withheld (15% of 160)
  // against bases of 160, VAT of 26 and a surcharge of 2.60.
  json sale =
      invoice_row(1, "F1", "A", "1", "2025-02-01",
                  json::array({line(1, 100, 21), line(1, 50, 10, "S1", 5.2), line(1, 10, 0, "E1")}),
                  {{"irpf_rate", 15}, {"payment_type", "02"}});
  sale["customer_id"] = 7;
  const json refund =
      invoice_row(2, "R1", "A", "2", "2025-02-02", json::array({line(-1, 100, 21)}));
  // The F3 gets no entry and uses up no number, so the refund after it in the records is still
  // entry 2.
  const json f3 = invoice_row(3, "F3", "S", "3", "2025-02-03", json::array({line(1, 10, 21)}));
  const std::vector<AccountingRecord> records = {build_record(sale), build_record(f3),
                                                 build_record(refund)};
  // Holds an invoice from before the period. It is not journalled itself, but lets the collection
  // on invoice 9 find its number and customer.
  const std::vector<AccountingRecord> settled = {
      build_record(invoice_row(9, "F1", "O", "9", "2024-12-30", json::array({line(1, 10, 0)})))};
  // Invoices 3 (an F3) and 8 (in neither list) must yield no collection entry. The 10.004 checks
  // rounding to 10.00.
  const json payments =
      json::array({{{"invoice_id", 1}, {"amount", -50.0}, {"payment_date", "2025-02-10"}},
                   {{"invoice_id", 3}, {"amount", 12.1}, {"payment_date", "2025-02-11"}},
                   {{"invoice_id", 2}, {"amount", -121.0}, {"payment_date", "2025-02-12"}},
                   {{"invoice_id", 9}, {"amount", 10.004}, {"payment_date", "2025-02-13"}},
                   {{"invoice_id", 8}, {"amount", 1.0}, {"payment_date", "2025-02-14"}}});
  const std::vector<std::string> invoices = {
      "1 2025-02-01 4300000007 164.60 0.00 Fra. A-1 Cliente",
      "1 2025-02-01 4730000000 24.00 0.00 Fra. A-1 Cliente",
      "1 2025-02-01 7000000000 0.00 100.00 Fra. A-1 Cliente",
      "1 2025-02-01 4770000000 0.00 21.00 Fra. A-1 Cliente",
      "1 2025-02-01 7000000000 0.00 50.00 Fra. A-1 Cliente",
      "1 2025-02-01 4770000000 0.00 5.00 Fra. A-1 Cliente",
      "1 2025-02-01 4770000005 0.00 2.60 Fra. A-1 Cliente R.E.",
      "1 2025-02-01 7000000000 0.00 10.00 Fra. A-1 Cliente",
      "2 2025-02-02 4300000000 -121.00 0.00 Fra. A-2 Cliente",
      "2 2025-02-02 7000000000 0.00 -100.00 Fra. A-2 Cliente",
      "2 2025-02-02 4770000000 0.00 -21.00 Fra. A-2 Cliente"};
  // Payments alone add nothing: collections are off until the config asks for them.
  EXPECT_EQ(texts(build_journal(records, cfg, payments, settled)), invoices);
  cfg["include_collections"] = true;
  EXPECT_EQ(texts(build_journal(records, cfg)), invoices);
  std::vector<std::string> all = invoices;
  // Collection entries go on counting after the invoices. A negative amount swaps the sides and is
  // written as positive: -50 debits the customer 50.00. Invoice 1, with payment_type "02", uses
  // 5700000000; the others use 5720000000.
  for (const char* l : {"3 2025-02-10 4300000007 50.00 0.00 Devolución cobro A-1",
                        "3 2025-02-10 5700000000 0.00 50.00 Devolución cobro A-1",
                        "4 2025-02-12 4300000000 121.00 0.00 Devolución cobro A-2",
                        "4 2025-02-12 5720000000 0.00 121.00 Devolución cobro A-2",
                        "5 2025-02-13 5720000000 10.00 0.00 Cobro O-9",
                        "5 2025-02-13 4300000000 0.00 10.00 Cobro O-9"}) {
    all.push_back(l);
  }
  EXPECT_EQ(texts(build_journal(records, cfg, payments, settled)), all);
}

// An invoice billed a cent off its record's rows charges the customer what was billed and
// books the cent on the rounding accounts; the entry balances either way.
TEST(AccountingJournalTest, ABilledCentGoesToTheRoundingAccounts) {
  // The rows give 410.82 + 16.43 - 78.06 = 349.19, one cent under the billed 349.20, so 0.01 is
  // credited to 7690000000.
  json gain = invoice_row(1, "F1", "A", "1", "2025-03-01", json::array({line(2, 205.41, 4)}),
                          {{"irpf_rate", 19}, {"irpf_amount", 78.06}});
  gain["total_amount"] = 349.2;
  // The refund's rows give -12.10 against -12.11 billed. The missing cent is a debit of 0.01 on
  // 6690000000, which brings the debits back to -12.10.
  json loss = invoice_row(2, "R1", "A", "2", "2025-03-02", json::array({line(-1, 10, 21)}));
  loss["total_amount"] = -12.11;
  const std::vector<std::string> want = {"1 2025-03-01 4300000000 349.20 0.00 Fra. A-1 Cliente",
                                         "1 2025-03-01 4730000000 78.06 0.00 Fra. A-1 Cliente",
                                         "1 2025-03-01 7000000000 0.00 410.82 Fra. A-1 Cliente",
                                         "1 2025-03-01 4770000000 0.00 16.43 Fra. A-1 Cliente",
                                         "1 2025-03-01 7690000000 0.00 0.01 Fra. A-1 Cliente",
                                         "2 2025-03-02 4300000000 -12.11 0.00 Fra. A-2 Cliente",
                                         "2 2025-03-02 7000000000 0.00 -10.00 Fra. A-2 Cliente",
                                         "2 2025-03-02 4770000000 0.00 -2.10 Fra. A-2 Cliente",
                                         "2 2025-03-02 6690000000 0.01 0.00 Fra. A-2 Cliente"};
  EXPECT_EQ(texts(build_journal({build_record(gain), build_record(loss)}, effective(json()))),
            want);
}

}  // namespace
}  // namespace qv::services::accounting
