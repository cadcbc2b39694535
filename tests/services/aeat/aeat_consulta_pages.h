// Answer pages of the AEAT record query, as the stand-in sends them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "services/aeat/xml_service_query.h"
#include "support/aeat_stand_in.h"

namespace qv::testing {

// A RespuestaConsultaFactuSistemaFacturacion document (valid against RespuestaConsultaLR.xsd)
// holding `records`; `more` announces a further page.
inline std::string consulta_page(const std::vector<services::QueriedRecord>& records, bool more,
                                 int year = 2026, int month = 3) {
  // Both schema namespaces share this stem: the root element appends RespuestaConsultaLR.xsd for
  // the tikLRRC prefix and SuministroInformacion.xsd for tik.
  const std::string ns =
      "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/"
      "aeat/tike/cont/ws/";
  // Values are joined into the markup without escaping, so callers pass text free of ampersands
  // and angle brackets. The month is padded to two digits by hand: 3 gives 03 and 12 stays 12.
  // `more` sets the S or N flag whatever the record count, while an empty list gives SinDatos and
  // no record elements.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<tikLRRC:RespuestaConsultaFactuSistemaFacturacion xmlns:tikLRRC=\"" +
      ns + "RespuestaConsultaLR.xsd\" xmlns:tik=\"" + ns +
      "SuministroInformacion.xsd\">"
      "<tikLRRC:Cabecera><tik:IDVersion>1.0</tik:IDVersion><tik:ObligadoEmision>"
      "<tik:NombreRazon>Emisor</tik:NombreRazon><tik:NIF>B12345678</tik:NIF>"
      "</tik:ObligadoEmision></tikLRRC:Cabecera>"
      "<tikLRRC:PeriodoImputacion><tikLRRC:Ejercicio>" +
      std::to_string(year) + "</tikLRRC:Ejercicio><tikLRRC:Periodo>" + (month < 10 ? "0" : "") +
      std::to_string(month) +
      "</tikLRRC:Periodo></tikLRRC:PeriodoImputacion>"
      "<tikLRRC:IndicadorPaginacion>" +
      (more ? "S" : "N") + "</tikLRRC:IndicadorPaginacion><tikLRRC:ResultadoConsulta>" +
      (records.empty() ? "SinDatos" : "ConDatos") + "</tikLRRC:ResultadoConsulta>";
  for (const auto& r : records) {
    // The chaining block appears only for a record with a previous_huella. Just that huella
    // describes the earlier record: its number is a fixed PREV and its date is borrowed from the
    // current one. EstadoRegistro is nested in an element of the same name, the outer one holding
    // the modification time, the state and any error code. An empty state is written as Correcta,
    // and an empty error_code leaves its element out.
    text +=
        "<tikLRRC:RegistroRespuestaConsultaFactuSistemaFacturacion><tikLRRC:IDFactura>"
        "<tik:IDEmisorFactura>B12345678</tik:IDEmisorFactura><tik:NumSerieFactura>" +
        r.number + "</tik:NumSerieFactura><tik:FechaExpedicionFactura>" + r.date +
        "</tik:FechaExpedicionFactura></tikLRRC:IDFactura><tikLRRC:DatosRegistroFacturacion>" +
        (r.previous_huella.empty()
             ? std::string()
             : "<tikLRRC:Encadenamiento><tikLRRC:RegistroAnterior><tik:IDEmisorFactura>B12345678"
               "</tik:IDEmisorFactura><tik:NumSerieFactura>PREV</tik:NumSerieFactura>"
               "<tik:FechaExpedicionFactura>" +
                   r.date + "</tik:FechaExpedicionFactura><tik:Huella>" + r.previous_huella +
                   "</tik:Huella></tikLRRC:RegistroAnterior></tikLRRC:Encadenamiento>") +
        "<tikLRRC:SistemaInformatico><tik:NombreRazon>P</tik:NombreRazon><tik:NIF>" +
        r.producer_nif +
        "</tik:NIF><tik:NombreSistemaInformatico>Q</tik:NombreSistemaInformatico>"
        "<tik:IdSistemaInformatico>" +
        r.system_id +
        "</tik:IdSistemaInformatico><tik:Version>1.0</tik:Version>"
        "<tik:NumeroInstalacion>" +
        r.installation +
        "</tik:NumeroInstalacion><tik:TipoUsoPosibleSoloVerifactu>N"
        "</tik:TipoUsoPosibleSoloVerifactu><tik:TipoUsoPosibleMultiOT>S"
        "</tik:TipoUsoPosibleMultiOT><tik:IndicadorMultiplesOT>N</tik:IndicadorMultiplesOT>"
        "</tikLRRC:SistemaInformatico><tikLRRC:FechaHoraHusoGenRegistro>" +
        r.timestamp + "</tikLRRC:FechaHoraHusoGenRegistro><tikLRRC:Huella>" + r.huella +
        "</tikLRRC:Huella></tikLRRC:DatosRegistroFacturacion><tikLRRC:EstadoRegistro>"
        "<tikLRRC:TimestampUltimaModificacion>2026-03-05T10:00:00+01:00"
        "</tikLRRC:TimestampUltimaModificacion><tikLRRC:EstadoRegistro>" +
        (r.state.empty() ? std::string("Correcta") : r.state) + "</tikLRRC:EstadoRegistro>" +
        (r.error_code.empty()
             ? std::string()
             : "<tikLRRC:CodigoErrorRegistro>" + r.error_code + "</tikLRRC:CodigoErrorRegistro>") +
        "</tikLRRC:EstadoRegistro>"
        "</tikLRRC:RegistroRespuestaConsultaFactuSistemaFacturacion>";
  }
  return text + "</tikLRRC:RespuestaConsultaFactuSistemaFacturacion>";
}

// The year and month are not passed on, so the page names period 03 of 2026 whatever dates the
// records bear.
inline StandInAnswer consulta_answer(const std::vector<services::QueriedRecord>& records,
                                     bool more = false) {
  // soap_wrapped drops the page's own XML declaration before nesting it, because a declaration may
  // stand only at the very start of a document.
  return {.status = 200, .body = soap_wrapped(consulta_page(records, more))};
}

// The state the register holds a record in: Anulada once annulled, else its own state where it
// keeps one (Correcta by default).
template <class Held>
std::string registered_state(const Held& record) {
  // The requires test is settled at compile time, so a Held without an annulled or state member
  // still compiles. Annulment is looked at first and so wins over a state the record keeps.
  if constexpr (requires { record.annulled; }) {
    if (record.annulled) return "Anulada";
  }
  if constexpr (requires { record.state; }) return record.state;
  // consulta_page turns this empty state into Correcta.
  return "";
}

// The query's answer for `number` (every record held when empty) from a register of the
// records it holds by number, each with the `date` and `hash` it came with, as registered by
// the queue's system (QueueTest's identity).
template <class Held>
StandInAnswer register_answer(const std::map<std::string, Held>& held, const std::string& number) {
  std::vector<services::QueriedRecord> found;
  // The map yields its keys in text order, so number 10 comes before number 2.
  for (const auto& [held_number, record] : held) {
    // A number the register lacks leaves `found` empty, and the answer is then a SinDatos page,
    // still with status 200.
    if (!number.empty() && held_number != number) continue;
    found.push_back({.number = held_number,
                     .date = record.date,
                     .huella = record.hash,
                     .timestamp = "2026-03-05T10:00:00+01:00",
                     .producer_nif = "B87654321",
                     .system_id = "01",
                     .installation = "0001",
                     .state = registered_state(record)});
  }
  return consulta_answer(found);
}

}  // namespace qv::testing
