/*
 * Picks the open invoices whose payment reminder is due, mails them and records the attempts.
 * scan() weighs the open invoices against the configured offsets, the attempt log and the
 * rectified invoices; a dry run only lists its result, while run() sends it one mail at a time
 * under the run lock. The outcome of one mail is recorded before the next is sent, and the next
 * scan reads those records to tell what is still due. send_manual() goes around the scan and the
 * run lock with its own checks on one invoice, then uses the same send(). Settings are read
 * through the hook again on each call.
 */
#include "services/collections/reminder_service.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"
#include "utils/validators.h"

namespace qv::services {

namespace {

using std::chrono::year_month_day;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.reminder_service"); }

year_month_day local_today() { return utils::date_of(utils::now_local()); }

std::string day_text(year_month_day day) { return utils::format_iso_date(day); }

// The day stamp: the run's day and the local wall-clock time now.
std::string day_stamp(year_month_day day) {
  // Only the time comes from the clock: a run asked for another day is stamped with that day, not
  // with the date it ran.
  const utils::DateTime now = utils::now_local();
  return fmt::format("{} {:02}:{:02}:{:02}", day_text(day), now.hour, now.minute, now.second);
}

}  // namespace

// run() decides on this text alone whether to go on: "Recipient refused" costs one mail, while
// "Connection timed out" ends the run.
bool is_recipient_error(std::string_view message) {
  return utils::lower(message).find("recipient") != std::string::npos;
}

std::string reminder_number_of(const json& row) {
  const std::string full = field_text(row, "full_invoice_number");
  return full.empty() ? field_text(row, "invoice_number") : full;
}

std::optional<int64_t> reminder_days_overdue(const json& row, year_month_day today) {
  const std::optional<year_month_day> due = parse_reminder_day(row.value("due_date", json()));
  if (!due) return std::nullopt;
  // Subtracting sys_days counts real days across month ends: due 2024-01-31 and today 2024-02-02
  // gives 2.
  return (std::chrono::sys_days(today) - std::chrono::sys_days(*due)).count();
}

// Null gives none, which is how callers ask for the current day. The cut to ten characters drops a
// time part, so "2024-05-31T10:00" reads as 2024-05-31.
std::optional<year_month_day> parse_reminder_day(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = utils::first_chars(value.get<std::string>(), 10);
  return utils::parse_iso_date(text);
}

std::string usable_email(std::string_view address) {
  const std::string trimmed = utils::strip(address);
  return utils::is_mail_address(trimmed) && utils::validate_email(trimmed) ? trimmed : "";
}

std::string reminder_email_of(const json& row) {
  std::string candidate;
  const json recipient = row.value("recipient", json());
  if (recipient.is_object()) candidate = field_text(recipient, "email");
  // The fallback is for an empty recipient.email only. One that is filled in but unusable gives
  // "", even when recipient_email holds a good address.
  if (candidate.empty()) candidate = field_text(row, "recipient_email");
  return usable_email(candidate);
}

// log_store_ is built from the storage_ member, as the parameter has been moved from by then. This
// needs storage_ to stay declared before log_store_ in the class.
ReminderService::ReminderService(std::shared_ptr<StorageService> storage,
                                 std::shared_ptr<const CollectionService> collections, Hooks hooks)
    : storage_(std::move(storage)),
      collections_(std::move(collections)),
      log_store_(*storage_),
      hooks_(std::move(hooks)) {}

json ReminderService::settings() const {
  json stored = json::object();
  try {
    if (hooks_.settings_provider) stored = hooks_.settings_provider();
  } catch (const std::exception& e) {
    logger()->error("reminders: reading settings failed: {}", e.what());
  }
  // A provider may also answer something other than an object, on which value() would throw.
  if (!stored.is_object()) stored = json::object();
  int64_t max_per_run = DEFAULT_MAX_PER_RUN;
  const json cap = stored.value("reminder_max_per_run", json());
  if (utils::truthy(cap)) {
    // Lists and objects are not handed to to_int and leave the default. A number below 1 is raised
    // to 1, so -5 still lets one mail out per run.
    const std::optional<int64_t> whole =
        cap.is_number() || cap.is_boolean() || cap.is_string() ? utils::to_int(cap) : std::nullopt;
    max_per_run = whole ? std::max<int64_t>(*whole, 1) : DEFAULT_MAX_PER_RUN;
  }
  return {{"enabled", utils::truthy(stored.value("reminders_enabled", json()))},
          {"offsets", config::clean_reminder_offsets(stored.value("reminder_offsets", json()))},
          {"note", utils::strip(field_text(stored, "reminder_note"))},
          {"max_per_run", max_per_run}};
}

// The daily switch is tested before the mail setup, so "disabled" wins when both apply. run() and
// send_manual() pass false and are not held back by the switch.
std::string ReminderService::gate(bool need_enabled) const {
  if (need_enabled && !settings()["enabled"].get<bool>()) return "disabled";
  const bool ready = hooks_.smtp_ready ? hooks_.smtp_ready() : static_cast<bool>(hooks_.sender);
  return ready ? "" : "smtp";
}

json ReminderService::status() const {
  const bool ready = hooks_.smtp_ready ? hooks_.smtp_ready() : static_cast<bool>(hooks_.sender);
  return {{"last_run", storage_->get_sync_state(std::string(STATE_LAST_RUN), "")},
          {"smtp_ready", ready}};
}

year_month_day ReminderService::day(const json& today) const {
  // A given day that cannot be read is treated like none: the hook's day is used, else the local
  // date.
  if (const std::optional<year_month_day> given = parse_reminder_day(today)) return *given;
  return hooks_.today ? hooks_.today() : local_today();
}

// Keys of the invoices that a record with a type starting with "R" refers to: issuer nif, series
// and number of the original. All three are needed, since the same number can occur under another
// issuer or series.
std::set<std::tuple<std::string, std::string, std::string>> ReminderService::rectified() const {
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  for (const json& record : storage_->get_all_invoices(100000, 0, {}, "")) {
    if (!field_text(record, "invoice_type").starts_with("R")) continue;
    const std::string original = field_text(record, "original_invoice_number");
    if (original.empty()) continue;
    keys.emplace(field_text(record.value("issuer", json()), "nif"),
                 field_text(record, "original_invoice_series"), original);
  }
  return keys;
}

ReminderService::DueList ReminderService::scan(year_month_day today) const {
  // The offsets must be non-empty and ascending: front() is taken as the lowest, and the loop
  // below keeps the last one that fits as the highest.
  const std::vector<int> offsets = settings()["offsets"].get<std::vector<int>>();
  const std::map<int64_t, ReminderStorage::AutoState> state = log_store_.auto_state();
  const auto keys = rectified();
  DueList due;
  for (const json& row : collections_->open_invoices("", day_text(today))) {
    std::string payment_type = field_text(row, "payment_type");
    if (payment_type.empty()) payment_type = "01";
    if (payment_type == "04") continue;
    const std::optional<int64_t> days = reminder_days_overdue(row, today);
    // An unreadable due date or one not yet at the first offset means nothing is due.
    if (!days || *days < offsets.front()) continue;
    if (keys.contains({field_text(row.value("issuer", json()), "nif"),
                       field_text(row, "invoice_series"), field_text(row, "invoice_number")})) {
      continue;
    }
    // Only the highest offset reached counts, so missed ones are not sent in a row. With offsets
    // 3, 10 and 30 and an invoice 12 days overdue, this ends at 10.
    int64_t offset = offsets.front();
    for (int candidate : offsets) {
      if (candidate <= *days) offset = candidate;
    }
    const int64_t invoice_id = utils::to_int(row.value("db_id", json())).value_or(0);
    const auto seen = state.find(invoice_id);
    const ReminderStorage::AutoState entry =
        seen == state.end() ? ReminderStorage::AutoState{} : seen->second;
    // A reminder sent for this offset or a later one settles it. In the example, a sent value of 3
    // lets offset 10 through, and a sent value of 10 holds the invoice back until day 30.
    if (entry.sent >= offset) continue;
    const auto failed = entry.failed.find(offset);
    // Failures are counted per offset, so an invoice given up at one offset gets fresh attempts at
    // the next.
    const int64_t attempts = failed == entry.failed.end() ? 0 : failed->second;
    if (attempts >= MAX_ATTEMPTS) continue;
    const std::string email = reminder_email_of(row);
    // Tested last, so no_email counts only reminders that would otherwise be due.
    if (email.empty()) {
      ++due.no_email;
      continue;
    }
    json item = json::object();
    item["invoice_id"] = invoice_id;
    item["number"] = reminder_number_of(row);
    item["customer"] = field_text(row.value("recipient", json()), "name");
    item["to_email"] = email;
    item["amount"] = row.value("outstanding", json());
    item["due_date"] = utils::first_chars(field_text(row, "due_date"), 10);
    item["days_overdue"] = *days;
    item["offset_day"] = offset;
    item["attempts"] = attempts;
    due.items.push_back({std::move(item), row});
  }
  return due;
}

json ReminderService::due_reminders(const json& today) const {
  json items = json::array();
  for (const DueItem& due : scan(day(today)).items) items.push_back(due.item);
  return items;
}

std::pair<bool, std::string> ReminderService::send(const json& row, const std::string& to_email,
                                                   year_month_day today) const {
  // Failures come back as (false, message) and not as exceptions, from composing and the PDF as
  // well as from the sender, so that callers can record them like a refused mail.
  if (!hooks_.sender) return {false, "SMTP configuration is incomplete"};
  try {
    const auto [subject, body] = compose(row, day_text(today));
    const std::string pdf = pdf_of(row);
    std::vector<std::string> attachments;
    if (!pdf.empty()) attachments.push_back(pdf);
    return hooks_.sender(to_email, subject, body, attachments);
  } catch (const std::exception& e) {
    logger()->error("reminders: sending to {} failed: {}", to_email, e.what());
    return {false, e.what()};
  }
}

void ReminderService::emit(const json& payload) const {
  if (!hooks_.on_event) return;
  // By now the mails are out and recorded; a failing listener must not cost the caller the result.
  try {
    hooks_.on_event(std::string(REMINDERS_CHANNEL), payload);
  } catch (const std::exception& e) {
    logger()->error("reminders: event callback failed: {}", e.what());
  }
}

json ReminderService::run(bool dry_run, const json& today, const std::function<bool()>& stopping) {
  const year_month_day on = day(today);
  // A dry run needs neither mail setup nor lock, writes no stamp and lists everything due, without
  // the cap.
  if (dry_run) {
    const DueList due = scan(on);
    json items = json::array();
    for (const DueItem& item : due.items) items.push_back(item.item);
    return {{"ok", true}, {"dry_run", true}, {"due", items}, {"no_email", due.no_email}};
  }
  if (!gate(false).empty()) return {{"ok", false}, {"reason", "smtp_not_configured"}};
  // A second run gives up at once and does not queue behind the first.
  std::unique_lock lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) return {{"ok", true}, {"skipped", "busy"}};

  // Scanned only once the lock is held, so that the records of a run that has just ended are seen
  // and its mails are not repeated.
  const DueList due = scan(on);
  const int64_t cap = settings()["max_per_run"].get<int64_t>();
  int64_t sent = 0, failed = 0;
  std::string error;
  bool stopped = false;
  // The cap limits attempts, not successes: failed mails use it up too.
  for (size_t i = 0; i < due.items.size() && static_cast<int64_t>(i) < cap; ++i) {
    if (stopping && stopping()) {
      stopped = true;
      break;
    }
    const json& item = due.items[i].item;
    const std::string to = item["to_email"].get<std::string>();
    const auto [ok, message] = send(due.items[i].row, to, on);
    try {
      log_store_.record_auto(item["invoice_id"].get<int64_t>(), item["offset_day"].get<int64_t>(),
                             to, ok, ok ? "" : message);
    } catch (const std::exception& e) {
      logger()->error("reminders: logging failed: {}", e.what());
      error = e.what();
      // Without a record the next scan would find the same reminder due again, so the run does not
      // go on while the log cannot be written.
      break;
    }
    if (ok) {
      ++sent;
      continue;
    }
    ++failed;
    // A failure that is not the recipient's would likely hit the following mails too and use up
    // their attempts.
    if (!is_recipient_error(message)) {
      error = message;
      break;
    }
  }
  json result = {{"ok", true},
                 {"sent", sent},
                 {"failed", failed},
                 {"deferred", static_cast<int64_t>(due.items.size()) - sent - failed},
                 {"no_email", due.no_email},
                 {"error", error}};
  if (stopped) result["stopped"] = true;
  // Written also after a stopped or broken-off run, which therefore counts as the day's run. The
  // early returns above leave the stamp alone.
  storage_->set_sync_state(std::string(STATE_LAST_RUN), day_stamp(on));
  if (sent > 0 || failed > 0) emit({{"sent", sent}, {"failed", failed}, {"error", error}});
  return result;
}

json ReminderService::send_manual(const json& invoice_id, const std::string& to_email,
                                  const json& today) {
  const year_month_day on = day(today);
  auto refused = [](const char* reason) { return json{{"ok", false}, {"reason", reason}}; };
  const std::optional<int64_t> id =
      invoice_id.is_boolean() ? std::nullopt : utils::to_int(invoice_id);
  const json row = id ? storage_->get_invoice_by_id(*id) : json(nullptr);
  if (row.is_null()) return refused("not_found");
  if (utils::truthy(row.value("mirrored", json())) || storage_->is_mirrored_row("invoices", *id)) {
    return refused("mirrored");
  }
  std::string type = field_text(row, "invoice_type");
  if (type.empty()) type = "F1";
  // An annulled invoice and an annulment record are no more open than open_invoices lists them.
  if (type == "F2" || type == "ANUL" || type.starts_with("R") ||
      utils::truthy(row.value("annulled", json()))) {
    return refused("not_eligible");
  }
  const json owed = collections_->outstanding("invoice", *id);
  // A remainder within COLLECTION_EPS counts as paid, so rounding residue does not trigger a
  // reminder.
  if (!utils::truthy(owed.value("ok", json())) ||
      owed.value("outstanding", 0.0) <= COLLECTION_EPS) {
    return refused("nothing_due");
  }
  const std::string typed = utils::strip(to_email);
  // A typed address that is unusable is refused; it does not fall back to the customer's, which
  // would mail someone the user did not choose.
  const std::string address = typed.empty() ? reminder_email_of(row) : usable_email(typed);
  if (address.empty()) return refused("no_email");
  if (!gate(false).empty()) return refused("smtp_not_configured");

  // The stored row gets the id and the current amounts added, since send() composes from the row
  // it is given.
  json copy = row;
  copy["db_id"] = *id;
  copy["paid"] = owed["paid"];
  copy["outstanding"] = owed["outstanding"];
  const auto [ok, message] = send(copy, address, on);
  // A manual reminder is logged under the days overdue and not a configured offset; before the due
  // date, or without one, that is 0.
  const int64_t offset = std::max<int64_t>(reminder_days_overdue(copy, on).value_or(0), 0);
  try {
    log_store_.record_manual(*id, offset, address, ok, ok ? "" : message);
  } catch (const std::exception& e) {
    // A failed record is only logged: the answer still tells whether the mail went out.
    logger()->error("reminders: logging the manual reminder failed: {}", e.what());
  }
  if (!ok) return {{"ok", false}, {"reason", "send_failed"}, {"error", message}};
  emit({{"sent", 1}, {"failed", 0}, {"error", ""}, {"manual", true}});
  return {{"ok", true}, {"to_email", address}};
}

json ReminderService::log(std::optional<int64_t> invoice_id, int64_t limit) const {
  return log_store_.log(invoice_id, limit);
}

}  // namespace qv::services
