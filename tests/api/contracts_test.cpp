#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/sales_bridge.h"
#include "services/store/storage_service.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using services::smtp_testing::parse_with_python;
using services::smtp_testing::SmtpStandIn;

class Contracts : public SalesBridge {
 protected:
  // A new draft from the picked upload; answers its id.
  int64_t create(const std::string& title = "Alquiler local") {
    const json made =
        call("create_contract", {title, "Bar Pepe", "pepe@example.com", pick(source_pdf)});
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which does not
    // compile in a function that returns an id.
    EXPECT_EQ(made["ok"], true) << made;
    return made["contract"].value("id", int64_t{0});
  }
  // Signatures pdfsig counts in a file, and how many it finds valid.
  static std::pair<int, int> pdfsig(const fs::path& pdf) {
    // Error output is merged into the text, so anything pdfsig says there is searched too.
    const std::string out =
        qv::testing::run_command("pdfsig " + qv::testing::quoted(pdf) + " 2>&1").output;
    int count = 0, valid = 0;
    // Searching again from at + 1 steps past the match just counted. Without it the loop would
    // find the same place forever.
    for (size_t at = out.find("Signature #"); at != std::string::npos;
         at = out.find("Signature #", at + 1)) {
      ++count;
    }
    for (size_t at = out.find("Signature is Valid."); at != std::string::npos;
         at = out.find("Signature is Valid.", at + 1)) {
      ++valid;
    }
    // The two counts are independent, so a signature broken by a later change shows as a gap: {2,
    // 1} would mean two signatures of which one still holds.
    return {count, valid};
  }
};

TEST_F(Contracts, AnOutgoingContractIsSignedSentCompletedAndVerified) {
  configure_certificate();
  // The server runs from the start, but the bridge learns of it further down. That leaves room to
  // check a send without a mail setup first.
  SmtpStandIn server("starttls");
  EXPECT_EQ(call("list_contracts"), json({{"ok", true}, {"rows", json::array()}}));
  const int64_t id = create();
  json listed = call("list_contracts");
  ASSERT_EQ(listed["rows"].size(), 1u);
  EXPECT_EQ(listed["rows"][0]["status"], "draft");
  EXPECT_EQ(listed["rows"][0]["can_sign"], true);
  // The id goes in as text here, and the single contract must equal its row in the list field by
  // field.
  EXPECT_EQ(call("get_contract", {std::to_string(id)})["contract"], listed["rows"][0]);

  // Unsigned: verified, but not intact.
  EXPECT_EQ(call("verify_contract_integrity", {id}), json({{"ok", true},
                                                           {"intact", false},
                                                           {"signatures", json::array()},
                                                           {"error", "No signatures found"}}));

  json signed_ = call("sign_contract", {std::to_string(id)});
  ASSERT_EQ(signed_["ok"], true) << signed_;
  EXPECT_EQ(signed_["message"], "Contract signed successfully");
  EXPECT_EQ(signed_["contract"]["status"], "user_signed");
  EXPECT_EQ(signed_["contract"]["can_send"], true);
  EXPECT_FALSE(signed_["contract"]["signed_at"].is_null());
  // One signature, and pdfsig, which is independent of the bridge, finds it valid.
  EXPECT_EQ(pdfsig(signed_["contract"]["signed_pdf_path"].get<std::string>()),
            std::make_pair(1, 1));
  // Signing twice is refused, and the message names the state by its Spanish label instead of the
  // stored user_signed.
  EXPECT_EQ(
      call("sign_contract", {id}),
      json({{"ok", false}, {"message", "Contract cannot be signed in current status: Firmado"}}));

  // The refused attempt must leave the contract ready to send, since the same call with mail
  // configured has to succeed next.
  EXPECT_EQ(call("send_contract", {id})["message"], "Email service not configured");
  configure_mail(server);
  // The empty second argument asks for the default subject, and the third is the text of the mail.
  const json sent = call("send_contract", {id, "", "Hola, firma esto."});
  ASSERT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(sent["message"], "Contract sent to pepe@example.com");
  EXPECT_EQ(sent["contract"]["status"], "sent");
  const json mail = parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(mail["subject"], "Contrato para firma: Alquiler local");  // the service's default
  EXPECT_EQ(mail["to"].get<std::string>().find("pepe@example.com") != std::string::npos, true);
  EXPECT_EQ(
      mail["parts"][0]["payload"].get<std::string>().find("Hola, firma esto.") != std::string::npos,
      true);

  // The counterparty's copy comes back; only a picked file is taken.
  const fs::path returned = root() / "returned.pdf";
  // The returned copy is our own signed PDF, with no signature added. That is why the check after
  // completion finds exactly one.
  fs::copy_file(signed_["contract"]["signed_pdf_path"].get<std::string>(), returned);
  // The file exists and is a signed PDF, so the refusal is due to its not having been picked. Next
  // comes the opposite case: a picked path with no file behind it.
  EXPECT_EQ(call("complete_contract", {id, returned.string()}),
            json({{"ok", false}, {"reason", "not_allowed"}}));
  const json missing = call("complete_contract", {id, pick(root() / "gone.pdf")});
  EXPECT_EQ(missing["message"], "Final PDF not found: " + (root() / "gone.pdf").string());
  const json completed = call("complete_contract", {id, pick(returned)});
  ASSERT_EQ(completed["ok"], true) << completed;
  EXPECT_EQ(completed["message"], "Contract marked as completed");
  EXPECT_EQ(completed["contract"]["status"], "fully_signed");
  EXPECT_EQ(completed["contract"]["can_send_back"], true);

  const json verified = call("verify_contract_integrity", {id});
  EXPECT_EQ(verified["ok"], true);
  EXPECT_EQ(verified["intact"], true) << verified;
  ASSERT_EQ(verified["signatures"].size(), 1u);
  EXPECT_EQ(verified["signatures"][0]["details"], "Signature valid, document not modified");

  const json back = call("send_back_contract", {id});
  EXPECT_EQ(back["message"], "Contract sent back to pepe@example.com");
  // Sending back is a mail and nothing more: the contract stays as completion left it.
  EXPECT_EQ(back["contract"], completed["contract"]);
  // Two mails: the one for signature and the one sent back. The attempt before mail was configured
  // delivered none.
  EXPECT_EQ(server.received(), 2);

  // The final copy gone: no fall-back to the signed one.
  fs::remove(completed["contract"]["final_pdf_path"].get<std::string>());
  EXPECT_EQ(call("verify_contract_integrity", {id}), json({{"ok", false},
                                                           {"reason", "pdf_missing"},
                                                           {"intact", false},
                                                           {"signatures", json::array()}}));
}

TEST_F(Contracts, AReceivedContractIsImportedAndCounterSigned) {
  configure_certificate();
  // A contract the other party signed: our own signed copy of a draft stands in for it.
  const int64_t draft = create("Origen");
  const fs::path theirs = root() / "theirs.pdf";
  fs::copy_file(call("sign_contract", {draft})["contract"]["signed_pdf_path"].get<std::string>(),
                theirs);

  // The plain upload has no signature, so it does not count as received, and the message points to
  // the other way in.
  const json unsigned_ = call("import_received_contract", {"T", "B", "", pick(source_pdf)});
  EXPECT_EQ(unsigned_, json({{"ok", false},
                             {"message",
                              "The received PDF has no digital signatures. Use 'New "
                              "Contract' instead."}}));
  // The title is chosen for the file name: the slash and the colon are removed and the accents
  // stay. "Compra / 2025" keeps the blanks from both sides of the slash, hence the two spaces in
  // the expected name. The empty e-mail is accepted.
  const json imported =
      call("import_received_contract", {"Compra / 2025: Ñandú", "Proveedor", "", pick(theirs)});
  ASSERT_EQ(imported["ok"], true) << imported;
  EXPECT_EQ(imported["message"], "Contract imported with 1 existing signature(s)");
  const json row = imported["contract"];
  EXPECT_EQ(row["status"], "received");
  EXPECT_EQ(row["counterparty_email"], "");
  EXPECT_EQ(row["is_incoming"], true);
  EXPECT_EQ(row["can_counter_sign"], true);
  // The file arrives already signed, so the same copy serves as the original and as the signed
  // one.
  EXPECT_EQ(row["signed_pdf_path"], row["pdf_path"]);
  EXPECT_NE(row["pdf_path"].get<std::string>().find("_Compra  2025 Ñandú_received.pdf"),
            std::string::npos);

  const json countersigned = call("counter_sign_contract", json::array({row["id"]}));
  ASSERT_EQ(countersigned["ok"], true) << countersigned;
  EXPECT_EQ(countersigned["contract"]["status"], "fully_signed");
  // Two signatures, both valid: ours was added without breaking the one that was already there.
  EXPECT_EQ(pdfsig(countersigned["contract"]["final_pdf_path"].get<std::string>()),
            std::make_pair(2, 2));

  // A finished contract stays. The draft made next can be deleted, and its PDF goes from the disk
  // along with its row.
  EXPECT_EQ(call("delete_contract", json::array({row["id"]})),
            json({{"ok", false}, {"message", "Only draft contracts can be deleted"}}));
  const int64_t fresh = create("Borrar");
  const std::string fresh_pdf = call("get_contract", {fresh})["contract"]["pdf_path"];
  EXPECT_EQ(call("delete_contract", {fresh}),
            json({{"ok", true}, {"message", "Contract deleted"}, {"contract", nullptr}}));
  EXPECT_FALSE(fs::exists(fresh_pdf));
}

TEST_F(Contracts, PagePathsMustBePickedFilesAndBadIdsAnswerErrors) {
  // Never picked, or a link picked in its place: refused before anything is copied.
  const fs::path link = root() / "link.pdf";
  // The link leads to a proper PDF and has been picked, yet it is refused because it is a link.
  fs::create_symlink(source_pdf, link);
  const fs::path never = root() / "never.pdf";
  // A true copy of the valid upload, so its content cannot be the cause of the refusal.
  fs::copy_file(source_pdf, never);
  for (const char* row : {"create_contract", "import_received_contract"}) {
    EXPECT_EQ(call(row, {"T", "B", "b@x.es", never.string()}),
              json({{"ok", false}, {"reason", "not_allowed"}}))
        << row;
    EXPECT_EQ(call(row, {"T", "B", "b@x.es", pick(link)})["message"],
              "Not a PDF file: " + link.string())
        << row;
  }
  EXPECT_EQ(call("create_contract", {"  ", "B", "b@x.es", pick(source_pdf)}),
            json({{"ok", false}, {"message", "Contract title is required"}}));
  // None of the refusals above left a contract behind.
  EXPECT_EQ(call("list_contracts")["rows"], json::array());

  // With no answer set, the open dialog behaves as if the user had closed it.
  window->open_answer.reset();
  EXPECT_EQ(call("pick_pdf_file"), json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(window->dialog_filters.size(), 1u);
  EXPECT_EQ(window->dialog_filters[0].label, "PDF files (*.pdf)");

  const json gone = json({{"ok", false}, {"reason", "not_found"}});
  EXPECT_EQ(call("get_contract", {999}), gone);
  // The integrity check keeps intact and signatures in its refusals, here and for the unreadable
  // id below, so the page can read both keys without testing for them.
  EXPECT_EQ(call("verify_contract_integrity", {999}), json({{"ok", false},
                                                            {"reason", "not_found"},
                                                            {"intact", false},
                                                            {"signatures", json::array()}}));
  EXPECT_EQ(call("sign_contract", {999}), json({{"ok", false}, {"message", "Contract not found"}}));
  // Ids that are no whole number: every member answers an object, and logs its name only.
  for (const char* row : {"get_contract", "sign_contract", "counter_sign_contract",
                          "delete_contract", "send_contract", "send_back_contract"}) {
    const json answer = call(row, {"abc"});
    EXPECT_EQ(answer["ok"], false) << row;
    EXPECT_TRUE(answer.contains("error")) << row;
    // The line break right after "failed" is part of the search: it shows that neither the id nor
    // the exception's text is added to the line.
    EXPECT_NE(log().find(std::string("error - ") + row + " failed\n"), std::string::npos) << row;
  }
  const json bad = call("verify_contract_integrity", json::array({json::array()}));
  EXPECT_EQ(bad["intact"], false);
  EXPECT_EQ(bad["signatures"], json::array());
  EXPECT_TRUE(bad.contains("error"));
  // The file is properly picked, which leaves the id as the one thing wrong with the call.
  EXPECT_EQ(call("complete_contract", {"x", pick(source_pdf)})["ok"], false);
}

TEST_F(Contracts, CounterpartiesAndTheFolder) {
  auto& store = api->storage_service();
  const std::pair<const char*, const char*> customers[] = {
      {"álvaro", "a@x.es"}, {"Zoe", ""}, {"", "nadie@x.es"}, {"  ", ""}};
  int key = 0;
  for (const auto& [name, email] : customers) {
    // The counter gives each customer a NIF of its own, K1 to K4, so no save can replace an
    // earlier one.
    store.save_customer({.nif = "K" + std::to_string(++key), .name = name, .email = email});
  }
  const json rows = call("get_contracts_customers")["rows"];
  // Plain text order; a name of blanks stays, an empty one goes, no e-mail is no reason to go.
  ASSERT_EQ(rows.size(), 3u) << rows;
  EXPECT_EQ(rows[0]["name"], "  ");
  EXPECT_EQ(rows[1], json({{"name", "Zoe"}, {"email", ""}}));
  EXPECT_EQ(rows[2], json({{"name", "álvaro"}, {"email", "a@x.es"}}));

  const fs::path folder = data_folder() / "contracts";
  // The folder is removed first, so the member has to create it again before opening it.
  fs::remove_all(folder);
  EXPECT_EQ(call("open_contracts_folder"), json({{"ok", true}, {"path", folder.string()}}));
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_EQ(launched.size(), 1u);
}

}  // namespace
}  // namespace qv::api
