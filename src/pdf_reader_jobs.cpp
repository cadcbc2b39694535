/*
 * Ties each job name the PDF reader program accepts to the service function that does the work, in
 * one table built on the first call and shared by later ones.
 */
#include "pdf_reader_jobs.h"

#include "services/received/spending_import_pdf.h"
#include "services/signing/signature_service_pdf.h"

namespace qv {

const std::map<std::string, utils::pdf_reader::Job, std::less<>>& pdf_reader_jobs() {
  namespace signing = services::signature_pdf;
  static const std::map<std::string, utils::pdf_reader::Job, std::less<>> jobs = {
      {"embedded_xml", services::spending_import::pdf::read_embedded_job},
      {"signature_listing", signing::listing_job},
      {"signature_integrity", signing::integrity_job},
      {"last_page_size", signing::page_size_job},
      {"sign_pdf", signing::sign_job}};
  return jobs;
}

}  // namespace qv
