// The start-up road and the gates against a fake window host.
#include "shell/startup.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/fake_window_host.h"
#include "api/login_api.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"
#include "services/users/entry_password.h"
#include "services/users/user_service.h"
#include "shell/diagnostics.h"
#include "shell/end_signals.h"
#include "shell/page_address.h"
#include "support/forked_workers.h"
#include "support/obey_permission_bits.h"
#include "support/test_env.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_wal.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using api::testing::FakeHost;

// Hands the road a host that the test keeps after the road has let it go.
class KeptHost : public api::WindowHost {
 public:
  explicit KeptHost(FakeHost& target) : target_(target) {}
  std::shared_ptr<api::BrowserWindow> create_window(const api::WindowOptions& options,
                                                    api::ScriptInterface& api) override {
    return target_.create_window(options, api);
  }
  void run(bool debug) override {
    target_.run(debug);
    target_.interface = nullptr;
  }
  std::vector<std::shared_ptr<api::BrowserWindow>> windows() override { return target_.windows(); }

 private:
  FakeHost& target_;
};

class Startup : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // The road points TMPDIR into the data folder: each test gets the one it started with back.
    tmpdir = std::make_unique<qv::testing::ScopedEnv>("TMPDIR", std::getenv("TMPDIR"));
    bundle = root() / "bundle";
    fs::create_directories(bundle);
  }
  void with_pages(std::initializer_list<const char*> pages) {
    for (const char* page : pages) qv::testing::write_file(bundle / page, "<p>");
  }
  Platform platform() {
    Platform p;
    p.bundle_folders = {root() / "nowhere", bundle};
    p.load_window_host = [this]() -> std::unique_ptr<api::WindowHost> {
      if (no_component) throw api::ComponentMissing("no display");
      auto& fake = hosts.emplace_back(std::make_unique<FakeHost>());
      fake->during_run = [this, raw = fake.get()] {
        if (during_run) during_run(*raw);
      };
      fake->fail_run = fail_run;
      return std::make_unique<KeptHost>(*fake);
    };
    return p;
  }
  std::string diag_text() { return qv::testing::read_file(trail_folder() / DIAG_LOG_NAME); }
  int64_t add_user(const char* name, const char* role, std::optional<std::string> password) {
    services::StorageService store;
    services::UserService users(store);
    return users.create_user(name, "", role, password)["user"]["id"].get<int64_t>();
  }

  std::unique_ptr<qv::testing::ScopedEnv> tmpdir;
  fs::path bundle;
  bool no_component = false;
  bool fail_run = false;
  std::vector<std::unique_ptr<FakeHost>> hosts;
  std::function<void(FakeHost&)> during_run;
};

TEST_F(Startup, ModesAndExitStatuses) {
  Platform p = platform();
  std::vector<std::string> hub_args;
  p.hub_main = [&](const std::vector<std::string>& args) {
    hub_args = args;
    return 7;
  };
  EXPECT_EQ(run({"qv", "--mcp-stdio", "--hub", "--dev"}, p), 7);
  EXPECT_EQ(hub_args, (std::vector<std::string>{"--mcp-stdio", "--hub", "--dev"}));
  EXPECT_EQ(run({"qv", "--mcp-stdio"}, p), EXIT_NOT_STARTED);

  no_component = true;
  EXPECT_EQ(run({"qv"}, p), EXIT_NO_COMPONENT);
  no_component = false;

  // No bundle: the bridge is built, no window opens.
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);
  EXPECT_TRUE(hosts.back()->created.empty());

  with_pages({"index.html"});
  EXPECT_EQ(run({"qv", "--dev"}, p), EXIT_OK);
  EXPECT_EQ(hosts.back()->created.back()->options.url, "http://localhost:5173/index.html");
  EXPECT_EQ(hosts.back()->ran_with_debug, true);

  EXPECT_EQ(run({"qv", "--hub", "--token", "s3cr3t"}, p), 7);
  EXPECT_EQ(run({"qv", "--token", "s3cr3t"}, p), EXIT_USAGE);
  EXPECT_EQ(run({"qv", "--relaunch"}, p), EXIT_OK);
  const auto& options = hosts.back()->created.back()->options;
  EXPECT_EQ(options.title, "Quorvanta Divuvaz v7.2.0");
  EXPECT_EQ(options.width, 1400);
  EXPECT_EQ(options.min_height, 700);
  EXPECT_EQ(options.url.rfind("file://", 0), 0u);

  fail_run = true;
  EXPECT_EQ(run({"qv"}, p), EXIT_WINDOW_FAILED);
  std::string trail = diag_text();
  EXPECT_NE(trail.find("webview.start() crashed: loop failed"), std::string::npos);
  EXPECT_EQ(trail.find("s3cr3t"), std::string::npos);
  EXPECT_NE(trail.find("'--token', '***'"), std::string::npos);
}

TEST_F(Startup, TheGateAndTheLoginWindow) {
  with_pages({"index.html"});
  Platform p = platform();
  int64_t ana = add_user("ana", "admin", std::nullopt);
  add_user("ben", "viewer", std::nullopt);
  services::StorageService store;
  services::UserService users(store);
  users.update_user(users.list_users()[1]["id"], std::nullopt, std::nullopt, false);

  // One active user without a password: no login window, that user signs in.
  EXPECT_EQ(run({"qv"}, p), EXIT_OK);
  EXPECT_EQ(hosts.size(), 1u);
  EXPECT_NE(diag_text().find("single password-less user 'ana'"), std::string::npos);

  users.set_password(ana, "clave");
  // The login page is missing: closed.
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);
  with_pages({"login.html"});

  // The window closed by the user: closed.
  hosts.clear();
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);
  ASSERT_EQ(hosts.size(), 2u);  // the main window's host, then the login window's
  const auto& login = hosts[1]->created.at(0)->options;
  EXPECT_EQ(login.title, "Quorvanta \u2014 Login");
  EXPECT_FALSE(login.resizable);
  EXPECT_TRUE(login.on_top);

  // A successful check, a failed one, then the finish: the first user is in.
  during_run = [&](FakeHost& host) {
    if (host.created.empty() || host.created[0]->options.title.rfind("Quorvanta \u2014", 0) != 0) {
      return;
    }
    auto* page = host.interface;
    EXPECT_EQ(page->call("verify_password", {std::to_string(ana), "clave"})["ok"], true);
    EXPECT_EQ(page->call("verify_password", {ana, "mala"})["reason"], "wrong_password");
    EXPECT_EQ(page->call("verify_password", {"x", ""})["reason"], "exception");
    EXPECT_EQ(page->call("finish_login", json::array())["destroyed"], true);
  };
  EXPECT_EQ(run({"qv"}, p), EXIT_OK);
  EXPECT_NE(diag_text().find("login_result=True user='ana'"), std::string::npos);

  // A finish before any successful check keeps everyone out.
  during_run = [&](FakeHost& host) {
    if (host.interface != nullptr &&
        host.created[0]->options.title.find("Login") != std::string::npos) {
      host.interface->call("finish_login", {true});
    }
  };
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);
}

TEST_F(Startup, AnUnreadableUserTableKeepsTheProgramClosed) {
  with_pages({"index.html", "login.html"});
  Platform p = platform();
  fs::path db = services::StorageService::resolve_db_path();
  services::StorageService{};
  qv::testing::write_file(db, std::string(4096, 'x'));  // not a database
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);
  EXPECT_NE(diag_text().find("start refused: " + db.string() +
                             ": the database is damaged (file is not a database)"),
            std::string::npos)
      << diag_text();
  EXPECT_EQ(qv::testing::read_file(db), std::string(4096, 'x'));
}

TEST_F(Startup, TheLegacyEntryPasswordLeadsToTheLoginWindow) {
  with_pages({"index.html", "login.html"});
  services::StorageService{};  // the installation's store, which its password guarded
  config::SecureConfig settings;
  services::entry_password::set_password(settings, "antigua");
  Platform p = platform();
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);  // the window closed without a login
  EXPECT_NE(diag_text().find("users defined → open login window"), std::string::npos);
}

// A store of the previous release (two users, an issuer and three invoices; no active issuer nor
// own key, so its settings hold only the flag of the main window's first start) whose database
// is deleted: the start is refused, not opened empty with an implicit administrator.
TEST_F(Startup, AnUpgradedStoreWhoseDatabaseWasDeletedIsRefused) {
  with_pages({"index.html", "login.html"});
  add_user("admin", "admin", "clave-admin");
  add_user("viewer", "viewer", "clave-viewer");
  services::IssuerRepository().add({{"nif", "B12345674"}, {"name", "E"}, {"address", "C 1"}});
  {
    const services::StorageService store;
    for (const char* number : {"000001", "000002", "000003"}) {
      models::Invoice invoice =
          services::testing::make_invoice({.number = number, .issuer_nif = "B12345674"});
      invoice.environment = "local_compliance";
      const auto head = store.get_last_invoice_hash("B12345674", invoice.environment);
      store.save_invoice(invoice, utils::sha256_hex(number), head.hash_value);
    }
  }
  const config::SecureConfig settings;
  qv::testing::write_file(settings.get_config_path(), R"({"v650_local_default_done": true})");
  const fs::path db = services::StorageService::resolve_db_path();
  utils::sqlite::remove_database_files(db.string());

  Platform p = platform();
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);
  EXPECT_NE(diag_text().find("start refused: " + db.string() +
                             ": the database is missing although this installation was used "
                             "(its settings hold v650_local_default_done)"),
            std::string::npos)
      << diag_text();
  EXPECT_TRUE(hosts.empty());
  EXPECT_FALSE(fs::exists(db));
}

// A store in a sending mode whose settings cannot be read, or were cut in half, in a process that
// never read them whole: an issue is refused with the reason and the way out, never stored as a
// local record beside the sending chain; a start keeps the mode the records say (it never writes
// the settings anew without it), so the cut file comes back with it and issuing goes on there.
TEST_F(Startup, SettingsThatDoNotLoadNeverStartALocalChainBesideASendingOne) {
  with_pages({"index.html"});
  const std::string settings =
      R"({"verifactu_mode": "preproduction", "v650_local_default_done": true, "theme": "dark"})";
  const auto issue = [] {
    models::Invoice one = services::invoice_test::invoice_for(services::invoice_test::SPANISH_NIF);
    services::InvoiceService service(std::make_shared<services::StorageService>());
    return service.create_invoice(one, models::SystemInfo{}, "es", false, false);
  };
  const struct {
    const char* name;
    bool unreadable;
  } cases[] = {{"unreadable", true}, {"cut in half", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A data folder of its own: this process has never read its settings.
    const fs::path folder = root() / (std::string("store-") + (c.unreadable ? "u" : "h"));
    const qv::testing::ScopedEnv data("QUORVANTA_DATA_DIR", folder.c_str());
    const fs::path file = folder / "secure_config.json";
    fs::create_directories(folder);
    qv::testing::write_file(file, settings);
    // The first record, issued by another process while the settings were whole.
    qv::testing::run_forked_workers(1, 1, [&](int, int) {
      services::IssuerRepository().add(
          {{"nif", services::invoice_test::SPANISH_NIF}, {"name", "E"}, {"address", "C 1"}});
      const services::CreateInvoiceResult first = issue();
      if (!first.success) throw std::runtime_error(first.message);
    });
    const std::string whole = qv::testing::read_file(file);
    if (c.unreadable) {
      fs::permissions(file, fs::perms::none, fs::perm_options::replace);
    } else {
      qv::testing::write_file(file, whole.substr(0, whole.size() / 2));
    }
    const std::string faulty = c.unreadable ? whole : whole.substr(0, whole.size() / 2);
    services::CreateInvoiceResult after;
    {
      const qv::testing::ObeyPermissionBits as_its_owner_only;
      const services::CreateInvoiceResult before = issue();
      EXPECT_FALSE(before.success);
      EXPECT_NE(before.message.find("The settings could not be read ("), std::string::npos)
          << before.message;
      EXPECT_NE(before.message.find("make the settings file readable for this user"),
                std::string::npos)
          << before.message;
      Platform p = platform();
      EXPECT_EQ(run({"qv"}, p), EXIT_OK);
      after = issue();
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    const services::StorageService store;
    const json rows = store.get_all_invoices(10);
    if (c.unreadable) {
      EXPECT_FALSE(after.success) << after.message;
      EXPECT_EQ(qv::testing::read_file(file), whole) << "written over";
      EXPECT_EQ(rows.size(), 1u);
    } else {
      EXPECT_TRUE(after.success) << after.message;
      const json kept = json::parse(qv::testing::read_file(file));
      EXPECT_EQ(kept.value("verifactu_mode", ""), "preproduction") << kept.dump();
      EXPECT_EQ(kept.value("v650_local_default_done", false), true) << kept.dump();
      bool aside = false;
      for (const auto& entry : fs::directory_iterator(folder)) {
        aside =
            aside || (entry.path().filename().string().starts_with("secure_config.json.corrupt-") &&
                      qv::testing::read_file(entry.path()) == faulty);
      }
      EXPECT_TRUE(aside) << "the cut file is kept aside";
      EXPECT_EQ(rows.size(), 2u);
    }
    for (const json& row : rows) EXPECT_EQ(row.value("environment", ""), "preproduction");
    EXPECT_TRUE(store.verify_hash_chain());
  }
}

// A settings file copied in from another store into a store whose records are sent: from a local
// store, the next issue is refused with the reason and the way out, never a local record beside
// the sending chain; a start says what it found and changes nothing; the program's own change of
// mode, made in the window, is carried out and the next issue follows it. From a store in the
// records' mode, nothing changes.
TEST_F(Startup, ASettingsFileCopiedInNeverSwitchesTheModeOfTheStoresRecords) {
  with_pages({"index.html"});
  const auto settings_in = [](const std::string& mode) {
    return R"({"verifactu_mode": ")" + mode + R"(", "v650_local_default_done": true})";
  };
  const auto issue = [] {
    models::Invoice one = services::invoice_test::invoice_for(services::invoice_test::SPANISH_NIF);
    services::InvoiceService service(std::make_shared<services::StorageService>());
    return service.create_invoice(one, models::SystemInfo{}, "es", false, false);
  };
  const std::string conflict =
      "the settings file says the mode is local_compliance, but this store's records are in "
      "preproduction";
  const struct {
    const char* name;
    std::string copied_mode;
  } cases[] = {{"from a local store", "local_compliance"},
               {"from another sending store", "preproduction"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused = c.copied_mode != "preproduction";
    const fs::path folder = root() / ("store-" + c.copied_mode);
    const qv::testing::ScopedEnv data("QUORVANTA_DATA_DIR", folder.c_str());
    const fs::path file = folder / "secure_config.json";
    fs::create_directories(folder);
    qv::testing::write_file(file, settings_in("preproduction"));
    // The first record, issued by another process while the store's own settings were in place.
    qv::testing::run_forked_workers(1, 1, [&](int, int) {
      services::IssuerRepository().add(
          {{"nif", services::invoice_test::SPANISH_NIF}, {"name", "E"}, {"address", "C 1"}});
      const services::CreateInvoiceResult first = issue();
      if (!first.success) throw std::runtime_error(first.message);
    });
    qv::testing::write_file(file, settings_in(c.copied_mode));

    const services::CreateInvoiceResult copied = issue();
    Platform p = platform();
    EXPECT_EQ(run({"qv"}, p), EXIT_OK);
    const bool reported =
        diag_text().find("mode of the records kept: " + conflict) != std::string::npos;
    const services::CreateInvoiceResult started = issue();
    EXPECT_EQ(json::parse(qv::testing::read_file(file)).value("verifactu_mode", ""), c.copied_mode)
        << "the start changed nothing";
    const services::StorageService store;
    if (!refused) {
      EXPECT_TRUE(copied.success) << copied.message;
      EXPECT_TRUE(started.success) << started.message;
      EXPECT_FALSE(reported) << diag_text();
      const json rows = store.get_all_invoices(10);
      EXPECT_EQ(rows.size(), 3u);
      for (const json& row : rows) EXPECT_EQ(row.value("environment", ""), "preproduction");
      EXPECT_TRUE(store.verify_hash_chain());
      continue;
    }
    for (const services::CreateInvoiceResult& result : {copied, started}) {
      EXPECT_FALSE(result.success);
      EXPECT_NE(result.message.find("Nothing was issued: " + conflict), std::string::npos)
          << result.message;
      EXPECT_NE(result.message.find("choose the mode in the program's own settings"),
                std::string::npos)
          << result.message;
    }
    EXPECT_TRUE(reported) << diag_text();
    EXPECT_EQ(store.get_all_invoices(10).size(), 1u);

    // The change asked for, made through the program: from then on the records follow it.
    json changed;
    during_run = [&changed](FakeHost& host) {
      changed = host.interface->call("set_verifactu_mode", json::array({"local_compliance"}));
    };
    EXPECT_EQ(run({"qv"}, p), EXIT_OK);
    during_run = nullptr;
    EXPECT_EQ(changed, json({{"ok", true}, {"mode", "local_compliance"}}));
    const services::CreateInvoiceResult chosen = issue();
    EXPECT_TRUE(chosen.success) << chosen.message;
    const json rows = store.get_all_invoices(10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value("environment", ""), "local_compliance");
    EXPECT_EQ(rows[1].value("environment", ""), "preproduction");
  }
}

// Each signal that asks the program to end, sent while the window loop turns the GLib main
// context as the real window does: the window closes, the shutdown stores the event log's
// shutdown record and the road ends with 0. Without the watch the signal ends this process.
TEST_F(Startup, AnEndSignalRunsTheShutdownAndEndsWithZero) {
  with_pages({"index.html"});
  const std::string issuer = "B12345674";
  services::IssuerRepository().add(
      {{"nif", issuer}, {"name", "Emisora"}, {"address", "Calle Mayor 1"}});
  Platform p = platform();
  for (int signal : EndSignals::SIGNALS) {
    during_run = [signal](FakeHost& host) {
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      while (!host.open.empty()) g_main_context_iteration(nullptr, TRUE);
    };
    EXPECT_EQ(run({"qv"}, p), EXIT_OK) << ::sigabbrev_np(signal);
  }
  services::StorageService store;
  EXPECT_EQ(store.get_events({.issuer_nif = issuer, .event_type = "SIF_APAGADO"}).size(), 3u);
  EXPECT_NE(diag_text().find("SIGHUP received — closing the windows"), std::string::npos);
}

// SIGTERM while a page call waits on an open folder dialog (held open as a native one is): the
// dialog ends as cancelled, the call answers so, and the orderly stop stores its shutdown record.
TEST_F(Startup, AnEndSignalCancelsAnOpenDialogAndTheStopGoesOn) {
  with_pages({"index.html"});
  const std::string issuer = "B12345674";
  services::IssuerRepository().add(
      {{"nif", issuer}, {"name", "Emisora"}, {"address", "Calle Mayor 1"}});
  Platform p = platform();
  json answer;
  during_run = [&answer](FakeHost& host) {
    const std::shared_ptr<api::testing::FakeWindow> window = host.open.front();
    window->hold_dialogs = true;
    window->folder_answer = "/home/ana";
    std::jthread caller([&] { answer = host.interface->call("pick_directory", json::array()); });
    window->wait_for_held(1);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    while (!host.open.empty()) g_main_context_iteration(nullptr, TRUE);
  };
  EXPECT_EQ(run({"qv"}, p), EXIT_OK);
  EXPECT_EQ(answer, json({{"ok", false}, {"cancelled", true}}));
  services::StorageService store;
  EXPECT_EQ(store.get_events({.issuer_nif = issuer, .event_type = "SIF_APAGADO"}).size(), 1u);
  EXPECT_NE(diag_text().find("SIGTERM received — closing the windows"), std::string::npos);
}

// An end signal while the login window shows closes it as the main window closes: the road
// ends with 0, the trail says why, and no main window opens.
TEST_F(Startup, AnEndSignalAtTheLoginWindowEndsInOrder) {
  with_pages({"index.html", "login.html"});
  const int64_t ana = add_user("ana", "admin", std::nullopt);
  services::StorageService store;
  services::UserService(store).set_password(ana, "clave");
  Platform p = platform();
  during_run = [](FakeHost& host) {
    ASSERT_EQ(host.created.at(0)->options.title, "Quorvanta \u2014 Login");
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    while (!host.open.empty()) g_main_context_iteration(nullptr, TRUE);
  };
  EXPECT_EQ(run({"qv"}, p), EXIT_OK);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_TRUE(hosts[0]->created.empty());
  EXPECT_NE(diag_text().find("SIGTERM received — closing the login window"), std::string::npos);
  EXPECT_NE(diag_text().find("SIGTERM ended the program at the login window"), std::string::npos);
}

// SIGTERM while three page calls wait on their dialogs: every call answers cancelled.
TEST_F(Startup, AnEndSignalCancelsEveryOpenDialog) {
  with_pages({"index.html"});
  Platform p = platform();
  std::array<json, 3> answers;
  during_run = [&answers](FakeHost& host) {
    const std::shared_ptr<api::testing::FakeWindow> window = host.open.front();
    window->hold_dialogs = true;
    window->open_answer = "/home/ana/a.xml";
    window->folder_answer = "/home/ana";
    const std::array<const char*, 3> methods = {"pick_xml_file", "pick_directory",
                                                "pick_import_files"};
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < methods.size(); ++i) {
      callers.emplace_back(
          [&, i] { answers[i] = host.interface->call(methods[i], json::array()); });
    }
    window->wait_for_held(3);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    while (!host.open.empty()) g_main_context_iteration(nullptr, TRUE);
  };
  EXPECT_EQ(run({"qv"}, p), EXIT_OK);
  for (const json& answer : answers) {
    EXPECT_EQ(answer, json({{"ok", false}, {"cancelled", true}}));
  }
}

// What stops the start is shown where the user sees it, naming the file; damage in a store too
// large to check first is shown while the window runs.
TEST_F(Startup, FailuresAreShownWithTheFileAndTheCause) {
  with_pages({"index.html"});
  std::vector<std::string> shown;
  Platform p = platform();
  p.show_failure = [&shown](const std::string&, const std::string& text) { shown.push_back(text); };
  const fs::path db = services::StorageService::resolve_db_path();
  // The store by a second name on the disk, a hard link in another folder: nothing opens it.
  services::StorageService{};
  const fs::path second = root() / "copy-by-link" / "invoices.db";
  fs::create_directories(second.parent_path());
  fs::create_hard_link(db, second);
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind(db.string() + ": the database has 2 names on the disk", 0), 0u)
      << shown[0];
  EXPECT_NE(shown[0].find("copy the file, never link it"), std::string::npos) << shown[0];
  EXPECT_TRUE(hosts.empty());
  fs::remove(second);
  utils::sqlite::remove_database_files(db.string());
  shown.clear();

  ASSERT_EQ(
      qv::testing::run_command("sqlite3 '" + db.string() + "' 'CREATE TABLE notes (t)'").status, 0);
  EXPECT_EQ(run({"qv"}, p), EXIT_NOT_STARTED);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind(db.string() + ": not this program's database.", 0), 0u) << shown[0];
  EXPECT_TRUE(hosts.empty());

  fs::remove(db);
  services::StorageService{};
  ASSERT_EQ(
      qv::testing::run_command("sqlite3 '" + db.string() + "' 'PRAGMA wal_checkpoint(TRUNCATE)'")
          .output,
      "0|0|0\n");
  // The pages of a table the start never reads, so only the quick check finds them damaged.
  const std::string root = qv::testing::run_command(
                               "sqlite3 '" + db.string() +
                               "' \"SELECT rootpage FROM sqlite_master WHERE name = 'contracts'\"")
                               .output;
  const std::size_t page = std::stoul(root) - 1;
  std::string bytes = qv::testing::read_file(db);
  ASSERT_GE(bytes.size(), (page + 1) * 4096);
  bytes.replace(page * 4096, 4096, std::string(4096, '\xa5'));
  qv::testing::write_file(db, bytes);
  shown.clear();
  p.quick_check_at_start_bytes = 0;
  during_run = [&shown](FakeHost& host) {
    while (shown.empty()) g_main_context_iteration(nullptr, TRUE);
    host.open.front()->destroy();
  };
  run({"qv"}, p);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(": the database is damaged (quick_check: "), std::string::npos)
      << shown[0];
}

// Every entry below `folder`, as paths relative to it.
std::set<std::string> entries_below(const fs::path& folder) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    found.insert(fs::relative(entry.path(), folder).string());
  }
  return found;
}

// An instance given a data folder of its own leaves nothing in the temporary folder it was
// started with (the one every temporary file of the program and of the programs it starts
// follows, standing for /tmp), in the home folder nor in the XDG configuration, cache and data
// folders: its trail and log, an invoice's PDF through the browser (its crash reports and cache
// included), a Word document through LibreOffice and the staging of an imported ZIP all stay in
// the data folder.
TEST_F(Startup, AnInstanceWithItsOwnDataFolderWritesNothingInTheTempFolderOrHome) {
  const fs::path temp = root() / "system-tmp";
  const fs::path cache = root() / "xdg-cache";
  const fs::path data = root() / "xdg-data";
  for (const fs::path& folder : {temp, cache, data, config_home()}) fs::create_directories(folder);
  const qv::testing::ScopedEnv system_temp("TMPDIR", temp.c_str());
  const qv::testing::ScopedEnv xdg_cache("XDG_CACHE_HOME", cache.c_str());
  const qv::testing::ScopedEnv xdg_data("XDG_DATA_HOME", data.c_str());
  const fs::path home = std::getenv("HOME");
  qv::testing::write_file(home / ".profile", "# the user's own\n");
  const std::set<std::string> temp_before = entries_below(temp);
  const std::set<std::string> home_before = entries_below(home);
  const std::set<std::string> xdg_before[] = {entries_below(cache), entries_below(data),
                                              entries_below(config_home())};

  with_pages({"index.html"});
  const char* issuer = "B12345674";
  services::IssuerRepository().add({{"nif", issuer}, {"name", "Emisora"}, {"address", "Calle 1"}});
  const fs::path zip = root() / "facturas.zip";
  ASSERT_EQ(qv::testing::run_command("/usr/bin/python3 -c \"import zipfile,sys; "
                                     "zipfile.ZipFile(sys.argv[1],'w').writestr('a.txt','x')\" '" +
                                     zip.string() + "'")
                .status,
            0);
  Platform p = platform();
  during_run = [&](FakeHost& host) {
    api::ScriptInterface& page = *host.interface;
    const json invoice = page.call(
        "create_invoice",
        {{{"issuer", {{"name", "Emisora"}, {"nif", issuer}, {"address", "Calle 1"}}},
          {"recipient", {{"name", "Cliente"}, {"nif", "12345678Z"}, {"address", "Plaza 1"}}},
          {"items", {{{"description", "Servicio"}, {"unit_price", 10}}}}}});
    ASSERT_EQ(invoice["ok"], true) << invoice;
    EXPECT_TRUE(fs::exists(invoice.value("pdf_path", ""))) << invoice;

    host.open.front()->open_files_answer = {zip.string()};
    ASSERT_EQ(page.call("pick_import_files", json::array())["ok"], true);
    const json preview = page.call("preview_spending_import", {{zip.string()}, nullptr});
    EXPECT_TRUE(fs::exists(preview.value("staging", ""))) << preview;

    const services::DocumentService documents;
    const fs::path docx = data_dir() / "carta.docx";
    documents.generate_docx(models::Invoice(models::InvoiceFields{}), docx, "es");
    const services::ConversionResult converted =
        documents.convert_docx_to_pdf(docx, data_dir() / "carta.pdf");
    EXPECT_TRUE(converted.ok) << converted.error.value_or("");
  };
  EXPECT_EQ(run({"qv"}, p), EXIT_OK);

  EXPECT_EQ(entries_below(temp), temp_before);
  EXPECT_EQ(entries_below(home), home_before);
  EXPECT_EQ(entries_below(cache), xdg_before[0]);
  EXPECT_EQ(entries_below(data), xdg_before[1]);
  EXPECT_EQ(entries_below(config_home()), xdg_before[2]);
  EXPECT_TRUE(fs::exists(data_dir() / "logs" / LOG_FILE_NAME));
  EXPECT_TRUE(fs::is_directory(data_dir() / "tmp"));
}

TEST(LoginApi, InitialStateAndMissingServices) {
  qv::testing::TempDir dir;
  qv::testing::ScopedEnv data("QUORVANTA_DATA_DIR", dir.path().c_str());
  auto settings = std::make_shared<config::SecureConfig>();
  api::LoginApi bare(settings, nullptr, nullptr);
  settings->set("language", " PT ");
  settings->set("theme", 5);
  EXPECT_EQ(bare.get_initial_state(),
            json({{"language", "pt"}, {"theme", "dark"}, {"users", json::array()}}));
  EXPECT_EQ(bare.verify_password(1, "x"), json({{"ok", false}, {"reason", "exception"}}));
  EXPECT_EQ(bare.finish_login(true), json({{"ok", true}, {"destroyed", false}}));
  EXPECT_EQ(bare.login_result(), false);
}

TEST(PageAddress, FileUrls) {
  EXPECT_EQ(path_to_file_url("/opt/Program Files/Qé/web/dist/index.html"),
            "file:///opt/Program%20Files/Q%C3%A9/web/dist/index.html");
  EXPECT_EQ(resolve_bundle_url(true, LOGIN_PAGE, {}), "http://localhost:5173/login.html");
  qv::testing::TempDir dir;
  fs::create_directories(dir.path() / "second" / "index.html");  // a folder of that name counts
  EXPECT_EQ(resolve_bundle_url(false, INDEX_PAGE, {dir.path() / "first", dir.path() / "second"}),
            path_to_file_url(dir.path() / "second" / "index.html"));
  try {
    // The program's folder and the resource base are often the same folder: it is named once.
    resolve_bundle_url(false, LOGIN_PAGE,
                       {dir.path() / "first", dir.path() / "first" / ".", dir.path() / "first"});
    ADD_FAILURE() << "no error for a missing page";
  } catch (const BundleNotFound& e) {
    EXPECT_NE(std::string(e.what()).find("Looked in: ['" +
                                         (dir.path() / "first" / "login.html").string() + "']"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace qv::shell
