// Attacks on the readers of stored invoices when another program left a row's invoice_data as
// no JSON object: random sequences of every act that writes invoice rows (issues, quote
// conversions, annulments, cancellations, mirrored rows from the hub, another program's SQL, a
// second store on the same file), each followed by every reader of one invoice and every list,
// in the store and through the bridge, checked against a model read from the raw rows: a read of
// one invoice names an unreadable one, a list leaves it out with a warning and keeps every
// readable row, no answer is the JSON library's error, and no read writes.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/bridge_fixture.h"
#include "services/sales/budget_test_fixture.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/records_mode.h"
#include "services/store/storage_test_support.h"
#include "support/pulled_records.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using utils::sqlite::Connection;

const std::string LOCAL(config::LOCAL);
// Carried by the mirrored rows. Some of them are stored as accepted, yet asking for this issuer's
// last accepted invoice must answer null, because that read looks at the store's own rows alone.
constexpr const char* MIRROR_NIF = "B99999999";
constexpr const char* MIRROR_STORE = "B2";  // the store of qv::testing::pulled_record
// The status of a record the agency holds a duplicate of: the queue's status lists it.
constexpr const char* DUPLICATE = "Incorrecto:3000";
// The random acts draw from this list and read_model keeps one order for each entry, so a status
// added here is also checked by the list readers.
const std::vector<std::string> STATUSES = {"pending", "Correcto", DUPLICATE};

// The exact message expected of a read of one invoice. In the store it is compared whole after the
// prefix "unreadable: "; in the bridge's answers it is searched for inside the error text.
std::string unreadable(const std::string& number) {
  return "The stored data of invoice " + number + " does not read as an invoice";
}

// Gives an empty string for null, numbers and other kinds, so a column that another program filled
// oddly can be read without a type error.
std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// ---------------------------------------------------------------------------------------------
// Data another program may leave in a row.

struct OddForm {
  // Also the key by which form_named finds a form and by which the sequence counts that it was
  // used, so names must differ from one another.
  const char* name;
  // The column's new value; `?` is bound to `text` of the data the row last held readable.
  const char* sql;
  // Left empty when `sql` has no placeholder; make_odd then binds nothing for it.
  std::function<std::string(const std::string& readable)> text = nullptr;
};

std::function<std::string(const std::string&)> fixed(std::string text) {
  return [text = std::move(text)](const std::string&) { return text; };
}

// Objects whose fields hold values of the wrong kind, or none: readable, but no invoice's.
std::string mistyped(const std::string& readable) {
  // With exceptions turned off, bad text parses to a discarded value, which is no object, so the
  // next line starts from an empty object instead.
  json data = json::parse(readable, nullptr, false);
  if (!data.is_object()) data = json::object();
  // Each value is of a kind its field does not expect. The result is still a JSON object, so the
  // model counts the row as readable and the readers have to list it.
  data["invoice_number"] = 8;
  data["invoice_series"] = nullptr;
  data["issue_date"] = 20260314;
  data["issuer"] = json::array({1, 2});
  data["recipient"] = "nadie";
  data["items"] = json{{"a", 1}};
  data["previous_invoice_number"] = 5;
  return data.dump();
}
// Keeps the series and number and sets every other top-level field to null. Like mistyped, it
// yields an object, so the row stays readable by the model's rule.
std::string nulled(const std::string& readable) {
  json data = json::parse(readable, nullptr, false);
  if (!data.is_object()) data = json::object();
  for (auto& [key, value] : data.items()) {
    if (key != "invoice_series" && key != "invoice_number") value = nullptr;
  }
  return data.dump();
}

// The order matters for the first six: the mirrored records pick among them by index and call
// `text` with an empty argument, so these must keep a text function that ignores what it is given.
const std::vector<OddForm> ODD_FORMS = {
    {"no JSON", "?", fixed("not json {")},
    {"a list", "?", fixed("[1, 2]")},
    {"a string", "?", fixed("\"texto\"")},
    {"a number", "?", fixed("42")},
    {"the literal null", "?", fixed("null")},
    {"an empty text", "?", fixed("")},
    {"SQL NULL", "NULL"},
    {"an integer", "42"},
    {"a blob of its own text", "CAST(? AS BLOB)", [](const std::string& own) { return own; }},
    {"an empty blob", "X''"},
    {"an empty object", "?", fixed("{}")},
    {"an object of mistyped fields", "?", mistyped},
    {"an object of null fields", "?", nulled},
};

// An unknown name throws, so a misspelt form fails its test rather than leaving the row unchanged.
const OddForm& form_named(std::string_view name) {
  for (const OddForm& form : ODD_FORMS) {
    if (name == form.name) return form;
  }
  throw std::invalid_argument(std::string(name));
}

// ---------------------------------------------------------------------------------------------
// The model: each row as another program reads it.

enum class Data { object, empty, unreadable };

// The order of the tests decides the kind. SQL NULL and '' are empty; a value that is not text,
// such as a blob, is unreadable, even the empty blob X''; text is then parsed and must be an
// object. The text "[1, 2]" is valid JSON but unreadable here, and so is 42, whether the column
// holds it as a number or as text.
Data data_of(const json& column) {
  if (column.is_null() || (column.is_string() && column.get<std::string>().empty())) {
    return Data::empty;
  }
  if (!column.is_string()) return Data::unreadable;
  return json::parse(column.get<std::string>(), nullptr, false).is_object() ? Data::object
                                                                            : Data::unreadable;
}

// The nullable columns stay json, so that null or a value of another kind can be told from an
// empty text when rows are compared.
struct Row {
  int64_t id = 0;
  json data;
  Data kind = Data::empty;
  std::string number;  // full_invoice_number
  json invoice_number;
  json invoice_series;
  json issuer_nif;
  json hash;
  bool mirrored = false;
};

// The map runs in ascending id order. The check of reads by number relies on this to find the
// first matching row, and the last key gives the highest id in use.
struct Model {
  std::map<int64_t, Row> rows;
  // The ids of each list's rows in its order, readable or not.
  std::map<std::string, std::vector<int64_t>> orders;
};

// The first column of the query must be a non-null integer; the order of the result is kept.
std::vector<int64_t> ids_of(Connection& conn, const std::string& sql,
                            const utils::sqlite::Params& params = {}) {
  std::vector<int64_t> ids;
  for (const json& r : conn.execute(sql, params).rows) ids.push_back(r[0].get<int64_t>());
  return ids;
}

// Ends inside the WHERE clause, so callers can append further AND terms or an ORDER BY. The status
// is its first placeholder and has to come first among the bound values.
const std::string OWN_WITH_STATUS =
    "SELECT id FROM invoices WHERE origin_device_id = '' AND aeat_status = ?";

// Uses plain SQL and data_of instead of the store's own readers, so the expectations do not share
// the code under test.
Model read_model(Connection& conn) {
  Model model;
  for (const json& r : conn.execute("SELECT id, invoice_data, full_invoice_number, invoice_number, "
                                    "invoice_series, issuer_nif, hash_value, origin_device_id "
                                    "FROM invoices ORDER BY id")
                           .rows) {
    Row row;
    row.id = r[0].get<int64_t>();
    row.data = r[1];
    row.kind = data_of(r[1]);
    row.number = text_of(r[2]);
    row.invoice_number = r[3];
    row.invoice_series = r[4];
    row.issuer_nif = r[5];
    row.hash = r[6];
    row.mirrored = !text_of(r[7]).empty();
    model.rows[row.id] = row;
  }
  // The id settles ties between equal timestamps. Mirrored rows do tie: their timestamp ends in
  // the mirror counter modulo 10, so the first and the eleventh carry the same one.
  const std::string listing = " ORDER BY generation_timestamp DESC, id DESC";
  model.orders["all"] = ids_of(conn, "SELECT id FROM invoices" + listing);
  model.orders["all " + LOCAL] =
      ids_of(conn, "SELECT id FROM invoices WHERE environment = ?" + listing, {LOCAL});
  model.orders["store " + std::string(MIRROR_STORE)] =
      ids_of(conn, "SELECT id FROM invoices WHERE store_id = ?" + listing, {MIRROR_STORE});
  for (const std::string& status : STATUSES) {
    model.orders["status " + status] = ids_of(conn, OWN_WITH_STATUS + listing, {status});
  }
  // Newest first, so the front of this list is the row that get_last_accepted_invoice has to
  // answer for.
  model.orders["accepted"] =
      ids_of(conn, OWN_WITH_STATUS + " ORDER BY created_at DESC, id DESC", {"Correcto"});
  model.orders["pending " + LOCAL] = ids_of(
      conn, OWN_WITH_STATUS + " AND environment = ? ORDER BY " + std::string(CHAIN_ORDER) + " ASC",
      {"pending", LOCAL});
  model.orders["chain"] =
      ids_of(conn, OWN_WITH_STATUS + " ORDER BY created_at ASC, id ASC", {"pending"});
  model.orders["chain " + std::string(budget_test::ISSUER_NIF)] =
      ids_of(conn, OWN_WITH_STATUS + " AND issuer_nif = ? ORDER BY created_at ASC, id ASC",
             {"pending", budget_test::ISSUER_NIF});
  model.orders["accepted of " + std::string(budget_test::ISSUER_NIF)] =
      ids_of(conn, OWN_WITH_STATUS + " AND issuer_nif = ? ORDER BY created_at DESC, id DESC",
             {"Correcto", budget_test::ISSUER_NIF});
  return model;
}

// Every table's rows: what a read must leave as it found.
json dump_tables(Connection& conn) {
  json out = json::object();
  for (const json& t : conn.execute("SELECT name, COALESCE(sql, '') FROM sqlite_master WHERE "
                                    "type = 'table' AND name NOT LIKE 'sqlite_stat%' ORDER BY name")
                           .rows) {
    const std::string name = t[0].get<std::string>();
    // A table declared WITHOUT ROWID has no rowid column to sort by, and naming it would make the
    // query fail. For the other tables the sort gives both dumps the same row order.
    const bool rowid = t[1].get<std::string>().find("WITHOUT ROWID") == std::string::npos;
    out[name] = conn.execute("SELECT * FROM " + utils::sqlite::quote_identifier(name) +
                             (rowid ? " ORDER BY rowid" : ""))
                    .rows;
  }
  return out;
}

// Each table whose rows differ between two dumps, with its first row that differs.
std::vector<std::string> changed_tables(const json& before, const json& after) {
  std::vector<std::string> changed;
  for (const auto& [name, rows] : after.items()) {
    // A table that the first dump did not have is compared with an empty list, so one created in
    // between is reported once it holds rows.
    const json was = before.value(name, json::array());
    if (was == rows) continue;
    std::string first;
    // Runs to the longer of the two lists and takes a missing row as null, so an added or removed
    // row shows up as a difference too.
    for (size_t i = 0; i < std::max(was.size(), rows.size()); ++i) {
      const json a = i < was.size() ? was[i] : json(nullptr);
      const json b = i < rows.size() ? rows[i] : json(nullptr);
      if (a == b) continue;
      // Rows of equal width are reported by column, with the first column as the row's label:
      // [7,"a",0] against [7,"a",1] gives "row 7, column 2 0 -> 1".
      if (a.is_array() && b.is_array() && a.size() == b.size()) {
        first = "row " + a[0].dump() + ",";
        for (size_t c = 0; c < a.size(); ++c) {
          if (a[c] != b[c]) {
            first += " column " + std::to_string(c) + " " + a[c].dump().substr(0, 80) + " -> " +
                     b[c].dump().substr(0, 80);
          }
        }
      } else {
        first = a.dump().substr(0, 150) + " -> " + b.dump().substr(0, 150);
      }
      break;
    }
    changed.push_back(name + ": " + first);
  }
  return changed;
}

// ---------------------------------------------------------------------------------------------
// A read's answer, as one line.

template <class F>
std::string answer_of(F&& read) {
  // Turns each outcome into one comparable line: "null", "record 5", "record" for an object
  // without db_id, "unreadable: ..." or "threw: ...". StoredInvoiceUnreadable has a handler of its
  // own, so that a properly named row can be told from another failure.
  try {
    const json value = read();
    if (value.is_null()) return "null";
    if (!value.is_object()) return "no record: " + value.dump();
    const json id = value.value("db_id", json());
    return id.is_null() ? "record" : "record " + id.dump();
  } catch (const StoredInvoiceUnreadable& error) {
    return std::string("unreadable: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("threw: ") + error.what();
  }
}

template <class F>
std::string list_of(F&& read, std::vector<int64_t>* ids) {
  // Returns an empty string on success. A record without db_id is noted as 0, which then fails the
  // comparison with the expected ids instead of going unnoticed.
  try {
    for (const json& record : read()) ids->push_back(record.value("db_id", int64_t{0}));
    return "";
  } catch (const std::exception& error) {
    return std::string("threw: ") + error.what();
  }
}

// The text starts with the bracket, so a length above 1 means an id is already there and a space
// is due: 3 and 5 give "[3 5]".
std::string joined(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (const int64_t id : ids) out += (out.size() > 1 ? " " : "") + std::to_string(id);
  return out + "]";
}

// Holds three ways into one database file: the store of the base fixture, the bridge with its own
// storage service, and a second store. Other programs are played by separate connections. Messages
// of services.storage_service are collected in log_, where the list checks look for warnings.
class OddDataReadersFixture : public budget_test::BudgetTest {
 protected:
  void SetUp() override {
    BudgetTest::SetUp();
    hub_sync::clear_flags();
    bridge_ = api::open_bridge(nullptr, host_, window_);
    // If the bridge opened another file, its answers would be compared with a model of the wrong
    // rows. A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(bridge_->storage_service().db_path(), store_->db_path());
    other_ = std::make_unique<StorageService>(store_->db_path());
    // The sink keeps a reference to log_, not a copy. It must be off the logger before the fixture
    // is destroyed, which TearDown sees to, or later messages would be written to a stream that is
    // gone.
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log_sink_->set_pattern("%v");
    utils::get_logger("services.storage_service")->sinks().push_back(log_sink_);
    // A mode recorded by the program, so that odd newest data does not decide it.
    record_mode_change(*store_, LOCAL);
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("services.storage_service")->sinks();
    std::erase(sinks, log_sink_);
    bridge_.reset();
    other_.reset();
    hub_sync::clear_flags();
    BudgetTest::TearDown();
  }

  // Another program's statement on the file, committed at once.
  void sql(const std::string& statement, const utils::sqlite::Params& params = {}) {
    Connection conn = Connection::open(store_->db_path());
    conn.execute(statement, params);
    conn.commit();
  }
  // Another program leaves `form` in row `id`'s data (`readable`: what it last held readable),
  // and `status` as its AEAT status when one is given.
  void make_odd(int64_t id, const OddForm& form, const std::string& readable,
                const std::optional<std::string>& status = std::nullopt) {
    // Values are bound in the order their placeholders appear: the form's text, the status, then
    // the id. For "SQL NULL" with status "pending" the statement sets invoice_data = NULL,
    // aeat_status = ? and binds just the status and the id.
    utils::sqlite::Params params;
    if (form.text) params.push_back(form.text(readable));
    std::string set = std::string("invoice_data = ") + form.sql;
    if (status) {
      set += ", aeat_status = ?";
      params.push_back(*status);
    }
    params.push_back(id);
    sql("UPDATE invoices SET " + set + " WHERE id = ?", params);
  }
  Model model() const {
    return store_->with_connection([](Connection& conn) { return read_model(conn); });
  }
  json tables() const {
    return store_->with_connection([](Connection& conn) { return dump_tables(conn); });
  }
  // Empties the buffer as it reads it, so a call just before a read makes the next call return
  // that read's messages alone.
  std::string take_log() {
    std::string text = log_.str();
    log_.str("");
    return text;
  }

  models::Invoice plain(int64_t hundreds) { return budget_test::plain_invoice(hundreds); }

  // Every way the readers break the rule on the rows as they are now, read through `store`.
  std::vector<std::string> reader_faults(const StorageService& store);

  qv::api::testing::FakeHost host_;
  std::shared_ptr<qv::api::testing::FakeWindow> window_;
  std::unique_ptr<api::AppApi> bridge_;
  std::unique_ptr<StorageService> other_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
};

// Collects faults as text instead of asserting, so the caller can report a repeated one once. The
// model is read a single time at the start and serves all the checks, which holds because the
// reads between must not write.
std::vector<std::string> OddDataReadersFixture::reader_faults(const StorageService& store) {
  std::vector<std::string> faults;
  const Model m = model();
  const auto fault = [&](const std::string& what) { faults.push_back(what); };
  const auto no_library_error = [&](const std::string& reader, const std::string& text) {
    // The JSON library puts "json.exception" into the text of its errors, so finding it anywhere
    // in an answer shows that one got through to the caller.
    if (text.find("json.exception") != std::string::npos) {
      fault(reader + " answered the JSON library's error: " + text.substr(0, 300));
    }
  };
  // What a read of one row answers: its record, null (for empty data, where it reads as none),
  // or its number.
  const auto one = [&](const Row& row, bool empty_is_none) -> std::vector<std::string> {
    if (row.kind == Data::object) return {"record " + std::to_string(row.id)};
    // For a row whose data is '', a read by number may answer null, while a read by id must name
    // the invoice as unreadable.
    if (row.kind == Data::empty && empty_is_none) return {"null"};
    return {"unreadable: " + unreadable(row.number)};
  };
  const auto expect = [&](const std::string& reader, const std::string& got,
                          const std::vector<std::string>& want, const Row* row) {
    no_library_error(reader, got);
    // Any entry of `want` is accepted, but the message quotes the first, so the list must not be
    // empty. `row` may be null when no stored row is involved.
    if (std::find(want.begin(), want.end(), got) == want.end()) {
      fault(reader + " answered '" + got + "', not '" + want.front() + "'" +
            (row ? " (data " + row->data.dump().substr(0, 60) + ")" : ""));
    }
  };
  const auto object_record = [](const std::string& got) { return got.starts_with("record"); };

  int64_t last_id = 0;
  for (const auto& [id, row] : m.rows) {
    // Ids come in ascending order, so after the loop this is the highest one, and the id 1000
    // above it used below belongs to no row.
    last_id = id;
    const std::string at = "(" + std::to_string(id) + ")";
    expect("get_invoice_with_status" + at,
           answer_of([&] { return store.get_invoice_with_status(id); }), one(row, false), &row);
    expect("get_invoice_by_id" + at, answer_of([&] { return store.get_invoice_by_id(id); }),
           one(row, false), &row);
    if (row.hash.is_string()) {
      const std::string hash = row.hash.get<std::string>();
      // get_invoice_by_hash answers the stored dictionary alone, without db_id.
      std::vector<std::string> want = one(row, true);
      if (object_record(want.front())) want = {"record"};
      const std::string got = answer_of([&] {
        json record = store.get_invoice_by_hash(hash);
        // Without db_id the answer "record" would fit any invoice, so the content itself is
        // compared with the row's data. Parsing cannot fail here because the row was already
        // classed as an object.
        if (record.is_object() && row.kind == Data::object &&
            record != json::parse(row.data.get<std::string>())) {
          fault("get_invoice_by_hash(" + hash + ") answered other data than row " +
                std::to_string(id) + "'s");
        }
        return record;
      });
      expect("get_invoice_by_hash(" + hash + ")", got, want, &row);
    }
  }
  // A row that is not there.
  expect("get_invoice_with_status(missing)",
         answer_of([&] { return store.get_invoice_with_status(last_id + 1000); }), {"null"},
         nullptr);

  // By number: the first own row of that number and series (of the issuer, when one is given).
  std::set<std::string> asked;
  for (const auto& [id, row] : m.rows) {
    // Mirrored rows are left out because a read by number looks at own rows only. Rows whose
    // number or series column is not text cannot be asked for with string arguments.
    if (row.mirrored || !row.invoice_number.is_string() || !row.invoice_series.is_string()) {
      continue;
    }
    const std::string number = row.invoice_number.get<std::string>();
    const std::string series = row.invoice_series.get<std::string>();
    // Asks once for any issuer and once for the row's own. When the issuer column is not text both
    // are empty, and the set of questions already asked drops the second.
    for (const std::string& nif : {std::string(), text_of(row.issuer_nif)}) {
      if (!asked.insert(series + "|" + number + "|" + nif).second) continue;
      const Row* first = nullptr;
      // The lowest matching id wins, even if that row is unreadable and a later one is not. The
      // row that raised the question matches itself, so `first` is set by the end of the loop.
      for (const auto& [other_id, other] : m.rows) {
        if (!other.mirrored && other.invoice_number == row.invoice_number &&
            other.invoice_series == row.invoice_series &&
            (nif.empty() || other.issuer_nif == nif)) {
          first = &other;
          break;
        }
      }
      expect("get_invoice_by_number(" + number + ", " + series + ", " + nif + ")",
             answer_of([&] { return store.get_invoice_by_number(number, series, nif); }),
             one(*first, true), first);
    }
  }
  expect("get_invoice_by_number(missing)",
         answer_of([&] { return store.get_invoice_by_number("999999", "A"); }), {"null"}, nullptr);

  // The newest accepted own row, of every issuer or of one.
  for (const auto& [order, nif] :
       {std::pair<std::string, std::string>{"accepted", ""},
        {"accepted of " + std::string(budget_test::ISSUER_NIF), budget_test::ISSUER_NIF},
        {"", MIRROR_NIF}}) {
    // An empty order name stands for an issuer without own rows, where the expected answer is
    // null.
    const std::vector<int64_t> ids = order.empty() ? std::vector<int64_t>{} : m.orders.at(order);
    // If the newest accepted row is unreadable, the read has to name it; falling back to an older
    // readable one would count as a fault.
    const Row* newest = ids.empty() ? nullptr : &m.rows.at(ids.front());
    expect("get_last_accepted_invoice(" + nif + ")",
           answer_of([&] { return store.get_last_accepted_invoice(nif); }),
           newest ? one(*newest, false) : std::vector<std::string>{"null"}, newest);
  }

  // The lists: every readable row of the list's own rows, in its order; a warning for each other
  // but, where `empty_is_none`, those of empty data.
  const auto check_list = [&](const std::string& reader, const std::vector<int64_t>& scope,
                              const std::function<std::vector<json>()>& read,
                              bool empty_is_none = false) {
    // Drops what earlier reads logged, since an old warning about the same row would hide a
    // missing one.
    take_log();
    std::vector<int64_t> got;
    const std::string error = list_of(read, &got);
    const std::string log = take_log();
    no_library_error(reader, error);
    no_library_error(reader + " log", log);
    if (!error.empty()) {
      fault(reader + " " + error);
      return;
    }
    std::vector<int64_t> want;
    for (const int64_t id : scope) {
      const Row& row = m.rows.at(id);
      // Readable rows must be listed. An unreadable row needs a warning in every list, a row of
      // empty data only where `empty_is_none` is false. The closing word " skipped" in the
      // searched text keeps a warning for row 12 from passing as one for row 1.
      if (row.kind == Data::object) {
        want.push_back(id);
      } else if ((row.kind == Data::unreadable || !empty_is_none) &&
                 log.find("unreadable invoice row " + std::to_string(id) + " skipped") ==
                     std::string::npos) {
        fault(reader + " left out row " + std::to_string(id) + " (data " +
              row.data.dump().substr(0, 60) + ") without a warning");
      }
    }
    // Compares order as well as content, so a row out of place is a fault even if none is missing.
    if (got != want) fault(reader + " listed " + joined(got) + ", not " + joined(want));
  };
  const auto window = [](const std::vector<int64_t>& ids, size_t offset, size_t limit) {
    // An offset past the end gives an empty page, and the limit is cut to what remains: of 30 ids,
    // offset 28 and limit 7 give the last two.
    if (offset >= ids.size()) return std::vector<int64_t>{};
    const auto from = ids.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<int64_t>(
        from, from + static_cast<std::ptrdiff_t>(std::min(limit, ids.size() - offset)));
  };
  const std::vector<int64_t>& all = m.orders.at("all");
  // The invoice list leaves out a row without data as it always has; the queue's lists warn of
  // an own record without one.
  check_list(
      "get_all_invoices", all, [&] { return store.get_all_invoices(1000, 0); }, true);
  check_list(
      "get_all_invoices(" + LOCAL + ")", m.orders.at("all " + LOCAL),
      [&] { return store.get_all_invoices(1000, 0, LOCAL); }, true);
  check_list(
      "get_all_invoices(store " + std::string(MIRROR_STORE) + ")",
      m.orders.at("store " + std::string(MIRROR_STORE)),
      [&] { return store.get_all_invoices(1000, 0, std::nullopt, MIRROR_STORE); }, true);
  // Pages of seven: each holds the readable rows of its window.
  for (size_t offset = 0; offset < all.size(); offset += 7) {
    // The window is cut from all rows, readable or not. A page whose seven rows include two
    // unreadable ones holds five records, and the next page still starts at the eighth row.
    check_list(
        "get_all_invoices(7, " + std::to_string(offset) + ")", window(all, offset, 7),
        [&] { return store.get_all_invoices(7, static_cast<int64_t>(offset)); }, true);
  }
  for (const std::string& status : STATUSES) {
    check_list("get_invoices_by_status(" + status + ")", m.orders.at("status " + status),
               [&] { return store.get_invoices_by_status(status); });
  }
  check_list("get_pending_invoices()", m.orders.at("status pending"),
             [&] { return store.get_pending_invoices(); });
  check_list("get_pending_invoices(" + LOCAL + ")", m.orders.at("pending " + LOCAL),
             [&] { return store.get_pending_invoices(LOCAL); });
  // The expected list is empty: a pending record made by these tests must not appear under the
  // other environment.
  check_list("get_pending_invoices(production)", {},
             [&] { return store.get_pending_invoices("production"); });
  check_list("get_pending_invoice_chain()", m.orders.at("chain"),
             [&] { return store.get_pending_invoice_chain(); });
  check_list("get_pending_invoice_chain(" + std::string(budget_test::ISSUER_NIF) + ")",
             m.orders.at("chain " + std::string(budget_test::ISSUER_NIF)),
             [&] { return store.get_pending_invoice_chain(budget_test::ISSUER_NIF); });

  // The bridge: the invoice list, each invoice's detail and copy, the queue's panel.
  const auto readable_in = [&](const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    for (const int64_t id : ids) {
      if (m.rows.at(id).kind == Data::object) out.push_back(id);
    }
    return out;
  };
  // Checks the ok flag and the ids in their order. Unlike check_list it asks for no warnings, only
  // that unreadable rows are absent and the call still succeeds.
  const auto bridge_list = [&](const std::string& name, const json& args,
                               const std::vector<int64_t>& scope) {
    const json answer = bridge_->call("get_invoice_list", args);
    no_library_error(name, answer.dump());
    std::vector<int64_t> got;
    for (const json& r : answer.value("rows", json::array())) {
      got.push_back(r.value("db_id", int64_t{0}));
    }
    const std::vector<int64_t> want = readable_in(scope);
    if (answer.value("ok", false) != true || got != want) {
      fault(name + " answered " + answer.dump().substr(0, 200) + ", rows " + joined(got) +
            ", not " + joined(want));
    }
  };
  bridge_list("get_invoice_list", {nullptr, nullptr, nullptr, 1000}, all);
  // A null limit must fall back to 100 rows, so the expected ids are those of the first hundred
  // rows.
  bridge_list("get_invoice_list(default limit)", {nullptr, nullptr, nullptr, nullptr},
              window(all, 0, 100));
  bridge_list("get_invoice_list(" + LOCAL + ")", {LOCAL, nullptr, nullptr, 1000},
              m.orders.at("all " + LOCAL));
  // The lower case letter and the trailing space are deliberate input: the filter has to find the
  // rows stored under "B2" all the same.
  bridge_list("get_invoice_list(store)", {nullptr, nullptr, "b2 ", 1000},
              m.orders.at("store " + std::string(MIRROR_STORE)));
  // One invoice: a readable one detailed (a copy may be refused), an unreadable one refused by
  // its number.
  for (const auto& [id, row] : m.rows) {
    for (const char* member : {"get_invoice_detail", "clone_invoice"}) {
      const std::string name = std::string(member) + "(" + std::to_string(id) + ")";
      const json answer = bridge_->call(member, {id});
      no_library_error(name, answer.dump());
      const bool ok = answer.value("ok", false) == true;
      const bool named =
          answer.value("error", "").find(unreadable(row.number)) != std::string::npos;
      const bool copy = std::string(member) == "clone_invoice";
      // The condition splits on the row's kind. For a readable row only a failed detail is a
      // fault, as a copy may be refused. For other rows, empty data included, both calls must fail
      // and the error must name the invoice.
      if (row.kind == Data::object ? !ok && !copy : ok || !named) {
        fault(name + " of data " + row.data.dump().substr(0, 60) + " answered " +
              answer.dump().substr(0, 200));
      }
    }
  }
  const json missing = bridge_->call("get_invoice_detail", {last_id + 1000});
  if (missing != json{{"ok", false}, {"error", "not_found"}}) {
    fault("get_invoice_detail(missing) answered " + missing.dump());
  }
  const json queue = bridge_->call("get_queue_status", json::array());
  no_library_error("get_queue_status", queue.dump());
  std::vector<std::string> attention;
  for (const json& entry : queue.value("chain_attention", json::array())) {
    attention.push_back(text_of(entry.value("hash", json())));
  }
  std::vector<std::string> want_attention;
  // The panel is expected to show the readable duplicates in the order of the status list,
  // identified by their hash column.
  for (const int64_t id : readable_in(m.orders.at("status " + std::string(DUPLICATE)))) {
    want_attention.push_back(text_of(m.rows.at(id).hash));
  }
  // An unreadable row must not surface as the panel's last error either, so that field has to stay
  // empty.
  if (attention != want_attention || queue.value("last_error", "") != "") {
    fault("get_queue_status answered " + queue.dump().substr(0, 300) + ", not the " +
          std::to_string(want_attention.size()) + " readable duplicates");
  }
  return faults;
}

// ---------------------------------------------------------------------------------------------
// The state machine.

class OddDataReadersSequence : public OddDataReadersFixture,
                               public ::testing::WithParamInterface<uint32_t> {};

// Each step performs one random act, brings the derived tables up to date, takes a dump, runs all
// readers and compares the dump with a new one. An act may be refused or may throw; its answer is
// only checked for the JSON library's error.
TEST_P(OddDataReadersSequence, EveryReaderKeepsTheRuleAfterEveryStep) {
  constexpr int QUOTES = 3;
  constexpr int STEPS = 80;
  // All choices come from this one generator, so a seed repeats the same draws. Adding or removing
  // a draw anywhere shifts every later choice for that seed.
  std::mt19937 random(GetParam());
  const auto pick = [&](size_t n) { return static_cast<int64_t>(random() % n); };
  std::vector<int64_t> quotes;
  for (int q = 0; q < QUOTES; ++q) {
    quotes.push_back(store_budget(
        budget_test::budget_of({budget_test::line(1000.0)}, 0.0, "Q" + std::to_string(q))));
  }
  enum Act {
    ISSUE,
    CONVERSION,
    ANNULMENT,
    CANCELLATION,
    MIRROR,
    ODD_DATA,
    ODD_HEAD,
    RESTORE,
    STATUS,
    OTHER_ISSUE,
    OTHER_STATUS,
    OTHER_DELETE,
  };
  // Another program's data is drawn three times as often as each other act, so that every odd
  // form is reached in a sequence.
  const std::vector<Act> DRAWN = {ISSUE,    CONVERSION,  ANNULMENT,    CANCELLATION, MIRROR,
                                  ODD_DATA, ODD_DATA,    ODD_DATA,     ODD_HEAD,     RESTORE,
                                  STATUS,   OTHER_ISSUE, OTHER_STATUS, OTHER_DELETE};
  // The data each row held when last readable, which another program may put back.
  std::map<int64_t, std::string> readable_data;
  // Forms are taken in turn, not at random, and ODD_DATA and ODD_HEAD share the counter. Thirteen
  // such steps therefore reach all thirteen forms.
  size_t next_form = 0;
  int mirrors = 0;
  int other_issues = 0;
  std::string mirror_head;
  std::map<std::string, int> done;
  std::set<std::string> reported;
  int unreadable_listed = 0;
  for (int s = 0; s < STEPS; ++s) {
    Model before = model();
    // Remembers the text before the act runs, so it is still at hand after the act has overwritten
    // it. An entry stays when its row turns odd, which is what lets RESTORE put the data back.
    for (const auto& [id, row] : before.rows) {
      if (row.kind == Data::object) readable_data[id] = row.data.get<std::string>();
    }
    std::vector<int64_t> ids;
    std::vector<int64_t> own;
    for (const auto& [id, row] : before.rows) {
      ids.push_back(id);
      if (!row.mirrored) own.push_back(id);
    }
    // The first steps only issue invoices until three own rows exist. This also keeps the draws
    // from `own` and `ids` below from taking a remainder by zero, and it applies again if
    // deletions bring the count under three.
    const Act kind = own.size() < 3 ? ISSUE : DRAWN[pick(DRAWN.size())];
    std::string act;
    std::string answer;
    try {
      switch (kind) {
        case ISSUE: {
          act = "issue";
          models::Invoice invoice = plain(1 + pick(8));
          answer =
              invoices_->create_invoice(invoice, models::SystemInfo{}, "es", false, false, false)
                  .message;
          break;
        }
        case CONVERSION: {
          const char* modes[] = {"initial", "final", "full"};
          // The mode is read back from the label with substr(11), the length of "conversion "
          // including its space; a change of that prefix must change the number too.
          act = std::string("conversion ") + modes[pick(3)];
          answer = service_
                       ->convert_to_invoice(quotes[pick(QUOTES)], act.substr(11), "F1",
                                            20.0 + static_cast<double>(pick(60)), std::nullopt,
                                            budget_test::spanish_issuer())
                       .message;
          break;
        }
        case ANNULMENT:
          act = "annulment";
          answer = invoices_->annul_invoice(own[pick(own.size())], models::SystemInfo{}).dump();
          break;
        case CANCELLATION:
          act = "cancellation";
          answer =
              invoices_->create_rectificative(own[pick(own.size())], "R1", models::SystemInfo{})
                  .dump();
          break;
        case MIRROR: {
          // A record of another store of the hub, its data readable or not.
          act = "mirror";
          const std::string n = std::to_string(++mirrors);
          const std::string hash = "mirror-hash-" + n;
          // Limited to the first six forms, whose text ignores its argument. The later forms are
          // SQL expressions or depend on earlier data, which a record arriving from the hub does
          // not have.
          const OddForm& form = ODD_FORMS[pick(6)];  // the forms of text
          const json data =
              pick(2) == 0
                  ? json(json{
                        {"invoice_series", "M"}, {"invoice_number", n}, {"items", json::array()}}
                             .dump())
                  : json(form.text(""));
          const json page = store_->apply_remote_batch({qv::testing::pulled_record(
              "invoices", "mirror-" + n,
              {{"invoice_series", "M"},
               {"invoice_number", n},
               {"full_invoice_number", "M-" + n},
               {"invoice_type", "F1"},
               {"issuer_nif", MIRROR_NIF},
               {"issue_date", "2026-03-14"},
               {"hash_value", hash},
               {"previous_hash", mirror_head},
               {"environment", LOCAL},
               {"generation_timestamp", "2026-03-14T10:00:0" + std::to_string(mirrors % 10)},
               {"aeat_status", STATUSES[pick(STATUSES.size())]},
               {"invoice_data", data}})});
          answer = page.dump();
          // The chain of mirrored records moves on only if this one was applied, so the next
          // previous_hash refers to a record that was stored.
          if (page.value("applied", 0) == 1) mirror_head = hash;
          break;
        }
        case ODD_DATA:
        case ODD_HEAD: {
          // Another program's SQL on a row, or on the newest record of the chain.
          const OddForm& form = ODD_FORMS[next_form++ % ODD_FORMS.size()];
          // Any row may be hit, mirrored ones included. The draw is made for ODD_HEAD too, where
          // its result is then replaced by the newest own record.
          int64_t target = ids[pick(ids.size())];
          if (kind == ODD_HEAD) {
            Connection conn = Connection::open(store_->db_path());
            target = conn.query_value(
                             "SELECT id FROM invoices WHERE origin_device_id = '' "
                             "ORDER BY " +
                             std::string(CHAIN_ORDER) + " DESC LIMIT 1")
                         .get<int64_t>();
          }
          act = std::string(kind == ODD_HEAD ? "odd head: " : "odd data: ") + form.name;
          // A mirrored record that arrived odd has no earlier readable text, so "{}" takes its
          // place.
          const auto kept = readable_data.find(target);
          // Draws 0 to 3: 0 leaves the status as it is, and 1 to 3 choose the entry at index 0 to
          // 2 of STATUSES.
          const int64_t status = pick(STATUSES.size() + 1);
          make_odd(target, form, kept == readable_data.end() ? "{}" : kept->second,
                   status == 0 ? std::nullopt : std::optional(STATUSES[status - 1]));
          break;
        }
        case RESTORE: {
          act = "data put back";
          std::vector<int64_t> odd;
          for (const auto& [id, row] : before.rows) {
            if (row.kind != Data::object && readable_data.contains(id)) odd.push_back(id);
          }
          // With nothing to put back, this goes straight to the next step: the act is not counted
          // and no readers run.
          if (odd.empty()) continue;
          const int64_t target = odd[pick(odd.size())];
          sql("UPDATE invoices SET invoice_data = ? WHERE id = ?",
              {readable_data.at(target), target});
          break;
        }
        case STATUS:
          act = "status";
          sql("UPDATE invoices SET aeat_status = ? WHERE id = ?",
              {STATUSES[pick(STATUSES.size())], own[pick(own.size())]});
          break;
        case OTHER_ISSUE: {
          // A record of the same issuer stored through a second store on the file.
          act = "second store: issue";
          models::Invoice record = testing::make_invoice({.series = "S",
                                                          .number = std::to_string(++other_issues),
                                                          .issuer_nif = budget_test::ISSUER_NIF});
          record.environment = LOCAL;
          // Taken from the second store right before saving, so the new record links to the head
          // as the file has it now, whatever the first store did in the steps before.
          const auto head = other_->get_last_invoice_hash(budget_test::ISSUER_NIF, LOCAL);
          answer = std::to_string(other_->save_invoice(
              record, "other-hash-" + std::to_string(other_issues), head.hash_value));
          break;
        }
        case OTHER_STATUS:
          act = "second store: status";
          answer =
              other_->update_aeat_status(own[pick(own.size())], STATUSES[pick(STATUSES.size())])
                  ? "changed"
                  : "unchanged";
          break;
        case OTHER_DELETE: {
          act = "second store: delete the head";
          Connection conn = Connection::open(store_->db_path());
          const json head =
              conn.query_value("SELECT id FROM invoices WHERE origin_device_id = '' ORDER BY " +
                               std::string(CHAIN_ORDER) + " DESC LIMIT 1");
          answer = other_->delete_invoice_by_id(head.get<int64_t>()) ? "deleted" : "kept";
          break;
        }
      }
    } catch (const std::exception& error) {
      // A thrown error is kept as the act's answer, so the check below can look through its text
      // as well and the sequence goes on.
      answer = std::string("threw ") + error.what();
    }
    ++done[act];
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", step " + std::to_string(s) + ": " + act +
                 " answered " + answer.substr(0, 200));
    // An act that reads an unreadable invoice names it: never the JSON library's error.
    EXPECT_EQ(answer.find("json.exception"), std::string::npos) << answer;

    // The counts of the queue and the reference keys of the rows another program changed are
    // kept up by their readers: brought up to date first, so that what follows must leave
    // every table as it is.
    store_->get_pending_count();
    store_->with_connection([](Connection& conn) { reference_keys::fill(conn); });
    // Taken after the upkeep above and before the first read. Taken any earlier, it would show the
    // upkeep's own writes as changes made by a read.
    const json state = tables();
    // Either store may do the reading, so a write made through one must also be seen correctly
    // through the other. The bridge is read in both cases.
    const StorageService& reader = pick(2) == 0 ? *store_ : *other_;
    for (const std::string& fault : reader_faults(reader)) {
      // The readers run after every step, and one lasting fault would otherwise be added up to 80
      // times.
      if (reported.insert(fault).second) ADD_FAILURE() << fault;
    }
    for (const std::string& change : changed_tables(state, tables())) {
      ADD_FAILURE() << "a read changed " << change;
    }
    const Model after = model();
    // Counts every row that is not a JSON object, empty data included, so the final check proves
    // that the readers had odd rows in front of them.
    for (const auto& [id, row] : after.rows) unreadable_listed += row.kind != Data::object;
  }
  // The sequence took each act and left rows no reader can read.
  for (const char* act : {"issue", "annulment", "cancellation", "mirror", "status",
                          "second store: issue", "second store: status"}) {
    // Guards against a sequence that passes because an act was not drawn. Putting data back and
    // deleting the head are not demanded here.
    EXPECT_GT(done[act], 0) << act;
  }
  EXPECT_GT(done["conversion initial"] + done["conversion final"] + done["conversion full"], 0);
  for (const OddForm& form : ODD_FORMS) {
    EXPECT_GT(
        done[std::string("odd data: ") + form.name] + done[std::string("odd head: ") + form.name],
        0)
        << form.name;
  }
  EXPECT_GT(unreadable_listed, 0);
}

// The coverage checks at the end of the sequence depend on these seeds. Another seed, step count
// or list of drawn acts may leave a form or an act out and fail them without any reader being
// wrong.
INSTANTIATE_TEST_SUITE_P(OddDataReadersSeeds, OddDataReadersSequence,
                         ::testing::Values(11u, 2027u, 90001u));

// ---------------------------------------------------------------------------------------------
// One odd row at a time.

class OddDataReadersRows : public OddDataReadersFixture {
 protected:
  // An issued invoice, the only accepted one, whose data another program made `form`, and a
  // newer readable one; the first's row.
  Row odd_invoice(const OddForm& form, const std::string& status) {
    // Failures are noted with EXPECT because this method returns a value, and the fatal assertions
    // of GoogleTest can only be used in functions returning void.
    models::Invoice invoice = plain(1);
    EXPECT_TRUE(invoices_->create_invoice(invoice, models::SystemInfo{}, "es", false, false, false)
                    .success);
    models::Invoice newer = plain(2);
    EXPECT_TRUE(
        invoices_->create_invoice(newer, models::SystemInfo{}, "es", false, false, false).success);
    const int64_t id = invoice.db_id.value_or(0);
    // Clears the status of all rows, the newer invoice and those of earlier rounds on the same
    // database included. After the next line the odd row alone has the status asked for, which
    // makes it the last accepted one or the only pending one.
    sql("UPDATE invoices SET aeat_status = 'Local'");
    make_odd(id, form, model().rows.at(id).data.get<std::string>(), status);
    return model().rows.at(id);
  }
};

// By number, by hash and as the last accepted, a row of blob data is named, not read as none.
TEST_F(OddDataReadersRows, AReadOfOneRowWhoseDataIsABlobNamesIt) {
  for (const char* name : {"a blob of its own text", "an empty blob"}) {
    SCOPED_TRACE(name);
    const Row row = odd_invoice(form_named(name), "Correcto");
    const std::string number = text_of(row.invoice_number);
    const std::string series = text_of(row.invoice_series);
    const std::string hash = text_of(row.hash);
    const std::pair<const char*, std::function<json()>> reads[] = {
        {"get_invoice_with_status", [&] { return store_->get_invoice_with_status(row.id); }},
        {"get_invoice_by_number", [&] { return store_->get_invoice_by_number(number, series); }},
        {"get_invoice_by_hash", [&] { return store_->get_invoice_by_hash(hash); }},
        {"get_last_accepted_invoice", [&] { return store_->get_last_accepted_invoice(); }},
    };
    for (const auto& [reader, read] : reads) {
      // All four reads must give the same message. For the last accepted invoice this also shows
      // that the newer readable row, whose status is 'Local', was not answered in its place.
      EXPECT_EQ(answer_of(read), "unreadable: " + unreadable(row.number)) << reader;
    }
  }
}

// A list warns of every row it leaves out; the invoice list leaves out a row without data
// silently, as it always has.
TEST_F(OddDataReadersRows, AListWarnsOfEveryRowItLeavesOut) {
  for (const char* name :
       {"no JSON", "SQL NULL", "an empty text", "a blob of its own text", "an empty blob"}) {
    SCOPED_TRACE(name);
    const Row row = odd_invoice(form_named(name), "pending");
    // True for "SQL NULL" and "an empty text". "an empty blob" does not count as missing data, so
    // a warning about it is required from every list.
    const bool no_data = row.kind == Data::empty;
    const std::pair<const char*, std::function<std::vector<json>()>> lists[] = {
        {"get_all_invoices", [&] { return store_->get_all_invoices(); }},
        {"get_invoices_by_status", [&] { return store_->get_invoices_by_status("pending"); }},
        {"get_pending_invoices", [&] { return store_->get_pending_invoices(); }},
        {"get_pending_invoices of the mode", [&] { return store_->get_pending_invoices(LOCAL); }},
        {"get_pending_invoice_chain", [&] { return store_->get_pending_invoice_chain(); }},
    };
    for (const auto& [reader, read] : lists) {
      take_log();
      std::vector<int64_t> ids;
      EXPECT_EQ(list_of(read, &ids), "") << reader;
      EXPECT_EQ(std::count(ids.begin(), ids.end(), row.id), 0) << reader;
      const bool warned = take_log().find("unreadable invoice row " + std::to_string(row.id) +
                                          " skipped") != std::string::npos;
      // The expected value is false in one case only: get_all_invoices with a row of no data. For
      // "SQL NULL", get_pending_invoices must warn while get_all_invoices must stay silent.
      EXPECT_EQ(warned, !no_data || std::string(reader) != "get_all_invoices") << reader;
    }
  }
}

// The queue's panel lists a record whose series or number is no text, without the JSON library's
// error.
TEST_F(OddDataReadersRows, TheQueuePanelListsARecordWhoseNumberIsNoText) {
  const std::pair<const char*, json> cases[] = {
      {"invoice_number", 8}, {"invoice_series", nullptr}, {"invoice_series", json::array({1})}};
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(std::string(key) + " " + value.dump());
    // The form is built on the spot from the invoice's own data with one field replaced. The
    // lambda refers to the loop's key and value, so it must not be used after this round.
    const OddForm form = {"a field of another kind", "?", [&](const std::string& readable) {
                            json data = json::parse(readable);
                            data[key] = value;
                            return data.dump();
                          }};
    const Row row = odd_invoice(form, DUPLICATE);
    const json panel = bridge_->call("get_queue_status", json::array());
    EXPECT_EQ(panel.dump().find("json.exception"), std::string::npos) << panel.dump();
    EXPECT_EQ(panel.value("last_error", ""), "");
    std::vector<json> hashes;
    for (const json& entry : panel.value("chain_attention", json::array())) {
      hashes.push_back(entry.value("hash", json()));
    }
    // Exactly one entry is expected, since no other row has the duplicate status. Comparing hashes
    // avoids the number and series, the fields that are odd here.
    EXPECT_EQ(hashes, std::vector<json>{row.hash});
    // Resets the duplicate before the next round issues its invoices, which happens before
    // odd_invoice clears the statuses itself.
    sql("UPDATE invoices SET aeat_status = 'Local'");
  }
}

}  // namespace
}  // namespace qv::services
