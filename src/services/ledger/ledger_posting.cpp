/*
 * Works out the ledger entry that an invoice, spending, payment, payout or opening balance should
 * have now. The post_ functions share one path: read the source row, find its issuer's book, give
 * none when the row does not count or has no book, then build debit and credit lines on the
 * accounts of the book's config. The list_ functions supply the ids to post from the book's start
 * date, and register_all ties both to the service by source type. Building is not purely reading,
 * since party_account may have the service ensure a subaccount on the same connection.
 */
#include "services/ledger/ledger_posting.h"

#include <algorithm>
#include <set>

#include "config/chart_templates.h"
#include "services/accounting/accounting_export_service.h"
#include "services/catalogue/purchases_storage.h"
#include "services/ledger/ledger_party_transfers.h"
#include "services/store/customer_corrections.h"
#include "services/store/storage_schema.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace ledger_posting {

using accounting::money;
using utils::Decimal;

namespace {

const Decimal HUNDRED{100};

// The amount travels as plain decimal text and never through a double, so no binary rounding
// enters; a value that cannot be expressed in cents refuses the whole posting.
int64_t cents(const Decimal& amount) {
  const std::optional<int64_t> value = utils::to_cents(amount.to_plain());
  if (!value) throw LedgerError("bad_amount", {{"value", amount.to_plain()}});
  return *value;
}

// Negative amounts are allowed in both helpers. A debit of -50.00 is kept as -5000 cents and
// normalise_lines makes it a credit of 5000, so the callers need no separate lines for refunds or
// rectified invoices.
json debit(const std::string& account, const Decimal& amount) {
  return {{"account", account}, {"debit", cents(amount)}};
}
json credit(const std::string& account, const Decimal& amount) {
  return {{"account", account}, {"credit", cents(amount)}};
}

std::string text(const json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return "";
  return ledger_text(row.at(key));
}

std::vector<int64_t> ids(Connection& conn, std::string_view sql,
                         const utils::sqlite::Params& params) {
  std::vector<int64_t> out;
  for (const json& row : conn.execute(sql, params).rows) out.push_back(row[0].get<int64_t>());
  return out;
}

// Only a table that does not exist yet is tolerated by the lookups that read optional tables.
bool missing_table(const utils::sqlite::DatabaseError& error) {
  return std::string_view(error.what()).find("no such table") != std::string_view::npos;
}

// The reference points into `book`, which must outlive it; only a book without a config object
// gives the shared empty one.
const json& config_of(const json& book) {
  static const json EMPTY = json::object();
  const auto it = book.find("config");
  return it != book.end() && it->is_object() ? *it : EMPTY;
}

// The override of a per-rate map when it holds a non-empty code, else the role's code.
std::string by_rate(const json& book, const char* map, const std::string& key,
                    std::string_view fallback) {
  const json& cfg = config_of(book);
  if (const auto it = cfg.find(map); it != cfg.end() && it->is_object()) {
    if (const auto hit = it->find(key); hit != it->end()) {
      const std::string code = ledger_text(*hit);
      if (!code.empty()) return code;
    }
  }
  return role(book, fallback);
}

std::string strip(const std::string& value) { return utils::strip(value); }

// What `build` gives; a stored amount that is not finite or absurd refuses the posting as
// bad_amount, naming the document.
template <class F>
auto checked(const json& book, const std::string& document, F&& build) {
  // Only BadAmount is translated. A LedgerError raised inside `build`, or a database error, passes
  // through unchanged.
  try {
    return build();
  } catch (const accounting::BadAmount& error) {
    throw LedgerError("bad_amount", {{"issuer_nif", ledger_text(book["issuer_nif"])},
                                     {"document", document},
                                     {"value", error.value()}});
  }
}

// A customer as a document's entry names them: tax ID and name for the lines, own account and
// record id for the subaccount.
struct Customer {
  std::string nif;
  std::string name;
  std::string own;
  json key;
};

// The customer a document dated `date` to `given` posts to: the record that corrected the tax
// ID by that day (customer_corrections), else `given`. The transfer of a correction moves only
// what was owed before it.
Customer customer_on(Connection& conn, Customer given, const std::string& date) {
  // With a correction dated 10 May, a document of 9 May keeps the given customer and one of 10 May
  // moves to the corrected tax ID. If no customer record bears that tax ID, the document's name is
  // kept and the account and key stay empty, which makes party_account answer with the bare
  // control account.
  const std::string current = customer_corrections::current_at(conn, given.nif, date);
  if (current == given.nif) return given;
  const json row =
      one(conn, "SELECT id, accounting_account, name FROM customers WHERE nif = ?", {current});
  const std::string name = text(row, "name");
  return {current, name.empty() ? given.name : name, text(row, "accounting_account"),
          row.is_null() ? json(nullptr) : row["id"]};
}

}  // namespace

// Gives the first row as an object, or null when there is none. Callers may pass that null
// straight to text(), which reads it as empty text, but must test it before indexing.
json one(Connection& conn, std::string_view sql, const utils::sqlite::Params& params) {
  const utils::sqlite::Rows rows = conn.execute(sql, params);
  return rows.empty() ? json(nullptr) : rows.object(0);
}

// Two rows are enough to tell a single book from several. With no book or more than one the answer
// is empty, which book() turns into null, so a document without an issuer is not posted to a
// guessed book.
std::string sole_book(Connection& conn) {
  const auto rows = conn.execute("SELECT issuer_nif FROM ledger_books LIMIT 2").rows;
  return rows.size() == 1 ? ledger_text(rows[0][0]) : "";
}

json book(LedgerService& service, Connection& conn, const std::string& issuer_nif) {
  if (issuer_nif.empty()) return nullptr;
  return service.store().get_book(issuer_nif, &conn);
}

std::string role(const json& book, std::string_view name) {
  // at() throws when the posting map or the role is absent, so an incomplete config stops the
  // posting instead of producing a line without an account.
  return ledger_text(config_of(book).at("posting").at(std::string(name)));
}

// Chooses the party's account in a fixed order: the bare control when the book keeps no party
// subaccounts, the party's own account when it has one, else the control followed by the record
// id. Without an id the control itself is used. The result depends only on the config and these
// arguments, so repeated syncs arrive at the same code.
std::string party_account(LedgerService& service, Connection& conn, const json& book,
                          const std::string& control, const std::string& own, const json& key,
                          const std::string& name) {
  const json& cfg = config_of(book);
  if (!utils::truthy(cfg.value("party_subaccounts", json(false)))) return control;
  // The length may be stored as a number or as text; empty or unreadable text counts as 0, which
  // leaves codes unpadded.
  const json& raw_digits = cfg.value("digits", json(0));
  const int digits =
      static_cast<int>(raw_digits.is_string() && raw_digits.get<std::string>().empty()
                           ? 0
                           : utils::to_int(raw_digits).value_or(0));
  std::string code = strip(own);
  if (!code.empty()) {
    if (digits != 0) code = accounting::pad_account(code, digits);
  } else {
    const std::string key_text = ledger_text(key);
    if (key_text.empty()) return control;
    code = control + key_text;
    if (digits != 0) {
      // A control longer than the three characters pad_account keeps stays whole, so the
      // payments' prefix test still finds the subaccount.
      if (control.size() <= 3) {
        code = accounting::pad_account(code, digits);
      } else if (code.size() < static_cast<size_t>(digits)) {
        // Control 4300 with id 25 and 8 digits has two places to fill and gives 43000025. A code
        // already as long as `digits` is left whole, since cutting it could make two parties share
        // an account; the size test also keeps the subtraction from wrapping.
        code = control + std::string(digits - code.size(), '0') + key_text;
      }
    }
  }
  // Reached only with a party code: the returns of the bare control above ask for no account to be
  // ensured.
  service.ensure_account(conn, ledger_text(book["issuer_nif"]), code, name);
  return code;
}

// Finds the account that the document's live entry really used, by the first line whose code
// starts with the control. A payment then settles that same account even if the customer's own
// account was changed after the document was posted. Empty text means there is no live entry or no
// such line, and the caller must work the account out itself.
std::string posted_party_account(LedgerService& service, Connection& conn,
                                 std::string_view source_type, int64_t source_id,
                                 const std::string& control) {
  const json entry = service.store().active_entry(conn, std::string(source_type), source_id);
  if (entry.is_null()) return "";
  for (const json& line : entry.value("lines", json::array())) {
    const std::string code = ledger_text(line.value("account_code", json("")));
    if (code.starts_with(control)) return code;
  }
  return "";
}

// --- invoices ---

std::optional<Posting> post_invoice(LedgerService& service, Connection& conn, int64_t invoice_id) {
  // Read on the sync's own connection: the same snapshot the entry is compared against.
  const json inv =
      PurchasesStorage(service.storage()).get_invoice_for_accounting(invoice_id, &conn);
  const json the_book = book(service, conn, inv.is_null() ? "" : text(inv, "issuer_nif"));
  // An invoice the reports do not count (a rectificative the agency refused among them) is
  // none: its entry is taken back, and posted again once a corrected record stands.
  if (inv.is_null() || the_book.is_null()) return std::nullopt;
  const accounting::AccountingRecord rec = checked(the_book, text(inv, "full_invoice_number"),
                                                   [&] { return accounting::build_record(inv); });
  if (!rec.counted) return std::nullopt;

  // The invoice's own date decides between the given and the corrected customer, so an invoice
  // from before the correction stays with the former tax ID and its balance is left for the
  // transfer entry.
  const Customer party = customer_on(
      conn, {rec.nif, rec.name, rec.customer_account, rec.customer_id}, iso_date(rec.date));
  const std::string customer = party_account(service, conn, the_book, role(the_book, "customers"),
                                             party.own, party.key, party.name);
  json lines = json::array();
  // The customer owes what was billed, with the withholding debited apart. For a base of 1000.00,
  // VAT of 210.00 and a withholding of 150.00, the customer is debited 1060.00 and the withholding
  // account 150.00, against credits of 1000.00 and 210.00. adjust_invoice relies on this line
  // being the first.
  json first = debit(customer, rec.billed);
  first["party_nif"] = party.nif;
  first["party_name"] = party.name;
  lines.push_back(std::move(first));
  if (!rec.irpf.is_zero()) lines.push_back(debit(role(the_book, "irpf_receivable"), rec.irpf));
  // A per-rate account in the config wins over the general role. The surcharge is looked up by its
  // own rate, not by the VAT rate of the row. Rows without VAT or surcharge add zero lines, which
  // normalise_lines drops.
  for (const accounting::RateRow& row : rec.rates) {
    const std::string key = accounting::rate_key(row.rate);
    lines.push_back(credit(by_rate(the_book, "sales_by_rate", key, "sales"), row.base));
    lines.push_back(credit(by_rate(the_book, "vat_by_rate", key, "output_vat"), row.vat));
    lines.push_back(
        credit(by_rate(the_book, "recargo_by_rate", accounting::rate_key(row.re_rate), "recargo"),
               row.re));
  }
  // This line is what balances the entry when the billed total and the rows disagree: 1060.01
  // billed against rows giving 1060.00 leaves 0.01 to credit as a gain.
  if (!rec.rounding.is_zero()) {
    // The customer was billed more (a gain) or less (a loss) than the record's rows.
    lines.push_back(rec.rounding.is_negative()
                        ? debit(role(the_book, "rounding_loss"), -rec.rounding)
                        : credit(role(the_book, "rounding_gain"), rec.rounding));
    utils::get_logger("services.ledger_posting")
        ->warn(
            "invoice {}: billed {} differs from its record's rows by {}; the difference is "
            "booked on the rounding account",
            rec.number, rec.billed.to_plain(), rec.rounding.to_plain());
  }
  // The description keeps the name printed on the invoice, while the customer line may bear the
  // corrected customer's name.
  Posting posting{ledger_text(the_book["issuer_nif"]), iso_date(rec.date),
                  strip("Fra. " + rec.number + " " + rec.name), std::move(lines)};
  posting.source_ref = rec.number;
  posting.warnings = rec.warnings;
  return posting;
}

// Tells whether the difference between an invoice's entry and the wanted posting is no more than
// rounding. A returned text accepts the difference as an adjustment and describes it; none means
// that it goes beyond what this rule covers.
std::optional<std::string> adjust_invoice(LedgerService& service, Connection& conn,
                                          const Posting& wanted,
                                          const LedgerService::Difference& difference) {
  const json the_book = book(service, conn, wanted.issuer_nif);
  // The first line is read as the customer's below, so there must be one, in the order
  // post_invoice builds.
  if (the_book.is_null() || wanted.lines.empty()) return std::nullopt;
  // What the earlier rule left on an entry: the customer charged the record's rows less the
  // withholding, the stored parts' difference from the rows in a VAT quota, no rounding line.
  std::set<std::string> moved = {ledger_text(wanted.lines[0].value("account", json()))};
  for (const char* name : {"output_vat", "recargo", "rounding_loss", "rounding_gain"}) {
    moved.insert(role(the_book, name));
  }
  // Quota accounts that the config sets for single rates count as well, because post_invoice may
  // have used them in place of the general roles.
  const json& cfg = config_of(the_book);
  for (const char* map : {"vat_by_rate", "recargo_by_rate"}) {
    if (const auto it = cfg.find(map); it != cfg.end() && it->is_object()) {
      for (const json& code : *it) moved.insert(ledger_text(code));
    }
  }
  // The limit is in cents and applies to each account on its own, in both directions. A single
  // account outside the set, or a single change above the limit, rejects the whole difference.
  const int64_t most = 2 * cents(accounting::MAX_SILENT_DIFF);
  for (const auto& [account, change] : difference) {
    if (!moved.contains(account) || change > most || change < -most) return std::nullopt;
  }
  return strip("Ajuste redondeo " + wanted.description);
}

std::vector<int64_t> list_invoices(Connection& conn, const json& book) {
  return ids(conn,
             "SELECT id FROM invoices WHERE issuer_nif = ? AND origin_device_id = '' AND "
             "substr(issue_date, 1, 10) >= ? ORDER BY id",
             {book["issuer_nif"], book["start_date"]});
}

std::vector<int64_t> invoice_payments(Connection& conn, int64_t invoice_id) {
  return ids(conn, "SELECT id FROM payments WHERE source_type = 'invoice' AND source_id = ?",
             {invoice_id});
}

// --- spendings ---

json spending(Connection& conn, int64_t spending_id) {
  return one(conn,
             "SELECT id, supplier_nif, supplier_name, invoice_number, substr(issue_date, 1, 10) "
             "AS issue_date, category, base, vat_amount, irpf_amount, total, vat_deductible_pct, "
             "currency, origin_device_id, issuer_nif, vat_regime, self_assessed_vat FROM "
             "spendings WHERE id = ?",
             {spending_id});
}

// A spending stored without an issuer belongs to the only book there is; with several books it has
// none until it is assigned.
std::string spending_issuer(Connection& conn, const json& row) {
  const std::string issuer = text(row, "issuer_nif");
  return issuer.empty() ? sole_book(conn) : issuer;
}

// Where suppliers share a tax ID the lowest id is taken, so the subaccount built from it stays the
// same from one sync to the next. A database without the suppliers table gives no supplier rather
// than an error.
json supplier_id(Connection& conn, const json& nif) {
  if (nif.is_null() || ledger_text(nif).empty()) return nullptr;
  try {
    return conn.query_value("SELECT id FROM suppliers WHERE nif = ? ORDER BY id LIMIT 1",
                            {ledger_text(nif)});
  } catch (const utils::sqlite::DatabaseError& error) {
    if (!missing_table(error)) throw;
    return nullptr;
  }
}

std::optional<Posting> post_spending(LedgerService& service, Connection& conn,
                                     int64_t spending_id) {
  const json row = spending(conn, spending_id);
  if (row.is_null() || !text(row, "origin_device_id").empty()) return std::nullopt;
  const json the_book = book(service, conn, spending_issuer(conn, row));
  if (the_book.is_null()) return std::nullopt;
  const json& cfg = config_of(the_book);

  struct Amounts {
    Decimal base, vat, irpf, total, self_assessed;
  };
  // All the amounts are read inside one checked call, so whichever is unusable, the refusal names
  // this spending's invoice number.
  const Amounts amounts = checked(the_book, text(row, "invoice_number"), [&] {
    return Amounts{accounting::checked_money(row["base"], "base"),
                   accounting::checked_money(row["vat_amount"], "vat_amount"),
                   accounting::checked_money(row["irpf_amount"], "irpf_amount"),
                   accounting::checked_money(row["total"], "total"),
                   accounting::checked_money(row["self_assessed_vat"], "self_assessed_vat")};
  });
  const Decimal& base = amounts.base;
  const Decimal& vat = amounts.vat;
  const Decimal& irpf = amounts.irpf;
  const Decimal& total = amounts.total;
  // A missing percentage means fully deductible, while a stored 0 stays 0. The clamp keeps the
  // deductible VAT between nothing and the whole quota: 120 counts as 100.
  Decimal pct = row["vat_deductible_pct"].is_null()
                    ? Decimal{100}
                    : accounting::decimal_of(row["vat_deductible_pct"]);
  pct = std::clamp(pct, Decimal{0}, HUNDRED);
  const Decimal deductible = money(vat * pct / HUNDRED);
  // The expense is derived from the total, not from the base, so the entry balances whatever the
  // stored parts say. With a base of 100.00, VAT of 21.00, a total of 121.00 and half of the VAT
  // deductible, 10.50 goes to input VAT and 110.50 to the expense.
  const Decimal expense = total + irpf - deductible;
  const std::string regime = text(row, "vat_regime");
  const bool self = std::find(SELF_ASSESSED_REGIMES.begin(), SELF_ASSESSED_REGIMES.end(), regime) !=
                    SELF_ASSESSED_REGIMES.end();
  // Outside the self-assessed regimes a stored quota is ignored. Within them the buyer books the
  // VAT on both sides: 21.00 is credited as output VAT and its deductible share debited as input
  // VAT. At 50% that share is 10.50, and the other 10.50 raises the expense.
  const Decimal self_assessed = self ? amounts.self_assessed : money(json(0));
  const Decimal sa_deductible = money(self_assessed * pct / HUNDRED);

  Posting posting;
  // The deductible part cancels out, leaving total plus withholding less base and VAT. A mismatch
  // does not stop the posting: it is already inside the expense, and only a warning is added when
  // it exceeds the silent limit.
  const Decimal diff = expense - (base + vat - deductible);
  if ((diff.is_negative() ? -diff : diff) > accounting::MAX_SILENT_DIFF) {
    posting.warnings.push_back("total_mismatch:" + money(diff).to_plain());
  }
  const std::string currency = utils::upper(text(row, "currency"));
  // The amounts are booked as they stand, without conversion; the warning is the only trace of a
  // foreign currency. An empty currency is taken as the book's.
  if (!currency.empty() && currency != text(the_book, "currency")) {
    posting.warnings.push_back("currency:" + currency);
  }

  std::string expense_account;
  // The lookup uses the normalised category, so the keys of the config's map must be in that same
  // form to be found. A category without a match, or mapped to empty text, falls back to the
  // general expense role.
  if (const auto map = cfg.find("categories"); map != cfg.end() && map->is_object()) {
    const auto hit = map->find(config::normalise_key(text(row, "category")));
    if (hit != map->end()) expense_account = ledger_text(*hit);
  }
  if (expense_account.empty()) expense_account = role(the_book, "expenses");
  const json supplier = supplier_id(conn, row["supplier_nif"]);
  const std::string name = text(row, "supplier_name");
  const std::string supplier_account =
      party_account(service, conn, the_book, role(the_book, "suppliers"), "", supplier, name);
  // This role is optional, so it is read with a default; role() would throw for a book that lacks
  // it.
  std::string sa_account =
      ledger_text(config_of(the_book)["posting"].value("output_vat_self_assessed", json("")));
  if (sa_account.empty()) sa_account = role(the_book, "output_vat");

  // The share of self-assessed VAT that cannot be deducted is a cost and joins the expense. Debits
  // and credits then both come to total plus withholding plus self-assessed VAT.
  json first = debit(expense_account, expense + self_assessed - sa_deductible);
  first["memo"] = text(row, "category");
  json last = credit(supplier_account, total);
  last["party_nif"] = text(row, "supplier_nif");
  last["party_name"] = name;
  posting.lines =
      json::array({std::move(first), debit(role(the_book, "input_vat"), deductible + sa_deductible),
                   credit(sa_account, self_assessed), credit(role(the_book, "irpf_payable"), irpf),
                   std::move(last)});
  posting.issuer_nif = ledger_text(the_book["issuer_nif"]);
  posting.entry_date = iso_date(row["issue_date"]);
  posting.description = strip("Fra. prov. " + text(row, "invoice_number") + " " + name);
  posting.source_ref = text(row, "invoice_number");
  return posting;
}

// Spendings without an issuer are listed for any book that asks, but post_spending books them only
// where spending_issuer finds a single book.
std::vector<int64_t> list_spendings(Connection& conn, const json& book) {
  return ids(conn,
             "SELECT id FROM spendings WHERE issuer_nif IN (?, '') AND origin_device_id = '' AND "
             "substr(issue_date, 1, 10) >= ? ORDER BY id",
             {book["issuer_nif"], book["start_date"]});
}

std::vector<int64_t> spending_payments(Connection& conn, int64_t spending_id) {
  return ids(conn, "SELECT id FROM payments WHERE source_type = 'spending' AND source_id = ?",
             {spending_id});
}

void assign_unassigned_spendings(Connection& conn, const std::string& issuer_nif, bool claim) {
  // A live entry is one that has not been reversed and is not itself a reversal.
  constexpr std::string_view LIVE =
      "FROM ledger_entries e WHERE e.source_type = 'spending' AND e.source_id = spendings.id AND "
      "e.reversed = 0 AND e.kind != 'reversal'";
  // Spendings that already have a live entry take the issuer of the newest one. This must run
  // before the claim, which could otherwise hand them to a book that does not hold their entry.
  // The EXISTS test is needed as well: without it, spendings that have no entry would be set to
  // the NULL the subquery gives.
  conn.execute("UPDATE spendings SET issuer_nif = (SELECT e.issuer_nif " + std::string(LIVE) +
               " ORDER BY e.id DESC LIMIT 1) WHERE issuer_nif = '' AND EXISTS (SELECT 1 " +
               std::string(LIVE) + ")");
  if (claim) {
    conn.execute("UPDATE spendings SET issuer_nif = ? WHERE " +
                     std::string(storage_schema::UNASSIGNED_SPENDINGS),
                 {issuer_nif});
  }
}

int64_t count_unassigned_spendings(Connection& conn) {
  return conn
      .query_value("SELECT COUNT(*) FROM spendings WHERE " +
                   std::string(storage_schema::UNASSIGNED_SPENDINGS))
      .get<int64_t>();
}

// --- payments ---

std::string treasury_role(const json& cfg, const std::string& method,
                          const std::string& payment_type) {
  // Gives the name of a role, not an account; the caller resolves it with role(), which throws if
  // the config maps a method to a role the book does not have.
  const std::string key = config::normalise_key(method);
  if (cfg.is_object()) {
    if (const auto map = cfg.find("methods"); map != cfg.end() && map->is_object()) {
      if (const auto hit = map->find(key); hit != map->end()) {
        const std::string role_name = ledger_text(*hit);
        if (!role_name.empty()) return role_name;
      }
    }
  }
  // The invoice's payment type counts only when the payment names no method. A method that is
  // named but not mapped goes to the bank, even on a cash invoice.
  if (key.empty() && payment_type == CASH_PAYMENT_TYPE) return "cash";
  return "bank";
}

// Gives invoices, quotes and spendings one common shape, so post_payment need not know their
// tables. Null stands for an unknown source type, a document that is gone, or one with an
// origin_device_id; in these cases the payment gets no entry.
json payment_document(Connection& conn, std::string_view source_type, int64_t source_id) {
  if (source_type == SOURCE_INVOICE) {
    // The customer as the invoice's entry finds them, for their subaccount.
    const json inv = one(conn,
                         "SELECT i.issuer_nif, i.full_invoice_number, i.recipient_nif, "
                         "i.recipient_name, i.invoice_data, i.origin_device_id, c.id AS party_id, "
                         "c.accounting_account AS party_account FROM invoices i LEFT JOIN "
                         "customers c ON c.nif = i.recipient_nif AND i.recipient_nif != '' WHERE "
                         "i.id = ?",
                         {source_id});
    if (inv.is_null() || !text(inv, "origin_device_id").empty()) return nullptr;
    json data = json::object();
    if (inv["invoice_data"].is_string() && !inv["invoice_data"].get<std::string>().empty()) {
      // Unreadable invoice data costs only the payment type. The payment is still posted, on the
      // bank unless its method says otherwise.
      try {
        data = utils::parse_json(inv["invoice_data"].get<std::string>());
      } catch (const std::exception&) {
        data = json::object();
      }
    }
    const std::string payment_type =
        data.is_object() && data.contains("payment_type") ? ledger_text(data["payment_type"]) : "";
    return {{"issuer", text(inv, "issuer_nif")},
            {"number", text(inv, "full_invoice_number")},
            {"name", text(inv, "recipient_name")},
            {"nif", text(inv, "recipient_nif")},
            {"payment_type", payment_type},
            {"party_id", inv["party_id"]},
            {"party_account", text(inv, "party_account")}};
  }
  if (source_type == SOURCE_BUDGET) {
    // The book of the invoices it became, else the only one.
    const json quote = one(conn,
                           "SELECT b.customer_nif, b.customer_name, b.series, b.budget_number, "
                           "b.origin_device_id, (SELECT i.issuer_nif FROM invoices i WHERE i.id IN "
                           "(b.initial_invoice_id, b.final_invoice_id) LIMIT 1) AS issuer_nif, "
                           "c.id AS party_id FROM budgets b LEFT JOIN customers c ON c.nif = "
                           "b.customer_nif AND b.customer_nif != '' WHERE b.id = ?",
                           {source_id});
    if (quote.is_null() || !text(quote, "origin_device_id").empty()) return nullptr;
    const std::string issuer = text(quote, "issuer_nif");
    const std::string series = text(quote, "series");
    const std::string number = text(quote, "budget_number");
    // Series P and number 12 give P-12. The party account is left empty on purpose of the control
    // used: a customer's own account lies under the customers control, while a quote's payment
    // goes to the advances.
    return {{"issuer", issuer.empty() ? sole_book(conn) : issuer},
            {"number", series.empty() ? number : series + "-" + number},
            {"name", text(quote, "customer_name")},
            {"nif", text(quote, "customer_nif")},
            {"payment_type", ""},
            {"party_id", quote["party_id"]},
            {"party_account", ""}};
  }
  if (source_type == SOURCE_SPENDING) {
    const json row = spending(conn, source_id);
    if (row.is_null() || !text(row, "origin_device_id").empty()) return nullptr;
    return {{"issuer", spending_issuer(conn, row)},
            {"number", text(row, "invoice_number")},
            {"name", text(row, "supplier_name")},
            {"nif", text(row, "supplier_nif")},
            {"payment_type", ""},
            {"party_id", supplier_id(conn, row["supplier_nif"])},
            {"party_account", ""}};
  }
  return nullptr;
}

std::optional<Posting> post_payment(LedgerService& service, Connection& conn, int64_t payment_id) {
  const json pay = one(conn,
                       "SELECT source_type, source_id, amount, substr(payment_date, 1, 10) AS "
                       "payment_date, method, origin_device_id FROM payments WHERE id = ?",
                       {payment_id});
  if (pay.is_null() || !text(pay, "origin_device_id").empty()) return std::nullopt;
  const std::string source_type = text(pay, "source_type");
  const int64_t source_id = utils::to_int(pay["source_id"]).value_or(0);
  const json doc = payment_document(conn, source_type, source_id);
  const json the_book = book(service, conn, doc.is_null() ? "" : text(doc, "issuer"));
  if (doc.is_null() || the_book.is_null()) return std::nullopt;

  // A known document is one of three kinds, so whatever is neither a quote nor an invoice is a
  // spending here, and its payment goes to the suppliers control.
  const bool advance = source_type == SOURCE_BUDGET;
  const bool collection = advance || source_type == SOURCE_INVOICE;
  const std::string control =
      role(the_book, advance ? "customer_advances" : collection ? "customers" : "suppliers");
  // A collection on or after a correction of the customer's tax ID is the corrected customer's;
  // else the account the document's entry charged, else the one it would charge: a document
  // without a live entry (annulled, a rectificative refused) still has the party's own account.
  const Customer given{text(doc, "nif"), text(doc, "name"), text(doc, "party_account"),
                       doc["party_id"]};
  const Customer payer = source_type == SOURCE_INVOICE
                             ? customer_on(conn, given, iso_date(pay["payment_date"]))
                             : given;
  // If the correction changed the payer, the account in the invoice's entry belongs to the former
  // tax ID and must not be reused; the corrected customer's account is worked out instead.
  std::string party = payer.nif == given.nif
                          ? posted_party_account(service, conn, source_type, source_id, control)
                          : "";
  if (party.empty()) {
    party = party_account(service, conn, the_book, control, payer.own, payer.key, payer.name);
  }
  const std::string treasury = role(
      the_book, treasury_role(config_of(the_book), text(pay, "method"), text(doc, "payment_type")));
  const Decimal amount = money(pay["amount"]);
  // A collection of 121.00 debits the treasury and credits the customer. A refund keeps the same
  // sides with a negative amount: -50.00 ends, once normalised, as a debit of 50.00 to the
  // customer and a credit to the treasury.
  json party_line = collection ? credit(party, amount) : debit(party, amount);
  party_line["party_nif"] = payer.nif;
  party_line["party_name"] = payer.name;
  json treasury_line = collection ? debit(treasury, amount) : credit(treasury, amount);
  // The zero test keeps a negative zero from being labelled as a refund.
  const bool back = amount.is_negative() && !amount.is_zero();
  const std::string label =
      advance      ? (back ? "Anticipo aplicado" : "Anticipo")
      : collection ? (back ? "Devolución cobro" : "Cobro")
                   : (back ? "Devolución pago" : "Pago");
  Posting posting{ledger_text(the_book["issuer_nif"]), iso_date(pay["payment_date"]),
                  strip(label + " " + text(doc, "number") + " " + text(doc, "name"))};
  posting.lines = collection ? json::array({std::move(treasury_line), std::move(party_line)})
                             : json::array({std::move(party_line), std::move(treasury_line)});
  posting.source_ref = text(doc, "number");
  return posting;
}

// The ids are not narrowed to the book's issuer: a payment's issuer is known only through its
// document, and post_payment finds the right book from there.
std::vector<int64_t> list_payments(Connection& conn, const json& book) {
  return ids(conn, "SELECT id FROM payments WHERE substr(payment_date, 1, 10) >= ? ORDER BY id",
             {book["start_date"]});
}

// --- payouts ---

std::string compact_iban(const json& iban) {
  // Spaces and letter case do not distinguish accounts, so "es12 3456" and "ES123456" compare
  // equal. Null gives empty text.
  std::string out;
  for (const char c : ledger_text(iban)) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return utils::upper(out);
}

// Finds whose account an IBAN is by comparing compacted forms row by row. An issuer present in
// both tables counts once; an IBAN that two issuers share gives empty text, so it is not
// attributed to either. A table that does not exist is passed over and the other one still
// searched.
std::string iban_issuer(Connection& conn, const json& iban) {
  const std::string target = compact_iban(iban);
  if (target.empty()) return "";
  std::vector<std::string> issuers;
  for (const std::string_view table : {"saved_bank_accounts", "sepa_creditors"}) {
    try {
      for (const json& row :
           conn.execute("SELECT issuer_nif, iban FROM " + std::string(table)).rows) {
        const std::string issuer = ledger_text(row[0]);
        if (issuer.empty() || compact_iban(row[1]) != target) continue;
        if (std::find(issuers.begin(), issuers.end(), issuer) == issuers.end()) {
          issuers.push_back(issuer);
        }
      }
    } catch (const utils::sqlite::DatabaseError& error) {
      if (!missing_table(error)) throw;
    }
  }
  return issuers.size() == 1 ? issuers.front() : "";
}

std::optional<Posting> post_payout(LedgerService& service, Connection& conn, int64_t movement_id) {
  const json mov = one(conn,
                       "SELECT iban, op_date, value_date, is_credit, amount, status, concept, text "
                       "FROM bank_movements WHERE id = ?",
                       {movement_id});
  // Both the status and the direction must fit: a movement marked as a payout but not a credit
  // gets no entry. list_payouts checks only the status and leaves this test to be made here.
  if (mov.is_null() || text(mov, "status") != PAYOUT_STATUS || !utils::truthy(mov["is_credit"])) {
    return std::nullopt;
  }
  std::string owner = iban_issuer(conn, mov["iban"]);
  // An IBAN that is unknown or shared falls back to the only book; with several books the payout
  // is not posted.
  if (owner.empty()) owner = sole_book(conn);
  const json the_book = book(service, conn, owner);
  if (the_book.is_null()) return std::nullopt;
  const Decimal amount = money(mov["amount"]);
  const std::string value_date = text(mov, "value_date");
  // The value date wins over the operation date. list_payouts applies the same preference in SQL,
  // and the two must stay in step, or a payout near the book's start could be listed by one date
  // and booked by another.
  Posting posting{ledger_text(the_book["issuer_nif"]),
                  iso_date(value_date.empty() ? mov["op_date"] : mov["value_date"]),
                  strip("Liquidación Stripe " + text(mov, "concept"))};
  // The payout moves money from the clearing account to the bank, so the clearing account falls by
  // the amount that arrived.
  posting.lines = json::array(
      {debit(role(the_book, "bank"), amount), credit(role(the_book, "stripe_clearing"), amount)});
  posting.source_ref = utils::first_chars(text(mov, "text"), 60);
  return posting;
}

std::vector<int64_t> list_payouts(Connection& conn, const json& book) {
  return ids(conn,
             "SELECT id FROM bank_movements WHERE status = ? AND "
             "COALESCE(NULLIF(value_date, ''), op_date) >= ? ORDER BY id",
             {std::string(PAYOUT_STATUS), book["start_date"]});
}

}  // namespace ledger_posting

std::optional<Posting> post_opening(LedgerService& service, utils::sqlite::Connection& conn,
                                    int64_t book_id) {
  // The source id of an opening entry is the id of its book, so a book has at most one.
  const json issuer =
      conn.query_value("SELECT issuer_nif FROM ledger_books WHERE id = ?", {book_id});
  const json book = ledger_posting::book(service, conn, ledger_text(issuer));
  if (book.is_null()) return std::nullopt;
  const json opening = book["config"].value("opening", json());
  if (!opening.is_array() || opening.empty()) return std::nullopt;
  Posting posting{book["issuer_nif"].get<std::string>(), book["start_date"].get<std::string>(),
                  "Asiento de apertura"};
  posting.source_ref = "APERTURA";
  for (const json& line : opening) {
    json copy = json::object();
    for (const char* key : {"account", "debit", "credit", "party_nif", "party_name"}) {
      // Only these five keys are taken over. One that is absent stays absent, and normalise_lines
      // reads it as 0 or empty text. The amounts are in cents, as in other posting lines.
      if (line.contains(key)) copy[key] = line[key];
    }
    posting.lines.push_back(std::move(copy));
  }
  return posting;
}

LedgerService& register_all(LedgerService& service) {
  using namespace ledger_posting;
  // Invoices and spendings also register the function that lists their payments, because
  // post_payment reads the party account from the document's entry: when that entry changes, the
  // payments may need another account.
  service.register_source(std::string(SOURCE_INVOICE), post_invoice, list_invoices,
                          invoice_payments, adjust_invoice);
  service.register_source(std::string(SOURCE_SPENDING), post_spending, list_spendings,
                          spending_payments);
  service.register_source(std::string(SOURCE_PAYMENT), post_payment, list_payments);
  service.register_source(std::string(SOURCE_PAYOUT), post_payout, list_payouts);
  service.register_source(std::string(SOURCE_OPENING), post_opening);
  service.register_source(std::string(SOURCE_PARTY_TRANSFER),
                          ledger_party_transfers::post_party_transfer,
                          ledger_party_transfers::list_party_transfers);
  // Besides the sources, two hooks are registered: one settles the issuer of unassigned spendings
  // when a book is activated, the other names the transfers that depend on the tax IDs of changed
  // lines.
  service.add_activation_hook(assign_unassigned_spendings);
  service.add_party_followers(ledger_party_transfers::transfers_of);
  return service;
}

std::unique_ptr<LedgerService> create_ledger_service(StorageService& storage) {
  auto service = std::make_unique<LedgerService>(storage);
  register_all(*service);
  return service;
}

}  // namespace qv::services
