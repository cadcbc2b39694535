/*
 * Pins the values that budgets and contracts take on their way into the bridge's JSON. Budget
 * dates are judged against python3: the same raw values go through a small script and through
 * parse_budget_date, and the answers are compared as ISO text, so no expected date is written by
 * hand. The object and row checks build models or stored rows in memory and compare the resulting
 * JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/sales_document_values.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

using qv::testing::run_command;

class SalesDocumentValues : public qv::testing::IsolatedTest {};

// What python3 answers for each raw value: strptime with the three patterns, then
// fromisoformat, as isoformat text or null.
json python_dates(const json& raws, const std::filesystem::path& dir) {
  // The values travel as a JSON file, so null, numbers and odd blanks keep their types and need no
  // shell quoting.
  qv::testing::write_file(dir / "raws.json", raws.dump());
  // The first pattern that reads the text wins. Falsy values (null, 0, false, the empty string)
  // answer None before any parsing, while true becomes the text True, which nothing reads. What
  // fromisoformat accepts depends on the installed Python, so the expected list follows that
  // interpreter.
  qv::testing::write_file(dir / "dates.py",
                          "import json, sys\n"
                          "from datetime import datetime\n"
                          "def parse(raw):\n"
                          "    if not raw:\n"
                          "        return None\n"
                          "    text = str(raw).strip()\n"
                          "    if not text:\n"
                          "        return None\n"
                          "    for fmt in ('%Y-%m-%d', '%d/%m/%Y', '%Y-%m-%dT%H:%M:%S'):\n"
                          "        try:\n"
                          "            return datetime.strptime(text, fmt).isoformat()\n"
                          "        except ValueError:\n"
                          "            pass\n"
                          "    try:\n"
                          "        return datetime.fromisoformat(text).isoformat()\n"
                          "    except ValueError:\n"
                          "        return None\n"
                          "raws = json.load(open(sys.argv[1]))\n"
                          "print(json.dumps([parse(r) for r in raws]))\n");
  const auto run = run_command("/usr/bin/python3 " + (dir / "dates.py").string() + " " +
                               (dir / "raws.json").string());
  // EXPECT rather than ASSERT, because an ASSERT needs a function returning void; after a failed
  // run the parse below throws on output that is not JSON, which also fails the test.
  EXPECT_EQ(run.status, 0) << run.output;
  return json::parse(run.output);
}

// Some rows that are easy to misjudge: 7/3/2025 is day first and gives 2025-03-07T00:00:00,
// 29/02/2024 exists because 2024 is a leap year while 31/02/2025 gives null, and 07/03/25 gives
// null because %Y wants four digits.
TEST_F(SalesDocumentValues, BudgetDatesReadAsPythonReadsThem) {
  const json raws = {"7/3/2025",
                     "07/03/2025",
                     "2025-03-07",
                     "2025-3-7",
                     " 2025-03-07 ",
                     "2025-03-07T10:15:00",
                     "2025-03-07t10:15:00",
                     "2025-03-07T1:2:3",
                     "2025-03-07 10:15",
                     "2025-03-07T10:15:00.123456",
                     "2025-03-07T10:15:00+02:00",
                     "2025-03-07T10:15:00Z",
                     "20250307",
                     "2025-W10-5",
                     "2025-03-07T10",
                     "31/02/2025",
                     "29/02/2024",
                     "32/01/2025",
                     "2025-13-01",
                     "tomorrow",
                     "   ",
                     "",
                     "\u00a02025-03-07\u2003",
                     "07/03/25",
                     "2025/03/07",
                     "2025-03-07T25:00:00",
                     nullptr,
                     0,
                     false,
                     20250307,
                     2025.5,
                     true};
  const json expected = python_dates(raws, root());
  ASSERT_EQ(expected.size(), raws.size());
  for (size_t i = 0; i < raws.size(); ++i) {
    const auto read = parse_budget_date(raws[i]);
    // An unread date counts as null. Comparing ISO text rather than fields also checks
    // microseconds and the offset, as in 10:15:00+02:00.
    EXPECT_EQ(read ? json(utils::isoformat(*read)) : json(nullptr), expected[i]) << raws[i];
  }
}

TEST_F(SalesDocumentValues, BudgetObjectsAndListRows) {
  models::Budget budget;
  budget.budget_number = "0000001";
  budget.series = "A";
  budget.issue_date = {2025, 3, 4};
  EXPECT_EQ(serialize_budget(budget)["full_budget_number"], "A-0000001");
  EXPECT_EQ(serialize_budget(budget)["issue_date"], "2025-03-04T00:00:00");
  budget.series = "";
  const json object = serialize_budget(budget);
  EXPECT_EQ(object["full_budget_number"], "0000001");
  // The order of the keys is part of the answer: a key-sorted object would put full_budget_number
  // before id.
  EXPECT_EQ(object.items().begin().key(), "id");
  EXPECT_EQ((--object.end()).key(), "full_budget_number");
  EXPECT_EQ(serialize_budget(std::nullopt), json::object());
  // Built from a map, the full number is the bare budget number: series A and number 7 give 7, not
  // A-7, and a missing number gives the empty string.
  EXPECT_EQ(serialize_budget_map({{"series", "A"}, {"budget_number", "7"}})["full_budget_number"],
            "7");
  EXPECT_EQ(serialize_budget_map({{"series", "A"}})["full_budget_number"], "");
  EXPECT_EQ(serialize_budget_map(nullptr), json::object());

  const json stored = {{"id", 3},
                       {"budget_number", " 0000007 "},
                       {"series", "PRES-2025"},
                       {"issue_date", "2025-03-04T10:11:12.123456"},
                       {"valid_until", nullptr},
                       {"customer_name", nullptr},
                       {"total_amount", nullptr},
                       {"status", nullptr},
                       {"initial_invoice_id", 11},
                       {"final_invoice_id", nullptr},
                       {"created_at", "2025-03-04 10:11:12"},
                       {"store_id", "B"},
                       {"stripe_link_id", "plink_1"},
                       {"stripe_paid_at", ""},
                       {"doc_kind", nullptr},
                       {"derived_ref", nullptr},
                       {"mirrored", true}};
  // A null status becomes draft, a null amount 0.0 and a null doc_kind budget, but a null
  // final_invoice_id stays null. The number loses its blanks, issue_date is cut to its day while
  // created_at stays whole, and the two stripe columns become flags: plink_1 gives true, an empty
  // stripe_paid_at false.
  const json row = budget_row(stored);
  EXPECT_EQ(row, json({{"id", 3},
                       {"budget_number", "0000007"},
                       {"series", "PRES-2025"},
                       {"full_budget_number", "PRES-2025-0000007"},
                       {"issue_date", "2025-03-04"},
                       {"valid_until", ""},
                       {"customer_name", ""},
                       {"total_amount", 0.0},
                       {"status", "draft"},
                       {"created_at", "2025-03-04 10:11:12"},
                       {"initial_invoice_id", 11},
                       {"final_invoice_id", nullptr},
                       {"store_id", "B"},
                       {"mirrored", true},
                       {"stripe_link", true},
                       {"stripe_paid", false},
                       {"doc_kind", "budget"},
                       {"derived_ref", ""}}));
  EXPECT_EQ(budget_row({{"budget_number", "0000007"}, {"series", ""}})["full_budget_number"],
            "0000007");
  EXPECT_THROW(budget_row({{"total_amount", "mucho"}}), std::invalid_argument);

  for (const auto& [kind, normal] :
       std::vector<std::pair<json, std::string>>{{"proforma", "proforma"},
                                                 {" proforma ", "proforma"},
                                                 {"Proforma", "budget"},
                                                 {"quote", "budget"},
                                                 {nullptr, "budget"},
                                                 {0, "budget"}}) {
    // Blanks around the kind are dropped and case counts, so Proforma is not proforma; the
    // unrecognised values here fall back to budget.
    EXPECT_EQ(budget_kind(kind), normal) << kind;
  }
}

TEST_F(SalesDocumentValues, ContractRowsCarryTheWorkflowFlags) {
  struct Case {
    models::ContractStatus status;
    const char* label;
    // The flags that must be true for this status; the test expects the others in its list to be
    // false.
    std::vector<const char*> set;
  };
  const Case cases[] = {
      {models::ContractStatus::DRAFT, "Borrador", {"can_sign"}},
      {models::ContractStatus::USER_SIGNED, "Firmado", {"can_send"}},
      {models::ContractStatus::SENT, "Enviado", {"can_complete"}},
      {models::ContractStatus::RECEIVED, "Recibido", {"can_counter_sign", "is_incoming"}},
      {models::ContractStatus::FULLY_SIGNED, "Completado", {"can_send_back"}},
  };
  const std::vector<std::string> flags = {"can_sign",     "can_counter_sign", "can_send",
                                          "can_complete", "can_send_back",    "is_incoming"};
  for (const Case& c : cases) {
    models::Contract contract;
    contract.id = 4;
    contract.status = c.status;
    const json row = serialize_contract(contract);
    EXPECT_EQ(row["status_display"], c.label);
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    // The last seven keys are status_display and the six flags, so status_display must open this
    // tail.
    const std::vector<std::string> tail(keys.end() - 7, keys.end());
    EXPECT_EQ(tail.front(), "status_display");
    for (const std::string& flag : flags) {
      // flag is a std::string, so find compares it with the C strings by text and not by address.
      const bool expected = std::find(c.set.begin(), c.set.end(), flag) != c.set.end();
      EXPECT_EQ(row[flag], expected) << c.label << " " << flag;
    }
  }
  EXPECT_EQ(serialize_contract(std::nullopt), json::object());
}

}  // namespace
}  // namespace qv::api
