/*
 * Checks that what the store writes comes back unchanged through its different read paths. Tests
 * put rows in with the save and append helpers, or with raw SQL when a column must hold a value of
 * the test's choosing, then compare the JSON returned by reads by id, hash, number, status, page
 * and single terms. The richer reads build on the stored invoice_data dictionary and add row keys
 * such as id, mirrored and the previous invoice's number and date. The tests work on the store and
 * database that the fixture supplies through store(), exec() and value().
 */
#include <string>
#include <vector>

#include "models/registro_evento.h"
#include "services/store/invoice_record_pages.h"
#include "services/store/storage_test_support.h"
#include "utils/json_text.h"

namespace qv::services::testing {
namespace {

class StorageReadsTest : public StoreTest {};

TEST_F(StorageReadsTest, StoredRecordsRebuildToTheSameDictionary) {
  models::Invoice invoice = make_invoice();
  invoice.due_date = utils::DateTime{2026, 4, 5};
  invoice.description = "Línea «única»";
  const int64_t id = store().save_invoice(invoice, "RT1");
  // The round trip runs through both conversions: to_dict on saving, then from_dict on the JSON
  // read back. Comparing dumped text also catches a changed number form or a damaged accent, which
  // a check of single fields could miss.
  const json read = store().get_invoice_by_id(id);
  const models::Invoice rebuilt = models::Invoice::from_dict(read);
  EXPECT_EQ(utils::dump_json(rebuilt.to_dict()), utils::dump_json(invoice.to_dict()));
  // The read by hash must give the stored invoice_data text exactly, so it adds no row keys,
  // unlike the read by number tested below.
  EXPECT_EQ(utils::dump_json(store().get_invoice_by_hash("RT1")),
            value("SELECT invoice_data FROM invoices WHERE id = ?", {id}).get<std::string>());

  models::RegistroEvento event({.event_type = "INICIO_SIF",
                                .event_detail = json{{"clave", "valor ñ"}, {"n", 1.5}},
                                .issuer_nif = "B1",
                                .hash_value = "EV1",
                                .is_first_record = true});
  store().save_event(event);
  // The row is looked up by issuer, so "B1" must match the issuer_nif of the event saved above.
  const json row_dict = store().get_last_event_row("B1");
  const models::RegistroEvento event_back = models::RegistroEvento::from_dict(row_dict);
  EXPECT_EQ(utils::dump_json(event_back.to_dict()), utils::dump_json(event.to_dict()));
}

TEST_F(StorageReadsTest, ReadsAddTheRowKeys) {
  append({.number = "000001"}, "A1");
  append({.number = "000002"}, "A2");
  const int64_t a2 = value("SELECT id FROM invoices WHERE hash_value = 'A2'").get<int64_t>();
  // Row A2 is changed behind the store's back: annulled must come from the column, and a NULL
  // pdf_path must read as an empty string.
  exec("UPDATE invoices SET annulled = 1, pdf_path = NULL WHERE id = ?", {a2});
  const json by_number = store().get_invoice_by_number("000002", "A");
  EXPECT_EQ(by_number["id"], a2);
  EXPECT_EQ(by_number["db_id"], a2);
  // The read by number adds id and db_id but no submission status; get_invoice_with_status is the
  // one that supplies aeat_status.
  EXPECT_FALSE(by_number.contains("aeat_status"));
  EXPECT_TRUE(store().get_invoice_by_number("000002").is_null());  // series left empty

  // The previous invoice is found through previous_hash: A2 points to A1, whose row gives the
  // number A-000001 and its date in day-month-year form.
  const json full = store().get_invoice_with_status(a2);
  EXPECT_EQ(full["previous_hash"], "A1");
  EXPECT_EQ(full["previous_invoice_number"], "A-000001");
  EXPECT_EQ(full["previous_invoice_date"], "05-03-2026");
  EXPECT_EQ(full["aeat_status"], "Local");
  EXPECT_EQ(full["pdf_path"], "");
  EXPECT_TRUE(full["annulled"].get<bool>());
  EXPECT_FALSE(full["mirrored"].get<bool>());
  // The two appends get consecutive ids, so a2 - 1 is A1. As the first in the chain it has no
  // predecessor, and both fields are empty strings rather than null.
  const json first = store().get_invoice_with_status(a2 - 1);
  EXPECT_EQ(first["previous_invoice_number"], "");
  EXPECT_EQ(first["previous_invoice_date"], "");
  EXPECT_TRUE(store().get_invoice_with_status(999).is_null());
}

TEST_F(StorageReadsTest, PreviousRecordFromXmlAndDateForms) {
  const std::string xml =
      "<sf:RegistroAlta>\n<sf:Encadenamiento><sf:RegistroAnterior>\n"
      "  <sf:IDEmisorFactura>B1</sf:IDEmisorFactura>\n"
      "  <sf:NumSerieFactura>F-000009</sf:NumSerieFactura>\n"
      "  <sf:FechaExpedicionFactura>04-03-2026</sf:FechaExpedicionFactura>\n"
      "</sf:RegistroAnterior></sf:Encadenamiento>";
  EXPECT_EQ(registro_anterior_from_xml(xml).number, "F-000009");
  EXPECT_EQ(registro_anterior_from_xml(xml).date, "04-03-2026");
  EXPECT_EQ(registro_anterior_from_xml("<PrimerRegistro>S</PrimerRegistro>").number, "");
  // The fragment is not well-formed XML, yet a number comes out. The first NumSerieFactura is
  // empty and is passed over; the second yields the text up to the next "<", which is "X", with no
  // closing tag needed.
  EXPECT_EQ(registro_anterior_from_xml(
                "RegistroAnterior><NumSerieFactura></NumSerieFactura><NumSerieFactura>X<"
                "FechaExpedicionFactura>D<")
                .number,
            "X");

  struct Case {
    std::string date;  // previous record's issue_date column
    std::string shown;
  };
  // A time part is dropped and year-month-day is turned round. A date already in day-month form,
  // an impossible one such as 2026-13-45 and an empty one are shown as stored.
  const Case cases[] = {{"2026-03-05", "05-03-2026"},
                        {"2026-03-05T00:00:00", "05-03-2026"},
                        {"05-03-2026", "05-03-2026"},
                        {"2026-13-45", "2026-13-45"},
                        {"", ""}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own pair of rows, for example P1 and CP1, where the second names the
    // first in previous_hash. Distinct hashes keep the lookup from finding the row of an earlier
    // case.
    const std::string prev = "P" + std::to_string(++n);
    exec("INSERT INTO invoices (hash_value, full_invoice_number, issue_date) VALUES (?, 'N', ?)",
         {prev, c.date});
    exec("INSERT INTO invoices (hash_value, previous_hash, invoice_data) VALUES (?, ?, '{}')",
         {"C" + prev, prev});
    const int64_t id =
        value("SELECT id FROM invoices WHERE hash_value = ?", {"C" + prev}).get<int64_t>();
    EXPECT_EQ(store().get_invoice_with_status(id)["previous_invoice_date"], c.shown) << c.date;
  }
  // A previous record found nowhere: the number and date of the row's own XML.
  exec(
      "INSERT INTO invoices (hash_value, previous_hash, invoice_data, xml_content) VALUES "
      "('X1', 'GONE', '{}', ?)",
      {xml});
  const int64_t id = value("SELECT id FROM invoices WHERE hash_value = 'X1'").get<int64_t>();
  EXPECT_EQ(store().get_invoice_with_status(id)["previous_invoice_number"], "F-000009");
}

TEST_F(StorageReadsTest, ListPagesNewestFirst) {
  // Rows b and c share a timestamp, so the later insert wins the tie. Row d has no timestamp and
  // sorts last, while e is the newest but has empty invoice_data and is left out of the results.
  exec(
      "INSERT INTO invoices (hash_value, generation_timestamp, invoice_data, environment, "
      "store_id, origin_device_id) VALUES "
      "('a', '2026-01-01T00:00:00', '{}', 'e1', '', ''), "
      "('b', '2026-02-01T00:00:00', '{}', 'e1', 'S', ''), "
      "('c', '2026-02-01T00:00:00', '{}', 'e2', 'S', 'dev'), "
      "('d', NULL, '{}', 'e1', '', ''), "
      "('e', '2027-01-01T00:00:00', '', 'e1', '', '')");
  auto hashes = [](const std::vector<json>& rows) {
    std::vector<std::string> out;
    for (const json& r : rows) out.push_back(r["hash_value"]);
    return out;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(hashes(store().get_all_invoices()), (List{"c", "b", "a", "d"}));
  EXPECT_EQ(hashes(store().get_all_invoices(100, 0, "e1")), (List{"b", "a", "d"}));
  EXPECT_EQ(hashes(store().get_all_invoices(100, 0, "", "S")), (List{"c", "b"}));
  // The limit counts rows before the empty ones are dropped: the page of two holds e and c, and
  // just c is returned. A short page therefore does not prove that the list has ended.
  EXPECT_EQ(hashes(store().get_all_invoices(2, 0)), (List{"c"}));  // 'e' fills a slot
  EXPECT_TRUE(store().get_all_invoices(10, 50).empty());
  // The first row is c, whose origin_device_id is 'dev'; a non-empty origin is what makes a row
  // mirrored.
  EXPECT_TRUE(store().get_all_invoices()[0]["mirrored"].get<bool>());
}

TEST_F(StorageReadsTest, StoredValuesReadAsTheWholeRecordHoldsThem) {
  // Values of every kind a stored dictionary holds, on a mirrored, annulled row of another store.
  const std::string data =
      R"({"text": "Peña \"Uno\", S.L.\n", "escaped": "\u00e9\ud83d\ude00", "whole": 7, )"
      R"("negative": -12, "zero": -0, "big": 123456789012345678901, "real": 100.10, )"
      R"("exponent": 1.5e-7, "whole_real": 121.0, "yes": true, "no": false, "none": null, )"
      R"("map": {"name": "Cliente", "nif": "~K1"}, "list": [1, "a"], "empty": ""})";
  exec(
      "INSERT INTO invoices (hash_value, generation_timestamp, invoice_data, store_id, "
      "origin_device_id, annulled, aeat_status) VALUES ('h1', '2026-01-01T00:00:00', ?, 'S', "
      "'dev', 1, 'Correcto'), ('h2', '2026-01-02T00:00:00', '{}', '', '', 0, NULL)",
      {data});
  const std::vector<std::string> keys = {
      "text", "escaped", "whole", "negative", "zero", "big",   "real",   "exponent", "whole_real",
      "yes",  "no",      "none",  "map",      "list", "empty", "absent", "map.name"};
  std::vector<std::string> terms;
  // Each key becomes an SQL term, and the callback receives one value per term in the same order,
  // so index i of a row belongs to keys[i].
  for (const std::string& key : keys) terms.push_back(stored_value(key));
  std::vector<std::vector<json>> read;
  for_each_invoice_terms(store(), terms, [&](std::span<const json> values) {
    // A span does not own its elements, so the values are copied out before the callback returns.
    read.emplace_back(values.begin(), values.end());
  });
  ASSERT_EQ(read.size(), 2u);
  // Index 1 is h1 in both reads, because h2 has the later timestamp and is listed first.
  const json whole = store().get_all_invoices()[1];
  ASSERT_EQ(whole["hash_value"], "h1");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    const json& value = read[1][i];
    // A missing key gives a discarded value, which keeps it distinct from "none", a key that is
    // present and holds null.
    if (keys[i] == "absent") {
      EXPECT_TRUE(value.is_discarded());
    } else if (keys[i] == "map.name") {
      // The dotted key reaches into the nested map. The whole record has no top-level key of that
      // name, so the expected value is written out here.
      EXPECT_EQ(value, "Cliente");
    } else {
      // The same value of the same type, bit for bit.
      EXPECT_EQ(value.type(), whole[keys[i]].type());
      EXPECT_EQ(value.dump(), whole[keys[i]].dump());
    }
  }

  // Rows of one store, and a limit, in listing order.
  const std::vector<std::string> hash = {"json_quote(hash_value)"};
  std::vector<json> kept;
  const auto keep = [&](std::span<const json> values) { kept.push_back(values[0]); };
  // Just h1 belongs to store S, so the limit of 5 is not reached. Without a store filter, the
  // limit of 1 below gives h2, the newest row.
  for_each_invoice_terms(store(), hash, keep, {.store_id = "S", .limit = 5});
  EXPECT_EQ(kept, std::vector<json>{"h1"});
  kept.clear();
  for_each_invoice_terms(store(), hash, keep, {.limit = 1});
  EXPECT_EQ(kept, std::vector<json>{"h2"});
}

}  // namespace
}  // namespace qv::services::testing
