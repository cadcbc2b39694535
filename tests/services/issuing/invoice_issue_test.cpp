/*
 * Issues invoices through InvoiceService and checks what an issue leaves behind: the stored row,
 * the record and document files, the result message and the calls made to its hooks. An issue
 * picks the mode, gives the number, chains and stores the record, puts the record file in place,
 * and renders the documents last. Failures are provoked before, at and after the insert, because
 * the row is the turning point: before it nothing may remain, after it the invoice counts as
 * issued. Rows are read by column: 0 is the id, 4 the fingerprint, 5 the previous fingerprint, 6
 * the record XML, 7 the signed XML, 8 and 9 the PDF and HTML paths, 10 the mode, 12 the status.
 * The fixture supplies the store, the folders and a renderer whose calls and failures each test
 * controls.
 */
#include <nlohmann/json.hpp>

#include "config/stored_paths.h"
#include "services/issuing/chain_lock_probe.h"
#include "services/issuing/invoice_service_files.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/issuing/pending_documents.h"
#include "support/pdf_tools.h"
#include "utils/clock.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Records the calls of the collection hook, in order, with the row id each one saw.
struct RecordingHook : CollectionHook {
  // Tests compare this list whole or by its last entry, so the order of the entries is part of
  // what is checked.
  std::vector<std::string> calls;
  bool fail_after_save = false;
  std::function<void(Invoice&)> making_link;
  // Writes down the number the invoice has at this moment, so an entry like "before_render 000001"
  // proves that it was numbered before the documents were rendered.
  void before_render(Invoice& i) override {
    calls.push_back("before_render " + i.invoice_number);
    if (making_link) making_link(i);
  }
  // The call is recorded before the throw, so a refused link still shows up in the list. An
  // invoice without a row id is recorded as 0.
  void after_save(Invoice& i) override {
    calls.push_back("after_save " + std::to_string(i.db_id.value_or(0)));
    if (fail_after_save) throw std::runtime_error("link store refused");
  }
  // Carries no number or id, because an invoice refused early has not been given either.
  void on_failed(Invoice&) override { calls.push_back("on_failed"); }
  void on_rectified(int64_t id) override { calls.push_back("on_rectified " + std::to_string(id)); }
};

class InvoiceIssueTest : public InvoiceTest {};

// Two issues in a row by one issuer are the smallest chain: the first has no predecessor and the
// second must point to it.
TEST_F(InvoiceIssueTest, LocalInvoicesAreChainedSignedAndStoredUnderTheirFinalNames) {
  const fs::path pem = use_certificate();
  auto svc = service();
  Invoice first = invoice_for(SPANISH_NIF);
  Invoice second = invoice_for(SPANISH_NIF);
  const auto a = svc->create_invoice(first, models::SystemInfo{});
  const auto b = svc->create_invoice(second, models::SystemInfo{});
  ASSERT_TRUE(a.success) << a.message;
  ASSERT_TRUE(b.success) << b.message;

  const std::string stem = std::string("Factura_") + SPANISH_NIF + "_A-000001";
  const fs::path pdf = svc->output_dir() / (stem + ".pdf");
  EXPECT_EQ(a.pdf_path, pdf.string());
  // The whole text is compared. It shows only the first 16 characters of the fingerprint, and the
  // notice about a first record appears because this issuer's chain was empty.
  EXPECT_EQ(
      a.message,
      "Invoice generated successfully!\nHTML: " + (svc->output_dir() / (stem + ".html")).string() +
          "\nPDF: " + pdf.string() + "\nHash: " + rows()[0][4].get<std::string>().substr(0, 16) +
          "...\n\n⚠️ IMPORTANT: This is marked as the FIRST invoice "
          "(PrimerRegistro=S). If you have previously submitted invoices to AEAT "
          "with this system, use 'Import Hash' in the Database tab to import the "
          "last hash and continue the chain.");
  EXPECT_THAT(b.message, Not(HasSubstr("FIRST invoice")));
  EXPECT_EQ(second.invoice_number, "000002");
  // The predecessor is named by its full number, series included, while invoice_number holds the
  // digits alone.
  EXPECT_EQ(second.previous_invoice_number, "A-000001");
  EXPECT_EQ(second.previous_invoice_date, "07-03-2025");

  const json stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  // The link of the chain: the previous fingerprint of the second row is the fingerprint of the
  // first.
  EXPECT_EQ(stored[1][5], stored[0][4]);
  EXPECT_EQ(stored[0][10], "local_compliance");
  EXPECT_EQ(stored[0][12], "Local");
  // The row holds the path in the form that config::to_stored gives it, so the absolute path has
  // to be converted before comparing.
  EXPECT_EQ(stored[0][8], config::to_stored(pdf.string()));
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
  EXPECT_EQ(svc->get_last_invoice_hash(SPANISH_NIF), stored[1][4]);

  // The stored SOAP record and the signed standalone one, by the agency's schemas and xmlsec1.
  for (const json& r : stored) {
    const std::string xml = r[6].get<std::string>();
    // The two texts have different roots: the request inside the SOAP envelope is checked by one
    // schema and the standalone signed record by the other.
    EXPECT_EQ(schema_errors(request_of(xml), "SuministroLR.xsd"), "");
    const std::string signed_xml = r[7].get<std::string>();
    EXPECT_THAT(signed_xml, HasSubstr("<ds:Signature"));
    EXPECT_EQ(schema_errors(signed_xml, "SuministroInformacion.xsd"), "");
    EXPECT_EQ(signature_errors(signed_xml, pem), "");
    // One instant: the fingerprint's time is the XML's and the record's.
    EXPECT_EQ(element_text(xml, "FechaHoraHusoGenRegistro"),
              element_text(signed_xml, "FechaHoraHusoGenRegistro"));
    // The parent element has to be named, because a chained record also carries the Huella of its
    // predecessor deeper inside.
    EXPECT_EQ(child_text(xml, "RegistroAlta", "Huella"), r[4]);
  }
  const fs::path local_xml = svc->local_xml_dir() / (stem + ".xml");
  // The file on disk must equal the signed text in the row exactly; any reformatting on the way
  // would break the signature.
  EXPECT_EQ(qv::testing::read_file(local_xml), stored[0][7].get<std::string>());
  EXPECT_EQ(element_text(rows()[0][6], "FechaHoraHusoGenRegistro"),
            HashService::format_timestamp(*first.generation_timestamp->date_time(),
                                          first.timezone_offset));

  // The PDF was signed in place, the note named the key and the fingerprint.
  const auto pdfsig = qv::testing::run_command("pdfsig '" + pdf.string() + "' 2>&1");
  EXPECT_THAT(pdfsig.output, HasSubstr("Signature Field Name: Signature1"));
  EXPECT_THAT(pdfsig.output, HasSubstr("Total document signed"));
  // The renderer remembers only its latest call, so this note belongs to the second invoice and is
  // compared with row 1.
  EXPECT_EQ((*renderer_.last_note)["hash"], stored[1][4]);
  EXPECT_EQ((*renderer_.last_note)["key"].get<std::string>().size(), 19u);
  EXPECT_EQ(leftovers(svc->output_dir()), std::vector<std::string>{});
}

// Checks both directions: each record verifies with its own issuer's certificate and fails with
// the other's. Without the failing pairs, signing everything with one key could go unnoticed for
// one of the issuers.
TEST_F(InvoiceIssueTest, EachIssuersSignedRecordVerifiesOnlyAgainstItsOwnCertificate) {
  const fs::path own_pem = use_certificate();
  const fs::path other_p12 = root() / "other.p12";
  const fs::path other_pem = root() / "other.pem";
  qv::testing::write_test_signer(other_p12, other_pem, "otra",
                                 {.subject = {{"CN", "OTRA EMISORA"}}, .serial = 7},
                                 qv::testing::other_test_key());
  ASSERT_TRUE(config::SecureConfig().set_issuer_certificate(OTHER_NIF, other_p12.string(), "otra"));
  // Created without a renderer, since only the stored records matter here.
  auto svc = service(false);
  // The order of issue decides the rows: SPANISH_NIF is row 0 and OTHER_NIF row 1, which the table
  // below relies on.
  for (const char* nif : {SPANISH_NIF, OTHER_NIF}) {
    Invoice invoice = invoice_for(nif);
    ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success) << nif;
  }
  const json stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  const struct {
    size_t row;
    fs::path pem;
    bool verifies;
  } cases[] = {
      {0, own_pem, true}, {0, other_pem, false}, {1, other_pem, true}, {1, own_pem, false}};
  for (const auto& c : cases) {
    // An empty error text means the signature verified, so comparing that with the expected bool
    // also demands an error for each wrong certificate.
    EXPECT_EQ(signature_errors(stored[c.row][7].get<std::string>(), c.pem).empty(), c.verifies)
        << stored[c.row][1] << " against " << c.pem.filename();
  }
}

TEST_F(InvoiceIssueTest, OneInstantGivesTheSummerOffsetToTimestampAndXml) {
  use_certificate();
  // 2 July 2041 12:00 UTC: Madrid summer time, after 2037.
  utils::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2041} / 7 / 2} +
                               std::chrono::hours(12));
  auto svc = service(false);
  Invoice invoice = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success);
  // The invoice keeps the offset as two digits and the XML writes it out in full. 12:00 UTC plus
  // two summer hours gives 14:00:00+02:00; the winter offset would give 13:00:00+01:00.
  EXPECT_EQ(invoice.timezone_offset, "02");
  EXPECT_EQ(element_text(rows()[0][6], "FechaHoraHusoGenRegistro"), "2041-07-02T14:00:00+02:00");
}

TEST_F(InvoiceIssueTest, SendingModesKeepTheUnsignedRecordAndSignNothing) {
  // A certificate is configured on purpose, so that the missing signatures below come from the
  // mode and not from the lack of a key.
  use_certificate();
  set_mode("preproduction");
  auto svc = service();
  Invoice invoice = invoice_for(SPANISH_NIF);
  const auto result = svc->create_invoice(invoice, models::SystemInfo{});
  ASSERT_TRUE(result.success) << result.message;
  const json stored = rows();
  EXPECT_EQ(stored[0][10], "preproduction");
  EXPECT_EQ(stored[0][12], "pending");
  EXPECT_TRUE(stored[0][7].is_null());
  const fs::path record =
      svc->aeat_xml_dir() / (std::string("Factura_") + SPANISH_NIF + "_A-000001.xml");
  // In a sending mode the file holds the unsigned record of column 6, and it lies in the folder
  // for AEAT records instead of the local one.
  EXPECT_EQ(qv::testing::read_file(record), stored[0][6].get<std::string>());
  // The renderer was called, but with a JSON null for the note: without a signature there is
  // nothing to print about one.
  EXPECT_TRUE(renderer_.last_note->is_null());
  const auto pdfsig = qv::testing::run_command("pdfsig '" + *result.pdf_path + "' 2>&1");
  EXPECT_THAT(pdfsig.output, Not(HasSubstr("Signature Field Name")));
}

// One service object is used throughout, so the mode has to be read anew for each issue and then
// held until that issue ends.
TEST_F(InvoiceIssueTest, AModeChangedDuringAnIssueReachesOnlyTheNextOne) {
  use_certificate();
  const struct {
    std::string chosen;
    std::string switched_to;
    std::string status;
  } cases[] = {
      {"local_compliance", "preproduction", "Local"},
      {"preproduction", "local_compliance", "pending"},
  };
  // Declared outside the options so that the step observer, which captures it by reference, can be
  // armed for a single issue.
  std::function<void()> switch_mode;
  InvoiceService::Options options;
  options.make_renderer = renderer_.factory();
  options.on_step = [&](std::string_view step, std::chrono::nanoseconds) {
    // By the end of "record_file" the mode has been read but the row is not yet inserted. An empty
    // function means that the switch is not armed.
    if (step == "record_file" && switch_mode) switch_mode();
  };
  auto svc = std::make_unique<InvoiceService>(store_, fs::path(), std::move(options));
  for (const auto& c : cases) {
    set_mode(c.chosen);
    Invoice first = invoice_for(SPANISH_NIF);
    ASSERT_TRUE(svc->create_invoice(first, models::SystemInfo{}).success);
    // The setting changes once the second issue has chosen its mode, before its record is
    // stored.
    switch_mode = [&] { set_mode(c.switched_to); };
    Invoice second = invoice_for(SPANISH_NIF);
    ASSERT_TRUE(svc->create_invoice(second, models::SystemInfo{}).success);
    // Disarmed before the next round, whose first issue would otherwise have its setting switched
    // too.
    switch_mode = nullptr;

    const json stored = rows("id = " + std::to_string(*second.db_id))[0];
    EXPECT_EQ(stored[10], c.chosen) << c.chosen;
    EXPECT_EQ(stored[12], c.status) << c.chosen;
    // The second record follows the first although the setting had changed by the time it was
    // inserted.
    EXPECT_EQ(stored[5], rows("id = " + std::to_string(*first.db_id))[0][4]) << c.chosen;
    EXPECT_EQ(second.environment, c.chosen);
    // The last fingerprint is looked up per mode, so the second record must be the head of the
    // chain it started in, not of the mode switched to.
    EXPECT_EQ(store_->get_last_invoice_hash(SPANISH_NIF, c.chosen).hash_value, stored[4]);
    // Only a local record is signed.
    EXPECT_EQ(stored[7].is_null(), c.chosen != "local_compliance") << c.chosen;
  }
  // By now there are four records, two in each mode.
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
}

TEST_F(InvoiceIssueTest, TwoIssuersWithTheSameNumberKeepTheirOwnFiles) {
  auto svc = service();
  Invoice mine = invoice_for(SPANISH_NIF);
  Invoice theirs = invoice_for(OTHER_NIF);
  ASSERT_TRUE(svc->create_invoice(mine, models::SystemInfo{}).success);
  ASSERT_TRUE(svc->create_invoice(theirs, models::SystemInfo{}).success);
  // Numbering is per issuer, so both get A-000001; only the tax number in the file name keeps
  // their files apart.
  EXPECT_EQ(mine.full_invoice_number(), theirs.full_invoice_number());
  EXPECT_TRUE(
      fs::exists(svc->output_dir() / (std::string("Factura_") + SPANISH_NIF + "_A-000001.pdf")));
  EXPECT_TRUE(
      fs::exists(svc->output_dir() / (std::string("Factura_") + OTHER_NIF + "_A-000001.pdf")));
  // Separators of a number never make a folder.
  Invoice slashed = invoice_for(SPANISH_NIF, "A/2025");
  // This invoice is not issued, so it has no number yet and the stem ends at the dash: the series
  // "A/2025" becomes "A_2025" and nothing follows.
  EXPECT_EQ(invoice_files::file_stem(slashed), std::string(SPANISH_NIF) + "_A_2025-");
}

TEST_F(InvoiceIssueTest, AFailedInsertPutsNoFileInPlace) {
  use_certificate();
  auto svc = service();
  const std::string stem = std::string("Factura_") + SPANISH_NIF + "_A-000001";
  const fs::path pdf = svc->output_dir() / (stem + ".pdf");
  const fs::path xml = svc->local_xml_dir() / (stem + ".xml");
  // The trigger makes SQLite abort the insert itself, which comes after the record has been built
  // and before any file takes its final name.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON invoices BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END");
  auto hook = std::make_shared<RecordingHook>();
  svc->set_collection_hook(hook);
  Invoice invoice = invoice_for(SPANISH_NIF);
  const auto result = svc->create_invoice(invoice, models::SystemInfo{});
  EXPECT_FALSE(result.success);
  EXPECT_THAT(result.message, StartsWith("Error creating invoice: "));
  EXPECT_THAT(result.message, HasSubstr("disk full"));
  // A refused issue has no path at all, unlike a successful one without a PDF, whose path is an
  // empty string.
  EXPECT_FALSE(result.pdf_path.has_value());
  EXPECT_FALSE(fs::exists(pdf));
  EXPECT_FALSE(fs::exists(xml));
  // Catches temporary files too: what was prepared before the insert has to be cleaned up when it
  // fails.
  EXPECT_EQ(leftovers(svc->output_dir()), std::vector<std::string>{});
  EXPECT_EQ(hook->calls.back(), "on_failed");
}

// Files of a record this store does not hold (an earlier store's, its database removed) under
// the names of the number it gives next: the issue is refused before anything is chained, names
// the file and the way out, and every file stays as it was; with the files moved aside the
// number is issued.
TEST_F(InvoiceIssueTest, AnIssueWhoseNamesHoldAnotherRecordsFileIsRefusedBeforeItIsChained) {
  use_certificate();
  auto svc = service();
  auto hook = std::make_shared<RecordingHook>();
  svc->set_collection_hook(hook);
  const std::string stem = std::string(SPANISH_NIF) + "_A-000001";
  const fs::path invoices = svc->output_dir();
  // The e-invoice puts the number before the tax number, the other way round from the names built
  // on the stem.
  const fs::path einvoice = invoices / (std::string("A-000001_") + SPANISH_NIF + ".xml");
  // Covers files that this issue would not write itself, such as the record of a sending mode
  // while the mode is local: any of them under the next number is enough to refuse.
  const struct {
    const char* name;
    fs::path path;
    bool folder;
  } cases[] = {
      {"the signed record", svc->local_xml_dir() / ("Factura_" + stem + ".xml"), false},
      {"the record of a sending mode", svc->aeat_xml_dir() / ("Factura_" + stem + ".xml"), false},
      {"the PDF", invoices / ("Factura_" + stem + ".pdf"), false},
      {"the HTML twin", invoices / ("Factura_" + stem + ".html"), false},
      {"the e-invoice", einvoice, false},
      {"the e-invoice's signature", einvoice.string() + ".p7s", false},
      {"the Facturae file", data_dir() / "data" / "facturae" / ("FacturaE_" + stem + ".xml"),
       false},
      {"a folder under the PDF's name", invoices / ("Factura_" + stem + ".pdf"), true},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      // The folder gets a child, so the check further down would notice if the folder had been
      // emptied or replaced.
      fs::create_directories(c.path / "kept");
    } else {
      fs::create_directories(c.path.parent_path());
      qv::testing::write_file(c.path, std::string("earlier store's ") + c.name);
    }
    Invoice invoice = invoice_for(SPANISH_NIF);
    const auto result = svc->create_invoice(invoice, models::SystemInfo{});
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_THAT(result.message,
                HasSubstr(c.path.string() + " already holds the file of another "
                                            "record numbered A-000001; nothing was issued"))
        << c.name;
    EXPECT_THAT(result.message, HasSubstr("restore that store's backup")) << c.name;
    EXPECT_THAT(result.message, HasSubstr("move the files of that record aside")) << c.name;
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(c.path / "kept")) << c.name;
    } else {
      EXPECT_EQ(qv::testing::read_file(c.path), std::string("earlier store's ") + c.name);
    }
    // No row means that no number was used up and the chain did not move.
    EXPECT_EQ(rows().size(), 0u) << c.name;
    EXPECT_EQ(*renderer_.calls, 0) << c.name;
    EXPECT_EQ(hook->calls.back(), "on_failed") << c.name;
    EXPECT_EQ(leftovers(invoices), std::vector<std::string>{}) << c.name;
    // Clears the way for the next round, so each refusal is caused by one file alone; remove_all
    // is needed for the folder, which is not empty.
    fs::remove_all(c.path);
  }
  Invoice invoice = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success);
  // Eight refusals have left no gap: the next number is still the first.
  EXPECT_EQ(invoice.full_invoice_number(), "A-000001");
}

TEST_F(InvoiceIssueTest, RefusedBeforeTheLockNothingIsNumbered) {
  // Each change spoils one thing in an otherwise valid invoice. The NaN cases matter because NaN
  // compares false with both bounds, so a check for "below 0 or above 100" would let it through.
  // 1e308 is a finite double but far above the limit of 10^12.
  const struct {
    std::string name;
    std::function<void(Invoice&)> change;
    std::string message;
  } cases[] = {
      {"reverse charge in a simplified invoice",
       [](Invoice& i) {
         i.invoice_type = "F2";
         i.items[0].operation_type = "S2";
         i.items[0].vat_rate = 0.0;
       },
       "Error creating invoice: La inversión del sujeto pasivo (S2) no cabe en una factura "
       "simplificada."},
      {"passport of a Spanish document for an R3",
       [](Invoice& i) {
         i.invoice_type = "R3";
         i.recipient.id_type = "03";
         i.recipient.id_country = "ES";
       },
       "Error creating invoice: Una rectificativa R3 solo admite NIF o NIF no censado (07)."},
      {"control character in the series", [](Invoice& i) { i.invoice_series = "A\n1"; },
       "Error creating invoice: The invoice series holds a control character"},
      {"withholding over 100", [](Invoice& i) { i.irpf_rate = 150.0; },
       "Error creating invoice: The withholding rate must be between 0 and 100"},
      {"withholding not a number", [](Invoice& i) { i.irpf_rate = std::nan(""); },
       "Error creating invoice: The withholding rate must be between 0 and 100"},
      {"a line of 1e308", [](Invoice& i) { i.items[0].unit_price = 1e308; },
       "Error creating invoice: The amount of line 1 is not a finite amount below 10^12"},
      {"a price that is not a number", [](Invoice& i) { i.items[0].unit_price = std::nan(""); },
       "Error creating invoice: The amount of line 1 is not a finite amount below 10^12"},
  };
  auto svc = service();
  auto hook = std::make_shared<RecordingHook>();
  svc->set_collection_hook(hook);
  for (const auto& c : cases) {
    Invoice invoice = invoice_for(SPANISH_NIF);
    // A marker in the number field: if it is still there afterwards, the invoice was refused
    // before numbering.
    invoice.invoice_number = "PREVIEW";
    c.change(invoice);
    const auto result = svc->create_invoice(invoice, models::SystemInfo{});
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(invoice.invoice_number, "PREVIEW") << c.name;
    // The list has exactly one entry, so before_render did not run either.
    EXPECT_EQ(hook->calls, std::vector<std::string>{"on_failed"}) << c.name;
    // The hook is shared by the rounds, so its list has to be emptied for the exact comparison to
    // hold in the next one.
    hook->calls.clear();
  }
  EXPECT_EQ(rows().size(), 0u);
  EXPECT_EQ(*renderer_.calls, 0);
}

TEST_F(InvoiceIssueTest, AFailureAfterTheInsertReportsTheInvoiceIssued) {
  auto svc = service();
  auto hook = std::make_shared<RecordingHook>();
  hook->fail_after_save = true;
  svc->set_collection_hook(hook);
  std::vector<int64_t> emitted;
  // Registered on the class and not on svc, unlike the collection hook and the stock service.
  InvoiceService::set_on_emitted([&](const Invoice& record) { emitted.push_back(*record.db_id); });
  Invoice invoice = invoice_for(SPANISH_NIF);
  const auto result = svc->create_invoice(invoice, models::SystemInfo{});
  // Still a success, because the record is chained and stored by then; reporting a failure would
  // invite the caller to issue the same invoice twice.
  EXPECT_TRUE(result.success);
  EXPECT_THAT(result.message, StartsWith("Invoice generated successfully!"));
  EXPECT_THAT(
      result.message,
      EndsWith("⚠️ The invoice was issued and stored, but a later step failed: link store "
               "refused"));
  const int64_t id = rows()[0][0].get<int64_t>();
  // Both calls are there and on_failed is not: a late failure does not undo the issue, so the hook
  // must not be told that it failed.
  EXPECT_EQ(hook->calls,
            (std::vector<std::string>{"before_render 000001", "after_save " + std::to_string(id)}));
  // The hook that failed came before the emitted hook, which did not run.
  EXPECT_EQ(emitted, std::vector<int64_t>{});
}

// Unlike a failing collection hook, which adds a warning to the message, failures of the emitted
// hook and of the stock service are only logged.
TEST_F(InvoiceIssueTest, HooksRunInOrderAndTheirFailuresNeverChangeTheResult) {
  auto svc = service();
  auto hook = std::make_shared<RecordingHook>();
  svc->set_collection_hook(hook);
  std::vector<std::string> stock;
  // The source is the full invoice number, so one invoice with one line gives "A-000001 1".
  svc->set_stock_service([&](const Invoice& i, const std::string& source) {
    stock.push_back(source + " " + std::to_string(i.items.size()));
  });
  std::vector<int64_t> emitted;
  // Records the id before throwing, which proves that the hook ran and that its exception was
  // swallowed.
  InvoiceService::set_on_emitted([&](const Invoice& record) {
    emitted.push_back(*record.db_id);
    throw std::runtime_error("queue asleep");
  });
  Invoice invoice = invoice_for(SPANISH_NIF);
  const auto result = svc->create_invoice(invoice, models::SystemInfo{});
  ASSERT_TRUE(result.success);
  EXPECT_THAT(result.message, Not(HasSubstr("later step failed")));
  EXPECT_EQ(emitted, std::vector<int64_t>{*invoice.db_id});
  EXPECT_TRUE(logged("on_emitted hook failed: queue asleep"));
  EXPECT_EQ(stock, std::vector<std::string>{"A-000001 1"});

  svc->set_stock_service(
      [](const Invoice&, const std::string&) { throw std::runtime_error("no such product"); });
  Invoice failing_stock = invoice_for(SPANISH_NIF);
  EXPECT_TRUE(svc->create_invoice(failing_stock, models::SystemInfo{}).success);
  EXPECT_TRUE(logged("Stock decrement skipped (invoice still saved): no such product"));
  stock.clear();
  Invoice no_stock = invoice_for(SPANISH_NIF);
  svc->set_stock_service([&](const Invoice&, const std::string& s) { stock.push_back(s); });
  // The last argument turns the stock decrement off for this issue, although a stock service is
  // set.
  EXPECT_TRUE(svc->create_invoice(no_stock, models::SystemInfo{}, "es", true, true, false).success);
  EXPECT_EQ(stock, std::vector<std::string>{});
}

TEST_F(InvoiceIssueTest, TheStepObserverSeesTheStepsInOrderAndTheDocumentsRenderUnlocked) {
  // The modes differ in two steps: only a local record has "xades", which signs the XML, and
  // "pades", which signs the PDF after rendering.
  use_certificate();
  const struct {
    std::string mode;
    std::vector<std::string> steps;
  } cases[] = {
      {"local_compliance",
       {"settle", "mode", "number", "head", "fingerprint", "record_xml", "xades", "record_file",
        "pending", "insert", "place", "collection", "render", "pades"}},
      {"preproduction",
       {"settle", "mode", "number", "head", "fingerprint", "record_xml", "record_file", "pending",
        "insert", "place", "collection", "render"}},
  };
  // While the PDF renders, another process takes the chain lock at once.
  *renderer_.then = [this] {
    EXPECT_TRUE(chain_lock_free_for_others(store_->db_path())) << "the lock was held";
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    std::vector<std::string> seen;
    // The record files under their final names and the stored rows, when a step ends.
    std::vector<std::pair<std::size_t, std::size_t>> state;
    // Filled in once the service exists and before the issue starts; final_files, called by the
    // observer, reads it at each step.
    fs::path record_dir;
    const auto final_files = [&] {
      std::size_t count = 0;
      // Adds 1 for each regular file and 0 for anything else, so a subfolder does not disturb the
      // count.
      for (const auto& entry : fs::directory_iterator(record_dir)) count += entry.is_regular_file();
      return count;
    };
    InvoiceService::Options options;
    options.make_renderer = renderer_.factory();
    options.on_step = [&](std::string_view step, std::chrono::nanoseconds time) {
      EXPECT_GE(time.count(), 0) << step;
      seen.emplace_back(step);
      // A snapshot at the end of each step, as a pair of record files and stored rows.
      state.emplace_back(final_files(), rows().size());
    };
    InvoiceService svc(store_, {}, std::move(options));
    svc.set_collection_hook(std::make_shared<RecordingHook>());
    record_dir = c.mode == "local_compliance" ? svc.local_xml_dir() : svc.aeat_xml_dir();
    // Counts are compared with this starting point and not with zero, because the row of the first
    // round is still there in the second. With no file and one row at the start, "insert" must
    // show (0, 2) and "place" (1, 2).
    const std::pair<std::size_t, std::size_t> before(final_files(), rows().size());
    Invoice invoice = invoice_for(SPANISH_NIF);
    ASSERT_TRUE(svc.create_invoice(invoice, models::SystemInfo{}).success) << c.mode;
    EXPECT_EQ(seen, c.steps) << c.mode;
    ASSERT_EQ(state.size(), c.steps.size()) << c.mode;
    // The row is stored by "insert"; the record file takes its name only at "place"; the
    // documents render from the stored row.
    const auto at = [&](std::string_view step) {
      // seen and state grow together, so the position of a step in one is its position in the
      // other.
      return state[std::find(seen.begin(), seen.end(), step) - seen.begin()];
    };
    const std::pair<std::size_t, std::size_t> stored(before.first, before.second + 1);
    const std::pair<std::size_t, std::size_t> placed(before.first + 1, before.second + 1);
    // At this point the row is not stored and the record file does not have its final name, so a
    // failure up to here can still be undone.
    EXPECT_EQ(at("pending"), before) << c.mode;
    EXPECT_EQ(at("insert"), stored) << c.mode;
    EXPECT_EQ(at("place"), placed) << c.mode;
    EXPECT_EQ(at("render"), placed) << c.mode;
    EXPECT_EQ(*renderer_.last_note, c.mode == "local_compliance" ? invoice.signature_note : json())
        << c.mode;
  }
}

// The payment link (network calls) is made with the record committed and the lock free; the
// document prints it, and the note a restart would render from holds it.
TEST_F(InvoiceIssueTest, ThePaymentLinkIsMadeAfterTheCommitOutsideTheLock) {
  auto svc = service();
  auto hook = std::make_shared<RecordingHook>();
  const json link = {{"url", "https://pay.example/x"}, {"amount", 121.0}};
  // Runs as part of before_render, in the middle of the issue: the row can already be read and
  // another process can take the lock, so a slow payment service holds nobody up.
  hook->making_link = [&](Invoice& invoice) {
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_TRUE(chain_lock_free_for_others(store_->db_path())) << "the lock was held";
    invoice.pay_link = link;
  };
  svc->set_collection_hook(hook);
  json noted;
  *renderer_.then = [&] {
    // Read during the render, while the note is still pending; this is the state a restart would
    // find if the program stopped here.
    const auto notes = invoice_files::pending_notes(svc->output_dir());
    // A failed ASSERT leaves only this lambda, not the test; noted then stays null and the last
    // expectation fails as well.
    ASSERT_EQ(notes.size(), 1u);
    noted = json::parse(qv::testing::read_file(notes[0]))["pay_link"];
  };
  Invoice invoice = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success);
  EXPECT_EQ(*renderer_.last_link, link);
  EXPECT_EQ(noted, link);
}

TEST_F(InvoiceIssueTest, RenderingFailureStillIssuesWithoutPdf) {
  use_certificate();
  *renderer_.fail_with = "chromium crashed";
  auto svc = service();
  Invoice invoice = invoice_for(SPANISH_NIF);
  const auto result = svc->create_invoice(invoice, models::SystemInfo{});
  const fs::path html =
      svc->output_dir() / (std::string("Factura_") + SPANISH_NIF + "_A-000001.html");
  EXPECT_TRUE(result.success);
  // The message gives the renderer's error and the path of the HTML, the one document that the
  // user can still open.
  EXPECT_EQ(result.message,
            "Invoice created but PDF conversion failed:\nchromium crashed\n\n"
            "HTML saved to: " +
                html.string());
  // Present but empty: the invoice was issued, only without a PDF.
  EXPECT_EQ(result.pdf_path, "");
  // Stored before the render: the row names the PDF it was to have, which is not there.
  EXPECT_EQ(rows()[0][8], config::to_stored(fs::path(html).replace_extension(".pdf").string()));
  // The lookup goes by what is on disk, so the path stored in the row is not enough to yield a
  // PDF.
  EXPECT_EQ(invoice_files::find_invoice_pdf(row(*invoice.db_id)), std::nullopt);
  EXPECT_EQ(rows()[0][9], config::to_stored(html.string()));
  EXPECT_TRUE(fs::exists(html));
  EXPECT_FALSE(fs::exists(fs::path(html).replace_extension(".pdf")));
  EXPECT_EQ(leftovers(svc->output_dir()), std::vector<std::string>{});
}

TEST_F(InvoiceIssueTest, WithoutPdfOrWithoutRendererPathsStayEmpty) {
  for (const bool with_renderer : {true, false}) {
    auto svc = service(with_renderer);
    Invoice invoice = invoice_for(SPANISH_NIF);
    // The fourth argument asks for the PDF. It is false in the round with a renderer and true in
    // the one without, so each round lacks exactly one of the two.
    const auto result =
        svc->create_invoice(invoice, models::SystemInfo{}, "es", with_renderer == false);
    ASSERT_TRUE(result.success);
    EXPECT_THAT(result.message,
                StartsWith("Invoice generated successfully!\nHTML: \nPDF: \nHash: "));
    EXPECT_EQ(result.pdf_path, "");
  }
  // In the first round a renderer was available and must not have been called.
  EXPECT_EQ(*renderer_.calls, 0);
}

TEST_F(InvoiceIssueTest, UnwritableLocalRecordIsASigningFailureEvent) {
  use_certificate();
  auto svc = service();
  fs::remove_all(svc->local_xml_dir());
  // A plain file in place of the folder makes the write fail for every user, whereas permission
  // bits would not stop root.
  qv::testing::write_file(svc->local_xml_dir(), "a file where the folder was");
  std::vector<std::string> events;
  svc->set_event_log_service([&](const std::string& context, const std::string& error) {
    // The error text depends on the system, so only its presence is recorded; the context is
    // compared in full.
    events.push_back(context + " | " + (error.empty() ? "" : "error"));
  });
  Invoice invoice = invoice_for(SPANISH_NIF);
  const auto result = svc->create_invoice(invoice, models::SystemInfo{});
  // The local copy is a convenience beside the row, so failing to write it raises an event and a
  // log entry but does not stop the issue.
  EXPECT_TRUE(result.success);
  EXPECT_EQ(events, std::vector<std::string>{"invoice_xml:A-000001 | error"});
  EXPECT_TRUE(logged("Could not auto-save signed XML to disk: "));
  // The signed text was built before the write failed: the row keeps it.
  EXPECT_THAT(rows()[0][7].get<std::string>(), HasSubstr("<ds:Signature"));
}

TEST_F(InvoiceIssueTest, TheCallersNumberIsOnlyAPreview) {
  auto svc = service(false);
  Invoice first = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(first, models::SystemInfo{}).success);
  Invoice preview = invoice_for(SPANISH_NIF);
  // Far ahead of the count on purpose: taking it over would leave a gap from 000002 to 000122.
  preview.invoice_number = "000123";
  ASSERT_TRUE(svc->create_invoice(preview, models::SystemInfo{}).success);
  EXPECT_EQ(preview.invoice_number, "000002");
  EXPECT_TRUE(logged("invoice number A-000123 replaced by A-000002 at emission"));

  // An empty series numbers in the type and the year of the issue date, not of today.
  Invoice december = invoice_for(SPANISH_NIF, "");
  december.invoice_type = "F2";
  december.issue_date = utils::DateTime{2024, 12, 31};
  ASSERT_TRUE(svc->create_invoice(december, models::SystemInfo{}).success);
  // The derived series F2-2024 has a count of its own and starts at 000001, although series A has
  // already reached 000002.
  EXPECT_EQ(december.full_invoice_number(), "F2-2024-000001");
}

}  // namespace
}  // namespace qv::services::invoice_test

namespace qv::services::invoice_test {
namespace {

// Uses the program's renderer in place of the controlled one, so the PDF itself can be examined:
// its structure, its signature and its printed text.
TEST_F(InvoiceTest, WithTheProgramsRendererTheLocalPdfPrintsTheNoteAndIsSigned) {
  use_certificate();
  InvoiceService::Options options;
  options.make_renderer = document_renderer();
  InvoiceService svc(store_, {}, std::move(options));
  Invoice invoice = invoice_for(SPANISH_NIF);
  const auto result = svc.create_invoice(invoice, models::SystemInfo{});
  ASSERT_TRUE(result.success) << result.message;
  // success alone is not enough here, since an issue whose PDF conversion failed also reports
  // success, with an empty path and another opening to the message.
  ASSERT_THAT(result.message, ::testing::StartsWith("Invoice generated successfully!"));
  const fs::path pdf = *result.pdf_path;
  EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf));
  const auto pdfsig = qv::testing::run_command("pdfsig '" + pdf.string() + "' 2>&1");
  EXPECT_THAT(pdfsig.output, ::testing::HasSubstr("Signature is Valid."));
  const std::string text = qv::testing::pdf_text(pdf);
  EXPECT_THAT(text, ::testing::HasSubstr("A-000001"));
  // The signature note must be visible on the page, not just handed to the renderer.
  EXPECT_THAT(text, ::testing::HasSubstr("Registro firmado"));
}

}  // namespace
}  // namespace qv::services::invoice_test
