/*
 * Finds elements in parsed XML and hands whole documents to the xmllint and xmlsec1 programs for
 * checking. The two checkers write the text to a file in a TempDir, run the tool through
 * run_command() and turn exit status 0 into an empty string, so a test can compare with "" and see
 * the tool's output on failure. The folder lasts until the function returns, after the command has
 * finished.
 */
#include "support/xml_checks.h"

#include <libxml/tree.h>

#include <cstdlib>

#include "support/test_env.h"
#include "utils/xml_parse.h"

namespace qv::testing {

std::string reference_dir() {
  const char* dir = std::getenv("QV_REFERENCE_DIR");
  // An empty variable counts as unset and falls back to the path compiled in as a macro.
  return dir && *dir ? dir : QV_REFERENCE_DIR;
}

const xmlNode* find_element(const xmlNode* node, std::string_view name) {
  // libxml2 keeps the prefix apart from `name`, so `ds:KeyInfo` matches "KeyInfo" in whatever
  // namespace it stands.
  if (node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name)) {
    return node;
  }
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (const xmlNode* found = find_element(child, name)) return found;
  }
  return nullptr;
}

std::string element_document(const std::string& xml, std::string_view name) {
  utils::XmlDocument doc = utils::parse_xml(xml);
  const xmlNode* found = find_element(doc.root(), name);
  if (found == nullptr) return "";
  utils::XmlDocument copy(xmlNewDoc(BAD_CAST "1.0"));
  // The last argument asks for a deep copy, with attributes and children. The new document owns
  // that copy, so `doc` and `copy` free separate trees.
  xmlDocSetRootElement(copy.get(), xmlDocCopyNode(const_cast<xmlNode*>(found), copy.get(), 1));
  xmlChar* bytes = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(copy.get(), &bytes, &size, "UTF-8");
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  xmlFree(bytes);
  return text;
}

std::string schema_errors(const std::string& xml, const std::string& schema_path) {
  TempDir dir;
  const auto path = dir.path() / "document.xml";
  write_file(path, xml);
  // xmllint reports errors on standard error, hence 2>&1; --nonet keeps it from fetching schemas
  // over the network.
  const CommandResult result = run_command("xmllint --noout --nonet --schema '" + schema_path +
                                           "' '" + path.string() + "' 2>&1");
  return result.status == 0 ? "" : result.output;
}

std::string signature_errors(const std::string& xml, const std::string& trusted_pem,
                             const std::vector<std::string>& options) {
  TempDir dir;
  const auto path = dir.path() / "signed.xml";
  write_file(path, xml);
  std::string command = "xmlsec1 --verify --enabled-key-data x509 --trusted-pem '" + trusted_pem +
                        "' --enabled-reference-uris empty,same-doc "
                        "--id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties "
                        "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:KeyInfo "
                        "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:Signature ";
  // Options go in unquoted, so one string may hold a flag and its value, as "--node-id id"; the
  // file name comes last.
  for (const std::string& option : options) command += option + " ";
  const CommandResult result = run_command(command + "'" + path.string() + "' 2>&1");
  return result.status == 0 ? "" : result.output;
}

}  // namespace qv::testing
