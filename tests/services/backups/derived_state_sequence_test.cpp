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

#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "services/backups/backup_service.h"
#include "services/backups/database_manager.h"
#include "services/backups/pending_restore.h"
#include "services/backups/split_archives.h"
#include "services/collections/collection_service.h"
#include "services/collections/payment_service.h"
#include "services/collections/quote_deposits.h"
#include "services/recurring/recurring_service.h"
#include "services/sales/budget_test_fixture.h"
#include "services/sales/sales_note_service.h"
#include "services/sales/sales_note_test_fixture.h"
#include "services/store/amounts_owed.h"
#include "services/store/quote_card_money.h"
#include "services/store/records_mode.h"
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
    // Its number, which no other quote of the steps has: a restore of a copy from before a
    // quote hands its id out again, to another.
    std::string number;
  };
  std::map<int64_t, Quote> quotes;                     // by quote id
  std::map<int64_t, std::string> notes;                // note id -> the invoice that invoiced it
  std::map<int64_t, std::string> note_names;           // note id -> its customer, of it alone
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
    // The start names the archive of a split killed after its commit.
    DatabaseManager{db_};
    start();
  }

  Connection facts() const { return Connection::open_read_only(db_); }

  // Records issued from here on go to the agency, which holds those it accepts.
  void send_to_agency() {
    config::SecureConfig().set("verifactu_mode", std::string(config::MODES[1]));
    record_mode_change(*p_.store, std::string(config::MODES[1]));
  }

  // The own records of the store or archive `c`, anchors aside: fingerprint -> {id, type, status,
  // annulled, total, issuer, series, number, recipient}.
  static std::map<std::string, json> records_of(Connection& c) {
    std::map<std::string, json> out;
    for (const json& row : c.execute("SELECT hash_value, id, invoice_type, COALESCE(aeat_status, "
                                     "'pending'), annulled, total_amount, issuer_nif, "
                                     "invoice_series, invoice_number, recipient_nif "
                                     "FROM invoices WHERE COALESCE(origin_device_id, '') = '' AND "
                                     "invoice_type NOT LIKE 'SEED%'")
                               .rows) {
      out[row[0].get<std::string>()] = row;
    }
    return out;
  }
  std::map<std::string, json> own_records() const {
    Connection c = facts();
    return records_of(c);
  }
  // The archives the store's splits emptied it into, newest first, as the restore and its carry
  // follow them in the data folder.
  std::vector<fs::path> trail() const {
    const fs::path folder = fs::path(db_).parent_path();
    return follow_archives(db_,
                           [&](const std::string& name) -> std::optional<fs::path> {
                             std::error_code none;
                             if (fs::is_regular_file(folder / name, none)) return folder / name;
                             return std::nullopt;
                           })
        .found;
  }
  // The own records of the store and of the archives on its trail: the facts a split left.
  std::map<std::string, json> standing() const {
    std::map<std::string, json> out = own_records();
    for (const fs::path& archive : trail()) {
      Connection c = Connection::open_read_only(archive.string());
      out.merge(records_of(c));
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
    model_.quotes[id] = Model::Quote{.number = std::to_string(number)};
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
    // An intent of its own: a quote made again under the id of one a restore took away is
    // another payment.
    const std::string intent = "pi_" + std::to_string(id) + "_" + std::to_string(++intents_) + "x";
    p_.budgets->record_stripe_payment(
        id, {{"amount", static_cast<double>(amount) / 100}, {"payment_intent", intent}});
    model_.quotes[id].card = amount;
  }

  void convert(bool killed = false) {
    if (model_.quotes.empty()) return new_quote();
    auto it = model_.quotes.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(steps_.pick(model_.quotes.size())));
    const int64_t id = it->first;
    const std::string mode = steps_.one_of<std::string>({"initial", "final", "full"});
    bill_quote(id, mode, killed);
  }

  void bill_quote(int64_t id, const std::string& mode, bool killed) {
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
        {{"customer_name", "Bar Pepe " + std::to_string(++notes_made_)},
         {"customer_nif", budget_test::CUSTOMER_NIF},
         {"issue_date", "2026-03-15"},
         {"series", "ALB"},
         {"lines", json::array({sales_note_test::note_line("Caja de fruta", 2, "10.00")})}});
    if (saved.value("ok", false) != true) return fault("a note not saved: " + saved.dump());
    const int64_t id = saved.value("id", int64_t{0});
    if (p_.notes->deliver_note(id).value("ok", false) != true) return fault("a note not delivered");
    model_.notes[id] = "";
    model_.note_names[id] = "Bar Pepe " + std::to_string(notes_made_);
    steps_.step("note " + std::to_string(id));
  }

  void invoice_note(bool killed = false) {
    std::vector<int64_t> open;
    for (const auto& [id, invoice] : model_.notes) {
      // A note a split archived is billed no more.
      if (facts()
              .query_one("SELECT 1 FROM sales_notes WHERE id = ? AND customer_name = ?",
                         {id, model_.note_names.at(id)})
              .is_null()) {
        continue;
      }
      if (invoice.empty() || !id_of(invoice)) open.push_back(id);
    }
    if (open.empty() || steps_.pick(4) == 0) return new_note();
    bill_note(open[steps_.pick(open.size())], killed);
  }

  void bill_note(int64_t id, bool killed) {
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
      refusal = issue_typed(std::move(typed));
    };
    run(act, killed);
    forget_withdrawn(hash, whole, added_since(before), refusal);
  }

  // Issues a rectificative typed as the user types one; its refusal, " " for one without words.
  std::string issue_typed(models::Invoice typed) {
    const CreateInvoiceResult made =
        p_.invoices->create_invoice(typed, models::SystemInfo{}, "es", false, false, false);
    if (made.success) return "";
    return made.message.empty() ? " " : made.message;
  }

  // Runs `act`, in a child killed right after a commit when `killed`.
  void run(const std::function<void()>& act, bool killed) {
    if (killed) {
      kill_after_commit(act);
    } else {
      act();
    }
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
    touched_[added[0]] = hash;
    if (!whole) {
      lowered_[added[0]] = hash;
      return;
    }
    for (auto& [id, quote] : model_.quotes) {
      if (quote.billed.contains(hash)) withdrawals_[added[0]] = hash;
    }
  }

  void delete_head(bool killed) {
    // The newest own record of an issuer. The anchor a split leaves is not taken: its delete
    // goes through (it reads as imported, never as accepted), and the next record then opens a
    // chain of its own as the first, away from the archived head the agency holds.
    const std::string issuer = steps_.one_of<std::string>({ISSUER_NIF, OTHER_ISSUER});
    const json head = facts().query_one(
        "SELECT id, hash_value, invoice_series || '-' || invoice_number FROM invoices WHERE "
        "COALESCE(origin_device_id, '') = '' AND issuer_nif = ? AND invoice_type NOT LIKE 'SEED%' "
        "ORDER BY COALESCE(chain_seq, id) DESC LIMIT 1",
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
    if (!refusal.empty()) refused("delete", refusal == "false" ? "" : refusal);
    if (!id_of(hash)) {
      if (held_.contains(hash)) fault("a delete removed a record the agency holds");
      // Its payments went with it, as the user deleted them.
      model_.paid.erase(hash);
    } else {
      // The payments deleted before the refusal or the kill.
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

  // ----- the split -----

  // The archive the store's last split noted; "" before any.
  std::string split_note() const {
    const json note = facts().query_value("SELECT value FROM sync_state WHERE key = ?",
                                          {std::string(SPLIT_ARCHIVE_KEY)});
    return note.is_string() ? note.get<std::string>() : "";
  }

  // A refusal with a code of its own and words that name the act that ends it. (The split's
  // codes have no words in the user's languages yet: its words are its English message.)
  void refused_with_code(const std::string& act, const json& answer, const char* code_key) {
    refused(act, answer.value("error", std::string()));
    if (answer.value(code_key, std::string()).empty()) {
      fault(act + " refused without a code: " + answer.dump());
    }
  }

  // The store split as the size check splits it, the year closed first; each refusal's named
  // act done and the split asked again, until it splits or asks for what the steps cannot do.
  void split(bool killed) {
    const std::chrono::year_month_day today = utils::date_of(utils::now_local());
    const utils::DateTime new_year{static_cast<int>(today.year()) + 1, 1, 2, 10, 0, 0, 0, 3600};
    clock_->set(utils::instant_of(new_year));
    steps_.step(std::string("split") + (killed ? " (killed after a commit)" : ""));
    for (int round = 0; round < 12; ++round) {
      const std::string before = split_note();
      json result;
      const auto act = [&] {
        result = DatabaseManager(db_).check_and_split_if_needed(nullptr, /*force=*/true);
      };
      if (killed) {
        kill_after_commit(act);
        if (split_note() != before) return split_made(before);
        // Refused in the child: asked again here for the refusal.
      }
      act();
      if (result.value("split_performed", false) == true) {
        if (split_note() != result.value("archive_filename", "")) {
          fault("the split's answer names " + result.value("archive_filename", "") +
                ", the store notes " + split_note());
        }
        return split_made(before);
      }
      if (split_note() != before) fault("a refused split noted an archive");
      refused_with_code("split", result, "reason");
      if (!settle(result.value("reason", ""), result)) return;
    }
  }

  void split_made(const std::string& before) {
    ++splits_;
    const std::string archive = split_note();
    steps_.step("   (split into " + archive + ")");
    if (!fs::is_regular_file(fs::path(db_).parent_path() / archive)) {
      fault("the store notes the archive " + archive + " which is not in its folder");
    }
    Connection c = Connection::open_read_only((fs::path(db_).parent_path() / archive).string());
    const json noted = c.query_value("SELECT value FROM sync_state WHERE key = ?",
                                     {std::string(SPLIT_ARCHIVE_KEY)});
    if ((noted.is_string() ? noted.get<std::string>() : "") != before) {
      fault("the archive " + archive + " notes " + noted.dump() + ", the split before was " +
            before);
    }
  }

  // The act a split's refusal names, done for everything it names; false for a refusal whose
  // act the steps have not.
  bool settle(const std::string& reason, const json& refusal) {
    if (reason == "unanswered_records") {
      // The agency answers what waits, accepting it.
      std::vector<StorageService::AeatAnswer> answers;
      for (const auto& [hash, row] : own_records()) {
        if (row[3] != "pending") continue;
        answers.push_back({row[1].get<int64_t>(), "Correcto", std::nullopt, std::nullopt});
        held_.insert(hash);
      }
      steps_.step("   accept " + std::to_string(answers.size()) + " records");
      if (answers.empty()) fault("the split waits for answers to no record");
      return !answers.empty() && p_.store->update_aeat_statuses(answers) > 0;
    }
    if (reason == "amounts_owed") {
      std::vector<int64_t> open;
      p_.store->with_connection([&](Connection& w) { open = amounts_owed::open_invoices(w); });
      for (const int64_t id : open) {
        const std::optional<std::string> hash = hash_of(id);
        const int64_t owed = cents(p_.collections->outstanding("invoice", id)["outstanding"]);
        if (!hash || owed == 0) return false;
        steps_.step("   settle invoice " + std::to_string(id) + " " + std::to_string(owed));
        const json paid =
            p_.payments->record_payment({.source_type = "invoice",
                                         .source_id = id,
                                         .amount = static_cast<double>(owed) / 100,
                                         .method = owed > 0 ? "transfer" : "reversal"});
        if (paid.value("ok", false) != true) {
          refused("settling", paid.value("error", paid.value("message", std::string())));
          return false;
        }
        model_.paid[*hash] += owed;
      }
      return !open.empty();
    }
    if (reason == "quotes_to_bill" || reason == "customer_credit") {
      std::vector<int64_t> quotes;
      if (reason == "customer_credit") {
        p_.store->with_connection(
            [&](Connection& w) { quotes = amounts_owed::quotes_holding_credit(w); });
      } else {
        for (const json& number : refusal.value("documents", json::array())) {
          const json id =
              facts().query_value("SELECT id FROM budgets WHERE budget_number = ?", {number});
          if (!id.is_number_integer())
            return fault("the refusal names quote " + number.dump()), false;
          quotes.push_back(id.get<int64_t>());
        }
      }
      bool billed = false;
      for (const int64_t id : quotes) {
        const json row = facts().query_one(
            "SELECT final_invoice_id, initial_invoice_id FROM budgets WHERE id = ?", {id});
        if (row.is_null() || !row[0].is_null()) continue;
        const auto before = own_records();
        bill_quote(id, row[1].is_null() ? "full" : "final", false);
        billed = billed || own_records().size() > before.size();
      }
      return billed;
    }
    if (reason == "notes_to_bill") {
      for (const json& number : refusal.value("documents", json::array())) {
        const json id = facts().query_value(
            "SELECT id FROM sales_notes WHERE CASE WHEN COALESCE(series, '') = '' THEN note_number "
            "ELSE series || '-' || note_number END = ?",
            {number});
        if (!id.is_number_integer()) return fault("the refusal names note " + number.dump()), false;
        bill_note(id.get<int64_t>(), false);
      }
      return true;
    }
    return false;
  }

  // A rectificative by differences of an invoice a split archived, read from its archive.
  void lower_archived(bool killed) {
    std::vector<std::pair<std::string, json>> among;
    for (const fs::path& archive : trail()) {
      Connection c = Connection::open_read_only(archive.string());
      for (const json& row :
           c.execute("SELECT hash_value, issuer_nif, full_invoice_number, substr(issue_date, 1, "
                     "10), recipient_nif FROM invoices WHERE COALESCE(origin_device_id, '') = '' "
                     "AND invoice_type = 'F1' AND COALESCE(annulled, 0) = 0 AND "
                     "COALESCE(aeat_status, '') != 'Incorrecto'")
               .rows) {
        among.emplace_back(row[0].get<std::string>(), row);
      }
    }
    if (among.empty()) return issue();
    const auto& [hash, row] = among[steps_.pick(among.size())];
    steps_.step("lower archived " + row[2].get<std::string>() +
                (killed ? " (killed after its commit)" : ""));
    model_.plain.erase(hash);
    std::string customer = row[4].is_string() ? row[4].get<std::string>() : "";
    if (corrected_ && customer == CORRECTED_FROM) customer = CORRECTED_TO;
    models::Invoice typed = plain(row[1].get<std::string>(), "R", customer, -5.0);
    typed.invoice_type = "R1";
    typed.original_invoice_number = row[2].get<std::string>();
    typed.original_invoice_date = row[3].get<std::string>();
    typed.rectification_reason = "02";
    const auto before = own_records();
    std::string refusal;
    run([&] { refusal = issue_typed(typed); }, killed);
    forget_withdrawn(hash, false, added_since(before), refusal);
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
    for (const auto& [hash, row] : standing()) copy.records.insert(hash);
    copies_.push_back(std::move(copy));
    steps_.step("copy " + std::to_string(copies_.size() - 1));
  }

  // Whether the copy's store notes the archive `name`, or an archive it notes does.
  bool copy_names(const Copy& copy, const std::string& name) const {
    const fs::path folder = fs::path(db_).parent_path();
    std::set<std::string> noted;
    follow_archives(copy.file, [&](const std::string& archive) -> std::optional<fs::path> {
      noted.insert(archive);
      std::error_code none;
      if (fs::is_regular_file(folder / archive, none)) return folder / archive;
      if (fs::is_regular_file(root() / "away" / archive, none)) return root() / "away" / archive;
      return std::nullopt;
    });
    return noted.contains(name);
  }

  // A copy restored; with `missing` one of the archives its store names is away from the data
  // folder meanwhile, and comes back once the restore is done.
  void restore(bool killed, bool missing = false) {
    if (copies_.empty()) return backup();
    const std::size_t which = steps_.pick(copies_.size());
    const Copy& copy = copies_[which];
    const fs::path folder = fs::path(db_).parent_path();
    fs::path away;
    if (missing) {
      // One of the copy's archives or of the live store's.
      std::vector<fs::path> named =
          follow_archives(copy.file, [&](const std::string& name) -> std::optional<fs::path> {
            std::error_code none;
            if (fs::is_regular_file(folder / name, none)) return folder / name;
            return std::nullopt;
          }).found;
      for (const fs::path& archive : trail()) {
        if (std::find(named.begin(), named.end(), archive) == named.end()) named.push_back(archive);
      }
      if (!named.empty()) away = named[steps_.pick(named.size())];
    }
    steps_.step("restore copy " + std::to_string(which) +
                (away.empty() ? "" : " without " + away.filename().string()) +
                (killed ? " (killed after a commit)" : ""));
    const auto live = standing();
    const Model live_model = model_;
    const json live_signature = signature();
    const fs::path aside = root() / "away";
    if (!away.empty()) {
      fs::create_directories(aside);
      fs::rename(away, aside / away.filename());
    }
    const json asked = describe_database_file(db_, copy.file);
    if (!away.empty() && copy_names(copy, away.filename().string())) {
      // The question names the archive the restore would not bring back.
      const json absent = asked.value("files_missing", json::array());
      if (std::find(absent.begin(), absent.end(), json(away.filename().string())) == absent.end()) {
        fault("the restore's question names no missing " + away.filename().string() + ": " +
              absent.dump());
      }
    }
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
    if (!away.empty()) {
      std::error_code taken;
      if (fs::exists(away, taken)) {
        fault("a restore put back " + away.filename().string() + " though it was missing");
      } else {
        fs::rename(aside / away.filename(), away);
      }
    }
    const auto now = standing();
    bool restored = true;
    if (killed) {
      // Whatever of the live store the copy does not share is gone once it is restored; a carry
      // withheld refuses it.
      restored = signature() != live_signature;
    } else {
      restored = answer.value("success", false);
    }
    if (restored) ++restores_;
    if (!answer.is_object()) answer = json::object();
    if (!restored || !withheld.empty()) {
      if ((answer.value("success", false) == true || restored) && !withheld.empty()) {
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
      auto in_live = live_model.quotes.find(id);
      if (in_live != live_model.quotes.end() && in_live->second.number != quote.number) {
        in_live = live_model.quotes.end();
      }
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
      auto in_live = live_model.notes.find(id);
      if (in_live != live_model.notes.end() &&
          live_model.note_names.at(id) != expected.note_names.at(id)) {
        in_live = live_model.notes.end();
      }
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
    // An invoice of the copy that a record carried back rectifies or annuls is plain no more.
    for (const auto& [record, target] : touched_) {
      if (stands(record)) expected.plain.erase(target);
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
                      {dict.value("stripe_payment_ref", std::string("-")) + "%"});
    if (cents(held) != card) {
      fault(name + "'s card rows add up to " + held.dump() + " of " + std::to_string(card));
    }
  }

  // ----- the checks, from the facts -----

  // The store, or an archive on its trail, as the checks read it.
  struct Place {
    std::string name;
    Connection c;
    std::map<std::string, json> records;
    std::map<int64_t, std::string> hashes;  // invoice id -> fingerprint, anchors aside
  };
  std::vector<Place> places() const {
    std::vector<Place> out;
    const auto add = [&](const std::string& name, Connection c) {
      std::map<std::string, json> records = records_of(c);
      std::map<int64_t, std::string> hashes;
      for (const auto& [hash, row] : records) hashes[row[1].get<int64_t>()] = hash;
      out.push_back({name, std::move(c), std::move(records), std::move(hashes)});
    };
    add("the store", facts());
    for (const fs::path& archive : trail()) {
      add(archive.filename().string(), Connection::open_read_only(archive.string()));
    }
    return out;
  }

  void check() {
    std::vector<Place> at = places();
    Connection& c = at[0].c;
    // Every document in one place: the store or one archive.
    std::map<std::string, json> all;
    for (const Place& place : at) {
      for (const auto& [hash, row] : place.records) {
        if (!all.emplace(hash, row).second) {
          fault(hash.substr(0, 12) + " is stored twice, again in " + place.name);
        }
      }
    }
    // Every record the agency holds stands, in the store or in an archive.
    for (const std::string& hash : held_) {
      if (!all.contains(hash)) fault("a record the agency holds is gone: " + hash.substr(0, 12));
    }
    // Every chain verifies.
    for (const char* issuer : {ISSUER_NIF, OTHER_ISSUER}) {
      if (!p_.invoices->verify_chain_integrity(issuer))
        fault(std::string("the chain of ") + issuer + " does not verify");
    }
    // One number per issuer and folded series, the archived ones among them.
    std::map<std::string, std::string> numbers;
    for (const auto& [hash, row] : all) {
      // An annulment carries the number of the invoice it annuls.
      if (row[2] == "ANUL") continue;
      const std::string key = row[6].get<std::string>() + "|" + folded(row[7].get<std::string>()) +
                              "|" + row[8].get<std::string>();
      if (numbers.contains(key)) fault("the number " + key + " twice");
      numbers[key] = hash;
    }
    // The quotes: their links and billed status from the invoices that stand beside them (an
    // archived quote with its archive's), and the billing.
    for (const auto& [id, quote] : model_.quotes) {
      Place* home = nullptr;
      json row;
      for (Place& place : at) {
        row = place.c.query_one(
            "SELECT status, (SELECT hash_value FROM invoices WHERE id = b.initial_invoice_id), "
            "(SELECT hash_value FROM invoices WHERE id = b.final_invoice_id), initial_invoice_id, "
            "final_invoice_id FROM budgets b WHERE id = ? AND budget_number = ?",
            {id, quote.number});
        if (!row.is_null()) {
          home = &place;
          break;
        }
      }
      if (home == nullptr) {
        fault("quote " + std::to_string(id) + " is gone");
        continue;
      }
      const std::string name = "quote " + std::to_string(id) +
                               (home == &at[0] ? std::string() : " (in " + home->name + ")");
      for (const auto& [slot, column] : {std::pair{"initial", 1}, std::pair{"final", 2}}) {
        const std::string kept = row[column].is_string() ? row[column].get<std::string>() : "";
        const std::string model =
            quote.slots.contains(slot) && home->records.contains(quote.slots.at(slot))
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
      // No quote billed past its total by the invoices the steps made from it, wherever they lie.
      int64_t billed = 0;
      for (const auto& [hash, amount] : quote.billed) {
        const auto found = all.find(hash);
        if (found == all.end() || found->second[4] == 1 || found->second[3] == "Incorrecto") {
          continue;
        }
        bool withdrawn = false;
        for (const auto& [record, target] : withdrawals_) {
          const auto by = all.find(record);
          if (target == hash && by != all.end() && by->second[3] != "Incorrecto") withdrawn = true;
        }
        if (withdrawn) continue;
        billed += amount;
        // Less what its standing rectificatives by differences take off.
        for (const auto& [record, target] : lowered_) {
          const auto by = all.find(record);
          if (target == hash && by != all.end() && by->second[3] != "Incorrecto") {
            billed += cents(by->second[5]);
          }
        }
      }
      if (billed > 121000) fault(name + " billed " + std::to_string(billed) + " of 121000");
      // The card money where a fresh placement puts it.
      if (quote.card > 0 && home == &at[0]) card_misplaced(id, quote.card);
    }
    // The notes: invoiced exactly while a standing invoice beside them names them.
    for (Place& place : at) {
      for (const json& row : place.c
                                 .execute("SELECT id, status, invoice_id, (SELECT hash_value FROM "
                                          "invoices WHERE id = n.invoice_id), customer_name FROM "
                                          "sales_notes n")
                                 .rows) {
        const int64_t id = row[0].get<int64_t>();
        const std::string name =
            "note " + std::to_string(id) + (&place == &at[0] ? "" : " (in " + place.name + ")");
        const bool marked = row[1] == "invoiced" || !row[2].is_null();
        const bool named = row[3].is_string();
        if (marked != named) {
          fault(name + (marked ? " reads invoiced by " + row[2].dump() + " which is not stored"
                               : " names a standing invoice and reads " + row[1].dump()));
        }
        const auto in_model = model_.notes.find(id);
        if (in_model == model_.notes.end() || row[4] != model_.note_names.at(id)) continue;
        const std::string model = place.records.contains(in_model->second) ? in_model->second : "";
        const std::string kept = named ? row[3].get<std::string>() : "";
        if (kept != model) {
          fault(name + " is invoiced by " + (kept.empty() ? "nothing" : kept.substr(0, 12)) +
                ", the steps say " + (model.empty() ? "nothing" : model.substr(0, 12)));
        }
      }
    }
    // The template's history: one row per standing invoice it generated, read in the store or,
    // for what a split archived, in the archive; none naming what is gone.
    for (const auto& [id, invoices] : model_.recurring) {
      std::set<std::string> history;
      for (const json& row : c.execute("SELECT generated_invoice_id FROM recurring_invoice_history "
                                       "WHERE recurring_invoice_id = ?",
                                       {id})
                                 .rows) {
        const int64_t invoice = row[0].get<int64_t>();
        std::string hash;
        for (const Place& place : at) {
          if (const auto found = place.hashes.find(invoice); found != place.hashes.end()) {
            hash = found->second;
            break;
          }
        }
        if (hash.empty()) {
          fault("the template's history names invoice " + std::to_string(invoice) +
                " which is not stored");
          continue;
        }
        if (!history.insert(hash).second) fault("a history row twice");
      }
      std::set<std::string> standing;
      for (const std::string& hash : invoices) {
        if (all.contains(hash)) standing.insert(hash);
      }
      if (history != standing) {
        fault("the template's history holds " + std::to_string(history.size()) +
              " standing invoices, the steps " + std::to_string(standing.size()));
      }
    }
    // What each invoice was paid, in the store or archive that holds it, and what a plain one in
    // the store owes.
    for (Place& place : at) {
      for (const auto& [hash, row] : place.records) {
        if (row[2] != "F1") continue;
        const int64_t id = row[1].get<int64_t>();
        int64_t paid = 0;
        for (const json& payment :
             place.c
                 .execute("SELECT amount, COALESCE(reference, '') FROM payments WHERE source_type "
                          "= 'invoice' AND source_id = ?",
                          {id})
                 .rows) {
          if (!payment[1].get<std::string>().starts_with("pi_")) paid += cents(payment[0]);
        }
        const int64_t model = model_.paid.contains(hash) ? model_.paid.at(hash) : 0;
        const std::string number = row[7].get<std::string>() + "-" + row[8].get<std::string>() +
                                   (&place == &at[0] ? "" : " (in " + place.name + ")");
        if (paid != model) {
          fault(number + " holds payments of " + std::to_string(paid) + ", the steps paid " +
                std::to_string(model));
        }
        if (&place == &at[0] && model_.plain.contains(hash) && row[3] != "Incorrecto") {
          const int64_t owed = cents(p_.collections->outstanding("invoice", id)["outstanding"]);
          if (owed != cents(row[5]) - model) {
            fault(number + " owes " + std::to_string(owed) + ", total less paid is " +
                  std::to_string(cents(row[5]) - model));
          }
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
  std::map<std::string, std::string> touched_;      // record -> the invoice it rectifies or annuls
  std::vector<Copy> copies_;
  bool corrected_ = false;
  int64_t quotes_made_ = 0;
  int64_t intents_ = 0;
  int64_t notes_made_ = 0;
  int64_t template_ = 0;
  int step_ = 0;
  int kills_ = 0;
  int restores_ = 0;
  int splits_ = 0;
  std::string faults_;
};

class DerivedStateSequence : public DerivedState, public ::testing::WithParamInterface<int> {
 protected:
  // The acts of the sequence, by the number drawn.
  void act(uint64_t which, bool killed) {
    switch (which) {
      case 0:
        return issue();
      case 1:
        return new_quote();
      case 2:
        return pay_quote();
      case 3:
      case 4:
        return convert(killed);
      case 5:
        return invoice_note(killed);
      case 6:
        return generate(killed);
      case 7:
        return pay(killed);
      case 8:
      case 9:
        return answer(killed);
      case 10:
        return rectify(killed);
      case 11:
        return annul(killed);
      case 12:
        return delete_head(killed);
      case 13:
        return correct_customer();
      case 14:
        return backup();
      case 15:
        return restore(killed);
      case 16:
      case 17:
        return split(killed);
      case 18:
        return restore(killed, /*missing=*/true);
      default:
        return lower_archived(killed);
    }
  }

  // `steps` acts drawn among the first `acts`, each record made at a moment of its own, and the
  // checks after each.
  void run_steps(int steps, uint64_t acts) {
    steps_.seed(GetParam());
    for (step_ = 0; step_ < steps; ++step_) {
      clock_->advance(std::chrono::seconds(61));
      const bool killed = steps_.pick(5) == 0;
      act(steps_.pick(acts), killed);
      check();
      if (!faults_.empty()) break;
    }
    EXPECT_EQ(faults_, "") << steps_.history();
    std::printf("seed %d: %d steps, %d kills, %zu copies, %d restores, %d splits\n", GetParam(),
                step_, kills_, copies_.size(), restores_, splits_);
  }
};

TEST_P(DerivedStateSequence, WhatFollowsFromTheFactsStaysWithThemOnEveryRoad) { run_steps(70, 16); }

// The same through archive splits of closed years: splits with documents still to bill, paid
// partly, card money on quotes, templates that generated into the year and notes invoiced across
// its end, each refusal's act done and the split asked again; copies taken before and after a
// split restored, one while an archive its store names is away; deletes and rectificatives of
// archived invoices after a split; and kills right after each commit of the split and the
// restore. The archives on the store's trail are among the facts checked.
class DerivedStateSplitSequence : public DerivedStateSequence {
 protected:
  void SetUp() override {
    DerivedStateSequence::SetUp();
    send_to_agency();
  }
};

TEST_P(DerivedStateSplitSequence, WhatFollowsFromTheFactsStaysWithThemThroughSplits) {
  run_steps(60, 20);
}

// A store sending its records to the agency.
class SentDerivedState : public DerivedState {
 protected:
  void SetUp() override {
    DerivedState::SetUp();
    send_to_agency();
  }
  // Every record answered and accepted, every invoice settled.
  void close_books() {
    settle("unanswered_records", json::object());
    settle("amounts_owed", json::object());
  }
  std::string split_now() {
    const json split = DatabaseManager(db_).check_and_split_if_needed(nullptr, /*force=*/true);
    EXPECT_EQ(split["split_performed"], true) << split;
    return split.value("archive_filename", "");
  }
};

// A copy from before a split restored over the split store: the records the agency accepted
// since the copy come back from the split's archive with what follows from them there, their
// payments, the quote's link and status, the note's invoiced mark and the template's period.
// The control: the same records carried back from the live store, no split between.
TEST_F(SentDerivedState, ARestoreCarriesArchivedRecordsWithWhatFollowsFromThem) {
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "carried from the archive" : "carried from the live store");
    new_quote();
    const int64_t quote = model_.quotes.rbegin()->first;
    new_note();
    const int64_t note = model_.notes.rbegin()->first;
    generate();
    copies_.clear();
    backup();
    bill_quote(quote, "full", false);
    bill_note(note, false);
    generate();
    close_books();
    ASSERT_EQ(faults_, "");
    if (split) split_now();
    restore(false);
    check();
    EXPECT_EQ(faults_, "") << steps_.history();
    EXPECT_EQ(facts().query_value("SELECT status FROM budgets WHERE id = ?", {quote}), "converted");
    faults_.clear();
  }
}

// A copy restored over a split store whose archive is away from the data folder. A copy that
// does not reach the anchor standing for what the archive holds is refused, naming the archive
// and the act that ends the refusal, and changes nothing; a copy holding the archived record as
// never answered reaches the anchor, and the restore holds that record in flight, never deleted,
// until the queue asks the agency again. The controls: the archive in place, where the restore
// carries the record back from it, or finds it answered there.
TEST_F(SentDerivedState, ARestoreWithoutTheLiveStoresArchiveKeepsWhatTheAgencyHolds) {
  struct Case {
    const char* name;
    bool copy_holds_record;
    bool missing;
  };
  const Case cases[] = {
      {"a copy holding the record unanswered, the archive away", true, true},
      {"a copy holding the record unanswered, the archive in place", true, false},
      {"a copy from before the record, the archive in place", false, false},
      {"a copy from before the record, the archive away", false, true},
  };
  // In this order each copy's chain begins where the live store's does: a copy whose chain
  // begins at an anchor the live chain lacks is refused as well while the archive is away.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copies_.clear();
    if (!c.copy_holds_record) backup();
    const auto before_issue = own_records();
    issue();
    const std::vector<std::string> issued = added_since(before_issue);
    ASSERT_EQ(issued.size(), 1U);
    if (c.copy_holds_record) backup();
    close_books();
    const std::string archive = split_now();
    ASSERT_FALSE(archive.empty());
    const fs::path in_folder = fs::path(db_).parent_path() / archive;
    const fs::path away = root() / archive;
    if (c.missing) fs::rename(in_folder, away);
    const json before = signature();
    const json asked = describe_database_file(db_, copies_[0].file);
    const std::string withheld = asked["carried_back"].value("withheld", "");
    const json answer =
        restore_database_file(db_, copies_[0].file, asked.value("confirmation", ""));
    if (c.missing) fs::rename(away, in_folder);
    const bool refused = c.missing && !c.copy_holds_record;
    EXPECT_EQ(answer.value("success", false), !refused) << answer;
    if (refused) {
      EXPECT_NE(withheld.find(archive), std::string::npos) << withheld;
      EXPECT_NE(withheld.find("put it back"), std::string::npos) << withheld;
      EXPECT_EQ(signature(), before);
      continue;
    }
    const std::optional<int64_t> id = id_of(issued[0]);
    ASSERT_TRUE(id) << "the record stands";
    if (c.copy_holds_record) {
      EXPECT_EQ(
          facts().query_value("SELECT COUNT(*) FROM aeat_in_flight WHERE invoice_id = ?", {*id}),
          1);
      EXPECT_ANY_THROW(p_.invoices->delete_invoice(*id));
      // Answered again, and settled for the next case.
      p_.store->update_aeat_statuses({{*id, "Correcto", std::nullopt, std::nullopt}});
    }
  }
}

// A copy holding a delivery note restored after the invoice of another note under the same id
// and number (both handed out again after a restore of an older copy) went to the agency: the
// invoice comes back, and the copy's note stays to invoice. The control: the copy's own note
// invoiced, which comes back invoiced.
TEST_F(SentDerivedState, ARestoreMarksInvoicedOnlyTheNoteItsInvoiceInvoiced) {
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "another note under the id" : "the copy's own note");
    copies_.clear();
    backup();
    new_note();
    const int64_t note = model_.notes.rbegin()->first;
    backup();
    if (another) {
      const json asked = describe_database_file(db_, copies_[0].file);
      ASSERT_EQ(restore_database_file(db_, copies_[0].file, asked.value("confirmation", ""))
                    .value("success", false),
                true);
      clock_->advance(std::chrono::seconds(61));
      new_note();
      ASSERT_EQ(model_.notes.rbegin()->first, note) << "the id handed out again";
    }
    bill_note(note, false);
    close_books();
    const json asked = describe_database_file(db_, copies_[1].file);
    const json answer =
        restore_database_file(db_, copies_[1].file, asked.value("confirmation", ""));
    ASSERT_EQ(answer.value("success", false), true) << answer;
    EXPECT_EQ(facts().query_value("SELECT status FROM sales_notes WHERE id = ?", {note}),
              another ? "delivered" : "invoiced");
  }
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
INSTANTIATE_TEST_SUITE_P(Seeds, DerivedStateSplitSequence, ::testing::Range(1, 9));

}  // namespace
}  // namespace qv::services
