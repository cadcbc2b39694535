// Seeded sequences through the program's own roads: quotes paid by card and billed by deposit and
// final or in full, delivery notes invoiced, recurring templates generated, invoices to several
// customers (one whose tax ID is corrected) in series typed in folding forms, payments, the
// agency's answers both ways, rectificatives, annulments, deletes of chain heads, copies taken and
// restored over a store that moved on, and acts killed right after a commit followed by the next
// start. After every step what the store keeps beside its facts is checked against the facts, read
// with the test's own queries, and against the test's own bookkeeping of the steps: a quote's
// billed status and links, a note's invoiced mark, a template's history, what each invoice was
// paid, where the card money lies, every chain, one number per issuer and folded series, every
// record the agency holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/collections/collection_service.h"
#include "services/collections/payment_service.h"
#include "services/collections/quote_deposits.h"
#include "services/recurring/recurring_service.h"
#include "services/sales/budget_test_fixture.h"
#include "services/sales/sales_note_service.h"
#include "services/sales/sales_note_test_fixture.h"
#include "services/store/quote_card_money.h"
#include "support/database_copy.h"
#include "support/kill_after_commit.h"
#include "support/seeded_steps.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using budget_test::ISSUER_NIF;
using utils::sqlite::Connection;

constexpr const char* OTHER_ISSUER = "A58818501";
constexpr const char* CORRECTED_FROM = "11111111H";
constexpr const char* CORRECTED_TO = "22222222J";
const std::vector<std::string> CUSTOMERS = {budget_test::CUSTOMER_NIF, "87654321X", CORRECTED_FROM};
// One series typed three ways, and one of its own.
const std::vector<std::string> SERIES_FORMS = {"a", "A", "\xEF\xBC\xA1", "B"};

int64_t cents(const json& value) {
  if (value.is_number()) return std::llround(value.get<double>() * 100);
  if (value.is_string()) return std::llround(std::stod(value.get<std::string>()) * 100);
  return -999999;
}

// A series as one counter: ASCII case and full-width letters folded.
std::string folded(const std::string& series) {
  std::string out;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const auto c = static_cast<unsigned char>(series[i]);
    if (c == 0xEF && i + 2 < series.size()) {
      const auto b1 = static_cast<unsigned char>(series[i + 1]);
      const auto b2 = static_cast<unsigned char>(series[i + 2]);
      // U+FF21..U+FF3A and U+FF41..U+FF5A
      if (b1 == 0xBC && b2 >= 0xA1 && b2 <= 0xBA) {
        out += static_cast<char>('a' + (b2 - 0xA1));
        i += 2;
        continue;
      }
      if (b1 == 0xBD && b2 >= 0x81 && b2 <= 0x9A) {
        out += static_cast<char>('a' + (b2 - 0x81));
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// The test's bookkeeping, by record fingerprint so that it survives the ids a restore gives.
struct Model {
  // The quote's invoices in each slot ("initial", "final"), and what each bills in cents.
  struct Quote {
    std::map<std::string, std::string> slots;
    std::map<std::string, int64_t> billed;  // by fingerprint
    int64_t card = 0;
  };
  std::map<int64_t, Quote> quotes;                     // by quote id
  std::map<int64_t, std::string> notes;                // note id -> the invoice that invoiced it
  std::map<int64_t, std::set<std::string>> recurring;  // template id -> its invoices
  std::map<std::string, int64_t> paid;                 // fingerprint -> cents paid by transfer
  std::set<std::string> plain;                         // invoices no document, rectificative or
                                                       // annulment touches: they owe total - paid
};

// The program as a start makes it: the store and the services over it.
struct Program {
  std::shared_ptr<StorageService> store;
  std::shared_ptr<InvoiceService> invoices;
  std::unique_ptr<BudgetService> budgets;
  std::shared_ptr<CollectionService> collections;
  std::shared_ptr<testing::QuoteDeposits> deposits;
  std::unique_ptr<SalesNoteService> notes;
  std::unique_ptr<RecurringService> recurring;
  std::unique_ptr<PaymentService> payments;
};

class DerivedState : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    clock_ = std::make_unique<utils::ScopedFakeClock>(
        utils::instant_of(utils::DateTime{2026, 3, 20, 10, 0, 0, 0, 3600}));
    start();
    db_ = p_.store->db_path();
    for (const std::string& nif : CUSTOMERS) {
      p_.store->save_customer({.nif = nif, .name = "Cliente " + nif, .address = "Calle Sol 2"});
    }
  }
  void TearDown() override {
    p_ = Program{};
    clock_.reset();
    IsolatedTest::TearDown();
  }

  void start() {
    p_ = Program{};
    p_.store = std::make_shared<StorageService>();
    InvoiceService::Options options;
    options.make_renderer = [](std::shared_ptr<const QRService>) -> InvoiceRenderer {
      return [](const models::Invoice&, const fs::path& pdf, const std::string&) {
        fs::copy_file(fs::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf", pdf,
                      fs::copy_options::overwrite_existing);
      };
    };
    p_.invoices = std::make_shared<InvoiceService>(p_.store, fs::path(), std::move(options));
    p_.budgets = std::make_unique<BudgetService>(p_.store, std::make_shared<DocumentService>(),
                                                 nullptr, nullptr, p_.invoices);
    p_.collections = std::make_shared<CollectionService>(p_.store);
    p_.deposits = std::make_shared<testing::QuoteDeposits>(*p_.collections);
    p_.budgets->set_collection_service(p_.deposits);
    p_.notes = std::make_unique<SalesNoteService>(p_.store, nullptr, p_.invoices);
    p_.recurring = std::make_unique<RecurringService>(p_.store);
    p_.payments = std::make_unique<PaymentService>(p_.store);
  }

  // The program killed and started again: a restore a kill interrupted is finished, the store
  // opened afresh.
  void restart() {
    p_ = Program{};
    utils::sqlite::close_idle_connections(db_);
    const InterruptedRestore finished = finish_interrupted_restore(db_);
    if (finished.outcome == InterruptedRestore::Outcome::kept) {
      fault("the start kept an interrupted restore: " + finished.error);
    }
    start();
  }

  Connection facts() const { return Connection::open_read_only(db_); }

  // The own records: fingerprint -> {id, type, status, annulled, total, issuer, series, number}.
  std::map<std::string, json> own_records() const {
    std::map<std::string, json> out;
    Connection c = facts();
    for (const json& row : c.execute("SELECT hash_value, id, invoice_type, COALESCE(aeat_status, "
                                     "'pending'), annulled, total_amount, issuer_nif, "
                                     "invoice_series, invoice_number, recipient_nif "
                                     "FROM invoices WHERE COALESCE(origin_device_id, '') = ''")
                               .rows) {
      out[row[0].get<std::string>()] = row;
    }
    return out;
  }
  std::optional<std::string> hash_of(int64_t id) const {
    const json hash = facts().query_value("SELECT hash_value FROM invoices WHERE id = ?", {id});
    return hash.is_string() ? std::optional(hash.get<std::string>()) : std::nullopt;
  }
  std::optional<int64_t> id_of(const std::string& hash) const {
    const json id = facts().query_value("SELECT id FROM invoices WHERE hash_value = ?", {hash});
    return id.is_number_integer() ? std::optional(id.get<int64_t>()) : std::nullopt;
  }
  // The fingerprints an act added.
  std::vector<std::string> added_since(const std::map<std::string, json>& before) const {
    std::vector<std::string> out;
    for (const auto& [hash, row] : own_records()) {
      if (!before.contains(hash)) out.push_back(hash);
    }
    return out;
  }

  void fault(const std::string& what) {
    faults_ += "step " + std::to_string(step_) + ": " + what + "\n";
  }

  // A refusal names what the user can do: it says something.
  void refused(const std::string& act, const std::string& message) {
    steps_.step("   (" + act + " refused: " + message.substr(0, 160) + ")");
    if (message.empty()) fault(act + " refused without a word");
  }

  models::Invoice plain(const std::string& issuer, const std::string& series,
                        const std::string& customer, double price) const {
    models::InvoiceFields fields;
    fields.invoice_series = series;
    const std::chrono::year_month_day today = utils::date_of(utils::now_local());
    fields.issue_date = utils::DateTime{static_cast<int>(today.year()),
                                        static_cast<int>(static_cast<unsigned>(today.month())),
                                        static_cast<int>(static_cast<unsigned>(today.day())),
                                        10,
                                        0,
                                        0};
    models::Issuer who;
    who.nif = issuer;
    who.name = issuer == ISSUER_NIF ? "Emisora Ñandú S.L." : "Otra Emisora S.A.";
    who.address = "Calle Mayor 1";
    fields.issuer = who;
    fields.recipient = models::Recipient(models::RecipientFields{
        .name = "Cliente " + customer, .address = "Calle Sol 2", .nif = customer});
    fields.items = {budget_test::line(price)};
    return models::Invoice(fields);
  }

  // ----- the acts -----

  void issue() {
    const std::string issuer = steps_.one_of<std::string>({ISSUER_NIF, ISSUER_NIF, OTHER_ISSUER});
    const std::string& series = SERIES_FORMS[steps_.pick(SERIES_FORMS.size())];
    const std::string customer = corrected_ && steps_.pick(2) == 0
                                     ? std::string(CORRECTED_TO)
                                     : CUSTOMERS[steps_.pick(CUSTOMERS.size())];
    const double price = 10.0 * static_cast<double>(1 + steps_.pick(30));
    steps_.step("issue " + issuer + " " + series + " to " + customer + " at " +
                std::to_string(price));
    const auto before = own_records();
    models::Invoice invoice = plain(issuer, series, customer, price);
    const CreateInvoiceResult made = p_.invoices->create_invoice(invoice, models::SystemInfo{});
    const std::vector<std::string> added = added_since(before);
    if (!made.success) {
      refused("issue", made.message);
      if (!added.empty()) fault("a refused issue stored a record");
      return;
    }
    if (added.size() != 1) return fault("an issue stored " + std::to_string(added.size()));
    model_.plain.insert(added[0]);
  }

  void new_quote() {
    const int64_t number = ++quotes_made_;
    models::Budget quote =
        budget_test::budget_of({budget_test::line(1000.0)}, 0.0, std::to_string(number));
    const BudgetAnswer saved = p_.budgets->create_budget(std::move(quote));
    if (!saved.budget) return fault("a quote not saved: " + saved.message);
    const int64_t id = *saved.budget->id;
    p_.budgets->mark_approved(id);
    model_.quotes[id];
    steps_.step("quote " + std::to_string(id));
  }

  void pay_quote() {
    std::vector<int64_t> unpaid;
    for (const auto& [id, quote] : model_.quotes) {
      if (quote.card == 0) unpaid.push_back(id);
    }
    if (unpaid.empty()) return new_quote();
    const int64_t id = unpaid[steps_.pick(unpaid.size())];
    const int64_t amount = steps_.one_of<int64_t>({60500, 121000, 150000});
    steps_.step("card pays quote " + std::to_string(id) + " " + std::to_string(amount));
    p_.budgets->record_stripe_payment(id, {{"amount", static_cast<double>(amount) / 100},
                                           {"payment_intent", "pi_" + std::to_string(id)}});
    model_.quotes[id].card = amount;
  }

  void convert(bool killed = false) {
    if (model_.quotes.empty()) return new_quote();
    auto it = model_.quotes.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(steps_.pick(model_.quotes.size())));
    const int64_t id = it->first;
    const std::string mode = steps_.one_of<std::string>({"initial", "final", "full"});
    steps_.step("convert quote " + std::to_string(id) + " " + mode +
                (killed ? " (killed after a commit)" : ""));
    const auto before = own_records();
    InvoiceIdAnswer made;
    const auto act = [&] {
      made = p_.budgets->convert_to_invoice(id, mode, "F1",
                                            mode == "initial" ? std::optional(30.0) : std::nullopt,
                                            std::nullopt, budget_test::spanish_issuer());
    };
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
    const std::vector<std::string> added = added_since(before);
    if (killed && !added.empty()) made.invoice_id = id_of(added[0]);
    if (killed && !made.invoice_id) return;
    if (!made.invoice_id) {
      refused("conversion", made.message);
      if (!added.empty()) fault("a refused conversion stored a record");
      return;
    }
    if (added.size() != 1) return fault("a conversion stored " + std::to_string(added.size()));
    const std::string slot = mode == "initial" ? "initial" : "final";
    const json total = own_records().at(added[0])[5];
    Model::Quote& quote = model_.quotes[id];
    // Billed twice: what the quote's standing invoices bill would pass its total.
    quote.slots[slot] = added[0];
    quote.billed[added[0]] = cents(total);
  }

  void new_note() {
    const json saved = p_.notes->save_note(
        {{"customer_name", "Bar Pepe"},
         {"customer_nif", budget_test::CUSTOMER_NIF},
         {"issue_date", "2026-03-15"},
         {"series", "ALB"},
         {"lines", json::array({sales_note_test::note_line("Caja de fruta", 2, "10.00")})}});
    if (saved.value("ok", false) != true) return fault("a note not saved: " + saved.dump());
    const int64_t id = saved.value("id", int64_t{0});
    if (p_.notes->deliver_note(id).value("ok", false) != true) return fault("a note not delivered");
    model_.notes[id] = "";
    steps_.step("note " + std::to_string(id));
  }

  void invoice_note(bool killed = false) {
    std::vector<int64_t> open;
    for (const auto& [id, invoice] : model_.notes) {
      if (invoice.empty() || !id_of(invoice)) open.push_back(id);
    }
    if (open.empty() || steps_.pick(4) == 0) return new_note();
    const int64_t id = open[steps_.pick(open.size())];
    steps_.step("invoice note " + std::to_string(id) + (killed ? " (killed after a commit)" : ""));
    const auto before = own_records();
    json made;
    const auto act = [&] {
      made = p_.notes->invoice_notes(json::array({id}), "F1", budget_test::spanish_issuer());
    };
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
    const std::vector<std::string> added = added_since(before);
    if (killed) {
      if (!added.empty()) model_.notes[id] = added[0];
      return;
    }
    if (made.value("ok", false) != true) {
      // A note whose invoice went is billable again.
      fault("a delivered note no standing invoice names was refused: " + made.dump());
      return;
    }
    if (added.size() != 1) return fault("invoicing a note stored " + std::to_string(added.size()));
    model_.notes[id] = added[0];
  }

  void generate(bool killed = false) {
    if (template_ == 0) {
      template_ = p_.recurring->create_recurring(RecurringInvoice::from_dict(
          {{"name", "Alquiler"},
           {"customer_nif", budget_test::CUSTOMER_NIF},
           {"schedule_type", "monthly"},
           {"day_of_month", 1},
           {"next_generation_date", "2025-10-01"},
           {"template_data",
            {{"issuer", budget_test::spanish_issuer()},
             {"items", json::array({{{"description", "Alquiler"}, {"unit_price", 100}}})},
             {"invoice_series", "M"}}}}));
      model_.recurring[template_];
    }
    // The template's next period is due a month on.
    clock_->advance(std::chrono::hours(24 * 32));
    steps_.step(std::string("generate") + (killed ? " (killed after a commit)" : ""));
    const auto before = own_records();
    GenerationRun run;
    const auto act = [&] {
      run = p_.recurring->generate_all_due(*p_.invoices, models::SystemInfo{});
    };
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
    const std::vector<std::string> added = added_since(before);
    if (run.failed > 0) {
      for (const std::string& failure : run.failures) refused("generation", failure);
    }
    if (!killed && static_cast<int>(added.size()) != run.generated) {
      fault("a generation answered " + std::to_string(run.generated) + " and stored " +
            std::to_string(added.size()));
    }
    for (const std::string& hash : added) model_.recurring[template_].insert(hash);
  }

  // An own record that stands, chosen among those `fits` takes.
  template <typename Fits>
  std::optional<std::pair<std::string, json>> pick_record(Fits fits) {
    std::vector<std::pair<std::string, json>> among;
    for (const auto& [hash, row] : own_records()) {
      if (fits(row)) among.emplace_back(hash, row);
    }
    if (among.empty()) return std::nullopt;
    return among[steps_.pick(among.size())];
  }

  void pay(bool killed = false) {
    const auto chosen = pick_record(
        [](const json& row) { return row[2] == "F1" && row[4] != 1 && row[3] != "Incorrecto"; });
    if (!chosen) return issue();
    const auto& [hash, row] = *chosen;
    const int64_t total = cents(row[5]);
    const int64_t left = total - model_.paid[hash];
    if (left <= 0) return;
    const int64_t amount = steps_.pick(2) == 0 ? left : std::max<int64_t>(1, left / 3);
    steps_.step("pay " + row[7].get<std::string>() + "-" + row[8].get<std::string>() + " " +
                std::to_string(amount) + (killed ? " (killed after a commit)" : ""));
    const int64_t id = row[1].get<int64_t>();
    const auto transfers = [&] {
      return facts()
          .query_value(
              "SELECT COUNT(*) FROM payments WHERE source_type = 'invoice' AND source_id = ? AND "
              "method = 'transfer'",
              {id})
          .get<int64_t>();
    };
    const int64_t before = transfers();
    json paid;
    const auto act = [&] {
      paid = p_.payments->record_payment({.source_type = "invoice",
                                          .source_id = id,
                                          .amount = static_cast<double>(amount) / 100,
                                          .method = "transfer"});
    };
    if (killed) {
      kill_after_commit(act);
      // What the child committed before its kill.
      if (transfers() > before) model_.paid[hash] += amount;
      return;
    }
    act();
    if (paid.value("ok", false) != true) {
      refused("payment", paid.value("error", paid.value("message", std::string())));
      return;
    }
    model_.paid[hash] += amount;
  }

  // The agency's answer to a record it has not answered.
  void answer(bool killed) {
    const auto chosen = pick_record([](const json& row) { return row[3] == "pending"; });
    if (!chosen) return issue();
    const auto& [hash, row] = *chosen;
    const bool accepted = steps_.pick(3) != 0;
    steps_.step(std::string(accepted ? "accept " : "refuse ") + row[7].get<std::string>() + "-" +
                row[8].get<std::string>() + (killed ? " (killed after its commit)" : ""));
    const auto act = [&, id = row[1].get<int64_t>()] {
      p_.store->update_aeat_statuses(
          {{id, accepted ? "Correcto" : "Incorrecto", std::nullopt, std::nullopt}});
    };
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
    const json status =
        facts().query_value("SELECT aeat_status FROM invoices WHERE hash_value = ?", {hash});
    if (status == "Correcto") held_.insert(hash);
    if (!killed && status != (accepted ? "Correcto" : "Incorrecto")) fault("an answer not stored");
  }

  void rectify(bool killed) {
    const auto chosen = pick_record(
        [](const json& row) { return row[2] == "F1" && row[4] != 1 && row[3] != "Incorrecto"; });
    if (!chosen) return issue();
    const auto& [hash, row] = *chosen;
    const bool whole = steps_.pick(2) == 0;
    steps_.step(std::string(whole ? "cancel " : "lower ") + row[7].get<std::string>() + "-" +
                row[8].get<std::string>() + (killed ? " (killed after its commit)" : ""));
    model_.plain.erase(hash);
    const auto before = own_records();
    std::string refusal;
    const auto act = [&, id = row[1].get<int64_t>()] {
      if (whole) {
        const json made = p_.invoices->create_rectificative(id, "R1", models::SystemInfo{});
        if (made.value("success", false) != true) refusal = made.dump();
        return;
      }
      const json original = p_.store->get_invoice_by_id(id);
      models::Invoice typed = models::Invoice::from_dict(original);
      typed.invoice_type = "R1";
      typed.invoice_series = "R";
      typed.invoice_number.clear();
      typed.db_id.reset();
      typed.items = {budget_test::line(-5.0)};
      typed.original_invoice_series.clear();
      typed.original_invoice_number = original.value("full_invoice_number", std::string());
      typed.original_invoice_date = original.value("issue_date", std::string()).substr(0, 10);
      typed.rectification_reason = "02";
      // To the corrected tax ID once it is corrected.
      if (corrected_ && typed.recipient.nif == CORRECTED_FROM) typed.recipient.nif = CORRECTED_TO;
      const CreateInvoiceResult made =
          p_.invoices->create_invoice(typed, models::SystemInfo{}, "es", false, false, false);
      if (!made.success) refusal = made.message.empty() ? " " : made.message;
    };
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
    forget_withdrawn(hash, whole, added_since(before), refusal);
  }

  void annul(bool killed) {
    const auto chosen = pick_record(
        [](const json& row) { return row[2] == "F1" && row[4] != 1 && row[3] != "Incorrecto"; });
    if (!chosen) return issue();
    const auto& [hash, row] = *chosen;
    steps_.step("annul " + row[7].get<std::string>() + "-" + row[8].get<std::string>() +
                (killed ? " (killed after its commit)" : ""));
    model_.plain.erase(hash);
    const auto before = own_records();
    std::string refusal;
    const auto act = [&, id = row[1].get<int64_t>()] {
      const json made = p_.invoices->annul_invoice(id, models::SystemInfo{});
      if (made.value("success", false) != true) refusal = made.dump();
    };
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
    forget_withdrawn(hash, true, added_since(before), refusal);
  }

  // A rectificative or annulment of `hash` made (or refused): the quote it bills now bills
  // nothing of it, when whole.
  void forget_withdrawn(const std::string& hash, bool whole, const std::vector<std::string>& added,
                        const std::string& refusal) {
    if (!refusal.empty() && refusal != " ") refused("a withdrawal", refusal);
    if (!refusal.empty()) {
      if (!added.empty()) fault("a refused withdrawal stored a record");
      return;
    }
    if (added.size() > 1) fault("a withdrawal stored " + std::to_string(added.size()));
    if (added.empty()) return;
    if (!whole) {
      lowered_[added[0]] = hash;
      return;
    }
    for (auto& [id, quote] : model_.quotes) {
      if (quote.billed.contains(hash)) withdrawals_[added[0]] = hash;
    }
  }

  void delete_head(bool killed) {
    // The newest own record of an issuer.
    const std::string issuer = steps_.one_of<std::string>({ISSUER_NIF, OTHER_ISSUER});
    const json head = facts().query_one(
        "SELECT id, hash_value, invoice_series || '-' || invoice_number FROM invoices WHERE "
        "COALESCE(origin_device_id, '') = '' AND issuer_nif = ? ORDER BY COALESCE(chain_seq, id) "
        "DESC LIMIT 1",
        {issuer});
    if (head.is_null()) return issue();
    steps_.step("delete " + head[2].get<std::string>() +
                (killed ? " (killed after its commit)" : ""));
    // Payments first, as the refusal asks.
    const int64_t id = head[0].get<int64_t>();
    std::string refusal;
    const auto act = [&] {
      try {
        for (const json& payment : p_.store->get_payments_for("invoice", id)) {
          if (payment.value("reference", std::string()).starts_with("pi_")) continue;
          p_.payments->delete_payment(payment["id"].get<int64_t>());
        }
        if (!p_.invoices->delete_invoice(id)) refusal = "false";
      } catch (const std::exception& error) {
        refusal = error.what();
      }
    };
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
    const std::string hash = head[1].get<std::string>();
    if (!refusal.empty()) {
      refused("delete", refusal == "false" ? "" : refusal);
      if (held_.contains(hash) && id_of(hash)) return;
    }
    if (!id_of(hash)) {
      if (held_.contains(hash)) fault("a delete removed a record the agency holds");
      // Its payments went with it, as the user deleted them.
      model_.paid.erase(hash);
    } else {
      // The payments the child deleted before it was killed.
      int64_t left = 0;
      for (const json& payment : p_.store->get_payments_for("invoice", id)) {
        if (!payment.value("reference", std::string()).starts_with("pi_"))
          left += cents(payment["amount"]);
      }
      model_.paid[hash] = left;
    }
  }

  void correct_customer() {
    if (corrected_) return issue();
    steps_.step("correct the tax ID " + std::string(CORRECTED_FROM) + " to " + CORRECTED_TO);
    p_.store->save_customer({.nif = CORRECTED_TO,
                             .name = "Cliente " + std::string(CORRECTED_FROM),
                             .address = "Calle Sol 2",
                             .corrects = CORRECTED_FROM});
    corrected_ = true;
  }

  struct Copy {
    fs::path file;
    Model model;
    std::set<std::string> records;
  };

  void backup() {
    Copy copy;
    copy.file = root() / ("copy_" + std::to_string(copies_.size()) + ".db");
    qv::testing::copy_database(db_, copy.file);
    copy.model = model_;
    for (const auto& [hash, row] : own_records()) copy.records.insert(hash);
    copies_.push_back(std::move(copy));
    steps_.step("copy " + std::to_string(copies_.size() - 1));
  }

  void restore(bool killed) {
    if (copies_.empty()) return backup();
    const std::size_t which = steps_.pick(copies_.size());
    const Copy& copy = copies_[which];
    steps_.step("restore copy " + std::to_string(which) +
                (killed ? " (killed after a commit)" : ""));
    const auto live = own_records();
    const Model live_model = model_;
    const json live_signature = signature();
    const json asked = describe_database_file(db_, copy.file);
    const std::string withheld =
        asked.value("carried_back", json::object()).value("withheld", std::string());
    json answer;
    const auto act = [&] {
      answer = restore_database_file(db_, copy.file, asked.value("confirmation", ""));
    };
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
    const auto now = own_records();
    bool restored = true;
    if (killed) {
      // Whatever of the live store the copy does not share is gone once it is restored.
      restored = signature() != live_signature || !withheld.empty();
    } else {
      restored = answer.value("success", false);
    }
    if (restored) ++restores_;
    if (!answer.is_object()) answer = json::object();
    if (!restored || (!withheld.empty() && !killed)) {
      if (answer.value("success", false) == true && !withheld.empty()) {
        fault("a restore went ahead though its carry was withheld: " + withheld);
      }
      if (!killed) refused("restore", answer.value("error", std::string()));
      return;
    }
    // What the store holds after it: what the copy held and what the live store held.
    for (const auto& [hash, row] : now) {
      if (!copy.records.contains(hash) && !live.contains(hash)) {
        fault("a restore brought a record neither store held: " + row.dump());
      }
    }
    // The expected follows: a slot keeps the live store's invoice where it came back, else the
    // copy's where it stands.
    Model expected = copy.model;
    const auto stands = [&](const std::string& hash) {
      return !hash.empty() && now.contains(hash);
    };
    for (auto& [id, quote] : expected.quotes) {
      const auto in_live = live_model.quotes.find(id);
      for (const char* slot : {"initial", "final"}) {
        std::string chosen;
        if (in_live != live_model.quotes.end() && in_live->second.slots.contains(slot) &&
            stands(in_live->second.slots.at(slot))) {
          chosen = in_live->second.slots.at(slot);
        } else if (quote.slots.contains(slot) && stands(quote.slots.at(slot))) {
          chosen = quote.slots.at(slot);
        }
        if (chosen.empty()) {
          quote.slots.erase(slot);
        } else {
          quote.slots[slot] = chosen;
        }
      }
      if (in_live != live_model.quotes.end()) {
        for (const auto& [hash, billed] : in_live->second.billed) quote.billed[hash] = billed;
      }
    }
    for (auto& [id, invoice] : expected.notes) {
      const auto in_live = live_model.notes.find(id);
      if (in_live != live_model.notes.end() && stands(in_live->second)) invoice = in_live->second;
    }
    for (auto& [id, invoices] : expected.recurring) {
      if (const auto in_live = live_model.recurring.find(id);
          in_live != live_model.recurring.end()) {
        for (const std::string& hash : in_live->second) {
          if (stands(hash) && !copy.records.contains(hash)) invoices.insert(hash);
        }
      }
    }
    for (const auto& [hash, paid] : live_model.paid) {
      // A record that came back brings its payments.
      if (stands(hash) && !copy.records.contains(hash)) expected.paid[hash] = paid;
    }
    for (const std::string& hash : live_model.plain) {
      if (stands(hash) && !copy.records.contains(hash)) expected.plain.insert(hash);
    }
    model_ = expected;
  }

  // What tells one store from another: each table's rows, highest id and sum.
  json signature() const {
    json out = json::array();
    Connection c = facts();
    for (const char* table : {"invoices", "budgets", "sales_notes", "payments",
                              "recurring_invoice_history", "recurring_invoices"}) {
      out.push_back(c.query_one(std::string("SELECT COUNT(*), MAX(id) FROM ") + table));
    }
    out.push_back(c.query_value("SELECT COALESCE(SUM(amount), 0) FROM payments"));
    out.push_back(
        c.query_value("SELECT group_concat(COALESCE(aeat_status, ''), ',') FROM invoices"));
    return out;
  }

  // Runs `act` in a child killed right after its first, second or third commit; then the start.
  void kill_after_commit(const std::function<void()>& act) {
    const int nth = 1 + static_cast<int>(steps_.pick(3));
    ++kills_;
    qv::testing::killed_after_commit(db_, nth, act);
    restart();
  }

  // The card payment of the quote `id`, of `card` cents, where a fresh placement puts it, its
  // rows adding up to what was paid.
  void card_misplaced(int64_t id, int64_t card) {
    const std::string name = "quote " + std::to_string(id);
    Connection w = Connection::open(db_);
    const json dict = w.execute("SELECT * FROM budgets WHERE id = ?", {id}).object(0);
    for (const quote_card_money::Place& place :
         quote_card_money::plan(w, quote_card_money::stored_deposit(w, dict))) {
      if (std::llround(place.now * 100) != std::llround(place.target * 100)) {
        fault(name + "'s card money on " + place.source_type + " " + std::to_string(place.id) +
              " is " + std::to_string(place.now) + ", placed afresh " +
              std::to_string(place.target));
      }
    }
    const json held =
        w.query_value("SELECT COALESCE(SUM(amount), 0) FROM payments WHERE reference LIKE ?",
                      {"pi_" + std::to_string(id) + "%"});
    if (cents(held) != card) {
      fault(name + "'s card rows add up to " + held.dump() + " of " + std::to_string(card));
    }
  }

  // ----- the checks, from the facts -----

  void check() {
    Connection c = facts();
    const auto records = own_records();
    // Every record the agency holds stands.
    for (const std::string& hash : held_) {
      if (!records.contains(hash))
        fault("a record the agency holds is gone: " + hash.substr(0, 12));
    }
    // Every chain verifies.
    for (const char* issuer : {ISSUER_NIF, OTHER_ISSUER}) {
      if (!p_.invoices->verify_chain_integrity(issuer))
        fault(std::string("the chain of ") + issuer + " does not verify");
    }
    // One number per issuer and folded series.
    std::map<std::string, std::string> numbers;
    for (const auto& [hash, row] : records) {
      // An annulment carries the number of the invoice it annuls.
      if (row[2] == "ANUL") continue;
      const std::string key = row[6].get<std::string>() + "|" + folded(row[7].get<std::string>()) +
                              "|" + row[8].get<std::string>();
      if (numbers.contains(key)) fault("the number " + key + " twice");
      numbers[key] = hash;
    }
    // The quotes: their links and billed status from the invoices that stand, and the billing.
    for (const auto& [id, quote] : model_.quotes) {
      const json row = c.query_one(
          "SELECT status, (SELECT hash_value FROM invoices WHERE id = b.initial_invoice_id), "
          "(SELECT hash_value FROM invoices WHERE id = b.final_invoice_id), initial_invoice_id, "
          "final_invoice_id FROM budgets b WHERE id = ?",
          {id});
      if (row.is_null()) {
        fault("quote " + std::to_string(id) + " is gone");
        continue;
      }
      const std::string name = "quote " + std::to_string(id);
      for (const auto& [slot, column] : {std::pair{"initial", 1}, std::pair{"final", 2}}) {
        const std::string kept = row[column].is_string() ? row[column].get<std::string>() : "";
        const std::string model =
            quote.slots.contains(slot) && records.contains(quote.slots.at(slot))
                ? quote.slots.at(slot)
                : "";
        if (kept != model) {
          fault(name + "'s " + slot + " link names " +
                (kept.empty() ? "nothing" : kept.substr(0, 12)) + ", the steps say " +
                (model.empty() ? "nothing" : model.substr(0, 12)));
        }
        if (kept.empty() && !row[column + 2].is_null()) {
          fault(name + "'s " + slot + " link names invoice " + row[column + 2].dump() +
                " which is not stored");
        }
      }
      const bool final_stands = row[2].is_string();
      const bool deposit_stands = row[1].is_string();
      const std::string status = row[0].is_string() ? row[0].get<std::string>() : "";
      const std::string reads = status == "converted" || status == "final_sent" ? "final"
                                : status == "initial_sent"                      ? "deposit"
                                                                                : "unbilled";
      const std::string is = final_stands ? "final" : deposit_stands ? "deposit" : "unbilled";
      if (reads != is)
        fault(name + " reads " + status + " while its standing invoices make it " + is);
      // No quote billed past its total by the invoices the steps made from it.
      int64_t billed = 0;
      for (const auto& [hash, amount] : quote.billed) {
        const auto found = records.find(hash);
        if (found == records.end() || found->second[4] == 1 || found->second[3] == "Incorrecto") {
          continue;
        }
        bool withdrawn = false;
        for (const auto& [record, target] : withdrawals_) {
          const auto by = records.find(record);
          if (target == hash && by != records.end() && by->second[3] != "Incorrecto")
            withdrawn = true;
        }
        if (withdrawn) continue;
        billed += amount;
        // Less what its standing rectificatives by differences take off.
        for (const auto& [record, target] : lowered_) {
          const auto by = records.find(record);
          if (target == hash && by != records.end() && by->second[3] != "Incorrecto") {
            billed += cents(by->second[5]);
          }
        }
      }
      if (billed > 121000) fault(name + " billed " + std::to_string(billed) + " of 121000");
      // The card money where a fresh placement puts it.
      if (quote.card > 0) card_misplaced(id, quote.card);
    }
    // The notes: invoiced exactly while a standing invoice names them.
    for (const json& row : c.execute("SELECT id, status, invoice_id, (SELECT hash_value FROM "
                                     "invoices WHERE id = n.invoice_id) FROM sales_notes n")
                               .rows) {
      const int64_t id = row[0].get<int64_t>();
      const std::string name = "note " + std::to_string(id);
      const bool marked = row[1] == "invoiced" || !row[2].is_null();
      const bool named = row[3].is_string();
      if (marked != named) {
        fault(name + (marked ? " reads invoiced by " + row[2].dump() + " which is not stored"
                             : " names a standing invoice and reads " + row[1].dump()));
      }
      const auto in_model = model_.notes.find(id);
      if (in_model == model_.notes.end()) continue;
      const std::string model = records.contains(in_model->second) ? in_model->second : "";
      const std::string kept = named ? row[3].get<std::string>() : "";
      if (kept != model) {
        fault(name + " is invoiced by " + (kept.empty() ? "nothing" : kept.substr(0, 12)) +
              ", the steps say " + (model.empty() ? "nothing" : model.substr(0, 12)));
      }
    }
    // The template's history: one row per standing invoice it generated, none naming what is
    // gone.
    for (const auto& [id, invoices] : model_.recurring) {
      std::set<std::string> history;
      for (const json& row : c.execute("SELECT h.generated_invoice_id, i.hash_value FROM "
                                       "recurring_invoice_history h LEFT JOIN invoices i ON i.id = "
                                       "h.generated_invoice_id WHERE h.recurring_invoice_id = ?",
                                       {id})
                                 .rows) {
        if (!row[1].is_string()) {
          fault("the template's history names invoice " + row[0].dump() + " which is not stored");
          continue;
        }
        if (!history.insert(row[1].get<std::string>()).second) fault("a history row twice");
      }
      std::set<std::string> standing;
      for (const std::string& hash : invoices) {
        if (records.contains(hash)) standing.insert(hash);
      }
      if (history != standing) {
        fault("the template's history holds " + std::to_string(history.size()) +
              " standing invoices, the steps " + std::to_string(standing.size()));
      }
    }
    // What each invoice was paid, and what a plain one owes.
    for (const auto& [hash, row] : records) {
      if (row[2] != "F1") continue;
      const int64_t id = row[1].get<int64_t>();
      int64_t paid = 0;
      for (const json& payment : c.execute("SELECT amount, COALESCE(reference, '') FROM payments "
                                           "WHERE source_type = 'invoice' AND source_id = ?",
                                           {id})
                                     .rows) {
        if (!payment[1].get<std::string>().starts_with("pi_")) paid += cents(payment[0]);
      }
      const int64_t model = model_.paid.contains(hash) ? model_.paid.at(hash) : 0;
      const std::string number = row[7].get<std::string>() + "-" + row[8].get<std::string>();
      if (paid != model) {
        fault(number + " holds payments of " + std::to_string(paid) + ", the steps paid " +
              std::to_string(model));
      }
      if (model_.plain.contains(hash) && row[3] != "Incorrecto") {
        const int64_t owed = cents(p_.collections->outstanding("invoice", id)["outstanding"]);
        if (owed != cents(row[5]) - model) {
          fault(number + " owes " + std::to_string(owed) + ", total less paid is " +
                std::to_string(cents(row[5]) - model));
        }
      }
    }
  }

  qv::testing::SeededSteps steps_;
  std::unique_ptr<utils::ScopedFakeClock> clock_;
  Program p_;
  std::string db_;
  Model model_;
  std::set<std::string> held_;                      // what the agency accepted
  std::map<std::string, std::string> withdrawals_;  // record -> the invoice it withdraws whole
  std::map<std::string, std::string> lowered_;      // record -> the invoice it lowers
  std::vector<Copy> copies_;
  bool corrected_ = false;
  int64_t quotes_made_ = 0;
  int64_t template_ = 0;
  int step_ = 0;
  int kills_ = 0;
  int restores_ = 0;
  std::string faults_;
};

class DerivedStateSequence : public DerivedState, public ::testing::WithParamInterface<int> {};

constexpr int STEPS = 70;

TEST_P(DerivedStateSequence, WhatFollowsFromTheFactsStaysWithThemOnEveryRoad) {
  steps_.seed(GetParam());
  for (step_ = 0; step_ < STEPS; ++step_) {
    // Each record is made at a moment of its own.
    clock_->advance(std::chrono::seconds(61));
    const bool killed = steps_.pick(5) == 0;
    switch (steps_.pick(16)) {
      case 0:
        issue();
        break;
      case 1:
        new_quote();
        break;
      case 2:
        pay_quote();
        break;
      case 3:
      case 4:
        convert(killed);
        break;
      case 5:
        invoice_note(killed);
        break;
      case 6:
        generate(killed);
        break;
      case 7:
        pay(killed);
        break;
      case 8:
      case 9:
        answer(killed);
        break;
      case 10:
        rectify(killed);
        break;
      case 11:
        annul(killed);
        break;
      case 12:
        delete_head(killed);
        break;
      case 13:
        correct_customer();
        break;
      case 14:
        backup();
        break;
      case 15:
        restore(killed);
        break;
    }
    check();
    if (!faults_.empty()) break;
  }
  EXPECT_EQ(faults_, "") << steps_.history();
  std::printf("seed %d: %d steps, %d kills, %zu copies, %d restores\n", GetParam(), step_, kills_,
              copies_.size(), restores_);
}

// A delete of the invoice that billed a delivery note, a quote's slot or a recurring period
// leaves nothing naming it: the note reads delivered and is invoiced anew, the quote reads what
// its standing invoices say and is converted anew, the template's history lists what stands.
// The controls: the same invoice kept, the second billing refused.
TEST_F(DerivedState, ADeletedInvoiceLeavesWhatItBilledBillableAgain) {
  enum class Billed { note, deposit, full, period };
  struct Case {
    const char* name;
    Billed billed;
    bool deleted;
    const char* status;  // the note's or the quote's, after the delete; the template's rows
  };
  const Case cases[] = {
      {"a delivery note, its invoice deleted", Billed::note, true, "delivered"},
      {"a quote's deposit deleted", Billed::deposit, true, "approved"},
      {"a quote invoiced in full, its invoice deleted", Billed::full, true, "approved"},
      {"a recurring period, its invoice deleted", Billed::period, true, "0"},
      {"a delivery note, its invoice kept", Billed::note, false, "invoiced"},
      {"a quote's deposit kept", Billed::deposit, false, "initial_sent"},
      {"a quote invoiced in full, its invoice kept", Billed::full, false, "converted"},
      {"a recurring period, its invoice kept", Billed::period, false, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(std::chrono::seconds(61));
    const auto bill = [&](int64_t document) {
      if (c.billed == Billed::note) {
        return p_.notes->invoice_notes(json::array({document}), "F1", budget_test::spanish_issuer())
            .value("ok", false);
      }
      return p_.budgets
          ->convert_to_invoice(document, c.billed == Billed::deposit ? "initial" : "full", "F1",
                               c.billed == Billed::deposit ? std::optional(30.0) : std::nullopt,
                               std::nullopt, budget_test::spanish_issuer())
          .invoice_id.has_value();
    };
    int64_t document = 0;
    if (c.billed == Billed::period) {
      const json before = facts().query_value("SELECT COUNT(*) FROM recurring_invoice_history");
      generate();
      ASSERT_EQ(faults_, "");
      ASSERT_NE(facts().query_value("SELECT COUNT(*) FROM recurring_invoice_history"), before);
    } else if (c.billed == Billed::note) {
      new_note();
      document = model_.notes.rbegin()->first;
      ASSERT_TRUE(bill(document));
    } else {
      new_quote();
      document = model_.quotes.rbegin()->first;
      ASSERT_TRUE(bill(document));
    }
    const int64_t invoice = facts().query_value("SELECT MAX(id) FROM invoices").get<int64_t>();
    if (c.deleted) {
      ASSERT_TRUE(p_.invoices->delete_invoice(invoice));
    }
    if (c.billed == Billed::period) {
      EXPECT_EQ(facts().query_value("SELECT COUNT(*) FROM recurring_invoice_history WHERE "
                                    "generated_invoice_id = ?",
                                    {invoice}),
                std::stoi(c.status));
      EXPECT_EQ(facts().query_value("SELECT COUNT(*) FROM recurring_invoice_history h WHERE NOT "
                                    "EXISTS (SELECT 1 FROM invoices i WHERE i.id = "
                                    "h.generated_invoice_id)"),
                0);
      continue;
    }
    const json status =
        c.billed == Billed::note
            ? facts().query_value("SELECT status FROM sales_notes WHERE id = ?", {document})
            : facts().query_value("SELECT status FROM budgets WHERE id = ?", {document});
    EXPECT_EQ(status, std::string(c.status));
    EXPECT_EQ(bill(document), c.deleted);
  }
}

// A restore whose carry drops the copy's invoice of a delivery note (the live store deleted it
// and the agency took the record issued in its place) leaves the note billable. The control: a
// copy restored with nothing taken since keeps the note invoiced.
TEST_F(DerivedState, ARestoreThatDropsTheCopysInvoiceOfANoteLeavesTheNoteBillable) {
  for (const bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "dropped by the carry" : "nothing since the copy");
    new_note();
    const int64_t note = model_.notes.rbegin()->first;
    ASSERT_EQ(p_.notes->invoice_notes(json::array({note}), "F1", budget_test::spanish_issuer())
                  .value("ok", false),
              true);
    const int64_t invoice = facts().query_value("SELECT MAX(id) FROM invoices").get<int64_t>();
    const fs::path copy = root() / (dropped ? "dropped.db" : "kept.db");
    qv::testing::copy_database(db_, copy);
    if (dropped) {
      ASSERT_TRUE(p_.invoices->delete_invoice(invoice));
      models::Invoice again = plain(ISSUER_NIF, "A", budget_test::CUSTOMER_NIF, 50.0);
      ASSERT_TRUE(p_.invoices->create_invoice(again, models::SystemInfo{}).success);
      const int64_t taken = facts().query_value("SELECT MAX(id) FROM invoices").get<int64_t>();
      ASSERT_EQ(p_.store->update_aeat_statuses({{taken, "Correcto", std::nullopt, std::nullopt}}),
                1);
    }
    const json asked = describe_database_file(db_, copy);
    ASSERT_EQ(asked["carried_back"]["dropped"].size(), dropped ? 1U : 0U) << asked["carried_back"];
    const json answer = restore_database_file(db_, copy, asked.value("confirmation", ""));
    ASSERT_EQ(answer.value("success", false), true) << answer;
    EXPECT_EQ(facts().query_value("SELECT status FROM sales_notes WHERE id = ?", {note}),
              std::string(dropped ? "delivered" : "invoiced"));
    EXPECT_EQ(p_.notes->invoice_notes(json::array({note}), "F1", budget_test::spanish_issuer())
                  .value("ok", false),
              dropped);
  }
}

// A transfer recorded on (or deleted from) an invoice a quote's card payment pays moves the card
// money where a placement puts it, in the payment's own write: what the transfer pays is no
// longer the card's, which goes back to the quote as the customer's credit. The control: the
// card money alone.
TEST_F(DerivedState, ATransferOnACardPaidInvoiceLeavesTheCardMoneyWhereAPlacementPutsIt) {
  enum class Transfer { none, recorded, deleted };
  for (const Transfer transfer : {Transfer::none, Transfer::recorded, Transfer::deleted}) {
    SCOPED_TRACE(static_cast<int>(transfer));
    new_quote();
    const int64_t quote = model_.quotes.rbegin()->first;
    p_.budgets->record_stripe_payment(
        quote, {{"amount", 1500.0}, {"payment_intent", "pi_" + std::to_string(quote)}});
    const InvoiceIdAnswer made = p_.budgets->convert_to_invoice(
        quote, "full", "F1", std::nullopt, std::nullopt, budget_test::spanish_issuer());
    ASSERT_TRUE(made.invoice_id) << made.message;
    if (transfer != Transfer::none) {
      const json paid = p_.payments->record_payment({.source_type = "invoice",
                                                     .source_id = *made.invoice_id,
                                                     .amount = 1210.0,
                                                     .method = "transfer"});
      ASSERT_EQ(paid.value("ok", false), true) << paid;
      if (transfer == Transfer::deleted) {
        const json id = facts().query_value(
            "SELECT id FROM payments WHERE source_id = ? AND method = 'transfer'",
            {*made.invoice_id});
        ASSERT_EQ(p_.payments->delete_payment(id.get<int64_t>()).value("ok", false), true);
      }
    }
    card_misplaced(quote, 150000);
    EXPECT_EQ(faults_, "");
    faults_.clear();
  }
}

// A generation made in a child killed right after its first, second or third commit, then the
// start: the period's invoice stands and the template's history names it, or the period is still
// due. The control: the generation unkilled.
TEST_F(DerivedState, AGenerationKilledAfterACommitKeepsItsPeriodAndItsHistory) {
  for (const int nth : {0, 1, 2, 3}) {
    SCOPED_TRACE("killed after commit " + std::to_string(nth));
    const json dict = {
        {"name", "Alquiler " + std::to_string(nth)},
        {"customer_nif", budget_test::CUSTOMER_NIF},
        {"schedule_type", "monthly"},
        {"day_of_month", 20},
        {"next_generation_date", "2026-03-20"},
        {"template_data",
         {{"issuer", budget_test::spanish_issuer()},
          {"items", json::array({{{"description", "Alquiler"}, {"unit_price", 100}}})},
          {"invoice_series", "M"}}}};
    const int64_t id = p_.recurring->create_recurring(RecurringInvoice::from_dict(dict));
    const std::optional<RecurringInvoice> stored = p_.recurring->get_recurring(id);
    ASSERT_TRUE(stored);
    const auto before = own_records();
    qv::testing::killed_after_commit(db_, nth, [&] {
      p_.recurring->generate_invoice(*stored, *p_.invoices, models::SystemInfo{});
    });
    restart();
    const std::vector<std::string> added = added_since(before);
    ASSERT_LE(added.size(), 1U);
    const json history = facts().query_value(
        "SELECT COUNT(*) FROM recurring_invoice_history WHERE recurring_invoice_id = ?", {id});
    EXPECT_EQ(history, added.size()) << "the history names what stands";
    if (added.empty()) {
      EXPECT_EQ(facts().query_value(
                    "SELECT next_generation_date FROM recurring_invoices WHERE id = ?", {id}),
                std::string("2026-03-20"))
          << "the period is still due";
    }
    if (nth == 0) {
      EXPECT_EQ(added.size(), 1U);
    }
  }
}

// An annulment never sent goes with a copy restored from before it; its record file stays in
// the data folder, set aside (never overwritten) when the invoice is annulled again, since the
// restore noted the annulment as dropped here. The control: no restore, the annulment stands and
// a second one is refused for that. (A file of another store's cancellation, which this store
// never dropped, is still refused: InvoiceAnnulmentTest.AnEarlierCancellationsFileIsNotTaken...)
TEST_F(DerivedState, AnAnnulmentTheRestoreTookAwayIsMadeAgain) {
  for (const bool restored : {true, false}) {
    SCOPED_TRACE(restored ? "the copy restored" : "no restore");
    clock_->advance(std::chrono::seconds(61));
    models::Invoice invoice = plain(ISSUER_NIF, "A", budget_test::CUSTOMER_NIF, 50.0);
    ASSERT_TRUE(p_.invoices->create_invoice(invoice, models::SystemInfo{}).success);
    const int64_t id = facts().query_value("SELECT MAX(id) FROM invoices").get<int64_t>();
    const fs::path copy = root() / (restored ? "restored.db" : "kept.db");
    qv::testing::copy_database(db_, copy);
    const json first = p_.invoices->annul_invoice(id, models::SystemInfo{});
    ASSERT_EQ(first.value("success", false), true) << first;
    const std::string dropped =
        facts()
            .query_value("SELECT hash_value FROM invoices WHERE id = ?", {first["annulment_id"]})
            .get<std::string>();
    if (restored) {
      const json asked = describe_database_file(db_, copy);
      ASSERT_EQ(
          restore_database_file(db_, copy, asked.value("confirmation", "")).value("success", false),
          true);
    }
    clock_->advance(std::chrono::seconds(61));
    const json again = p_.invoices->annul_invoice(id, models::SystemInfo{});
    EXPECT_EQ(again.value("success", false), restored) << again;
    if (!restored) {
      EXPECT_EQ(again.value("reason", std::string()), "already_annulled") << again;
      continue;
    }
    // The dropped annulment's file is kept aside, its fingerprint in it.
    bool kept_aside = false;
    for (const fs::path& folder : {p_.invoices->local_xml_dir(), p_.invoices->aeat_xml_dir()}) {
      std::error_code none;
      for (const auto& entry : fs::recursive_directory_iterator(folder, none)) {
        if (entry.path().parent_path() != folder && entry.is_regular_file() &&
            qv::testing::read_file(entry.path()).find(dropped) != std::string::npos) {
          kept_aside = true;
        }
      }
    }
    EXPECT_TRUE(kept_aside);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DerivedStateSequence, ::testing::Range(1, 17));

}  // namespace
}  // namespace qv::services
