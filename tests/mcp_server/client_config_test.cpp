/*
 * Exercises the code that finds an agent client's JSON configuration file and adds or removes this
 * program's server entry in it. The tests work on real files below the test's folder, chosen
 * through environment variables, and compare the parsed content, the raw bytes, the file modes and
 * the backups. Installing and uninstalling share one rule: what they do not own stays, and a file
 * they cannot understand is left as it was.
 */
#include "mcp_server/client_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/test_env.h"

namespace qv::mcp::client_config {
namespace {

namespace fs = std::filesystem;

class ClientConfigTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // Both overrides are members so that they last for the whole test instead of ending with
    // SetUp. Otherwise the variables of the machine running the tests could decide which file is
    // found.
    appdata = std::make_unique<qv::testing::ScopedEnv>("APPDATA", nullptr);
    local = std::make_unique<qv::testing::ScopedEnv>("LOCALAPPDATA", nullptr);
  }
  fs::path folder() const { return config_home() / "Claude"; }
  fs::path file() const { return folder() / CONFIG_NAME; }
  fs::path backups() const { return root() / "backups"; }
  void write(const std::string& text) {
    fs::create_directories(folder());
    qv::testing::write_file(file(), text);
  }
  json read() { return json::parse(qv::testing::read_file(file())); }
  std::size_t backup_count() {
    // Passing an error code makes a backup folder that does not exist yet count as zero backups
    // instead of throwing.
    std::error_code error;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(backups(), error);
         !error && it != fs::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<qv::testing::ScopedEnv> appdata, local;
};

TEST_F(ClientConfigTest, TheFileIsFoundUnderTheConfigFolderOrAppdata) {
  // With no client folder, installing is refused, but uninstalling succeeds because there is
  // nothing to remove.
  EXPECT_EQ(status(), json({{"state", "not_found"}, {"path", ""}, {"configured", false}}));
  EXPECT_EQ(install(8790, "qvk_t", backups()),
            json({{"ok", false}, {"reason", "claude_not_found"}}));
  EXPECT_EQ(uninstall(backups()), json({{"ok", true}, {"removed", false}}));

  // The folder alone is enough for "creatable"; the reported path names a file that does not exist
  // yet.
  fs::create_directories(folder());
  EXPECT_EQ(status(),
            json({{"state", "creatable"}, {"path", file().string()}, {"configured", false}}));
  qv::testing::ScopedEnv roaming("APPDATA", (root() / "roaming").c_str());
  EXPECT_EQ(candidate_paths().back(), root() / "roaming" / "Claude" / CONFIG_NAME);
}

TEST_F(ClientConfigTest, InstallAddsOrReplacesOnlyItsEntryAndKeepsTheMode) {
  // The input has a byte order mark, CRLF line ends, an accented name and an older entry between
  // two others, so that the checks below can tell what is kept, replaced or normalized.
  write(
      "\xEF\xBB\xBF{\r\n  \"mcpServers\": {\"a\": {\"command\": \"x\"}, \"quorvanta\": {\"old\": "
      "1}, "
      "\"b\": {}},\r\n  \"theme\": \"dark\", \"name\": \"Peña\"\r\n}");
  ::chmod(file().c_str(), 0640);
  json done = install(9001, "qvk_token", backups());
  EXPECT_EQ(done, json({{"ok", true}, {"path", file().string()}}));
  json config = read();
  std::vector<std::string> servers;
  for (const auto& [name, entry] : config["mcpServers"].items()) servers.push_back(name);
  // The new entry takes the place of the old one, so the order of the servers does not change.
  EXPECT_EQ(servers, (std::vector<std::string>{"a", "quorvanta", "b"}));
  const json& entry = config["mcpServers"]["quorvanta"];
  EXPECT_EQ(entry["args"], json({"--mcp-stdio", "--port", "9001"}));
  EXPECT_EQ(entry["env"], json({{"QUORVANTA_MCP_TOKEN", "qvk_token"}}));
  // The entry is replaced whole, not merged with the former one.
  EXPECT_FALSE(entry.contains("old"));
  EXPECT_EQ(config["name"], "Peña");
  const std::string text = qv::testing::read_file(file());
  // The file is written back as plain UTF-8: no byte order mark, accents as themselves instead of
  // escapes, and a final newline.
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  EXPECT_NE(text.find("Peña"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  struct stat info {};
  ::stat(file().c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ASSERT_EQ(backup_count(), 1u);
  for (const auto& backup : fs::directory_iterator(backups())) {
    ::stat(backup.path().c_str(), &info);
    // The backup is for its owner alone, whatever the mode of the original, here 0640.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(status()["configured"]);

  EXPECT_EQ(uninstall(backups()),
            json({{"ok", true}, {"removed", true}, {"path", file().string()}}));
  // Removing the entry leaves its neighbours untouched, and a second removal finds nothing to do.
  EXPECT_EQ(read()["mcpServers"], json({{"a", {{"command", "x"}}}, {"b", json::object()}}));
  EXPECT_EQ(uninstall(backups())["removed"], false);
}

TEST_F(ClientConfigTest, BlankInvalidAndOddFiles) {
  fs::create_directories(folder());
  EXPECT_EQ(install(8790, "qvk_a", backups())["ok"], true);  // created
  EXPECT_EQ(read(), json({{"mcpServers", {{"quorvanta", stdio_entry(8790, "qvk_a")}}}}));

  // A file of nothing but whitespace counts as an empty configuration, not as an invalid one, so
  // installing into it works.
  write("  \n");
  EXPECT_FALSE(status()["configured"]);
  EXPECT_EQ(uninstall(backups())["removed"], false);
  EXPECT_EQ(install(8790, "qvk_b", backups())["ok"], true);
  EXPECT_EQ(read().size(), 1u);

  // The first text is cut off and the second is valid JSON but not an object. Both are refused
  // before anything is written, so the bytes and the number of backups stay the same.
  for (const char* invalid : {"{\"a\": ", "[1, 2]"}) {
    write(invalid);
    std::size_t before = backup_count();
    EXPECT_EQ(install(8790, "qvk_c", backups())["reason"], "claude_config_invalid");
    EXPECT_EQ(uninstall(backups())["reason"], "claude_config_invalid");
    EXPECT_EQ(qv::testing::read_file(file()), invalid);
    EXPECT_EQ(backup_count(), before);
    EXPECT_FALSE(status()["configured"]);
  }
  // Here the file is a valid object but its server list is an array. Uninstalling finds no entry
  // in it; installing replaces the array with an object holding the one entry and keeps the other
  // keys.
  write(R"({"mcpServers": ["x"], "keep": 1})");
  EXPECT_EQ(uninstall(backups())["removed"], false);
  EXPECT_EQ(install(8790, "qvk_d", backups())["ok"], true);
  EXPECT_EQ(read()["mcpServers"].size(), 1u);
  EXPECT_EQ(read()["keep"], 1);
}

TEST_F(ClientConfigTest, APrivateCopyOfAPackagedInstallWins) {
  write("{}");
  const fs::path packages = root() / "local" / "Packages";
  // The package folder is matched in lower case too. The second package has no client folder
  // inside, so it cannot supply a path.
  fs::create_directories(packages / "claude_b" / "LocalCache" / "Roaming" / "Claude");
  fs::create_directories(packages / "Claude_a");
  const fs::path copy = packages / "claude_b" / "LocalCache" / "Roaming" / "Claude" / CONFIG_NAME;
  qv::testing::write_file(copy, "{}");
  qv::testing::ScopedEnv local_env("LOCALAPPDATA", (root() / "local").c_str());
  EXPECT_EQ(locate().path, copy);
  // Only the file goes and its folder stays, which shows that the private copy wins by the file's
  // existence.
  fs::remove(copy);
  EXPECT_EQ(locate().path, file());
}

}  // namespace
}  // namespace qv::mcp::client_config
