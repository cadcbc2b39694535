// One invoice, one set of figures: every output of an invoice (stored dictionary, record and
// its fingerprint and QR, the HTML templates, the Word document, UBL, Facturae) shows the
// figures of models/invoice_figures, each document's parts add up to its total, and each
// printed line's quantity x unit price gives its line total.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "models/verifactu_record.h"
#include "services/doc_locale/doc_locale.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "services/einvoice/facturae_service.h"
#include "services/einvoice/ubl_service.h"
#include "services/einvoice/ubl_service_test_support.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/qr_service.h"
#include "services/verifactu/xml_service.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "utils/decimal.h"
#include "utils/money.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using models::Invoice;
using models::InvoiceItem;
using models::Number;
using utils::Decimal;

// quantity x price at the rate, with the operation, discount and surcharge given.
using ubl_testing::line;

struct Case {
  std::string name;
  std::vector<InvoiceItem> items;
  double irpf = 0.0;
  const char* total;  // the amount due, as the rule gives it
  bool rectificative = false;
};

std::vector<Case> cases() {
  const std::vector<InvoiceItem> mixed = {line(1, 100.005), line(2, 12.345, 10.0),
                                          line(1, 50.125, 0.0, "E1"),
                                          line(4, 2.5, 10.0, "S1", 12.5)};
  std::vector<InvoiceItem> back = mixed;
  for (InvoiceItem& item : back) {
    item.quantity = item.quantity.is_integer() ? Number(-item.quantity.as_integer())
                                               : Number(-item.quantity.as_double());
  }
  return {
      {"2.675 at 0 %", {line(1, 2.675, 0.0)}, 0, "2.68"},
      {"0.125 at 10 %", {line(1, 0.125, 10.0)}, 0, "0.14"},
      {"3 x 1.115 at 21 %", {line(3, 1.115)}, 0, "4.05"},
      {"3 x 0.335 at 21 %", {line(3, 0.335)}, 0, "1.22"},
      {"2 x 10.005 at 21 %", {line(2, 10.005)}, 0, "24.21"},
      {"30 lines of 0.333", std::vector<InvoiceItem>(30, line(1, 0.333)), 0, "11.98"},
      {"7.5 x 653.91 at 10 % less 15 %", {line(7.5, 653.91, 10.0)}, 15, "4659.11"},
      {"2 x 205.41 at 4 % less 19 %", {line(2, 205.41, 4.0)}, 19, "349.19"},
      {"a surcharge row", {line(3, 33.335, 21.0, "S1", 0.0, 5.2)}, 0, "126.21"},
      {"0.75 at 4 % with a surcharge of 0.00", {line(1, 0.75, 4.0, "S1", 0.0, 0.5)}, 0, "0.78"},
      {"10.125 at 21 %", {line(1, 10.125)}, 0, "12.26"},
      {"5.396 x 302.76 at 21 %", {line(5.396, 302.76)}, 0, "1976.76"},
      {"mixed rates with an exempt line", mixed, 7, "195.07"},
      {"its rectificative", back, 7, "-195.07", true},
      // Browser values: each line's exact product is rounded once (0.00, 367.73).
      {"1.0000000000000002 x 0.004999999999999999 beside 10.00",
       {line(1.0000000000000002, 0.004999999999999999), line(1, 10.0)},
       0,
       "12.10"},
      {"38.1461606825602 x 9.64015757863995",
       {line(38.1461606825602, 9.64015757863995)},
       0,
       "444.95"},
  };
}

Invoice invoice_of(const Case& c, int index) {
  models::Issuer issuer = ubl_testing::spanish_issuer();
  models::Recipient buyer = ubl_testing::spanish_buyer();
  buyer.province = "Barcelona";
  buyer.country_code = "ESP";
  models::InvoiceFields fields{
      .invoice_number = std::to_string(1000 + index),
      .invoice_series = c.rectificative ? "R" : "F",
      .issue_date = utils::DateTime{2026, 3, 2, 10, 0},
      .due_date = utils::DateTime{2026, 4, 1},
      .issuer = issuer,
      .recipient = buyer,
      .items = c.items,
      .invoice_type = c.rectificative ? "R1" : "F1",
      .generation_timestamp = models::RecordTimestamp(utils::DateTime{2026, 3, 2, 10, 30}),
      .timezone_offset = "01",
  };
  if (c.rectificative) {
    fields.original_invoice_series = "F";
    fields.original_invoice_number = std::to_string(1000 + index - 1);
    fields.original_invoice_date = "2026-03-02";
    fields.rectification_reason = "01";
  }
  fields.irpf_rate = c.irpf;
  return Invoice(std::move(fields));
}

// The texts of every element of that local name (any prefix), in document order.
std::vector<std::string> values_of(const std::string& xml, const std::string& name) {
  std::vector<std::string> values;
  for (std::size_t at = xml.find(name + ">"); at != std::string::npos;
       at = xml.find(name + ">", at + 1)) {
    const std::size_t open = xml.rfind('<', at);
    const std::string tag = xml.substr(open + 1, at - open - 1);
    if (tag.starts_with('/') || (!tag.empty() && tag.back() != ':')) continue;
    const std::size_t begin = at + name.size() + 1;
    values.push_back(xml.substr(begin, xml.find('<', begin) - begin));
  }
  return values;
}

Decimal sum_of(const std::vector<std::string>& texts) {
  Decimal sum = *Decimal::parse("0.00");
  for (const std::string& text : texts) sum += *Decimal::parse(text);
  return sum;
}

std::string plain(const Decimal& value) { return value.to_plain(); }

// The printed quantity times the printed unit price, to the cent.
Decimal product(const std::string& quantity, const std::string& price) {
  return utils::round_cents(*Decimal::parse(quantity) * *Decimal::parse(price));
}

// Whether a line's quantity and unit price print as written: at most six decimals each. Values
// written finer (a browser's 1.0000000000000002) print rounded, so their printed product need
// not be the line's net.
bool prints_as_written(const InvoiceItem& item) {
  const auto exact = [](double value) { return Decimal::from_double(value).exponent() >= -6; };
  return exact(item.quantity.as_double()) && exact(item.unit_price);
}

class InvoiceFiguresOutputs : public qv::testing::IsolatedTest {};

TEST_F(InvoiceFiguresOutputs, EveryOutputShowsTheSameFiguresAndEachAddsUp) {
  const fs::path ubl_folder = root() / "ubl";
  fs::create_directories(ubl_folder);
  std::vector<fs::path> ubl_files;
  std::map<std::string, std::string> ubl_profiles;           // by file name
  std::map<std::string, std::set<std::string>> ubl_allowed;  // fatal rules a case may break
  std::vector<std::string> facturae;
  const DocumentService documents;
  const DocumentService word(std::make_shared<QRService>(), {});
  int index = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Invoice invoice = invoice_of(c, ++index);
    const models::InvoiceFigures f = models::invoice_figures(invoice);
    EXPECT_EQ(plain(f.total), c.total);
    EXPECT_EQ(f.total, f.subtotal + f.total_vat + f.total_recargo - f.irpf);

    // The stored row's amounts.
    const json dict = invoice.to_dict();
    EXPECT_EQ(dict.at("subtotal").get<double>(), f.subtotal.to_double());
    EXPECT_EQ(dict.at("total_vat").get<double>(), f.total_vat.to_double());
    EXPECT_EQ(dict.value("total_recargo", 0.0), f.total_recargo.to_double());
    EXPECT_EQ(dict.at("irpf_amount").get<double>(), f.irpf.to_double());
    EXPECT_EQ(dict.at("total_amount").get<double>(), f.total.to_double());

    // The record: its rows add up to its CuotaTotal and ImporteTotal, which its fingerprint and
    // QR carry; it validates against the agency's schema.
    const models::VerifactuRecord record(
        {.invoice = invoice, .generation_timestamp = invoice.generation_timestamp});
    const std::string xml = XMLService().generate_invoice_xml(record, false);
    const Decimal bases = sum_of(values_of(xml, "BaseImponibleOimporteNoSujeto"));
    const Decimal quotas = sum_of(values_of(xml, "CuotaRepercutida")) +
                           sum_of(values_of(xml, "CuotaRecargoEquivalencia"));
    EXPECT_EQ(values_of(xml, "CuotaTotal"), std::vector<std::string>{plain(quotas)});
    EXPECT_EQ(values_of(xml, "ImporteTotal"), std::vector<std::string>{plain(bases + quotas)});
    EXPECT_EQ(plain(bases + quotas), plain(f.importe_total));
    EXPECT_EQ(
        qv::testing::schema_errors(xml, qv::testing::reference_dir() + "/aeat/SuministroLR.xsd"),
        "");
    const FingerprintPieces pieces = HashService::pieces_of(invoice);
    EXPECT_EQ(pieces.cuota_total, plain(f.cuota_total));
    EXPECT_EQ(pieces.importe_total, plain(f.importe_total));
    EXPECT_THAT(QRService().generate_qr_url(invoice),
                ::testing::EndsWith("&importe=" + plain(f.importe_total)));

    // Every template prints the figures, the base, VAT and amount due among them.
    {
      const auto scope = doc_locale::using_(invoice.issuer);
      // The compact layout prints the VAT of each rate where the others print the total.
      std::vector<std::string> shown = {doc_locale::money(f.subtotal.to_double()),
                                        doc_locale::money(f.total.to_double())};
      if (!f.irpf.is_zero()) shown.push_back(doc_locale::money(-f.irpf.to_double()));
      if (!f.total_recargo.is_zero())
        shown.push_back(doc_locale::money(f.total_recargo.to_double()));
      std::map<double, Decimal> vat_by_rate;
      for (const models::RateRow& row : f.rows) vat_by_rate[row.vat_rate] += row.vat;
      for (const char* name : {"default", "modern", "elegant", "compact"}) {
        const std::string html = documents.generate_html(invoice, "es", name);
        for (const std::string& amount : shown) {
          EXPECT_THAT(html, ::testing::HasSubstr(amount)) << name;
        }
        EXPECT_THAT(html, ::testing::Not(::testing::HasSubstr("--"))) << name;
        // Each line prints its unit price as entered, so quantity x price reads as its total.
        const bool compact = std::string(name) == "compact";
        for (std::size_t i = 0; i < invoice.items.size(); ++i) {
          const InvoiceItem& item = invoice.items[i];
          const std::string quantity =
              document_layout::quantity_text(item.quantity, std::string(name) == "default" ? 2 : 0);
          const std::string price = fmt_unit(item.unit_price);
          const std::string cells = ">" + quantity + "</td><td class=\"num\">" +
                                    (compact ? price : money_unit(item.unit_price)) + "</td>";
          const std::size_t at = html.find(cells);
          ASSERT_NE(at, std::string::npos) << name << ": " << cells;
          const Decimal net = f.lines[i].net;
          const std::string net_text = compact ? document_layout::two_decimals(net.to_double())
                                               : doc_locale::money(net.to_double());
          EXPECT_THAT(html.substr(at, html.find("</tr>", at) - at),
                      ::testing::HasSubstr(">" + net_text + "</td>"))
              << name;
          if (item.discount == 0 && prints_as_written(item)) {
            EXPECT_EQ(product(quantity, price), net) << name;
          }
        }
        if (std::string(name) != "compact") {
          EXPECT_THAT(html, ::testing::HasSubstr(doc_locale::money(f.total_vat.to_double())));
        } else {
          for (const auto& [rate, vat] : vat_by_rate) {
            EXPECT_THAT(html, ::testing::HasSubstr(doc_locale::money(vat.to_double()))) << rate;
          }
        }
      }
    }

    // The Word document's lines multiply as the templates' do.
    {
      const fs::path docx = root() / ("doc" + std::to_string(index) + ".docx");
      word.generate_docx(invoice, docx, "es");
      const std::string xml =
          qv::testing::run_command("unzip -p '" + docx.string() + "' word/document.xml").output;
      const auto scope = doc_locale::using_(invoice.issuer);
      for (std::size_t i = 0; i < invoice.items.size(); ++i) {
        const InvoiceItem& item = invoice.items[i];
        const std::string quantity = document_layout::quantity_text(item.quantity, 2);
        const std::string price = fmt_unit(item.unit_price);
        const Decimal net = f.lines[i].net;
        for (const std::string& cell :
             {quantity, money_unit(item.unit_price), doc_locale::money(net.to_double())}) {
          EXPECT_THAT(xml, ::testing::HasSubstr(">" + cell + "</w:t>"));
        }
        if (item.discount == 0 && prints_as_written(item)) {
          EXPECT_EQ(product(quantity, price), net);
        }
      }
    }

    // UBL: lines, tax subtotals and totals are the figures; the payable is the amount due.
    const ubl_service::UblDocument ubl = ubl_service::build_ubl(invoice);
    const ubl_testing::UblXml doc(ubl.xml);
    EXPECT_EQ(doc.eval("string(//cac:LegalMonetaryTotal/cbc:PayableAmount)"), plain(f.total));
    EXPECT_EQ(doc.eval("string(//cac:LegalMonetaryTotal/cbc:TaxExclusiveAmount)"),
              plain(f.subtotal));
    EXPECT_EQ(doc.eval("string(//cac:LegalMonetaryTotal/cbc:TaxInclusiveAmount)"),
              plain(f.importe_total));
    EXPECT_EQ(doc.eval("string(/inv:Invoice/cac:TaxTotal[1]/cbc:TaxAmount)"), plain(f.total_vat));
    EXPECT_EQ(*Decimal::parse(doc.eval("sum(//cac:InvoiceLine/cbc:LineExtensionAmount)")),
              f.subtotal);
    EXPECT_EQ(*Decimal::parse(
                  doc.eval("sum(/inv:Invoice/cac:TaxTotal[1]/cac:TaxSubtotal/cbc:TaxAmount)")),
              f.total_vat);
    EXPECT_EQ(doc.eval("count(//cbc:PayableRoundingAmount)"), "0");
    const std::string name = "doc" + std::to_string(index) + ".xml";
    qv::testing::write_file(ubl_folder / name, ubl.xml);
    ubl_files.push_back(ubl_folder / name);
    ubl_profiles[name] = ubl.profile;
    // Documents that claim only UBL 2.1: with a withholding the payable is less than the
    // EN 16931 total (BR-CO-16); the surcharge is a tax of its own that EN 16931 has no place
    // for, even at 0.00. Every other document claims EN 16931 and must break no rule.
    const bool surcharge_row = std::any_of(f.rows.begin(), f.rows.end(),
                                           [](const auto& row) { return row.surcharge_rate != 0; });
    if (c.irpf != 0) {
      ubl_allowed[name] = {"BR-01", "BR-CO-16"};
    } else if (surcharge_row) {
      EXPECT_EQ(ubl.profile, "ubl21");
      ubl_allowed[name] = {"BR-01", "BR-47", "BR-48", "BR-CO-15", "BR-CO-17"};
    } else {
      EXPECT_NE(ubl.profile, "ubl21");
    }

    // Facturae: its totals are the figures and add up; its lines give its gross amount.
    const std::string fe = FacturaeXMLService().generate_facturae_xml(invoice);
    EXPECT_EQ(values_of(fe, "InvoiceTotal"), std::vector<std::string>{plain(f.total)});
    EXPECT_EQ(values_of(fe, "TotalGrossAmount"), std::vector<std::string>{plain(f.subtotal)});
    EXPECT_EQ(values_of(fe, "TotalTaxOutputs"), std::vector<std::string>{plain(f.cuota_total)});
    EXPECT_EQ(values_of(fe, "TotalTaxesWithheld"), std::vector<std::string>{plain(f.irpf)});
    EXPECT_EQ(sum_of(values_of(fe, "GrossAmount")), f.subtotal);
    const std::vector<std::string> quantities = values_of(fe, "Quantity");
    const std::vector<std::string> prices = values_of(fe, "UnitPriceWithoutTax");
    const std::vector<std::string> costs = values_of(fe, "TotalCost");
    ASSERT_EQ(quantities.size(), invoice.items.size());
    ASSERT_EQ(prices.size(), invoice.items.size());
    ASSERT_EQ(costs.size(), invoice.items.size());
    for (std::size_t i = 0; i < costs.size(); ++i) {
      if (!prints_as_written(invoice.items[i])) continue;
      EXPECT_EQ(product(quantities[i], prices[i]), *Decimal::parse(costs[i])) << quantities[i];
    }
    facturae.push_back(fe);
  }

  const auto schema = ubl_testing::validate_schema(ubl_files);
  EXPECT_EQ(schema.status, 0) << schema.output;
  const auto rules = ubl_testing::en16931_fatal(ubl_folder, root() / "reports");
  ASSERT_EQ(rules.size(), ubl_files.size());
  for (const auto& [name, fatal] : rules) {
    const std::set<std::string>& allowed = ubl_allowed[name];
    std::set<std::string> unexpected;
    for (const std::string& id : fatal) {
      if (!allowed.contains(id)) unexpected.insert(id);
    }
    EXPECT_TRUE(unexpected.empty())
        << name << " (" << ubl_profiles[name]
        << "): " << json(std::vector(unexpected.begin(), unexpected.end())).dump();
  }
  for (const std::string& fe : facturae) {
    EXPECT_EQ(qv::testing::schema_errors(
                  fe, qv::testing::reference_dir() + "/facturae/Facturaev3_2_2.xsd"),
              "");
  }
}

}  // namespace
}  // namespace qv::services
