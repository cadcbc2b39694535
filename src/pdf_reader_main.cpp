// The PDF reader program: reads one PDF from outside for the program, at arm's length (see
// utils/pdf_reader.h), and ends.
#include "pdf_reader_jobs.h"
#include "utils/pdf_reader.h"

int main(int argc, char** argv) {
  return qv::utils::pdf_reader::serve(argc, argv, qv::pdf_reader_jobs());
}
