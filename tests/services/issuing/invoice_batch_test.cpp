/*
 * Exercises batch_create_invoices, which issues one invoice per JSON row and returns a result for
 * each row it reaches, and the date helpers as_datetime and parse_date_to_ddmmyyyy. The batch
 * tests start from a valid row and alter it with extra keys, while BatchOptions carries the
 * progress callback, the stop token, the default withholding rate and the mail switch. They check
 * the returned results and, where it matters, the stored rows. The date tests are tables of inputs
 * and expected values that need no store.
 */
#include <nlohmann/json.hpp>

#include <stop_token>

#include "services/issuing/invoice_test_fixture.h"
#include "utils/timezone.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

class InvoiceBatchTest : public InvoiceTest {
 protected:
  models::Issuer issuer() {
    models::Issuer issuer;
    issuer.nif = SPANISH_NIF;
    issuer.name = "Emisora";
    return issuer;
  }
  // Keys in `extra` replace whole top-level values, so a row that passes its own items loses the
  // default item completely. The default quantity "2,5" is text with a decimal comma on purpose:
  // it has to be stored as 2.5.
  static json row_of(json extra = json::object()) {
    json row = {
        {"recipient_name", "Cliente"},
        {"recipient_nif", CUSTOMER_NIF},
        {"issue_date", "2025-03-07"},
        {"items", {{{"description", "Hora"}, {"quantity", "2,5"}, {"unit_price", "40.00"}}}}};
    row.update(extra);
    return row;
  }
  void configure_mail() {
    // The loopback host keeps any attempt to send on this machine. The settings only need to be
    // complete enough to count as a configured mail server.
    config::SecureConfig().set_smtp_config({{"host", "127.0.0.1"},
                                            {"port", 1},
                                            {"user", "u@example.com"},
                                            {"password", "pw"},
                                            {"from_email", "u@example.com"}});
  }
  const std::string year = std::to_string(utils::now_local().year);
};

TEST_F(InvoiceBatchTest, RowsAreIssuedInOrderAndOneBadRowStopsNoOther) {
  auto svc = service();
  std::vector<std::string> progress;
  BatchOptions options;
  options.progress_callback = [&](int current, int total, const std::string& ref) {
    progress.push_back(std::to_string(current) + "/" + std::to_string(total) + " " + ref);
  };
  // The second row fails on a price that is not a number. The third brings a total of its own,
  // which the results below give back.
  const json rows_in = {row_of(), row_of({{"items", {{{"unit_price", "cuarenta"}}}}}),
                        row_of({{"total", 121.5}})};
  const BatchResult result =
      svc->batch_create_invoices(rows_in, models::SystemInfo{}, issuer(), options);
  EXPECT_EQ(result.success_count, 2);
  EXPECT_EQ(result.error_count, 1);
  // Progress counts from 1 and names each row by its position, the failing one included.
  EXPECT_EQ(progress, (std::vector<std::string>{"1/3 INV-1", "2/3 INV-2", "3/3 INV-3"}));
  ASSERT_EQ(result.results.size(), 3u);
  EXPECT_EQ(result.results[0]["invoice_number"], "F1-2025-000001");
  // The result repeats the total the row brought and not a computed one: 2.5 at 40.00 makes 100.00
  // before VAT, yet a row without a total reports 0, and the third row reports its 121.5.
  EXPECT_EQ(result.results[0]["total"], 0);
  EXPECT_EQ(result.results[0]["email_sent"], false);
  EXPECT_EQ(result.results[0]["email_error"], "");
  EXPECT_EQ(result.results[1]["success"], false);
  EXPECT_THAT(result.results[1]["error"].get<std::string>(), HasSubstr("cuarenta"));
  // The failed row used up no number, so the third row gets 000002 and the series has no gap.
  EXPECT_EQ(result.results[2]["invoice_number"], "F1-2025-000002");
  EXPECT_EQ(result.results[2]["total"], 121.5);
  const json first = row(rows()[0][0].get<int64_t>());
  EXPECT_EQ(first["description"], "Import: INV-1");
  EXPECT_EQ(first["items"][0]["quantity"], 2.5);
  EXPECT_EQ(first["items"][0]["unit_price"], 40.0);
  // The row names no VAT rate, so this 21 is a default filled in by the import.
  EXPECT_EQ(first["items"][0]["vat_rate"], 21.0);

  // A failing callback fails its row only; an empty batch calls nothing.
  options.progress_callback = [](int current, int, const std::string&) {
    if (current == 1) throw std::runtime_error("page closed");
  };
  const BatchResult again =
      svc->batch_create_invoices(json::array({row_of(), row_of()}), {}, issuer(), options);
  // A failed row's result has just these three keys, with no invoice number or mail fields, and
  // the exception's text is passed on unchanged.
  EXPECT_EQ(again.results[0],
            (json{{"invoice_ref", "INV-1"}, {"success", false}, {"error", "page closed"}}));
  EXPECT_EQ(again.results[1]["success"], true);
  progress.clear();
  const BatchResult empty = svc->batch_create_invoices(json::array(), {}, issuer(), options);
  EXPECT_EQ(empty.success_count + empty.error_count, 0);
  EXPECT_EQ(empty.results, json::array());
}

// A stop asked while the batch runs ends it before the next row: the rows reached are whole
// invoices, the others are not issued and leave no trace, and their numbers stay free.
TEST_F(InvoiceBatchTest, AStopEndsTheBatchBetweenTwoInvoices) {
  auto svc = service();
  std::stop_source stopping;
  BatchOptions options;
  options.stop = stopping.get_token();
  options.progress_callback = [&](int current, int, const std::string&) {
    // The stop is asked for during the callback of row 2, and that row is still issued. Of the
    // four rows, two are therefore issued, and rows 3 and 4 get no result at all, not even an
    // error.
    if (current == 2) stopping.request_stop();
  };
  const json rows_in = json::array({row_of(), row_of(), row_of(), row_of()});
  const BatchResult result =
      svc->batch_create_invoices(rows_in, models::SystemInfo{}, issuer(), options);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.success_count, 2);
  EXPECT_EQ(result.error_count, 0);
  ASSERT_EQ(result.results.size(), 2u);
  EXPECT_EQ(result.results[1]["invoice_number"], "F1-2025-000002");
  ASSERT_EQ(rows().size(), 2u);
  for (const json& stored : rows()) {
    const json invoice = row(stored[0].get<int64_t>());
    EXPECT_EQ(invoice["items"].size(), 1u) << invoice;
    EXPECT_FALSE(invoice.value("hash_value", std::string()).empty()) << invoice;
  }
  // The rows left out took no numbers, so the next invoice is 000003. This call passes no options,
  // and so no stop token that has already fired.
  EXPECT_EQ(svc->batch_create_invoices(json::array({row_of()}), {}, issuer())
                .results[0]["invoice_number"],
            "F1-2025-000003");

  // Control: without a stop every row is issued.
  const BatchResult whole = svc->batch_create_invoices(rows_in, {}, issuer(), {});
  EXPECT_FALSE(whole.stopped);
  EXPECT_EQ(whole.success_count, 4);
}

TEST_F(InvoiceBatchTest, SeriesTypeAndWithholdingOfEachRow) {
  auto svc = service(false);
  BatchOptions options;
  // The default for rows without a rate of their own. An empty text counts as no rate and takes
  // the 15, while an explicit 0 is kept as 0.
  options.irpf_rate = 15.0;
  // The type is trimmed and put in upper case, so " f2 " becomes F2, and an empty type becomes F1.
  // The last row's rate of 150 is out of range and fails that row alone.
  const json rows_in = {
      row_of({{"invoice_type", " f2 "}, {"irpf_rate", 0}}),
      row_of({{"invoice_type", ""}, {"irpf_rate", ""}}),
      row_of({{"irpf_rate", "7.5"}, {"issue_date", "31/12/2024"}, {"due_date", "31-12-2025"}}),
      row_of({{"irpf_rate", 150}}),
  };
  const BatchResult result = svc->batch_create_invoices(rows_in, {}, issuer(), options);
  ASSERT_EQ(result.success_count, 3) << result.results.dump();
  EXPECT_EQ(result.results[0]["invoice_number"], "F2-2025-000001");
  EXPECT_EQ(result.results[1]["invoice_number"], "F1-2025-000001");
  // The series year is the row's own issue date's.
  EXPECT_EQ(result.results[2]["invoice_number"], "F1-2024-000001");
  EXPECT_EQ(result.results[3]["error"],
            "Error creating invoice: The withholding rate must be between 0 and 100");
  // Only the three issued rows are stored, in the order of the batch, so index 2 is the invoice
  // dated 2024.
  const json stored = rows();
  EXPECT_EQ(row(stored[0][0].get<int64_t>())["irpf_rate"], 0.0);
  EXPECT_EQ(row(stored[1][0].get<int64_t>())["irpf_rate"], 15.0);
  const json third = row(stored[2][0].get<int64_t>());
  EXPECT_EQ(third["irpf_rate"], 7.5);
  EXPECT_EQ(third["due_date"], "2025-12-31T00:00:00");

  // An F1-2025 override is dropped for a row of type F2, which gets an empty series, while TIENDA,
  // which names no type, is kept for it. The override is trimmed but keeps its case: " f1-2025 "
  // gives f1-2025, though the type f1 becomes F1.
  const struct {
    std::optional<std::string> type;
    std::string override_;
    std::string expected_type;
    std::string expected_series;
  } series[] = {
      {"F1", "F1-2025", "F1", "F1-2025"},   {"F2", "F1-2025", "F2", ""},
      {"f1", " f1-2025 ", "F1", "f1-2025"}, {"F2", "TIENDA", "F2", "TIENDA"},
      {std::nullopt, "", "F1", ""},
  };
  for (const auto& c : series) {
    const auto chosen = InvoiceService::resolve_batch_series(c.type, c.override_);
    EXPECT_EQ(chosen.invoice_type, c.expected_type) << c.override_;
    EXPECT_EQ(chosen.series, c.expected_series) << c.override_;
  }
}

TEST_F(InvoiceBatchTest, MailIsSentOnlyWhereItCanGo) {
  // A stored customer without a mail address. The first row of the second batch names it by NIF
  // and gives no address itself, so there is none to be found.
  store_->save_customer({.nif = "87654321X", .name = "Sin correo"});
  auto svc = service();
  BatchOptions options;
  options.send_email = true;
  // No mail server configured: every row issued as if no mail had been asked for.
  BatchResult result = svc->batch_create_invoices(json::array({row_of()}), {}, issuer(), options);
  EXPECT_EQ(result.results[0]["email_sent"], false);
  EXPECT_EQ(result.results[0]["email_error"], "");

  configure_mail();
  // The second address carries a line break and a further header line. It has to be turned down as
  // an address, or the text after the break could end up among the mail's headers.
  const json rows_in = {row_of({{"recipient_nif", "87654321X"}}),
                        row_of({{"recipient_email", "x@example.com\r\nBcc: all@example.com"}})};
  result = svc->batch_create_invoices(rows_in, {}, issuer(), options);
  EXPECT_EQ(result.results[0]["email_error"], "no recipient email");
  EXPECT_EQ(result.results[1]["email_error"], "Invalid recipient email address");

  // In a sending mode the mail waits for the agency's acceptance.
  set_mode("preproduction");
  result = svc->batch_create_invoices(json::array({row_of({{"recipient_email", "x@example.com"}})}),
                                      {}, issuer(), options);
  EXPECT_EQ(result.results[0]["success"], true);
  EXPECT_EQ(result.results[0]["email_sent"], false);
  // The error stays empty, so a mail that is waiting is not reported as one that failed.
  EXPECT_EQ(result.results[0]["email_error"], "");
}

TEST(InvoiceDates, AsDatetimeReadsTheDayFormsAndFallsBack) {
  // Its time of 03:04:05 keeps it apart from the values read from a plain day, which are at
  // midnight.
  const utils::DateTime fallback{2030, 1, 2, 3, 4, 5};
  const struct {
    json value;
    std::optional<utils::DateTime> expected;
  } cases[] = {
      {"2025-3-5", utils::DateTime{2025, 3, 5}},
      {"2025-03-05T10:30:00", utils::DateTime{2025, 3, 5, 10, 30, 0}},
      {"2025-03-05 10:30:00", utils::DateTime{2025, 3, 5, 10, 30, 0}},
      {"31/12/2025", utils::DateTime{2025, 12, 31}},
      {"31-12-2025", utils::DateTime{2025, 12, 31}},
      {" 2041-07-01 ", utils::DateTime{2041, 7, 1}},
      {"12/31/2025", fallback},
      {"   ", fallback},
      {"", fallback},
      {nullptr, fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(as_datetime(c.value, fallback), c.expected) << c.value;
  // Text that is no date gives no value at all, unlike blank text, null and the month-first
  // 12/31/2025, which give the fallback.
  EXPECT_EQ(as_datetime("TBD"), std::nullopt);
}

// Year-first dates are turned round, with or without a time after a T, and padded: 2025-3-7
// becomes 07-03-2025. Everything else comes back as it was, including the impossible 2025-02-30
// and a time after a space, a form that as_datetime does read.
TEST(InvoiceDates, ReferenceDatesAreDayMonthYear) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"07-03-2025", "07-03-2025"},
      {"2025-03-07", "07-03-2025"},
      {"2025-03-07T10:11:12", "07-03-2025"},
      {"2025-3-7", "07-03-2025"},
      {"2025-02-30", "2025-02-30"},
      {"07/03/2025", "07/03/2025"},
      {"7-3-2025", "7-3-2025"},
      {"2025-03-07 10:00", "2025-03-07 10:00"},
      {"TBD", "TBD"},
      {"07-03-2025T10:00", "07-03-2025T10:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_to_ddmmyyyy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::services::invoice_test
