// The real program's windows under a virtual display, with a home and XDG folders of its own:
// a session leaves nothing outside the data folder, and SIGTERM ends the main window and the
// login window in order. Skipped without xvfb-run or the program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/app_data.h"
#include "config/stored_paths.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "support/test_env.h"

namespace qv::window {
namespace {

namespace fs = std::filesystem;

// Waits until the file at `path` holds `text`, woken by the changes of its folder; false after
// `limit` without it, so that a program that never gets there fails instead of hanging.
bool wait_for_text(const fs::path& path, const std::string& text, std::chrono::seconds limit) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  fs::create_directories(path.parent_path());
  ::inotify_add_watch(watch, path.parent_path().c_str(),
                      IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!found) {
    std::error_code missing;
    if (fs::exists(path, missing) && qv::testing::read_file(path).find(text) != std::string::npos) {
      found = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      [[maybe_unused]] const ssize_t n = ::read(watch, events, sizeof events);
    }
  }
  ::close(watch);
  return found;
}

class ProgramWindow : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    program = fs::read_symlink("/proc/self/exe").parent_path() / "quorvanta";
    if (!fs::exists(program)) GTEST_SKIP() << "the program is not built beside the tests";
    if (std::system("command -v xvfb-run > /dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run";
    for (const char* name : {"home", "xdg-config", "xdg-cache", "xdg-data", "work/web/dist"}) {
      fs::create_directories(root() / name);
    }
    qv::testing::write_file(root() / "home" / ".profile", "# the user's own\n");
  }
  // Every entry below the folders outside the data folder that a program may write to, with
  // the size of each file.
  std::map<std::string, std::uintmax_t> outside() const {
    std::map<std::string, std::uintmax_t> found;
    for (const char* name : {"home", "xdg-config", "xdg-cache", "xdg-data", "temp"}) {
      for (const auto& entry : fs::recursive_directory_iterator(root() / name)) {
        found[fs::relative(entry.path(), root()).string()] =
            entry.is_regular_file() ? entry.file_size() : 0;
      }
    }
    return found;
  }
  // Starts the program under a virtual display; once `ready` holds `text`, sends `signal` and
  // answers the exit status and the output. `ended_in_time` says whether the program itself
  // (not the virtual display around it) ended before the two seconds after the signal passed.
  // `launcher` comes before the program on its command line; `beside` is a shell command run
  // in the background under the same display before the program starts.
  qv::testing::CommandResult run_until(const fs::path& ready, const std::string& text,
                                       int signal = SIGTERM, bool* ended_in_time = nullptr,
                                       const std::string& launcher = "",
                                       const std::string& beside = "") {
    const fs::path pid_file = root() / "pid";
    const fs::path ended_file = root() / "ended";
    fs::remove(pid_file);
    fs::remove(ended_file);
    const std::string command =
        "cd '" + (root() / "work").string() + "' && HOME='" + (root() / "home").string() +
        "' XDG_CONFIG_HOME='" + (root() / "xdg-config").string() + "' XDG_CACHE_HOME='" +
        (root() / "xdg-cache").string() + "' XDG_DATA_HOME='" + (root() / "xdg-data").string() +
        "' WEBKIT_DISABLE_COMPOSITING_MODE=1 " + qv::testing::FULL_UNWIND_ENV +
        "xvfb-run -a sh -c '" + beside + (beside.empty() ? "" : " & ") + launcher +
        " \"$0\" & echo $! > \"$1\"; wait $!; s=$?; echo $s > \"$2\"; exit $s' "
        "'" +
        program.string() + "' '" + pid_file.string() + "' '" + ended_file.string() + "' 2>&1";
    qv::testing::CommandResult result;
    std::jthread runner([&] { result = qv::testing::run_command(command); });
    const bool got_pid = wait_for_text(pid_file, "\n", std::chrono::seconds(60));
    const bool got_ready = got_pid && wait_for_text(ready, text, std::chrono::seconds(60));
    pid_t pid = 0;
    if (got_pid) pid = std::stoi(qv::testing::read_file(pid_file));
    if (pid > 0) ::kill(pid, signal);
    if (ended_in_time != nullptr) {
      *ended_in_time = wait_for_text(ended_file, "\n", std::chrono::seconds(2));
      // A program that outlives the limit fails the test instead of holding it.
      if (!*ended_in_time && pid > 0) ::kill(pid, SIGKILL);
    }
    runner.join();
    EXPECT_TRUE(got_ready) << "never saw '" << text << "' in " << ready << "\n" << result.output;
    return result;
  }

  fs::path program;
};

// A page of our own loads and calls the bridge; SIGTERM then ends the program with 0, and the
// home and XDG folders hold what they held before.
TEST_F(ProgramWindow, ASessionWritesOnlyInTheDataFolderAndEndsInOrderAtSigterm) {
  qv::testing::write_file(
      root() / "work/web/dist/index.html",
      "<script>window.addEventListener('load', () => window.qvApi.set_whats_new_seen());"
      "</script><p>ready</p>");
  const std::map<std::string, std::uintmax_t> before = outside();
  const qv::testing::CommandResult result =
      run_until(data_dir() / "secure_config.json", "whats_new_seen");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(qv::testing::read_file(data_dir() / "logs" / "quorvanta_react_diag.log")
                .find("SIGTERM received — closing the windows"),
            std::string::npos);
  EXPECT_EQ(outside(), before);
  EXPECT_TRUE(fs::is_directory(data_dir() / "webkit"));
}

// Each end signal, with a batch of 200 invoices in flight, ends the program with 0 within two
// seconds: the batch stops between two invoices, the ones it stored are whole, and the next
// start opens its window.
TEST_F(ProgramWindow, AnEndSignalStopsALongBatchAndTheNextStartOpensItsWindow) {
  {
    const auto added =
        services::IssuerRepository(std::make_shared<services::StorageService>())
            .add({{"nif", "B12345674"}, {"name", "Emisora"}, {"address", "Calle 1"}});
    ASSERT_TRUE(added.ok) << added.message;
  }
  // The page starts the batch and says so once two invoices are issued.
  qv::testing::write_file(
      root() / "work/web/dist/index.html",
      "<script>window.pyEvents = {emit: (channel, payload) => {"
      "  if (channel === 'batch:progress' && payload.current === 3) "
      "    window.qvApi.set_whats_new_seen(); }};"
      "const rows = Array.from({length: 200}, (_, i) => ({recipient_name: 'Cliente', "
      "  recipient_nif: '12345678Z', issue_date: '2025-03-07', invoice_ref: 'R' + i,"
      "  items: [{description: 'Hora', quantity: 1, unit_price: 10}]}));"
      "window.addEventListener('load', () => window.qvApi.batch_create_invoices(rows, false, ''));"
      "</script><p>batch</p>");
  const fs::path trail = data_dir() / "logs" / "quorvanta_react_diag.log";
  for (const int signal : {SIGTERM, SIGHUP}) {
    fs::remove(data_dir() / "secure_config.json");
    bool ended_in_time = false;
    const qv::testing::CommandResult result =
        run_until(data_dir() / "secure_config.json", "whats_new_seen", signal, &ended_in_time);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(ended_in_time) << ::sigabbrev_np(signal) << "\n" << result.output;
    {
      services::StorageService store;
      const json ids = store.get_documented_invoice_ids();
      EXPECT_GE(ids.size(), 2u);
      EXPECT_LT(ids.size(), 400u);
      for (const json& id : ids) {
        const json row = store.get_invoice_by_id(id.get<int64_t>());
        EXPECT_FALSE(row.value("hash_value", std::string()).empty()) << row;
        EXPECT_EQ(row["items"].size(), 1u) << row;
      }
    }
  }
  // Control: the next start opens its window.
  qv::testing::write_file(root() / "work/web/dist/index.html", "<p>main</p>");
  fs::remove(trail);
  EXPECT_EQ(run_until(trail, "main window created").status, 0);
}

// The start renders again the missing documents of 60 invoices, one after the other, for
// longer than two seconds. Each end signal in the middle of it ends the program with 0 within
// two seconds, every document it put in place is whole, and the next start goes on where it
// stopped and opens its window.
TEST_F(ProgramWindow, AnEndSignalStopsTheStartsRenderingAndTheNextStartGoesOn) {
  constexpr int COUNT = 60;
  std::vector<fs::path> pdfs;
  {
    auto store = std::make_shared<services::StorageService>();
    const auto added = services::IssuerRepository(store).add(
        {{"nif", "B12345674"}, {"name", "Emisora"}, {"address", "Calle 1"}});
    ASSERT_TRUE(added.ok) << added.message;
    // Issued here with a stand-in PDF, which is then lost: the program's start renders each one.
    services::InvoiceService::Options options;
    options.make_renderer = [](std::shared_ptr<const services::QRService>) {
      return services::InvoiceRenderer(
          [](const models::Invoice&, const fs::path& pdf, const std::string&) {
            qv::testing::write_file(pdf, "stand-in");
            qv::testing::write_file(fs::path(pdf).replace_extension(".html"), "<p>stand-in</p>");
          });
    };
    services::InvoiceService issuing(store, fs::path(), std::move(options));
    json rows = json::array();
    for (int i = 0; i < COUNT; ++i) {
      rows.push_back({{"recipient_name", "Cliente"},
                      {"recipient_nif", "12345678Z"},
                      {"issue_date", "2025-03-07"},
                      {"items", {{{"description", "Hora"}, {"quantity", 1}, {"unit_price", 10}}}}});
    }
    models::Issuer issuer;
    issuer.nif = "B12345674";
    issuer.name = "Emisora";
    issuer.address = "Calle 1";
    ASSERT_EQ(issuing.batch_create_invoices(rows, {}, issuer).success_count, COUNT);
    for (const int64_t id : store->get_documented_invoice_ids()) {
      const json row = store->get_invoice_by_id(id);
      pdfs.emplace_back(config::resolve_stored(row.value("pdf_path", std::string())));
      ASSERT_TRUE(fs::remove(pdfs.back())) << pdfs.back();
    }
    ASSERT_EQ(pdfs.size(), static_cast<std::size_t>(COUNT));
  }
  qv::testing::write_file(root() / "work/web/dist/index.html", "<p>main</p>");
  const auto rendered = [&] {
    std::size_t count = 0;
    while (count < pdfs.size() && fs::exists(pdfs[count])) ++count;
    return count;
  };
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::size_t before = rendered();
    ASSERT_LT(before, pdfs.size());
    bool ended_in_time = false;
    const qv::testing::CommandResult result =
        run_until(pdfs[before], "%PDF-1", signal, &ended_in_time);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(ended_in_time) << ::sigabbrev_np(signal) << "\n" << result.output;
    // Control: the rendering was in flight, not done, when the signal came.
    EXPECT_LT(rendered(), pdfs.size()) << ::sigabbrev_np(signal);
    for (const fs::path& pdf : pdfs) {
      if (!fs::exists(pdf)) continue;
      const std::string bytes = qv::testing::read_file(pdf);
      EXPECT_TRUE(bytes.starts_with("%PDF-1") && bytes.find("%%EOF") != std::string::npos) << pdf;
    }
  }
  // The next start renders the rest and opens its window.
  const fs::path trail = data_dir() / "logs" / "quorvanta_react_diag.log";
  fs::remove(trail);
  EXPECT_EQ(run_until(pdfs.back(), "%PDF-1").status, 0);
  EXPECT_EQ(rendered(), pdfs.size());
  EXPECT_NE(qv::testing::read_file(trail).find("main window created"), std::string::npos);
}

// A file dialog whose folder cannot be read shows its own message above itself, in a loop
// nested in the dialog's. Each end signal then ends the program with 0 within two seconds,
// and the next start opens its window. The message is seen on the display: a window mapped
// transient for a window that is itself transient for the main window.
TEST_F(ProgramWindow, AnEndSignalEndsTheMessageAFileDialogShowsAboveItself) {
  if (std::system("command -v xev xprop setpriv stdbuf > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no xev, xprop, setpriv or stdbuf";
  }
  // Root reads every folder: the program runs without the capabilities that let it.
  const fs::path reports = config::get_data_subdir("reports");
  fs::permissions(reports, fs::perms::none);
  const fs::path seen = root() / "messages";
  qv::testing::write_file(
      root() / "watch_messages.sh",
      "stdbuf -oL xev -root -event substructure | while read -r first rest; do\n"
      "  [ \"$first\" = MapNotify ] || continue\n"
      "  read -r line; w=${line#*window }; w=${w%%,*}\n"
      "  t=$(xprop -id \"$w\" WM_TRANSIENT_FOR); p=${t##*# }\n"
      "  case \"$p\" in 0x*) ;; *) continue ;; esac\n"
      "  grep -q \"^$p \" \"$1.map\" 2>/dev/null && echo 'a message above a dialog' > \"$1\"\n"
      "  echo \"$w $p\" >> \"$1.map\"\n"
      "done\n");
  const std::string beside =
      "sh \"" + (root() / "watch_messages.sh").string() + "\" \"" + seen.string() + "\"";
  const std::string launcher = "setpriv --bounding-set -dac_override,-dac_read_search";
  // The template's save dialog opens in the reports folder.
  qv::testing::write_file(root() / "work/web/dist/index.html",
                          "<script>window.addEventListener('load', () => "
                          "window.qvApi.save_spending_import_template(''));</script><p>dialog</p>");
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    fs::remove(seen);
    fs::remove(root() / "messages.map");
    bool ended_in_time = false;
    const qv::testing::CommandResult result =
        run_until(seen, "a message above a dialog", signal, &ended_in_time, launcher, beside);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(ended_in_time) << ::sigabbrev_np(signal) << "\n" << result.output;
  }
  // Control: the next start opens its window.
  qv::testing::write_file(root() / "work/web/dist/index.html", "<p>main</p>");
  const fs::path trail = data_dir() / "logs" / "quorvanta_react_diag.log";
  fs::remove(trail);
  EXPECT_EQ(run_until(trail, "main window created", SIGTERM, nullptr, launcher).status, 0);
}

TEST_F(ProgramWindow, SigtermAtTheLoginWindowEndsInOrder) {
  {
    services::StorageService store;
    services::UserService users(store);
    users.create_user("ana", "", "admin", std::string("clave"));
  }
  qv::testing::write_file(root() / "work/web/dist/index.html", "<p>main</p>");
  qv::testing::write_file(root() / "work/web/dist/login.html", "<p>login</p>");
  const fs::path trail = data_dir() / "logs" / "quorvanta_react_diag.log";
  const qv::testing::CommandResult result = run_until(trail, "_run_login_window: window created");
  EXPECT_EQ(result.status, 0) << result.output;
  const std::string text = qv::testing::read_file(trail);
  EXPECT_NE(text.find("SIGTERM ended the program at the login window"), std::string::npos) << text;
  EXPECT_EQ(text.find("creating main window"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::window
