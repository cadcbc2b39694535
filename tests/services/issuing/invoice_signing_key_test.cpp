// The issuer's own signing key at the moment of a local issue: other processes that rewrite the
// settings (a finished backup records its time there) or leave them unreadable for a moment
// never make it look like a key restored without its password; a key file whose entry is
// really absent, and settings that never loaded, refuse the issue, each with its own message.
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"
#include "services/signing/own_key_service.h"
#include "support/kill_on_file_event.h"
#include "support/unusable_keys.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* RESTORED = "restored without its password";

class InvoiceSigningKeyTest : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    config::SecureConfig settings;
    own_key_service::create(SPANISH_NIF, "Emisora", "ESP", &settings);
    settings_ = qv::testing::read_file(settings.get_config_path());
  }

  fs::path settings_file() const { return config::SecureConfig().get_config_path(); }

  // The settings file as another program leaves it: `content` and a later time.
  void leave_settings(const std::string& content) const {
    qv::testing::write_file(settings_file(), content);
    fs::last_write_time(settings_file(),
                        fs::last_write_time(settings_file()) + std::chrono::seconds(5));
  }

  // Issues one invoice; its result and whether its stored record is signed.
  std::pair<CreateInvoiceResult, bool> issue(InvoiceService& svc) {
    Invoice invoice = invoice_for(SPANISH_NIF);
    CreateInvoiceResult result = svc.create_invoice(invoice, models::SystemInfo{});
    const json stored = rows();
    const bool signed_ =
        !stored.empty() && stored.back()[7].is_string() &&
        stored.back()[7].get<std::string>().find("<ds:Signature") != std::string::npos;
    return {std::move(result), signed_};
  }

  std::string settings_;  // the settings file with the key's entry
};

// What a finished backup does to the settings, in another process.
void record_backup_time(int n) {
  config::SecureConfig().update_backup_settings(
      [n](json& settings) { settings["last_backup"] = "20250307_1000" + std::to_string(10 + n); });
}

TEST_F(InvoiceSigningKeyTest, SettingsWrittenOrUnreadableForAMomentNeverLookLikeARestoredKey) {
  struct Case {
    const char* name;
    std::function<void()> before_issue;
  };
  const Case cases[] = {
      {"rewritten by another process, as each finished backup does",
       [] {
         const pid_t child = ::fork();
         if (child == 0) {
           for (int n = 0; n < 20; ++n) record_backup_time(n);
           ::_exit(0);
         }
         int status = 0;
         ::waitpid(child, &status, 0);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
      // Killed as its temporary file appears (or, should it be quicker, just after it put the
      // file in place): either way the settings file stays whole.
      {"another process killed while it rewrites them",
       [this] {
         qv::testing::run_until(
             {settings_file().parent_path()},
             {"settings temporary made", IN_CREATE,
              [](const std::string& name) { return name.starts_with(".secure_config.json."); }},
             [] { record_backup_time(99); });
       }},
      {"cut short by a writer that does not replace it whole",
       [this] { leave_settings(settings_.substr(0, settings_.size() / 2)); }},
      {"emptied by such a writer", [this] { leave_settings(""); }},
  };
  auto svc = service();
  for (const auto& c : cases) {
    leave_settings(settings_);
    ASSERT_TRUE(issue(*svc).second) << c.name;
    c.before_issue();
    const auto [result, signed_] = issue(*svc);
    EXPECT_TRUE(result.success) << c.name << ": " << result.message;
    EXPECT_TRUE(signed_) << c.name;
  }
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
}

TEST_F(InvoiceSigningKeyTest, AKeyFileWhoseEntryIsReallyAbsentIsRefused) {
  struct Case {
    const char* name;
    std::function<json(json)> change;  // of the own keys' settings group
  };
  const Case cases[] = {
      {"no entry", [](json) { return json::object(); }},
      {"an entry without its password",
       [](json group) {
         group[SPANISH_NIF]["password"] = "";
         return group;
       }},
  };
  auto svc = service();
  for (const auto& c : cases) {
    leave_settings(settings_);
    config::SecureConfig settings;
    const std::string key(own_key_service::OWN_KEYS_KEY);
    ASSERT_TRUE(settings.set(key, c.change(settings.get(key)))) << c.name;
    const std::size_t before = rows().size();
    const auto [result, signed_] = issue(*svc);
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_THAT(result.message, HasSubstr(std::string("The signing key of issuer ") + SPANISH_NIF +
                                          " was " + RESTORED))
        << c.name;
    EXPECT_EQ(rows().size(), before) << c.name;
  }
}

// The key the settings name cannot sign: another key's file in its place (as a restore of an
// earlier backup leaves it), its file gone (a data folder copied without its keys) or damaged.
// Every act that chains a local record (an invoice, a rectificative, a cancellation record, a
// row of an imported batch) is refused with the reason and the way out, and nothing is stored;
// with the key back in place each signs again.
TEST_F(InvoiceSigningKeyTest, AKeyTheSettingsNameThatCannotSignRefusesEveryRecord) {
  config::SecureConfig settings;
  const fs::path key_file = own_key_service::get_entry(SPANISH_NIF, &settings)->path;
  const std::string own_bytes = qv::testing::read_file(key_file);
  const fs::path other_key = root() / "other.p12";
  own_key_service::export_backup(SPANISH_NIF, other_key.string(), "another passphrase", &settings);
  const auto cases = qv::testing::unusable_keys(key_file, other_key);

  struct Answer {
    bool ok;
    std::string message;
  };
  auto svc = service();
  models::Issuer issuer;
  issuer.nif = SPANISH_NIF;
  issuer.name = "Emisora";
  const json batch_row = {
      {"recipient_name", "Cliente"},
      {"recipient_nif", CUSTOMER_NIF},
      {"issue_date", "2025-03-07"},
      {"items", {{{"description", "Hora"}, {"quantity", "1"}, {"unit_price", "40.00"}}}}};
  const auto from_json = [](const json& answer) {
    return Answer{answer.value("success", false), answer.value("error", "")};
  };
  struct Act {
    const char* name;
    std::function<Answer(int64_t original)> run;
  };
  const Act acts[] = {
      {"an invoice",
       [&](int64_t) {
         const CreateInvoiceResult result = issue(*svc).first;
         return Answer{result.success, result.message};
       }},
      {"a rectificative",
       [&](int64_t original) {
         return from_json(svc->create_rectificative(original, "R1", models::SystemInfo{}));
       }},
      {"a cancellation record",
       [&](int64_t original) {
         return from_json(svc->annul_invoice(original, models::SystemInfo{}));
       }},
      {"a row of a batch",
       [&](int64_t) {
         const BatchResult batch =
             svc->batch_create_invoices(json::array({batch_row}), models::SystemInfo{}, issuer);
         return batch.results.empty() ? Answer{false, "no row reached"}
                                      : from_json(batch.results[0]);
       }},
  };
  for (const auto& c : cases) {
    for (const Act& act : acts) {
      const std::string name = std::string(c.name) + ", " + act.name;
      leave_settings(settings_);
      ASSERT_TRUE(issue(*svc).second) << name;
      const int64_t original = rows().back()[0].get<int64_t>();
      c.leave_key();
      const std::size_t before = rows().size();
      const Answer refused = act.run(original);
      EXPECT_FALSE(refused.ok) << name;
      EXPECT_THAT(refused.message,
                  HasSubstr(std::string("The signing key of issuer ") + SPANISH_NIF))
          << name;
      EXPECT_THAT(refused.message, HasSubstr(c.reason)) << name << ": " << refused.message;
      EXPECT_THAT(refused.message, HasSubstr("import the key's backup again or replace the key"))
          << name;
      EXPECT_EQ(rows().size(), before) << name;
      EXPECT_EQ(row(original)["annulled"], false) << name;

      qv::testing::write_file(key_file, own_bytes);
      const Answer again = act.run(original);
      EXPECT_TRUE(again.ok) << name << ": " << again.message;
      ASSERT_EQ(rows().size(), before + 1) << name;
      EXPECT_THAT(rows().back()[7].get<std::string>(), HasSubstr("<ds:Signature")) << name;
    }
  }
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
}

TEST_F(InvoiceSigningKeyTest, SettingsThatNeverLoadedRefuseTheIssueWithTheirOwnError) {
  // Another data folder, whose settings this process never read, holds the key file.
  config::SecureConfig settings;
  const fs::path key_file = own_key_service::get_entry(SPANISH_NIF, &settings)->path;
  qv::testing::isolate_environment(root() / "elsewhere");
  const fs::path data = root() / "elsewhere" / "appdata";
  fs::create_directories(data / "data" / "keys");
  fs::copy_file(key_file, data / "data" / "keys" / key_file.filename());
  qv::testing::write_file(data / "secure_config.json", settings_.substr(0, settings_.size() / 2));

  auto svc = service();
  const auto [result, signed_] = issue(*svc);
  EXPECT_FALSE(result.success);
  EXPECT_THAT(result.message, HasSubstr("The settings could not be read"));
  EXPECT_THAT(result.message, Not(HasSubstr(RESTORED)));
  // Not even the mode is known: the issue stops there, before any key is looked up.
  EXPECT_THAT(result.message, HasSubstr("the mode of issuer B12345674's records is not known"));
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace qv::services::invoice_test
