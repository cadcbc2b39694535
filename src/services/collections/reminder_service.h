// Payment reminders: opt-in e-mails at fixed day offsets after an invoice's due date, the
// highest offset reached only, each offset once (a failed one up to three times), sent in one
// bounded run a day with a log of every attempt, and the reminder a user sends by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "services/collections/collection_service.h"
#include "services/store/collections_storage.h"
#include "utils/json_fwd.h"

namespace qv::services {

inline constexpr std::string_view REMINDERS_CHANNEL = "reminders:sent";
inline constexpr std::string_view STATE_LAST_RUN = "reminders:last_run";
inline constexpr int64_t MAX_ATTEMPTS = 3;
inline constexpr int64_t DEFAULT_MAX_PER_RUN = 50;

// (to address, subject, body, attachment paths) -> (ok, message).
using ReminderSender = std::function<std::pair<bool, std::string>(
    const std::string& to_email, const std::string& subject, const std::string& body,
    const std::vector<std::string>& attachments)>;

// Whether a failed send was the recipient's ("recipient" in any letter case), not the server's.
bool is_recipient_error(std::string_view message);
// A date of a date-and-time or ISO text (its first ten characters); none otherwise.
std::optional<std::chrono::year_month_day> parse_reminder_day(const json& value);
// Calendar days from the row's due date to `today` (negative before it); none without a
// readable due date.
std::optional<int64_t> reminder_days_overdue(const json& row, std::chrono::year_month_day today);
// The full invoice number, else the plain one, else "".
std::string reminder_number_of(const json& row);
// The customer's address (recipient.email, else recipient_email), trimmed; "" unless it has the
// shape of one address and passes the contact-field check.
std::string reminder_email_of(const json& row);
// A typed address, trimmed, under the same rule.
std::string usable_email(std::string_view address);

class ReminderService {
 public:
  struct Hooks {
    // The stored collections preferences (SecureConfig::get_collections_settings).
    std::function<json()> settings_provider;
    ReminderSender sender;
    // None: ready exactly when there is a sender.
    std::function<bool()> smtp_ready;
    // The interface language; none: "es".
    std::function<std::string()> language_provider;
    // The row, or a copy carrying its open link (pay_link) or planned debit (pay_debit).
    std::function<json(const json& row)> link_provider;
    CollectionService::EventSink on_event;
    // None: the local date.
    std::function<std::chrono::year_month_day()> today;
  };

  struct DueItem {
    json item;  // invoice_id, number, customer, to_email, amount, due_date, days_overdue,
                // offset_day, attempts
    json row;   // the open-invoice row it is sent from
  };
  struct DueList {
    std::vector<DueItem> items;
    int64_t no_email = 0;
  };

  ReminderService(std::shared_ptr<StorageService> storage,
                  std::shared_ptr<const CollectionService> collections, Hooks hooks = {});

  StorageService& storage() const { return *storage_; }
  const ReminderStorage& log_store() const { return log_store_; }

  // {enabled, offsets, note, max_per_run}, cleaned; a failing provider gives the defaults.
  json settings() const;
  // "disabled" (when `need_enabled` and the daily run is off), "smtp", or "".
  std::string gate(bool need_enabled = true) const;
  // {last_run, smtp_ready}.
  json status() const;
  std::chrono::year_month_day day(const json& today = nullptr) const;

  DueList scan(std::chrono::year_month_day today) const;
  json due_reminders(const json& today = nullptr) const;

  // (subject, body) of the reminder of an invoice row on a day (null: today).
  std::pair<std::string, std::string> compose(const json& row, const json& today = nullptr) const;
  // The invoice PDF to attach, or "".
  std::string pdf_of(const json& row) const;

  // The day's automatic reminders: listed (dry run), or sent, at most max_per_run, stopping at
  // a failure that is not the recipient's, and when `stopping` answers true between two mails
  // (the rest deferred). Answers the run result; a second run meanwhile answers busy.
  json run(bool dry_run = false, const json& today = nullptr,
           const std::function<bool()>& stopping = {});
  // One reminder now for an invoice, to the typed address or the customer's.
  json send_manual(const json& invoice_id, const std::string& to_email = "",
                   const json& today = nullptr);
  json log(std::optional<int64_t> invoice_id = std::nullopt, int64_t limit = 200) const;

 private:
  std::set<std::tuple<std::string, std::string, std::string>> rectified() const;
  std::pair<bool, std::string> send(const json& row, const std::string& to_email,
                                    std::chrono::year_month_day today) const;
  void emit(const json& payload) const;

  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<const CollectionService> collections_;
  ReminderStorage log_store_;
  Hooks hooks_;
  std::mutex lock_;  // the run lock, tried without waiting
};

}  // namespace qv::services
