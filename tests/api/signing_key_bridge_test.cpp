// The page's roads that chain a local record while the issuer's own key cannot sign: an issue, a
// corrective invoice and a cancellation record are each refused with the reason and the way out,
// and change nothing in the store; with the key back each goes through.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "api/sales_notes_bridge.h"
#include "config/secure_config.h"
#include "services/signing/own_key_service.h"

namespace qv::api {
namespace {

// The refusal text checked below spells this number out, so the two must change together.
constexpr const char* ISSUER_NIF = "B12345674";

// Names a series but no number, which lets the test issue the same payload repeatedly.
json payload() {
  return {{"invoice_series", "A"},
          {"issuer", {{"name", "Emisora S.L."}, {"nif", ISSUER_NIF}, {"address", "Calle Mayor 1"}}},
          {"recipient", {{"name", "Cliente S.L."}, {"nif", "P2807900B"}, {"address", "Plaza 1"}}},
          {"items", {{{"description", "Servicio"}, {"quantity", 2}, {"unit_price", 10}}}}};
}

class SigningKeyBridge : public NotesBridge {
 protected:
  // The sqlite3 shell's .dump writes schema and rows as SQL text, so comparing two dumps covers
  // more than the invoices table.
  static std::string dump() { return sql(".dump"); }
};

TEST_F(SigningKeyBridge, EveryRoadThatChainsARecordRefusesAKeyThatCannotSign) {
  const services::own_key_service::OwnKeyEntry key =
      services::own_key_service::create(ISSUER_NIF, "Emisora", "ESP", &api->secure_config());
  const std::string own_bytes = qv::testing::read_file(key.path);
  struct Act {
    const char* name;
    // Takes the id of an invoice already issued; create_invoice ignores it.
    std::function<json(int64_t original)> run;
  };
  const Act acts[] = {
      {"create_invoice", [&](int64_t) { return call("create_invoice", {payload()}); }},
      {"cancel_invoice", [&](int64_t original) { return call("cancel_invoice", {original}); }},
      {"annul_invoice", [&](int64_t original) { return call("annul_invoice", {original}); }},
  };
  for (const Act& act : acts) {
    // Each round needs an original of its own, since the previous act may have cancelled or
    // annulled the last one. It also shows that the key signs before it is spoiled.
    const json first = call("create_invoice", {payload()});
    ASSERT_EQ(first["ok"], true) << act.name << ": " << first;
    const int64_t original = first["invoice_id"];
    qv::testing::write_file(key.path, "another key's bytes");
    // Taken after the original is issued, so a difference can come only from the refused act.
    const std::string before = dump();
    const json refused = act.run(original);
    EXPECT_EQ(refused["ok"], false) << act.name << ": " << refused;
    // Searches the whole serialized answer, whichever field carries the message.
    EXPECT_NE(refused.dump().find("The signing key of issuer B12345674"), std::string::npos)
        << act.name << ": " << refused;
    EXPECT_NE(refused.dump().find("import the key's backup again or replace the key"),
              std::string::npos)
        << act.name << ": " << refused;
    EXPECT_EQ(dump(), before) << act.name;

    // The same bridge carries on without a restart, so the restored file has to be picked up by
    // the next call.
    qv::testing::write_file(key.path, own_bytes);
    // Repeats the act on the same original, which the refusal must have left open to it.
    const json again = act.run(original);
    EXPECT_EQ(again["ok"], true) << act.name << ": " << again;
    // NULL needs its own test: instr of NULL is NULL, not 0, and such a row would go uncounted.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM invoices WHERE signed_xml IS NULL OR "
                  "instr(signed_xml, '<ds:Signature') = 0"),
              "0")
        << act.name;
  }
}

}  // namespace
}  // namespace qv::api
