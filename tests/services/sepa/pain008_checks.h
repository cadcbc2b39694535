// A pain.008 file checked by tools that are not ours: xmllint against the schema, and python3
// for counts, exact control sums, identifiers (python-stdnum) and bytes (xml.etree).
#pragma once

#include <filesystem>
#include <string>

#include "support/test_env.h"
#include "support/xml_checks.h"
#include "support/source_paths.h"

namespace qv::services::testing {

// "ok", or the checker's faults one per line. `identifiers` adds the creditor id, IBAN, BIC and
// ISO 11649 end-to-end checks.
inline std::string pain008_faults(const std::filesystem::path& file, bool identifiers = true) {
  const auto run = qv::testing::run_command(
      "/usr/bin/python3 '" + qv::testing::fixture_dir() + "/sepa/pain008_check.py' '" +
      qv::testing::reference_dir() + "/sepa/pain.008.001.02.xsd' '" + file.string() + "'" +
      (identifiers ? " --identifiers" : "") + " 2>&1");
  return run.status == 0 ? run.output : "checker failed: " + run.output;
}

}  // namespace qv::services::testing
