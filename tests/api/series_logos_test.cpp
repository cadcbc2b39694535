#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/master_data_fixture.h"
#include "config/secure_config.h"
#include "services/documents/document_service.h"
#include "services/issuing/current_issuer_provider.h"
#include "support/pdf_tools.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

class SeriesLogos : public MasterData {
 protected:
  // An image file outside the data folder, picked in the image dialog.
  fs::path outside(const std::string& name, const std::string& bytes = "\x89PNG-bytes") {
    fs::create_directories(root() / "elsewhere");
    const fs::path path = root() / "elsewhere" / name;
    qv::testing::write_file(path, bytes);
    return pick(path);
  }
  // Answers the dialog with this path, which lets later calls accept it. The ok expected here also
  // holds for a missing file or a folder, since the picker leaves judging the path to those later
  // calls.
  fs::path pick(const fs::path& path) {
    window->open_answer = path.string();
    EXPECT_EQ(call("pick_image_file")["ok"], true);
    return path;
  }
  json set(const json& path, const json& series = "") {
    return call("set_saved_logo_path", {path, series});
  }
  // Gives the path alone, so a series with its own logo and one falling back to the default look
  // the same. Tests that need the difference read setting().
  std::string saved(const std::string& series = "") {
    return call("get_saved_logo_path", {series})["path"];
  }
  json setting(const char* key) { return api->secure_config().get(key); }
};

TEST_F(SeriesLogos, TheFirstSeriesLogoBecomesTheDefaultAndEachSeriesKeepsItsOwn) {
  const json a = set(outside("a.png").string(), "F1-2025");
  ASSERT_EQ(a["ok"], true) << a;
  const std::string a_copy = a["path"];
  // The chosen image is copied into the folder documents read logos from.
  EXPECT_EQ(fs::path(a_copy).parent_path(), fs::canonical(services::logo_folder()));
  EXPECT_EQ(qv::testing::read_file(a_copy), "\x89PNG-bytes");
  EXPECT_EQ(saved("F1-2025"), a_copy);
  EXPECT_EQ(saved(" F1-2025 "), a_copy);
  // F2-2025 has no entry yet; the answer is the default, which the save for F1-2025 filled as
  // well.
  EXPECT_EQ(saved("F2-2025"), a_copy);
  EXPECT_EQ(saved(), a_copy);
  // The settings keep it relative to the data folder.
  const std::string a_kept = "logos/" + fs::path(a_copy).filename().string();
  // The part of the key before the bar is the active issuer's, empty here because none is
  // registered. The extra parentheses keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(setting("series_logos"), (json{{"|F1-2025", a_kept}}));

  const std::string b_copy = set(outside("b.png", "other").string(), "F2-2025")["path"];
  EXPECT_EQ(saved("F2-2025"), b_copy);
  EXPECT_EQ(saved("F1-2025"), a_copy);
  EXPECT_EQ(saved(), a_copy);
  EXPECT_EQ(saved("f1-2025"), a_copy);  // another entry: none, so the default

  // An empty path records "no logo" for the series; without a series it clears the default.
  EXPECT_EQ(set("", "F2-2025"), (json{{"ok", true}, {"path", ""}}));
  // An empty entry is not a missing one: the default is still a_copy here, yet F2-2025 answers no
  // logo.
  EXPECT_EQ(saved("F2-2025"), "");
  EXPECT_EQ(set("  "), (json{{"ok", true}, {"path", ""}}));
  EXPECT_EQ(saved("F1-2025"), a_copy);
  EXPECT_EQ(saved("F3-2025"), "");

  // A path already in the logo folder is kept as it is; a stale one reads as none.
  EXPECT_EQ(set(a_copy)["path"], a_copy);
  fs::remove(a_copy);
  EXPECT_EQ(call("get_saved_logo_path", {"F1-2025"}),
            (json{{"ok", true}, {"path", ""}, {"exists", false}}));
  // Reading a stale entry does not remove it; the deleted file changes the answer, not the
  // settings.
  EXPECT_EQ(setting("series_logos")["|F1-2025"], a_kept);
}

TEST_F(SeriesLogos, EntriesBelongToTheActiveIssuer) {
  register_issuer("B12345674", "Uno");
  register_issuer("A58818501", "Dos");
  const std::string logo = set(outside("a.png").string(), "F1-2025")["path"];
  // The key shows that registering the second issuer left the first one active.
  EXPECT_TRUE(setting("series_logos").contains("B12345674|F1-2025")) << setting("series_logos");
  const std::string other = set(outside("c.png").string(), "F2-2025")["path"];
  ASSERT_TRUE(services::get_current_issuer_provider().set_active("A58818501"));
  // Under the new issuer the key A58818501|F2-2025 does not exist, so the lookup ends at the
  // default, which is shared by both issuers and still holds the first logo.
  EXPECT_EQ(saved("F2-2025"), logo);  // the former issuer's entry no longer applies
  EXPECT_NE(other, logo);
}

TEST_F(SeriesLogos, ABadImageIsRefusedAndNothingIsStored) {
  const fs::path unpicked = root() / "ajeno.png";
  qv::testing::write_file(unpicked, "\x89PNG-bytes");
  // The two not_found cases differ: one path does not exist, the other is a folder. The oversized
  // file is one byte over the cap, and the refusal reports that size.
  const struct {
    fs::path path;
    json expected;
  } cases[] = {
      {pick(root() / "missing.png"), {{"ok", false}, {"reason", "not_found"}}},
      {pick(root()), {{"ok", false}, {"reason", "not_found"}}},
      {outside("notes.txt"), {{"ok", false}, {"reason", "not_an_image"}}},
      // An image no dialog answered is not copied.
      {unpicked, {{"ok", false}, {"reason", "not_allowed"}}},
      {outside("big.png", std::string(services::LOGO_MAX_BYTES + 1, 'x')),
       {{"ok", false}, {"reason", "too_large"}, {"size_bytes", services::LOGO_MAX_BYTES + 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set(c.path.string(), "F1-2025"), c.expected) << c.path;
  }
  // Null means the key was never written, where an empty object would already be the trace of a
  // save.
  EXPECT_TRUE(setting("series_logos").is_null());
  EXPECT_TRUE(setting("last_logo_path").is_null());
  EXPECT_TRUE(fs::is_empty(services::logo_folder()));
}

TEST_F(SeriesLogos, SavesForManySeriesAtOnceLoseNoEntry) {
  // Stored beforehand, so the threads pass a path already in the logo folder and none of them
  // needs the dialog.
  const std::string logo = set(outside("a.png").string())["path"];
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is copied because the loop goes on changing it; the other captures outlive the threads,
    // which are joined below. The names S0-0 to S7-5 are all distinct, so 48 entries must remain.
    // A save that wrote back a map read before another thread's save would lower that count.
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        EXPECT_EQ(set(logo, "S" + std::to_string(t) + "-" + std::to_string(i))["ok"], true);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const json logos = setting("series_logos");
  EXPECT_EQ(logos.size(), static_cast<std::size_t>(THREADS * PER_THREAD)) << logos;
  // A separate object shares no memory with the API's own, so equality shows that the entries
  // reached the disk.
  config::SecureConfig reread;
  reread.reload();
  EXPECT_EQ(reread.get("series_logos"), logos);
}

TEST_F(SeriesLogos, AFailedSettingsWriteAnswersAnError) {
  const std::string logo = set(outside("a.png").string())["path"];
  // A folder where the settings file was: the default can no longer be written.
  const fs::path settings = api->secure_config().get_config_path();
  fs::remove(settings);
  // The inner folder keeps the directory non-empty, so it can be neither opened as a file, removed
  // by a plain remove, nor replaced by renaming a file over it.
  fs::create_directories(settings / "blocker");
  // A series entry the settings file cannot hold (its name is not UTF-8).
  for (const json& series : {json(""), json("F1-\xff")}) {
    const json answer = set(logo, series);
    // A failed write carries an error message and no reason, which sets it apart from refusals
    // such as not_found.
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_FALSE(answer.value("error", "").empty()) << answer;
    EXPECT_FALSE(answer.contains("reason")) << answer;
  }
}

TEST_F(SeriesLogos, PreviewAtTheCapAndOneByteOver) {
  std::string bytes(services::LOGO_MAX_BYTES, '\0');
  // The values run 0, 131, 11 and so on, repeating only after 251 bytes, so a lost or shifted
  // block would not go unnoticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  // These bytes are no PNG: the type comes from the extension, whatever its case.
  const fs::path at_cap = outside("LOGO.PNG", bytes);
  const json preview = call("get_logo_preview", {" " + at_cap.string() + " "});
  ASSERT_EQ(preview["ok"], true);
  EXPECT_EQ(preview["mime"], "image/png");
  EXPECT_EQ(preview["size_bytes"], services::LOGO_MAX_BYTES);
  const std::string url = preview["data_url"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  qv::testing::write_file(root() / "b64.txt", url.substr(prefix.size()));
  // validate=True makes Python reject characters outside the base64 alphabet instead of skipping
  // them. The pipeline's status is that of cmp, which compares every byte with the source file.
  const qv::testing::CommandResult decoded = qv::testing::run_command(
      "/usr/bin/python3 -c \"import base64,sys; sys.stdout.buffer.write(base64.b64decode("
      "open(sys.argv[1]).read(), validate=True))\" '" +
      (root() / "b64.txt").string() + "' | cmp - '" + at_cap.string() + "'");
  EXPECT_EQ(decoded.status, 0) << decoded.output;

  // An image no dialog answered is not read.
  const fs::path unpicked = root() / "elsewhere" / "ajeno.png";
  qv::testing::write_file(unpicked, "\x89PNG-bytes");
  // big.txt breaks two rules and answers too_large, so the size is checked before the type. A null
  // path counts as an empty one.
  const struct {
    json path;
    json expected;
  } cases[] = {
      {"   ", {{"ok", false}, {"reason", "empty_path"}}},
      {nullptr, {{"ok", false}, {"reason", "empty_path"}}},
      {pick(root()).string(), {{"ok", false}, {"reason", "not_found"}}},
      {unpicked.string(), {{"ok", false}, {"reason", "not_allowed"}}},
      {outside("over.png", bytes + "x").string(),
       {{"ok", false}, {"reason", "too_large"}, {"size_bytes", services::LOGO_MAX_BYTES + 1}}},
      {outside("big.txt", bytes + "x").string(),
       {{"ok", false}, {"reason", "too_large"}, {"size_bytes", services::LOGO_MAX_BYTES + 1}}},
      {outside("notes.txt", "hello").string(), {{"ok", false}, {"reason", "not_an_image"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("get_logo_preview", {c.path}), c.expected) << c.path;
}

TEST_F(SeriesLogos, ALogoChosenOutsideTheDataFolderPrintsOnTheInvoice) {
  register_issuer("B12345674", "Emisora S.L.");
  // The short fake bytes used elsewhere are enough for storing a logo but cannot be drawn, so this
  // test needs a real image.
  const fs::path png = root() / "elsewhere" / "logo.png";
  fs::create_directories(png.parent_path());
  // An 8x8 red PNG, written by Python's own zlib and struct.
  ASSERT_EQ(qv::testing::run_command(
                "/usr/bin/python3 -c \"import zlib,struct,sys\n"
                "c=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                "raw=b''.join(b'\\x00'+b'\\xff\\x00\\x00'*8 for _ in range(8))\n"
                "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',"
                "struct.pack('>IIBBBBB',8,8,8,2,0,0,0))+c(b'IDAT',zlib.compress(raw))"
                "+c(b'IEND',b''))\" '" + png.string() + "'")
                .status,
            0);
  const std::string stored = set(pick(png).string(), "A")["path"];
  auto images_with = [&](const std::string& logo) {
    const json answer =
        call("create_invoice", {{{"invoice_series", "A"},
                                 {"logo_path", logo},
                                 {"issuer", {{"name", "Emisora S.L."}, {"nif", "B12345674"},
                                             {"address", "Calle Mayor 1"}}},
                                 {"recipient", {{"name", "Cliente"}, {"nif", "12345678Z"},
                                                {"address", "Plaza 1"}}},
                                 {"items", {{{"description", "Servicio"}, {"unit_price", 10}}}}}});
    EXPECT_EQ(answer["ok"], true) << answer;
    return qv::testing::pdf_image_count(answer.value("pdf_path", ""));
  };
  // The renderer reads no logo outside its folder: the copy is what prints.
  EXPECT_EQ(images_with(stored), images_with(png.string()) + 1);
}

TEST_F(SeriesLogos, ThePicker) {
  window->open_answer = std::nullopt;
  EXPECT_EQ(call("pick_image_file", {"Logo"}), (json{{"ok", false}, {"cancelled", true}}));
  ASSERT_EQ(window->dialog_filters.size(), 1u);
  EXPECT_EQ(window->dialog_filters[0].label, "Image files (*.png;*.jpg;*.jpeg;*.gif;*.bmp)");
  window->open_answer = "/home/ana/logo.png";
  EXPECT_EQ(call("pick_image_file"), (json{{"ok", true}, {"path", "/home/ana/logo.png"}}));
  window->fail_dialog = true;
  EXPECT_EQ(call("pick_image_file")["ok"], false);
  host.open.clear();
  EXPECT_EQ(call("pick_image_file"), (json{{"ok", false}, {"error", "no window"}}));
  // The cleared window has to be replaced before another call can be tried. Clearing the default
  // with an empty path succeeds in the first test, so forbidden here comes from the viewer role.
  open(user("ver", "viewer", "pw-1234"));
  EXPECT_EQ(reason(call("set_saved_logo_path", {"", ""})), "forbidden");
}

}  // namespace
}  // namespace qv::api
