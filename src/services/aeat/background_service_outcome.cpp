// The rules that judge one submission to the AEAT: lateness and the outcome of an answer.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "services/aeat/background_service.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

// The text under `key`, "" when it is missing, none or not text.
std::string text_of(const json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : "";
}

bool is_transient_fault(std::string_view code) {
  return std::find(TRANSIENT_FAULTS.begin(), TRANSIENT_FAULTS.end(), code) !=
         TRANSIENT_FAULTS.end();
}

}  // namespace

bool is_late_send(const std::optional<utils::DateTime>& generated_at,
                  const std::optional<utils::DateTime>& now) {
  if (!generated_at) return true;
  const auto reference = utils::instant_of(now ? *now : utils::now_madrid());
  try {
    // The limit itself is still on time: a difference of exactly 120 seconds is not late, 121 is.
    // A timestamp in the future gives a negative difference and is not late either.
    return reference - utils::instant_of(*generated_at) > std::chrono::seconds(LATE_SEND_SECONDS);
  } catch (const std::out_of_range&) {
    // A timestamp outside the clock's range is treated like a missing one.
    return true;
  }
}

// "Incorrecto" with code "1100" becomes "Incorrecto:1100", while "Correcto" drops any code given
// with it.
std::string determine_aeat_status(std::string_view estado_registro, std::string_view codigo_error) {
  if (estado_registro == "Correcto") return "Correcto";
  if (estado_registro == "AceptadoConErrores" || estado_registro == "Rechazado" ||
      estado_registro == "Incorrecto") {
    std::string status(estado_registro);
    if (!codigo_error.empty()) status += ":" + std::string(codigo_error);
    return status;
  }
  return estado_registro.empty() ? "Unknown" : std::string(estado_registro);
}

bool is_registered_duplicate(const json& parsed) {
  if (text_of(parsed, "codigo_error") != "3000") return false;
  const std::string registered = text_of(parsed, "estado_duplicado");
  return registered == "Correcta" || registered == "AceptadaConErrores" || registered == "Anulada";
}

// Only code 3000 can change the answer's own state. For example, "Incorrecto" with 3000 and a
// registered "Correcta" becomes "Correcto" with no code if the registered record is this one;
// otherwise it stays "Incorrecto" with 3000.
ResolvedState resolve_duplicate(const json& parsed, bool registered_is_this,
                                bool annulled_is_this) {
  std::string state = text_of(parsed, "estado_registro");
  if (state.empty()) state = text_of(parsed, "estado");
  if (state.empty()) state = "Unknown";
  const std::string code = text_of(parsed, "codigo_error");
  if (code == "3000" && registered_is_this) {
    const std::string registered = text_of(parsed, "estado_duplicado");
    if (registered == "Correcta") return {"Correcto", ""};
    if (registered == "AceptadaConErrores") {
      // The registered record's own error code replaces 3000, so the stored status names the error
      // it was accepted with and not the duplicate.
      return {"AceptadoConErrores", text_of(parsed, "codigo_error_duplicado")};
    }
  }
  // The record stands annulled there, and the agency's query showed it is this one (or the
  // invoice this annulment annuls): the agency holds what was sent.
  if (code == "3000" && annulled_is_this && text_of(parsed, "estado_duplicado") == "Anulada") {
    return {"Correcto", ""};
  }
  return {state, code};
}

// Judged in a fixed order: a fault first, then the record's state, and the HTTP side only when
// neither settles it. A readable "Correcto" is therefore accepted whatever the status code.
SendOutcome classify_send(const json& result, const json& parsed, bool registered_is_this,
                          bool annulled_is_this) {
  const json answer = parsed.is_object() ? parsed : json::object();
  if (answer.contains("fault")) {
    const std::string fault = text_of(answer, "fault");
    const auto code_value = answer.find("fault_code");
    // A code that is not text (never produced by the parser) is not a transient one.
    const std::string code =
        code_value == answer.end() || code_value->is_null()
            ? ""
            : (code_value->is_string() ? code_value->get<std::string>() : code_value->dump());
    const bool transient =
        code_value != answer.end() && code_value->is_string() && is_transient_fault(code);
    // Fault "4108" is in the transient list and gives a retry; a code outside it, such as "4102",
    // gives "Error:4102". A fault without a code is retried too, as nothing shows the record
    // itself was refused.
    if (!code.empty() && !transient) return {"error", "Error:" + code, fault};
    return {"retry", "", fault.empty() ? "AEAT fault" : fault};
  }
  const ResolvedState resolved = resolve_duplicate(answer, registered_is_this, annulled_is_this);
  const std::string description = text_of(answer, "error_description");
  if (resolved.state == "Correcto" || resolved.state == "AceptadoConErrores") {
    return {"accepted", determine_aeat_status(resolved.state, resolved.code), description};
  }
  if (resolved.state == "Incorrecto" || resolved.state == "Rechazado") {
    return {"rejected", determine_aeat_status(resolved.state, resolved.code), description};
  }
  std::string detail = text_of(result, "error");
  if (detail.empty()) detail = "unreadable AEAT answer";
  const std::string body = text_of(result, "response");
  // A missing or non-integer status becomes 0, which is not in TRANSIENT_HTTP, so the body alone
  // then decides.
  const json status_value = result.is_object() ? result.value("status_code", json(0)) : json(0);
  const int64_t status = status_value.is_number_integer() ? status_value.get<int64_t>() : 0;
  const bool transient_http =
      std::find(TRANSIENT_HTTP.begin(), TRANSIENT_HTTP.end(), status) != TRANSIENT_HTTP.end();
  // An unreadable page with status 503 is a plain retry; the same page with status 200 is "count".
  // An empty body is a retry under any status.
  if (body.empty() || transient_http) return {"retry", "", detail};
  return {"count", "", detail};
}

int64_t agency_wait_seconds(const json& parsed) {
  if (!parsed.is_object()) return 0;
  const auto found = parsed.find("tiempo_espera_envio");
  if (found == parsed.end() || found->is_null()) return 0;
  constexpr int64_t longest = BackgroundService::MAX_SEND_WAIT_SECONDS;
  if (!found->is_string()) return longest;
  const std::string& text = found->get_ref<const std::string&>();
  // Four digits reach at most 9999, the same as `longest`, so the sum below needs no clamp and
  // cannot overflow.
  if (text.size() > 4) return longest;
  int64_t seconds = 0;
  // "0060" is read as 60, and "6s" stops at the letter with the longest wait. An empty text skips
  // the loop and gives 0.
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return longest;
    seconds = seconds * 10 + (digit - '0');
  }
  return seconds;
}

}  // namespace qv::services
