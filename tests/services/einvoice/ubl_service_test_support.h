// Shared pieces of the UBL tests: parties and invoices to build documents from, XPath reads of
// a built document, and the outside checkers (the UBL schema by xmllint, the EN 16931 rules by
// Saxon over a folder, OpenSSL's detached CMS verification).
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "support/test_env.h"
#include "support/xml_checks.h"

namespace qv::services::ubl_testing {

namespace fs = std::filesystem;

inline models::Issuer spanish_issuer() {
  models::Issuer issuer;
  issuer.name = "Empresa Ejemplo, S.L.";
  issuer.nif = "B12345678";
  issuer.address = "Calle Mayor 1";
  issuer.town = "Madrid";
  issuer.postal_code = "28001";
  issuer.province = "Madrid";
  issuer.email = "facturas@empresa.es";
  return issuer;
}

inline models::Recipient spanish_buyer() {
  models::RecipientFields fields;
  fields.name = "Cliente Ñandú S.A.";
  fields.nif = "A87654321";
  fields.address = "Avenida Diagonal 100";
  fields.town = "Barcelona";
  fields.postal_code = "08019";
  fields.email = "compras@cliente.es";
  return models::Recipient(fields);
}

inline models::InvoiceItem line(double quantity, double price, double vat = 21.0,
                                std::string operation = "S1", double discount = 0.0,
                                double recargo = 0.0) {
  return models::InvoiceItem({.description = "Servicio de consultoría",
                              .quantity = quantity,
                              .unit_price = price,
                              .vat_rate = vat,
                              .operation_type = std::move(operation),
                              .discount = discount,
                              .recargo_rate = recargo});
}

// An F1 of a Spanish seller to a Spanish buyer with one 100.00 line at 21 %, due in a month.
inline models::Invoice base_invoice() {
  models::InvoiceFields fields;
  fields.invoice_series = "F2025";
  fields.invoice_number = "0001";
  fields.issue_date = utils::DateTime{2025, 3, 1, 10, 30};
  fields.due_date = utils::DateTime{2025, 3, 31};
  fields.issuer = spanish_issuer();
  fields.recipient = spanish_buyer();
  fields.items = {line(1, 100.0)};
  return models::Invoice(fields);
}

// XPath reads of one document, with the prefixes inv, cac and cbc.
class UblXml {
 public:
  explicit UblXml(const std::string& xml)
      : doc_(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "ubl.xml", nullptr,
                           XML_PARSE_NONET)) {
    if (!doc_) throw std::runtime_error("not well-formed XML");
  }
  ~UblXml() { xmlFreeDoc(doc_); }
  UblXml(const UblXml&) = delete;
  UblXml& operator=(const UblXml&) = delete;

  // The string value of an XPath expression ("string(...)", "count(...)" and the like).
  std::string eval(const std::string& expression) const {
    xmlXPathContextPtr context = xmlXPathNewContext(doc_);
    xmlXPathRegisterNs(context, BAD_CAST "inv",
                       BAD_CAST "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2");
    xmlXPathRegisterNs(context, BAD_CAST "cac",
                       BAD_CAST
                       "urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2");
    xmlXPathRegisterNs(context, BAD_CAST "cbc",
                       BAD_CAST
                       "urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2");
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
    std::string text;
    if (result) {
      xmlChar* value = xmlXPathCastToString(result);
      text = reinterpret_cast<const char*>(value);
      xmlFree(value);
      xmlXPathFreeObject(result);
    }
    xmlXPathFreeContext(context);
    if (!result) throw std::runtime_error("bad XPath " + expression);
    return text;
  }

 private:
  xmlDocPtr doc_;
};

using qv::testing::reference_dir;

// xmllint's verdict on every file against the UBL 2.1 invoice schema, in one run: the files it
// reports as failing, with its output.
inline qv::testing::CommandResult validate_schema(const std::vector<fs::path>& files) {
  std::string command = "xmllint --noout --nonet --schema '" + reference_dir() +
                        "/ubl-2.1/xsd/maindoc/UBL-Invoice-2.1.xsd'";
  for (const auto& file : files) command += " '" + file.string() + "'";
  return qv::testing::run_command(command + " 2>&1");
}

// The EN 16931 business rules over every document of `folder`, in one JVM: for each file name,
// the ids of its fatal failed asserts.
inline std::map<std::string, std::set<std::string>> en16931_fatal(const fs::path& folder,
                                                                  const fs::path& reports) {
  fs::create_directories(reports);
  const auto run = qv::testing::run_command(
      "java -cp /usr/share/java/Saxon-HE.jar net.sf.saxon.Transform -s:'" + folder.string() +
      "' -xsl:'" + reference_dir() + "/en16931/xslt/EN16931-UBL-validation.xslt' -o:'" +
      reports.string() + "' 2>&1");
  if (run.status != 0) throw std::runtime_error("Saxon failed: " + run.output);
  std::map<std::string, std::set<std::string>> fatal;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string report = qv::testing::read_file(reports / name);
    auto& ids = fatal[name];
    for (std::size_t at = report.find("<svrl:failed-assert"); at != std::string::npos;
         at = report.find("<svrl:failed-assert", at + 1)) {
      const std::string tag = report.substr(at, report.find('>', at) - at);
      if (tag.find("flag=\"fatal\"") == std::string::npos) continue;
      const std::size_t id = tag.find(" id=\"");
      ids.insert(id == std::string::npos ? tag
                                         : tag.substr(id + 5, tag.find('"', id + 5) - id - 5));
    }
  }
  return fatal;
}

// OpenSSL's detached verification of `signature` over `content` (signer chain not judged).
inline bool cms_verifies(const fs::path& content, const fs::path& signature) {
  return qv::testing::run_command("openssl cms -verify -binary -inform DER -in '" +
                                  signature.string() + "' -content '" + content.string() +
                                  "' -noverify -out /dev/null 2>&1")
             .status == 0;
}

}  // namespace qv::services::ubl_testing
