// Reading the AEAT's answers: one submission answer or SOAP fault into a flat map, and an answer
// of several records into one map per answer line. Elements are matched by local name only.
#pragma once

#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::services {

// The largest answer body read; a bigger one is unreadable.
inline constexpr std::size_t MAX_AEAT_ANSWER_BYTES = 4u << 20;

// `estado`, `estado_registro`, `codigo_error`, `csv` (text or null) and `errores` (a list of
// maps) always; `error_description`, `estado_duplicado`, `codigo_error_duplicado`,
// `tiempo_espera_envio` when found; `fault` and `fault_code` for a SOAP fault. An answer that
// cannot be read (not XML, over the size limit, declaring a DOCTYPE or ENTITY) gives a map with
// `error` alone. Never throws.
json parse_response(std::string_view xml_response);

// One map per RespuestaLinea (`invoice_number`, `estado_registro`, `csv`, `codigo_error`,
// `error_description`); without lines, one built from parse_response when it found a record
// state; a failure appends a map with `error` alone. Never throws.
std::vector<json> parse_batch_response(std::string_view xml_response);

// One parsed answer per RespuestaLinea, each read as parse_response reads a single record's
// answer (duplicate blocks set apart), plus `invoice_number` and `answer_line`, the line's
// element as XML text of its own (with the declarations of its namespaces); `estado`, `csv` and
// `tiempo_espera_envio` of the whole submission fill what the line lacks. Without lines, the
// one parse_response gives. An unreadable answer gives one map with `error` alone. Never throws.
std::vector<json> parse_response_lines(std::string_view xml_response);

}  // namespace qv::services
