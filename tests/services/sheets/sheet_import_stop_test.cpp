#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "services/sheets/sheet_store_fixture.h"
#include "support/loop_stop_cases.h"

namespace qv::services {
namespace {

using qv::testing::LoopStopCase;
using qv::testing::LoopStopProbe;

class SheetImportStop : public testing::SheetStoreTest {};

// Each sheet import asks the stop between two rows: asked once the first row is saved, it
// saves that row alone and says it stopped; the control saves the three.
TEST_F(SheetImportStop, AStopBetweenTwoRowsSavesTheRowsBefore) {
  struct Kind {
    const char* name;
    std::string rows;
    std::function<ImportResult(const std::string&, const StorageService&, const utils::LoopStop&)>
        import;
    std::function<std::size_t(const StorageService&)> stored;
  };
  const Kind kinds[] = {
      {"products", "code,name,price,vat_rate\nP1,Uno,1,21\nP2,Dos,2,21\nP3,Tres,3,21\n",
       [](const std::string& file, const StorageService& store, const utils::LoopStop& between) {
         return CSVService().import_products(file, store, between);
       },
       [](const StorageService& store) { return store.get_all_products().size(); }},
      {"customers", "nif,name\n12345678Z,Uno\nA58818501,Dos\nP2807900B,Tres\n",
       [](const std::string& file, const StorageService& store, const utils::LoopStop& between) {
         return CSVService().import_customers(file, store, between);
       },
       [](const StorageService& store) { return store.get_all_customers().size(); }},
      {"banks",
       "label,bank_name,iban,swift\nUno,B,ES9121000418450200051332,\n"
       "Dos,B,ES7921000813610123456789,\nTres,B,DE89370400440532013000,\n",
       [](const std::string& file, const StorageService& store, const utils::LoopStop& between) {
         return CSVService().import_banks(file, store, "B12345674", "Emisora", between);
       },
       [](const StorageService& store) { return store.get_all_bank_accounts().size(); }},
  };
  for (const Kind& kind : kinds) {
    for (const LoopStopCase& run : qv::testing::LOOP_STOP_CASES) {
      SCOPED_TRACE(std::string(kind.name) + ", " + run.name);
      const std::size_t before = kind.stored(store());
      LoopStopProbe probe(run);
      const ImportResult result =
          kind.import(csv(std::string(kind.name) + ".csv", kind.rows), store(), probe.between());
      EXPECT_EQ(result.errors, std::vector<std::string>{});
      EXPECT_EQ(result.stopped, run.stop);
      EXPECT_EQ(result.count, run.stop ? 1 : 3);
      EXPECT_EQ(probe.told, qv::testing::told_for(run, 3));
      // The control's run saves the same rows again: the stopped one had saved only the first.
      EXPECT_EQ(kind.stored(store()), run.stop ? before + 1 : 3u);
    }
  }
}

}  // namespace
}  // namespace qv::services
