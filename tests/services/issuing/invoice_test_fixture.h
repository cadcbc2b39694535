// What the issuing service's tests share: a store and settings of their own, a signing
// certificate, a stand-in renderer that writes a real one-page PDF, invoices to issue, the
// service's log lines, the temporary files left behind, and the independent checkers (xmllint,
// xmlsec1, pdfsig).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/record_rules.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/issuing/pending_documents.h"
#include "services/signing/test_certificates.h"
#include "services/store/records_mode.h"
#include "services/store/storage_service.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/xml_parse.h"

namespace qv::services::invoice_test {

namespace fs = std::filesystem;
using models::Invoice;
using models::InvoiceItem;

inline constexpr const char* SPANISH_NIF = "B12345674";
inline constexpr const char* OTHER_NIF = "A58818501";
inline constexpr const char* CUSTOMER_NIF = "12345678Z";

using qv::testing::find_element;
using qv::testing::reference_dir;
using qv::testing::signature_errors;

inline fs::path fixture(const std::string& name) {
  return fs::path(qv::testing::fixture_dir()) / "invoice" / name;
}

inline InvoiceItem line(double price, double vat = 21.0, models::Number quantity = 1) {
  return InvoiceItem(models::InvoiceItemFields{
      .description = "Servicio", .quantity = quantity, .unit_price = price, .vat_rate = vat});
}

inline Invoice invoice_for(const std::string& issuer_nif, const std::string& series = "A",
                           std::vector<InvoiceItem> items = {line(100.0)}) {
  models::Issuer issuer;
  issuer.nif = issuer_nif;
  issuer.name = "Emisora Ñandú S.L.";
  issuer.address = "Calle Mayor 1";
  return Invoice(models::InvoiceFields{
      .invoice_series = series,
      .issue_date = utils::DateTime{2025, 3, 7, 10, 0, 0},
      .issuer = issuer,
      .recipient = models::Recipient(models::RecipientFields{
          .name = "Cliente Peñalara", .address = "Calle Sol 2", .nif = CUSTOMER_NIF}),
      .items = std::move(items),
  });
}

// A rectificative by differences of the stored invoice `original` (its row as the store reads it):
// one line of `price` plus VAT, in `series` of `issuer_nif`.
inline Invoice difference_of(const nlohmann::json& original, double price,
                             const std::string& issuer_nif = SPANISH_NIF,
                             const std::string& series = "RD") {
  Invoice rectificative = invoice_for(issuer_nif, series, {line(price)});
  rectificative.invoice_type = "R1";
  rectificative.original_invoice_series = original["invoice_series"].get<std::string>();
  rectificative.original_invoice_number = original["invoice_number"].get<std::string>();
  rectificative.original_invoice_date = "2025-03-07";
  return rectificative;
}

// Writes the fixture PDF at the path and its HTML twin beside it, then runs `then` (a step in
// the middle of an issue, under its lock); counts its calls.
struct StandInRenderer {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<std::string> fail_with = std::make_shared<std::string>();
  std::shared_ptr<json> last_note = std::make_shared<json>();
  std::shared_ptr<json> last_link = std::make_shared<json>();
  std::shared_ptr<std::function<void()>> then = std::make_shared<std::function<void()>>();

  RendererFactory factory() const {
    return [calls_ = calls, fail_ = fail_with, note_ = last_note, link_ = last_link,
            then_ = then](std::shared_ptr<const QRService>) -> InvoiceRenderer {
      return [calls_, fail_, note_, link_, then_](const Invoice& invoice, const fs::path& pdf,
                                                  const std::string&) {
        ++*calls_;
        *note_ = invoice.signature_note;
        *link_ = invoice.pay_link;
        fs::path html = pdf;
        html.replace_extension(".html");
        qv::testing::write_file(html, "<html>" + invoice.full_invoice_number() + "</html>");
        if (!fail_->empty()) throw std::runtime_error(*fail_);
        fs::copy_file(fixture("one_page.pdf"), pdf, fs::copy_options::overwrite_existing);
        if (*then_) (*then_)();
      };
    };
  }
};

// The temporary files left in a folder and below it: staged files, hidden files, PAdES copies.
inline std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string parent = entry.path().parent_path().filename().string();
    if (entry.is_directory() &&
        (name == invoice_files::STAGING_FOLDER || name == invoice_files::RENDERING_FOLDER)) {
      continue;
    }
    if (name.starts_with(".") || name.ends_with(".pades_tmp") ||
        parent == invoice_files::STAGING_FOLDER || parent == invoice_files::RENDERING_FOLDER) {
      found.push_back(name);
    }
  }
  return found;
}

class InvoiceTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_shared<StorageService>();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink_->set_pattern("%l - %v");
    utils::get_logger("services.invoice_service")->sinks().push_back(sink_);
    InvoiceService::set_on_emitted(nullptr);
    InvoiceService::set_chain_head_provider(nullptr);
  }
  void TearDown() override {
    InvoiceService::set_on_emitted(nullptr);
    InvoiceService::set_chain_head_provider(nullptr);
    auto& sinks = utils::get_logger("services.invoice_service")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    IsolatedTest::TearDown();
  }

  // The mode as the program's own change of mode sets it: the store's records follow it.
  void set_mode(const std::string& mode) {
    config::SecureConfig().set("verifactu_mode", mode);
    record_mode_change(*store_, models::effective_mode(nullptr, mode));
  }

  // A global signing certificate; answers the PEM file of its certificate for xmlsec1.
  fs::path use_certificate() {
    const fs::path p12 = root() / "signer.p12";
    qv::testing::write_test_signer(p12, root() / "signer.pem", "clave");
    config::SecureConfig settings;
    settings.set_certificate_path(p12.string());
    settings.set_certificate_password("clave");
    return root() / "signer.pem";
  }

  std::unique_ptr<InvoiceService> service(bool with_renderer = true) {
    InvoiceService::Options options;
    if (with_renderer) options.make_renderer = renderer_.factory();
    return std::make_unique<InvoiceService>(store_, fs::path(), std::move(options));
  }

  json row(int64_t id) const { return store_->get_invoice_with_status(id); }

  // Runs one statement in a transaction of its own, committed.
  void sql(const std::string& statement, const utils::sqlite::Params& params = {}) const {
    store_->with_connection(
        [&](utils::sqlite::Connection& conn) { conn.execute(statement, params); });
  }

  // The stored SOAP record of a row.
  std::string xml_of(int64_t id) const {
    utils::sqlite::Connection conn = store_->get_connection();
    return conn.query_value("SELECT xml_content FROM invoices WHERE id = ?", {id});
  }

  // Rows of the invoices table, in chain order.
  json rows(const std::string& where = "1") const {
    utils::sqlite::Connection conn = store_->get_connection();
    return conn
        .execute(
            "SELECT id, issuer_nif, invoice_series, invoice_number, hash_value, "
            "previous_hash, xml_content, signed_xml, pdf_path, docx_path, environment, "
            "invoice_type, aeat_status FROM invoices WHERE " +
            where + " ORDER BY COALESCE(chain_seq, id)")
        .rows;
  }

  std::vector<std::string> log() { return sink_->last_formatted(); }
  bool logged(const std::string& text) {
    for (const std::string& line : log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The document's xmllint verdict against one of the agency's schemas ("" when it validates).
  std::string schema_errors(const std::string& xml, const std::string& schema) {
    return qv::testing::schema_errors(xml, reference_dir() + "/aeat/" + schema);
  }

  std::shared_ptr<StorageService> store_;
  StandInRenderer renderer_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The text of the first element of that local name, or "<missing>".
inline std::string element_text(const std::string& xml, std::string_view name) {
  utils::XmlDocument doc = utils::parse_xml(xml);
  const xmlNode* found = find_element(doc.root(), name);
  if (!found) return "<missing>";
  xmlChar* content = xmlNodeGetContent(found);
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

// The text of the direct child `child` of the first `parent` element (a record's own Huella is
// the child of RegistroAlta; the previous record's sits deeper), or "<missing>".
inline std::string child_text(const std::string& xml, std::string_view parent,
                              std::string_view child) {
  utils::XmlDocument doc = utils::parse_xml(xml);
  const xmlNode* found = find_element(doc.root(), parent);
  for (const xmlNode* c = found ? found->children : nullptr; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || child != reinterpret_cast<const char*>(c->name)) continue;
    xmlChar* content = xmlNodeGetContent(c);
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return text;
  }
  return "<missing>";
}

// The request inside a SOAP envelope, as a document of its own, for the SuministroLR schema.
inline std::string request_of(const std::string& envelope) {
  return qv::testing::element_document(envelope, "RegFactuSistemaFacturacion");
}

}  // namespace qv::services::invoice_test
