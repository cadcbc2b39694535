// The bridge of the export tests: one issuer registered and active, one window whose save
// dialog picks a chosen path, and the tables of calls that refuse a destination.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "config/app_data.h"
#include "services/issuing/issuer_repository.h"

namespace qv::api {

inline constexpr const char* EXPORT_NIF = "B12345674";

inline json export_issuer() {
  return {{"name", "Emisora S.L."}, {"nif", EXPORT_NIF}, {"address", "Calle Mayor 1"},
          {"postal_code", "28001"}, {"town", "Madrid"},  {"province", "Madrid"}};
}

// One call of a table, made after its own arrangement, with the whole answer it must get.
struct ExportCase {
  const char* name;
  json args;
  std::function<void()> arrange;
  json expected;
};

class ExportBridge : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    services::get_issuer_repository().add(export_issuer());
  }
  // One window again, its dialog answering `picked` and not asked yet, the issuer active.
  void reset(const std::filesystem::path& picked) {
    host.open = {window};
    window->dialog_answer = picked.string();
    window->dialog_name.clear();
    window->dialog_directory.clear();
    services::get_issuer_repository().set_active(EXPORT_NIF);
  }
  // Each case after reset(picked); a refusal with a reason never opens the dialog.
  void expect_answers(const std::string& method, const std::vector<ExportCase>& cases,
                      const std::filesystem::path& picked) {
    for (const ExportCase& c : cases) {
      reset(picked);
      c.arrange();
      EXPECT_EQ(call(method, c.args), c.expected) << c.name;
      if (c.expected.contains("reason")) {
        EXPECT_EQ(window->dialog_name, "") << c.name;
      }
    }
  }
  std::filesystem::path reports() const { return config::get_data_subdir("reports"); }
};

}  // namespace qv::api
