/*
 * Checks the VeriFactu configuration and code tables against fixed expected values, a settings
 * store and the AEAT schema kept as a fixture. build_verifactu_config() reads the settings at each
 * call, so most tests use it; get_verifactu_config() hands out one object for the whole process
 * and needs its settings written before its first call. The usage flags are driven by plain counts
 * and by an in-memory issuer directory that can fail. The schema tests go from an element name to
 * its type, and from there to that type's allowed values or length limit.
 */
#include "config/verifactu_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "config/secure_config.h"
#include "config/version.h"
#include "support/test_env.h"
#include "support/source_paths.h"

namespace qv::config {
namespace {

using ::testing::ElementsAre;

// Reads the AEAT record schema as text: the type of a named element, and the enumeration
// values and the maximum length of a named simple type.
class XsdTypes {
 public:
  explicit XsdTypes(std::string text) : text_(std::move(text)) {}

  // The type of the first element with this name, without its namespace prefix.
  std::string element_type(const std::string& element) const {
    // The match is on exact text: name must be the first attribute and type the next, one space
    // apart. An element written otherwise counts as absent and gives an empty string.
    const std::string open = "<element name=\"" + element + "\" type=\"";
    const auto at = text_.find(open);
    if (at == std::string::npos) return {};
    const auto begin = at + open.size();
    std::string type = text_.substr(begin, text_.find('"', begin) - begin);
    // A type "x:CodeType" has its colon at 1 and gives "CodeType"; a type without a prefix is
    // returned whole.
    const auto colon = type.find(':');
    return colon == std::string::npos ? type : type.substr(colon + 1);
  }

  // Values keep the schema's order. An unknown or empty type name gives an empty list, so the
  // tests assert that the list has entries before they compare codes with it.
  std::vector<std::string> enumerations(const std::string& type) const {
    std::vector<std::string> values;
    const std::string body = simple_type(type);
    const std::string open = "<enumeration value=\"";
    for (auto at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
      const auto begin = at + open.size();
      values.push_back(body.substr(begin, body.find('"', begin) - begin));
    }
    return values;
  }

  // No value means either that the type was not found or that it sets no maxLength of its own.
  std::optional<std::size_t> max_length(const std::string& type) const {
    const std::string body = simple_type(type);
    const std::string open = "<maxLength value=\"";
    const auto at = body.find(open);
    if (at == std::string::npos) return std::nullopt;
    // stoul stops at the first character that is not a digit, so text starting with 120" gives 120
    // without cutting at the quote.
    return std::stoul(body.substr(at + open.size()));
  }

 private:
  // The text runs from the opening tag up to the next closing tag, which keeps the values of later
  // types out of the result.
  std::string simple_type(const std::string& type) const {
    const auto at = text_.find("<simpleType name=\"" + type + "\">");
    if (at == std::string::npos) return {};
    return text_.substr(at, text_.find("</simpleType>", at) - at);
  }

  std::string text_;
};

class VerifactuConfigTest : public qv::testing::IsolatedTest {};

TEST_F(VerifactuConfigTest, DefaultsWithoutSettings) {
  const VerifactuConfig config = build_verifactu_config();
  // The whole dictionary is compared, so a key added to or missing from to_dict() fails here just
  // like a changed value.
  EXPECT_EQ(config.to_dict(), json::parse(R"({
    "producer_name": "Quorvanta Software S.L.", "producer_nif": "B00000000",
    "system_name": "Quorvanta_Zov", "system_id": "01", "version": "7.2.0",
    "installation_number": "9999999999999999", "use_production": false,
    "customer_certificate_path": "data/verifactu_test/tu_certificado.p12"})"));
  // Ties the literal version above to the constant: when APP_VERSION changes, the literal has to
  // change with it.
  EXPECT_EQ(config.version, APP_VERSION);
}

TEST_F(VerifactuConfigTest, SettingsGiveTheProducerAndInstallation) {
  struct Case {
    json name, nif, installation;
    std::string want_name, want_nif, want_installation;
  };
  // An empty string and a null both fall back to the default. The installation number is text
  // throughout, which keeps the leading zero of "0123456789012345".
  const Case cases[] = {
      {"Acme SL", "B12345674", "0123456789012345", "Acme SL", "B12345674", "0123456789012345"},
      {"", "", "", "Quorvanta Software S.L.", "B00000000", "9999999999999999"},
      {nullptr, nullptr, nullptr, "Quorvanta Software S.L.", "B00000000", "9999999999999999"},
  };
  for (const Case& c : cases) {
    SecureConfig settings;
    ASSERT_TRUE(settings.set("verifactu_producer_name", c.name));
    ASSERT_TRUE(settings.set("verifactu_producer_nif", c.nif));
    ASSERT_TRUE(settings.set("verifactu_installation_number", c.installation));
    const VerifactuConfig config = build_verifactu_config();
    EXPECT_EQ(config.producer_name, c.want_name);
    EXPECT_EQ(config.producer_nif, c.want_nif);
    EXPECT_EQ(config.installation_number, c.want_installation) << c.installation.dump();
  }
}

TEST_F(VerifactuConfigTest, UnreadableSettingsGiveTheDefaults) {
  // No folder can be created below a regular file, so the settings cannot be opened there, and the
  // build must still return a complete configuration instead of throwing.
  qv::testing::write_file(root() / "a-file", "");
  qv::testing::ScopedEnv data("QUORVANTA_DATA_DIR", (root() / "a-file" / "appdata").c_str());
  const VerifactuConfig config = build_verifactu_config();
  EXPECT_EQ(config.producer_name, DEFAULT_PRODUCER_NAME);
  EXPECT_EQ(config.producer_nif, DEFAULT_PRODUCER_NIF);
  EXPECT_EQ(config.installation_number, "9999999999999999");
}

// Built once per process from the settings store; a later change waits for the next start.
TEST_F(VerifactuConfigTest, BuiltOnceFromTheSettingsStore) {
  // Both settings must be stored before the first call of get_verifactu_config() in this process;
  // an earlier call from another test would already have fixed the values.
  ASSERT_TRUE(SecureConfig().set("verifactu_installation_number", "0123456789012345"));
  ASSERT_TRUE(SecureConfig().set("verifactu_producer_name", "Productora SL"));
  const VerifactuConfig& config = get_verifactu_config();
  EXPECT_EQ(config.installation_number, "0123456789012345");
  EXPECT_EQ(config.producer_name, "Productora SL");
  EXPECT_EQ(config.producer_nif, DEFAULT_PRODUCER_NIF);
  ASSERT_TRUE(SecureConfig().set("verifactu_installation_number", "1111111111111111"));
  EXPECT_EQ(get_verifactu_config().installation_number, "0123456789012345");
  // Comparing addresses proves that it is the same object, not an equal copy.
  EXPECT_EQ(&get_verifactu_config(), &config);
}

// Without a count, get_issuer_count() throws, as a locked database would.
class FakeIssuers : public IssuerDirectory {
 public:
  explicit FakeIssuers(std::optional<int64_t> count) : count_(count) {}
  std::optional<json> get_issuer(const std::string&) override { return std::nullopt; }
  int64_t get_issuer_count() override {
    if (!count_) throw std::runtime_error("database is locked");
    return *count_;
  }

 private:
  std::optional<int64_t> count_;
};

TEST(SystemUsageFlags, SeveralIssuersSetTheMultipleIndicator) {
  // The step lies between 1 and 2: no issuer at all is treated like a single one.
  const std::pair<int64_t, bool> cases[] = {{0, false}, {1, false}, {2, true}, {7, true}};
  for (const auto& [count, multiple] : cases) {
    // Each count goes through both overloads, as a number and through a directory. The lambda is
    // called on the spot and keeps its directory alive during the call.
    for (const SystemUsageFlags flags : {system_usage_flags(count), [&] {
                                           FakeIssuers issuers(count);
                                           return system_usage_flags(issuers);
                                         }()}) {
      EXPECT_FALSE(flags.verifactu_only);
      EXPECT_FALSE(flags.other_use);
      EXPECT_TRUE(flags.multi_ot);
      EXPECT_EQ(flags.indicador_multiples_ot, multiple) << count;
    }
  }
  EXPECT_FALSE(system_usage_flags().indicador_multiples_ot);
}

TEST(SystemUsageFlags, AnUncountableStoreCountsAsOneIssuer) {
  // The exception must stay inside system_usage_flags(), leaving the indicator off as for a count
  // of 1.
  FakeIssuers failing(std::nullopt);
  EXPECT_FALSE(system_usage_flags(failing).indicador_multiples_ot);
}

TEST(CodeTables, OrderAndMembers) {
  EXPECT_EQ(SUPPORTED_CLAVE_REGIMEN.front(), "01");
  EXPECT_EQ(SUPPORTED_CLAVE_REGIMEN.back(), "20");
  for (std::string_view refused : {"04", "06", "08", "10"}) {
    EXPECT_THAT(SUPPORTED_CLAVE_REGIMEN, ::testing::Not(::testing::Contains(refused)));
  }
  // ElementsAre fixes content and order alike, while the regime table above is checked only at its
  // two ends and for four absent codes.
  EXPECT_THAT(RECIPIENT_ID_TYPES, ElementsAre("02", "03", "04", "05", "06", "07"));
}

TEST(CodeTables, SurchargeRates) {
  EXPECT_EQ(recargo_rate_for(21), 5.2);
  EXPECT_EQ(recargo_rate_for(10.0), 1.4);
  EXPECT_EQ(recargo_rate_for(4), 0.5);
  EXPECT_EQ(recargo_rate_for(5), std::nullopt);
  EXPECT_EQ(recargo_rate_for(0), std::nullopt);
  // The lookup allows no tolerance: 21 finds 5.2, but 21.0000001 finds nothing. An unknown rate
  // gives no value instead of 0.
  EXPECT_EQ(recargo_rate_for(21.0000001), std::nullopt);
}

class SchemaTest : public ::testing::Test {
 protected:
  XsdTypes xsd{
      qv::testing::read_file(qv::testing::fixture_dir() + "/aeat/SuministroInformacion.xsd")};
};

TEST_F(SchemaTest, EveryCodeIsOneTheSchemaAllows) {
  const auto regimes = xsd.enumerations(xsd.element_type("ClaveRegimen"));
  ASSERT_FALSE(regimes.empty());
  for (std::string_view code : SUPPORTED_CLAVE_REGIMEN) {
    EXPECT_THAT(regimes, ::testing::Contains(code)) << code;
  }

  // OPERATION_TYPES mixes codes from two schema types, so their lists are joined. Each is checked
  // for entries first, because the joined list would hide one that came back empty.
  auto operations = xsd.enumerations(xsd.element_type("CalificacionOperacion"));
  const auto exempt = xsd.enumerations(xsd.element_type("OperacionExenta"));
  ASSERT_FALSE(operations.empty());
  ASSERT_FALSE(exempt.empty());
  operations.insert(operations.end(), exempt.begin(), exempt.end());
  for (std::string_view code : OPERATION_TYPES) {
    EXPECT_THAT(operations, ::testing::Contains(code)) << code;
  }

  const auto id_types = xsd.enumerations(xsd.element_type("IDType"));
  ASSERT_FALSE(id_types.empty());
  for (std::string_view code : RECIPIENT_ID_TYPES) {
    EXPECT_THAT(id_types, ::testing::Contains(code)) << code;
  }
}

TEST_F(SchemaTest, SystemIdentificationFitsItsElements) {
  const VerifactuConfig config = build_verifactu_config();
  const std::pair<std::string, std::string> fields[] = {
      {"NombreRazon", config.producer_name},
      {"NombreSistemaInformatico", config.system_name},
      {"IdSistemaInformatico", config.system_id},
      {"Version", config.version},
      {"NumeroInstalacion", config.installation_number},
  };
  for (const auto& [element, value] : fields) {
    const auto limit = xsd.max_length(xsd.element_type(element));
    // Has to stop the test, since the next line dereferences the limit.
    ASSERT_TRUE(limit) << element;
    // size() counts bytes while the schema counts characters, so a UTF-8 "ñ" weighs 2 here and the
    // check is the stricter of the two.
    EXPECT_LE(value.size(), *limit) << element;
  }
}

}  // namespace
}  // namespace qv::config
