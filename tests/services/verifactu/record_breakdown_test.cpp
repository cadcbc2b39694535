/*
 * Checks record_breakdown::of, which turns a record's XML into rows of operation, rates and
 * amounts, or into nothing when the record cannot be read. The tests assemble XML from small
 * strings, flatten the rows to one text each and compare these with a table. The first test varies
 * how values are written and where a document breaks off; the second puts look-alike elements at
 * other depths or positions, which must not count.
 */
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
  return xml +
         "</sum1:Desglose></sum1:RegistroAlta></sum:RegistroFactura>"
         "</sum:RegFactuSistemaFacturacion>";
}

// Each row as "op rate base vat re_rate re", in the record's own digits.
std::vector<std::string> rows_of(const std::string& xml) {
  const std::optional<std::vector<record_breakdown::Row>> rows = record_breakdown::of(xml);
  // An absent result becomes the single row "none", so refusals fit in the same table as rows.
  if (!rows) return {"none"};
  std::vector<std::string> out;
  for (const record_breakdown::Row& row : *rows) {
    // The text keeps the digits of the XML: 21.00 stays 21.00, while a figure that is not there
    // reads 0.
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
  // The split amount joins "1", the CDATA "00", "." and "10" into 100.10, and the reference for
  // the digit makes the operation S1. A cut at 300 characters falls inside the first detail;
  // dropping the last two characters leaves the breakdown whole and breaks only the closing tag,
  // so rows must not be given out before the document has been read to its end.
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
      {"broken after its breakdown",
       record_of({taxed}).substr(0, record_of({taxed}).size() - 2),
       {"none"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_of(c.xml), c.rows) << c.name;
  }
}

// Only the first RegistroAlta's own first Desglose counts, its own DetalleDesglose children,
// and of each the first child of a name, with the text it holds before any child element.
TEST(RecordBreakdownTest, ReadsOnlyTheRecordsOwnBreakdown) {
  const std::string base =
      "<sum1:BaseImponibleOimporteNoSujeto>10</sum1:BaseImponibleOimporteNoSujeto>";
  // The detail names no operation, so its row starts with a blank: " 0 10 0 0 0".
  const std::string detail = "<sum1:DetalleDesglose>" + base + "</sum1:DetalleDesglose>";
  // The prefix is declared here, so that the element can stand alone as the root or repeat inside
  // another one.
  const auto alta = [](const std::string& inside) {
    return "<sum1:RegistroAlta xmlns:sum1=\"urn:sum1\">" + inside + "</sum1:RegistroAlta>";
  };
  const auto desglose = [](const std::string& inside) {
    return "<sum1:Desglose>" + inside + "</sum1:Desglose>";
  };
  struct Case {
    std::string name;
    std::string xml;
    std::vector<std::string> rows;
  };
  // The extra breakdowns hold two details, so counting one would show as more rows. In the case of
  // the nested figure, the rate 4 is too deep, 21 wins over the later 10, and the base is the 1
  // before the child element. An empty CalificacionOperacion does not stop OperacionExenta from
  // being used.
  const std::vector<Case> cases = {
      {"a second breakdown and a second record",
       "<r>" + alta(desglose(detail) + desglose(detail + detail)) +
           alta(desglose(detail + detail)) + "</r>",
       {" 0 10 0 0 0"}},
      {"a breakdown nested deeper than the record's own",
       alta("<x>" + desglose(detail) + "</x>"),
       {"none"}},
      {"a detail nested deeper, beside one of its own",
       alta(desglose("<x>" + detail + "</x>" + detail)),
       {" 0 10 0 0 0"}},
      {"a figure nested deeper, a figure named twice, text after a child element",
       alta(desglose("<sum1:DetalleDesglose><x><sum1:TipoImpositivo>4</sum1:TipoImpositivo></x>"
                     "<sum1:TipoImpositivo>21</sum1:TipoImpositivo><sum1:TipoImpositivo>10"
                     "</sum1:TipoImpositivo><sum1:BaseImponibleOimporteNoSujeto>1<b>2</b>3"
                     "</sum1:BaseImponibleOimporteNoSujeto></sum1:DetalleDesglose>")),
       {" 21 1 0 0 0"}},
      {"an empty operation, the exempt one read instead",
       alta(desglose("<sum1:DetalleDesglose><sum1:CalificacionOperacion/><sum1:OperacionExenta>E2"
                     "</sum1:OperacionExenta>" +
                     base + "</sum1:DetalleDesglose>")),
       {"E2 0 10 0 0 0"}},
      {"a breakdown with no detail", alta(desglose("<x/>")), {"none"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_of(c.xml), c.rows) << c.name;
  }
}

}  // namespace
}  // namespace qv::services
