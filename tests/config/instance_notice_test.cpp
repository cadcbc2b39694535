#include "config/instance_notice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "support/test_env.h"

namespace qv::config {
namespace {

using utils::single_instance::already_running_notice;
using utils::single_instance::Notice;

const Notice SPANISH = {"Quorvanta ya está abierto",
                        "Quorvanta ya se está ejecutando. Usa la ventana abierta: dos copias a la "
                        "vez podrían romper el encadenamiento de las facturas."};

class InstanceNoticeTest : public qv::testing::IsolatedTest {};

TEST_F(InstanceNoticeTest, TextsOfTheStoredLanguage) {
  const struct {
    json language;
    Notice expected;
  } cases[] = {
      {nullptr, SPANISH},
      {"es", SPANISH},
      {"en",
       {"Quorvanta is already open",
        "Quorvanta is already running. Use the open window: two copies at once could break the "
        "invoice chain."}},
      {" CA ",
       {"Quorvanta ja està obert",
        "Quorvanta ja s'està executant. Fes servir la finestra oberta: dues còpies alhora podrien "
        "trencar l'encadenament de les factures."}},
      {"fr",
       {"Quorvanta est déjà ouvert",
        "Quorvanta est déjà en cours d'exécution. Utilisez la fenêtre ouverte : deux copies "
        "simultanées pourraient rompre le chaînage des factures."}},
      {"de",
       {"Quorvanta ist bereits geöffnet",
        "Quorvanta läuft bereits. Bitte das geöffnete Fenster verwenden: zwei gleichzeitige "
        "Kopien könnten die Rechnungsverkettung beschädigen."}},
      {"it",
       {"Quorvanta è già aperto",
        "Quorvanta è già in esecuzione. Usa la finestra aperta: due copie contemporanee "
        "potrebbero interrompere il concatenamento delle fatture."}},
      {"pt",
       {"O Quorvanta já está aberto",
        "O Quorvanta já está em execução. Utilize a janela aberta: duas cópias em simultâneo "
        "poderiam quebrar o encadeamento das faturas."}},
      {"pt-BR", SPANISH},
      {"xx", SPANISH},
      {7, SPANISH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.dump());
    ASSERT_TRUE(SecureConfig().set("language", c.language));
    const Notice notice = already_running_notice(already_running_notice_source());
    EXPECT_EQ(notice.title, c.expected.title);
    EXPECT_EQ(notice.body, c.expected.body);
  }
}

TEST_F(InstanceNoticeTest, UnreadableSettingsGiveSpanish) {
  qv::testing::write_file(root() / "a-file", "");
  qv::testing::ScopedEnv data("QUORVANTA_DATA_DIR", (root() / "a-file" / "appdata").c_str());
  const Notice notice = already_running_notice(already_running_notice_source());
  EXPECT_EQ(notice.title, SPANISH.title);
  EXPECT_EQ(notice.body, SPANISH.body);
}

}  // namespace
}  // namespace qv::config
