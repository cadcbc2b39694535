#include "services/collections/reminder_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "collections_fixture.h"
#include "config/app_data.h"
#include "services/collections/reminder_scheduler.h"
#include "services/mail/email_service.h"
#include "services/mail/smtp_stand_in.h"

namespace qv::services {
namespace {

using testing::CollectionsTest;
using testing::InvoiceShape;
using namespace std::chrono;

// The same date as in days_before and in the today hook. The three must change together, or the
// expected day counts no longer hold.
constexpr const char* TODAY = "2026-03-10";

// Goes through sys_days so that month ends come out right: 40 days gives 2026-01-29 and 12 gives
// 2026-02-26. A negative count yields a future date, so -3 is 2026-03-13.
std::string days_before(int days) {
  return utils::format_iso_date(year_month_day(sys_days(2026y / 3 / 10) - std::chrono::days(days)));
}

// The hooks read the fixture's members at call time, so a test can change settings or the sender's
// answer between two runs of the same service.
class RemindersTest : public CollectionsTest {
 protected:
  void SetUp() override {
    CollectionsTest::SetUp();
    // Only the switch is stored. Offsets and the cap stay unset, so tests that don't set them work
    // with the defaults 3, 15, 30 and 50.
    stored_ = {{"reminders_enabled", true}};
    reminders_ = make_service(fake_sender());
  }
  void TearDown() override {
    // Dropped before the base teardown, because the service holds the fixture's store and
    // collections without owning them.
    reminders_.reset();
    CollectionsTest::TearDown();
  }

  // Records the message first and decides the outcome afterwards, so sent_ also holds messages
  // whose send was reported as failed. With no on_send_ set, every send succeeds.
  ReminderSender fake_sender() {
    return [this](const std::string& to, const std::string& subject, const std::string& body,
                  const std::vector<std::string>& attachments) -> std::pair<bool, std::string> {
      sent_.push_back(
          {{"to", to}, {"subject", subject}, {"body", body}, {"attachments", attachments}});
      if (on_send_) return on_send_(to);
      return {true, "Email sent to " + to};
    };
  }
  // Builds a service over the fixture's store, so several services in one test see the same
  // invoices, log and last-run mark. A null sender stands for mail that isn't configured.
  std::shared_ptr<ReminderService> make_service(ReminderSender sender) {
    ReminderService::Hooks hooks;
    hooks.settings_provider = [this] { return stored_; };
    hooks.sender = std::move(sender);
    hooks.on_event = [this](const std::string& channel, const json& payload) {
      events_.push_back({{"channel", channel}, {"payload", payload}});
    };
    hooks.today = [] { return 2026y / 3 / 10; };
    // The empty deleters here and below keep the shared pointers from deleting objects that the
    // fixture owns.
    auto owned = std::shared_ptr<const CollectionService>(&collections(), [](const auto*) {});
    return std::make_shared<ReminderService>(
        std::shared_ptr<StorageService>(&store(), [](auto*) {}), owned, std::move(hooks));
  }
  // Saves an invoice due that many days before TODAY and returns its id. Due date, number and
  // issue date in the given shape are overwritten, while its other fields are kept. The early
  // issue date stays before the due date even at 40 days overdue.
  int64_t overdue(int days, const std::string& number, InvoiceShape shape = {}) {
    shape.due = days_before(days);
    shape.number = number;
    shape.issue = "2026-01-01";
    return invoice(shape);
  }
  ReminderService& reminders() { return *reminders_; }

  json stored_;
  std::vector<json> sent_;
  // Optional override of the sender's answer, given the recipient. It may also act in the middle
  // of a run, for instance by calling the service again or dropping a table.
  std::function<std::pair<bool, std::string>(const std::string&)> on_send_;
  std::shared_ptr<ReminderService> reminders_;
};

TEST_F(RemindersTest, TheHighestOffsetReachedIsDueOnceAndAFailedOneThreeTimes) {
  struct Case {
    int days;
    std::vector<std::pair<int, bool>> log;  // (offset, delivered) attempts already logged
    json offset;                            // the due offset, null for nothing due
    int attempts = 0;
  };
  // Failures count per offset, and three close it. At 16 days, three failures on offset 3 don't
  // matter because 15 is now the highest reached. At 20 days with 15 delivered nothing is due: the
  // lower offset 3 is never fallen back to, even though it was not sent.
  const std::vector<Case> cases = {
      {2, {}, nullptr},
      {0, {}, nullptr},
      {-5, {}, nullptr},
      {3, {}, 3},
      {5, {}, 3},
      {5, {{3, false}}, 3, 1},
      {5, {{3, false}, {3, false}}, 3, 2},
      {5, {{3, false}, {3, false}, {3, false}}, nullptr},
      {16, {{3, false}, {3, false}, {3, false}}, 15},
      {16, {{3, true}}, 15},
      {20, {{15, true}}, nullptr},
      {30, {{15, true}}, 30},
      {40, {}, 30},
      {40, {{30, true}}, nullptr},
      {40, {{30, false}, {30, true}}, nullptr},  // a delivered retry closes the offset
  };
  int n = 0;
  for (const Case& c : cases) {
    const int64_t id = overdue(c.days, std::to_string(++n));
    for (const auto& [offset, ok] : c.log) {
      reminders().log_store().record_auto(id, offset, "x@example.org", ok, ok ? "" : "down");
    }
    json found = nullptr;
    // Invoices of earlier cases stay in the store and may be due as well, so the item is looked up
    // by id instead of by position.
    for (const json& item : reminders().due_reminders(TODAY)) {
      if (item["invoice_id"] == id) found = item;
    }
    if (c.offset.is_null()) {
      EXPECT_TRUE(found.is_null()) << c.days << " " << found;
      continue;
    }
    ASSERT_FALSE(found.is_null()) << c.days;
    EXPECT_EQ(found["offset_day"], c.offset) << c.days;
    EXPECT_EQ(found["attempts"], c.attempts) << c.days;
    EXPECT_EQ(found["days_overdue"], c.days);
  }
  // Manual reminders change nothing in the list.
  const size_t before = reminders().due_reminders(TODAY).size();
  reminders().log_store().record_manual(1, 3, "x@example.org", true);
  EXPECT_EQ(reminders().due_reminders(TODAY).size(), before);
}

TEST_F(RemindersTest, TheDueListSkipsDebitsRectifiedAndAddressless) {
  const int64_t listed = overdue(40, "1");
  overdue(40, "2", {.payment_type = "04"});
  overdue(40, "3");
  // Corrects invoice A-3 through its series and number, which takes that invoice off the list.
  models::Invoice rectificative = invoice_of({.number = "R1", .type = "R1"});
  rectificative.original_invoice_series = "A";
  rectificative.original_invoice_number = "3";
  store().save_invoice(rectificative, "H-R1");
  // Shares the number 3 with the rectified invoice but has another issuer, so it must stay listed:
  // the match has to include the issuer's tax id.
  const int64_t other_issuer = overdue(40, "3", {.issuer_nif = "B99999999"});
  // This and the next two have addresses that can't be used. They are left out of the items but
  // counted, which gives the 3 in no_email.
  overdue(40, "4", {.email = "a,b@c.d"});
  overdue(40, "5", {.email = "sin-punto@dominio"});
  overdue(40, "6", {.email = ""});
  const ReminderService::DueList due = reminders().scan(2026y / 3 / 10);
  std::vector<int64_t> ids;
  for (const auto& item : due.items) ids.push_back(item.item["invoice_id"].get<int64_t>());
  EXPECT_EQ(ids, (std::vector<int64_t>{listed, other_issuer}));
  EXPECT_EQ(due.no_email, 3);
  // Compares the whole item, so an added or renamed field fails here. At 40 days overdue the
  // highest offset reached is 30.
  EXPECT_EQ(due.items[0].item, json({{"invoice_id", listed},
                                     {"number", "A-1"},
                                     {"customer", "Cliente"},
                                     {"to_email", "cliente@example.org"},
                                     {"amount", 100.0},
                                     {"due_date", days_before(40)},
                                     {"days_overdue", 40},
                                     {"offset_day", 30},
                                     {"attempts", 0}}));
}

TEST_F(RemindersTest, SettingsAreCleanedOnEveryRead) {
  struct Case {
    json stored;
    json expected;
  };
  // The number 0 falls back to the default of 50, while the text "0" and negative numbers are
  // raised to 1. Fractions are cut, so 12.9 gives 12. Offsets may be split by commas or
  // semicolons; they come back sorted, without duplicates, and without 400 or x. The text "no"
  // reads as enabled.
  const std::vector<Case> cases = {
      {json::object(),
       {{"enabled", false}, {"offsets", {3, 15, 30}}, {"note", ""}, {"max_per_run", 50}}},
      {{{"reminder_max_per_run", 0}}, {{"max_per_run", 50}}},
      {{{"reminder_max_per_run", "0"}}, {{"max_per_run", 1}}},
      {{{"reminder_max_per_run", -5}}, {{"max_per_run", 1}}},
      {{{"reminder_max_per_run", 12.9}}, {{"max_per_run", 12}}},
      {{{"reminder_max_per_run", 900}}, {{"max_per_run", 900}}},
      {{{"reminder_max_per_run", "muchos"}}, {{"max_per_run", 50}}},
      {{{"reminders_enabled", "no"}}, {{"enabled", true}}},
      {{{"reminder_offsets", "30;3, 15,3,400,x"}}, {{"offsets", {3, 15, 30}}}},
      {{{"reminder_note", "  hola  "}}, {{"note", "hola"}}},
  };
  for (const Case& c : cases) {
    stored_ = c.stored;
    json expected = {
        {"enabled", false}, {"offsets", {3, 15, 30}}, {"note", ""}, {"max_per_run", 50}};
    // Each case lists only the settings that differ, laid over the defaults.
    expected.update(c.expected);
    EXPECT_EQ(reminders().settings(), expected) << c.stored;
  }
  stored_ = {{"reminders_enabled", false}};
  EXPECT_EQ(reminders().gate(), "disabled");
  // Passing false leaves out the check of the enabled switch but still tests for a sender, as the
  // next line shows.
  EXPECT_EQ(reminders().gate(false), "");
  EXPECT_EQ(make_service(nullptr)->gate(false), "smtp");
  EXPECT_EQ(reminders().status(), json({{"last_run", ""}, {"smtp_ready", true}}));
}

TEST_F(RemindersTest, ARunSendsUpToItsCapAndStopsAtAServerFailure) {
  for (int i = 1; i <= 60; ++i) overdue(40, std::to_string(i));
  stored_["reminder_max_per_run"] = 50;
  const json capped = reminders().run(false, TODAY);
  EXPECT_EQ(capped, json({{"ok", true},
                          {"sent", 50},
                          {"failed", 0},
                          {"deferred", 10},
                          {"no_email", 0},
                          {"error", ""}}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], json({{"channel", "reminders:sent"},
                              {"payload", {{"sent", 50}, {"failed", 0}, {"error", ""}}}}));
  // The mark starts with the day passed to run. It doesn't hold back run itself, since the calls
  // below send again on the same day.
  EXPECT_EQ(store().get_sync_state("reminders:last_run").substr(0, 11), "2026-03-10 ");

  // The next ten: the third refused by the recipient's server goes on, the fifth stops.
  int calls = 0;
  // Of the ten left, calls 1, 2 and 4 succeed, 3 and 5 fail, and five are never tried. Only the
  // failure that stops the run is reported in error; the refused recipient just adds to failed.
  on_send_ = [&](const std::string& to) -> std::pair<bool, std::string> {
    ++calls;
    if (calls == 3) return {false, "Recipient refused: 550 no such user"};
    if (calls == 5) return {false, "Authentication failed: 535"};
    return {true, "Email sent to " + to};
  };
  EXPECT_EQ(reminders().run(false, TODAY), json({{"ok", true},
                                                 {"sent", 3},
                                                 {"failed", 2},
                                                 {"deferred", 5},
                                                 {"no_email", 0},
                                                 {"error", "Authentication failed: 535"}}));

  // A run while one is sending answers busy; the shutdown flag defers the rest.
  on_send_ = [&](const std::string& to) -> std::pair<bool, std::string> {
    // This nested call comes from the same thread, so the service has to answer at once; waiting
    // for the outer run to finish would never end.
    EXPECT_EQ(reminders().run(false, TODAY), json({{"ok", true}, {"skipped", "busy"}}));
    return {true, "Email sent to " + to};
  };
  bool stop = false;
  // The init capture copies the previous callback before on_send_ is replaced. Calling on_send_ by
  // reference instead would make the new callback call itself without end.
  on_send_ = [&, busy = on_send_](const std::string& to) {
    stop = true;
    return busy(to);
  };
  // The flag turns true during the first send. That message is still completed and counted, and
  // the run stops before the next one: 7 due, 1 sent, 6 deferred.
  const json stopped = reminders().run(false, TODAY, [&] { return stop; });
  EXPECT_EQ(stopped["sent"], 1);
  // Due again: the five deferred and the two failed ones; one went out before the stop.
  EXPECT_EQ(stopped["deferred"], 6);
}

TEST_F(RemindersTest, AFailedLogWriteStopsTheRunAndTheItemStaysDue) {
  overdue(40, "1");
  overdue(40, "2");
  on_send_ = [&](const std::string& to) -> std::pair<bool, std::string> {
    // The table disappears after the due list was read and before the attempt is logged, so the
    // send succeeds but can't be recorded.
    exec("DROP TABLE payment_reminders");
    return {true, "Email sent to " + to};
  };
  const json result = reminders().run(false, TODAY);
  EXPECT_EQ(result["sent"], 0);
  EXPECT_EQ(result["failed"], 0);
  // The unlogged message counts as deferred together with the one never tried, because without a
  // log row its offset is still open.
  EXPECT_EQ(result["deferred"], 2);
  EXPECT_NE(result["error"].get<std::string>().find("payment_reminders"), std::string::npos);
  EXPECT_TRUE(events_.empty());
  EXPECT_THROW(reminders().run(false, TODAY), std::exception);  // the due list is unreadable now
}

TEST_F(RemindersTest, ADryRunOrANothingDueRunTouchesNothing) {
  overdue(40, "1");
  const auto no_mail = make_service(nullptr);
  // A preview works without a sender; the real run two lines below is refused for lack of one.
  const json preview = no_mail->run(true, TODAY);
  EXPECT_EQ(preview["dry_run"], true);
  EXPECT_EQ(preview["due"].size(), 1u);
  EXPECT_EQ(no_mail->run(false, TODAY), json({{"ok", false}, {"reason", "smtp_not_configured"}}));
  EXPECT_EQ(store().get_sync_state("reminders:last_run"), "");
  // On that day the invoice is still 28 days from its due date, so nothing is due. The run counts
  // as done all the same and sets the mark, using the day passed in and not the one from the today
  // hook, but sends no event.
  EXPECT_EQ(reminders().run(false, "2026-01-01"), json({{"ok", true},
                                                        {"sent", 0},
                                                        {"failed", 0},
                                                        {"deferred", 0},
                                                        {"no_email", 0},
                                                        {"error", ""}}));
  EXPECT_EQ(store().get_sync_state("reminders:last_run").substr(0, 10), "2026-01-01");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(RemindersTest, AManualReminderAnswersItsReasonInOrder) {
  const int64_t owed = overdue(12, "1");
  const int64_t ticket = overdue(12, "2", {.type = "F2"});
  const int64_t annulled = overdue(12, "3");
  exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {annulled});
  const int64_t mirrored = overdue(12, "4");
  mirror("invoices", mirrored);
  const int64_t settled = overdue(12, "5");
  apply(settled, 100);
  const int64_t not_due = overdue(-3, "6");
  const int64_t no_address = overdue(12, "7", {.email = ""});
  struct Case {
    json id;
    std::string typed;
    json expected;
  };
  // A typed address is trimmed and takes precedence over the invoice's own. A blank one falls back
  // to the invoice, while an invalid one is refused without falling back. An invoice that isn't
  // due yet can still be reminded by hand.
  const std::vector<Case> cases = {
      {999, "", {{"ok", false}, {"reason", "not_found"}}},
      {mirrored, "", {{"ok", false}, {"reason", "mirrored"}}},
      {ticket, "", {{"ok", false}, {"reason", "not_eligible"}}},
      {annulled, "", {{"ok", false}, {"reason", "not_eligible"}}},
      {settled, "", {{"ok", false}, {"reason", "nothing_due"}}},
      {owed, "sin-punto@dominio", {{"ok", false}, {"reason", "no_email"}}},
      {owed, "dos espacios@x.es", {{"ok", false}, {"reason", "no_email"}}},
      {no_address, "", {{"ok", false}, {"reason", "no_email"}}},
      {owed, "  ", {{"ok", true}, {"to_email", "cliente@example.org"}}},
      {owed, " otro@example.org ", {{"ok", true}, {"to_email", "otro@example.org"}}},
      {not_due, "", {{"ok", true}, {"to_email", "cliente@example.org"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reminders().send_manual(c.id, c.typed, TODAY), c.expected) << c.id << " " << c.typed;
  }
  const json log = reminders().log(owed);
  // Four of the cases use this invoice, but the two with a bad address leave no log row.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["offset_day"], 12);
  EXPECT_EQ(log[0]["kind"], "manual");
  // A manual reminder logs the days overdue as its offset, and the -3 of an invoice not yet due is
  // stored as 0.
  EXPECT_EQ(reminders().log(not_due)[0]["offset_day"], 0);
  EXPECT_EQ(events_.back()["payload"],
            json({{"sent", 1}, {"failed", 0}, {"error", ""}, {"manual", true}}));

  on_send_ = [](const std::string&) -> std::pair<bool, std::string> {
    return {false, "SMTP error: 451"};
  };
  const size_t events = events_.size();
  EXPECT_EQ(reminders().send_manual(owed, "", TODAY),
            json({{"ok", false}, {"reason", "send_failed"}, {"error", "SMTP error: 451"}}));
  // The newest entry comes first, so this is the failed attempt. It's logged, but raises no event.
  EXPECT_EQ(reminders().log(owed)[0]["ok"], false);
  EXPECT_EQ(events_.size(), events);
  EXPECT_EQ(make_service(nullptr)->send_manual(owed, "", TODAY)["reason"], "smtp_not_configured");
}

// A reminder of an invoice credited in part asks for what it owes as a document.
TEST_F(RemindersTest, AManualReminderAsksForWhatTheDocumentOwes) {
  // The credit is a negative amount: 100.00 with -40.00 credited leaves 60.00 to ask for. Without
  // a value no rectificative is created.
  const struct {
    const char* name;
    std::optional<double> credited;
    const char* amount;
  } cases[] = {{"no rectificative", std::nullopt, "100.00"}, {"credited in part", -40.0, "60.00"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = "00000" + std::to_string(++n);
    const int64_t id = overdue(12, number);
    if (c.credited) rectificative(number, *c.credited, number);
    ASSERT_EQ(reminders().send_manual(id, "", TODAY)["ok"], true);
    const std::string body = sent_.back()["body"].get<std::string>();
    EXPECT_NE(body.find(std::string("importe pendiente de ") + c.amount), std::string::npos)
        << body;
  }
}

TEST_F(RemindersTest, TheMessageFollowsLanguageLocaleAndNote) {
  // The amount asked for is total less paid, 100 - 20 = 80.00. Five days past due selects the
  // wording for a date already gone.
  const json row = {{"db_id", 1},
                    {"full_invoice_number", "A-7"},
                    {"total_amount", 100.0},
                    {"paid", 20.0},
                    {"due_date", days_before(5)},
                    {"recipient", {{"name", "Ana"}}},
                    {"issuer", {{"name", "Emisor SL"}}},
                    {"payment_type", "02"}};
  const auto [subject, body] = reminders().compose(row, TODAY);
  EXPECT_EQ(subject, "Recordatorio: factura A-7 pendiente de pago");
  EXPECT_EQ(
      body,
      "Estimado/a Ana,\n\nLe recordamos que la factura A-7, con un importe pendiente de 80.00 "
      "€, venció el 05/03/2026 y sigue pendiente de pago.\n\nSi ya ha realizado el pago, no "
      "tenga en cuenta este mensaje.\n\nSaludos cordiales.\nEmisor SL");
  // Takes the fallbacks: no recipient name gives the generic greeting, no issuer name leaves out
  // the signature line, and a due date of today selects the wording for an invoice falling due.
  // Currency and number format follow the issuer.
  json plain = row;
  plain["recipient"] = json::object();
  plain["due_date"] = TODAY;
  plain["issuer"] = {{"country_code", "GBR"}, {"currency", "GBP"}};
  plain["total_amount"] = 1234.5;
  plain["paid"] = 0;
  ReminderService::Hooks hooks;
  auto french = [&](json stored) {
    hooks.settings_provider = [stored] { return stored; };
    hooks.language_provider = [] { return "fr"; };
    return ReminderService(
               std::shared_ptr<StorageService>(&store(), [](auto*) {}),
               std::shared_ptr<const CollectionService>(&collections(), [](const auto*) {}), hooks)
        .compose(plain, TODAY)
        .second;
  };
  EXPECT_EQ(
      french(json::object()),
      "Bonjour cher client,\n\nNous vous rappelons que la facture A-7, d'un montant restant dû de "
      "£1,234.50, arrive à échéance le 10/03/2026.\n\nSi vous avez déjà effectué le paiement, "
      "merci de "
      "ne pas tenir compte de ce message.\n\nCordialement.");
  // A note replaces the standard paragraph after the greeting. Its {amount} is the bare 1234.50,
  // without symbol or thousands separator, and an unknown placeholder or a lone brace stays as
  // written. rfind from position 0 equals 0 only if the text starts with the prefix.
  EXPECT_EQ(french({{"reminder_note", "Faltan {amount} desde hace {days} días {otro} {"}})
                .rfind("Bonjour cher client,\n\nFaltan 1234.50 desde hace 0 días {otro} {\n\n", 0),
            0u);
}

TEST_F(RemindersTest, RealMailCarriesThePdfAndTheServerDecidesWhatFollows) {
  namespace mail = smtp_testing;
  const std::filesystem::path pdf =
      std::filesystem::path(config::get_data_subdir("invoices")) / "Factura_A-7.pdf";
  qv::testing::write_file(pdf, "%PDF-1.4\n% reminder test\n");
  overdue(40, "7", {.pdf_path = pdf.string()});
  auto sender_for = [](int port, const std::string& password) -> ReminderSender {
    // Port and password are captured by value because the returned sender outlives this call's
    // parameters.
    return [port, password](const std::string& to, const std::string& subject,
                            const std::string& body, const std::vector<std::string>& attachments) {
      SMTPConfig config;
      config.host = "127.0.0.1";
      config.port = port;
      config.user = mail::USER;
      config.password = password;
      const MailResult result =
          EmailService(config, mail::pki().ca.string()).send_text(to, subject, body, attachments);
      return std::pair<bool, std::string>{result.ok, result.message};
    };
  };
  {
    mail::SmtpStandIn server("starttls");
    auto service = make_service(sender_for(server.port(), mail::PASSWORD));
    EXPECT_EQ(service->run(false, TODAY)["sent"], 1);
    ASSERT_EQ(server.received(), 1);
    const json parsed = mail::parse_with_python(server.spool() / "1.eml");
    EXPECT_EQ(parsed["subject"], "Recordatorio: factura A-7 pendiente de pago");
    EXPECT_EQ(parsed["to"], "cliente@example.org");
    ASSERT_EQ(parsed["parts"].size(), 2u);
    EXPECT_EQ(parsed["parts"][1]["filename"], "Factura_A-7.pdf");
    EXPECT_EQ(parsed["parts"][0]["payload"].get<std::string>().rfind("Estimado/a Cliente,", 0), 0u);
    // Clearing the mark shows that the logged delivery, not the last-run date, keeps the message
    // from going out twice.
    store().set_sync_state("reminders:last_run", "");
    EXPECT_EQ(service->run(false, TODAY)["sent"], 0);  // the offset was delivered
    EXPECT_EQ(server.received(), 1);
  }
  for (int i = 8; i <= 10; ++i) overdue(40, std::to_string(i));
  {
    mail::SmtpStandIn server("starttls");
    const json stopped = make_service(sender_for(server.port(), "wrong"))->run(false, TODAY);
    // A rejected login would fail for every recipient, so the first failure ends the run and the
    // other two wait. The mark is set even so.
    EXPECT_EQ(stopped["failed"], 1);
    EXPECT_EQ(stopped["deferred"], 2);
    EXPECT_EQ(stopped["error"].get<std::string>().rfind("Authentication failed: ", 0), 0u);
    EXPECT_EQ(store().get_sync_state("reminders:last_run").substr(0, 10), TODAY);
  }
  {
    mail::SmtpStandIn server("rcpt-550");
    // Here the server refuses each recipient, which doesn't stop the run: all three are tried and
    // error stays empty. The invoice that failed above is due again, as it has only one attempt.
    const json refused = make_service(sender_for(server.port(), mail::PASSWORD))->run(false, TODAY);
    EXPECT_EQ(refused["failed"], 3);
    EXPECT_EQ(refused["deferred"], 0);
    EXPECT_EQ(refused["error"], "");
  }
}

TEST_F(RemindersTest, TheSchedulerRunsOnceADayFromNine) {
  overdue(40, "1");
  utils::DateTime now{2026, 3, 10, 8, 59, 0};
  // The clock is read through a reference to now, so changing now moves the scheduler's time.
  ReminderScheduler scheduler(reminders_, std::nullopt, 3600, [&] { return now; });
  EXPECT_EQ(scheduler.trigger_tick(), json({{"ok", true}, {"skipped", "early"}}));
  now.minute = 0;
  now.hour = 9;
  EXPECT_EQ(scheduler.trigger_tick()["sent"], 1);
  EXPECT_EQ(scheduler.trigger_tick(), json({{"ok", true}, {"skipped", "done"}}));
  // A new day lifts the "done" answer, so the switch and the sender are checked again.
  now.day = 11;
  stored_["reminders_enabled"] = false;
  EXPECT_EQ(scheduler.trigger_tick(), json({{"ok", true}, {"skipped", "disabled"}}));
  stored_["reminders_enabled"] = true;
  ReminderScheduler no_mail(make_service(nullptr), std::nullopt, 3600, [&] { return now; });
  EXPECT_EQ(no_mail.trigger_tick(), json({{"ok", true}, {"skipped", "smtp"}}));
  exec("DROP TABLE payment_reminders");
  // A tick turns the exception from the run into an answer. The mark stays at the 10th, so the
  // failed day doesn't count as done.
  const json failed = scheduler.trigger_tick();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("payment_reminders"), std::string::npos);
  EXPECT_EQ(store().get_sync_state("reminders:last_run").substr(0, 10), "2026-03-10");

  // Started with an hour's delay, a stop ends the wait before any check.
  int checks = 0;
  ReminderScheduler waiting(reminders_, std::nullopt, 3600, [&] {
    ++checks;
    return now;
  });
  EXPECT_TRUE(waiting.start());
  // A second start is refused while the first is running, but a stopped scheduler can be started
  // again.
  EXPECT_FALSE(waiting.start());
  waiting.stop();
  EXPECT_FALSE(waiting.is_running());
  EXPECT_TRUE(waiting.start());
  waiting.stop();
  // The clock was never read, so neither start reached a check before its stop.
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace qv::services
