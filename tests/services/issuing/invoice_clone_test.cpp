/*
 * Checks how invoice_form turns a stored invoice into the form for a new one, and which invoices
 * it turns down. One helper supplies a filled invoice with gaps and odd values in it. The first
 * test compares the whole resulting form, the second changes a copy of the invoice for the
 * simplified and Facturae cases, and the last runs a table of inputs that must throw CloneError.
 * Everything works on JSON values in memory.
 */
#include "services/issuing/invoice_clone.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::services::invoice_clone {
namespace {

// Mixes filled, empty, null, numeric and misplaced values so one comparison covers the defaults:
// the numeric postal code 28001 must come out as text, the empty payment type and null
// clave_regimen as "01", and the string among the items must disappear.
json stored_invoice() {
  return {{"invoice_type", "F1"},
          {"invoice_series", "A"},
          {"invoice_number", "000042"},
          {"issue_date", "2025-03-14T10:15:00"},
          {"due_date", "2025-04-13"},
          {"description", "Servicios"},
          {"payment_type", ""},
          {"clave_regimen", nullptr},
          {"issuer", {{"name", "Emisora"}, {"nif", "B12345674"}, {"country_code", "ESP"}}},
          {"recipient",
           {{"name", "Cliente"},
            {"postal_code", 28001},
            {"email", ""},
            {"id_type", "02"},
            {"recargo_equivalencia", true}}},
          {"banking", {{"iban", "ES9121000418450200051332"}}},
          {"items",
           {{{"description", "Hora"},
             {"quantity", 0},
             {"unit_price", 40.0},
             {"vat_rate", 21.0},
             {"product_code", ""},
             {"recargo_rate", 5.2},
             {"regime_code", "01"}},
            "not a line",
            {{"description", "Kit"}, {"product_code", nullptr}, {"discount", 0}}}},
          {"irpf_rate", 15},
          {"hash_value", "ABC"},
          {"aeat_status", "Correcto"},
          {"original_invoice_number", "000001"}};
}

// Number, hash, AEAT status and the reference to an original invoice stay behind. A zero is a
// value and survives (quantity 0, discount 0), while product_code, recargo_rate and regime_code do
// not reach the form's lines.
TEST(InvoiceClone, TheFormCarriesPartiesLinesAndTermsButNoRecordState) {
  const json form = invoice_form(stored_invoice());
  const json expected = {
      {"invoice_type", "F1"},
      {"invoice_series", "A"},
      {"invoice_number", ""},
      {"invoice_date", "14/03/2025"},
      {"due_date", "13/04/2025"},
      {"description", "Servicios"},
      {"payment_type", "01"},
      {"recipient_type", "company"},
      {"clave_regimen", "01"},
      {"emitter_source", "normal"},
      {"tercero_name", ""},
      {"tercero_nif", ""},
      {"shipping_channel", "private"},
      {"issuer",
       {{"name", "Emisora"},
        {"nif", "B12345674"},
        {"address", ""},
        {"email", ""},
        {"phone", ""},
        {"postal_code", ""},
        {"town", ""},
        {"province", ""}}},
      {"recipient",
       {{"name", "Cliente"},
        {"nif", ""},
        {"address", ""},
        {"email", ""},
        {"phone", ""},
        {"postal_code", "28001"},
        {"town", ""},
        {"province", ""}}},
      {"banking", {{"bank_name", ""}, {"iban", "ES9121000418450200051332"}, {"swift", ""}}},
      {"items",
       {{{"description", "Hora"}, {"quantity", 0}, {"unit_price", 40.0}, {"vat_rate", 21.0}},
        {{"description", "Kit"}, {"discount", 0}}}},
      {"irpf_rate", 15.0},
      {"logo_path", ""}};
  EXPECT_EQ(form, expected);
  // The text also tells number types apart: 15 and 15.0 compare equal as JSON but print
  // differently.
  EXPECT_EQ(form.dump(), expected.dump());  // key order too
}

TEST(InvoiceClone, SimplifiedAndFacturaeInvoices) {
  json simplified = stored_invoice();
  simplified["invoice_type"] = "F2";
  simplified["recipient"] = nullptr;
  simplified["irpf_rate"] = nullptr;
  // Already in the form's own format, not the stored ISO one, so the date is expected to come out
  // empty.
  simplified["issue_date"] = "14/03/2025";
  // Even an empty object counts as Facturae data: it is carried over and moves the shipping
  // channel from private to public.
  simplified["facturae_data"] = json::object();
  const json form = invoice_form(simplified);
  EXPECT_EQ(form["invoice_type"], "F2");
  EXPECT_EQ(form["recipient"]["name"], "");
  EXPECT_EQ(form["invoice_date"], "");
  EXPECT_EQ(form["irpf_rate"], 0.0);
  EXPECT_EQ(form["shipping_channel"], "public");
  EXPECT_EQ(form["facturae_data"], json::object());
}

// Null and an empty object mean no invoice was found; an object with content but a missing or
// different type was found and cannot be cloned. The match is case-sensitive, so "f1" is refused.
TEST(InvoiceClone, OnlyStoredF1AndF2InvoicesClone) {
  const struct {
    json invoice;
    std::string reason;
  } cases[] = {{nullptr, "not_found"},
               {json::object(), "not_found"},
               {{{"invoice_type", "R1"}}, "not_clonable"},
               {{{"invoice_type", "F3"}}, "not_clonable"},
               {{{"invoice_type", "ANUL"}}, "not_clonable"},
               {{{"invoice_type", "f1"}}, "not_clonable"},
               {{{"invoice_series", "A"}}, "not_clonable"}};
  for (const auto& c : cases) {
    try {
      invoice_form(c.invoice);
      // Reached only when the call returned a form instead of throwing.
      ADD_FAILURE() << c.invoice.dump();
    } catch (const CloneError& error) {
      EXPECT_EQ(error.reason, c.reason) << c.invoice.dump();
      EXPECT_EQ(std::string(error.what()), c.reason);
    }
  }
}

}  // namespace
}  // namespace qv::services::invoice_clone
