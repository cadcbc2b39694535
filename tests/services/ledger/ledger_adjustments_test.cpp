// A store of the previous release, whose books charged each customer the record's rows and put
// the stored parts' difference into VAT, upgraded: its first start posts one adjusting entry per
// entry that carries such a difference, once, also across a kill; the books then charge what was
// billed, credit the records' VAT and collect to zero.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ledger_test_support.h"
#include "services/collections/collection_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "utils/logging.h"

namespace qv::services::testing {
namespace {

using invoice_test::invoice_for;
using invoice_test::line;
using invoice_test::OTHER_NIF;
using invoice_test::SPANISH_NIF;

// Account to net cents (debit positive); a customer's subaccount counts as 430.
using Net = std::map<std::string, int64_t>;

// Cents as text with two decimals: -1 is "-0.01".
std::string euros(int64_t cents) {
  const int64_t size = std::abs(cents);
  const std::string fraction = std::to_string(size % 100);
  return (cents < 0 ? "-" : "") + std::to_string(size / 100) + "." +
         (fraction.size() == 1 ? "0" : "") + fraction;
}

// The sum of the numbers written as the text of every `element` of a record.
int64_t record_sum(const std::string& xml, const std::string& element) {
  int64_t sum = 0;
  const std::string open = ":" + element + ">";
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    if (xml[xml.rfind('<', at) + 1] == '/') continue;
    const size_t start = at + open.size();
    sum += to_cents(json(xml.substr(start, xml.find('<', start) - start)));
  }
  return sum;
}

class PreviousReleaseTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    sink_->set_pattern("%l - %v");
    utils::get_logger("services.ledger_service")->sinks().push_back(sink_);
    issuing_ = std::make_shared<StorageService>(db_file());
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("services.ledger_service")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    issuing_.reset();
    RulesTest::TearDown();
  }

  // An invoice issued under the figures rule of the previous release; its id.
  int64_t issue(const std::string& issuer, std::vector<models::InvoiceItem> items,
                const std::string& customer, const std::string& nif, double irpf = 0) {
    InvoiceService invoices(issuing_);
    models::Invoice invoice = invoice_for(issuer, "A", std::move(items));
    invoice.recipient.name = customer;
    invoice.recipient.nif = nif;
    invoice.irpf_rate = irpf;
    invoice.figures_rule = models::FiguresRule::binary_sums;
    const CreateInvoiceResult issued = invoices.create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(issued.success) << issued.message;
    return invoice.db_id.value_or(0);
  }

  // What the previous release posted for each live invoice entry: the customer charged the
  // record's rows less the withholding plus the stored parts' difference from the rows, that
  // difference in the VAT of the largest base, no rounding line, the fingerprint of those lines;
  // and its book tables (no adjusting entries, no rounding roles in a stored map).
  void as_previous_release() {
    utils::sqlite::Connection c = conn();
    for (const json& entry :
         c.execute("SELECT e.id, e.issuer_nif, e.entry_date, i.subtotal, i.total_vat, "
                   "i.invoice_data FROM ledger_entries e JOIN invoices i ON i.id = e.source_id "
                   "WHERE e.source_type = 'invoice' AND e.reversed = 0 AND e.kind <> 'reversal'")
             .objects()) {
      struct Line {
        int64_t id, net;
        std::string account, party;
      };
      std::vector<Line> lines;
      for (const json& row : c.execute("SELECT id, account_code, debit_cents - credit_cents, "
                                       "party_nif FROM ledger_lines WHERE entry_id = ? ORDER BY "
                                       "line_no",
                                       {entry["id"]})
                                 .rows) {
        lines.push_back({row[0].get<int64_t>(), row[2].get<int64_t>(), row[1].get<std::string>(),
                         row[3].get<std::string>()});
      }
      const auto net = [&](const std::string& account) {
        int64_t sum = 0;
        for (const Line& l : lines) sum += l.account == account ? l.net : 0;
        return sum;
      };
      const int64_t payable = lines[0].net + net("669") + net("769");
      const json data = json::parse(entry["invoice_data"].get<std::string>());
      const int64_t stored = to_cents(entry["subtotal"]) + to_cents(entry["total_vat"]) +
                             to_cents(data.value("total_recargo", json(0)));
      const int64_t moved = stored - (payable + net("473"));
      ASSERT_LE(std::abs(moved), 2) << entry.dump();
      // The VAT line of the largest base: the first 477 line after the largest 700 line.
      Line* largest = nullptr;
      int64_t base = 0;
      for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].account == "477" && lines[i - 1].account == "700" &&
            std::abs(lines[i - 1].net) > base) {
          base = std::abs(lines[i - 1].net);
          largest = &lines[i];
        }
      }
      ASSERT_TRUE(moved == 0 || largest != nullptr) << entry.dump();
      lines[0].net = payable + moved;
      if (largest != nullptr) largest->net -= moved;
      Posting old{entry["issuer_nif"].get<std::string>(), entry["entry_date"].get<std::string>(),
                  ""};
      for (const Line& l : lines) {
        if (l.account == "669" || l.account == "769") {
          c.execute("DELETE FROM ledger_lines WHERE id = ?", {l.id});
          continue;
        }
        const int64_t debit = std::max<int64_t>(l.net, 0), credit = std::max<int64_t>(-l.net, 0);
        c.execute("UPDATE ledger_lines SET debit_cents = ?, credit_cents = ? WHERE id = ?",
                  {debit, credit, l.id});
        old.lines.push_back(
            {{"account", l.account}, {"debit", debit}, {"credit", credit}, {"party_nif", l.party}});
      }
      c.execute("UPDATE ledger_entries SET fingerprint = ?, warnings = '' WHERE id = ?",
                {fingerprint(old), entry["id"]});
    }
    c.execute("DROP INDEX idx_ledger_entries_adjusts");
    c.execute("DROP INDEX idx_ledger_entries_live");
    c.execute("ALTER TABLE ledger_entries DROP COLUMN adjusts_entry_id");
    c.execute(
        "CREATE UNIQUE INDEX idx_ledger_entries_live ON ledger_entries(source_type, source_id) "
        "WHERE reversed = 0 AND kind <> 'reversal' AND source_id <> 0 AND source_type IN "
        "('invoice', 'spending', 'payment', 'payout', 'opening')");
    c.execute(
        "UPDATE ledger_books SET config_json = json_remove(config_json, "
        "'$.posting.rounding_loss', '$.posting.rounding_gain')");
    c.execute("DELETE FROM schema_steps WHERE name LIKE 'ledger_%'");
    c.commit();
  }

  // A start of this release on the file: its store, its ledger with every rule, the ledger's
  // one-time step and the drain. {queued, drained}.
  json start() {
    reports_.reset();
    ledger_.reset();
    store_ = std::make_unique<StorageService>(db_file());
    ledger_ = std::make_unique<LedgerService>(*store_);
    register_all(*ledger_);
    reports_ = std::make_unique<LedgerReportService>(*ledger_);
    const int64_t queued = ledger().queue_adjustments();
    return {{"queued", queued}, {"drained", ledger().drain()}};
  }

  // The invoice's entries summed.
  Net books(int64_t id) const {
    Net out;
    for (const json& row :
         rows("SELECT CASE WHEN l.account_code LIKE '430%' THEN '430' ELSE l.account_code END "
              "AS account, SUM(l.debit_cents - l.credit_cents) AS net FROM ledger_lines l JOIN "
              "ledger_entries e ON e.id = l.entry_id WHERE e.source_type = 'invoice' AND "
              "e.source_id = ? GROUP BY 1 HAVING net != 0",
              {id})) {
      out[row["account"].get<std::string>()] = row["net"].get<int64_t>();
    }
    return out;
  }
  // What the books must hold for an invoice: the customer charged the billed total, the
  // withholding account the withholding, the record's rows credited and the difference on the
  // rounding accounts.
  Net billed(int64_t id) const {
    const json row =
        rows("SELECT total_amount, invoice_data, xml_content FROM invoices WHERE id = ?", {id})[0];
    const std::string xml = row["xml_content"].get<std::string>();
    const int64_t bases = record_sum(xml, "BaseImponibleOimporteNoSujeto");
    const int64_t quotas =
        record_sum(xml, "CuotaRepercutida") + record_sum(xml, "CuotaRecargoEquivalencia");
    const int64_t total = to_cents(row["total_amount"]);
    const int64_t irpf =
        to_cents(json::parse(row["invoice_data"].get<std::string>()).value("irpf_amount", json(0)));
    const int64_t rounding = total - (bases + quotas - irpf);
    Net out = {{"430", total},
               {"473", irpf},
               {"700", -bases},
               {"477", -quotas},
               {rounding < 0 ? "669" : "769", -rounding}};
    std::erase_if(out, [](const auto& item) { return item.second == 0; });
    return out;
  }
  std::string issuer_of(int64_t id) const {
    return value("SELECT issuer_nif FROM invoices WHERE id = ?", {id}).get<std::string>();
  }
  int64_t adjustments() const {
    return value("SELECT COUNT(*) FROM ledger_entries WHERE adjusts_entry_id IS NOT NULL")
        .get<int64_t>();
  }
  int64_t balance(const std::string& issuer, const std::string& like) const {
    return value(
               "SELECT COALESCE(SUM(l.debit_cents - l.credit_cents), 0) FROM ledger_lines l "
               "JOIN ledger_entries e ON e.id = l.entry_id WHERE e.issuer_nif = ? AND "
               "l.account_code LIKE ?",
               {issuer, like})
        .get<int64_t>();
  }
  bool logged(const std::string& text) const {
    for (const std::string& logged_line : sink_->last_formatted()) {
      if (logged_line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<StorageService> issuing_;
};

TEST_F(PreviousReleaseTest, ItsFirstStartAdjustsEachEntryOnceAndTheBooksCollectToZero) {
  activate(SPANISH_NIF);
  activate(OTHER_NIF);
  for (const auto& [name, nif] :
       std::vector<std::pair<std::string, std::string>>{{"Asesores Sol SL", "B23456783"},
                                                        {"Ana García", "87654321X"},
                                                        {"Bar Central", "B11223344"},
                                                        {"Ultramarinos Peña", "B76543214"}}) {
    exec("INSERT INTO customers (name, nif) VALUES (?, ?)", {name, nif});
  }
  models::InvoiceItem surcharged = line(10.125, 21);
  surcharged.recargo_rate = 5.2;
  const auto ties = [] { return std::vector{line(1.115, 21, 3)}; };
  const auto halves = [] { return std::vector{line(0.125, 21), line(0.125, 10)}; };
  const int64_t tie = issue(SPANISH_NIF, ties(), "Asesores Sol SL", "B23456783");
  const int64_t withheld = issue(SPANISH_NIF, {line(205.41, 4, 2)}, "Ana García", "87654321X", 19);
  const int64_t half = issue(SPANISH_NIF, halves(), "Bar Central", "B11223344");
  const int64_t surcharge = issue(SPANISH_NIF, {surcharged}, "Ultramarinos Peña", "B76543214");
  const int64_t plain = issue(SPANISH_NIF, {line(100, 21)}, "Asesores Sol SL", "B23456783");
  const int64_t rectified = issue(SPANISH_NIF, ties(), "Ana García", "87654321X");
  const int64_t annulled_before = issue(SPANISH_NIF, ties(), "Bar Central", "B11223344");
  const int64_t annulled_after =
      issue(SPANISH_NIF, {line(205.41, 4, 2)}, "Asesores Sol SL", "B23456783", 19);
  const int64_t other_tie = issue(OTHER_NIF, ties(), "Asesores Sol SL", "B23456783");
  const int64_t other_half = issue(OTHER_NIF, halves(), "Bar Central", "B11223344");
  InvoiceService invoices(issuing_);
  const json rectification = invoices.create_rectificative(rectified, "R1", {});
  ASSERT_EQ(rectification["success"], true) << rectification.dump();
  const int64_t rectificative =
      value("SELECT MAX(id) FROM invoices WHERE invoice_type = 'R1'").get<int64_t>();
  ASSERT_EQ(invoices.annul_invoice(annulled_before, {})["success"], true);
  ledger().drain();
  // The other issuer's first quarter was locked in the previous release.
  ASSERT_EQ(ledger().set_lock_date(OTHER_NIF, "2025-03-31")["ok"], true);
  as_previous_release();

  const std::vector<int64_t> live = {tie,       withheld,  half,          surcharge,
                                     plain,     rectified, rectificative, annulled_after,
                                     other_tie, other_half};
  std::map<int64_t, int64_t> old_entry;  // invoice to the entry the previous release posted
  std::set<int64_t> differing;
  for (const int64_t id : live) {
    old_entry[id] = value(
                        "SELECT id FROM ledger_entries WHERE source_type = 'invoice' AND "
                        "source_id = ? AND reversed = 0 AND kind <> 'reversal'",
                        {id})
                        .get<int64_t>();
    if (books(id) != billed(id)) differing.insert(id);
  }
  // The fault: customers charged off the billed total, and the rows' VAT moved.
  EXPECT_TRUE(differing.contains(tie) && differing.contains(withheld) &&
              differing.contains(rectificative) && differing.contains(other_tie));
  EXPECT_FALSE(differing.contains(plain));
  EXPECT_TRUE(std::any_of(live.begin(), live.end(),
                          [&](int64_t id) { return books(id)["477"] != billed(id)["477"]; }));

  const json first = start();
  EXPECT_EQ(first["queued"], differing.size());
  EXPECT_EQ(first["drained"], json({{"adjusted", differing.size()}}));
  for (const int64_t id : live) {
    SCOPED_TRACE("invoice " + std::to_string(id));
    EXPECT_EQ(books(id), billed(id));
    const json entries = rows(
        "SELECT id, kind, entry_date, source_ref, adjusts_entry_id, warnings FROM "
        "ledger_entries WHERE source_type = 'invoice' AND source_id = ? AND "
        "adjusts_entry_id IS NOT NULL",
        {id});
    ASSERT_EQ(entries.size(), differing.contains(id) ? 1u : 0u);
    if (entries.empty()) continue;
    const json& adjusting = entries[0];
    const json invoice = issuing_->get_invoice_by_id(id);
    EXPECT_EQ(adjusting["kind"], "adjustment");
    EXPECT_EQ(adjusting["adjusts_entry_id"], old_entry[id]);
    EXPECT_EQ(adjusting["source_ref"], invoice["full_invoice_number"]);
    // Dated as the invoice's own posting would be: the day after a lock, else its date.
    const std::string date = invoice["issue_date"].get<std::string>().substr(0, 10);
    EXPECT_EQ(adjusting["entry_date"], issuer_of(id) == OTHER_NIF ? "2025-04-01" : date);
    Net owed = billed(id);
    if (const int64_t rounding = -(owed["669"] + owed["769"]); rounding != 0) {
      EXPECT_EQ(adjusting["warnings"], "rounding:" + euros(rounding));
    }
    EXPECT_TRUE(logged("invoice " + invoice["full_invoice_number"].get<std::string>() + " of " +
                       issuer_of(id) + ": entry " + std::to_string(old_entry[id])));
    // The entry the previous release posted is as it was.
    EXPECT_EQ(active("invoice", id)["id"], old_entry[id]);
  }
  for (const char* issuer : {SPANISH_NIF, OTHER_NIF}) {
    const json check = reports().integrity_check(issuer);
    EXPECT_EQ(check["passed"], true) << check.dump();
  }
  // A second start posts nothing.
  const int64_t entries = count("ledger_entries");
  EXPECT_EQ(start(), json({{"queued", 0}, {"drained", json::object()}}));
  EXPECT_EQ(count("ledger_entries"), entries);

  // Annulled after the upgrade: its entry and its adjusting entry are reversed together; a
  // rectificative issued now posts by today's rule against the adjusted original.
  ASSERT_EQ(invoices.annul_invoice(annulled_after, {})["success"], true);
  ASSERT_EQ(invoices.create_rectificative(withheld, "R1", {})["success"], true);
  const int64_t withheld_back =
      value("SELECT MAX(id) FROM invoices WHERE invoice_type = 'R1'").get<int64_t>();
  const json drained = ledger().drain();
  EXPECT_EQ(drained.value("posted", 0), 1) << drained.dump();
  EXPECT_EQ(drained.value("reversed", 0), 1) << drained.dump();
  EXPECT_EQ(drained.size(), drained.contains("unchanged") ? 3u : 2u) << drained.dump();
  EXPECT_EQ(books(annulled_after), Net{});
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE source_type = 'invoice' AND "
                  "source_id = ? AND kind = 'reversal'",
                  {annulled_after}),
            2);
  // (The rounding gain of the original and the loss of its rectificative stay on 769 and 669.)
  Net both = books(withheld);
  for (const auto& [account, cents] : books(withheld_back)) both[account] += cents;
  std::erase_if(both, [](const auto& item) { return item.second == 0; });
  EXPECT_EQ(both, (Net{{"669", 1}, {"769", -1}}));

  // Collected in full: every customer account at zero, the output VAT the records' own.
  CollectionService collections(issuing_);
  for (const int64_t id : {tie, half, surcharge, plain, other_tie, other_half}) {
    const json paid = collections.apply_collection(
        {.source_type = "invoice",
         .source_id = id,
         .amount = issuing_->get_invoice_by_id(id)["total_amount"].get<double>(),
         .payment_date = "2025-05-02",
         .method = "transfer",
         .reference = "C" + std::to_string(id)});
    ASSERT_EQ(paid["ok"], true) << paid.dump();
  }
  ledger().drain();
  EXPECT_TRUE(ledger().list_issues(SPANISH_NIF).empty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM (SELECT l.account_code FROM ledger_lines l GROUP BY "
                  "l.account_code HAVING l.account_code LIKE '430%' AND SUM(l.debit_cents - "
                  "l.credit_cents) != 0)"),
            0);
  std::map<std::string, int64_t> vat;
  for (const int64_t id : {tie, withheld, withheld_back, half, surcharge, plain, rectified,
                           rectificative, other_tie, other_half}) {
    vat[issuer_of(id)] += billed(id)["477"];
  }
  for (const char* issuer : {SPANISH_NIF, OTHER_NIF}) {
    EXPECT_EQ(balance(issuer, "430%"), 0) << issuer;
    EXPECT_EQ(balance(issuer, "477"), vat[issuer]) << issuer;
  }
}

// Killed in the middle of the first start, while it looks at the entries or while it drains,
// and started again: exactly one adjusting entry per entry.
class KilledFirstStartTest : public PreviousReleaseTest,
                             public ::testing::WithParamInterface<int64_t> {};

constexpr int64_t ENTRIES = 2 * DRAIN_BATCH + 50;

TEST_P(KilledFirstStartTest, LeavesOneAdjustingEntryPerEntry) {
  activate(SPANISH_NIF);
  // 3 x 1.115 at 21 % billed 4.05 where the record's rows give 3.34 + 0.70.
  for (int64_t n = 1; n <= ENTRIES; ++n) {
    exec(
        "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_series, invoice_number, "
        "issue_date, invoice_type, recipient_nif, recipient_name, subtotal, total_vat, "
        "total_amount, invoice_data, xml_content) VALUES (?, ?, 'A', ?, '2025-03-07', 'F1', "
        "'B23456783', 'Asesores Sol SL', 3.34, 0.70, 4.05, ?, ?)",
        {SPANISH_NIF, "A-" + std::to_string(n), std::to_string(n),
         json({{"items", {{{"quantity", 3}, {"unit_price", 1.115}, {"vat_rate", 21}}}}}).dump(),
         "<sum1:RegistroAlta xmlns:sum1=\"urn:info\"><sum1:Desglose><sum1:DetalleDesglose>"
         "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion>"
         "<sum1:TipoImpositivo>21.00</sum1:TipoImpositivo>"
         "<sum1:BaseImponibleOimporteNoSujeto>3.34</sum1:BaseImponibleOimporteNoSujeto>"
         "<sum1:CuotaRepercutida>0.70</sum1:CuotaRepercutida></sum1:DetalleDesglose>"
         "</sum1:Desglose></sum1:RegistroAlta>"});
  }
  ASSERT_EQ(ledger().drain(), json({{"posted", ENTRIES}}));
  as_previous_release();
  ASSERT_EQ(balance(SPANISH_NIF, "430%"), ENTRIES * 404);

  int signals[2];
  ASSERT_EQ(::pipe(signals), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(signals[0]);
    StorageService store(db_file());
    LedgerService ledger(store);
    register_all(ledger);
    // The poster waits for the kill at its call GetParam(), so the child never ends first.
    int64_t calls = 0;
    ledger.register_source(std::string(SOURCE_INVOICE),
                           [&](LedgerService& service, utils::sqlite::Connection& c, int64_t id) {
                             const char byte = 1;
                             [[maybe_unused]] const auto written = ::write(signals[1], &byte, 1);
                             if (++calls == GetParam()) {
                               for (;;) ::pause();
                             }
                             return ledger_posting::post_invoice(service, c, id);
                           });
    ledger.queue_adjustments();
    ledger.drain();
    ::_exit(0);
  }
  ::close(signals[1]);
  char byte;
  for (int64_t seen = 0; seen < GetParam() && ::read(signals[0], &byte, 1) == 1; ++seen) {
  }
  ::kill(child, SIGKILL);
  ::close(signals[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  const json again = start();
  EXPECT_EQ(count("ledger_queue"), 0);
  EXPECT_EQ(count("ledger_issues"), 0);
  EXPECT_EQ(adjustments(), ENTRIES) << again.dump();
  EXPECT_EQ(value("SELECT COUNT(DISTINCT adjusts_entry_id) FROM ledger_entries"), ENTRIES);
  EXPECT_EQ(balance(SPANISH_NIF, "430%"), ENTRIES * 405);
  EXPECT_EQ(balance(SPANISH_NIF, "477"), -ENTRIES * 70);
  EXPECT_EQ(start(), json({{"queued", 0}, {"drained", json::object()}}));
  EXPECT_EQ(adjustments(), ENTRIES);
}

// The poster's calls before the kill: in the look at the entries (its second batch), and in
// the drain (its second batch).
INSTANTIATE_TEST_SUITE_P(, KilledFirstStartTest,
                         ::testing::Values(DRAIN_BATCH + 50, ENTRIES + DRAIN_BATCH + 20));

}  // namespace
}  // namespace qv::services::testing
