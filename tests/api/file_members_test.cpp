// Every member that reads a file the page names: a device, a FIFO or a file over the member's
// size limit is refused at once, even when a dialog answered it (so nothing blocks or grows
// without end), and a file no dialog answered is not read at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* ISSUER = "B12345674";

// Past every member's limit, the 8 GiB of a database source included; sparse, so it costs
// no disk.
constexpr off_t OVERSIZED_BYTES = (off_t{8} << 30) + 1;

class FileMembers : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    // The first issuer becomes the active one, whose own key the backup import is for.
    ASSERT_TRUE(services::IssuerRepository()
                    .add({{"nif", ISSUER},
                          {"name", "Emisora S.L."},
                          {"address", "Calle 1"},
                          {"country_code", "ESP"}})
                    .ok);
    fs::create_directories(root() / "files");
  }
  // What the program holds: the invoices database and the settings.
  std::string state() {
    const fs::path settings = api->secure_config().get_config_path();
    return qv::testing::run_command("sqlite3 '" + api->storage_service().db_path() + "' .dump")
               .output +
           (fs::exists(settings) ? qv::testing::read_file(settings) : "");
  }
  fs::path fifo(const std::string& extension) {
    const fs::path path = root() / "files" / ("tuberia" + extension);
    if (!fs::exists(path)) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    return path;
  }
  fs::path oversized(const std::string& extension) {
    const fs::path path = root() / "files" / ("enorme" + extension);
    qv::testing::write_file(path, "");
    EXPECT_EQ(::truncate(path.c_str(), OVERSIZED_BYTES), 0);
    return path;
  }
  fs::path unpicked(const std::string& extension) {
    const fs::path path = root() / "files" / ("ajeno" + extension);
    qv::testing::write_file(path, "contenido");
    return path;
  }
  // The path as the member's own dialog answered it.
  void pick(const char* picker, const fs::path& path) {
    window->open_answer = path.string();
    window->open_files_answer = {path.string()};
    const json answer = call(picker);
    ASSERT_EQ(answer["ok"], true) << picker << " " << answer;
  }
};

// A refusal: a failure answer, or an answer whose only content is the refusal of the file.
bool refused(const json& answer) {
  const std::string text = answer.dump();
  const bool says_why = text.find("not a regular file") != std::string::npos ||
                        text.find("is larger than") != std::string::npos ||
                        text.find("not_found") != std::string::npos ||
                        text.find("too_large") != std::string::npos ||
                        text.find("invalid_source") != std::string::npos ||
                        text.find("unsupported_file") != std::string::npos ||
                        text.find("Not a PDF file") != std::string::npos ||
                        text.find("not_allowed") != std::string::npos;
  return says_why && answer.value("imported", 0) == 0;
}

TEST_F(FileMembers, DevicesFifosAndOversizedFilesAreRefusedAndUnpickedFilesUnread) {
  const struct {
    const char* member;
    const char* picker;
    const char* extension;
    std::function<json(const std::string& path)> args;
  } members[] = {
      {"import_csv", "pick_invoice_csv_file", ".csv",
       [](const std::string& p) {
         return json{"products", p};
       }},
      {"parse_invoice_csv", "pick_invoice_csv_file", ".csv",
       [](const std::string& p) { return json{p}; }},
      {"import_invoice_csv", "pick_invoice_csv_file", ".csv",
       [](const std::string& p) { return json{p}; }},
      {"import_delivery_note_lines", "pick_purchase_lines_file", ".csv",
       [](const std::string& p) { return json{p}; }},
      {"import_database", "pick_database_file", ".db",
       [](const std::string& p) { return json{p}; }},
      {"import_database", "pick_database_file", ".qvb",
       [](const std::string& p) { return json{p}; }},
      {"save_issuer_certificate", "pick_certificate_file", ".p12",
       [](const std::string& p) {
         return json{ISSUER, p, "clave"};
       }},
      {"save_certificate_config", "pick_certificate_file", ".p12",
       [](const std::string& p) {
         return json{p, "clave"};
       }},
      {"test_certificate", "pick_certificate_file", ".p12",
       [](const std::string& p) {
         return json{p, "clave"};
       }},
      {"import_own_key_backup", "pick_certificate_file", ".p12",
       [](const std::string& p) {
         return json{"frase", p};
       }},
      {"get_logo_preview", "pick_image_file", ".png", [](const std::string& p) { return json{p}; }},
      {"set_saved_logo_path", "pick_image_file", ".png",
       [](const std::string& p) {
         return json{p, "F1"};
       }},
      {"create_contract", "pick_pdf_file", ".pdf",
       [](const std::string& p) {
         return json{"Contrato", "Bar Pepe", "pepe@example.com", p};
       }},
      {"import_received_contract", "pick_pdf_file", ".pdf",
       [](const std::string& p) {
         return json{"Contrato", "Bar Pepe", "", p};
       }},
      {"import_spending_xml", "pick_xml_file", ".xml",
       [](const std::string& p) {
         return json{p, nullptr};
       }},
      {"preview_spending_import", "pick_import_files", ".xml",
       [](const std::string& p) {
         return json{json::array({p}), nullptr};
       }},
      {"preview_norma43", "pick_norma43_file", ".n43",
       [](const std::string& p) { return json{p}; }},
      {"commit_norma43", "pick_norma43_file", ".n43",
       [](const std::string& p) {
         return json{p, nullptr};
       }},
  };
  const std::string before = state();
  for (const auto& m : members) {
    SCOPED_TRACE(std::string(m.member) + " " + m.extension);
    const json not_allowed = call(m.member, m.args(unpicked(m.extension).string()));
    EXPECT_EQ(not_allowed["ok"], false) << not_allowed;
    EXPECT_EQ(not_allowed["reason"], "not_allowed") << not_allowed;

    for (const fs::path& path :
         {fs::path("/dev/zero"), fifo(m.extension), oversized(m.extension)}) {
      pick(m.picker, path);
      const json answer = call(m.member, m.args(path.string()));
      EXPECT_TRUE(refused(answer)) << path << " " << answer;
    }
  }
  EXPECT_EQ(state(), before);
}

// A certificate a slot already holds may be tested and saved again without a dialog of this
// run: the slot was filled from one.
TEST_F(FileMembers, ACertificateASlotHoldsNeedsNoNewDialog) {
  const fs::path held = unpicked(".p12");
  api->secure_config().set_certificate_path(held.string());
  const json tested = call("test_certificate", {held.string(), "clave"});
  EXPECT_NE(tested.value("reason", ""), "not_allowed") << tested;
  EXPECT_NE(tested.value("error", "").find("Failed to load certificate"), std::string::npos)
      << tested;
  EXPECT_EQ(call("save_certificate_config", {held.string(), "otra"}), json({{"ok", true}}));
  EXPECT_EQ(call("save_certificate_config", {unpicked(".pfx").string(), "otra"}),
            json({{"ok", false}, {"reason", "not_allowed"}}));
}

}  // namespace
}  // namespace qv::api
