#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "config/secure_config.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "utils/pkcs12.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

class BudgetConversion : public NotesBridge {
 protected:
  json convert(const json& args) { return call("convert_budget_to_invoice", args); }
  json invoice(const json& id) {
    return api->storage_service().get_invoice_by_id(id.get<int64_t>());
  }
};

TEST_F(BudgetConversion, ThePrecheckAsksForTheGlobalCertificateOnlyInSendingModes) {
  configure_certificate();
  const std::string certificate = api->secure_config().get_certificate_path();
  struct Case {
    const char* mode;
    bool remove_certificate;
    const char* password;      // stored password ("" clears it)
    const char* env_password;  // CERT_PASSWORD, none when null
    json missing;
  };
  const Case cases[] = {
      {"local_compliance", true, "", nullptr, json::array()},
      {"anything", true, "", nullptr, json::array()},
      {"preproduccion", false, "clave", nullptr, json::array()},
      {"production", false, "", nullptr, {"password"}},
      {"produccion", true, "", nullptr, {"path", "password"}},
      {"preproduction", true, "", "from-env", {"path"}},
  };
  for (const Case& c : cases) {
    if (c.remove_certificate) {
      ASSERT_TRUE(api->secure_config().set_certificate_path((root() / "gone.p12").string()));
    } else {
      ASSERT_TRUE(api->secure_config().set_certificate_path(certificate));
    }
    ASSERT_TRUE(api->secure_config().set_certificate_password(c.password));
    qv::testing::ScopedEnv env("CERT_PASSWORD", c.env_password);
    api->secure_config().set("verifactu_mode", c.mode);
    EXPECT_EQ(
        call("precheck_budget_aeat"),
        json(
            {{"ok", true}, {"ready", c.missing.empty()}, {"mode", c.mode}, {"missing", c.missing}}))
        << c.mode;
  }
}

TEST_F(BudgetConversion, EachModeIssuesAnInvoiceAndAnswersTheBudgetItLeft) {
  const int64_t whole = budget();
  const json full = convert({whole});
  ASSERT_EQ(full["ok"], true) << full;
  EXPECT_EQ(full["budget"]["status"], "converted");
  EXPECT_EQ(full["budget"]["final_invoice_id"], full["invoice_id"]);
  EXPECT_EQ(invoice(full["invoice_id"])["total_amount"], 1210.0);

  // The id may come as the text of a number; the deposit, then the rest.
  const int64_t staged = budget();
  const json no_deposit = convert({staged, "final"});
  EXPECT_EQ(no_deposit["ok"], false);
  EXPECT_EQ(no_deposit["message"],
            "No initial invoice recorded; use mode='full' or create an initial invoice first");
  EXPECT_EQ(no_deposit["code"], "no_initial_invoice");
  EXPECT_EQ(unworded(convert({staged, "initial"})),
            json({{"ok", false}, {"message", "Provide deposit_pct or deposit_amount"}}));
  EXPECT_EQ(unworded(convert({staged, "whole"})),
            json({{"ok", false}, {"message", "Unknown mode: whole"}}));
  const json initial = convert({std::to_string(staged), "initial", "F1", 30});
  ASSERT_EQ(initial["ok"], true) << initial;
  EXPECT_EQ(initial["budget"]["status"], "initial_sent");
  EXPECT_EQ(initial["budget"]["initial_invoice_id"], initial["invoice_id"]);
  EXPECT_EQ(invoice(initial["invoice_id"])["total_amount"], 363.0);
  const json rest = convert({staged, "final"});
  ASSERT_EQ(rest["ok"], true) << rest;
  EXPECT_EQ(rest["budget"]["status"], "final_sent");
  EXPECT_EQ(invoice(rest["invoice_id"])["subtotal"], 700.0);

  // A conversion pushes nothing to the page by itself.
  EXPECT_TRUE(events("invoice:created").empty());
  EXPECT_EQ(api->storage_service().get_all_invoices(100).size(), 3u);
}

TEST_F(BudgetConversion, RefusalsComeBeforeTheServiceAndChangeNothing) {
  const int64_t over = budget(400.0);
  const int64_t at_limit = budget(400.0);
  sql("UPDATE budgets SET total_amount = 400.01 WHERE id = " + std::to_string(over));
  sql("UPDATE budgets SET total_amount = 400.00 WHERE id = " + std::to_string(at_limit));
  const int64_t theirs = budget();
  sql("UPDATE budgets SET origin_device_id = 'dev-b' WHERE id = " + std::to_string(theirs));
  const std::string before = dump();
  struct Case {
    json args;
    json answer;
  };
  const Case cases[] = {
      {{over, "full", "F2"},
       {{"ok", false}, {"reason", "f2_over_limit"}, {"limit", 400.0}, {"total", 400.01}}},
      {{theirs, "full", "F2"}, {{"ok", false}, {"reason", "mirrored"}}},
      {{std::to_string(theirs)}, {{"ok", false}, {"reason", "mirrored"}}},
      {{999}, {{"ok", false}, {"reason", "not_found"}}},
      {{"abc"}, nullptr},
      {{over, "initial", "F1", "30"}, {{"ok", false}, {"error", "deposit_pct must be a number"}}},
      {{over, "initial", "F1", 1e13}, {{"ok", false}, {"error", "deposit_pct is not below 10^12"}}},
      // A deposit finer than a cent would be one of 0.00.
      {{over, "initial", "F1", nullptr, 0.001},
       {{"ok", false}, {"error", "deposit_amount is smaller than its smallest step (2 decimals)"}}},
  };
  for (const Case& c : cases) {
    const json answer = convert(c.args);
    if (c.answer.is_null()) {
      EXPECT_EQ(answer["ok"], false) << c.args;
      EXPECT_TRUE(answer.contains("error")) << answer;
    } else {
      EXPECT_EQ(unworded(answer), c.answer) << c.args;
    }
  }
  EXPECT_EQ(dump(), before);
  EXPECT_NE(log().find("convert_budget_to_invoice failed"), std::string::npos);

  // At the limit, confirmed, or as a complete invoice, the ticket limit lets it through.
  for (const json& args :
       {json{at_limit, "full", "F2"}, json{over, "full", "F2", nullptr, nullptr, true}}) {
    const json answer = convert(args);
    EXPECT_EQ(answer["ok"], true) << args << answer;
    EXPECT_EQ(invoice(answer["invoice_id"])["invoice_type"], "F2");
  }
  const int64_t large = budget(5000.0);
  EXPECT_EQ(convert({large, "full", "F1"})["ok"], true);
}

// A quote converted while the issuer's own key cannot sign (another key's file in its place, as
// a restore of an earlier backup leaves it) is refused with the reason and the way out, and
// nothing is issued; with the key back the conversion issues a signed invoice.
TEST_F(BudgetConversion, AKeyThatCannotSignRefusesTheConversion) {
  const services::own_key_service::OwnKeyEntry key =
      services::own_key_service::create("B12345674", "Emisora", "ESP", &api->secure_config());
  const std::string own_bytes = qv::testing::read_file(key.path);
  const int64_t quote = budget();
  qv::testing::write_file(key.path, "another key's bytes");
  const std::string before = dump();
  const json refused = convert({quote});
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_NE(refused.dump().find("The signing key of issuer B12345674"), std::string::npos)
      << refused;
  EXPECT_NE(refused.dump().find("import the key's backup again or replace the key"),
            std::string::npos)
      << refused;
  EXPECT_EQ(dump(), before);

  qv::testing::write_file(key.path, own_bytes);
  const json issued = convert({quote});
  ASSERT_EQ(issued["ok"], true) << issued;
  EXPECT_EQ(sql("SELECT instr(signed_xml, '<ds:Signature') > 0 FROM invoices WHERE id = " +
                issued["invoice_id"].dump()),
            "1");
}

TEST_F(BudgetConversion, BudgetFilesAreOpenedOnlyInsideTheBudgetsFolder) {
  const fs::path folder = data_folder() / "budgets";
  fs::remove_all(folder);
  EXPECT_EQ(call("open_budgets_folder"), json({{"ok", true}, {"path", folder.string()}}));
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched.back(), "file://" + folder.string());

  const int64_t id = budget();
  EXPECT_EQ(unworded(call("open_budget_pdf", {id})), json({{"ok", false}, {"reason", "no_pdf"}}));
  EXPECT_EQ(unworded(call("open_budget_pdf", {999})),
            json({{"ok", false}, {"reason", "not_found"}}));
  const json rendered = call("generate_budget_pdf", {id});
  ASSERT_EQ(rendered["ok"], true) << rendered;
  const std::string pdf = rendered["path"];
  EXPECT_EQ(call("open_budget_pdf", {id}), json({{"ok", true}, {"path", pdf}}));
  EXPECT_EQ(launched.back(), "file://" + pdf);

  // A signed copy wins over the unsigned file while it holds the bytes signed; once it is gone
  // or another file, the unsigned one is not tried.
  const fs::path signed_pdf = folder / "presupuesto_signed.pdf";
  fs::copy_file(pdf, signed_pdf);
  const auto set_signed = [&](const std::string& path, const std::string& sha256) {
    sql("UPDATE budgets SET signed_pdf_path = '" + path + "', signed_pdf_sha256 = '" + sha256 +
        "' WHERE id = " + std::to_string(id));
  };
  const std::string signed_sha = utils::sha256_hex(qv::testing::read_file(signed_pdf));
  set_signed(" " + signed_pdf.string() + " ", signed_sha);
  EXPECT_EQ(call("open_budget_pdf", {id}), json({{"ok", true}, {"path", signed_pdf.string()}}));
  EXPECT_EQ(launched.back(), "file://" + signed_pdf.string());
  const json gone = {{"ok", false}, {"reason", "missing_or_failed"}, {"path", signed_pdf.string()}};
  set_signed(signed_pdf.string(), "");  // a signature recorded without its hash is bound to none
  EXPECT_EQ(unworded(call("open_budget_pdf", {id})), gone);
  EXPECT_TRUE(fs::exists(signed_pdf));
  set_signed(signed_pdf.string(), signed_sha);
  fs::remove(signed_pdf);
  EXPECT_EQ(unworded(call("open_budget_pdf", {id})), gone);

  // A recorded path outside the folder is never handed to the desktop.
  const size_t launches = launched.size();
  const std::string source_sha = utils::sha256_hex(qv::testing::read_file(source_pdf));
  set_signed(source_pdf.string(), source_sha);
  EXPECT_EQ(unworded(call("open_budget_pdf", {id})),
            json({{"ok", false}, {"reason", "missing_or_failed"}, {"path", source_pdf.string()}}));
  const std::string climbing = (folder / ".." / ".." / ".." / "upload.pdf").string();
  set_signed(climbing, source_sha);
  EXPECT_EQ(unworded(call("open_budget_pdf", {id})),
            json({{"ok", false}, {"reason", "missing_or_failed"}, {"path", climbing}}));
  EXPECT_EQ(launched.size(), launches);
  EXPECT_TRUE(fs::exists(source_pdf));
}

}  // namespace
}  // namespace qv::api
