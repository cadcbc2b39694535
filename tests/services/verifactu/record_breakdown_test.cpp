#include "services/verifactu/record_breakdown.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::services {
namespace {

// A record whose RegistroAlta holds `details` (the DetalleDesglose elements' contents).
std::string record_of(const std::vector<std::string>& details) {
  std::string xml =
      "<?xml version='1.0' encoding='UTF-8'?><sum:RegFactuSistemaFacturacion "
      "xmlns:sum=\"urn:sum\" xmlns:sum1=\"urn:sum1\"><sum:RegistroFactura><sum1:RegistroAlta>"
      "<sum1:IDVersion>1.0</sum1:IDVersion><sum1:Desglose>";
  for (const std::string& detail : details) {
    xml += "<sum1:DetalleDesglose>" + detail + "</sum1:DetalleDesglose>";
  }
  return xml + "</sum1:Desglose></sum1:RegistroAlta></sum:RegistroFactura>"
               "</sum:RegFactuSistemaFacturacion>";
}

// Each row as "op rate base vat re_rate re", in the record's own digits.
std::vector<std::string> rows_of(const std::string& xml) {
  const std::optional<std::vector<record_breakdown::Row>> rows = record_breakdown::of(xml);
  if (!rows) return {"none"};
  std::vector<std::string> out;
  for (const record_breakdown::Row& row : *rows) {
    out.push_back(row.op + " " + row.rate.to_string() + " " + row.base.to_string() + " " +
                  row.vat.to_string() + " " + row.re_rate.to_string() + " " + row.re.to_string());
  }
  return out;
}

// The breakdown reads each amount's text whole, however the record splits it (references,
// CDATA, comments), and refuses a record it cannot read.
TEST(RecordBreakdownTest, ReadsEachAmountAsTheRecordStatesIt) {
  const std::string taxed =
      "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion><sum1:TipoImpositivo>21.00"
      "</sum1:TipoImpositivo><sum1:BaseImponibleOimporteNoSujeto>100.10"
      "</sum1:BaseImponibleOimporteNoSujeto><sum1:CuotaRepercutida>21.02</sum1:CuotaRepercutida>";
  struct Case {
    std::string name;
    std::string xml;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"taxed", record_of({taxed}), {"S1 21.00 100.10 21.02 0 0"}},
      {"exempt, then with a surcharge",
       record_of({"<sum1:OperacionExenta>E1</sum1:OperacionExenta>"
                  "<sum1:BaseImponibleOimporteNoSujeto>50</sum1:BaseImponibleOimporteNoSujeto>",
                  taxed + "<sum1:TipoRecargoEquivalencia>5.2</sum1:TipoRecargoEquivalencia>"
                          "<sum1:CuotaRecargoEquivalencia>5.21</sum1:CuotaRecargoEquivalencia>"}),
       {"E1 0 50 0 0 0", "S1 21.00 100.10 21.02 5.2 5.21"}},
      {"an amount split by a reference, CDATA and a comment",
       record_of({"<sum1:CalificacionOperacion>S&#49;</sum1:CalificacionOperacion>"
                  "<sum1:BaseImponibleOimporteNoSujeto>1<![CDATA[00]]>.<!-- c -->10"
                  "</sum1:BaseImponibleOimporteNoSujeto>"}),
       {"S1 0 100.10 0 0 0"}},
      {"an amount that is no number",
       record_of({"<sum1:BaseImponibleOimporteNoSujeto>ten</sum1:BaseImponibleOimporteNoSujeto>"}),
       {"none"}},
      {"no breakdown", record_of({}), {"none"}},
      {"not well formed", record_of({taxed}).substr(0, 300), {"none"}},
      {"empty", "", {"none"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_of(c.xml), c.rows) << c.name;
  }
}

}  // namespace
}  // namespace qv::services
