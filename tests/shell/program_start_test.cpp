// The real program's command line and its refused starts, as their own processes without a
// display: the exit status, what they print, and that they create or write nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/issuing/issuer_repository.h"
#include "services/signing/test_certificates.h"
#include "services/store/storage_service.h"
#include "shell/store_check.h"
#include "support/source_paths.h"
#include "support/test_env.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

class ProgramStart : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    program = fs::read_symlink("/proc/self/exe").parent_path() / "quorvanta";
    if (!fs::exists(program)) GTEST_SKIP() << "the program is not built beside the tests";
  }
  // The program with `args` and standard input from /dev/null, without a display.
  qv::testing::CommandResult start(const std::string& args, const std::string& input = "") {
    const std::string feed = input.empty() ? "< /dev/null" : "<<'EOF'\n" + input + "\nEOF\n";
    return qv::testing::run_command("env -u DISPLAY -u WAYLAND_DISPLAY '" + program.string() +
                                    "' " + args + " 2>&1 " + feed);
  }
  // Every file below `folder` with its bytes.
  static std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      found[entry.path().string()] = entry.is_regular_file() ? qv::testing::read_file(entry) : "";
    }
    return found;
  }

  fs::path program;
};

// The option table of each mode: none of these creates the data folder or anything else.
TEST_F(ProgramStart, EachModesOptionsAnswerWithoutCreatingAnything) {
  const std::map<std::string, std::string> before = files_below(root());
  const struct {
    std::string args;
    int status;
    std::vector<std::string> printed;
  } cases[] = {
      {"--help",
       0,
       {"usage: quorvanta [--dev]", "--hub", "--mcp-stdio", "default 0.0.0.0", "default 8787",
        "default 8790", "Exit status"}},
      {"--dev --help", 0, {"usage: quorvanta [--dev]"}},
      {"--version", 0, {"Quorvanta Divuvaz 7.2.0\n"}},
      {"--bogus-flag", 2, {"unknown option --bogus-flag", "usage: quorvanta"}},
      {"--mcp-stdio --help", 0, {"usage: quorvanta --mcp-stdio", "default 8790"}},
      {"--mcp-stdio --port 0", 2, {"'0' is not a number from 1 to 65535"}},
      {"--mcp-stdio --port 65536", 2, {"'65536' is not a number from 1 to 65535"}},
      {"--mcp-stdio --bogus", 2, {"unknown option --bogus"}},
      {"--mcp-stdio --port", 2, {"option --port needs a value"}},
      {"--hub --help", 0, {"usage: Quorvanta --hub"}},
  };
  for (const auto& c : cases) {
    const qv::testing::CommandResult result = start(c.args);
    EXPECT_EQ(result.status, c.status) << c.args << "\n" << result.output;
    for (const std::string& part : c.printed) {
      EXPECT_NE(result.output.find(part), std::string::npos) << c.args << "\n" << result.output;
    }
    EXPECT_EQ(files_below(root()), before) << c.args;
  }
}

TEST_F(ProgramStart, TheRelayNamesTheAddressItCouldNotReach) {
  const qv::testing::CommandResult result = start(
      "--mcp-stdio --port 1 --token qvk_x", R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})");
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("could not reach the agent server at http://127.0.0.1:1/mcp"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find(R"("id": 1, "error": {"code": -32000)"), std::string::npos)
      << result.output;
}

TEST_F(ProgramStart, TheHubNamesAnAddressThatDoesNotExist) {
  for (const char* host : {"999.1.1.1", "nosuch.invalid"}) {
    const qv::testing::CommandResult result =
        start(std::string("--hub --token 12345678 --port 0 --host ") + host);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(std::string("--host ") + host + ": no such address or host name"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Address already in use"), std::string::npos) << result.output;
  }
}

// The hub's database files as no regular file: its serving start and its hand-over are refused
// as the desktop's start refuses one, the file named with the way out, never waited on.
TEST_F(ProgramStart, TheHubRefusesItsDatabasesFilesAsTheDesktopStartDoes) {
  const fs::path folder = root() / "hub";
  const fs::path db = folder / "hub.db";
  const struct {
    const char* name;
    fs::path file;
    std::function<void()> make;
    std::string cause;
  } cases[] = {
      {"the write gate as a FIFO", db.string() + ".writes.lock",
       [&] { ASSERT_EQ(::mkfifo((db.string() + ".writes.lock").c_str(), 0600), 0); },
       "it is a FIFO (a named pipe), not a regular file"},
      {"the log as a folder", db.string() + "-wal",
       [&] { fs::create_directory(db.string() + "-wal"); }, "it is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    for (const std::string& args :
         {"--hub --token 12345678 --port 0 --host 127.0.0.1 --data-dir " + folder.string(),
          "--hub --data-dir " + folder.string() + " --hand-over device-1"}) {
      SCOPED_TRACE(std::string(c.name) + ": " + args);
      fs::remove_all(folder);
      fs::create_directories(folder);
      qv::testing::write_file(db, "");
      c.make();
      const qv::testing::CommandResult result = start(args);
      EXPECT_EQ(result.status, 1) << result.output;
      EXPECT_NE(
          result.output.find("Quorvanta Divuvaz cannot start: " + c.file.string() + ": " + c.cause +
                             ". Close every program that uses this data folder, "
                             "move it aside"),
          std::string::npos)
          << result.output;
    }
  }
}

// Starts the program must refuse: each names the file and the cause, and leaves the data folder
// as it was (only the trail grows).
TEST_F(ProgramStart, RefusedStartsNameTheFileAndWriteNothing) {
  const fs::path db = services::StorageService::resolve_db_path();
  services::IssuerRepository().add({{"nif", "B12345674"}, {"name", "E"}, {"address", "C 1"}});
  {
    config::SecureConfig settings;
    mark_prior_use(settings, db);
  }
  // The store as one file, without its write-ahead log.
  const fs::path copy = root() / "own.db";
  ASSERT_EQ(
      qv::testing::run_command("sqlite3 '" + db.string() + "' \".backup '" + copy.string() + "'\"")
          .status,
      0);
  const std::string own_store = qv::testing::read_file(copy);
  // A hard link in another folder: SQLite would keep a log of its own for each name.
  const fs::path second = root() / "elsewhere" / "invoices.db";
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string cause;
  } cases[] = {
      {"another program's database",
       [&] {
         ASSERT_EQ(
             qv::testing::run_command("sqlite3 '" + db.string() + "' 'CREATE TABLE notes (t TEXT)'")
                 .status,
             0);
       },
       "not this program's database"},
      {"an emptied database beside used settings", [&] { qv::testing::write_file(db, ""); },
       "the database is empty although this installation was used (its settings hold "
       "database_in_use)"},
      {"a damaged page",
       [&] {
         std::string bytes = own_store;
         bytes.replace(100 * 4096, 8400, std::string(8400, '\xa5'));
         qv::testing::write_file(db, bytes);
       },
       "the database is damaged (quick_check: "},
      {"a second name of the database on the disk",
       [&] {
         qv::testing::write_file(db, own_store);
         fs::create_directories(second.parent_path());
         fs::create_hard_link(db, second);
       },
       "the database has 2 names on the disk (a hard link to it)"},
  };
  for (const auto& c : cases) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    c.prepare();
    const std::map<std::string, std::string> before = files_below(data_dir() / "data");
    const std::string settings = qv::testing::read_file(data_dir() / "secure_config.json");
    const qv::testing::CommandResult result = start("");
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find("Quorvanta Divuvaz cannot start: " + db.string() + ": " + c.cause),
              std::string::npos)
        << c.name << "\n"
        << result.output;
    EXPECT_EQ(files_below(data_dir() / "data"), before) << c.name;
    EXPECT_EQ(qv::testing::read_file(data_dir() / "secure_config.json"), settings) << c.name;
  }
  EXPECT_EQ(files_below(second.parent_path()),
            (std::map<std::string, std::string>{{second.string(), own_store}}))
      << "nothing written by the other name";
}

// A settings file copied in from a store in local mode into a store whose records are sent to
// the agency: the real program's start says what it found and rewrites nothing, and the next
// issue, by another process, is refused with the reason and the way out, the sending chain left
// alone. The control: the store's own settings put back, the start finds nothing to tell and the
// issue goes on in the records' mode.
TEST_F(ProgramStart, ASettingsFileCopiedInIsToldAtStartAndNeverSwitchesTheRecordsMode) {
  const fs::path settings_file = data_dir() / "secure_config.json";
  const fs::path trail = data_dir() / "logs" / "quorvanta_react_diag.log";
  const auto settings_in = [](const std::string& mode) {
    return R"({"verifactu_mode": ")" + mode + R"(", "v650_local_default_done": true})";
  };
  const auto issue = [] {
    models::Invoice invoice =
        services::invoice_test::invoice_for(services::invoice_test::SPANISH_NIF);
    services::InvoiceService service(std::make_shared<services::StorageService>());
    return service.create_invoice(invoice, models::SystemInfo{}, "es", false, false);
  };
  const std::string found =
      "mode of the records kept: the settings file says the mode is local_compliance, but this "
      "store's records are in preproduction";
  const auto told = [&] {
    const std::string text = qv::testing::read_file(trail);
    std::size_t count = 0;
    for (std::size_t at = text.find(found); at != std::string::npos;
         at = text.find(found, at + 1)) {
      ++count;
    }
    return count;
  };
  fs::create_directories(data_dir());
  qv::testing::write_file(settings_file, settings_in("preproduction"));
  services::IssuerRepository().add(
      {{"nif", services::invoice_test::SPANISH_NIF}, {"name", "E"}, {"address", "C 1"}});
  const services::CreateInvoiceResult first = issue();
  ASSERT_TRUE(first.success) << first.message;

  qv::testing::write_file(settings_file, settings_in("local_compliance"));
  const qv::testing::CommandResult copied = start("");
  EXPECT_EQ(copied.status, 2) << copied.output;
  EXPECT_EQ(told(), 1u) << qv::testing::read_file(trail);
  EXPECT_EQ(qv::testing::read_file(settings_file), settings_in("local_compliance"));
  const services::CreateInvoiceResult refused = issue();
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.message.find("Nothing was issued: the settings file says the mode is "
                                 "local_compliance, but this store's records are in preproduction"),
            std::string::npos)
      << refused.message;
  EXPECT_NE(refused.message.find("choose the mode in the program's own settings"),
            std::string::npos)
      << refused.message;
  EXPECT_EQ(services::StorageService().get_all_invoices(10).size(), 1u);

  qv::testing::write_file(settings_file, settings_in("preproduction"));
  const qv::testing::CommandResult own = start("");
  EXPECT_EQ(own.status, 2) << own.output;
  EXPECT_EQ(told(), 1u) << qv::testing::read_file(trail);
  const services::CreateInvoiceResult again = issue();
  EXPECT_TRUE(again.success) << again.message;
  const services::StorageService store;
  const json rows = store.get_all_invoices(10);
  ASSERT_EQ(rows.size(), 2u);
  for (const json& row : rows) EXPECT_EQ(row.value("environment", ""), "preproduction");
  EXPECT_TRUE(store.verify_hash_chain());
}

// The files below `folder` and their bytes, folders left out.
std::map<std::string, std::string> regular_files_below(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) found[entry.path().string()] = qv::testing::read_file(entry);
  }
  return found;
}

// A used installation whose database was removed: the start is refused, naming the sign of use
// and the way out; following it (the settings moved aside) starts anew, and an issue there of
// the number the earlier store's records carry is refused, naming the record file, each file of
// the earlier records byte for byte as it was.
TEST_F(ProgramStart, AnIssueAfterTheRefusalsOwnAdviceLeavesTheEarlierRecordsAsTheyWere) {
  const fs::path db = services::StorageService::resolve_db_path();
  const fs::path settings_file = data_dir() / "secure_config.json";
  const auto use_certificate = [&] {
    qv::testing::write_test_signer(root() / "signer.p12", root() / "signer.pem", "clave");
    config::SecureConfig settings;
    ASSERT_TRUE(settings.set_certificate_path((root() / "signer.p12").string()));
    ASSERT_TRUE(settings.set_certificate_password("clave"));
  };
  const auto issue = [&](models::Invoice& invoice) {
    services::InvoiceService::Options options;
    options.make_renderer = [](std::shared_ptr<const services::QRService>) {
      return [](const models::Invoice& invoice, const fs::path& pdf, const std::string&) {
        fs::copy_file(fs::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf", pdf,
                      fs::copy_options::overwrite_existing);
        fs::path html = pdf;
        qv::testing::write_file(html.replace_extension(".html"),
                                "<html>" + invoice.full_invoice_number() + "</html>");
      };
    };
    services::InvoiceService service(std::make_shared<services::StorageService>(), fs::path(),
                                     std::move(options));
    return service.create_invoice(invoice, models::SystemInfo{});
  };
  const auto invoice = [] {
    models::Issuer issuer;
    issuer.nif = "B12345674";
    issuer.name = "Emisora S.L.";
    issuer.address = "Calle Mayor 1";
    return models::Invoice(models::InvoiceFields{
        .invoice_series = "A",
        .issue_date = utils::DateTime{2025, 3, 7, 10, 0, 0},
        .issuer = issuer,
        .recipient = models::Recipient(models::RecipientFields{
            .name = "Cliente", .address = "Calle Sol 2", .nif = "12345678Z"}),
        .items = {models::InvoiceItem(models::InvoiceItemFields{
            .description = "Servicio", .quantity = 1, .unit_price = 100.0, .vat_rate = 21.0})},
    });
  };

  use_certificate();
  models::Invoice earlier = invoice();
  const services::CreateInvoiceResult issued = issue(earlier);
  ASSERT_TRUE(issued.success) << issued.message;
  {
    config::SecureConfig settings;
    mark_prior_use(settings, db);
  }
  const fs::path invoices = data_dir() / "data" / "invoices";
  const fs::path record = invoices / "local_xml" / "Factura_B12345674_A-000001.xml";
  const std::map<std::string, std::string> records = regular_files_below(invoices);
  ASSERT_TRUE(records.contains(record.string()));
  ASSERT_TRUE(records.contains((invoices / "Factura_B12345674_A-000001.pdf").string()));
  ASSERT_TRUE(records.contains((invoices / "Factura_B12345674_A-000001.html").string()));

  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  const qv::testing::CommandResult refused = start("");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find(db.string() + ": the database is missing although this "
                                              "installation was used (its settings hold "
                                              "database_in_use)"),
            std::string::npos)
      << refused.output;
  const std::string advice = "move " + settings_file.string() + " aside, start the program";
  ASSERT_NE(refused.output.find(advice), std::string::npos) << refused.output;

  // The advice followed: the settings moved aside, the start goes past the store's checks (2:
  // no display), and the certificate is set up again.
  fs::rename(settings_file, settings_file.string() + ".aside");
  const qv::testing::CommandResult anew = start("");
  EXPECT_EQ(anew.status, 2) << anew.output;
  use_certificate();
  models::Invoice later = invoice();
  const services::CreateInvoiceResult again = issue(later);
  EXPECT_FALSE(again.success);
  EXPECT_NE(again.message.find(record.string() + " already holds the file of another record "
                                                 "numbered A-000001; nothing was issued"),
            std::string::npos)
      << again.message;
  EXPECT_NE(again.message.find("restore that store's backup"), std::string::npos);
  EXPECT_EQ(regular_files_below(invoices), records);
  EXPECT_TRUE(services::StorageService().get_all_invoices(10).empty());
}

// A data folder the user cannot write: the start says so, and its trail goes to the temporary
// folder. Run as another user when the tests run as root, whom no folder mode stops.
TEST_F(ProgramStart, AReadOnlyDataFolderIsNamedAndTheTrailGoesToTemp) {
  services::StorageService{};
  fs::create_directories(data_dir() / "logs");
  const fs::path temp = root() / "temp";
  fs::create_directories(temp);
  std::string as_user;
  if (::geteuid() == 0) {
    if (qv::testing::run_command("command -v setpriv > /dev/null").status != 0) {
      GTEST_SKIP() << "no setpriv to run as another user";
    }
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    ASSERT_EQ(qv::testing::run_command("chown -R 65534:65534 '" + root().string() + "'").status, 0);
    fs::permissions(root(), fs::perms::owner_all | fs::perms::others_exec);
  }
  fs::permissions(data_dir() / "data", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(data_dir() / "logs", fs::perms::owner_read | fs::perms::owner_exec);
  const std::map<std::string, std::string> before = files_below(data_dir() / "data");
  const std::map<std::string, std::string> logs_before = files_below(data_dir() / "logs");
  const qv::testing::CommandResult result =
      qv::testing::run_command("env -u DISPLAY -u WAYLAND_DISPLAY TEMP='" + temp.string() + "' " +
                               as_user + "'" + program.string() + "' 2>&1 < /dev/null");
  fs::permissions(data_dir() / "data", fs::perms::owner_all);
  fs::permissions(data_dir() / "logs", fs::perms::owner_all);
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find((data_dir() / "data").string() + ": the data folder is read-only"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(files_below(data_dir() / "data"), before);
  EXPECT_EQ(files_below(data_dir() / "logs"), logs_before);
  EXPECT_NE(qv::testing::read_file(temp / "quorvanta_react_diag.log").find("start refused"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::shell
