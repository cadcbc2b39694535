// The PDF reader program: reads one PDF from outside for the program, at arm's length (see
// utils/pdf_reader.h), and ends.
#include "services/received/spending_import_pdf.h"
#include "services/signing/signature_service_pdf.h"
#include "utils/pdf_reader.h"

int main(int argc, char** argv) {
  namespace signing = qv::services::signature_pdf;
  return qv::utils::pdf_reader::serve(
      argc, argv,
      {{"embedded_xml", qv::services::spending_import::pdf::read_embedded_job},
       {"signature_listing", signing::listing_job},
       {"signature_integrity", signing::integrity_job},
       {"last_page_size", signing::page_size_job},
       {"sign_pdf", signing::sign_job}});
}
