// Batch issuing: the rows of an imported invoice sheet issued one after another through the one
// issue path, with progress, one result entry per row and optional mail.
#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/mail/email_service.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

// A missing key and a null both give the fallback, but an empty text that is present is returned
// as it is. Callers that want a default for an empty text have to test for it, as line_of does
// with the operation type.
std::string text_at(const json& row, const char* key, const std::string& fallback = "") {
  if (!row.contains(key) || row[key].is_null()) return fallback;
  return utils::to_str(row[key]);
}

// A price or rate: a number, or text holding one; anything else fails the row.
double amount_at(const json& line, const char* key, double fallback) {
  // The fallback serves an absent key only. A null is neither a number nor text, so it reaches the
  // throw below, unlike in text_at, where null counts as missing.
  if (!line.contains(key)) return fallback;
  const json& value = line[key];
  const std::optional<double> number =
      value.is_number()   ? std::optional<double>(value.get<double>())
      : value.is_string() ? utils::parse_float(value.get_ref<const std::string&>())
                          : std::nullopt;
  // The exception ends in the per-row catch of batch_create_invoices, so one unreadable price
  // costs that row alone and its text becomes the row's error.
  if (!number) {
    throw std::invalid_argument("could not convert " + utils::to_str(value) + " to a number for " +
                                key);
  }
  return *number;
}

// A line that is no map fails its row: contains() finds no keys in it, but json::value throws on
// anything that is not an object. An empty map gives quantity 1, price 0, rate 21 and operation
// S1.
models::InvoiceItem line_of(const json& line) {
  const std::string operation = text_at(line, "operation_type");
  return models::InvoiceItem(models::InvoiceItemFields{
      .description = text_at(line, "description"),
      .quantity = models::parse_quantity(line.value("quantity", json(1)), 1),
      .unit_price = amount_at(line, "unit_price", 0.0),
      .vat_rate = amount_at(line, "vat_rate", 21.0),
      .operation_type = operation.empty() ? "S1" : operation,
      .discount = models::parse_discount(line.value("discount", json())),
  });
}

// The row's withholding when it gives a readable one, else the batch's.
double withholding_of(const json& row, const std::optional<double>& batch_rate) {
  // A row's 0 is a readable rate and wins: with 15 for the batch, a row of 0 withholds 0. A null,
  // a text that does not parse, or a NaN or infinite number falls through to the batch's 15, and
  // to 0 when the batch has none.
  if (row.contains("irpf_rate")) {
    const json& value = row["irpf_rate"];
    std::optional<double> rate;
    if (value.is_number()) rate = value.get<double>();
    if (value.is_string()) rate = utils::parse_float(value.get_ref<const std::string&>());
    if (rate && std::isfinite(*rate)) return *rate;
  }
  return batch_rate.value_or(0.0);
}

}  // namespace

// Picks type and series for one row; an empty series leaves the choice to the store's default. The
// override applies unless its prefix is a listed type other than the row's. With F1 and F2 listed,
// the override "F2-A" is kept for an F2 row and dropped for an F1 row, while a series whose prefix
// is no type goes to every row.
InvoiceService::BatchSeries InvoiceService::resolve_batch_series(
    const std::optional<std::string>& row_type, const std::string& series_override) {
  std::string type = utils::upper(utils::strip(row_type.value_or("")));
  if (type.empty()) type = "F1";
  const std::string series = utils::strip(series_override);
  if (series.empty()) return {type, ""};
  // Without a hyphen, find gives npos and the whole series is the prefix. Only the comparison is
  // in upper case: "f1-a" matches F1 and is returned as "f1-a".
  const std::string prefix = utils::upper(series.substr(0, series.find('-')));
  const bool names_a_type =
      std::find(TYPE_PREFIXES.begin(), TYPE_PREFIXES.end(), prefix) != TYPE_PREFIXES.end();
  if (names_a_type && prefix != type) return {type, ""};
  return {type, series};
}

// Rows are issued in sheet order and fail one by one: a refusal or an exception adds an error
// entry and the loop goes on. The two counts add up to the number of entries in results; rows
// after a stop have none.
BatchResult InvoiceService::batch_create_invoices(const json& invoices_data,
                                                  const models::SystemInfo& system_info,
                                                  const models::Issuer& issuer,
                                                  const BatchOptions& options) {
  // A local copy, because mail settings that are absent or cannot be read turn mailing off for the
  // whole batch without stopping the issue. The rows then carry email_sent false and an empty
  // email_error.
  bool send_email = options.send_email;
  std::unique_ptr<EmailService> sender;
  if (send_email) {
    try {
      if (config::SecureConfig().is_smtp_configured()) {
        sender = mail_sender();
      } else {
        send_email = false;
      }
    } catch (const std::exception&) {
      send_email = false;
      sender.reset();
    }
  }

  BatchResult batch{0, 0, json::array()};
  // Input that is not an array counts as an empty sheet: zero counts and no results, not an error.
  const json rows = invoices_data.is_array() ? invoices_data : json::array();
  const int total = static_cast<int>(rows.size());
  for (int i = 0; i < total; ++i) {
    // Between two invoices only: each one reached is issued whole.
    if (options.stop.stop_requested()) {
      batch.stopped = true;
      break;
    }
    const json& row = rows[static_cast<std::size_t>(i)];
    // Set before the try so that the catch at the end of the loop can still name the row. The
    // third row without a reference becomes INV-3.
    const std::string invoice_ref = row.is_object() && row.contains("invoice_ref")
                                        ? text_at(row, "invoice_ref")
                                        : "INV-" + std::to_string(i + 1);
    try {
      // Called before the row is examined, so progress covers rows that fail too. It runs inside
      // the try: an exception from the callback is recorded as this row's error and the row is not
      // issued.
      if (options.progress_callback) options.progress_callback(i + 1, total, invoice_ref);
      if (!row.is_object()) throw std::invalid_argument("The row is not a map");
      const BatchSeries chosen =
          resolve_batch_series(row.contains("invoice_type") && !row["invoice_type"].is_null()
                                   ? std::optional<std::string>(text_at(row, "invoice_type"))
                                   : std::nullopt,
                               options.series_override);
      const std::optional<utils::DateTime> issue_date =
          as_datetime(row.value("issue_date", json()), utils::now_local());
      // The default series is the year of the invoice's own date, as its number is.
      const StorageService::NextNumber preview =
          storage_->get_next_invoice_number(issue_date->year, chosen.invoice_type, chosen.series);

      std::string email = utils::strip(text_at(row, "recipient_email"));
      const std::string recipient_nif = text_at(row, "recipient_nif");
      // The sheet's own address wins; the stored customer is asked only when the row has none. The
      // address found also goes into the invoice's recipient, not just to the mail step below.
      if (email.empty()) {
        const json customer = storage_->get_customer(recipient_nif);
        if (customer.is_object()) email = text_at(customer, "email");
      }
      // Defaults differ by field: a missing payment type becomes 01 while an empty one stays
      // empty, but a recipient type that is missing or empty becomes the company type.
      models::Invoice invoice(models::InvoiceFields{
          .invoice_number = preview.number,
          .invoice_series = preview.series,
          .issue_date = *issue_date,
          .due_date = as_datetime(row.value("due_date", json())),
          .issuer = issuer,
          .recipient = models::Recipient(models::RecipientFields{
              .name = text_at(row, "recipient_name"),
              .address = text_at(row, "recipient_address"),
              .nif = recipient_nif,
              .email = email.empty() ? std::nullopt : std::optional<std::string>(email),
          }),
          .banking = options.banking.value_or(models::BankingInfo{}),
          .invoice_type = chosen.invoice_type,
          .description = "Import: " + invoice_ref,
          .payment_type = text_at(row, "payment_type", "01"),
          .irpf_rate = withholding_of(row, options.irpf_rate),
          .recipient_type = text_at(row, "recipient_type").empty()
                                ? std::string(models::RECIPIENT_COMPANY)
                                : text_at(row, "recipient_type"),
          .clave_regimen = text_at(row, "clave_regimen"),
      });
      if (row.contains("items") && row["items"].is_array()) {
        for (const json& line : row["items"]) invoice.items.push_back(line_of(line));
      }
      // The callback, when set, takes precedence over the fixed logo and gets the series the store
      // resolved, so rows of one batch can carry different logos.
      invoice.logo_path = options.logo_for_series ? options.logo_for_series(invoice.invoice_series)
                                                  : options.logo_path;

      const CreateInvoiceResult issued =
          create_invoice(invoice, system_info, options.language, true, false, true);
      // A refusal comes back as a result, not as an exception, so it needs its own entry here; the
      // catch below records only what was thrown.
      if (!issued.success) {
        ++batch.error_count;
        batch.results.push_back(
            {{"invoice_ref", invoice_ref}, {"success", false}, {"error", issued.message}});
        continue;
      }
      // Counted before the mail step: from here on the invoice exists, and a mail that fails shows
      // only in email_error.
      ++batch.success_count;
      const std::string pdf_path = issued.pdf_path.value_or("");
      bool email_sent = false;
      std::string email_error;
      // In the sending modes the invoice is mailed once the AEAT has accepted its record.
      const bool mail_now = invoice.environment == config::LOCAL;
      if (send_email && mail_now && sender && !email.empty() && !pdf_path.empty()) {
        // Mail errors must stop at this inner catch. In the outer one they would add a second
        // entry for the row and count an issued invoice as an error as well.
        try {
          // The path is rebuilt from file_stem, the same way issue_file_names builds it, so the
          // two must change together. If no file is there, send_invoice_mail sends without that
          // attachment.
          const std::string xml_path =
              (local_xml_dir_ / ("Factura_" + invoice_files::file_stem(invoice) + ".xml")).string();
          const MailResult sent =
              send_invoice_mail(*sender, invoice, email, pdf_path, xml_path, options.language);
          email_sent = sent.ok;
          if (!sent.ok) email_error = sent.message;
        } catch (const std::exception& error) {
          email_error = error.what();
        }
      } else if (send_email && mail_now && email.empty()) {
        email_error = "no recipient email";
      } else if (send_email && mail_now && pdf_path.empty()) {
        email_error = "no pdf";
      }
      // The total is copied from the sheet, or 0 without one; it is not worked out from the
      // invoice's lines.
      batch.results.push_back({{"invoice_ref", invoice_ref},
                               {"success", true},
                               {"invoice_number", invoice.full_invoice_number()},
                               {"pdf_path", pdf_path},
                               {"total", row.value("total", json(0))},
                               {"email_sent", email_sent},
                               {"email_error", email_error}});
    } catch (const std::exception& error) {
      ++batch.error_count;
      batch.results.push_back(
          {{"invoice_ref", invoice_ref}, {"success", false}, {"error", error.what()}});
    }
  }
  return batch;
}

}  // namespace qv::services
