// The jobs of the PDF reader program by name: what the program asks it to do with a PDF from
// outside (utils/pdf_reader.h).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "utils/pdf_reader.h"

namespace qv {

const std::map<std::string, utils::pdf_reader::Job, std::less<>>& pdf_reader_jobs();

}  // namespace qv
