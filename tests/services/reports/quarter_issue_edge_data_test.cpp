// Issues whose data sits at the edges of what its JSON text carries (floats that print long,
// the smallest and largest prices, negative zero, text beyond the basic plane): the sums kept
// from the data the writer holds answer the quarter as its rows do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/issuing/invoice_test_fixture.h"
#include "services/reports/quarter_summary_checks.h"
#include "services/reports/reports_service.h"

namespace qv::services::invoice_test {
namespace {

class QuarterIssueEdgeDataTest : public InvoiceTest {};

TEST_F(QuarterIssueEdgeDataTest, KeptSumsOfEdgeDataAnswerAsTheRows) {
  struct Case {
    const char* name;
    std::vector<InvoiceItem> items;
    std::string recipient_name;
    double irpf = 0;
  };
  auto with_discount = [](double price, double discount) {
    InvoiceItem item = line(price);
    item.discount = discount;
    return item;
  };
  const std::vector<Case> cases = {
      {"floats that print long", {line(0.1, 21.0, 3), line(0.2, 10.0, 7), line(1.0 / 3.0)}, "A"},
      {"the smallest price", {line(100.0), line(0.000001, 21.0, 7)}, "B"},
      {"a price past cents", {line(12345.678901234567, 21.0, 3)}, "C", 15.0},
      {"a negative zero discount", {with_discount(50.0, -0.0), line(-0.0)}, "D"},
      {"a quantity of many digits", {line(0.01, 21.0, 123456789.123456789)}, "E"},
      {"a price near the largest", {line(9999999.99, 21.0, 0.5)}, "F"},
      {"text beyond the basic plane", {line(10.0)}, "Cliente \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"a byte-order mark", {line(10.0)}, "\xEF\xBB\xBF Cliente"},
  };
  auto svc = service(false);
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invoice invoice = invoice_for(SPANISH_NIF, "E", c.items);
    invoice.recipient.name = c.recipient_name;
    invoice.irpf_rate = c.irpf;
    invoice.issue_date = utils::DateTime{2025, 1 + (day % 6), day, 10, 0, 0};
    ++day;
    const auto result = svc->create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(result.success) << result.message;
  }
  // Each issue kept the figures of its own row before it committed.
  EXPECT_EQ(store_->with_connection([](utils::sqlite::Connection& conn) {
    return conn.query_value("SELECT COUNT(*) FROM invoice_report_changes").get<int64_t>();
  }),
            0);
  StoreReportsService reports(store_);
  testing::expect_quarters_as_the_rows(reports, {"", SPANISH_NIF}, {""});
}

// Rows that hold the very text an issue wrote, written beside it in its transaction: a copy in
// another quarter of another issuer, one with another record, and its own row rewritten and
// written back. Each is counted as the rows count it.
TEST_F(QuarterIssueEdgeDataTest, RowsHoldingTheWrittenTextAnswerAsTheRows) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;  // run in turn by the issue's link, ? the row's id
  };
  const std::string copy =
      "INSERT INTO invoices (issue_date, invoice_type, issuer_nif, store_id, invoice_data, "
      "xml_content, hash_value, invoice_series, invoice_number) SELECT ";
  const Case cases[] = {
      {"a copy in another quarter of another issuer",
       {copy + "'2025-08-07T10:00:00', invoice_type, '" + OTHER_NIF +
        "', store_id, invoice_data, xml_content, hash_value || 'c', invoice_series, "
        "invoice_number || 'c' FROM invoices WHERE id = ?"}},
      {"a copy with another record",
       {copy + "issue_date, invoice_type, issuer_nif, store_id, invoice_data, replace(xml_content, "
               "'>21.00<', '>10.00<'), hash_value || 'r', invoice_series, invoice_number || 'r' "
               "FROM invoices WHERE id = ?"}},
      {"its row rewritten and written back",
       {"UPDATE invoices SET docx_path = invoice_data, invoice_data = json_set(invoice_data, "
        "'$.irpf_rate', 15) WHERE id = ?",
        "UPDATE invoices SET invoice_data = docx_path, docx_path = '' WHERE id = ?"}},
  };
  auto svc = service(false);
  int month = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invoice invoice = invoice_for(SPANISH_NIF, "T", {line(0.1, 21.0, 3), line(99.99)});
    invoice.issue_date = utils::DateTime{2025, month, 7, 10, 0, 0};
    month += 3;
    const auto result =
        svc->create_invoice(invoice, models::SystemInfo{}, "es", false, false, false,
                            [&](utils::sqlite::Connection& conn, int64_t id) {
                              for (const std::string& sql : c.sql) conn.execute(sql, {id});
                            });
    ASSERT_TRUE(result.success) << result.message;
  }
  // The copies stand, one with a record of another rate.
  EXPECT_EQ(store_->with_connection([](utils::sqlite::Connection& conn) {
    return conn
        .query_value("SELECT COUNT(*) || '/' || SUM(xml_content LIKE '%>10.00<%') FROM invoices")
        .get<std::string>();
  }),
            "5/1");
  StoreReportsService reports(store_);
  testing::expect_quarters_as_the_rows(reports, {"", SPANISH_NIF, OTHER_NIF}, {""});
}

}  // namespace
}  // namespace qv::services::invoice_test
