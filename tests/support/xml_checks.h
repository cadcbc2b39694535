// Checks of XML documents against the outside world's schemas, and the lookups they need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// What xmlsec1 says of the document's signature checked against the certificate in the PEM
// file alone: the key comes only from the document's X.509 certificate, which must be that
// trusted one (a key value carried in the document is never used), so a document signed by
// anyone else fails. Empty when it verifies. The Id attributes of XAdES signed properties and
// of ds:KeyInfo and ds:Signature are declared; `options` adds more (--id-attr:Id name,
// --node-id id).
std::string signature_errors(const std::string& xml, const std::string& trusted_pem,
                             const std::vector<std::string>& options = {});

}  // namespace qv::testing
