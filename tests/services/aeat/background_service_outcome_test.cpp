/*
 * Checks, with no server and no store, the rules that decide what becomes of one queued record:
 * whether it goes out late, which status text a record state gives, how an answer is classed and
 * how long the agency's wait is. Saved agency documents go through parse_response, and
 * classify_send joins the parsed JSON with the transport result into an outcome, a status and a
 * detail text. Only the lateness test changes process-wide state, the TZ variable and the clock,
 * through scoped objects.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/aeat/background_service.h"
#include "services/aeat/xml_service_answers.h"
#include "support/aeat_stand_in.h"
#include "utils/clock.h"
#include "utils/timezone.h"

namespace qv::services {
namespace {

using utils::DateTime;

TEST(QueueOutcome, LatenessAtTheLimitAndAcrossZones) {
  // The last number is the offset from UTC in seconds, here two hours. Cases are compared as
  // instants: 08:00:30 at offset 0 is 10:00:30 at this one, 90 s before now.
  const DateTime now{2026, 7, 1, 10, 2, 0, 0, 7200};
  struct Case {
    std::optional<DateTime> generated;
    bool late;
  };
  // The limit itself still counts as on time, a stamp ahead of now is not late, and a missing
  // stamp is late.
  const Case cases[] = {
      {DateTime{2026, 7, 1, 10, 0, 0, 0, 7200}, false},   // exactly 120 s
      {DateTime{2026, 7, 1, 9, 59, 59, 0, 7200}, true},   // 121 s
      {DateTime{2026, 7, 1, 8, 0, 30, 0, 0}, false},      // 90 s, given in UTC
      {DateTime{2026, 7, 1, 10, 30, 0, 0, 7200}, false},  // in the future
      {std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_late_send(c.generated, now), c.late);

  // A naive stamp is Madrid time, whatever the machine's zone.
  qv::testing::ScopedEnv tz("TZ", "America/New_York");
  // January in Madrid is one hour ahead of UTC, so the naive 10:00 lies 90 s before the reference.
  EXPECT_FALSE(is_late_send(DateTime{2026, 1, 5, 10, 0}, DateTime{2026, 1, 5, 10, 1, 30, 0, 3600}));
  // After 2037 the zone's rule still gives summer time.
  EXPECT_FALSE(is_late_send(DateTime{2041, 7, 1, 10, 0}, DateTime{2041, 7, 1, 8, 1, 0, 0, 0}));
  // Without a reference the Madrid clock decides.
  utils::ScopedFakeClock clock(utils::instant_of(DateTime{2026, 3, 5, 10, 3, 0, 0, 3600}));
  // With the clock at 10:03 in Madrid this stamp is 180 s old and the next one 60 s.
  EXPECT_TRUE(is_late_send(DateTime{2026, 3, 5, 10, 0}));
  EXPECT_FALSE(is_late_send(DateTime{2026, 3, 5, 10, 2}));
}

// The code is joined to the state for errors and refusals; Correcto and Anulada drop the one they
// are given, and a state without a code stands alone. An empty state becomes Unknown.
TEST(QueueOutcome, DetailedStatusOfARecordState) {
  EXPECT_EQ(determine_aeat_status("Correcto", "2000"), "Correcto");
  EXPECT_EQ(determine_aeat_status("AceptadoConErrores", "2000"), "AceptadoConErrores:2000");
  EXPECT_EQ(determine_aeat_status("Incorrecto"), "Incorrecto");
  EXPECT_EQ(determine_aeat_status("Rechazado", "4"), "Rechazado:4");
  EXPECT_EQ(determine_aeat_status("Anulada", "9"), "Anulada");
  EXPECT_EQ(determine_aeat_status(""), "Unknown");
}

TEST(QueueOutcome, ClassifiesEveryKindOfAnswer) {
  const json no_answer = {{"response", nullptr}, {"status_code", 0}, {"error", "Timeout"}};
  const json ok_body = {{"response", "<x/>"}, {"status_code", 200}, {"error", nullptr}};
  struct Case {
    const char* name;
    json result;
    json parsed;
    SendOutcome expected;
    // What is known of the registered record: whether it, and its annulled form, is the record
    // being sent. Only duplicate cases move the two flags from these defaults.
    bool registered_is_this = true;
    bool annulled_is_this = false;
  };
  const auto fixture = [](const char* name) {
    return parse_response(qv::testing::soap_wrapped(qv::testing::aeat_fixture(name)));
  };
  const auto fault = [](const char* name) {
    return parse_response(qv::testing::aeat_fixture(name));
  };
  // A duplicate is refused on its line, yet counts as accepted with the registered state when that
  // record is ours; otherwise it ends as Incorrecto:3000. A fault may be final (4102) or worth
  // another try (4134, or no code at all). A 200 without a record state gives count instead of
  // retry.
  const Case cases[] = {
      {"accepted", ok_body, fixture("accepted.xml"), {"accepted", "Correcto", ""}},
      {"accepted with errors",
       ok_body,
       fixture("accepted_with_errors.xml"),
       {"accepted", "AceptadoConErrores:2000",
        "El cálculo de la huella suministrada es incorrecta."}},
      {"rejected",
       ok_body,
       fixture("rejected.xml"),
       {"rejected", "Incorrecto:1189",
        "Si TipoFactura es F1 o F3 o R1 o R2 o R3 o R4 el bloque Destinatarios tiene que estar "
        "cumplimentado."}},
      {"duplicate of an accepted record",
       ok_body,
       fixture("duplicate_correcta.xml"),
       {"accepted", "Correcto", "Registro de facturación duplicado."}},
      {"duplicate of another record under the same number",
       ok_body,
       fixture("duplicate_correcta.xml"),
       {"rejected", "Incorrecto:3000", "Registro de facturación duplicado."},
       false},
      {"duplicate accepted with errors",
       ok_body,
       fixture("duplicate_aceptadaconerrores.xml"),
       {"accepted", "AceptadoConErrores:2000", "Registro de facturación duplicado."}},
      {"duplicate of an annulled record",
       ok_body,
       fixture("duplicate_anulada.xml"),
       {"rejected", "Incorrecto:3000", "Registro de facturación duplicado."}},
      {"duplicate of an annulled record the query showed is this one",
       ok_body,
       fixture("duplicate_anulada.xml"),
       {"accepted", "Correcto", "Registro de facturación duplicado."},
       true,
       true},
      {"duplicate without the registered state",
       ok_body,
       {{"estado_registro", "Incorrecto"}, {"codigo_error", "3000"}},
       {"rejected", "Incorrecto:3000", ""}},
      {"fault 4102",
       {{"response", "f"}, {"status_code", 500}},
       fault("fault_4102.xml"),
       {"error", "Error:4102",
        "Codigo[4102].El XML no cumple el esquema. Falta informar campo obligatorio.: Huella"}},
      {"fault 4134",
       {{"response", "f"}, {"status_code", 500}},
       fault("fault_4134.xml"),
       {"retry", "", "Codigo[4134].Servicio no activo."}},
      {"fault code as a number",
       ok_body,
       {{"fault", "x"}, {"fault_code", 4110}},
       {"error", "Error:4110", "x"}},
      {"fault without text or code",
       ok_body,
       {{"fault", ""}, {"fault_code", ""}},
       {"retry", "", "AEAT fault"}},
      {"no answer", no_answer, nullptr, {"retry", "", "Timeout"}},
      {"503 page",
       {{"response", "<html/>"}, {"status_code", 503}, {"error", "HTTP 503: x"}},
       parse_response("<html/>"),
       {"retry", "", "HTTP 503: x"}},
      {"200 without a record state",
       ok_body,
       parse_response("<x/>"),
       {"count", "", "unreadable AEAT answer"}},
      {"state only in EstadoEnvio",
       ok_body,
       {{"estado", "Correcto"}},
       {"accepted", "Correcto", ""}},
  };
  for (const Case& c : cases) {
    const SendOutcome got =
        classify_send(c.result, c.parsed, c.registered_is_this, c.annulled_is_this);
    EXPECT_EQ(got.outcome, c.expected.outcome) << c.name;
    EXPECT_EQ(got.status, c.expected.status) << c.name;
    EXPECT_EQ(got.detail, c.expected.detail) << c.name;
  }
}

TEST(QueueOutcome, TheAgencysWaitWithinWhatItsSchemaAllows) {
  const int64_t longest = BackgroundService::MAX_SEND_WAIT_SECONDS;
  struct Case {
    json value;
    int64_t seconds;
  };
  // Plain digits up to the limit are taken as they are, leading zeros included; empty or null
  // means no wait. A sign, a space, a word or a larger number becomes the longest wait, so an
  // unreadable value cannot make the queue send too early.
  const Case cases[] = {
      {"60", 60},
      {"0", 0},
      {"", 0},
      {nullptr, 0},
      {"9999", 9999},
      {"0060", 60},
      {"10000", longest},
      {"99999999999999999999", longest},
      {"9223372036854775807", longest},
      {"-5", longest},
      {"sesenta", longest},
      {" 60", longest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agency_wait_seconds({{"tiempo_espera_envio", c.value}}), c.seconds) << c.value;
  }
  EXPECT_EQ(agency_wait_seconds(json::object()), 0);
  EXPECT_EQ(longest, 9999);
}

}  // namespace
}  // namespace qv::services
