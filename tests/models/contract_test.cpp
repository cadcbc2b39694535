/*
 * Reads contracts from dictionaries with Contract::from_dict, asks them which step they allow, and
 * writes them back with to_dict. The status is the field under test in the first part: it decides
 * the display text and the permitted step. The second part follows dates through both directions,
 * from the stored text to the value and back to one ISO form. A fake clock holds the present still
 * there, because a contract without a readable creation date takes the current time.
 */
#include "models/contract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/timezone.h"

namespace qv::models {
namespace {

using namespace std::chrono;

TEST(ContractTest, EachStateAllowsExactlyOneStep) {
  struct StateCase {
    std::string value;
    std::string display;
  };
  const std::vector<StateCase> states = {{"draft", "Borrador"},
                                         {"user_signed", "Firmado"},
                                         {"sent", "Enviado"},
                                         {"received", "Recibido"},
                                         {"fully_signed", "Completado"}};
  for (const StateCase& c : states) {
    SCOPED_TRACE(c.value);
    Contract contract = Contract::from_dict({{"status", c.value}});
    EXPECT_EQ(contract_status_value(contract.status), c.value);
    EXPECT_EQ(contract.status_display(), c.display);
    // The five bool answers add up as integers, so a sum of 1 means that one step is open and the
    // other four are closed.
    int steps = contract.can_sign() + contract.can_send() + contract.can_complete() +
                contract.can_counter_sign() + contract.can_send_back();
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(contract.is_incoming(), contract.can_counter_sign());
  }
  EXPECT_TRUE(Contract::from_dict({{"status", "fully_signed"}}).can_send_back());
  EXPECT_TRUE(Contract::from_dict({{"status", "received"}}).can_counter_sign());
  // Status text is matched exactly: capitals, a leading space, null and a number all fall back to
  // DRAFT instead of throwing.
  for (const json& unknown : {json("SENT"), json(" sent"), json(nullptr), json(3)}) {
    SCOPED_TRACE(unknown.dump());
    EXPECT_EQ(Contract::from_dict({{"status", unknown}}).status, ContractStatus::DRAFT);
  }
}

TEST(ContractTest, DateTimesAndDictionaryForm) {
  // With the clock stopped, the time taken inside from_dict equals the later now_local() down to
  // the 1500 microseconds. A running clock would make these comparisons fail.
  utils::ScopedFakeClock clock(sys_days{year{2025} / 5 / 6} + hours{7} + microseconds{1500});
  Contract empty = Contract::from_dict(json::object());
  EXPECT_EQ(empty.created_at, utils::now_local());
  EXPECT_EQ(empty.title, "");
  EXPECT_FALSE(empty.signed_pdf_path);
  EXPECT_FALSE(empty.notes);
  EXPECT_TRUE(empty.can_sign());
  EXPECT_EQ(empty.status_display(), "Borrador");
  EXPECT_EQ(Contract::from_dict({{"created_at", "yesterday"}}).created_at, utils::now_local());

  // The dates come in four shapes on purpose: a space as separator, a day without a time,
  // unreadable text, and a full form with microseconds and an offset.
  Contract stored = Contract::from_dict({{"id", 4},
                                         {"title", "Arrendamiento"},
                                         {"pdf_path", "contracts/a.pdf"},
                                         {"status", "sent"},
                                         {"created_at", "2025-05-01 09:15:00"},
                                         {"signed_at", "2025-05-02"},
                                         {"sent_at", "not a date"},
                                         {"completed_at", "2025-05-03T10:00:00.000250+02:00"}});
  json dict = stored.to_dict();
  EXPECT_EQ(dict["created_at"], "2025-05-01T09:15:00");
  EXPECT_EQ(dict["signed_at"], "2025-05-02T00:00:00");
  // An unreadable sent_at becomes null but keeps its key. Reading a missing key through operator[]
  // would also give null, so contains() has to be asked first.
  EXPECT_TRUE(dict.contains("sent_at"));
  EXPECT_TRUE(dict["sent_at"].is_null());
  EXPECT_EQ(dict["completed_at"], "2025-05-03T10:00:00.000250+02:00");
  EXPECT_EQ(dict["status"], "sent");
  std::vector<std::string> keys;
  // The expected keys are not in alphabetical order, so this holds the dictionary to the order in
  // which to_dict writes them.
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "counterparty_name",
                                            "counterparty_email", "pdf_path", "signed_pdf_path",
                                            "final_pdf_path", "status", "created_at", "signed_at",
                                            "sent_at", "completed_at", "notes"}));
  EXPECT_EQ(Contract::from_dict(dict), stored);
}

}  // namespace
}  // namespace qv::models
