/*
 * Parses an answer body with libxml2 and copies the elements it recognises into JSON maps. The
 * main reader, parse_document, makes two passes: the first collects the duplicate blocks, the
 * second fills the map from the elements outside them. It runs on the root for parse_response, on
 * the root and then on each answer line for parse_response_lines, and as a fallback for
 * parse_batch_response, which otherwise reads the lines directly. The helpers may throw, because
 * the three public functions turn a standard exception into a map holding its message.
 */
#include "services/aeat/xml_service_answers.h"

#include <libxml/tree.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <exception>
#include <set>
#include <string>

#include "utils/unicode_text.h"
#include "utils/xml_parse.h"

namespace qv::services {

namespace {

std::string local_name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// The character data before the element's first child element; null when there is none.
json element_text(const xmlNode* node) {
  // Empty text becomes null, so for the keys that parse_document seeds, an empty element and a
  // missing one look the same.
  std::string text = utils::own_text(node);
  return text.empty() ? json(nullptr) : json(std::move(text));
}

// Every element at and below `node`, in document order.
template <class Visit>
void walk(const xmlNode* node, Visit&& visit) {
  // The loop takes `node` and the siblings after it, so it is meant for a child list; to visit one
  // element without its siblings, use walk_element.
  for (const xmlNode* child = node; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    visit(child);
    walk(child->children, visit);
  }
}

template <class Visit>
void walk_element(const xmlNode* element, Visit&& visit) {
  // Starting from the element and then its children keeps later siblings out, so reading one
  // answer line never picks up values from the next.
  visit(element);
  walk(element->children, visit);
}

// The digits of the first "Codigo[<digits>]" in the text, or "".
std::string fault_code_of(std::string_view text) {
  constexpr std::string_view MARK = "Codigo[";
  for (std::size_t at = text.find(MARK); at != std::string_view::npos;
       at = text.find(MARK, at + 1)) {
    // In "Codigo[1234] x" the mark is at 0, the digits run from 7 up to 11, and substr(7, 4) gives
    // "1234". "Codigo[]" and "Codigo[12" fail the test below, and the search resumes one character
    // after the failed mark.
    std::size_t end = at + MARK.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + MARK.size() && end < text.size() && text[end] == ']') {
      return std::string(text.substr(at + MARK.size(), end - at - MARK.size()));
    }
  }
  return "";
}

json error_map(const std::string& message) { return json{{"error", message}}; }

utils::XmlDocument parse_answer(std::string_view xml_response) {
  return utils::parse_xml(xml_response, {.max_bytes = MAX_AEAT_ANSWER_BYTES});
}

json parse_document(const xmlNode* root) {
  // These five keys exist whatever the answer holds; parse_batch_response reads estado_registro
  // from a const map and depends on that. The other keys appear only when their element is found.
  json parsed = {{"estado", nullptr},
                 {"estado_registro", nullptr},
                 {"codigo_error", nullptr},
                 {"csv", nullptr},
                 {"errores", json::array()}};

  // A duplicate block can hold its own CodigoErrorRegistro, which would otherwise replace the
  // record's code. The block and everything below it are therefore collected before the second
  // pass starts.
  std::set<const xmlNode*> in_duplicate;
  walk_element(root, [&](const xmlNode* node) {
    if (local_name(node) != "RegistroDuplicado" || in_duplicate.contains(node)) return;
    walk_element(node, [&](const xmlNode* inner) {
      in_duplicate.insert(inner);
      const std::string name = local_name(inner);
      if (name == "EstadoRegistroDuplicado") parsed["estado_duplicado"] = element_text(inner);
      if (name == "CodigoErrorRegistro") parsed["codigo_error_duplicado"] = element_text(inner);
    });
  });

  walk_element(root, [&](const xmlNode* node) {
    if (in_duplicate.contains(node)) return;
    const std::string name = local_name(node);
    if (name == "EstadoEnvio") {
      // Plain assignment lets the last match in document order win: read over an answer with two
      // lines, estado_registro ends up as the second line's.
      parsed["estado"] = element_text(node);
    } else if (name == "EstadoRegistro") {
      parsed["estado_registro"] = element_text(node);
    } else if (name == "CodigoErrorRegistro") {
      parsed["codigo_error"] = element_text(node);
    } else if (name == "CSV") {
      parsed["csv"] = element_text(node);
    } else if (name == "Error") {
      json entry = json::object();
      for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        // Child names become the keys of the entry, so a repeated name keeps its last text.
        if (child->type == XML_ELEMENT_NODE) entry[local_name(child)] = element_text(child);
      }
      parsed["errores"].push_back(std::move(entry));
    } else if (name == "DescripcionErrorRegistro") {
      // Here the first description wins, even an empty one, since contains is also true for a key
      // holding null.
      if (!parsed.contains("error_description")) parsed["error_description"] = element_text(node);
    } else if (name == "TiempoEsperaEnvio") {
      parsed["tiempo_espera_envio"] = element_text(node);
    } else if (name == "faultstring") {
      const json text = element_text(node);
      // Null text becomes "", so fault is a string whenever a faultstring element was found.
      const std::string fault = text.is_string() ? utils::strip(text.get<std::string>()) : "";
      parsed["fault"] = fault;
      parsed["fault_code"] = fault_code_of(fault);
    }
  });
  return parsed;
}

// The text of the first element named `name` at or below `node`, or null.
json first_text(const xmlNode* node, const std::string& name) {
  json found = nullptr;
  walk_element(node, [&](const xmlNode* inner) {
    // An element with empty text leaves `found` null, so the search goes on to the next one of
    // that name.
    if (found.is_null() && local_name(inner) == name) found = element_text(inner);
  });
  return found;
}

// The element as a document of its own would hold it: with the declarations of the namespaces
// it uses.
std::string element_xml(const xmlNode* node) {
  const utils::XmlDocument doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  // The final 1 asks for a deep copy. Copying lets libxml2 redeclare namespaces whose declarations
  // sit on an ancestor of `node`, which a direct dump of the node would leave out.
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(node), doc.get(), 1);
  if (copy == nullptr) return "";
  // From here the copy belongs to the document and is freed with it; the buffer does not and needs
  // its own free.
  xmlDocSetRootElement(doc.get(), copy);
  xmlBuffer* buffer = xmlBufferCreate();
  if (buffer == nullptr) return "";
  std::string text;
  if (xmlNodeDump(buffer, doc.get(), copy, 0, 0) >= 0) {
    text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                static_cast<std::size_t>(xmlBufferLength(buffer)));
  }
  xmlBufferFree(buffer);
  return text;
}

}  // namespace

json parse_response(std::string_view xml_response) {
  try {
    const utils::XmlDocument doc = parse_answer(xml_response);
    if (doc.root() == nullptr) return error_map("no root element");
    return parse_document(doc.root());
  } catch (const std::exception& error) {
    return error_map(error.what());
  }
}

std::vector<json> parse_batch_response(std::string_view xml_response) {
  std::vector<json> lines;
  try {
    const utils::XmlDocument doc = parse_answer(xml_response);
    if (doc.root() == nullptr) throw utils::XmlParseError("no root element");
    walk_element(doc.root(), [&](const xmlNode* node) {
      if (local_name(node) != "RespuestaLinea") return;
      json line = {{"invoice_number", nullptr},
                   {"estado_registro", nullptr},
                   {"csv", nullptr},
                   {"codigo_error", nullptr},
                   {"error_description", nullptr}};
      walk_element(node, [&](const xmlNode* inner) {
        const std::string name = local_name(inner);
        if (name == "NumSerieFactura") line["invoice_number"] = element_text(inner);
        if (name == "EstadoRegistro") line["estado_registro"] = element_text(inner);
        if (name == "CSV") line["csv"] = element_text(inner);
        if (name == "CodigoErrorRegistro") line["codigo_error"] = element_text(inner);
        if (name == "DescripcionErrorRegistro") line["error_description"] = element_text(inner);
      });
      lines.push_back(std::move(line));
    });
    // Without lines, a record state found anywhere outside a duplicate block gives a single line
    // with no invoice number. An answer with neither, such as a bare SOAP fault, returns an empty
    // list.
    if (lines.empty()) {
      const json parsed = parse_document(doc.root());
      const json& state = parsed["estado_registro"];
      if (state.is_string() && !state.get<std::string>().empty()) {
        lines.push_back({{"invoice_number", nullptr},
                         {"estado_registro", state},
                         {"csv", parsed.value("csv", json(nullptr))},
                         {"codigo_error", parsed.value("codigo_error", json(nullptr))},
                         {"error_description", parsed.value("error_description", json(nullptr))}});
      }
    }
  } catch (const std::exception& error) {
    // The list is declared outside the try, so lines read before a failure stay and the error map
    // comes last.
    lines.push_back(error_map(error.what()));
  }
  return lines;
}

std::vector<json> parse_response_lines(std::string_view xml_response) {
  try {
    const utils::XmlDocument doc = parse_answer(xml_response);
    if (doc.root() == nullptr) return {error_map("no root element")};
    const json whole = parse_document(doc.root());
    std::vector<json> lines;
    walk_element(doc.root(), [&](const xmlNode* node) {
      if (local_name(node) != "RespuestaLinea") return;
      json line = parse_document(node);
      line["invoice_number"] = first_text(node, "NumSerieFactura");
      line["answer_line"] = element_xml(node);
      // A line's own value is kept; only a null or absent one is filled from the whole answer. The
      // contains test is needed because tiempo_espera_envio may be absent from `whole`, which is
      // const and cannot be indexed by a missing key.
      for (const char* key : {"estado", "csv", "tiempo_espera_envio"}) {
        if (line.value(key, json(nullptr)).is_null() && whole.contains(key)) line[key] = whole[key];
      }
      lines.push_back(std::move(line));
    });
    // This is how a SOAP fault reaches the caller: as one map with fault and fault_code.
    if (lines.empty()) lines.push_back(whole);
    return lines;
  } catch (const std::exception& error) {
    return {error_map(error.what())};
  }
}

}  // namespace qv::services
