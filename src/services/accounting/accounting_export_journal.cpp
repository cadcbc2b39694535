// The double-entry journal of a period's records and, on request, of their collections.
#include "services/accounting/accounting_export_service.h"
#include "utils/unicode_text.h"

namespace qv::services::accounting {

using utils::Decimal;

std::vector<JournalLine> build_journal(const std::vector<AccountingRecord>& records,
                                       const json& cfg, const json& payments,
                                       const std::vector<AccountingRecord>& settled) {
  const Decimal zero = *Decimal::parse("0.00");
  std::vector<JournalLine> lines;
  int entry = 0;
  for (const AccountingRecord& rec : records) {
    // Skipped before the counter moves, so entry numbers have no gaps.
    if (!rec.counted) continue;
    ++entry;
    const std::string concept_text = utils::strip("Fra. " + rec.number + " " + rec.name);
    const auto add = [&](std::string account, const Decimal& debit, const Decimal& credit,
                         const std::string& text) {
      lines.push_back({entry, rec.date, rec.number, std::move(account), debit, credit, text});
    };
    add(customer_account(cfg, rec), rec.billed, zero, concept_text);
    if (!rec.irpf.is_zero()) add(account_for(cfg, "irpf"), rec.irpf, zero, concept_text);
    for (const RateRow& row : rec.rates) {
      add(account_for(cfg, "sales", row.rate), zero, row.base, concept_text);
      if (!row.vat.is_zero()) add(account_for(cfg, "vat", row.rate), zero, row.vat, concept_text);
      if (!row.re.is_zero()) {
        // The surcharge is looked up under the VAT accounts by its own rate, not by the VAT rate
        // of the row.
        add(account_for(cfg, "vat", row.re_rate), zero, row.re, concept_text + " R.E.");
      }
    }
    // The rounding closes the gap between the rows and what was billed. Rows of 121.00 billed at
    // 120.99 give -0.01: the customer owes 120.99 and the loss account takes 0.01 on the debit
    // side, against credits of 121.00.
    if (rec.rounding.is_negative()) {
      add(account_for(cfg, "rounding_loss"), -rec.rounding, zero, concept_text);
    } else if (!rec.rounding.is_zero()) {
      add(account_for(cfg, "rounding_gain"), zero, rec.rounding, concept_text);
    }
  }
  // Only the JSON value true turns collections on; 1 or "true" does not.
  if (cfg.value("include_collections", json(false)) != json(true) || !payments.is_array()) {
    return lines;
  }
  // A collection of this period may settle an invoice issued outside it, so the lookup also covers
  // the settled records, which got no invoice entry above.
  const RecordsById known(records, settled);
  for (const json& payment : payments) {
    const AccountingRecord* settles = known.counted_for(payment);
    if (settles == nullptr) continue;
    const AccountingRecord& rec = *settles;
    ++entry;
    const Decimal amount = money(payment.at("amount"));
    const std::string treasury = treasury_account(cfg, rec);
    const std::string customer = customer_account(cfg, rec);
    const json& paid = payment.at("payment_date");
    const std::string date = paid.is_string() ? paid.get<std::string>() : "";
    // A negative amount is money given back, so the two sides swap and the sign is dropped: -50.00
    // debits the customer 50.00 and credits the treasury 50.00. No line carries a negative amount
    // on this path.
    if (amount < Decimal{0}) {
      const std::string text = "Devolución cobro " + rec.number;
      lines.push_back({entry, date, rec.number, customer, -amount, zero, text});
      lines.push_back({entry, date, rec.number, treasury, zero, -amount, text});
    } else {
      const std::string text = "Cobro " + rec.number;
      lines.push_back({entry, date, rec.number, treasury, amount, zero, text});
      lines.push_back({entry, date, rec.number, customer, zero, amount, text});
    }
  }
  return lines;
}

}  // namespace qv::services::accounting
