/*
 * Checks the rules an invoice meets before it is recorded: tax rates by country, surcharge,
 * recipient identifiers, the issuer's mode, the start of the hash chain and text lengths. The
 * earlier tests call one InvoiceService rule on an invoice in memory and compare the fields it
 * changed or the error it threw. The later ones go through create_invoice and compare its result
 * with the stored rows. The chain tests install an AgencyHead as the provider the service asks,
 * and set the mode before issuing, because the mode decides whether it is asked at all.
 */
#include <nlohmann/json.hpp>

#include "services/issuing/chain_lock_probe.h"
#include "services/issuing/invoice_test_fixture.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

class InvoiceRulesTest : public InvoiceTest {
 protected:
  // The member pointer picks which rate is read, so one helper serves both vat_rate and
  // recargo_rate. The result keeps the order of the items, which lets tests compare by position.
  std::vector<double> rates(const Invoice& invoice, double InvoiceItem::*field) {
    std::vector<double> out;
    for (const InvoiceItem& item : invoice.items) out.push_back(item.*field);
    return out;
  }
};

TEST_F(InvoiceRulesTest, CountryRulesZeroTheTaxWhereTheIssuerOrCustomerOwesNone) {
  store_->save_issuer({.nif = "GB123456789", .name = "Saved UK", .country_code = "GBR"});
  // The case with a blank country marks its invoice as VAT registered and still expects zero
  // rates, so its result has to come from what is saved here and not from the invoice's own flag.
  store_->set_issuer_extras("GB123456789", std::nullopt, std::nullopt, false);
  // Saved without a NIF: the recipients below carry only a name, so the exemption can be found by
  // name alone.
  store_->save_customer({.nif = "", .name = "Exempt Inc", .tax_exempt = true});
  auto svc = service(false);
  const struct {
    std::string name;
    std::string nif;
    std::string country;
    bool vat_registered;
    std::string recipient_name;
    std::vector<double> expected;
    std::string expected_country;
  } cases[] = {
      {"German issuer not registered", "DE123456789", "DEU", false, "Kunde", {0.0, 0.0}, "DEU"},
      {"German issuer registered", "DE123456789", "DEU", true, "Kunde", {19.0, 7.0}, "DEU"},
      {"Spanish issuer has no switch", SPANISH_NIF, "ESP", false, "Cliente", {19.0, 7.0}, "ESP"},
      {"blank country takes the saved one", "GB123456789", "", true, "Client", {0.0, 0.0}, "GBR"},
      {"US issuer, exempt customer", "12-3456789", "USA", true, "Exempt Inc", {0.0, 0.0}, "USA"},
      {"US issuer, no recipient", "12-3456789", "USA", true, "", {19.0, 7.0}, "USA"},
  };
  for (const auto& c : cases) {
    Invoice invoice = invoice_for(c.nif, "A", {line(100.0, 19.0), line(50.0, 7.0)});
    invoice.issuer.country_code = c.country;
    invoice.issuer.vat_registered = c.vat_registered;
    // Replaces the whole recipient, so no identifier set by invoice_for can take part in the
    // customer lookup.
    invoice.recipient = models::Recipient(models::RecipientFields{.name = c.recipient_name});
    svc->apply_country_rules(invoice);
    EXPECT_EQ(rates(invoice, &InvoiceItem::vat_rate), c.expected) << c.name;
    EXPECT_EQ(invoice.issuer.country_code, c.expected_country) << c.name;
    // Zeroing a rate must not recode the line: it stays S1 even where 19.0 became 0.0.
    EXPECT_EQ(invoice.items[0].operation_type, "S1") << c.name;
  }
}

// With a customer subject to it, VAT of 21, 10, 4 and 0 gets a surcharge of 5.2, 1.4, 0.5 and 0.
// The last three lines all have 21% VAT and show the exceptions: E1 gets none, an empty operation
// type counts as ordinary and gets 5.2, and a rate already filled in (1.4) is kept.
TEST_F(InvoiceRulesTest, SurchargeGoesOnOrdinaryLinesOfACustomerSubjectToIt) {
  store_->save_customer({.nif = CUSTOMER_NIF, .name = "Tienda", .recargo_equivalencia = true});
  auto svc = service(false);
  // Builds fresh lines for each invoice, since apply_recargo writes into the ones it is given.
  auto lines = [] {
    std::vector<InvoiceItem> items = {line(10, 21.0), line(10, 10.0), line(10, 4.0), line(10, 0.0),
                                      line(10, 21.0), line(10, 21.0), line(10, 21.0)};
    items[4].operation_type = "E1";
    items[5].operation_type = "";
    items[6].recargo_rate = 1.4;
    return items;
  };
  Invoice invoice = invoice_for(SPANISH_NIF, "A", lines());
  svc->apply_recargo(invoice);
  EXPECT_TRUE(invoice.recipient.recargo_equivalencia);
  EXPECT_EQ(rates(invoice, &InvoiceItem::recargo_rate),
            (std::vector<double>{5.2, 1.4, 0.5, 0.0, 0.0, 5.2, 1.4}));
  // Invoices of these types get no surcharge added even for the saved customer, but the 1.4
  // entered beforehand is still left alone.
  for (const char* type : {"F2", "R5"}) {
    Invoice simplified = invoice_for(SPANISH_NIF, "A", lines());
    simplified.invoice_type = type;
    svc->apply_recargo(simplified);
    EXPECT_EQ(rates(simplified, &InvoiceItem::recargo_rate),
              (std::vector<double>{0, 0, 0, 0, 0, 0, 1.4}))
        << type;
  }
  // A customer not saved with the flag: the recipient is recorded as not subject.
  Invoice other = invoice_for(SPANISH_NIF, "A", lines());
  // Changing the identifier is enough to lose the surcharge: the first line's 21% now gives 0.0
  // where it gave 5.2.
  other.recipient.nif = "87654321X";
  svc->apply_recargo(other);
  EXPECT_FALSE(other.recipient.recargo_equivalencia);
  EXPECT_EQ(other.items[0].recargo_rate, 0.0);
}

TEST_F(InvoiceRulesTest, ForeignIdentifierTypeComesFromTheSavedCustomerOnly) {
  // Both customers are saved with the same foreign type and country, and the recipients below
  // carry nothing but a NIF, so the different outcomes can only come from the identifier itself.
  store_->save_customer(
      {.nif = "FR12345678901", .name = "Client", .id_type = "02", .id_country = "FR"});
  store_->save_customer(
      {.nif = "B12345674", .name = "Empresa", .id_type = "02", .id_country = "FR"});
  auto svc = service(false);
  models::Recipient french(models::RecipientFields{.nif = "FR12345678901"});
  svc->fill_recipient_id_from_customer(french);
  EXPECT_EQ(french.id_type, "02");
  EXPECT_EQ(french.id_country, "FR");
  // A valid Spanish CIF is never given a foreign type.
  models::Recipient spanish(models::RecipientFields{.nif = "B12345674"});
  svc->fill_recipient_id_from_customer(spanish);
  EXPECT_EQ(spanish.id_type, "");
}

// An empty expected error marks the accepted case. There the identifier is trimmed and
// upper-cased, and the blank country is taken from its first two letters: "  de123456789 " becomes
// DE123456789 with country DE. The others each break one rule: prefix against country, types
// allowed for ES, types allowed for R3, and an unknown type.
TEST_F(InvoiceRulesTest, ForeignIdentifiersTheAgencyWouldRefuseStopTheInvoice) {
  const struct {
    std::string invoice_type;
    std::string id_type;
    std::string country;
    std::string identifier;
    std::string error;
  } cases[] = {
      {"F1", "02", "", "  de123456789 ", ""},
      {"F1", "02", "FR", "DE123456789",
       "Un NIF-IVA empieza por el código de su país: DE123456789 no empieza por FR."},
      {"F1", "04", "ES", "X1234",
       "Con país ES solo se admite pasaporte (03) o NIF no censado (07)."},
      {"R3", "03", "FR", "P1234", "Una rectificativa R3 solo admite NIF o NIF no censado (07)."},
      {"F1", "09", "FR", "P1234", "Tipo de identificación 09 no válido."},
  };
  for (const auto& c : cases) {
    Invoice invoice = invoice_for(SPANISH_NIF);
    invoice.invoice_type = c.invoice_type;
    invoice.recipient.id_type = c.id_type;
    invoice.recipient.id_country = c.country;
    invoice.recipient.nif = c.identifier;
    // Stays empty when nothing is thrown, so a refusal that fails to happen shows up as a mismatch
    // with the expected text.
    std::string error;
    try {
      InvoiceService::check_recipient_id(invoice);
    } catch (const std::invalid_argument& refused) {
      error = refused.what();
    }
    EXPECT_EQ(error, c.error) << c.identifier;
    if (c.error.empty()) {
      EXPECT_EQ(invoice.recipient.nif, "DE123456789");
      EXPECT_EQ(invoice.recipient.id_country, "DE");
    }
  }
}

TEST_F(InvoiceRulesTest, RecipientTaxIdIsJudgedByTheIssuersCountry) {
  auto svc = service(false);
  Invoice invoice = invoice_for(SPANISH_NIF);
  invoice.recipient.nif = "DE136695976";
  EXPECT_FALSE(svc->recipient_id_ok(invoice));
  invoice.recipient.nif = CUSTOMER_NIF;
  EXPECT_TRUE(svc->recipient_id_ok(invoice));
  // Only the country code changes and the issuer keeps its Spanish NIF, so it is the code that
  // decides: the identifier refused above is now accepted.
  invoice.issuer.country_code = "DEU";
  invoice.recipient.nif = "DE136695976";
  EXPECT_TRUE(svc->recipient_id_ok(invoice));
}

TEST_F(InvoiceRulesTest, LiveModeRunsForeignIssuersAndUnknownSettingsLocally) {
  config::SecureConfig settings;
  // This profile supplies the country when an issuer leaves it blank, but only for its own NIF:
  // the blank GB issuer ends up local, while the blank Spanish one still runs in preproduction.
  settings.set("issuer_profile", json{{"nif", "GB123456789"}, {"country_code", "GBR"}});
  auto svc = service(false);
  const struct {
    std::string setting;
    std::string nif;
    std::string country;
    std::string mode;
  } cases[] = {
      {"production", SPANISH_NIF, "ESP", "production"},
      {"preproduction", SPANISH_NIF, "", "preproduction"},
      {"production", "DE123456789", "DEU", "local_compliance"},
      {"production", "GB123456789", "", "local_compliance"},
      {"disabled", SPANISH_NIF, "ESP", "local_compliance"},
      {"something else", SPANISH_NIF, "ES", "local_compliance"},
  };
  for (const auto& c : cases) {
    // The service was built before this call, so live_mode has to read the setting each time it is
    // asked.
    set_mode(c.setting);
    models::Issuer issuer;
    issuer.nif = c.nif;
    issuer.country_code = c.country;
    EXPECT_EQ(svc->live_mode(&issuer), c.mode) << c.setting << " " << c.nif;
  }
  models::Issuer saved_foreign;
  saved_foreign.nif = "GB123456789";
  saved_foreign.country_code = "";
  // Called for its side effect: the country found in the profile is written back into the issuer
  // passed by pointer.
  svc->live_mode(&saved_foreign);
  EXPECT_EQ(saved_foreign.country_code, "GBR");
}

// The head the agency reports for an issuer, and how often it was asked.
struct AgencyHead {
  // An object is the agency's answer, null means it holds no record, and a string makes the
  // provider throw with that text.
  json head;
  std::vector<std::string> asked;
  // Runs inside the provider call, before the answer is returned, so a test can look at or change
  // the store at that very moment.
  std::function<void()> while_asked;
  // The callback keeps a pointer to this object, which must therefore outlive every issue that may
  // ask it. In return, a head changed after installation is what the next call answers.
  InvoiceService::ChainHeadProvider provider() {
    return [this](const std::string& nif, const std::string& name, const std::string& env) {
      asked.push_back(nif + "|" + name + "|" + env);
      if (while_asked) while_asked();
      if (head.is_string()) throw std::runtime_error(head.get<std::string>());
      return head;
    };
  }
};

TEST_F(InvoiceRulesTest, AnEmptySendingChainContinuesFromTheAgencysLastRecord) {
  const std::string agency_hash(64, 'a');
  AgencyHead agency{{{"number", "A-000041"}, {"date", "05-03-2025"}, {"hash", agency_hash}}};
  InvoiceService::set_chain_head_provider(agency.provider());
  auto svc = service(false);

  set_mode("local_compliance");
  Invoice local = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(local, models::SystemInfo{}).success);
  EXPECT_TRUE(agency.asked.empty());

  set_mode("preproduction");
  Invoice test_record = invoice_for(SPANISH_NIF, "T");
  // Nothing to continue from: the record is issued all the same, after one question to the agency.
  agency.head = nullptr;
  ASSERT_TRUE(svc->create_invoice(test_record, models::SystemInfo{}).success);
  EXPECT_EQ(agency.asked.size(), 1u);

  // Each environment has its own chain. The preproduction record above does not fill the
  // production one, so the agency is asked a second time.
  set_mode("production");
  agency.head = {{"number", "A-000041"}, {"date", "05-03-2025"}, {"hash", agency_hash}};
  Invoice first = invoice_for(SPANISH_NIF, "P");
  const auto result = svc->create_invoice(first, models::SystemInfo{});
  ASSERT_TRUE(result.success);
  EXPECT_EQ(agency.asked.back(), std::string(SPANISH_NIF) + "|Emisora Ñandú S.L.|production");
  EXPECT_EQ(first.previous_invoice_number, "A-000041");
  EXPECT_EQ(first.previous_invoice_date, "05-03-2025");
  EXPECT_THAT(result.message, ::testing::Not(HasSubstr("FIRST invoice")));
  // The type filter leaves out the row that anchors the agency's head, whose type starts with
  // SEED. Column 5 is the hash of the record before, stored in upper case although the agency gave
  // it in lower case.
  const json stored = rows("environment = 'production' AND invoice_type = 'F1'");
  EXPECT_EQ(stored[0][5], std::string(64, 'A'));
  // Once the chain holds a record the agency is not asked again.
  Invoice second = invoice_for(SPANISH_NIF, "P");
  ASSERT_TRUE(svc->create_invoice(second, models::SystemInfo{}).success);
  // Still two: one question for preproduction and one for the first production record.
  EXPECT_EQ(agency.asked.size(), 2u);
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
}

// The agency is asked with the chain lock free; under the lock the chain is looked at again, so
// a head anchored meanwhile is the one the record follows.
TEST_F(InvoiceRulesTest, TheAgencyIsAskedBeforeTheLockAndTheChainCheckedAgainUnderIt) {
  set_mode("production");
  AgencyHead agency{
      {{"number", "A-000041"}, {"date", "05-03-2025"}, {"hash", std::string(64, 'a')}}};
  InvoiceService::set_chain_head_provider(agency.provider());
  auto svc = service(false);
  // Seeds A-000050 while the provider is about to answer A-000041, so the two heads compete and
  // the assertions below tell which one won.
  agency.while_asked = [&] {
    EXPECT_TRUE(chain_lock_free_for_others(store_->db_path())) << "the lock was held";
    store_->seed_chain_head(SPANISH_NIF, "Emisora", "production", "A-000050", "06-03-2025",
                            std::string(64, 'b'));
  };
  Invoice invoice = invoice_for(SPANISH_NIF, "P");
  ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success);
  EXPECT_EQ(agency.asked.size(), 1u);
  EXPECT_EQ(invoice.previous_invoice_number, "A-000050");
  // The single seed row is the one from the hook; the agency's late answer added no second one.
  EXPECT_EQ(rows("invoice_type LIKE 'SEED%'").size(), 1u);
}

TEST_F(InvoiceRulesTest, AMalformedAgencyHeadAnchorsNothing) {
  set_mode("production");
  // In order: a hash that is too short, one of 64 characters with a G that is not hexadecimal, a
  // number with a line break and markup, a date that is not a date, and no date at all.
  const json bad_heads[] = {
      {{"number", "A-1"}, {"date", "05-03-2025"}, {"hash", "ABC"}},
      {{"number", "A-1"}, {"date", "05-03-2025"}, {"hash", std::string(63, 'A') + "G"}},
      {{"number", "A-1\n<x>"}, {"date", "05-03-2025"}, {"hash", std::string(64, 'A')}},
      {{"number", "A-1"}, {"date", "yesterday"}, {"hash", std::string(64, 'A')}},
      {{"number", "A-1"}, {"hash", std::string(64, 'A')}},
  };
  AgencyHead agency;
  InvoiceService::set_chain_head_provider(agency.provider());
  auto svc = service(false);
  // Gives the issuers B10000000 to B10000004, one for each head.
  int n = 0;
  for (const json& head : bad_heads) {
    agency.head = head;
    // An issuer of its own each time, so every chain starts empty.
    Invoice invoice = invoice_for("B" + std::to_string(10000000 + n++), "P");
    const auto result = svc->create_invoice(invoice, models::SystemInfo{});
    // A malformed head is dropped and the record issued as the first of its chain, unlike a
    // provider that throws, which refuses the issue.
    EXPECT_TRUE(result.success) << head.dump();
    EXPECT_THAT(result.message, HasSubstr("FIRST invoice")) << head.dump();
    EXPECT_TRUE(logged("Chain head not taken from AEAT")) << head.dump();
  }
  EXPECT_EQ(rows("invoice_type LIKE 'SEED%'").size(), 0u);
}

TEST_F(InvoiceRulesTest, AFailedRecoveryOfTheAgencysHeadRefusesTheIssue) {
  set_mode("production");
  // A string head makes the provider throw; create_invoice has to turn that into a failed result
  // and not let the exception out.
  AgencyHead agency{json("a month of records could not be read")};
  InvoiceService::set_chain_head_provider(agency.provider());
  auto svc = service(false);
  Invoice invoice = invoice_for("B10000099", "P");
  const auto result = svc->create_invoice(invoice, models::SystemInfo{});
  // Never a silent first record while the agency may hold earlier ones.
  EXPECT_FALSE(result.success);
  EXPECT_EQ(rows("issuer_nif = 'B10000099'").size(), 0u);
}

TEST_F(InvoiceRulesTest, RecordTextsAreHeldToTheLengthsOfTheAgencysSchema) {
  // Two bytes a character: the limits count characters.
  const auto text = [](std::size_t chars) {
    // At the limit of 120 the text takes 240 bytes, so a check that counted bytes would refuse it.
    std::string out;
    for (std::size_t i = 0; i < chars; ++i) out += "\u00d1";
    return out;
  };
  // The parent is needed to find the text in the XML, because names such as NombreRazon occur
  // under more than one element.
  const struct {
    const char* parent;
    const char* element;
    void (*set)(Invoice& invoice, const std::string& value);
    std::size_t limit;
    std::string written_suffix;
    std::string refusal;
  } fields[] = {
      {"RegistroAlta", "NombreRazonEmisor",
       [](Invoice& i, const std::string& v) { i.issuer.name = v; }, 120, "",
       "The issuer name (NombreRazonEmisor) is longer than 120 characters"},
      {"IDDestinatario", "NombreRazon",
       [](Invoice& i, const std::string& v) { i.recipient.name = v; }, 120, "",
       "The recipient name (NombreRazon) is longer than 120 characters"},
      {"RegistroAlta", "DescripcionOperacion",
       [](Invoice& i, const std::string& v) { i.description = v; }, 500, "",
       "The description (DescripcionOperacion) is longer than 500 characters"},
      {"Tercero", "NombreRazon",
       [](Invoice& i, const std::string& v) {
         i.emitter_source = "tercero";
         i.tercero_nif = "A58818501";
         i.tercero_name = v;
       },
       120, "", "The third party's name (Tercero/NombreRazon) is longer than 120 characters"},
      {"IDFacturaRectificada", "NumSerieFactura",
       [](Invoice& i, const std::string& v) {
         i.invoice_type = "R1";
         i.original_invoice_number = v;
         i.original_invoice_date = "2025-03-01";
       },
       60, "",
       "The number of a rectified or replaced invoice (NumSerieFactura) is longer than 60 "
       "characters"},
      // With the six digits of its first number the series fills the sixty characters.
      {"IDFactura", "NumSerieFactura",
       [](Invoice& i, const std::string& v) { i.invoice_series = v; }, 53, "-000001",
       "The invoice series is longer than 53 characters: with its number it would not fit the "
       "invoice number (NumSerieFactura), which holds at most 60 characters"},
  };
  auto svc = service(false);
  for (const auto& field : fields) {
    SCOPED_TRACE(field.element);
    Invoice at_limit = invoice_for(SPANISH_NIF);
    field.set(at_limit, text(field.limit));
    const auto issued = svc->create_invoice(at_limit, models::SystemInfo{});
    ASSERT_TRUE(issued.success) << issued.message;
    const std::string xml = xml_of(*at_limit.db_id);
    // Comparing the whole text shows that nothing was cut. For the series, 53 characters plus the
    // seven of "-000001" make exactly 60.
    EXPECT_EQ(child_text(xml, field.parent, field.element),
              text(field.limit) + field.written_suffix);
    EXPECT_EQ(schema_errors(request_of(xml), "SuministroLR.xsd"), "");

    // Counted after the accepted invoice is stored, so the refused one, a single character longer,
    // must leave the number unchanged.
    const std::size_t before = rows().size();
    Invoice over = invoice_for(SPANISH_NIF);
    field.set(over, text(field.limit + 1));
    const auto refused = svc->create_invoice(over, models::SystemInfo{});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, "Error creating invoice: " + field.refusal);
    EXPECT_EQ(rows().size(), before);
  }
}

}  // namespace
}  // namespace qv::services::invoice_test
