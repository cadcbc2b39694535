// The posting rules over real rows: invoices, spendings, payments and payouts become the entries
// their rules give, to the cent (expected figures from python3's decimal), in the book of the
// right issuer, on the right party account.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>

#include "ledger_test_support.h"
#include "services/ledger/ledger_posting.h"
#include "services/store/statement_recorder.h"

namespace qv::services::testing {
namespace {

using ledger_posting::party_account;
using ledger_posting::posted_party_account;

// Account to net cents (debit positive) of the source's live entry.
using Net = std::map<std::string, int64_t>;

// Writes source rows straight into the tables, skipping the services that would normally produce
// them, so a test can store combinations those might not. net() then gives the live entry in a
// form that compares as one value.
class RulePostingTest : public RulesTest {
 protected:
  // The full data goes into invoice_data, where the items are, and the totals are copied to their
  // columns. Without a "total" the column is NULL, not zero. Answers the id of the new row, as the
  // two helpers below do.
  int64_t invoice(const json& data, const std::string& number = "A-7",
                  const std::string& type = "F1", const std::string& date = "2024-03-05",
                  const std::string& issuer = ISSUER,
                  const std::string& recipient_nif = "B11111111",
                  const std::string& recipient_name = "Acme") {
    return exec(
        "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_series, invoice_number, "
        "issue_date, invoice_type, recipient_nif, recipient_name, subtotal, total_vat, "
        "total_amount, invoice_data) VALUES (?, ?, 'A', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {issuer, number, number, date, type, recipient_nif, recipient_name,
         data.value("subtotal", 0.0), data.value("total_vat", 0.0),
         data.contains("total") ? data["total"] : json(nullptr), data.dump()});
  }
  // base, vat and total have to be given: operator[] on a const json is undefined for a missing
  // key. The other fields fall back to an ordinary domestic spending in euros. pct is handled
  // apart so that an explicit null reaches the column, while leaving it out stores 100.
  int64_t spending(const json& s) {
    return exec(
        "INSERT INTO spendings (issuer_nif, supplier_nif, supplier_name, invoice_number, "
        "issue_date, category, base, vat_amount, irpf_amount, total, vat_deductible_pct, "
        "currency, vat_regime, self_assessed_vat) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        {s.value("issuer", std::string(ISSUER)), s.value("nif", "B22222222"),
         s.value("name", "Prov"), s.value("number", "P-1"), s.value("date", "2024-02-01"),
         s.value("category", ""), s["base"], s["vat"], s.value("irpf", 0.0), s["total"],
         s.contains("pct") ? s["pct"] : json(100), s.value("currency", "EUR"),
         s.value("regime", "domestic"), s.value("self_assessed", 0.0)});
  }
  // The direction follows from the source type: in for an invoice, out for anything else. A
  // negative amount is passed on as it is, which is how a refund is stored.
  int64_t payment(const std::string& type, int64_t source, double amount,
                  const std::string& method = "", const std::string& date = "2024-04-01") {
    return exec(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {type, source, type == "invoice" ? "in" : "out", amount, date, method});
  }
  // Lines on the same account are added together, so a test does not depend on how many lines a
  // rule writes. No live entry gives an empty map, which [\"430\"] then reads as 0.
  Net net(const std::string& type, int64_t id) {
    Net out;
    const json entry = active(type, id);
    if (entry.is_null()) return out;
    for (const json& line : entry["lines"]) {
      out[line["account_code"].get<std::string>()] +=
          line["debit_cents"].get<int64_t>() - line["credit_cents"].get<int64_t>();
    }
    return out;
  }
  // Changes two settings in the stored configuration and saves it whole. With `on`, parties get
  // accounts of their own, `digits` characters long; without it, lines stay on the control
  // account.
  void subaccounts(bool on, int digits = 10) {
    json cfg = ledger().get_book(ISSUER)["config"];
    cfg["party_subaccounts"] = on;
    cfg["digits"] = digits;
    const json answer = ledger().save_config(ISSUER, cfg);
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  }
  json items(std::initializer_list<json> list) { return json(list); }
};

// 37.102's cases; the expected cents come from python3's decimal applied to the same items.
TEST_F(RulePostingTest, InvoiceEntriesFollowTheAccountingRecordToTheCent) {
  activate();
  subaccounts(false);
  struct Case {
    const char* name;
    json data;
    std::string type;
  };
  // The third-unit lines show rounding per group: 0.333 + 0.333 = 0.666 becomes 0.67, where line
  // by line it would be 0.66. 21 and 21.0 have to fall in one group. The discounted line is 8.025
  // less 12.5 %, so 7.02, and 0.67 + 7.02 gives the stored 7.69. One cent over is booked as
  // rounding; three cents exceed the 0.02 limit and leave just a warning.
  const std::vector<Case> cases = {
      {"plain 21",
       {{"items", {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}},
        {"subtotal", 100},
        {"total_vat", 21}},
       "F1"},
      {"withholding 15",
       {{"items", {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}},
        {"subtotal", 100},
        {"total_vat", 21},
        {"irpf_rate", 15}},
       "F1"},
      {"recargo 5.2",
       {{"items",
         {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}, {"recargo_rate", 5.2}}}},
        {"subtotal", 100},
        {"total_vat", 21},
        {"total_recargo", 5.2}},
       "F1"},
      {"two rates and thirds",
       {{"items",
         {{{"quantity", 0.333}, {"unit_price", 1}, {"vat_rate", 21}},
          {{"quantity", 0.333}, {"unit_price", 1}, {"vat_rate", 21.0}},
          {{"quantity", 3}, {"unit_price", 2.675}, {"vat_rate", 10}, {"discount", "12,5"}}}},
        {"subtotal", 7.69},
        {"total_vat", 0.84}},
       "F1"},
      {"leftover cent",
       {{"items", {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}},
        {"subtotal", 100},
        {"total_vat", 21.01}},
       "F1"},
      {"mismatch kept",
       {{"items", {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}},
        {"subtotal", 100},
        {"total_vat", 21.03}},
       "F1"},
      {"rectifying",
       {{"items", {{{"quantity", -1}, {"unit_price", 100}, {"vat_rate", 21}}}},
        {"subtotal", -100},
        {"total_vat", -21}},
       "R1"},
  };
  json input = json::array();
  // The script receives the same data the rows are made from, so expected[i] belongs to cases[i].
  for (const Case& c : cases) input.push_back(c.data);
  // The record's rule in python3's decimal: groups by (rate, re_rate), ROUND_HALF_UP once per
  // group, withholding on the base; the customer owes the stored parts less the withholding, a
  // difference of at most 0.02 from the rows booked on 669 (loss) or 769 (gain).
  const json expected = run_python(root(), R"(
import json, sys
from decimal import Decimal as D, ROUND_HALF_UP
def m(x): return D(str(x)).quantize(D('0.01'), rounding=ROUND_HALF_UP)
out = []
for inv in json.load(sys.stdin):
    groups = {}
    for it in inv['items']:
        net = D(str(it['quantity'])) * D(str(it['unit_price']))
        disc = D(str(it.get('discount', '0')).replace(',', '.'))
        if disc: net = net - net * disc / 100
        key = (D(str(it['vat_rate'])), D(str(it.get('recargo_rate', 0))))
        groups[key] = groups.get(key, D(0)) + net
    rows = []
    for (rate, re), net in sorted(groups.items(), key=lambda kv: (-kv[0][0], -kv[0][1])):
        b = m(net); rows.append([b, m(b * rate / 100), m(b * re / 100)])
    stored = m(inv['subtotal']) + m(inv['total_vat']) + m(inv.get('total_recargo', 0))
    diff = stored - sum(r[0] + r[1] + r[2] for r in rows)
    warn = []
    rounding = D(0)
    if diff and abs(diff) <= D('0.02'):
        rounding = diff
        warn.append('rounding:%s' % diff.quantize(D('0.01')))
    elif diff:
        warn.append('total_mismatch:%s' % diff.quantize(D('0.01')))
    base = sum(r[0] for r in rows)
    irpf = m(base * D(str(inv.get('irpf_rate', 0))) / 100)
    total = sum(r[0] + r[1] + r[2] for r in rows)
    net = {'430': int((total - irpf + rounding) * 100)}
    if irpf: net['473'] = int(irpf * 100)
    if rounding: net['669' if rounding < 0 else '769'] = -int(rounding * 100)
    net['700'] = -int(sum(r[0] for r in rows) * 100)
    net['477'] = -int(sum(r[1] + r[2] for r in rows) * 100)
    out.append({'net': {k: v for k, v in net.items() if v}, 'warnings': warn})
print(json.dumps(out))
)",
                                   input);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int64_t id = invoice(cases[i].data, "A-" + std::to_string(i), cases[i].type);
    // sync posts this one source and answers its outcome, so a failure points at the case named in
    // the trace.
    ASSERT_EQ(ledger().sync("invoice", id), "posted");
    Net want;
    for (const auto& [k, v] : expected[i]["net"].items()) want[k] = v.get<int64_t>();
    // Compares whole maps, so an unexpected extra account fails as well as a wrong amount.
    EXPECT_EQ(net("invoice", id), want);
    const json entry = active("invoice", id);
    EXPECT_EQ(entry["warnings"], expected[i]["warnings"]);
    EXPECT_EQ(entry["description"], "Fra. A-" + std::to_string(i) + " Acme");
    // The first line is the customer's, and it carries the party the entry belongs to.
    EXPECT_EQ(entry["lines"][0]["party_nif"], "B11111111");
  }
}

// The entry credits each rate with the base and quota its issued record states (7.5 x 653.91
// is 4904.32 and 490.43 in the record, where the lines re-rounded give 4904.33 and 490.42).
TEST_F(RulePostingTest, InvoiceEntriesPostTheRecordsOwnRateSplit) {
  activate();
  subaccounts(false);
  const int64_t id =
      invoice({{"items", {{{"quantity", 7.5}, {"unit_price", 653.91}, {"vat_rate", 10}}}},
               {"subtotal", 4904.32},
               {"total_vat", 490.43}});
  // The record is stored after the row exists. Its stated base and quota are what the entry must
  // use in place of figures worked out from the items.
  exec("UPDATE invoices SET xml_content = ? WHERE id = ?",
       {"<sum1:RegistroAlta xmlns:sum1=\"urn:info\"><sum1:Desglose><sum1:DetalleDesglose>"
        "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion>"
        "<sum1:TipoImpositivo>10.00</sum1:TipoImpositivo>"
        "<sum1:BaseImponibleOimporteNoSujeto>4904.32</sum1:BaseImponibleOimporteNoSujeto>"
        "<sum1:CuotaRepercutida>490.43</sum1:CuotaRepercutida></sum1:DetalleDesglose>"
        "</sum1:Desglose></sum1:RegistroAlta>",
        id});
  enqueue("invoice", id);
  // The source was written twice and enqueued once more, yet it is handled once. Comparing the
  // whole answer also rules out any other outcome beside it.
  EXPECT_EQ(ledger().drain(), json({{"posted", 1}}));
  const Net got = net("invoice", id);
  // 4904.32 + 490.43 = 5394.75, so the customer owes exactly the sum of the two credits below.
  EXPECT_EQ(got.at("430"), 539475);
  EXPECT_EQ(got.at("700"), -490432);
  EXPECT_EQ(got.at("477"), -49043);
}

// An invoice stored when its total was rounded from unrounded parts (2 x 205.41 at 4 % with
// 19 % withholding billed 349.20; its record's rows give 410.82 + 16.43 - 78.06 = 349.19): the
// customer is charged what was billed, the rows are credited as issued, the cent goes to the
// rounding account, and collecting the billed total leaves the customer's account at zero.
TEST_F(RulePostingTest, AStoredTotalOffByACentPostsItsRounding) {
  activate();
  subaccounts(false);
  // Each case holds three views of one invoice: the quantities it was made from, the rounded texts
  // its record states, and the total it was billed for. The warning gives billed minus recorded.
  struct Case {
    const char* name;
    double quantity, price, vat_rate, irpf_rate, billed;
    std::string rate_text, base, quota, irpf;
    Net want;
    std::string warning;
  };
  // In the gain the debits 34920 + 7806 equal the credits 41082 + 1643 + 1. In the loss the
  // customer is billed 12.09 for rows of 12.10, so 669 takes the missing cent on the debit side.
  const std::vector<Case> cases = {
      {"gain",
       2,
       205.41,
       4,
       19,
       349.20,
       "4.00",
       "410.82",
       "16.43",
       "78.06",
       {{"430", 34920}, {"473", 7806}, {"700", -41082}, {"477", -1643}, {"769", -1}},
       "rounding:0.01"},
      {"loss",
       1,
       10.0,
       21,
       0,
       12.09,
       "21.00",
       "10.00",
       "2.10",
       "0",
       {{"430", 1209}, {"669", 1}, {"700", -1000}, {"477", -210}},
       "rounding:-0.01"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string number = "A-" + std::to_string(100 + i);
    // The parts are stored unrounded, for instance a VAT of 16.4328, next to the billed total. The
    // entry has to follow the total for the customer and the record for the rest.
    json data = {
        {"items", {{{"quantity", c.quantity}, {"unit_price", c.price}, {"vat_rate", c.vat_rate}}}},
        {"subtotal", c.quantity * c.price},
        {"total_vat", c.quantity * c.price * c.vat_rate / 100},
        {"total", c.billed}};
    // Without withholding the two keys are left out altogether, so the second case also covers
    // data that lacks them.
    if (c.irpf_rate != 0) {
      data["irpf_rate"] = c.irpf_rate;
      data["irpf_amount"] = std::stod(c.irpf);
    }
    const int64_t id = invoice(data, number);
    exec("UPDATE invoices SET xml_content = ? WHERE id = ?",
         {"<sum1:RegistroAlta xmlns:sum1=\"urn:info\"><sum1:Desglose><sum1:DetalleDesglose>"
          "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion><sum1:TipoImpositivo>" +
              c.rate_text + "</sum1:TipoImpositivo><sum1:BaseImponibleOimporteNoSujeto>" + c.base +
              "</sum1:BaseImponibleOimporteNoSujeto><sum1:CuotaRepercutida>" + c.quota +
              "</sum1:CuotaRepercutida></sum1:DetalleDesglose></sum1:Desglose></sum1:RegistroAlta>",
          id});
    ASSERT_EQ(ledger().sync("invoice", id), "posted");
    EXPECT_EQ(net("invoice", id), c.want);
    // The cent is not booked silently: the entry keeps a warning with its sign and size.
    EXPECT_EQ(active("invoice", id)["warnings"], json::array({c.warning}));
    const int64_t paid = payment("invoice", id, c.billed);
    ASSERT_EQ(ledger().sync("payment", paid), "posted");
    // The payment credits the billed total, 34920 in the first case. Had the invoice charged the
    // record's 34919, a cent would stay on the account.
    EXPECT_EQ(net("invoice", id)["430"] + net("payment", paid)["430"], 0);
  }
}

// A stored amount that is not finite or absurd ends its posting as bad_amount, naming the
// document; the other sources of the same drain batch still post.
TEST_F(RulePostingTest, AbsurdStoredAmountsAreBadAmountIssues) {
  activate();
  // An ordinary invoice in the same drain, to show that a refused neighbour does not hold it back.
  const int64_t good =
      invoice({{"items", {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}},
               {"subtotal", 100},
               {"total_vat", 21}},
              "A-1");
  // 1e308 is a finite double, so a check for infinity alone would let it through; it is refused
  // because no count of cents can hold it.
  const int64_t huge =
      invoice({{"items", {{{"quantity", 1}, {"unit_price", 1e308}, {"vat_rate", 21}}}},
               {"subtotal", 1e308},
               {"total_vat", 0}},
              "A-2");
  const int64_t spent =
      spending({{"base", 1e308}, {"vat", 0}, {"total", 1e308}, {"number", "P-9"}});
  // Leaves the spending with both kinds of bad amount, an enormous base and an infinite VAT.
  exec("UPDATE spendings SET vat_amount = ? WHERE id = ?",
       {std::numeric_limits<double>::infinity(), spent});
  for (const int64_t id : {good, huge}) enqueue("invoice", id);
  enqueue("spending", spent);
  // One good source and two refused ones, counted in one pass. A refusal is recorded as an issue
  // and does not end the drain.
  EXPECT_EQ(ledger().drain(), json({{"posted", 1}, {"failed", 2}}));
  EXPECT_FALSE(active("invoice", good).is_null());
  const json issues = ledger().list_issues(ISSUER);
  ASSERT_EQ(issues.size(), 2u) << issues.dump();
  // Keyed by source type, which is enough here because there is one failure of each type.
  std::map<std::string, std::string> documents;
  for (const json& issue : issues) {
    EXPECT_EQ(issue["reason"], "bad_amount") << issue.dump();
    EXPECT_EQ(issue["issuer_nif"], ISSUER);
    documents[issue["source_type"]] = issue["details"].value("document", "");
  }
  EXPECT_EQ(documents,
            (std::map<std::string, std::string>{{"invoice", "A-2"}, {"spending", "P-9"}}));
}

TEST_F(RulePostingTest, InvoicesOutOfScopeHaveNoEntryAndLoseTheirLiveOne) {
  activate();
  const json data = {{"items", {{{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}}}},
                     {"subtotal", 10},
                     {"total_vat", 2.1}};
  // Three invoice types that are not booked, and one ordinary invoice whose issuer has no active
  // book. With no entry before and none wanted, the outcome is unchanged.
  const int64_t f3 = invoice(data, "F3-1", "F3");
  const int64_t anul = invoice(data, "X-1", "ANUL");
  const int64_t seed = invoice(data, "S-1", "SEED_ANCHOR");
  const int64_t other = invoice(data, "O-1", "F1", "2024-03-05", OTHER);
  for (const int64_t id : {f3, anul, seed, other}) {
    EXPECT_EQ(ledger().sync("invoice", id), "unchanged") << id;
  }
  const int64_t live = invoice(data, "L-1");
  ASSERT_EQ(ledger().sync("invoice", live), "posted");
  // Now there is a live entry when the invoice leaves the scope, so the outcome is reversed
  // instead of unchanged.
  exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {live});
  EXPECT_EQ(ledger().sync("invoice", live), "reversed");
  const int64_t mirrored = invoice(data, "M-1");
  ASSERT_EQ(ledger().sync("invoice", mirrored), "posted");
  // A row that has an originating device is not booked here either, and its live entry is taken
  // back in the same way.
  exec("UPDATE invoices SET origin_device_id = 'dev2' WHERE id = ?", {mirrored});
  EXPECT_EQ(ledger().sync("invoice", mirrored), "reversed");
}

// A rectificative the agency refused bills nothing: its entry is taken back as an annulled
// invoice's is, and posted again once the record stands (resent). A refused ordinary invoice is
// still booked: it is corrected in its own place.
TEST_F(RulePostingTest, ARefusedRectificativeHasNoEntryUntilItStands) {
  activate();
  subaccounts(false);
  const json credit = {{"items", {{{"quantity", 1}, {"unit_price", -100}, {"vat_rate", 21}}}},
                       {"subtotal", -100},
                       {"total_vat", -21}};
  const json debit = {{"items", {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}},
                      {"subtotal", 100},
                      {"total_vat", 21}};
  const int64_t rect = invoice(credit, "R-1", "R1");
  const int64_t ordinary = invoice(debit, "A-1", "F1");
  ASSERT_EQ(ledger().sync("invoice", rect), "posted");
  ASSERT_EQ(ledger().sync("invoice", ordinary), "posted");
  // Kept from before the first refusal, to compare both reversals with it at the end.
  const json posted = active("invoice", rect);
  struct Step {
    int64_t id;
    const char* status;
    const char* outcome;
    int64_t customer;  // the live entry's 430, in cents
  };
  // The steps build on each other: a refusal reverses, a resend posts again, acceptance changes
  // nothing, and a second kind of refusal reverses once more. The last row gives the ordinary
  // invoice the same refusal and expects its 12100 to stay.
  const Step steps[] = {
      {rect, "Rechazado: 1100", "reversed", 0},          {rect, "pending", "posted", -12100},
      {rect, "Correcto", "unchanged", -12100},           {rect, "Incorrecto", "reversed", 0},
      {ordinary, "Rechazado: 1100", "unchanged", 12100},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.id) + " " + step.status);
    exec("UPDATE invoices SET aeat_status = ? WHERE id = ?", {step.status, step.id});
    // The status update alone queues the invoice. One outcome per drain also means that the two
    // syncs above left nothing waiting in the queue.
    EXPECT_EQ(ledger().drain(), json({{step.outcome, 1}}));
    // After a reversal there is no live entry, and the lookup in the empty map gives the expected
    // 0.
    EXPECT_EQ(net("invoice", step.id)["430"], step.customer);
  }
  // Each reversal is dated and described as the entry it takes back.
  const std::vector<json> reversals = rows(
      "SELECT entry_date, description, source_ref FROM ledger_entries WHERE source_type = "
      "'invoice' AND source_id = ? AND kind = 'reversal' ORDER BY id",
      {rect});
  // Two of the steps reverse, so two reversals exist, both matching the entry as first posted.
  ASSERT_EQ(reversals.size(), 2u);
  for (const json& reversal : reversals) {
    EXPECT_EQ(reversal, json({{"entry_date", posted["entry_date"]},
                              {"description", posted["description"]},
                              {"source_ref", posted["source_ref"]}}));
  }
  // Over all entries, reversals included, debits equal credits.
  EXPECT_EQ(value("SELECT SUM(debit_cents) - SUM(credit_cents) FROM ledger_lines"), 0);
  EXPECT_EQ(ledger().drain(), json::object());
}

// A book kept by an earlier release holds the live entry of a rectificative refused since: the
// store's next start queues it, and the drain takes it back.
TEST_F(RulePostingTest, AStartQueuesTheLiveEntriesOfRefusedRectificatives) {
  activate();
  const json credit = {{"items", {{{"quantity", 1}, {"unit_price", -10}, {"vat_rate", 21}}}},
                       {"subtotal", -10},
                       {"total_vat", -2.1}};
  // Three alike invoices that differ in type and later in status, so that one alone, the refused
  // R1, meets both conditions.
  const int64_t refused = invoice(credit, "R-1", "R1");
  const int64_t accepted = invoice(credit, "R-2", "R1");
  const int64_t ordinary = invoice(credit, "A-1", "F1");
  // A start fills the rows' reference keys, as the issue does.
  { const StorageService started(db_file()); }
  ASSERT_EQ(ledger().drain(), json({{"posted", 3}}));
  // The ordinary invoice is refused as well, and still must not be queued by the start.
  exec("UPDATE invoices SET aeat_status = 'Rechazado: 1100' WHERE id IN (?, ?)",
       {refused, ordinary});
  exec("UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ?", {accepted});
  // What the earlier release left: the entries live, nothing queued, the step not taken.
  exec("DELETE FROM ledger_queue");
  // Forgetting the recorded step makes the next start run it again. The queue is emptied before
  // this and after the status updates, because those updates queue the invoices themselves.
  exec("DELETE FROM schema_steps WHERE name = 'ledger_refused_rectificatives'");
  { const StorageService restarted(db_file()); }
  // Whatever is in the queue now was put there by the restart, and it is the one refused
  // rectificative.
  EXPECT_EQ(rows("SELECT source_type, source_id FROM ledger_queue"),
            std::vector<json>({{{"source_type", "invoice"}, {"source_id", refused}}}));
  EXPECT_EQ(ledger().drain(), json({{"reversed", 1}}));
  EXPECT_TRUE(active("invoice", refused).is_null());
  EXPECT_FALSE(active("invoice", accepted).is_null());
  EXPECT_FALSE(active("invoice", ordinary).is_null());
}

TEST_F(RulePostingTest, PartyAccountsAndTheirPrefixMatch) {
  activate();
  subaccounts(true, 10);
  utils::sqlite::Connection c = conn();
  // party_account may create accounts, so it runs in a write transaction that is rolled back once
  // the results have been read.
  c.begin_immediate();
  const json book = ledger().store().get_book(ISSUER, &c);
  struct Case {
    std::string control, own;
    json key;
    std::string want;
  };
  // The code is the control account followed by the key, padded with zeros to ten characters. An
  // account of the party's own is trimmed and stretched the same way, so 4300001 becomes
  // 4300000001. With neither, the control account itself is used. A key too long for the width is
  // kept whole: 4311 and 12345678 give twelve characters.
  const std::vector<Case> cases = {
      {"430", "", 1, "4300000001"},
      {"430", "  4300001 ", nullptr, "4300000001"},
      {"430", "", nullptr, "430"},
      {"4311", "", 1, "4311000001"},  // a four-character control stays whole
      {"4311", "", 12345678, "431112345678"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(party_account(ledger(), c, book, k.control, k.own, k.key, "Acme"), k.want)
        << k.control << " " << k.key;
  }
  // The subaccount was created on the way, under the party's name.
  EXPECT_EQ(ledger().store().get_account(c, ISSUER, "4300000001")["name"], "Acme");
  EXPECT_TRUE(ledger().store().get_account(c, ISSUER, "430").is_object());
  c.rollback();

  // Saved after the rollback, because the transaction on `c` would otherwise still hold the
  // database's write lock.
  subaccounts(false);
  utils::sqlite::Connection d = conn();
  d.begin_immediate();
  const json off = ledger().store().get_book(ISSUER, &d);
  // With subaccounts off, both the party's own account and its key are ignored, and no account is
  // created for them.
  EXPECT_EQ(party_account(ledger(), d, off, "430", "4309", 5, "X"), "430");
  EXPECT_TRUE(ledger().store().get_account(d, ISSUER, "4309").is_null());
  d.rollback();
}

// A payment settles the account its document charged: a four-character control account
// clears its subaccount too.
TEST_F(RulePostingTest, CollectionsFollowTheAccountTheInvoiceCharged) {
  activate();
  subaccounts(true, 10);
  // The first customer gets id 1, which is the key at the end of the subaccounts expected below.
  exec("INSERT INTO customers (name, nif) VALUES ('Acme', 'B11111111')");
  for (const std::string control : {"430", "4311"}) {
    SCOPED_TRACE(control);
    json cfg = ledger().get_book(ISSUER)["config"];
    cfg["posting"]["customers"] = control;
    // The new control account is added to the book before the configuration names it.
    if (control == "4311") {
      ASSERT_TRUE(ledger()
                      .save_account(ISSUER, {{"code", "4311"}, {"name", "Clientes b"}})["ok"]
                      .get<bool>());
    }
    ASSERT_TRUE(ledger().save_config(ISSUER, cfg)["ok"].get<bool>());
    const json data = {{"items", {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}},
                       {"subtotal", 100},
                       {"total_vat", 21}};
    const int64_t inv = invoice(data, "F-" + control);
    const int64_t pay = payment("invoice", inv, 121.0, "Transferencia");
    // One pass posts both the invoice and its payment, queued by their inserts.
    ledger().drain();
    const std::string sub = control == "430" ? "4300000001" : "4311000001";
    EXPECT_EQ(net("invoice", inv).at(sub), 12100);
    // The payment has to credit the very subaccount the invoice debited, 12100 each, so that the
    // two cancel.
    EXPECT_EQ(net("payment", pay), (Net{{"5720", 12100}, {sub, -12100}}));
    EXPECT_EQ(active("payment", pay)["description"], "Cobro F-" + control + " Acme");
  }
}

TEST_F(RulePostingTest, PaymentTreasuryAndSigns) {
  activate();
  subaccounts(false);
  // The invoice states a cash payment type, which matters when the payment itself names no method.
  const json cash = {{"items", {{{"quantity", 1}, {"unit_price", 50}, {"vat_rate", 0}}}},
                     {"subtotal", 50},
                     {"total_vat", 0},
                     {"payment_type", "02"}};
  const int64_t inv = invoice(cash);
  ASSERT_EQ(ledger().sync("invoice", inv), "posted");
  struct Case {
    double amount;
    std::string method;
    Net want;
    std::string label;
  };
  // An empty method falls back on the invoice's own type and goes to 570. A given method wins over
  // it, so a transfer goes to 5720. Case and trailing blanks do not count in Efectivo. A refund
  // swaps the sides, keeps the amounts positive on their lines and gets a label of its own.
  const std::vector<Case> cases = {
      {50, "", {{"570", 5000}, {"430", -5000}}, "Cobro"},
      {50, "Efectivo ", {{"570", 5000}, {"430", -5000}}, "Cobro"},
      {50, "stripe_card", {{"5729", 5000}, {"430", -5000}}, "Cobro"},
      {50, "transfer", {{"5720", 5000}, {"430", -5000}}, "Cobro"},
      {-121, "stripe_refund", {{"5729", -12100}, {"430", 12100}}, "Devolución cobro"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    const int64_t pay = payment("invoice", inv, k.amount, k.method);
    ASSERT_EQ(ledger().sync("payment", pay), "posted");
    EXPECT_EQ(net("payment", pay), k.want);
    EXPECT_EQ(active("payment", pay)["description"], k.label + " A-7 Acme");
  }
  // The spending has no number, so the description below keeps the two spaces around the empty
  // place.
  const int64_t sp = spending({{"base", 500}, {"vat", 0}, {"total", 500}, {"number", ""}});
  const int64_t out = payment("spending", sp, 500, "");
  ASSERT_EQ(ledger().sync("payment", out), "posted");
  // For a spending the sides are the other way round: the supplier's debt is debited and the bank
  // credited.
  EXPECT_EQ(net("payment", out), (Net{{"400", 50000}, {"5720", -50000}}));
  EXPECT_EQ(active("payment", out)["description"], "Pago  Prov");
  // A payment that came from another device gets no entry, as with invoices.
  const int64_t mirrored = payment("invoice", inv, 5, "");
  exec("UPDATE payments SET origin_device_id = 'dev2' WHERE id = ?", {mirrored});
  EXPECT_EQ(ledger().sync("payment", mirrored), "unchanged");
}

// 37.104's worked examples and the pct clamps.
TEST_F(RulePostingTest, SpendingEntries) {
  activate();
  subaccounts(false);
  struct Case {
    const char* name;
    json s;
    Net want;
    json warnings;
  };
  // The share of VAT that cannot be deducted joins the expense: at 50 %, 200 + 21 = 221 on 629 and
  // 21 on 472. Self-assessed VAT is credited whole on 477 and deducted by the same share, so at
  // half the expense is 500 + 52.50. A difference in the total goes to the expense too. A missing
  // share counts as 100, and one outside 0 to 100 is clamped. Another currency is warned about but
  // not converted.
  const std::vector<Case> cases = {
      {"half deductible with withholding",
       {{"base", 200}, {"vat", 42}, {"irpf", 30}, {"total", 212}, {"pct", 50}},
       {{"629", 22100}, {"472", 2100}, {"4751", -3000}, {"400", -21200}},
       json::array()},
      {"intra-EU service",
       {{"base", 500},
        {"vat", 0},
        {"total", 500},
        {"regime", "intra_eu_services"},
        {"self_assessed", 105}},
       {{"629", 50000}, {"472", 10500}, {"477", -10500}, {"400", -50000}},
       json::array()},
      {"intra-EU half",
       {{"base", 500},
        {"vat", 0},
        {"total", 500},
        {"regime", "intra_eu_services"},
        {"self_assessed", 105},
        {"pct", 50}},
       {{"629", 55250}, {"472", 5250}, {"477", -10500}, {"400", -50000}},
       json::array()},
      {"off by five cents",
       {{"base", 100}, {"vat", 21}, {"total", 121.05}},
       {{"629", 10005}, {"472", 2100}, {"400", -12105}},
       {"total_mismatch:0.05"}},
      {"pct null",
       {{"base", 100}, {"vat", 21}, {"total", 121}, {"pct", nullptr}},
       {{"629", 10000}, {"472", 2100}, {"400", -12100}},
       json::array()},
      {"pct 150",
       {{"base", 100}, {"vat", 21}, {"total", 121}, {"pct", 150}},
       {{"629", 10000}, {"472", 2100}, {"400", -12100}},
       json::array()},
      {"pct -10",
       {{"base", 100}, {"vat", 21}, {"total", 121}, {"pct", -10}},
       {{"629", 12100}, {"400", -12100}},
       json::array()},
      {"regime ignored",
       {{"base", 100}, {"vat", 21}, {"total", 121}, {"self_assessed", 9}},
       {{"629", 10000}, {"472", 2100}, {"400", -12100}},
       json::array()},
      {"currency",
       {{"base", 10}, {"vat", 0}, {"total", 10}, {"currency", "usd"}},
       {{"629", 1000}, {"400", -1000}},
       {"currency:USD"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t id = spending(k.s);
    ASSERT_EQ(ledger().sync("spending", id), "posted");
    // The supplier's figure on 400 is the stored total, in the first case 200 + 42 - 30 = 212, and
    // the other lines add up to it.
    EXPECT_EQ(net("spending", id), k.want);
    EXPECT_EQ(active("spending", id)["warnings"], k.warnings);
  }
}

TEST_F(RulePostingTest, UnassignedSpendingsPostToTheSoleBookAndArePinned) {
  activate();
  // The spending names no issuer. While one book is active there is no doubt whose it is.
  const int64_t old = spending({{"issuer", ""}, {"base", 10}, {"vat", 0}, {"total", 10}});
  ASSERT_EQ(ledger().sync("spending", old), "posted");
  // Stored while there is still one book, but not posted before the second is opened.
  const int64_t waiting = spending({{"issuer", ""}, {"base", 5}, {"vat", 0}, {"total", 5}});
  activate(OTHER);
  // The posted spending now carries its issuer, so a second book cannot make it ambiguous. The
  // waiting one stays unassigned and gets no entry, because there are two candidates.
  EXPECT_EQ(value("SELECT issuer_nif FROM spendings WHERE id = ?", {old}), ISSUER);
  EXPECT_EQ(value("SELECT issuer_nif FROM spendings WHERE id = ?", {waiting}), "");
  EXPECT_EQ(ledger().sync("spending", waiting), "unchanged");
  // In place before the count runs, so that its statement is recorded and its query plan can be
  // asked for.
  StatementRecorder recorder;
  utils::sqlite::Connection counting = conn();
  EXPECT_EQ(ledger_posting::count_unassigned_spendings(counting), 1);
  // The count reads the few rows of its own index, never every spending.
  const std::string plan = recorder.plan_of("FROM spendings WHERE");
  EXPECT_NE(plan.find("idx_spendings_unassigned"), std::string::npos) << plan;
}

TEST_F(RulePostingTest, BackfillQueuesInvoicesSpendingsPaymentsPayoutsInOrder) {
  // The rows exist before the book does, and the spending is inserted ahead of the invoice, so
  // insertion order and the expected queue order differ.
  const int64_t sp = spending({{"base", 10}, {"vat", 0}, {"total", 10}});
  const int64_t inv = invoice({{"items", json::array()}});
  const int64_t pay = payment("invoice", inv, 1.0);
  const int64_t mov = exec(
      "INSERT INTO bank_movements (fingerprint, iban, op_date, amount, status) VALUES ('f', "
      "'ES00', '2024-05-01', 10, 'payout')");
  activate();
  // Reading by rowid gives the order in which the activation queued them: by type, with invoices
  // and spendings ahead of the payments that settle them.
  const auto queued = rows("SELECT source_type, source_id FROM ledger_queue ORDER BY rowid");
  std::vector<std::pair<std::string, int64_t>> got;
  for (const json& r : queued) got.emplace_back(r["source_type"], r["source_id"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"invoice", inv}, {"spending", sp}, {"payment", pay}, {"payout", mov}}));
}

TEST_F(RulePostingTest, PayoutsPostToTheBookOfTheReceivingAccount) {
  activate();
  activate(OTHER);
  // Assigns the bank account to the second issuer, so that with two books open the account decides
  // where the payout goes.
  exec(
      "INSERT INTO saved_bank_accounts (label, iban, issuer_nif) VALUES ('a', "
      "'ES9121000418450200051332', ?)",
      {OTHER});
  const auto movement = [&](const std::string& iban, int credit, const std::string& status,
                            const std::string& value_date) {
    // The counter gives each movement a fingerprint of its own.
    static int n = 0;
    return exec(
        "INSERT INTO bank_movements (fingerprint, iban, op_date, value_date, is_credit, amount, "
        "status, concept, text) VALUES (?, ?, '2024-05-01', ?, ?, 80.5, ?, '02', ?)",
        {"fp" + std::to_string(++n), iban, value_date, credit, status, std::string(80, 'x')});
  };
  // Written in lower case and with spaces, the IBAN still has to match the saved one.
  const int64_t ok = movement("es91 2100 0418 4502 0005 1332", 1, "payout", "");
  ASSERT_EQ(ledger().sync("payout", ok), "posted");
  const json entry = active("payout", ok);
  EXPECT_EQ(entry["issuer_nif"], OTHER);
  // The value date is empty here, so the entry takes the operation date.
  EXPECT_EQ(entry["entry_date"], "2024-05-01");
  EXPECT_EQ(entry["description"], "Liquidación Stripe 02");
  // The movement's text is 80 characters long, and its first 60 are kept as the reference.
  EXPECT_EQ(entry["source_ref"], std::string(60, 'x'));
  // The payout moves 80.50 from the Stripe account 5729 to the bank, clearing what card payments
  // put there.
  EXPECT_EQ(net("payout", ok), (Net{{"5720", 8050}, {"5729", -8050}}));
  // Neither a debit nor a movement already matched gets an entry.
  EXPECT_EQ(ledger().sync("payout", movement("ES91", 0, "payout", "")), "unchanged");
  EXPECT_EQ(ledger().sync("payout", movement("ES91", 1, "matched", "")), "unchanged");
  // Nobody claims the account and two books exist: no entry.
  EXPECT_EQ(ledger().sync("payout", movement("ES00", 1, "payout", "2024-05-02")), "unchanged");
}

// A missing optional table is tolerated; any other failure fails the sync.
TEST_F(RulePostingTest, OptionalTableLookupsTolerateOnlyAMissingTable) {
  activate();
  utils::sqlite::Connection c = conn();
  // The lookup then has no creditor table to consult and answers as if nobody claimed the account.
  c.execute("DROP TABLE sepa_creditors");
  EXPECT_EQ(ledger_posting::iban_issuer(c, "ES00"), "");
  c.execute("DROP TABLE suppliers");
  EXPECT_TRUE(ledger_posting::supplier_id(c, "B1").is_null());
  // The table exists again but lacks the column the lookup reads. That is a different error from a
  // missing table, so it must come through and not be taken for an unknown supplier.
  c.execute("CREATE TABLE suppliers (id INTEGER)");
  EXPECT_THROW(ledger_posting::supplier_id(c, "B1"), utils::sqlite::DatabaseError);
}

}  // namespace
}  // namespace qv::services::testing
