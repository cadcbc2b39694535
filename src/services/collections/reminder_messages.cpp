// The text of a payment reminder and the invoice PDF that goes with it.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_data.h"
#include "services/collections/reminder_service.h"
#include "services/doc_locale/doc_locale.h"
#include "services/issuing/invoice_service_files.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"

namespace qv::services {

namespace {

namespace fs = std::filesystem;
using std::chrono::year_month_day;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.reminder_service"); }

// One language's wording. The members are views, so they must point at text that outlives the
// table, as string literals do. Of overdue, pending and open, a message carries at most one;
// ignore and bye go out as written, while subject, greeting and the chosen sentence have their
// {placeholders} filled by compose.
struct ReminderTexts {
  std::string_view language, subject, greeting, customer, overdue, pending, open, ignore, bye;
};

// Row order matters: texts_for falls back to the second row, so English has to stay at index 1.
// Entries are positional, so a new language needs its nine texts in the order of the struct's
// members and the array size raised with it. The open sentence is the one used without a due date
// and therefore must not mention {due_date}.
constexpr std::array<ReminderTexts, 7> REMINDER_TEXTS = {{
    {"es", "Recordatorio: factura {number} pendiente de pago", "Estimado/a {customer},", "cliente",
     "Le recordamos que la factura {number}, con un importe pendiente de {amount}, venció el "
     "{due_date} y sigue pendiente de pago.",
     "Le recordamos que la factura {number}, con un importe pendiente de {amount}, vence el "
     "{due_date}.",
     "Le recordamos que la factura {number} tiene un importe pendiente de {amount}.",
     "Si ya ha realizado el pago, no tenga en cuenta este mensaje.", "Saludos cordiales."},
    {"en", "Reminder: invoice {number} is awaiting payment", "Dear {customer},", "customer",
     "This is a reminder that invoice {number}, with {amount} outstanding, was due on {due_date} "
     "and has not been paid yet.",
     "This is a reminder that invoice {number}, with {amount} outstanding, is due on {due_date}.",
     "This is a reminder that invoice {number} has {amount} outstanding.",
     "If you have already paid, please disregard this message.", "Best regards."},
    {"ca", "Recordatori: factura {number} pendent de pagament", "Benvolgut/da {customer},",
     "client",
     "Us recordem que la factura {number}, amb un import pendent de {amount}, va vèncer el "
     "{due_date} i continua pendent de pagament.",
     "Us recordem que la factura {number}, amb un import pendent de {amount}, venç el {due_date}.",
     "Us recordem que la factura {number} té un import pendent de {amount}.",
     "Si ja heu fet el pagament, no tingueu en compte aquest missatge.", "Salutacions cordials."},
    {"fr", "Rappel : la facture {number} est en attente de paiement", "Bonjour {customer},",
     "cher client",
     "Nous vous rappelons que la facture {number}, d'un montant restant dû de {amount}, est "
     "arrivée à échéance le {due_date} et n'a pas encore été réglée.",
     "Nous vous rappelons que la facture {number}, d'un montant restant dû de {amount}, arrive à "
     "échéance le {due_date}.",
     "Nous vous rappelons que la facture {number} présente un montant restant dû de {amount}.",
     "Si vous avez déjà effectué le paiement, merci de ne pas tenir compte de ce message.",
     "Cordialement."},
    {"de", "Zahlungserinnerung: Rechnung {number} ist noch offen", "Guten Tag {customer},",
     "werte Kundschaft",
     "wir möchten Sie daran erinnern, dass die Rechnung {number} mit einem offenen Betrag von "
     "{amount} am {due_date} fällig war und noch nicht beglichen wurde.",
     "wir möchten Sie daran erinnern, dass die Rechnung {number} mit einem offenen Betrag von "
     "{amount} am {due_date} fällig ist.",
     "wir möchten Sie daran erinnern, dass bei der Rechnung {number} noch ein Betrag von {amount} "
     "offen ist.",
     "Sollten Sie die Zahlung bereits geleistet haben, betrachten Sie diese Nachricht bitte als "
     "gegenstandslos.",
     "Mit freundlichen Grüßen"},
    {"it", "Promemoria: la fattura {number} è in attesa di pagamento", "Gentile {customer},",
     "cliente",
     "Le ricordiamo che la fattura {number}, con un importo residuo di {amount}, è scaduta il "
     "{due_date} e non risulta ancora pagata.",
     "Le ricordiamo che la fattura {number}, con un importo residuo di {amount}, scade il "
     "{due_date}.",
     "Le ricordiamo che la fattura {number} presenta un importo residuo di {amount}.",
     "Se ha già effettuato il pagamento, La preghiamo di non tenere conto del presente messaggio.",
     "Cordiali saluti."},
    {"pt", "Lembrete: a fatura {number} aguarda pagamento", "Caro(a) {customer},", "cliente",
     "Recordamos que a fatura {number}, com {amount} em dívida, venceu a {due_date} e ainda não "
     "foi paga.",
     "Recordamos que a fatura {number}, com {amount} em dívida, vence a {due_date}.",
     "Recordamos que a fatura {number} tem {amount} em dívida.",
     "Caso já tenha efetuado o pagamento, queira ignorar esta mensagem.",
     "Com os melhores cumprimentos."},
}};

// The code must match exactly: "pt" finds Portuguese, while "PT" or "pt-BR" gets the English row.
// The reference points into the static table, so callers may keep it.
const ReminderTexts& texts_for(std::string_view language) {
  for (const ReminderTexts& texts : REMINDER_TEXTS) {
    if (texts.language == language) return texts;
  }
  return REMINDER_TEXTS[1];
}

// Limits what can be attached to a file under the data folder's invoices directory. The extension
// test is case-sensitive, so "a.PDF" is refused.
bool regular_pdf_in_invoices(const fs::path& path) {
  const fs::path folder = fs::path(config::get_data_subdir("")) / "invoices";
  const std::optional<fs::path> inside = utils::resolve_inside(path, folder);
  if (!inside || inside->extension() != ".pdf") return false;
  // symlink_status does not follow a link, so a path that is itself a link here does not count as
  // a regular file. With the error_code overload a missing file gives false instead of throwing.
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(*inside, error));
}

}  // namespace

// Returns the subject and the plain-text body. The row must be a JSON object, since value() throws
// on anything else; missing keys fall back to the defaults given at each read. Nothing is sent or
// stored by the code here.
std::pair<std::string, std::string> ReminderService::compose(const json& row,
                                                             const json& today) const {
  const year_month_day on = day(today);
  // Spanish stands in for a missing provider or an empty answer; a language that is set but has no
  // row in the table gets English from texts_for instead.
  std::string language = hooks_.language_provider ? hooks_.language_provider() : "es";
  if (language.empty()) language = "es";
  const ReminderTexts& texts = texts_for(language);

  // A row that already knows its paid total saves the ledger query; only a missing or null value
  // is looked up, so a stored 0 is taken as it is.
  json paid = row.value("paid", json());
  if (paid.is_null()) {
    paid =
        storage_->get_paid_total("invoice", utils::to_int(row.value("db_id", json())).value_or(0));
  }
  const double paid_amount = amount_or_zero(paid);
  // What the invoice owes as a document when the row carries it (open_invoices, outstanding).
  const json outstanding = row.value("outstanding", json());
  // A non-null outstanding wins over the subtraction. Otherwise a total of 121.00 with 21.00 paid
  // gives 100.00, and 50.00 with 60.00 paid gives -10.00, which the lower bound turns into 0 so
  // that no reminder asks for a negative amount.
  const double owed =
      std::max(outstanding.is_null()
                   ? utils::round2(amount_or_zero(row.value("total_amount", json())) - paid_amount)
                   : utils::round2(amount_or_zero(outstanding)),
               0.0);
  const std::optional<year_month_day> due = parse_reminder_day(row.value("due_date", json()));
  const int64_t days = reminder_days_overdue(row, on).value_or(0);
  const std::string note = settings()["note"].get<std::string>();

  // The is_object test also guards the lookup after it: operator[] on a const json with a missing
  // key is undefined behaviour. Without an issuer the empty object still serves the locale scope
  // and the name lookup below.
  const json issuer = row.value("issuer", json()).is_object() ? row["issuer"] : json::object();
  std::vector<std::pair<std::string, std::string>> values;
  {
    // The issuer's locale holds only inside this block, so the money and date texts must be
    // formatted here, before the scope ends; what follows uses the finished strings.
    const doc_locale::LocaleScope scope = doc_locale::using_(issuer);
    std::string customer = field_text(row.value("recipient", json()), "name");
    if (customer.empty()) customer = texts.customer;
    // A note gets {amount} as a bare two-decimal figure, the built-in sentences get it in the
    // locale's money format. {days} appears in none of the built-in texts, so it matters only to a
    // note; an invoice not yet due, say at -3, shows 0.
    values = {{"customer", customer},
              {"number", reminder_number_of(row)},
              {"amount", note.empty() ? doc_locale::money(owed) : utils::format_2dp(owed)},
              {"due_date", due ? doc_locale::fmt_date(*due) : ""},
              {"days", std::to_string(std::max<int64_t>(days, 0))}};
  }
  // The note replaces the built-in sentence whatever the due date. Without one, a due date picks
  // the wording: 1 day over gives overdue, while 0 or no count gives pending.
  std::string_view sentence = texts.open;
  if (!note.empty()) {
    sentence = note;
  } else if (due) {
    sentence = days > 0 ? texts.overdue : texts.pending;
  }

  // The linked row replaces the original only for the payment instructions; the amounts and names
  // above still come from the original. A lookup that throws or answers null or empty leaves the
  // original row in place, so the reminder is still composed.
  json payment_row = row;
  if (hooks_.link_provider) {
    try {
      const json linked = hooks_.link_provider(row);
      if (!linked.is_null() && !linked.empty()) payment_row = linked;
    } catch (const std::exception& e) {
      logger()->error("reminders: link lookup failed: {}", e.what());
    }
  }
  const std::string pay_text = pay_instructions_text(payment_row, language, paid_amount);
  std::string bye(texts.bye);
  if (const std::string name = field_text(issuer, "name"); !name.empty()) bye += "\n" + name;

  // Only the greeting and the sentence pass through fill_placeholders here. The payment text and
  // the closing are added as they are, so braces in an issuer's name stay literal.
  std::vector<std::string> paragraphs = {fill_placeholders(std::string(texts.greeting), values),
                                         fill_placeholders(std::string(sentence), values)};
  if (!pay_text.empty()) paragraphs.push_back(pay_text);
  paragraphs.emplace_back(texts.ignore);
  paragraphs.push_back(bye);
  std::string body;
  for (const std::string& paragraph : paragraphs) {
    // The separator goes in front of each paragraph but the first, so the body ends without
    // trailing blank lines, and a skipped payment text leaves no gap.
    if (!body.empty()) body += "\n\n";
    body += paragraph;
  }
  return {fill_placeholders(std::string(texts.subject), values), body};
}

// Gives an empty string whenever no acceptable PDF turns up, including when the lookup throws, so
// callers must treat "" as no attachment rather than as a path.
std::string ReminderService::pdf_of(const json& row) const {
  try {
    json lookup = row;
    // A row of the due list carries no stored path: the stored invoice has it.
    if (field_text(row, "pdf_path").empty()) {
      // The store is asked only when the row has no path and its db_id converts to an integer;
      // otherwise the search runs on the row's own fields.
      if (const std::optional<int64_t> id = utils::to_int(row.value("db_id", json()))) {
        const json stored = storage_->get_invoice_by_id(*id);
        if (stored.is_object()) {
          lookup["pdf_path"] = stored.value("pdf_path", json(""));
          // Only the invoice's own PDF is attached.
          lookup["pdf_sha256"] = stored.value("pdf_sha256", json(""));
        }
      }
    }
    const std::optional<fs::path> found = invoice_files::find_invoice_pdf(lookup);
    // A file that is found but fails the folder test is dropped just like one not found.
    if (found && regular_pdf_in_invoices(*found)) return found->string();
  } catch (const std::exception& e) {
    logger()->debug("reminders: PDF lookup failed: {}", e.what());
  }
  return "";
}

}  // namespace qv::services
