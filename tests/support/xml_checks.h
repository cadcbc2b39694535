// Checks of XML documents against the outside world's schemas, and the lookups they need.
#pragma once

#include <string>
#include <string_view>

struct _xmlNode;

namespace qv::testing {

// The folder of the reference documents: QV_REFERENCE_DIR from the environment when set, else
// the repository's own copy in tests/reference.
std::string reference_dir();

// `node` itself or the first element below it, in document order, with that local name; null
// when there is none.
const _xmlNode* find_element(const _xmlNode* node, std::string_view name);

// The first element of that local name as a document of its own (libxml2 declares the
// namespaces it inherited on the copy's root); empty when there is none.
std::string element_document(const std::string& xml, std::string_view name);

// What xmllint says of the document against the schema file: empty when it validates.
std::string schema_errors(const std::string& xml, const std::string& schema_path);

}  // namespace qv::testing
