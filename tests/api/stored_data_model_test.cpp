// Seeded random sequences of what a user does to a store (issue, quote, import a received
// invoice, contract, delivery note, move the data folder, back up and restore, restart, a second
// process on another name of the store, a process killed mid-issue), with the stored data's
// invariants checked after every step:
//   paths   every path the database or the settings keep is relative to the data folder and
//           names a place inside today's folder, never the old one after a move;
//   docs    every document a row names opens to that row's own document;
//   chain   one store, one chain: the chain check holds, a number is issued once per series,
//           and every acknowledged invoice is kept, whatever name the store was reached by.
// A failure names the seed and the steps taken so far.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "api/bridge_fixture.h"
#include "api/fake_window_host.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "services/backups/backup_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/kill_on_file_event.h"
#include "support/pdf_tools.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "utils/base64.h"
#include "utils/sqlite_db.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Steps per seed: each seed runs in well under half a minute on a loaded machine.
constexpr int STEPS = 12;
constexpr const char* ISSUER_NIF = "B12345674";
constexpr const char* NOTE_CUSTOMER_NIF = "12345678Z";
constexpr const char* BACKUP_PASSWORD = "pw-model";

enum class Act {
  issue,
  quote,
  received,
  contract,
  note,
  move_keeping_old,
  move_dropping_old,
  restore_same,
  restore_fresh,
  restart,
  second_process,
  second_process_symlinked_folder,
  second_process_hard_linked_database,
  killed_issue,
  html_lost,
};
constexpr Act ACTS[] = {Act::issue,
                        Act::quote,
                        Act::received,
                        Act::contract,
                        Act::note,
                        Act::move_keeping_old,
                        Act::move_dropping_old,
                        Act::restore_same,
                        Act::restore_fresh,
                        Act::restart,
                        Act::second_process,
                        Act::second_process_symlinked_folder,
                        Act::second_process_hard_linked_database,
                        Act::killed_issue,
                        Act::html_lost};

const char* name_of(Act act) {
  switch (act) {
    case Act::issue:
      return "issue";
    case Act::quote:
      return "quote";
    case Act::received:
      return "received";
    case Act::contract:
      return "contract";
    case Act::note:
      return "note";
    case Act::move_keeping_old:
      return "move(old kept)";
    case Act::move_dropping_old:
      return "move(old removed)";
    case Act::restore_same:
      return "restore(same installation)";
    case Act::restore_fresh:
      return "restore(fresh installation)";
    case Act::restart:
      return "restart";
    case Act::second_process:
      return "second process";
    case Act::second_process_symlinked_folder:
      return "second process(symlinked folder)";
    case Act::second_process_hard_linked_database:
      return "second process(hard-linked database)";
    case Act::killed_issue:
      return "killed issue";
    case Act::html_lost:
      return "an invoice's HTML lost";
  }
  return "?";
}

// The names a second process reaches the store by.
enum class Name { same, symlinked_folder, hard_linked_database };

// Every row the reading statement gives, as objects.
json rows(utils::sqlite::Connection& conn, const std::string& sql) {
  json found = json::array();
  conn.for_each_object(sql, {}, [&](const json& row) { found.push_back(row); });
  return found;
}

// What the model knows the store holds.
struct Model {
  std::set<std::string> acknowledged;        // customers of invoices answered ok
  std::map<int64_t, std::string> quotes;     // id -> customer
  std::map<int64_t, std::string> notes;      // id -> customer
  std::set<int64_t> contracts;               // ids, each with its file in the folder
  std::map<int64_t, std::string> originals;  // spending id -> original bytes
};
void to_json(json& out, const Model& m) {
  out = {{"acknowledged", m.acknowledged},
         {"quotes", m.quotes},
         {"notes", m.notes},
         {"contracts", m.contracts},
         {"originals", m.originals}};
}
void from_json(const json& in, Model& m) {
  in.at("acknowledged").get_to(m.acknowledged);
  in.at("quotes").get_to(m.quotes);
  in.at("notes").get_to(m.notes);
  in.at("contracts").get_to(m.contracts);
  in.at("originals").get_to(m.originals);
}

// The program's services bind some state to the first store they meet in a process, as the
// program, which starts once per data folder, may: so each phase runs in a process of its own,
// forked from a test process that never opens the store, and hands the model back.
class StoredDataModel : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    source_pdf = root() / "upload.pdf";
    fs::copy_file(fs::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf", source_pdf);
    in_process([&] {
      start();
      add_issuer();
    });
  }

  // Runs `work` in a forked child, which hands the model back; a failure there fails here.
  // True when it failed.
  bool in_process(const std::function<void()>& work) {
    phase_failed_ = true;
    run_phase(work);
    failed_phases_ += phase_failed_ ? 1 : 0;
    return phase_failed_;
  }
  void run_phase(const std::function<void()>& work) {
    const fs::path state = root() / "model.json";
    fs::remove(state);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int failed_before = failed_parts();
      // Nothing may leave the child but its answer: the test runner must not go on there.
      try {
        work();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the phase threw: " << error.what();
      }
      api.reset();
      qv::testing::write_file(state, json({{"model", model_},
                                           {"made", made_},
                                           {"trail", trail_},
                                           {"failed", failed_parts() != failed_before}})
                                         .dump());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(state))
        << "the process of the phase ended " << status << " after " << trail_;
    const json back = json::parse(qv::testing::read_file(state));
    back.at("model").get_to(model_);
    made_ = back.at("made");
    trail_ = back.at("trail");
    phase_failed_ = back.at("failed") == true;
    if (phase_failed_) ADD_FAILURE() << "see the failures above";
  }

  // The failed checks of the running test so far.
  static int failed_parts() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int n = 0; n < result->total_part_count(); ++n) {
      failed += result->GetTestPartResult(n).failed() ? 1 : 0;
    }
    return failed;
  }
  // The issuer of the model's invoices, registered, active and with a key of its own.
  void add_issuer() {
    const auto added = services::IssuerRepository(std::make_shared<services::StorageService>())
                           .add({{"nif", ISSUER_NIF},
                                 {"name", "Emisora Ñandú S.L."},
                                 {"address", "Calle Mayor 1"}});
    ASSERT_TRUE(added.ok) << added.message;
    activate_issuer();
  }
  void activate_issuer() {
    const json active = call("set_active_issuer", {ISSUER_NIF});
    ASSERT_EQ(active["ok"], true) << active;
    const json key = call("create_own_key");
    ASSERT_EQ(key["ok"], true) << key;
  }
  json call(const std::string& method, json args = json::array()) {
    return api->call(method, args);
  }
  // The bridge started again on the data folder the environment names, over a fake window.
  void start() {
    api.reset();
    host.open.clear();
    api = open_bridge(nullptr, host, window);
    api->set_url_launcher([this](const std::string& uri) {
      launched.push_back(uri);
      return true;
    });
  }
  static fs::path data_folder() { return config::get_data_subdir(); }
  std::string db() const { return (data_folder() / "invoices.db").string(); }

  // ---- acts ----

  std::string next_customer(const char* kind) {
    return std::string(kind) + " " + std::to_string(seed_) + "-" + std::to_string(++made_) +
           " PEÑA";
  }
  void issue() {
    const std::string customer = next_customer("CLIENTE");
    const json answer =
        call("create_invoice",
             {{{"invoice_series", "A"},
               {"issuer", {{"name", "Emisora S.L."}, {"nif", ISSUER_NIF}, {"address", "Calle 1"}}},
               {"recipient", {{"name", customer}, {"nif", "12345678Z"}, {"address", "C 2"}}},
               {"items",
                {{{"description", "Servicio"}, {"quantity", 1}, {"unit_price", 10.0 + made_}}}}}});
    trail_ += answer["ok"] == true ? "" : "[refused: " + answer.dump() + "]";
    if (answer["ok"] == true) model_.acknowledged.insert(customer);
  }
  void quote() {
    const std::string customer = next_customer("PRESUPUESTO");
    const json saved =
        call("save_budget",
             {{{"customer_name", customer},
               {"customer_nif", NOTE_CUSTOMER_NIF},
               {"customer_address", "Calle Sol 2"},
               {"items", json::array({{{"description", "Servicio"}, {"unit_price", 100.0}}})},
               {"series", "PRES-2026"}}});
    ASSERT_EQ(saved["ok"], true) << saved;
    const int64_t id = saved["budget"]["id"];
    const json made = call("generate_budget_pdf", {id});
    ASSERT_EQ(made["ok"], true) << made;
    model_.quotes[id] = customer;
  }
  void note() {
    const std::string customer = next_customer("ALBARAN");
    const json saved = call(
        "save_sales_note",
        {{{"customer_name", customer},
          {"customer_nif", NOTE_CUSTOMER_NIF},
          {"issue_date", "2026-02-15"},
          {"series", "ALB-2026"},
          {"lines",
           json::array({{{"description", "Caja"}, {"quantity", 2}, {"unit_price", "10.00"}}})}}});
    ASSERT_EQ(saved["ok"], true) << saved;
    const int64_t id = saved["id"];
    const json made = call("generate_sales_note_pdf", {id});
    ASSERT_EQ(made["ok"], true) << made;
    model_.notes[id] = customer;
  }
  void contract() {
    window->open_answer = source_pdf.string();
    ASSERT_EQ(call("pick_pdf_file", {"Elegir"})["ok"], true);
    window->open_answer.reset();
    const json made = call("create_contract", {next_customer("CONTRATO"), "Bar Pepe",
                                               "pepe@example.com", source_pdf.string()});
    ASSERT_EQ(made["ok"], true) << made;
    model_.contracts.insert(made["contract"]["id"].get<int64_t>());
  }
  void received() {
    // A received invoice of its own number, so that no two imports are the same document.
    std::string xml = qv::testing::read_file(fs::path(qv::testing::reference_dir()) /
                                             "en16931/examples/peppol-bis3_base-example.xml");
    const std::string number = "R-" + std::to_string(seed_) + "-" + std::to_string(++made_);
    xml.replace(xml.find("<cbc:ID>Snippet1</cbc:ID>"), 24, "<cbc:ID>" + number + "</cbc:ID>");
    const fs::path picked = root() / "picks" / (number + ".xml");
    fs::create_directories(picked.parent_path());
    qv::testing::write_file(picked, xml);
    window->open_answer = picked.string();
    ASSERT_EQ(call("pick_xml_file")["ok"], true);
    const json preview = call("import_spending_xml", {picked.string()});
    ASSERT_EQ(preview["ok"], true) << preview;
    const json saved = call("save_spending", {preview["spending_preview"]});
    ASSERT_EQ(saved["ok"], true) << saved;
    model_.originals[saved["id"]] = xml;
  }

  // The application's folder, which holds the data folder and the settings.
  static fs::path app_folder() { return config::get_app_data_dir(); }
  // Copies the application's folder to a new path and starts there; the old one kept or
  // removed.
  void move(bool keep_old) {
    const fs::path from = app_folder();
    const fs::path to = root() / ("moved" + std::to_string(++moves_)) / "Quorvanta";
    fs::create_directories(to.parent_path());
    ASSERT_EQ(qv::testing::run_command("cp -a " + qv::testing::quoted(from) + " " +
                                       qv::testing::quoted(to) + " 2>/dev/null")
                  .status,
              0);
    setenv("QUORVANTA_DATA_DIR", to.c_str(), 1);
    if (keep_old) {
      old_folders_.push_back(from);
    } else {
      fs::remove_all(from);
      gone_folders_.push_back(from);
    }
  }

  std::string back_up() {
    const json made = services::BackupService({.db_path = db(),
                                               .password = BACKUP_PASSWORD,
                                               .backup_dir = (root() / "carried").string()})
                          .create_backup(false);
    EXPECT_EQ(made["success"], true) << made;
    return made.value("local_path", "");
  }
  // The backup picked and restored through the page with its confirmation; the restart the
  // answer asks for is the next phase's.
  void restore(const std::string& backup) {
    ASSERT_EQ(call("set_backup_password", {BACKUP_PASSWORD})["ok"], true);
    window->open_answer = backup;
    ASSERT_EQ(call("pick_database_file")["path"], backup);
    const json asked = call("import_database", {backup});
    ASSERT_EQ(asked["reason"], "confirm_restore") << asked;
    const json restored = call("import_database", {backup, asked["confirmation"]});
    ASSERT_EQ(restored["ok"], true) << restored;
  }
  void restore_same() {
    in_process([&] {
      const std::string made = back_up();
      start();
      restore(made);
    });
  }
  // Another installation, which issued invoices of the same numbers to other customers,
  // restores this store's backup, which carries its contracts' PDFs and received originals.
  void restore_fresh() {
    std::string backup;
    in_process([&] { qv::testing::write_file(root() / "backup.name", back_up()); });
    backup = qv::testing::read_file(root() / "backup.name");
    old_folders_.push_back(app_folder());
    qv::testing::isolate_environment(root() / ("install" + std::to_string(++installs_)));
    in_process([&] {
      start();
      add_issuer();
      const std::set<std::string> kept = model_.acknowledged;
      for (size_t n = 0; n < std::min<size_t>(kept.size(), 2) + 1; ++n) issue();
      model_.acknowledged = kept;
      restore(backup);
    });
  }

  // An invoice issued through the store's real services of this process, as another window
  // of the program issues it.
  // A store that refuses to open (a name it must not be reached by) is a refusal too.
  static bool issue_alone(const std::string& customer) try {
    auto store = std::make_shared<services::StorageService>();
    services::InvoiceService::Options options;
    options.make_renderer = services::document_renderer();
    services::InvoiceService service(store, fs::path(), std::move(options));
    models::Issuer issuer;
    issuer.nif = ISSUER_NIF;
    issuer.name = "Emisora Ñandú S.L.";
    issuer.address = "Calle Mayor 1";
    models::Invoice invoice(models::InvoiceFields{
        .invoice_series = "A",
        .issuer = issuer,
        .recipient = models::Recipient(models::RecipientFields{
            .name = customer, .address = "Calle Sol 2", .nif = "12345678Z"}),
        .items = {models::InvoiceItem(
            models::InvoiceItemFields{.description = "Servicio", .unit_price = 5.0})},
    });
    return service.create_invoice(invoice, models::SystemInfo{}, "es", true, false, false).success;
  } catch (const std::exception&) {
    return false;
  }
  // Issues `count` invoices in a forked child whose application folder is `folder`; answers the
  // customers it acknowledged. The child runs while `alongside` runs here.
  std::vector<std::string> issue_in_child(const fs::path& folder, int count,
                                          const std::function<void()>& alongside) {
    const fs::path acks = root() / ("acks" + std::to_string(++made_));
    std::vector<std::string> customers;
    for (int n = 0; n < count; ++n) customers.push_back(next_customer("SEGUNDO"));
    const pid_t child = ::fork();
    if (child == 0) {
      setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
      std::string acked;
      for (const std::string& customer : customers) {
        if (issue_alone(customer)) acked += customer + "\n";
      }
      qv::testing::write_file(acks, acked);
      ::_exit(0);
    }
    alongside();
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> acked;
    if (!fs::exists(acks)) return acked;
    std::string text = qv::testing::read_file(acks);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      acked.push_back(text.substr(at, end - at));
    }
    return acked;
  }
  void second_process(Name name) {
    const fs::path other = root() / ("name" + std::to_string(++made_));
    fs::path folder = app_folder();
    if (name == Name::symlinked_folder) {
      fs::create_directories(other);
      fs::create_symlink(app_folder(), other / "app");
      folder = other / "app";
    } else if (name == Name::hard_linked_database) {
      fs::create_directories(other / "app" / "data");
      fs::create_hard_link(db(), other / "app" / "data" / "invoices.db");
      folder = other / "app";
    }
    std::vector<std::string> here;
    for (int n = 0; n < 5; ++n) here.push_back(next_customer("PRIMERO"));
    const std::vector<std::string> there = issue_in_child(folder, 5, [&] {
      for (const std::string& customer : here) {
        if (issue_alone(customer)) model_.acknowledged.insert(customer);
      }
    });
    model_.acknowledged.insert(there.begin(), there.end());
    fs::remove_all(other);
  }
  // A second process killed at its `nth` write of the database's log.
  void killed_issue(int nth) {
    std::vector<std::string> customers;
    for (int n = 0; n < 3; ++n) customers.push_back(next_customer("MATADO"));
    qv::testing::run_until({data_folder()},
                           {"a write of the log", IN_MODIFY,
                            [](const std::string& file) { return file == "invoices.db-wal"; }, nth},
                           [&] {
                             for (const std::string& customer : customers) issue_alone(customer);
                           });
  }

  // The first invoice's HTML removed beside its PDF, as a partial copy of the folder leaves it.
  static void lose_html() {
    const fs::path invoices = data_folder() / "invoices";
    if (!fs::exists(invoices)) return;
    std::vector<fs::path> pages;
    for (const auto& entry : fs::directory_iterator(invoices)) {
      if (entry.path().extension() == ".html") pages.push_back(entry.path());
    }
    std::sort(pages.begin(), pages.end());
    if (!pages.empty()) fs::remove(pages.front());
  }

  // The act; those of the bridge run in a phase's process, and every act ends with a start in
  // a process of its own that checks the invariants.
  void act(Act a, std::mt19937& random) {
    const auto with_bridge = [&](void (StoredDataModel::*member)()) {
      in_process([&] {
        start();
        (this->*member)();
      });
    };
    switch (a) {
      case Act::issue:
        return with_bridge(&StoredDataModel::issue);
      case Act::quote:
        return with_bridge(&StoredDataModel::quote);
      case Act::received:
        return with_bridge(&StoredDataModel::received);
      case Act::contract:
        return with_bridge(&StoredDataModel::contract);
      case Act::note:
        return with_bridge(&StoredDataModel::note);
      case Act::move_keeping_old:
        return move(true);
      case Act::move_dropping_old:
        return move(false);
      case Act::restore_same:
        return restore_same();
      case Act::restore_fresh:
        return restore_fresh();
      case Act::restart:
        return;
      case Act::second_process:
        in_process([&] { second_process(Name::same); });
        return;
      case Act::second_process_symlinked_folder:
        in_process([&] { second_process(Name::symlinked_folder); });
        return;
      case Act::second_process_hard_linked_database:
        in_process([&] { second_process(Name::hard_linked_database); });
        return;
      case Act::html_lost:
        return lose_html();
      case Act::killed_issue: {
        const int nth = 1 + static_cast<int>(random() % 8);
        in_process([&] { killed_issue(nth); });
        return;
      }
    }
  }

  // ---- invariants ----

  // A stored path, from column or settings key `where`: relative to the data folder, inside it,
  // and, when it exists, a file there.
  void expect_own_path(const std::string& where, const std::string& stored) {
    if (stored.empty()) return;
    const fs::path path(stored);
    const fs::path data = data_folder();
    const auto under = [](const fs::path& p, const fs::path& folder) {
      const std::string f = folder.lexically_normal().string() + "/";
      return p.lexically_normal().string().starts_with(f);
    };
    if (path.is_absolute()) {
      bool ours = under(path, data) || under(path, root() / "appdata");
      for (const fs::path& old : old_folders_) ours = ours || under(path, old);
      for (const fs::path& old : gone_folders_) ours = ours || under(path, old);
      EXPECT_FALSE(ours) << "paths: " << where
                         << " keeps an absolute path of a data folder: " << stored
                         << " (today's folder " << data << ")";
      return;
    }
    const fs::path resolved = (data / path).lexically_normal();
    EXPECT_TRUE(under(resolved, data))
        << "paths: " << where << " leaves the data folder: " << stored;
    if (fs::exists(resolved)) {
      EXPECT_TRUE(under(fs::canonical(resolved), fs::canonical(data)))
          << "paths: " << where << " resolves outside the data folder: " << stored;
    }
  }
  void expect_paths() {
    {
      auto conn = utils::sqlite::Connection::open_read_only(db());
      const json tables = rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table'");
      for (const json& table : tables) {
        const std::string name = table["name"];
        const json columns = rows(conn, "PRAGMA table_info(\"" + name + "\")");
        for (const json& column : columns) {
          const std::string col = column["name"];
          if (!col.ends_with("path") && !col.ends_with("_file")) continue;
          const json values = rows(conn, "SELECT \"" + col + "\" AS v FROM \"" + name +
                                             "\" WHERE \"" + col + "\" <> ''");
          for (const json& row : values) {
            if (row["v"].is_string()) expect_own_path(name + "." + col, row["v"]);
          }
        }
      }
    }
    const fs::path settings = api->secure_config().get_config_path();
    if (!fs::exists(settings)) return;
    const std::function<void(const std::string&, const json&)> walk = [&](const std::string& at,
                                                                          const json& value) {
      if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
          if (item.is_string() && (key == "path" || key.ends_with("_path"))) {
            expect_own_path("settings " + at + "." + key, item);
          } else {
            walk(at + "." + key, item);
          }
        }
      } else if (value.is_array()) {
        for (const json& item : value) walk(at + "[]", item);
      }
    };
    walk("", json::parse(qv::testing::read_file(settings)));
  }

  // The file a launch opened, which must lie in today's data folder.
  fs::path launched_file(const std::string& what) {
    EXPECT_FALSE(launched.empty()) << what;
    if (launched.empty()) return {};
    const fs::path file = launched.back().substr(std::string("file://").size());
    const std::string folder = data_folder().string() + "/";
    EXPECT_TRUE(file.string().starts_with(folder))
        << "paths: " << what << " opened " << file << " outside today's folder " << folder;
    return file;
  }
  void expect_documents() {
    auto conn = utils::sqlite::Connection::open_read_only(db());
    const json invoices = rows(conn, "SELECT id, full_invoice_number, invoice_data FROM invoices");
    for (const json& row : invoices) {
      const int64_t id = row["id"];
      const std::string number = row["full_invoice_number"];
      const std::string customer =
          json::parse(row["invoice_data"].get<std::string>())["recipient"]["name"];
      launched.clear();
      const json opened = call("open_invoice_pdf", {id});
      EXPECT_EQ(opened["ok"], true) << "docs: invoice " << number << " " << opened;
      if (opened["ok"] != true) continue;
      const fs::path pdf = launched_file("invoice " + number);
      const std::string text = qv::testing::pdf_text(pdf);
      EXPECT_NE(text.find(number), std::string::npos) << "docs: " << pdf << " is not " << number;
      EXPECT_NE(text.find(customer), std::string::npos)
          << "docs: " << pdf << " of " << number << " does not show its customer " << customer;
      const fs::path html = fs::path(pdf).replace_extension(".html");
      const json read = call("read_file_base64", {html.string()});
      EXPECT_EQ(read["ok"], true) << "docs: the HTML of " << number << " " << read;
      if (read["ok"] == true) {
        const std::string page = utils::base64_decode(read["data"].get<std::string>()).value_or("");
        EXPECT_NE(page.find(customer), std::string::npos)
            << "docs: " << html << " does not show its customer " << customer;
      }
    }
    const auto expect_pdf_of = [&](const char* member, const char* kind, int64_t id,
                                   const std::string& customer) {
      launched.clear();
      const json opened = call(member, {id});
      EXPECT_EQ(opened["ok"], true) << "docs: " << kind << " " << id << " " << opened;
      if (opened["ok"] != true) return;
      const fs::path pdf = launched_file(std::string(kind) + " " + std::to_string(id));
      EXPECT_NE(qv::testing::pdf_text(pdf).find(customer), std::string::npos)
          << "docs: " << pdf << " of " << kind << " " << id << " does not show " << customer;
    };
    for (const auto& [id, customer] : model_.quotes) {
      expect_pdf_of("open_budget_pdf", "quote", id, customer);
    }
    for (const auto& [id, customer] : model_.notes) {
      expect_pdf_of("open_sales_note_pdf", "sales note", id, customer);
    }
    for (const int64_t id : model_.contracts) {
      const json verified = call("verify_contract_integrity", {id});
      EXPECT_EQ(verified["ok"], true) << "docs: contract " << id << " " << verified;
    }
    for (const auto& [id, bytes] : model_.originals) {
      launched.clear();
      const json opened = call("open_spending_original", {id});
      EXPECT_EQ(opened, json({{"ok", true}})) << "docs: received original of " << id;
      if (opened["ok"] == true) {
        EXPECT_EQ(qv::testing::read_file(launched_file("received " + std::to_string(id))), bytes)
            << "docs: received original of " << id;
      }
    }
  }
  void expect_one_chain() {
    const json chains = call("verify_integrity_chains");
    EXPECT_EQ(chains["facturacion"].value("valid", chains["facturacion"].value("ok", false)), true)
        << "chain: " << chains;
    auto conn = utils::sqlite::Connection::open_read_only(db());
    const json twice =
        rows(conn,
             "SELECT full_invoice_number AS n, count(*) AS c FROM invoices GROUP BY issuer_nif, "
             "environment, full_invoice_number HAVING count(*) > 1");
    EXPECT_TRUE(twice.empty()) << "chain: numbers issued more than once: " << twice;
    std::map<std::string, int> customers;
    for (const json& row : rows(conn, "SELECT invoice_data FROM invoices")) {
      ++customers[json::parse(row["invoice_data"].get<std::string>())["recipient"]["name"]
                      .get<std::string>()];
    }
    for (const std::string& customer : model_.acknowledged) {
      EXPECT_EQ(customers[customer], 1) << "chain: the acknowledged invoice of " << customer
                                        << " is kept " << customers[customer] << " times";
    }
  }
  void expect_invariants() {
    expect_documents();  // first: the openers render what is missing
    expect_paths();
    expect_one_chain();
  }

  // One step: the act, then every invariant, traced with the steps so far.
  void step(Act a, std::mt19937& random, const std::string& label) {
    trail_ += std::string(trail_.empty() ? "" : ", ") + name_of(a);
    const int failed_before = failed_phases_;
    act(a, random);
    if (failed_phases_ != failed_before) {
      ADD_FAILURE() << label << ": " << trail_;
      return;
    }
    if (in_process([&] {
          SCOPED_TRACE(label + ": " + trail_);
          start();
          expect_invariants();
        })) {
      ADD_FAILURE() << label << ": " << trail_;
    }
  }
  // A random sequence of STEPS acts; it ends at the first step that breaks an invariant.
  void run(uint32_t seed) {
    seed_ = seed;
    std::mt19937 random(seed);
    for (int n = 1; n <= STEPS && !HasFailure(); ++n) {
      step(ACTS[random() % std::size(ACTS)], random,
           "seed " + std::to_string(seed) + ", step " + std::to_string(n));
    }
  }
  // A chosen sequence, every step checked.
  void run(const std::vector<Act>& acts) {
    std::mt19937 random(0);
    for (const Act a : acts) {
      step(a, random, "sequence");
    }
  }

  testing::FakeHost host;
  std::shared_ptr<testing::FakeWindow> window;
  std::unique_ptr<AppApi> api;
  fs::path source_pdf;
  std::vector<std::string> launched;
  Model model_;
  bool phase_failed_ = false;  // the last phase's process failed or ended abnormally
  int failed_phases_ = 0;
  uint32_t seed_ = 0;
  int made_ = 0;
  int moves_ = 0;
  int installs_ = 0;
  std::string trail_;
  std::vector<fs::path> old_folders_;   // data folders left behind, still on the disk
  std::vector<fs::path> gone_folders_;  // data folders removed after a move
};

// The shortest sequences that broke an invariant once, kept as they are.
TEST_F(StoredDataModel, IssueInPlace) { run({Act::issue}); }
TEST_F(StoredDataModel, QuoteAndNoteInPlace) { run({Act::quote, Act::note}); }
TEST_F(StoredDataModel, ContractAndReceivedOriginalAfterAMove) {
  run({Act::contract, Act::received, Act::move_dropping_old});
}
TEST_F(StoredDataModel, IssueAfterAMoveWithTheOldFolderKept) {
  run({Act::issue, Act::move_keeping_old, Act::issue});
}
TEST_F(StoredDataModel, IssueAfterAMoveWithTheOldFolderRemoved) {
  run({Act::issue, Act::move_dropping_old, Act::issue});
}
TEST_F(StoredDataModel, AnotherInstallationsBackupWithTheSameNumbers) {
  run({Act::issue, Act::quote, Act::note, Act::restore_fresh});
}
TEST_F(StoredDataModel, SecondProcessesByEveryName) {
  run({Act::issue, Act::second_process, Act::second_process_symlinked_folder,
       Act::second_process_hard_linked_database});
}
TEST_F(StoredDataModel, KilledIssueThenRestart) { run({Act::issue, Act::killed_issue}); }
TEST_F(StoredDataModel, AnInvoicesHtmlLostBesideItsPdf) { run({Act::issue, Act::html_lost}); }

TEST_F(StoredDataModel, Seed1) { run(1); }
TEST_F(StoredDataModel, Seed2) { run(2); }
TEST_F(StoredDataModel, Seed3) { run(3); }
TEST_F(StoredDataModel, Seed4) { run(4); }

}  // namespace
}  // namespace qv::api
