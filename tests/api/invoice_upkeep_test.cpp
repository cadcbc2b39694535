// Taking back and repairing issued invoices through the bridge: the corrective type a
// cancellation takes, the states that block a deletion or allow a resend, a cancellation and a
// deletion over a real chain, the mirrored rows and the guard, and an invoice the agency
// accepts reaching its recipient by mail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/method_rows.h"
#include "api/stored_invoices.h"
#include "config/secure_config.h"
#include "config/verifactu_config.h"
#include "services/aeat/background_service.h"
#include "services/issuing/issuer_repository.h"
#include "services/mail/smtp_stand_in.h"
#include "services/users/user_service.h"
#include "support/aeat_stand_in.h"
#include "support/pdf_tools.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Used for the issuer of the invoices and again in the subject of the certificate that the mail
// tests send with, so the two agree.
constexpr const char* ISSUER_NIF = "B12345674";

// Builds a request that can be issued as it stands, with a net amount of 2 × 10 + 3 × 5 = 35.
json payload(const json& patch = json::object()) {
  json base = {{"invoice_series", "A"},
               {"issuer",
                {{"name", "Emisora S.L."},
                 {"nif", ISSUER_NIF},
                 {"address", "Calle Mayor 1"},
                 {"postal_code", "28001"},
                 {"town", "Madrid"},
                 {"province", "Madrid"}}},
               {"recipient",
                {{"name", "Cliente Prueba S.L."},
                 {"nif", "P2807900B"},
                 {"email", "cliente@example.org"},
                 {"address", "Plaza Mayor 1"},
                 {"postal_code", "28002"},
                 {"town", "Madrid"},
                 {"province", "Madrid"}}},
               {"items",
                {{{"description", "Servicio"}, {"quantity", 2}, {"unit_price", 10}},
                 {{"description", "Otro"}, {"quantity", 3}, {"unit_price", 5}}}}};
  // Merging goes into nested objects, so a patch of `{"recipient": {"email": ""}}` changes the
  // address and keeps the rest of the recipient. An array such as `items` is replaced whole.
  base.update(patch, /*merge_objects=*/true);
  return base;
}

// Adds issuing through the bridge to the stored-invoice fixture. Tests use `issue` when they need
// a real chain and files, and the inherited `save` when a stored row is enough.
class InvoiceUpkeep : public StoredInvoices {
 protected:
  void SetUp() override {
    StoredInvoices::SetUp();
    // The issuer comes from the same `payload` the invoices use, so the registered data and the
    // requests cannot drift apart.
    services::get_issuer_repository().add(payload()["issuer"]);
  }
  // Uses EXPECT because a fatal gtest assertion needs a function returning void. When the issue
  // fails, the test is marked as failed and goes on with id 0.
  int64_t issue(const json& body = payload()) {
    const json answer = call("create_invoice", {body});
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("invoice_id", int64_t{0});
  }
  // Gives null for an id that is not stored, which the deletion tests rely on.
  json row(int64_t id) { return store().get_invoice_by_id(id); }
  // The whole database as SQL text. Comparing two dumps shows a change in any table, not only in
  // the invoice at hand. The timeout makes the command wait up to 30 seconds for a lock instead of
  // failing at once. It needs the `sqlite3` command line tool.
  static std::string dump() {
    return qv::testing::run_command("sqlite3 -cmd '.timeout 30000' " +
                                    qv::testing::quoted(data_folder() / "invoices.db") + " .dump")
        .output;
  }
};

TEST_F(InvoiceUpkeep, TheCorrectiveTypeFollowsTheInvoiceAndTheRequestedGround) {
  struct Case {
    const char* invoice_type;
    json rect_type;
    const char* issued;  // the corrective invoice's type; "" when refused
  };
  // An F2 gives R5 even when R2 is asked for, and an F1 may not ask for R5. A blank request falls
  // back to R1, and the text is trimmed and read in any case, so `r3` gives R3. R6 is refused.
  const Case cases[] = {
      {"F2", "R2", "R5"},  // a simplified invoice is always corrected by R5
      {"F1", "R5", ""},   {"F1", "", "R1"},     {"F1", "   ", "R1"},
      {"F1", "r3", "R3"}, {"F1", " R4 ", "R4"}, {"F1", "R6", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.invoice_type) + " / '" + c.rect_type.get<std::string>() + "'");
    // Each case issues an invoice of its own, since one that has been cancelled would refuse the
    // next cancellation.
    const int64_t id = issue(payload({{"invoice_type", c.invoice_type}}));
    const json answer = call("cancel_invoice", {id, c.rect_type});
    if (*c.issued == '\0') {
      EXPECT_EQ(unworded(answer), json({{"ok", false}, {"reason", "invalid_rect_type"}}));
      continue;
    }
    ASSERT_EQ(answer["ok"], true) << answer;
    const json corrective = row(answer["rectificative_id"].get<int64_t>());
    EXPECT_EQ(corrective["invoice_type"], c.issued);
    EXPECT_EQ(corrective["full_invoice_number"], answer["rectificative_number"]);
    // The number begins with the corrective type, for example `R5-` for the simplified invoice.
    EXPECT_THAT(answer["rectificative_number"].get<std::string>(),
                ::testing::StartsWith(std::string(c.issued) + "-"));
  }
}

TEST_F(InvoiceUpkeep, ACancellationNegatesEveryLineOnce) {
  // The description written on the corrective invoice is worded in the chosen language, and the
  // English text is compared below.
  ASSERT_EQ(call("set_language", {"en"})["ok"], true);
  const int64_t id = issue();
  const json original = row(id);
  // The id is sent as text here and as a number further down; both are accepted.
  const json answer = call("cancel_invoice", {std::to_string(id)});
  ASSERT_EQ(answer["ok"], true) << answer;
  const json corrective = row(answer["rectificative_id"].get<int64_t>());
  EXPECT_EQ(corrective["invoice_type"], "R1");
  ASSERT_EQ(corrective["items"].size(), 2u);
  // The sign goes on the quantity: the lines of 2 and 3 units become -2 and -3, and the total
  // becomes the exact negative of the original.
  EXPECT_EQ(corrective["items"][0]["quantity"], -2);
  EXPECT_EQ(corrective["items"][1]["quantity"], -3);
  EXPECT_EQ(corrective["original_invoice_number"], original["invoice_number"]);
  EXPECT_EQ(corrective["rectification_reason"], "01");
  EXPECT_EQ(corrective["description"], "Cancellation of invoice A-000001");
  EXPECT_DOUBLE_EQ(corrective["total_amount"].get<double>(),
                   -original["total_amount"].get<double>());

  // Asking for another type does not open a second cancellation. The refusal names the corrective
  // invoice that already stands.
  const json again = call("cancel_invoice", {id, "R2"});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["reason"], "already_cancelled");
  EXPECT_EQ(again["error"], "La factura A-000001 ya está anulada por " +
                                answer["rectificative_number"].get<std::string>() + ".");
  // A corrective invoice is never cancelled by another one, and a missing id is named.
  const json not_cancelled = call("cancel_invoice", {answer["rectificative_id"]});
  // `unworded` leaves the code, the records and the text out of this comparison, so they are
  // checked one by one below.
  EXPECT_EQ(unworded(not_cancelled), json({{"ok", false}, {"reason", "already_rectified"}}));
  EXPECT_EQ(not_cancelled["code"], "rectificative_not_cancelled");
  EXPECT_EQ(not_cancelled["records"], json::array({answer["rectificative_number"]}));
  EXPECT_NE(not_cancelled["text"].get<std::string>().find(
                answer["rectificative_number"].get<std::string>()),
            std::string::npos)
      << not_cancelled;
  EXPECT_EQ(not_cancelled["text"].get<std::string>().find('{'), std::string::npos)
      << "a placeholder left unfilled: " << not_cancelled;
  EXPECT_EQ(unworded(call("cancel_invoice", {999})),
            json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(call("cancel_invoice", {"abc"}),
            json({{"ok", false}, {"error", "not a whole number: abc"}}));
}

TEST_F(InvoiceUpkeep, AnAnnulmentChainsOnceAndGivesTheInvoiceBackWhenDeleted) {
  const int64_t id = issue();
  const json annulled = call("annul_invoice", {id});
  ASSERT_EQ(annulled["ok"], true) << annulled;
  // The annulment is a record of its own with its own id. It can be deleted like an invoice but
  // not annulled in turn.
  const int64_t annulment = annulled["annulment_id"];
  EXPECT_EQ(row(id)["annulled"], true);
  EXPECT_EQ(unworded(call("annul_invoice", {id})),
            json({{"ok", false}, {"reason", "already_annulled"}, {"error", nullptr}}));
  EXPECT_EQ(call("annul_invoice", {annulment})["reason"], "not_annullable");
  // The annulled invoice is no head while its annulment follows it.
  EXPECT_EQ(unworded(call("delete_invoice", {id})),
            json({{"ok", false}, {"reason", "not_chain_head"}}));
  // The annulment is the newest record of the chain, so it may go, and its deletion takes the mark
  // off the invoice. Had the mark stayed, the invoice would count as annulled by a record that no
  // longer exists.
  EXPECT_EQ(call("delete_invoice", {annulment}), json({{"ok", true}}));
  EXPECT_EQ(row(id)["annulled"], false);
}

TEST_F(InvoiceUpkeep, OnlyTheAgencysAcceptanceAndTheChainBlockADeletion) {
  struct Case {
    const char* status;
    json expected;
  };
  // The part before a colon has to match as a whole word: `Correcto:x` blocks, while `Correctox`
  // and `NotAccepted` do not, although each contains an accepted word. A refused or waiting record
  // may be deleted.
  const Case cases[] = {
      {"Correcto", {{"ok", false}, {"reason", "aeat_accepted"}}},
      {"Correcto:x", {{"ok", false}, {"reason", "aeat_accepted"}}},
      {"AceptadoConErrores:2000", {{"ok", false}, {"reason", "aeat_accepted"}}},
      {"Accepted", {{"ok", false}, {"reason", "aeat_accepted"}}},
      {"Incorrecto", {{"ok", true}}},
      {"NotAccepted", {{"ok", true}}},
      {"Correctox", {{"ok", true}}},
      {"pending", {{"ok", true}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each record heads a chain of its own issuer.
    ++n;
    const int64_t id = save("000001", "S" + std::to_string(n), "B000000" + std::to_string(n));
    // Setting the status by SQL puts the record into each state directly, with no exchange with
    // the agency.
    sql("UPDATE invoices SET aeat_status = ? WHERE id = ?", {c.status, id});
    EXPECT_EQ(unworded(call("delete_invoice", {id})), c.expected);
    // The row must be gone exactly when the answer says ok, so a refusal that deletes and a
    // success that does not both fail here.
    EXPECT_EQ(row(id).is_null(), c.expected["ok"] == true);
  }
  EXPECT_EQ(unworded(call("delete_invoice", {999})),
            json({{"ok", false}, {"reason", "not_found"}}));

  // Of two records of one chain only the newer goes first.
  const int64_t older = save("000001", "C");
  const int64_t newer = save("000002", "C");
  EXPECT_EQ(unworded(call("delete_invoice", {older})),
            json({{"ok", false}, {"reason", "not_chain_head"}}));
  EXPECT_FALSE(row(older).is_null());
  // With the newer record gone the older one becomes the head, so the call refused a moment ago
  // now succeeds.
  EXPECT_EQ(call("delete_invoice", {newer}), json({{"ok", true}}));
  EXPECT_EQ(call("delete_invoice", {older}), json({{"ok", true}}));
}

TEST_F(InvoiceUpkeep, AnInvoiceWithPaymentsIsNotDeletedUntilTheyAre) {
  struct Case {
    const char* name;
    std::vector<double> payments;
  };
  // It is the existence of payment rows that blocks, not their sum: 10 and -10 add up to nothing
  // and still refuse, and so does a single payment of 0.
  const Case cases[] = {
      {"paid in part", {10.0}},
      {"paid and taken back", {10.0, -10.0}},
      {"a payment of nothing", {0.0}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const int64_t id = save("000001", "P" + std::to_string(n), "B100000" + std::to_string(n));
    for (const double amount : c.payments) pay(id, amount);
    const json refused = call("delete_invoice", {id});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["reason"], "has_payments");
    EXPECT_FALSE(refused.value("error", "").empty());
    EXPECT_FALSE(row(id).is_null());
    // The refusal must leave the payments in place too, not only the invoice.
    EXPECT_EQ(store().get_payments_for("invoice", id).size(), c.payments.size());
    // With the rows removed the same call succeeds, which shows that the payments were the only
    // obstacle.
    sql("DELETE FROM payments WHERE source_id = ?", {id});
    EXPECT_EQ(call("delete_invoice", {id}), json({{"ok", true}}));
  }
  // Payments of a spending of the same id are no payments of the invoice.
  const int64_t id = save("000001", "Q", "B2000001");
  // Uses the invoice's own id under another `source_type`, so a lookup by `source_id` alone would
  // wrongly block the deletion.
  sql("INSERT INTO payments (source_type, source_id, direction, amount) VALUES ('spending', ?, "
      "'out', 5)",
      {id});
  EXPECT_EQ(call("delete_invoice", {id}), json({{"ok", true}}));
}

TEST_F(InvoiceUpkeep, OnlyARecordThatLeftTheQueueWithAnErrorIsQueuedAgain) {
  struct Case {
    const char* status;
    bool requeued;
  };
  // `Incorrecto`, `Rechazado` and the accepted states are answers of the agency and stay final for
  // this call. `Error`, with or without a code, and `Unknown` may be queued again, and `pending`
  // is still in the queue.
  const Case cases[] = {
      {"pending", false},         {"Correcto", false},  {"AceptadoConErrores:2000", false},
      {"Incorrecto:1189", false}, {"Rechazado", false}, {"Error", true},
      {"Error:4102", true},       {"Unknown", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ++n;
    const int64_t id = save("00000" + std::to_string(n), "S" + std::to_string(n));
    // The 12 attempts and the submission time are there to be cleared: had they been 0 and null
    // from the start, the check after the resend could not tell a reset from no change.
    sql("UPDATE invoices SET aeat_status = ?, aeat_attempts = 12, "
        "aeat_submitted_at = '2026-03-05 10:00:00' WHERE id = ?",
        {c.status, id});
    const std::string before = dump();
    const json answer = call("resend_invoice", {id});
    if (!c.requeued) {
      EXPECT_EQ(unworded(answer), json({{"ok", false}, {"reason", "not_resendable"}}));
      EXPECT_EQ(dump(), before);
      continue;
    }
    EXPECT_EQ(answer, json({{"ok", true}}));
    // The row compares as an array in the order of the selected columns: back to `pending`, no
    // attempts, no submission time.
    const json state = store().with_connection([&](utils::sqlite::Connection& conn) {
      return conn.query_one(
          "SELECT aeat_status, aeat_attempts, aeat_submitted_at FROM invoices WHERE id = ?", {id});
    });
    EXPECT_EQ(state, json({"pending", 0, nullptr}));
  }
  // An id that does not exist gets the same reason as a record in the wrong state, unlike a
  // deletion, which answers `not_found`.
  EXPECT_EQ(unworded(call("resend_invoice", {999})),
            json({{"ok", false}, {"reason", "not_resendable"}}));
}

// The queue's "Error" is no answer of the agency: a cancellation left in it stands for every
// act, and a resend that would make a second cancellation stand (a store of an earlier release
// let one be issued beside it) is refused by name.
TEST_F(InvoiceUpkeep, ACancellationLeftInErrorStandsAndIsNeverCreditedTwice) {
  struct Case {
    const char* status;
    bool second_allowed;
  };
  // `second_allowed` tells whether the first cancellation has stopped counting. Only a refusal by
  // the agency does that; both forms of `Error` leave it standing.
  const Case cases[] = {{"Error", false}, {"Error:4102", false}, {"Rechazado:1100", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const int64_t id = issue();
    const json first = call("cancel_invoice", {id});
    ASSERT_EQ(first["ok"], true) << first;
    const int64_t r1 = first["rectificative_id"];
    sql("UPDATE invoices SET aeat_status = ? WHERE id = ?", {c.status, r1});
    // A cancellation that stands blocks an annulment as well as another cancellation.
    if (!c.second_allowed) {
      EXPECT_EQ(call("annul_invoice", {id})["reason"], "already_rectified");
    }
    const json second = call("cancel_invoice", {id, "R2"});
    EXPECT_EQ(second["ok"], c.second_allowed) << second;
    // What follows needs two cancellations of one invoice, which only the case refused by the
    // agency gets as far as.
    if (!c.second_allowed) continue;
    // Control: R1 refused by the agency is not resent.
    std::string before = dump();
    EXPECT_EQ(unworded(call("resend_invoice", {r1})),
              json({{"ok", false}, {"reason", "not_resendable"}}));
    EXPECT_EQ(dump(), before);
    // R1 back in "Error" beside R2: sending it again would take the invoice below zero.
    sql("UPDATE invoices SET aeat_status = 'Error' WHERE id = ?", {r1});
    before = dump();
    const json resent = call("resend_invoice", {r1});
    // With a net amount of 35 and R2 already taking off 35, sending R1 as well would leave 35 - 35
    // - 35 = -35.
    EXPECT_EQ(resent["reason"], "past_zero") << resent;
    EXPECT_EQ(dump(), before);
  }
}

// An annulment the queue left in "Error" keeps its invoice annulled. One whose mark an earlier
// release took off is marked again by its resend, which is refused by name once a rectificative
// of the invoice stands.
TEST_F(InvoiceUpkeep, AnAnnulmentLeftInErrorKeepsItsInvoiceAnnulled) {
  const int64_t id = issue();
  const json annulled = call("annul_invoice", {id});
  ASSERT_EQ(annulled["ok"], true) << annulled;
  const int64_t annulment = annulled["annulment_id"];
  // Goes through the store's own status update instead of plain SQL, so whatever that update does
  // to the invoice's mark is part of the test.
  ASSERT_TRUE(store().update_aeat_status(annulment, "Error"));
  EXPECT_EQ(row(id)["annulled"], true);
  // While the mark is on, both ways of taking the invoice back are refused.
  EXPECT_EQ(call("cancel_invoice", {id})["ok"], false);
  EXPECT_EQ(call("annul_invoice", {id})["reason"], "already_annulled");

  // Takes the mark off by hand. Without this the cancellation on the next line would be refused
  // and the conflict could not be set up.
  sql("UPDATE invoices SET annulled = 0 WHERE id = ?", {id});
  const json rectified = call("cancel_invoice", {id});
  ASSERT_EQ(rectified["ok"], true) << rectified;
  std::string before = dump();
  // Sending the annulment again would leave the invoice both annulled and rectified, so it is
  // refused and the dump shows nothing changed.
  const json refused = call("resend_invoice", {annulment});
  EXPECT_EQ(refused["reason"], "already_rectified") << refused;
  EXPECT_EQ(dump(), before);

  // Control: with its rectificative refused by the agency the resend goes and marks it again.
  sql("UPDATE invoices SET aeat_status = 'Rechazado' WHERE id = ?",
      {rectified["rectificative_id"]});
  // The resend does two things together: the annulment returns to `pending` and the invoice gets
  // its mark back.
  EXPECT_EQ(call("resend_invoice", {annulment}), json({{"ok", true}}));
  EXPECT_EQ(row(id)["annulled"], true);
  EXPECT_EQ(row(annulment)["aeat_status"], "pending");
}

// A deleted invoice takes the files its issue wrote, so that its number is issued again; a file
// of that name holding another record stays, and the issue still refuses it.
TEST_F(InvoiceUpkeep, ADeletedInvoiceTakesItsOwnFilesAndItsNumberIsIssuedAgain) {
  // Takes A-000001, so the invoice deleted below is A-000002 and the numbering has a predecessor
  // to continue from.
  issue();
  // Searches the whole data folder, whatever the kind of file. The underscore before the number
  // and the dot after it keep a longer number or another series from matching.
  const auto files_of = [](const std::string& number) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(data_folder())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.find("_" + number + ".") != std::string::npos) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  const int64_t second = issue();
  const std::vector<fs::path> written = files_of("A-000002");
  // Without this check, finding no files after the deletion would prove nothing.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(call("delete_invoice", {second}), json({{"ok", true}}));
  EXPECT_EQ(files_of("A-000002"), std::vector<fs::path>{});
  // Getting A-000002 again shows that neither the number nor a leftover file stood in the way.
  const int64_t again = issue();
  EXPECT_EQ(row(again)["full_invoice_number"], "A-000002");

  // Control: the record file of another store's A-000003 in the other record folder.
  const int64_t third = issue();
  // Takes the name of the record file that the issue wrote under `local_xml` and reuses it in the
  // neighbouring `aeat_xml` folder, so the foreign file has exactly the name the record would have
  // there.
  fs::path foreign;
  for (const fs::path& file : files_of("A-000003")) {
    if (file.extension() == ".xml" && file.parent_path().filename() == "local_xml") foreign = file;
  }
  ASSERT_FALSE(foreign.empty());
  foreign = foreign.parent_path().parent_path() / "aeat_xml" / foreign.filename();
  fs::create_directories(foreign.parent_path());
  // The hash of 64 letters A is what marks the file as another record's, since the name alone
  // cannot tell them apart.
  qv::testing::write_file(
      foreign, "<x><TipoHuella>01</TipoHuella><Huella>" + std::string(64, 'A') + "</Huella></x>");
  EXPECT_EQ(call("delete_invoice", {third}), json({{"ok", true}}));
  // The deletion removed this invoice's own files and kept the one with the other hash, so the
  // name alone does not decide what is deleted.
  EXPECT_EQ(files_of("A-000003"), std::vector<fs::path>{foreign});
  // The next number is A-000003 again, and its name is taken by the foreign file. Issuing is
  // refused instead of writing over it.
  const json refused = call("create_invoice", {payload()});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.dump().find("already holds the file of another record"), std::string::npos)
      << refused;
}

TEST_F(InvoiceUpkeep, ACorrectionIsLeftToTheIssuingServiceAndItsTextPassesThrough) {
  const int64_t id = save();
  sql("UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ?", {id});
  // The reason and the Spanish text both come through to the caller, and null is accepted as the
  // changes. The state of the invoice is what refuses the call.
  EXPECT_EQ(unworded(call("correct_rejected_invoice", {id, nullptr})),
            json({{"ok", false},
                  {"reason", "not_rejected"},
                  {"error", "Solo se pueden corregir facturas rechazadas por la AEAT."}}));
  EXPECT_EQ(unworded(call("correct_rejected_invoice", {999, json::object()})),
            json({{"ok", false}, {"reason", "not_found"}, {"error", "Factura no encontrada."}}));
  // An id that is no number gives an `error` without a `reason`, as in the cancellation.
  EXPECT_EQ(call("correct_rejected_invoice", {"x1", json::object()}),
            json({{"ok", false}, {"error", "not a whole number: x1"}}));
}

TEST_F(InvoiceUpkeep, AMirroredRowIsRefusedBeforeAnythingElse) {
  const int64_t id = save();
  // `Error` is a state a resend would accept, so the refusal below can only come from the mirrored
  // row.
  sql("UPDATE invoices SET aeat_status = 'Error' WHERE id = ?", {id});
  mirror(id, "S2");
  const std::string before = dump();
  // The arguments are chosen to trip later checks: R9 is no valid corrective type, and still the
  // answer is `mirrored` and not `invalid_rect_type`. The deletion sends its id as text.
  const std::vector<std::pair<const char*, json>> calls = {
      {"cancel_invoice", {id, "R9"}},
      {"annul_invoice", {id}},
      {"delete_invoice", {std::to_string(id)}},
      {"correct_rejected_invoice", {id, json::object()}},
      {"resend_invoice", {id}},
      {"generate_invoice_xml", {id}},
  };
  for (const auto& [method, args] : calls) {
    EXPECT_EQ(unworded(call(method, args)), json({{"ok", false}, {"reason", "mirrored"}}))
        << method;
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(InvoiceUpkeep, EachRoleLackingTheKeyIsRefusedAndTheDatabaseStaysAsItWas) {
  const int64_t id = save();
  sql("UPDATE invoices SET aeat_status = 'Error' WHERE id = ?", {id});
  const std::vector<std::pair<const char*, json>> rows = {
      {"generate_invoice_xml", {id}},
      {"cancel_invoice", {id, "R1"}},
      {"annul_invoice", {id}},
      {"delete_invoice", {id}},
      {"correct_rejected_invoice", {id, {{"description", "x"}}}},
      {"resend_invoice", {id}},
  };
  std::map<std::string, json> users = users_of_every_role();
  int refused = 0;
  for (auto role_view : services::ROLES) {
    const std::string role(role_view);
    open(users[role]);
    // Taken after the session is opened, so only the refused calls lie between the two dumps.
    const std::string before = dump();
    const auto held = services::permissions_for(role);
    for (const auto& [method, args] : rows) {
      const auto index = api->registry().index_of(method);
      ASSERT_TRUE(index) << method;
      // The key is read from the method's own entry in the registry, not written down here, so the
      // test follows a change of guard. An empty key would mean an unguarded method and fails the
      // test.
      const std::string key(api->registry().methods()[*index].guard.key());
      ASSERT_FALSE(key.empty()) << method;
      // Roles that hold the key are passed over, because the call would go through and change the
      // database that the dump compares.
      if (std::find(held.begin(), held.end(), key) != held.end()) continue;
      EXPECT_EQ(call(method, args),
                json({{"ok", false}, {"reason", "forbidden"}, {"permission", key}, {"role", role}}))
          << method << " " << role;
      ++refused;
    }
    EXPECT_EQ(dump(), before) << role;
  }
  // If every role held every key, the loop would check nothing and still pass; this makes sure at
  // least one refusal was seen.
  EXPECT_GT(refused, 0);
}

// The agency and the mail server stand in on 127.0.0.1; the queue of the bridge is pointed at
// the agency.
class AcceptedInvoiceMail : public InvoiceUpkeep {
 protected:
  void SetUp() override {
    InvoiceUpkeep::SetUp();
    api->secure_config().set("verifactu_mode", "preproduction");
    agency_ = std::make_unique<qv::testing::AeatStandIn>(root());
    qv::testing::CertSpec holder;
    // The subject carries the issuer's tax number in both the common name and the serial number,
    // matching the issuer of the invoices.
    holder.subject = {{"CN", std::string("EMISORA - ") + ISSUER_NIF},
                      {"serialNumber", std::string("IDCES-") + ISSUER_NIF}};
    cert_ = agency_->ca().client_p12(root() / "issuer.p12", "clave", holder).string();
    api->set_connection_targets({.mail_ca_bundle = services::smtp_testing::pki().ca.string()});
  }
  void TearDown() override {
    api.reset();
    agency_.reset();
    InvoiceUpkeep::TearDown();
  }
  // Call this after `SetUp`, and before processing the queue. A verdict left at its defaults comes
  // back as `Correcto`, as the tests below show.
  void point_queue_at_agency() {
    agency_->answer_lines([](const std::string&) { return qv::testing::LineVerdict{}; });
    // The bridge hands its two callbacks to the factory. They have to be passed on to the new
    // service, or the status, acceptance and mail events would never be pushed.
    api->replace_queue([this](AppApi::QueueStatusCallback on_status,
                              AppApi::QueueAcceptedCallback on_accepted) {
      config::VerifactuConfig identity;
      identity.producer_name = "Productora Pruebas S.L.";
      identity.producer_nif = "B11111119";
      identity.system_name = "Quorvanta Divuvaz";
      identity.system_id = "01";
      identity.version = "1.0";
      identity.installation_number = "0001";
      // Removes what would make the run depend on its surroundings: the queue is told it is online
      // and does not wait before sending. `identity` is captured by value because the service
      // calls that function after the factory has returned.
      services::QueueEnvironment environment{.endpoints = agency_->endpoints(),
                                             .is_online = [](double) { return true; },
                                             .verifactu_config = [identity] { return identity; },
                                             .wait_before_send = [](std::chrono::milliseconds) {}};
      return std::make_unique<services::BackgroundService>(
          store(), cert_, "clave", false, services::BackgroundService::DEFAULT_RETRY_INTERVAL,
          std::move(on_status), std::move(on_accepted), std::move(environment));
    });
  }
  // A failed ASSERT here returns from this helper alone; the calling test is marked as failed but
  // runs on.
  void configure_mail(int port) {
    ASSERT_TRUE(
        api->secure_config().set_smtp_config(services::smtp_testing::account_settings(port)));
  }

  // Owned by the fixture and used by the queue inside the bridge, which is why `TearDown` resets
  // it explicitly after the bridge.
  std::unique_ptr<qv::testing::AeatStandIn> agency_;
  std::string cert_;
};

TEST_F(AcceptedInvoiceMail, TheAcceptedInvoiceIsMailedOnceAndItsAnnulmentIsNot) {
  const int64_t id = issue();
  // Annulled while it waits: its annulment record goes out after it, and is no customer mail.
  const json annulled = call("annul_invoice", {id});
  ASSERT_EQ(annulled["ok"], true) << annulled;
  // The server is started before the mail settings are written, because its port is known only
  // once it listens.
  services::smtp_testing::SmtpStandIn server("starttls");
  ASSERT_GT(server.port(), 0);
  configure_mail(server.port());
  point_queue_at_agency();

  // Handles the queue within the call itself, so the events and the mail can be checked right
  // afterwards.
  ASSERT_TRUE(api->background_service()->process_pending_invoices());
  // Both records in one envelope, in chain order.
  EXPECT_EQ(agency_->requests().size(), 1u);
  EXPECT_EQ(agency_->schema_failures(), std::vector<std::string>{});
  const std::vector<json> accepted = events("invoice:accepted");
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0]["invoice_id"], id);
  EXPECT_EQ(accepted[0]["status"], "Correcto");
  EXPECT_EQ(accepted[1]["invoice_id"], annulled["annulment_id"]);
  // Two records were accepted but only one mail event is expected: the annulment's acceptance
  // produces none.
  EXPECT_EQ(events("invoice:emailed"), std::vector<json>({{{"ok", true},
                                                           {"invoice_number", "A-000001"},
                                                           {"to_email", "cliente@example.org"},
                                                           {"error", ""}}}));
  // Asserted before the spool is read, since `1.eml` exists only if a message arrived.
  ASSERT_EQ(server.received(), 1);
  const json mail = services::smtp_testing::parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(mail["to"], "cliente@example.org");
  // Guards the index on the next line, where the second part has to be the attached PDF.
  ASSERT_GE(mail["parts"].size(), 2u) << mail;
  EXPECT_THAT(mail["parts"][1]["filename"].get<std::string>(), ::testing::EndsWith(".pdf"));
  // The status pushes carry the queue's snapshot.
  const std::vector<json> statuses = events("queue:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_TRUE(statuses.back().contains("pending_count"));
}

TEST_F(AcceptedInvoiceMail, WithoutSmtpOnlyTheAcceptanceIsPushed) {
  const int64_t id = issue();
  point_queue_at_agency();
  ASSERT_TRUE(api->background_service()->process_pending_invoices());
  EXPECT_EQ(events("invoice:accepted").size(), 1u);
  // The verdict is stored and pushed whether or not mail is set up, and without mail settings
  // there is no mail event at all, not even a failed one.
  EXPECT_EQ(row(id)["aeat_status"], "Correcto");
  EXPECT_TRUE(events("invoice:emailed").empty());
}

TEST_F(AcceptedInvoiceMail, AnInvoiceWithoutAddressIsSkippedAndARefusedSendIsReported) {
  // Nothing listens on this port, so mail counts as configured but every attempt to send fails.
  configure_mail(qv::testing::unused_port());
  // The nested merge empties the address alone. This invoice takes A-000001, so the one that is
  // reported below is A-000002.
  issue(payload({{"recipient", {{"email", ""}}}}));
  const int64_t refused = issue(payload({{"recipient", {{"email", "otro@example.org"}}}}));
  point_queue_at_agency();
  ASSERT_TRUE(api->background_service()->process_pending_invoices());
  EXPECT_EQ(events("invoice:accepted").size(), 2u);
  const std::vector<json> emailed = events("invoice:emailed");
  // One event for two accepted invoices: the one without an address is passed over in silence,
  // while the failed send is reported with its number, its address and an error text.
  ASSERT_EQ(emailed.size(), 1u);
  EXPECT_EQ(emailed[0]["ok"], false);
  EXPECT_EQ(emailed[0]["invoice_number"], "A-000002");
  EXPECT_EQ(emailed[0]["to_email"], "otro@example.org");
  EXPECT_FALSE(emailed[0]["error"].get<std::string>().empty());
  // A failed mail leaves the agency's verdict as it was.
  EXPECT_EQ(row(refused)["aeat_status"], "Correcto");
}

}  // namespace
}  // namespace qv::api
