/*
 * Checks how received documents are recognised and turned into invoices, from raw bytes to parsed
 * records. detect_format names the kind of input, parse_document returns the invoices or throws
 * ImportFailure, and pdf::embedded_xml lists the XML files found inside a PDF in the order they
 * are tried. failure_of turns a failure into one comparable string. The HybridPdf fixture builds
 * PDFs with the qpdf command, so the tests need that program, and pdfdetach for one comparison.
 */
#include "services/received/spending_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "services/received/spending_import_pdf.h"
#include "support/pdf_tools.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "support/xml_checks.h"

namespace qv::services::spending_import {
namespace {

namespace fs = std::filesystem;

// Both fixtures are read while the program's globals are initialised, and later compared with
// raw_xml byte for byte.
const std::string CII_FIXTURE =
    testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/cii_invoice.xml");
const std::string FACTURAE_FIXTURE =
    testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/facturae_batch.xml");

// Returns "reason:detail", or an empty string when parsing succeeds. The colon is there even
// without a detail, so "empty_file:" cannot be confused with success. Exceptions of other types
// pass through and fail the test.
std::string failure_of(std::string_view data) {
  try {
    parse_document(data);
  } catch (const ImportFailure& e) {
    return e.reason() + ":" + e.detail();
  }
  return "";
}

// Adds the quotes without escaping anything, so the text must not contain a single quote itself.
std::string shell_quote(const std::string& text) { return "'" + text + "'"; }

// PDFs made by qpdf from files named as they are to be embedded.
class HybridPdf : public ::testing::Test {
 protected:
  // An embedded file has two names, the key in the PDF's name tree and the one in its file
  // specification. Leaving own_name empty makes both the same.
  struct File {
    std::string key;  // the name in the tree
    std::string contents;
    std::string own_name;  // the file specification's name, when it differs
  };

  // Returns the bytes of a PDF with the given files attached. encrypt goes to the shell unquoted,
  // as user password, owner password and key length with any options, so "'' owner 256" passes an
  // empty user password.
  std::string make(const std::vector<File>& files, const std::string& encrypt = "") {
    const fs::path base = dir_.path() / "base.pdf";
    // The empty base document is made once per test and reused by later calls, which write to new
    // output names.
    if (!fs::exists(base)) run("qpdf --empty " + shell_quote(base.string()));
    std::string command = "qpdf " + shell_quote(base.string());
    int n = 0;
    for (const auto& file : files) {
      const fs::path path = dir_.path() / ("content" + std::to_string(n++));
      testing::write_file(path, file.contents);
      command +=
          " --add-attachment " + shell_quote(path.string()) + " --key=" + shell_quote(file.key) +
          " --filename=" + shell_quote(file.own_name.empty() ? file.key : file.own_name) + " --";
    }
    // qpdf wants --allow-weak-crypto before it writes RC4, which two of the tested ciphers use.
    // The closing "--" ends the encryption options, so that the output path is not taken for one
    // of them.
    if (!encrypt.empty()) command += " --allow-weak-crypto --encrypt " + encrypt + " --";
    const fs::path out = dir_.path() / ("out" + std::to_string(count_++) + ".pdf");
    run(command + " " + shell_quote(out.string()));
    return testing::read_file(out);
  }

  static void run(const std::string& command) {
    const auto result = testing::run_command(command + " 2>&1");
    // ASSERT_EQ needs a function returning void, and it leaves only run, not its caller. After a
    // failed command make therefore goes on to read the output file. The merged error stream puts
    // the tool's own message into the report.
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
  }

  const fs::path& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  int count_ = 0;
};

// Whitespace alone counts as empty. A PDF signature is accepted after a little leading whitespace,
// but not at offset 1024, nor behind a byte order mark.
TEST(SpendingImportDispatch, EmptyAndPdfSignatures) {
  for (const char* blank : {"", " \t\r\n\v\f"}) {
    EXPECT_EQ(failure_of(blank), "empty_file:");
    EXPECT_EQ(detect_format(blank), "unknown");
  }
  EXPECT_EQ(detect_format("\n\n%PDF-1.7 rest"), "pdf");
  EXPECT_EQ(detect_format(std::string(1024, ' ') + "%PDF-1.7"), "unknown");
  // Input not taken for a PDF goes on to the XML parser, so the late signature ends as malformed
  // XML.
  EXPECT_EQ(failure_of(std::string(1024, ' ') + "%PDF-1.7").substr(0, 14), "malformed_xml:");
  EXPECT_EQ(detect_format("\xEF\xBB\xBF%PDF-1.7"), "unknown");
}

// An Invoice root without a namespace is UBL only if AccountingSupplierParty is its direct child;
// a UBL namespace, in either case, settles it alone. That root check comes before the search for
// RegistroAlta, which is otherwise found at any depth. Element names are case-sensitive, and a
// document type declaration makes the format unknown.
TEST(SpendingImportDispatch, RecognisesVocabulariesByTheirRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"<Invoice><AccountingSupplierParty/></Invoice>", "ubl"},
      {"<Invoice><x><AccountingSupplierParty/></x></Invoice>", "unknown"},
      {"<CreditNote xmlns='urn:oasis:names:specification:UBL:schema'/>", "ubl"},
      {"<Invoice xmlns='urn:ubl'><RegistroAlta/></Invoice>", "ubl"},
      {"<x:CrossIndustryInvoice xmlns:x='urn:any'/>", "cii"},
      {"<CrossIndustryInvoice/>", "cii"},
      {"<Facturae/>", "facturae"},
      {"<s:Envelope xmlns:s='urn:soap'><s:Body><L><RegistroAlta/></L></s:Body></s:Envelope>",
       "verifactu"},
      {"<L><RegistroAnulacion/></L>", "unknown"},
      {"<invoice><AccountingSupplierParty/></invoice>", "unknown"},
      {"<!DOCTYPE r><CrossIndustryInvoice/>", "unknown"},
  };
  for (const auto& [xml, format] : cases) EXPECT_EQ(detect_format(xml), format) << xml;
  // The detail carries the name of the root element that was not recognised.
  EXPECT_EQ(failure_of("<Invoice><x><AccountingSupplierParty/></x></Invoice>"),
            "unrecognised_format:Invoice");
}

TEST(SpendingImportDispatch, XmlDocumentsKeepTheirText) {
  const std::vector<ParsedInvoice> cii = parse_document(CII_FIXTURE);
  ASSERT_EQ(cii.size(), 1u);
  EXPECT_EQ(cii[0].format, "cii");
  EXPECT_EQ(cii[0].raw_xml, CII_FIXTURE);
  const std::vector<ParsedInvoice> batch = parse_document(FACTURAE_FIXTURE);
  ASSERT_EQ(batch.size(), 2u);
  // Each invoice of a batch keeps the text of the whole file, not just its own part.
  EXPECT_EQ(batch[1].raw_xml, FACTURAE_FIXTURE);
}

TEST_F(HybridPdf, ReferencePdfsGiveTheirEmbeddedInvoice) {
  const std::string path = testing::reference_dir() + "/facturx/FNFE_Avoir_FR_type381_BASIC.pdf";
  const std::vector<ParsedInvoice> records = parse_document(testing::read_file(path));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].format, "facturx");
  EXPECT_EQ(records[0].profile, "factur-x:basic");
  EXPECT_EQ(records[0].doc_type, "credit_note");
  // pdfdetach extracts the same attachment independently, which gives a second opinion on the
  // bytes in raw_xml. The trailing slash makes the output a directory.
  run("pdfdetach -saveall -o " + shell_quote(dir().string() + "/") + " " + shell_quote(path));
  EXPECT_EQ(records[0].raw_xml, testing::read_file(dir() / "factur-x.xml"));

  const std::string zugferd =
      testing::read_file(testing::reference_dir() + "/facturx/zugferd_2p0_EN16931_Einfach.pdf");
  const std::vector<pdf::Candidate> candidates = pdf::embedded_xml(zugferd);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].name, "zugferd-invoice.xml");
  EXPECT_EQ(candidates[0].data, testing::read_file(testing::reference_dir() +
                                                   "/facturx/zugferd_2p0_EN16931_Einfach.xml"));
  EXPECT_EQ(parse_document(zugferd).at(0).number, "471102");
  EXPECT_EQ(detect_format(zugferd), "pdf");
}

TEST_F(HybridPdf, CandidatesComeInTrialOrder) {
  const std::string pdf = make({{"b.xml", "<b/>"},
                                {"factur-x.xml", "<f/>"},
                                {"A.xml", "<a/>"},
                                {"xrechnung.xml", "<x/>"},
                                {"logo.png", "png"},
                                {"invoice.xml.pdf", "pdf"},
                                {"zugferd-invoice.xml", "<z/>"},
                                {"FACTUR-X.XML", "<F/>"},
                                {"INVOICE.XML", "<I/>"},
                                {"key.bin", "<k/>", "named.xml"}});
  std::vector<std::string> names;
  for (const auto& candidate : pdf::embedded_xml(pdf)) names.push_back(candidate.name);
  EXPECT_EQ(names, (std::vector<std::string>{"FACTUR-X.XML", "factur-x.xml", "xrechnung.xml",
                                             "zugferd-invoice.xml", "A.xml", "b.xml", "INVOICE.XML",
                                             "named.xml"}));
  // Both names of this one file end in .xml, so it is offered twice with the same contents. In
  // key.bin above only the second name qualifies, which gives a single entry.
  const std::string twice = make({{"one.xml", "<same/>", "two.xml"}});
  const std::vector<pdf::Candidate> both = pdf::embedded_xml(twice);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].data, both[1].data);
}

TEST_F(HybridPdf, FailingCandidatesAndRefusedPdfs) {
  EXPECT_EQ(failure_of(make({{"logo.png", "png"}})), "pdf_without_einvoice:");
  EXPECT_EQ(failure_of(make({})), "pdf_without_einvoice:");
  // Neither file can be used: the first is malformed, the second has an unknown root. The failure
  // reports the reason of the second.
  EXPECT_EQ(failure_of(make({{"a.xml", "<r>"}, {"b.xml", "<other/>"}})),
            "pdf_without_einvoice:unrecognised_format");
  // A candidate that fails does not end the search, so the valid invoice behind the malformed
  // a.xml is still found.
  const std::vector<ParsedInvoice> second =
      parse_document(make({{"a.xml", "<r>"}, {"b.xml", CII_FIXTURE}}));
  EXPECT_EQ(second.at(0).format, "facturx");
  EXPECT_EQ(second.at(0).raw_xml, CII_FIXTURE);
  // The contents decide the parser, not the file name: a Facturae batch called factur-x.xml still
  // gives its two invoices.
  EXPECT_EQ(parse_document(make({{"factur-x.xml", FACTURAE_FIXTURE}})).size(), 2u);

  // An empty user password opens every cipher: AES-256, AES-128, RC4 with 128 and 40 bits.
  for (const char* cipher : {"256", "128 --use-aes=y", "128 --use-aes=n", "40"}) {
    EXPECT_EQ(failure_of(make({{"factur-x.xml", CII_FIXTURE}}, std::string("'' owner ") + cipher)),
              "")
        << cipher;
  }
  EXPECT_EQ(failure_of(make({{"factur-x.xml", CII_FIXTURE}}, "user owner 256")),
            "pdf_encrypted:the PDF is protected by a password");
  // Detection looks at the signature and does not have to open the document, so a password makes
  // no difference to it.
  EXPECT_EQ(detect_format(make({}, "user owner 256")), "pdf");
  EXPECT_EQ(failure_of("%PDF-1.7\nnot really").substr(0, 15), "pdf_unreadable:");
}

// The indexes rely on the order in which damaged_pdfs returns its files: encryption dictionary,
// deep nesting, reference cycle.
TEST_F(HybridPdf, AFaultOfThePdfLibraryFailsOnlyThatFile) {
  // An encryption dictionary refused before the library reads past it, nesting refused before it
  // recurses, and a reference cycle in the embedded files' tree, which the walk leaves at once.
  const std::vector<testing::DamagedPdf> damaged = testing::damaged_pdfs();
  EXPECT_THAT(failure_of(damaged[0].bytes),
              ::testing::StartsWith("pdf_unreadable:the PDF is damaged:"));
  EXPECT_EQ(failure_of(damaged[1].bytes),
            "pdf_unreadable:the PDF is too deeply nested (more than 64 levels)");
  EXPECT_THAT(failure_of(damaged[2].bytes),
              ::testing::StartsWith("pdf_unreadable:the PDF is damaged:"));
  // A good PDF parsed in the same process afterwards shows that the failures left no lasting
  // effect.
  EXPECT_EQ(parse_document(make({{"factur-x.xml", CII_FIXTURE}})).at(0).number, "FA-2025-0042");
}

TEST_F(HybridPdf, OversizedContentStopsAtTheLimits) {
  // 25 MB of zeros inflate only to one byte past the XML limit, and fail as too large.
  const std::string zeros =
      make({{"a.xml", std::string(25'000'000, '\0')}, {"b.xml", CII_FIXTURE}});
  const std::vector<pdf::Candidate> candidates = pdf::embedded_xml(zeros);
  ASSERT_EQ(candidates.size(), 2u);
  // One byte beyond the limit is enough to tell that the content is too large, so decoding stops
  // there. The valid b.xml is still reached in the next check.
  EXPECT_EQ(candidates[0].data.size(), MAX_XML_BYTES + 1);
  EXPECT_EQ(parse_document(zeros).at(0).number, "FA-2025-0042");
  EXPECT_EQ(failure_of(make({{"a.xml", std::string(25'000'000, '\0')}})),
            "pdf_without_einvoice:too_large");

  // Four such files: no more than three times the XML limit is decoded.
  const std::string four = make({{"a.xml", std::string(21'000'000, ' ')},
                                 {"b.xml", std::string(21'000'000, ' ')},
                                 {"c.xml", std::string(21'000'000, ' ')},
                                 {"d.xml", std::string(21'000'000, ' ')}});
  std::size_t decoded = 0;
  for (const auto& candidate : pdf::embedded_xml(four)) decoded += candidate.data.size();
  EXPECT_LE(decoded, pdf::MAX_DECODED_BYTES);

  // The signature line is 9 bytes long, so the padding brings the input to exactly the limit. It
  // may fail for another reason, since it is no real PDF, but not for its size; one more space
  // tips it over.
  std::string big = "%PDF-1.7\n" + std::string(pdf::MAX_PDF_BYTES - 9, ' ');
  ASSERT_EQ(big.size(), pdf::MAX_PDF_BYTES);
  EXPECT_NE(failure_of(big), "too_large:");
  big += ' ';
  EXPECT_EQ(failure_of(big), "too_large:");
}

}  // namespace
}  // namespace qv::services::spending_import
