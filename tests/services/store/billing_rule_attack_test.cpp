// Attacks on the billing rule and on the issued record's transaction: random sequences of every
// act that writes what an invoice or a quote bills (issues, conversions, rectificatives of either
// sign, cancellations, annulments), with stored invoice data made odd on the way, the chain's
// head and a deposit invoice among it, checked after each step against a model read from the
// stored rows and against the links of the chains; the records' mode of issuers abroad and in
// Spain with odd data; and the transaction of save_invoice refused halfway, its connection's
// temporary store, and a writer killed in the middle of an annulment's commit.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/sales/budget_test_fixture.h"
#include "services/store/billing_rule.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/records_mode.h"
#include "services/store/storage_test_support.h"
#include "support/kill_on_file_event.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

const std::string LOCAL(config::LOCAL);

// ---------------------------------------------------------------------------------------------
// The model: what each stored invoice bills, read from its row alone.

struct ModelRow {
  int64_t id = 0;
  std::string type;
  std::string number;
  bool annulled = false;
  int64_t own = 0;            // cents its stored data bills
  std::optional<int64_t> up;  // the invoice it corrects
};

struct Model {
  std::map<int64_t, ModelRow> rows;
  std::map<int64_t, std::vector<int64_t>> children;
  struct Quote {
    std::vector<int64_t> links;
    std::optional<int64_t> ceiling;  // cents
  };
  std::map<int64_t, Quote> quotes;

  void descendants(int64_t id, std::vector<int64_t>& out) const {
    const auto found = children.find(id);
    if (found == children.end()) return;
    for (const int64_t child : found->second) {
      out.push_back(child);
      descendants(child, out);
    }
  }
  // The invoice with every rectificative below it, each counted while it stands.
  int64_t chain(int64_t id) const {
    const auto found = rows.find(id);
    if (found == rows.end()) return 0;
    std::vector<int64_t> below;
    descendants(id, below);
    int64_t sum = found->second.annulled ? 0 : found->second.own;
    for (const int64_t one : below) sum += rows.at(one).annulled ? 0 : rows.at(one).own;
    return sum;
  }
  bool standing_below(int64_t id) const {
    std::vector<int64_t> below;
    descendants(id, below);
    for (const int64_t one : below) {
      if (!rows.at(one).annulled) return true;
    }
    return false;
  }
  int64_t quote_billed(const std::vector<int64_t>& links) const {
    int64_t sum = 0;
    for (const int64_t id : std::set<int64_t>(links.begin(), links.end())) sum += chain(id);
    return sum;
  }
};

std::optional<int64_t> cents_of_text(const json& value) {
  if (value.is_number()) return std::llround(value.get<double>() * 100);
  if (!value.is_string()) return std::nullopt;
  return std::llround(std::stod(value.get<std::string>()) * 100);
}

// Odd data bills nothing: no JSON, a JSON value that is no object, an object without lines.
int64_t own_cents(const json& data_column, const json& total_amount) {
  if (!data_column.is_string()) return 0;
  const json data = json::parse(data_column.get<std::string>(), nullptr, false);
  if (data.is_discarded() || !data.is_object() || !data.contains("items")) return 0;
  return cents_of_text(total_amount).value_or(0);
}

std::string full_number(const std::string& series, const std::string& number) {
  if (series.empty()) return number;
  if (number.empty()) return series;
  return series + "-" + number;
}

Model read_model(Connection& conn) {
  Model model;
  std::map<std::string, int64_t> by_number;  // the first stored under each number
  std::map<int64_t, std::string> corrects;
  for (const json& r :
       conn.execute("SELECT id, invoice_type, full_invoice_number, annulled, invoice_data, "
                    "total_amount FROM invoices WHERE invoice_type != 'ANUL' ORDER BY id")
           .rows) {
    ModelRow row;
    row.id = r[0].get<int64_t>();
    row.type = r[1].get<std::string>();
    row.number = r[2].get<std::string>();
    row.annulled = r[3].is_number() && r[3].get<int64_t>() != 0;
    row.own = own_cents(r[4], r[5]);
    by_number.try_emplace(row.number, row.id);
    if (row.type.starts_with("R")) {
      const json data = json::parse(r[4].get<std::string>());
      corrects[row.id] = full_number(data.value("original_invoice_series", ""),
                                     data.value("original_invoice_number", ""));
    }
    model.rows[row.id] = row;
  }
  for (const auto& [id, number] : corrects) {
    const auto up = by_number.find(number);
    if (up == by_number.end() || up->second == id) continue;
    model.rows[id].up = up->second;
    model.children[up->second].push_back(id);
  }
  for (const json& r :
       conn.execute("SELECT id, initial_invoice_id, final_invoice_id, billing_ceiling FROM budgets")
           .rows) {
    Model::Quote quote;
    for (const int at : {1, 2}) {
      if (r[at].is_number_integer()) quote.links.push_back(r[at].get<int64_t>());
    }
    quote.ceiling = cents_of_text(r[3]);
    model.quotes[r[0].get<int64_t>()] = quote;
  }
  return model;
}

// What a refused act must leave as it was.
json dump(Connection& conn) {
  json out = json::object();
  out["invoices"] = conn.execute(
                            "SELECT id, full_invoice_number, invoice_type, annulled, aeat_status, "
                            "invoice_data, total_amount, hash_value, previous_hash, environment "
                            "FROM invoices ORDER BY id")
                        .rows;
  out["budgets"] = conn.execute("SELECT * FROM budgets ORDER BY id").rows;
  return out;
}

// Every way the rule is broken between two readings, by the act the step took.
std::vector<std::string> broken(const Model& before, const Model& after, bool act) {
  std::vector<std::string> found;
  for (const auto& [id, row] : after.rows) {
    if (after.children.contains(id)) {
      const int64_t now = after.chain(id);
      const bool positive = row.own >= 0;
      const bool past = positive ? now < 0 : now > 0;
      const bool existed = before.rows.contains(id);
      const int64_t was = existed ? before.chain(id) : 0;
      const bool further = !existed || (positive ? now < was : now > was);
      if (act && past && further) {
        found.push_back("invoice " + row.number + " bills " + std::to_string(now) +
                        " cents with its rectificatives, was " + std::to_string(was));
      }
    }
    const auto old = before.rows.find(id);
    if (old != before.rows.end() && !old->second.annulled && row.annulled &&
        before.standing_below(id)) {
      found.push_back("invoice " + row.number + " annulled with standing rectificatives");
    }
  }
  for (const auto& [id, quote] : after.quotes) {
    if (!act || !quote.ceiling) continue;
    const int64_t now = after.quote_billed(quote.links);
    const int64_t was = before.quote_billed(quote.links);
    if (now > *quote.ceiling && now > was) {
      found.push_back("quote " + std::to_string(id) + " bills " + std::to_string(now) +
                      " over its ceiling " + std::to_string(*quote.ceiling) + ", was " +
                      std::to_string(was));
    }
  }
  return found;
}

// Odd forms of a stored invoice's data where the rule reads totals: those that are no JSON
// object, and an object without the invoice's fields.
const std::vector<std::string> NOT_OBJECTS = {"not json {", "[1, 2]", "\"texto\"", "42", "null"};
const std::vector<std::string> ODD_DATA = [] {
  std::vector<std::string> all = NOT_OBJECTS;
  all.push_back("{}");
  return all;
}();

std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A stored date or date-time as a record names it: DD-MM-YYYY.
std::string record_date(const json& stored) {
  const std::string iso = text_of(stored).substr(0, 10);
  if (iso.size() != 10) return iso;
  return iso.substr(8, 2) + "-" + iso.substr(5, 2) + "-" + iso.substr(0, 4);
}

// The text of the element `name` inside a record XML's RegistroAnterior: empty for an empty
// element, none without the block.
std::optional<std::string> previous_record_field(const std::string& xml, const std::string& name) {
  const size_t start = xml.find("RegistroAnterior>");
  if (start == std::string::npos) return std::nullopt;
  const size_t end = xml.find("RegistroAnterior>", start + 1);
  const std::string block = xml.substr(start, end == std::string::npos ? end : end - start);
  const size_t at = block.find(":" + name + ">");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return block.substr(from, block.find('<', from) - from);
}

// Every way the stored chains are broken, whatever data was made odd: per issuer and
// environment, in the store's chain order, each record carries the fingerprint of the one before
// it ("" for the first) and its record XML names that one by issuer, number and date; every
// record is the issuer's; a cancellation names an annulled invoice by its number and date.
std::vector<std::string> chain_breaks(Connection& conn) {
  std::vector<std::string> found;
  std::map<std::pair<std::string, std::string>, json> last;
  for (const json& r : conn.execute("SELECT full_invoice_number, issuer_nif, environment, "
                                    "hash_value, previous_hash, issue_date, xml_content FROM "
                                    "invoices WHERE origin_device_id = '' ORDER BY " +
                                    std::string(CHAIN_ORDER))
                           .rows) {
    const std::string number = text_of(r[0]);
    const std::string nif = text_of(r[1]);
    const std::string xml = text_of(r[6]);
    if (nif != budget_test::ISSUER_NIF) {
      found.push_back("record " + number + " is of the issuer '" + nif + "'");
    }
    json& before = last[{nif, text_of(r[2])}];
    const std::string previous = before.is_null() ? "" : text_of(before[3]);
    if (text_of(r[4]) != previous) {
      found.push_back("record " + number + " chains to '" + text_of(r[4]) + "', not '" + previous +
                      "'");
    }
    if (before.is_null()) {
      if (xml.find("PrimerRegistro>S<") == std::string::npos) {
        found.push_back("record " + number + " is the first but its XML does not say so");
      }
    } else {
      const std::pair<const char*, std::string> named[] = {
          {"IDEmisorFactura", nif},
          {"NumSerieFactura", text_of(before[0])},
          {"FechaExpedicionFactura", record_date(before[5])}};
      for (const auto& [field, want] : named) {
        const std::string got = previous_record_field(xml, field).value_or("(no block)");
        if (got != want) {
          found.push_back("record " + number + " names " + field + " '" + got +
                          "' of the one before, not '" + want + "'");
        }
      }
    }
    before = r;
  }
  for (const json& r : conn.execute("SELECT a.full_invoice_number, a.issue_date, i.issue_date, "
                                    "i.annulled FROM invoices a LEFT JOIN invoices i ON "
                                    "i.issuer_nif = a.issuer_nif AND i.full_invoice_number = "
                                    "a.full_invoice_number AND i.invoice_type != 'ANUL' AND "
                                    "i.origin_device_id = '' WHERE a.invoice_type = 'ANUL'")
                           .rows) {
    const std::string number = text_of(r[0]);
    if (r[3].is_null()) {
      found.push_back("a cancellation names '" + number + "', no stored invoice");
    } else if (r[3] != 1) {
      found.push_back("a cancellation names " + number + ", which stands");
    } else if (record_date(r[1]) != record_date(r[2])) {
      found.push_back("the cancellation of " + number + " is dated " + record_date(r[1]) +
                      ", the invoice " + record_date(r[2]));
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// The state machine.

class BillingRuleAttackServices : public budget_test::BudgetTest {
 protected:
  models::Invoice plain(const std::string& series, int64_t hundreds) {
    return budget_test::plain_invoice(hundreds, series);
  }
  json read_state(Model* model) {
    return store_->with_connection([&](Connection& conn) {
      *model = read_model(conn);
      return dump(conn);
    });
  }
  json temp_store() {
    return store_->with_connection(
        [](Connection& conn) { return conn.query_value("PRAGMA temp_store"); });
  }
  std::vector<std::string> breaks() {
    return store_->with_connection([](Connection& conn) { return chain_breaks(conn); });
  }
  CreateInvoiceResult store_plain(models::Invoice& invoice) {
    return invoices_->create_invoice(invoice, models::SystemInfo{}, "es", false, false, false);
  }
  void set_data(int64_t id, const json& data) {
    store_->with_connection([&](Connection& conn) {
      conn.execute("UPDATE invoices SET invoice_data = ? WHERE id = ?", {data, id});
    });
  }
};

std::string unreadable(const std::string& number) {
  return "The stored data of invoice " + number + " does not read as an invoice";
}

class BillingRuleAttackSequence : public BillingRuleAttackServices,
                                  public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BillingRuleAttackSequence, EveryStepKeepsTheRule) {
  constexpr int QUOTES = 3;
  constexpr int STEPS = 90;
  std::mt19937 random(GetParam());
  const auto pick = [&](size_t n) { return static_cast<int64_t>(random() % n); };
  // A mode recorded by the program, so that odd newest data does not decide it.
  record_mode_change(*store_, LOCAL);
  std::vector<int64_t> budgets;
  for (int q = 0; q < QUOTES; ++q) {
    // 1000.00 at 21 %: 1210.00.
    budgets.push_back(store_budget(
        budget_test::budget_of({budget_test::line(1000.0)}, 0.0, "Q" + std::to_string(q))));
  }
  const json default_temp_store = temp_store();
  std::vector<int64_t> issued;
  // Invoices whose data was made an object without some of the invoice's fields.
  std::set<int64_t> odd_objects;
  // Kinds below DRAWN are drawn, the last of them ODD_DEPOSIT; those from DRAWN on are set up by
  // a step for the next one, on what it made odd.
  enum : int64_t {
    ODD_DEPOSIT = 14,
    DRAWN,
    ISSUE_AFTER_ODD_HEAD = DRAWN,
    ANNUL_ODD,
    FINAL_OVER_ODD_DEPOSIT
  };
  struct FollowUp {
    int64_t kind = 0;
    int64_t target = 0;
    std::string number;
  };
  std::optional<FollowUp> follow_up;
  const auto make_odd = [&](int64_t target, const std::string& odd) {
    store_->with_connection([&](Connection& conn) {
      conn.execute("UPDATE invoices SET invoice_data = ? WHERE id = ?", {odd, target});
      reference_keys::fill(conn, target);
    });
    if (json::parse(odd, nullptr, false).is_object()) {
      odd_objects.insert(target);
    } else {
      odd_objects.erase(target);
    }
  };
  std::map<std::string, int> done;
  std::map<std::string, int> refused;
  std::set<std::string> chain_faults;
  Model before;
  json state = read_state(&before);
  for (int s = 0; s < STEPS; ++s) {
    std::string act;
    bool ok = false;
    std::string why;
    // All the act answered, or what it threw.
    std::string answer;
    const std::optional<FollowUp> next = std::exchange(follow_up, std::nullopt);
    const int64_t kind = next ? next->kind : issued.empty() ? pick(2) : pick(DRAWN);
    const auto any = [&] { return issued[pick(issued.size())]; };
    // An act that throws is refused as well: it must leave the store as it was.
    try {
      if (kind == 0) {
        act = "issue";
        models::Invoice invoice = plain("A", 1 + pick(8));
        const CreateInvoiceResult made = store_plain(invoice);
        ok = made.success;
        why = answer = made.message;
        if (ok) issued.push_back(*invoice.db_id);
      } else if (kind <= 2) {
        const char* modes[] = {"initial", "final", "full"};
        act = modes[pick(3)];
        const InvoiceIdAnswer made =
            service_->convert_to_invoice(budgets[pick(QUOTES)], act, "F1", 20.0 + pick(70),
                                         std::nullopt, budget_test::spanish_issuer());
        ok = made.invoice_id.has_value();
        why = answer = made.message;
        if (ok) issued.push_back(*made.invoice_id);
      } else if (kind <= 5) {
        // A difference of either sign, of an invoice or of a rectificative.
        act = "difference";
        const int64_t target = any();
        const json row = store_->with_connection([&](Connection& conn) {
          return conn
              .execute("SELECT invoice_series, invoice_number FROM invoices WHERE id = ?", {target})
              .object(0);
        });
        int64_t hundreds = pick(17) - 11;
        if (hundreds == 0) hundreds = 1;
        models::Invoice rectificative = plain("RD", hundreds);
        rectificative.invoice_type = "R1";
        rectificative.original_invoice_series = row.value("invoice_series", "");
        rectificative.original_invoice_number = row.value("invoice_number", "");
        rectificative.original_invoice_date = "2026-03-14";
        rectificative.rectification_reason = "02";
        const CreateInvoiceResult made = store_plain(rectificative);
        ok = made.success;
        why = answer = made.message;
        if (ok) issued.push_back(*rectificative.db_id);
      } else if (kind <= 7) {
        act = "cancellation";
        const json made = invoices_->create_rectificative(any(), "R1", models::SystemInfo{});
        answer = made.dump();
        ok = made.value("success", false);
        why = made.value("reason", made.value("error", ""));
        if (ok) issued.push_back(made["invoice_id"].get<int64_t>());
      } else if (kind <= 10) {
        act = "annulment";
        const int64_t target = any();
        const json made = invoices_->annul_invoice(target, models::SystemInfo{});
        answer = made.dump();
        ok = made.value("success", false);
        why = made.value("reason", made.value("error", ""));
      } else if (kind <= 12) {
        // Odd data on an invoice that corrects none, the newest record among them (the next
        // record chains to its columns): its links stay, its total goes. Data that is no object
        // is annulled next: refused by its number.
        act = "odd data";
        std::vector<int64_t> plain_ones;
        for (const auto& [id, row] : before.rows) {
          if (!row.type.starts_with("R")) plain_ones.push_back(id);
        }
        if (plain_ones.empty()) continue;
        const int64_t target = plain_ones[pick(plain_ones.size())];
        std::string odd = ODD_DATA[pick(ODD_DATA.size())];
        if (pick(3) == 0) {
          // Every field but the lines.
          const json column = store_->with_connection([&](Connection& conn) {
            return conn.query_value("SELECT invoice_data FROM invoices WHERE id = ?", {target});
          });
          json data = json::parse(column.get<std::string>(), nullptr, false);
          json kept = json::object();
          for (const char* key : {"invoice_series", "invoice_number", "issuer", "invoice_type"}) {
            if (data.contains(key)) kept[key] = data[key];
          }
          odd = kept.dump();
        }
        make_odd(target, odd);
        if (!odd_objects.contains(target)) {
          follow_up = {ANNUL_ODD, target, before.rows.at(target).number};
        }
        ok = true;
      } else if (kind == 13) {
        // The head of the chain, a cancellation record too, made odd and followed at once.
        act = "odd head";
        const json head = store_->with_connection([](Connection& conn) {
          return conn.query_one(
              "SELECT id, invoice_type FROM invoices WHERE origin_device_id = '' ORDER BY " +
              std::string(CHAIN_ORDER) + " DESC LIMIT 1");
        });
        if (head.is_null() || text_of(head[1]).starts_with("R")) continue;
        make_odd(head[0].get<int64_t>(), ODD_DATA[pick(ODD_DATA.size())]);
        follow_up = {ISSUE_AFTER_ODD_HEAD};
        ok = true;
      } else if (kind == ODD_DEPOSIT) {
        // A quote's deposit invoice, its final not made yet, made odd and finished next; where
        // no quote has one, one is made first.
        const auto open = [&](const char* where) {
          return store_->with_connection([&](Connection& conn) {
            return conn
                .execute(
                    "SELECT b.id, i.id, i.full_invoice_number FROM budgets b LEFT JOIN invoices i "
                    "ON i.id = b.initial_invoice_id WHERE b.final_invoice_id IS NULL AND " +
                    std::string(where) + " ORDER BY b.id")
                .rows;
          });
        };
        const std::vector<json> deposits = open("i.id IS NOT NULL");
        if (!deposits.empty()) {
          act = "odd deposit";
          const json quote = deposits[pick(deposits.size())];
          make_odd(quote[1].get<int64_t>(), NOT_OBJECTS[pick(NOT_OBJECTS.size())]);
          follow_up = {FINAL_OVER_ODD_DEPOSIT, quote[0].get<int64_t>(), text_of(quote[2])};
          ok = true;
        } else {
          const std::vector<json> fresh = open("b.initial_invoice_id IS NULL");
          if (fresh.empty()) continue;
          act = "initial";
          const InvoiceIdAnswer made = service_->convert_to_invoice(
              fresh[pick(fresh.size())][0].get<int64_t>(), act, "F1", 20.0 + pick(70), std::nullopt,
              budget_test::spanish_issuer());
          ok = made.invoice_id.has_value();
          why = answer = made.message;
          if (ok) {
            issued.push_back(*made.invoice_id);
            follow_up = {ODD_DEPOSIT};
          }
        }
      } else if (kind == ISSUE_AFTER_ODD_HEAD) {
        act = "issue after an odd head";
        models::Invoice invoice = plain("A", 1 + pick(8));
        const CreateInvoiceResult made = store_plain(invoice);
        ok = made.success;
        why = answer = made.message;
        EXPECT_TRUE(ok) << why;
        if (ok) issued.push_back(*invoice.db_id);
      } else if (kind == ANNUL_ODD) {
        act = "annulment of odd data";
        const json made = invoices_->annul_invoice(next->target, models::SystemInfo{});
        answer = made.dump();
        ok = made.value("success", false);
        why = made.value("error", "");
        EXPECT_FALSE(ok) << answer;
        EXPECT_EQ(why, unreadable(next->number));
      } else {
        act = "final over an odd deposit";
        const InvoiceIdAnswer made = service_->convert_to_invoice(
            next->target, "final", "F1", std::nullopt, std::nullopt, budget_test::spanish_issuer());
        ok = made.invoice_id.has_value();
        why = answer = made.message;
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find(unreadable(next->number)), std::string::npos) << why;
        if (ok) issued.push_back(*made.invoice_id);
      }
    } catch (const std::exception& error) {
      ok = false;
      why = answer = std::string("threw ") + error.what();
    }
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", step " + std::to_string(s) + ": " + act +
                 (ok ? "" : " refused: " + why));
    ++(ok ? done : refused)[act];
    // A refusal names what is wrong, never the JSON library's error.
    EXPECT_EQ(answer.find("json.exception"), std::string::npos) << answer;
    Model after;
    const json now = read_state(&after);
    const bool bills = !act.starts_with("odd");
    for (const std::string& fault : broken(before, after, bills)) ADD_FAILURE() << fault;
    // Each break once, at the step that made it.
    for (const std::string& fault : breaks()) {
      if (chain_faults.insert(fault).second) ADD_FAILURE() << fault;
    }
    if (!ok) {
      EXPECT_EQ(now, state) << "a refused " << act << " changed the store";
    }
    // Every issued record goes back to the pool with the connection's own temporary store.
    EXPECT_EQ(temp_store(), default_temp_store);
    before = std::move(after);
    state = now;
  }
  // The sequence took each act, and the rule refused some.
  for (const char* act :
       {"issue", "difference", "cancellation", "annulment", "issue after an odd head"}) {
    EXPECT_GT(done[act], 0) << act;
  }
  EXPECT_GT(done["initial"] + done["final"] + done["full"], 0);
  EXPECT_GT(refused["annulment"] + refused["difference"] + refused["cancellation"], 0);
  for (const char* act : {"annulment of odd data", "final over an odd deposit"}) {
    EXPECT_GT(refused[act], 0) << act;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BillingRuleAttackSequence, ::testing::Values(7u, 2027u, 40961u));

// ---------------------------------------------------------------------------------------------
// A small chain with odd data where the rule reads totals.

class BillingRuleAttackOddData : public BillingRuleAttackServices {};

// An invoice whose data bills nothing (odd) is rectified: its chain is what its rectificatives
// bill, so a negative difference takes it past zero and is refused, and a positive one is not.
// Annulling it is refused while they stand.
TEST_F(BillingRuleAttackOddData, AnInvoiceWhoseDataBillsNothingHoldsItsChainAtZero) {
  record_mode_change(*store_, LOCAL);
  for (const std::string& odd : ODD_DATA) {
    SCOPED_TRACE(odd);
    models::Invoice original = plain("A", 1);
    ASSERT_TRUE(invoices_->create_invoice(original, models::SystemInfo{}, "es", false, false, false)
                    .success);
    const int64_t id = *original.db_id;
    const auto difference = [&](int64_t hundreds) {
      models::Invoice rectificative = plain("RD", hundreds);
      rectificative.invoice_type = "R1";
      rectificative.original_invoice_series = original.invoice_series;
      rectificative.original_invoice_number = original.invoice_number;
      rectificative.original_invoice_date = "2026-03-14";
      rectificative.rectification_reason = "02";
      return invoices_->create_invoice(rectificative, models::SystemInfo{}, "es", false, false,
                                       false);
    };
    // A positive rectificative first, while the data is whole: 121 + 121.
    ASSERT_TRUE(difference(1).success);
    store_->with_connection([&](Connection& conn) {
      conn.execute("UPDATE invoices SET invoice_data = ? WHERE id = ?", {odd, id});
    });
    Model model;
    const json state = read_state(&model);
    ASSERT_EQ(model.chain(id), 12100);
    // -242: 121 - 242 < 0, and further.
    const CreateInvoiceResult past = difference(-2);
    EXPECT_FALSE(past.success);
    Model after;
    EXPECT_EQ(read_state(&after), state);
    // -121 takes it to zero exactly.
    EXPECT_TRUE(difference(-1).success);
    // Its rectificatives stand: never annulled on its own.
    const json annul = invoices_->annul_invoice(id, models::SystemInfo{});
    EXPECT_EQ(annul.value("success", true), false) << annul.dump();
    if (annul.contains("reason")) {
      EXPECT_EQ(annul["reason"], "already_rectified");
    }
    Model annulled;
    read_state(&annulled);
    EXPECT_FALSE(annulled.rows.at(id).annulled);
  }
}

// Data that is empty or NULL reads as no invoice either: the next record names the head from
// its columns, an annulment and a full conversion beside such a deposit are refused by its
// number, and the store stays as it was.
TEST_F(BillingRuleAttackOddData, EmptyOrNullDataReadsAsOddData) {
  record_mode_change(*store_, LOCAL);
  int n = 0;
  for (const json& odd : {json(""), json(nullptr)}) {
    SCOPED_TRACE(odd.dump());
    models::Invoice head = plain("A", 1);
    ASSERT_TRUE(store_plain(head).success);
    set_data(*head.db_id, odd);
    models::Invoice next = plain("A", 1);
    ASSERT_TRUE(store_plain(next).success);
    EXPECT_EQ(breaks(), std::vector<std::string>{});

    Model model;
    json state = read_state(&model);
    const json annul = invoices_->annul_invoice(*head.db_id, models::SystemInfo{});
    EXPECT_EQ(annul.value("error", ""), unreadable(head.full_invoice_number())) << annul.dump();
    EXPECT_EQ(read_state(&model), state);

    const int64_t quote = store_budget(
        budget_test::budget_of({budget_test::line(1000.0)}, 0.0, "E" + std::to_string(n++)));
    const InvoiceIdAnswer deposit = service_->convert_to_invoice(
        quote, "initial", "F1", 30.0, std::nullopt, budget_test::spanish_issuer());
    ASSERT_TRUE(deposit.invoice_id) << deposit.message;
    const std::string deposit_number = invoice_row(*deposit.invoice_id)["full_invoice_number"];
    set_data(*deposit.invoice_id, odd);
    state = read_state(&model);
    InvoiceIdAnswer full;
    try {
      full = service_->convert_to_invoice(quote, "full", "F1", std::nullopt, std::nullopt,
                                          budget_test::spanish_issuer());
    } catch (const StoredInvoiceUnreadable& error) {
      full.message = error.what();
    }
    EXPECT_FALSE(full.invoice_id);
    EXPECT_NE(full.message.find(unreadable(deposit_number)), std::string::npos) << full.message;
    EXPECT_EQ(read_state(&model), state);
  }
}

// An annulment names the invoice as its columns do, whatever its data lacks: data that is an
// object without the invoice's fields gives no cancellation record of another issuer, number or
// date, nor one chained to another issuer's head.
TEST_F(BillingRuleAttackOddData, AnAnnulmentNamesTheInvoiceByItsColumns) {
  record_mode_change(*store_, LOCAL);
  struct Case {
    const char* name;
    std::vector<const char*> kept;
  };
  const std::vector<Case> cases = {
      {"an empty object", {}},
      {"an object without the date",
       {"invoice_series", "invoice_number", "issuer", "invoice_type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Invoice invoice = plain("A", 1);
    ASSERT_TRUE(store_plain(invoice).success);
    const json data = invoice_row(*invoice.db_id);
    json kept = json::object();
    for (const char* key : c.kept) kept[key] = data.at(key);
    set_data(*invoice.db_id, kept.dump());
    Model model;
    const json state = read_state(&model);
    const json annul = invoices_->annul_invoice(*invoice.db_id, models::SystemInfo{});
    if (!annul.value("success", false)) {
      EXPECT_EQ(read_state(&model), state) << annul.dump();
    }
    EXPECT_EQ(breaks(), std::vector<std::string>{}) << annul.dump();
  }
}

// ---------------------------------------------------------------------------------------------
// The records' mode: the newest own record of an issuer established in Spain, its data read for
// the issuer alone.

class BillingRuleAttackStore : public testing::StoreTest {
 protected:
  int64_t stored(const std::string& number, const std::string& country, const std::string& mode,
                 const std::string& nif = "B12345678") {
    models::Invoice invoice =
        testing::make_invoice({.number = number, .issuer_nif = nif, .country = country});
    invoice.environment = mode;
    const auto head = store().get_last_invoice_hash(invoice.issuer.nif, mode);
    return store().save_invoice(invoice, "h" + nif + number, head.hash_value);
  }
  json dump_all() const {
    Connection c = conn();
    return dump(c);
  }
  json pooled_temp_store() {
    return store().with_connection(
        [](Connection& c) { return c.query_value("PRAGMA temp_store"); });
  }
};

TEST_F(BillingRuleAttackStore, TheRecordsModeReadsTheIssuerOfOddData) {
  struct Case {
    const char* name;
    std::string newest_data;  // "" keeps the record's own
    std::string newest_country;
    std::optional<std::string> mode;
  };
  const json foreign_with_bad_lines = {{"issuer", {{"nif", "FR1"}, {"country_code", "FRA"}}},
                                       {"items", 5}};
  const json spanish_with_bad_lines = {{"issuer", {{"nif", "B1"}}}, {"items", 5}};
  const std::vector<Case> cases = {
      {"a Spanish issuer", "", "ESP", "preproduction"},
      {"an issuer abroad", "", "FRA", "production"},
      {"an issuer in Portugal", "", "PRT", "production"},
      {"data that is a list", "[1, 2]", "FRA", "preproduction"},
      {"data that is a number", "7", "FRA", "preproduction"},
      {"data that is no JSON", "not json {", "FRA", "preproduction"},
      {"data without an issuer", "{\"items\": []}", "FRA", "preproduction"},
      {"an issuer abroad whose lines are no list", foreign_with_bad_lines.dump(), "ESP",
       "production"},
      {"a Spanish issuer whose lines are no list", spanish_with_bad_lines.dump(), "FRA",
       "preproduction"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two newest records decide: the older ones of the earlier cases are below them.
    const std::string nif = "B9000000" + std::to_string(n);
    stored("1", "ESP", "production", nif);
    const int64_t newest = stored("2", c.newest_country, "preproduction", nif);
    ++n;
    if (!c.newest_data.empty()) {
      exec("UPDATE invoices SET invoice_data = ? WHERE id = ?", {c.newest_data, newest});
    }
    std::optional<std::string> mode;
    EXPECT_NO_THROW(mode = records_mode(store()));
    EXPECT_EQ(mode, c.mode);
  }
  // Issuers abroad alone: no mode.
  exec("UPDATE invoices SET invoice_data = ?",
       {json{{"issuer", {{"nif", "FR1"}, {"country_code", "FRA"}}}}.dump()});
  EXPECT_EQ(records_mode(store()), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// save_invoice's transaction, with the temporary store in memory.

TEST_F(BillingRuleAttackStore, ARefusalHalfwayLeavesNothingAndThePoolItsTemporaryStore) {
  const int64_t first = stored("000001", "ESP", LOCAL);
  // A table whose rows take well over the 64 KiB a statement journal keeps before a file.
  exec("CREATE TABLE scratch (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, body TEXT)");
  {
    Connection c = conn();
    for (int i = 1; i <= 300; ++i) {
      c.execute("INSERT INTO scratch (id, k, body) VALUES (?, ?, ?)",
                {i, i, std::string(1024, static_cast<char>('a' + i % 26))});
    }
    c.commit();
  }
  const auto scratch = [&] {
    Connection c = conn();
    return c.execute("SELECT * FROM scratch ORDER BY id").rows;
  };
  const json scratch_before = scratch();
  // A statement that changes every row and fails on the last.
  constexpr const char* FAILS_ON_THE_LAST =
      "UPDATE scratch SET body = upper(body), k = CASE WHEN id = 300 THEN 1001 ELSE k + 1000 END";

  struct Case {
    const char* name;
    int previous;  // the pooled connection's setting before
    std::function<void(Connection&, int64_t)> link;
    bool stored;  // the record is stored (the failing statement undone alone)
  };
  const std::vector<Case> cases = {
      {"a duplicate number", 0, nullptr, false},
      {"a duplicate number on a connection keeping files", 1, nullptr, false},
      {"a statement failing halfway, caught", 0,
       [&](Connection& c, int64_t) {
         EXPECT_THROW(c.execute(FAILS_ON_THE_LAST), utils::sqlite::IntegrityError);
       },
       true},
      {"a statement failing halfway, caught, on a connection keeping files", 1,
       [&](Connection& c, int64_t) {
         EXPECT_THROW(c.execute(FAILS_ON_THE_LAST), utils::sqlite::IntegrityError);
       },
       true},
      {"a statement failing halfway, thrown", 0,
       [&](Connection& c, int64_t) {
         c.execute("UPDATE scratch SET body = lower(body) WHERE id <= 150");
         c.execute(FAILS_ON_THE_LAST);
       },
       false},
      {"the rule refusing in the link", 0,
       [&](Connection& c, int64_t) {
         c.execute("UPDATE scratch SET body = lower(body)");
         StorageService::mark_annulled(c, first);
         billing_rule::enforce(c, {.annulled = {first}});
       },
       false},
  };
  // A standing rectificative of the first: its annulment is refused.
  {
    models::Invoice rectificative = testing::make_invoice({.series = "R", .type = "R1"});
    rectificative.original_invoice_series = "A";
    rectificative.original_invoice_number = "000001";
    rectificative.original_invoice_date = "2026-03-05";
    rectificative.rectification_reason = "02";
    rectificative.environment = LOCAL;
    store().save_invoice(rectificative, "hr",
                         store().get_last_invoice_hash("B12345678", LOCAL).hash_value);
  }
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().with_connection(
        [&](Connection& conn) { conn.execute("PRAGMA temp_store=" + std::to_string(c.previous)); });
    ASSERT_EQ(pooled_temp_store(), c.previous);
    const json before = dump_all();
    models::Invoice invoice =
        testing::make_invoice({.number = c.link ? std::to_string(n++) : "000001"});
    invoice.environment = LOCAL;
    bool saved = false;
    try {
      store().save_invoice(invoice, "x" + std::to_string(n), "", "", "", "", "", false, c.link);
      saved = true;
    } catch (const DuplicateInvoiceNumber&) {
    } catch (const billing_rule::BillingRefused& refused) {
      EXPECT_EQ(refused.reason(), "already_rectified");
    } catch (const utils::sqlite::IntegrityError&) {
    }
    EXPECT_EQ(saved, c.stored);
    EXPECT_EQ(scratch(), scratch_before);
    json after = dump_all();
    if (saved) {
      ASSERT_EQ(after["invoices"].size(), before["invoices"].size() + 1);
      after["invoices"].erase(after["invoices"].size() - 1);
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {first}), 0);
    EXPECT_EQ(pooled_temp_store(), c.previous);
  }
  store().with_connection([](Connection& conn) { conn.execute("PRAGMA temp_store=0"); });
}

// An annulment's writer killed at each write of the database's log: the cancellation record and
// the annulled mark are both there or neither.
TEST_F(BillingRuleAttackStore, AnAnnulmentKilledMidCommitLeavesBothOrNeither) {
  const int64_t target = stored("000001", "ESP", LOCAL);
  const fs::path folder = fs::path(db_file()).parent_path();
  const fs::path pristine = root() / "pristine.db";
  store().with_connection([&](Connection& c) { c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
  fs::copy_file(db_file(), pristine);
  int kills = 0;
  bool ended = false;
  for (int n = 1; !ended && n < 200; ++n) {
    SCOPED_TRACE("log write " + std::to_string(n));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_file() + suffix);
    fs::copy_file(pristine, db_file());
    const std::string path = db_file();
    ended = !qv::testing::run_until(
        {folder},
        {"log write", IN_MODIFY, [](const std::string& name) { return name == "invoices.db-wal"; },
         n},
        [&] {
          StorageService child(path);
          models::Invoice record = testing::make_invoice({.number = "000001"});
          record.invoice_type = std::string(models::ANNULMENT_TYPE);
          record.items.clear();
          record.environment = LOCAL;
          child.save_invoice(record, "annul", "h000001", "", "", "", "", false,
                             [target](Connection& c, int64_t) {
                               StorageService::mark_annulled(c, target);
                               billing_rule::enforce(c, {.annulled = {target}});
                             });
        });
    kills += !ended;
    Connection c = conn();
    const json annulled = c.query_value("SELECT annulled FROM invoices WHERE id = ?", {target});
    const json records = c.query_value("SELECT COUNT(*) FROM invoices WHERE invoice_type = 'ANUL'");
    EXPECT_EQ(annulled == 1, records == 1) << "annulled " << annulled << ", records " << records;
    if (ended) {
      EXPECT_EQ(annulled, 1);
      EXPECT_EQ(records, 1);
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(kills, 0);
}

}  // namespace
}  // namespace qv::services
