#include "config/stored_paths.h"

#include <filesystem>
#include <optional>
#include <string>

#include "config/app_data.h"
#include "support/test_env.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

class StoredPathsTest : public testing::IsolatedTest {};

// What a row keeps of a path, and where a kept path is today, for a data folder named by a
// link, for another data folder's places (moved, copied or restored from elsewhere) and for the
// user's own files.
TEST_F(StoredPathsTest, OnlyPlacesOfADataFolderAreKeptRelative) {
  const fs::path data = get_data_subdir();
  const fs::path link = root() / "linked";
  fs::create_directory_symlink(data.parent_path(), link);
  const fs::path old_data = "/home/ana/.local/share/Quorvanta/data";
  struct Case {
    std::string given;
    std::optional<std::string> relative;  // none: kept as given
  };
  const Case cases[] = {
      {(data / "invoices" / "Factura_A-000001.pdf").string(), "invoices/Factura_A-000001.pdf"},
      {" " + (data / "keys" / "own_B12345674.p12").string() + "\t", "keys/own_B12345674.p12"},
      {(link / "data" / "budgets" / "P-1.pdf").string(), "budgets/P-1.pdf"},
      {(old_data / "keys" / "own_B12345674.p12").string(), "keys/own_B12345674.p12"},
      {(old_data / "received" / "2026" / "B1" / "Ñandú.xml").string(), "received/2026/B1/Ñandú.xml"},
      {"/media/usb/Quorvanta/data/sales_notes/ALB-1.pdf", "sales_notes/ALB-1.pdf"},
      // A data folder's own folders only, with something below them.
      {"/home/ana/Documentos/contrato.pdf", std::nullopt},
      {"/srv/data/documents/contrato.pdf", std::nullopt},
      {"/srv/files/invoices/Factura.pdf", std::nullopt},
      {(old_data / "invoices").string(), std::nullopt},
      // Never a place that the steps back lead out of.
      {(old_data / "invoices" / ".." / ".." / ".." / "etc" / "passwd").string(), std::nullopt},
      {"invoices/Factura.pdf", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relative_form(c.given), c.relative) << c.given;
    EXPECT_EQ(to_stored(c.given), c.relative.value_or(c.given))
        << c.given;
    if (c.relative) {
      EXPECT_EQ(resolve_stored(c.given), (data / *c.relative).string()) << c.given;
    }
  }
}

TEST_F(StoredPathsTest, AKeptPathIsReadWhereTheDataFolderIsToday) {
  const fs::path data = get_data_subdir();
  struct Case {
    std::string kept;
    std::string today;
  };
  const Case cases[] = {
      {"invoices/Factura_A-000001.pdf", (data / "invoices" / "Factura_A-000001.pdf").string()},
      {" keys/own.p12 ", (data / "keys" / "own.p12").string()},
      {"/home/ana/Documentos/certificado.p12", "/home/ana/Documentos/certificado.p12"},
      // A relative path that would leave the data folder names nothing.
      {"../settings.json", ""},
      {"invoices/../../settings.json", ""},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_stored(c.kept), c.today) << c.kept;
}

}  // namespace
}  // namespace qv::config
