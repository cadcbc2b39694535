// Random lifecycles of invoices and quotes against a decimal model and a stand-in agency that
// keeps the register: every act that writes what an invoice bills (issue, conversions of a
// quote, rectificatives by difference and cancellations of an invoice or of a rectificative,
// annulments, corrections of rejected records, queue runs) through the page's bridge or the
// agent's approved tools, in this process, a second one, or one killed on the way, with
// restarts in between. After each step the stored rows must hold: a quote's standing invoices
// bill no more than the quote, no invoice's chain bills past zero, what the store says of an
// invoice is what the agency holds once the queue has answered, and each number is used once
// in a sound chain. A refusal is the program keeping those rules; it must change nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "config/verifactu_config.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/tools/tool_fixture.h"
#include "services/aeat/background_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/issuer_repository.h"
#include "support/aeat_stand_in.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
#include "support/test_env.h"

namespace qv::services::billing_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* ISSUER_NIF = "B12345674";
const json ISSUER = {{"name", "Emisora S.L."}, {"nif", ISSUER_NIF},   {"address", "Calle Mayor 1"},
                     {"postal_code", "28001"}, {"town", "Madrid"},    {"province", "Madrid"}};
const json RECIPIENT = {{"name", "Cliente Prueba S.L."}, {"nif", "P2807900B"},
                        {"address", "Plaza Mayor 1"},    {"postal_code", "28002"},
                        {"town", "Madrid"},              {"province", "Madrid"}};

// --- the decimal model: amounts in cents ---

int64_t cents_of(double euros) { return std::llround(euros * 100.0); }
std::string euros(int64_t cents) {
  const int64_t magnitude = cents < 0 ? -cents : cents;
  std::string fraction = std::to_string(magnitude % 100);
  if (fraction.size() < 2) fraction = "0" + fraction;
  return (cents < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + fraction;
}
// A base plus 21 % VAT, the VAT rounded half away from zero.
int64_t with_vat(int64_t base) {
  const int64_t magnitude = base < 0 ? -base : base;
  const int64_t total = magnitude + (magnitude * 21 + 50) / 100;
  return base < 0 ? -total : total;
}
int64_t cents_of_text(const std::string& text) {
  return text.empty() ? 0 : cents_of(std::strtod(text.c_str(), nullptr));
}

// One stored row as the database holds it.
struct Row {
  int64_t id = 0;
  std::string type;
  std::string series;
  std::string number;  // the full number
  int64_t total = 0;
  bool annulled = false;
  std::string status;
};

// Each row of `query` on the database file, read-only, as the texts of its columns.
std::vector<std::vector<std::string>> query_rows(const fs::path& db, const std::string& query) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(conn);
    return rows;
  }
  sqlite3_busy_timeout(conn, 30000);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, query.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(conn);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
      const unsigned char* value = sqlite3_column_text(stmt, column);
      row.emplace_back(value == nullptr ? "" : reinterpret_cast<const char*>(value));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return rows;
}

// The invoices table read straight from the file, by id.
std::map<int64_t, Row> stored_rows(const fs::path& db) {
  std::map<int64_t, Row> rows;
  for (const auto& columns :
       query_rows(db, "SELECT id, invoice_type, invoice_series, full_invoice_number, "
                      "total_amount, annulled, aeat_status FROM invoices")) {
    Row row{.id = std::stoll(columns[0]),
            .type = columns[1],
            .series = columns[2],
            .number = columns[3],
            .total = cents_of_text(columns[4]),
            .annulled = columns[5] == "1",
            .status = columns[6]};
    rows[row.id] = row;
  }
  return rows;
}

// Everything an act may change: the invoice rows and the quotes' links, as text.
std::string store_state(const fs::path& db) {
  std::string state;
  for (const char* query :
       {"SELECT id, invoice_type, full_invoice_number, total_amount, annulled, aeat_status "
        "FROM invoices ORDER BY id",
        "SELECT * FROM budgets ORDER BY id"}) {
    for (const auto& columns : query_rows(db, query)) {
      for (const std::string& column : columns) state += column + "|";
      state += "\n";
    }
  }
  return state;
}

bool accepted_status(const std::string& status) {
  return status.starts_with("Correcto") || status.starts_with("AceptadoConErrores") ||
         status.starts_with("Accepted");
}
bool rejected_status(const std::string& status) {
  return status.starts_with("Incorrecto") || status.starts_with("Rechaz") ||
         status.starts_with("NotAccepted");
}

// What the model knows of each record: what it is and what it belongs to.
struct Record {
  char kind = 'F';             // F an invoice, R a rectificative, A an annulment record
  int64_t target = 0;          // R: the record it rectifies; A: the record it annuls
  int64_t quote = 0;           // F made from a quote: its id
  std::optional<int64_t> due;  // the total the model expects, where it knows it
  bool named_rejected = false; // R: its target stood rejected when it was made
};

struct Quote {
  int64_t total = 0;
  bool deposit = false;  // a deposit invoice was made
};

// What the stand-in agency holds for one number.
struct Held {
  bool registered = false;
  bool annulled = false;
  int64_t total = 0;
};

// The acts of the random sequence.
enum class Act {
  Issue,
  Full,
  Deposit,
  Final,
  Difference,
  Cancel,
  Annul,
  Queue,
  Correct,
  Restart,
  Forked,
  Killed,
};
const char* act_name(Act act) {
  switch (act) {
    case Act::Issue: return "issue";
    case Act::Full: return "full conversion";
    case Act::Deposit: return "deposit";
    case Act::Final: return "final";
    case Act::Difference: return "rectificative by difference";
    case Act::Cancel: return "cancellation";
    case Act::Annul: return "annulment";
    case Act::Queue: return "queue run";
    case Act::Correct: return "correction";
    case Act::Restart: return "restart";
    case Act::Forked: return "second process";
    case Act::Killed: return "killed";
  }
  return "?";
}

// One act chosen in full, so that it may run here, in a second process or in a killed one.
struct Step {
  Act act = Act::Issue;
  bool agent = false;    // through the agent's approved tools
  int64_t target = 0;    // the record or quote acted on
  int64_t amount = 0;    // Issue / Difference: the base in cents; Deposit: the total in cents
  int reference = 0;     // Difference: how the reference is written
  std::string describe;  // for the trace
};

class InvoiceBillingInvariants : public mcp::tools::testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // A repository of this test's own folder: the process-wide one keeps the first test's.
    ASSERT_TRUE(services::IssuerRepository().add(ISSUER).ok);
    tools->wait_seconds = 0;
    api->secure_config().set("verifactu_mode", "preproduction");
    agency_ = std::make_unique<qv::testing::AeatStandIn>(root());
    qv::testing::CertSpec holder;
    holder.subject = {{"CN", std::string("EMISORA - ") + ISSUER_NIF},
                      {"serialNumber", std::string("IDCES-") + ISSUER_NIF}};
    cert_ = agency_->ca().client_p12(root() / "issuer.p12", "clave", holder).string();
    agency_->answer_records(
        [this](const qv::testing::StandInRecord& record) { return register_record(record); });
    point_queue_at_agency(*api, false);
  }
  void TearDown() override {
    api.reset();
    agency_.reset();
    ToolTest::TearDown();
  }

  // The queue of the bridge pointed at the agency. It holds the certificate only while a queue
  // step runs, so no record leaves on its own between the steps.
  void point_queue_at_agency(api::AppApi& bridge, bool sending) {
    const std::string cert = sending ? cert_ : std::string();
    bridge.replace_queue([this, &bridge, cert](api::AppApi::QueueStatusCallback on_status,
                                         api::AppApi::QueueAcceptedCallback on_accepted) {
      config::VerifactuConfig identity;
      identity.producer_name = "Productora Pruebas S.L.";
      identity.producer_nif = "B11111119";
      identity.system_name = "Quorvanta Divuvaz";
      identity.system_id = "01";
      identity.version = "1.0";
      identity.installation_number = "0001";
      services::QueueEnvironment environment{.endpoints = agency_->endpoints(),
                                             .is_online = [](double) { return true; },
                                             .verifactu_config = [identity] { return identity; },
                                             .wait_before_send = [](std::chrono::milliseconds) {}};
      return std::make_unique<services::BackgroundService>(
          bridge.storage_service(), cert, "clave", false,
          services::BackgroundService::DEFAULT_RETRY_INTERVAL, std::move(on_status),
          std::move(on_accepted), std::move(environment));
    });
  }

  static fs::path db() { return fs::path(config::get_data_subdir()) / "invoices.db"; }

  // --- the agency's register ---

  qv::testing::LineVerdict register_record(const qv::testing::StandInRecord& record) {
    std::lock_guard lock(agency_mutex_);
    const std::pair<bool, std::string> key{record.annulment, record.number};
    if (reject_next_.erase(key) > 0) return {"Incorrecto", "1100", "Rechazo de prueba"};
    Held& held = register_[record.number];
    if (!record.annulment) {
      if (held.registered) return {"Incorrecto", "3000", "Registro de facturacion duplicado"};
      held.registered = true;
      held.total = cents_of_text(record.total);
      return {};
    }
    if (!held.registered) return {"Incorrecto", "3002", "No existe el registro a anular"};
    if (held.annulled) return {"Incorrecto", "3000", "Registro de facturacion duplicado"};
    held.annulled = true;
    return {};
  }
  void reject_next(bool annulment, const std::string& number) {
    std::lock_guard lock(agency_mutex_);
    reject_next_.insert({annulment, number});
  }
  std::map<std::string, Held> agency_register() {
    std::lock_guard lock(agency_mutex_);
    return register_;
  }

  // --- the model's view over the stored rows ---

  // Whether `member` is `head` or rectifies it, straight or through other rectificatives.
  bool leads_to(int64_t member, int64_t head) const {
    while (member != head && model_.count(member) > 0 && model_.at(member).kind == 'R') {
      member = model_.at(member).target;
    }
    return member == head;
  }
  // Every record of the chain under `head`: it and the rectificatives that lead to it.
  std::vector<int64_t> chain_of(int64_t head) const {
    std::vector<int64_t> chain;
    for (const auto& [id, record] : model_) {
      if (record.kind != 'A' && leads_to(id, head)) chain.push_back(id);
    }
    return chain;
  }
  // What a chain bills in the rows given: the members not annulled; a rectificative the agency
  // rejected bills nothing below its root until a corrected record of it stands, as the store's
  // rule counts it (the root itself, rejected, still bills what it will be corrected to).
  int64_t chain_net(int64_t root, const std::map<int64_t, Row>& rows) const {
    int64_t net = 0;
    for (int64_t id : chain_of(root)) {
      if (rows.count(id) == 0) continue;
      const Row& row = rows.at(id);
      if (!row.annulled && (id == root || !rejected_status(row.status))) net += row.total;
    }
    return net;
  }

  // The rules A and B over the rows; empty when they hold, else what breaks.
  std::vector<std::string> billing_faults(const std::map<int64_t, Row>& rows) const {
    std::vector<std::string> faults;
    std::map<int64_t, int64_t> billed;
    for (const auto& [id, record] : model_) {
      if (record.kind == 'A' || rows.count(id) == 0) continue;
      const int64_t net = chain_net(id, rows);
      if (record.quote != 0) billed[record.quote] += net;
      const Row& row = rows.at(id);
      const std::string what = record.kind == 'R' ? "rectificative " : "invoice ";
      if (row.annulled) {
        if (net != 0) {
          faults.push_back("B: annulled " + what + row.number + " still bills " + euros(net) +
                           " through its rectificatives");
        }
      } else if ((row.total < 0 && net > 0) || (row.total > 0 && net < 0)) {
        faults.push_back("B: " + what + row.number + " of " + euros(row.total) + " nets " +
                         euros(net) + " with its rectificatives");
      }
    }
    for (const auto& [quote, net] : billed) {
      if (net > quotes_.at(quote).total) {
        faults.push_back("A: quote " + std::to_string(quote) + " of " +
                         euros(quotes_.at(quote).total) + " bills " + euros(net));
      }
    }
    return faults;
  }

  // A, B and D over the stored rows, and the records the model knows by the model's amounts.
  void check_store(const std::string& where) {
    const std::map<int64_t, Row> rows = stored_rows(db());
    for (const std::string& fault : billing_faults(rows)) ADD_FAILURE() << where << fault;
    for (const auto& [id, record] : model_) {
      if (rows.count(id) == 0) {
        ADD_FAILURE() << where << "record " << id << " is gone";
        continue;
      }
      if (record.due && rows.at(id).total != *record.due) {
        ADD_FAILURE() << where << rows.at(id).number << " bills " << euros(rows.at(id).total)
                      << ", the model " << euros(*record.due);
      }
    }
    for (const auto& [id, row] : rows) {
      if (model_.count(id) == 0) ADD_FAILURE() << where << "a record nobody made: " << row.number;
    }
    // D: one number once per series, and the chain sound.
    std::map<std::string, int> used;
    for (const auto& [id, row] : rows) {
      if (row.type != "ANUL" && ++used[row.number] > 1) {
        ADD_FAILURE() << where << "D: number " << row.number << " used twice";
      }
    }
    EXPECT_TRUE(api->invoice_service()->verify_chain_integrity(ISSUER_NIF)) << where << "D";
  }

  // C, once no record waits: the store's view of each registered invoice is the agency's.
  void check_agency(const std::string& where) {
    const std::map<int64_t, Row> rows = stored_rows(db());
    for (const auto& [id, row] : rows) {
      if (!accepted_status(row.status) && !rejected_status(row.status)) return;
    }
    const std::map<std::string, Held> held = agency_register();
    for (const auto& [id, record] : model_) {
      const Row& row = rows.at(id);
      const Held agency = held.count(row.number) > 0 ? held.at(row.number) : Held{};
      // A rectificative may leave beside a record still waiting, which the agency may then
      // reject; one made for a record already rejected is the program's fault.
      if (record.kind == 'R' && record.named_rejected && agency.registered) {
        const Row& target = rows.at(record.target);
        if (held.count(target.number) == 0 || !held.at(target.number).registered) {
          ADD_FAILURE() << where << "C: the agency holds " << row.number
                        << ", a rectificative of " << target.number << " it does not hold";
        }
      }
      if (record.kind != 'F' || !agency.registered) continue;
      if (row.annulled != agency.annulled) {
        ADD_FAILURE() << where << "C: " << row.number << " is " << (row.annulled ? "" : "not ")
                      << "annulled here, " << (agency.annulled ? "" : "not ")
                      << "annulled at the agency";
      }
      int64_t stored = 0;
      int64_t registered = 0;
      for (int64_t member : chain_of(id)) {
        const Row& part = rows.at(member);
        const Held there = held.count(part.number) > 0 ? held.at(part.number) : Held{};
        if (!part.annulled && !rejected_status(part.status)) stored += part.total;
        if (there.registered && !there.annulled) registered += there.total;
      }
      if (stored != registered) {
        ADD_FAILURE() << where << "C: the chain of " << row.number << " bills " << euros(stored)
                      << " here, " << euros(registered) << " at the agency";
      }
      const json detail = call("get_invoice_detail", json::array({id}));
      if (!detail.contains("outstanding")) {
        ADD_FAILURE() << where << "no open balance for " << row.number << ": " << detail;
        continue;
      }
      const int64_t owed = cents_of(detail.value("outstanding", 0.0));
      if (owed != registered) {
        ADD_FAILURE() << where << "C: " << row.number << " shows " << euros(owed)
                      << " owed, the agency holds " << euros(registered);
      }
    }
  }

  // --- acts ---

  json invoice_payload(int64_t base) const {
    return {{"invoice_series", "A"},
            {"issuer", ISSUER},
            {"recipient", RECIPIENT},
            {"items",
             {{{"description", "Servicio"},
               {"quantity", 1},
               {"unit_price", std::strtod(euros(base).c_str(), nullptr)},
               {"vat_rate", 21}}}}};
  }
  // A reference as a person may type it: as stored, in other case, with spaces, with an
  // invisible character.
  static std::string written(const std::string& number, int form) {
    switch (form) {
      case 1: {
        std::string lower = number;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
      }
      case 2: return "  " + number + " ";
      case 3: return "\u200B" + number;
      default: return number;
    }
  }
  json difference_payload(const Step& step, const Row& target) const {
    json payload = invoice_payload(step.amount);
    payload["invoice_series"] = "RD";
    payload["invoice_type"] = "R1";
    payload["rectification_reason"] = "02";
    payload["rectified_invoice"] = {{"number", written(target.number, step.reference)},
                                    {"date", target_date(target.id)}};
    return payload;
  }
  std::string target_date(int64_t id) const {
    const auto rows = query_rows(
        db(), "SELECT substr(issue_date, 1, 10) FROM invoices WHERE id = " + std::to_string(id));
    return rows.empty() ? "" : rows[0][0];
  }

  // An agent's act: the card approved, its result.
  json approved(api::AppApi& bridge, const std::string& tool, const json& args) {
    mcp::ToolContext ctx{.bridge = &bridge,
                                .token = token(),
                                .controller = tools.get()};
    const json answer = mcp::dispatch(ctx, tool, args);
    if (answer.value("status", "") != "awaiting_user_confirmation") return answer;
    mcp::ActionPtr action = tools->broker().get(answer.value("confirmation_id", ""));
    if (!action) return {{"ok", false}, {"error", "no card"}};
    tools->broker().resolve(action->id, true);
    mcp::ConfirmationBroker::wait(*action, 60);
    return action->result();
  }

  // Runs the step's act on `bridge`; its answer.
  json perform(api::AppApi& bridge, const Step& step) {
    const auto rows = stored_rows(db());
    const auto convert = [&](const char* mode, json pct, json amount) {
      if (step.agent) {
        json args = {{"budget_id", step.target},
                     {"mode", std::string(mode) == "initial" ? "deposit" : mode}};
        if (!pct.is_null()) args["deposit_pct"] = pct;
        if (!amount.is_null()) args["deposit_amount"] = amount;
        return approved(bridge, "convert_budget_to_invoice", args);
      }
      return bridge.call("convert_budget_to_invoice", json::array({step.target, mode, "F1", pct, amount}));
    };
    switch (step.act) {
      case Act::Issue:
        return bridge.call("create_invoice", json::array({invoice_payload(step.amount)}));
      case Act::Full:
        return convert("full", nullptr, nullptr);
      case Act::Deposit:
        return convert("initial", nullptr, std::strtod(euros(step.amount).c_str(), nullptr));
      case Act::Final:
        return convert("final", nullptr, nullptr);
      case Act::Difference:
        return bridge.call("create_invoice",
                           json::array({difference_payload(step, rows.at(step.target))}));
      case Act::Cancel:
        if (step.agent) return approved(bridge, "rectify_invoice", {{"invoice_id", step.target}});
        return bridge.call("cancel_invoice", json::array({step.target}));
      case Act::Annul:
        if (step.agent) return approved(bridge, "annul_invoice", {{"invoice_id", step.target}});
        return bridge.call("annul_invoice", json::array({step.target}));
      case Act::Correct:
        return bridge.call("correct_rejected_invoice", json::array({step.target, json::object()}));
      default:
        return nullptr;
    }
  }

  static bool succeeded(const json& answer) {
    return answer.is_object() &&
           (answer.value("ok", false) == true || answer.value("success", false) == true);
  }

  // What the model learns of a step that wrote: the new record, or nothing.
  void learn(const Step& step, const std::map<int64_t, Row>& before,
             const std::map<int64_t, Row>& after, const std::string& where) {
    std::vector<int64_t> made;
    for (const auto& [id, row] : after) {
      if (before.count(id) == 0) made.push_back(id);
    }
    if (step.act == Act::Correct) {
      if (!made.empty()) ADD_FAILURE() << where << "a correction stored a new record";
    } else if (made.size() > 1) {
      ADD_FAILURE() << where << "one act stored " << made.size() << " records";
    }
    for (int64_t id : made) {
      Record record;
      switch (step.act) {
        case Act::Issue:
          record = {.kind = 'F', .due = with_vat(step.amount)};
          break;
        case Act::Full:
          record = {.kind = 'F', .quote = step.target, .due = quotes_.at(step.target).total};
          break;
        case Act::Deposit:
          record = {.kind = 'F', .quote = step.target};
          quotes_[step.target].deposit = true;
          break;
        case Act::Final:
          record = {.kind = 'F', .quote = step.target};
          break;
        case Act::Difference:
          record = {.kind = 'R', .target = step.target, .due = with_vat(step.amount)};
          break;
        case Act::Cancel:
          record = {.kind = 'R', .target = step.target, .due = -before.at(step.target).total};
          break;
        case Act::Annul:
          record = {.kind = 'A', .target = step.target};
          break;
        default:
          ADD_FAILURE() << where << "a record stored by " << act_name(step.act);
          break;
      }
      record.named_rejected =
          record.kind == 'R' && rejected_status(before.at(step.target).status);
      model_[id] = record;
      // Some of the records the agency rejects on first sight.
      if (random_() % 100 < 15) {
        reject_next(record.kind == 'A', record.kind == 'A'
                                            ? after.at(record.target).number
                                            : after.at(id).number);
      }
    }
  }

  // Runs a writing step on `bridge`; what it stored joins the model.
  std::string run_here(api::AppApi& bridge, const Step& step, const std::string& where) {
    const std::map<int64_t, Row> before = stored_rows(db());
    const std::string state = store_state(db());
    const json answer = perform(bridge, step);
    const std::map<int64_t, Row> after = stored_rows(db());
    if (succeeded(answer)) {
      learn(step, before, after, where);
      return "done" + made_note(before, after);
    }
    // A refusal is the program keeping the rules; it must leave everything as it was.
    if (store_state(db()) != state) {
      ADD_FAILURE() << where << "refused (" << answer.dump() << ") but the store changed";
    }
    return "refused: " + answer.dump().substr(0, 200);
  }

  // Runs the step in a child process, whole or killed at a write of the database; learns
  // what it left.
  std::string run_elsewhere(const Step& step, bool kill, const std::string& where) {
    const std::map<int64_t, Row> before = stored_rows(db());
    const auto work = [&] {
      // Without a certificate of its own the child's queue sends nothing.
      api::AppApi child(nullptr, &host);
      perform(child, step);
    };
    std::string note = "ended";
    if (kill) {
      const int nth = 1 + static_cast<int>(random_() % 6);
      const bool killed = qv::testing::run_until({fs::path(config::get_data_subdir())},
                             {.label = "invoices.db write",
                              .mask = IN_MODIFY,
                              .matches =
                                  [](const std::string& name) {
                                    return name.starts_with("invoices.db");
                                  },
                              .nth = nth},
                             work);
      note = killed ? "killed at write " + std::to_string(nth) : "ended before write " +
                                                                    std::to_string(nth);
    } else {
      qv::testing::run_forked_workers(1, 1, [&](int, int) { work(); });
    }
    const std::map<int64_t, Row> after = stored_rows(db());
    learn(step, before, after, where);
    return note + made_note(before, after);
  }

  // The records an act stored, for the trace.
  static std::string made_note(const std::map<int64_t, Row>& before,
                               const std::map<int64_t, Row>& after) {
    std::string note;
    for (const auto& [id, row] : after) {
      if (before.count(id) > 0) continue;
      note += ", made #" + std::to_string(id) + " " + row.type + " " + row.number + " " +
              euros(row.total);
    }
    return note;
  }

  // Sends what waits, with the agency's answers, until nothing is left to send; what the agency
  // rejected, for the trace.
  std::string run_queue(api::AppApi& bridge) {
    const std::map<int64_t, Row> before = stored_rows(db());
    point_queue_at_agency(bridge, true);
    for (int round = 0; round < 4; ++round) {
      bridge.background_service()->process_pending_invoices();
      bool waiting = false;
      for (const auto& [id, row] : stored_rows(db())) {
        waiting = waiting || (!accepted_status(row.status) && !rejected_status(row.status));
      }
      if (!waiting) break;
    }
    point_queue_at_agency(bridge, false);
    std::string note;
    for (const auto& [id, row] : stored_rows(db())) {
      if (before.count(id) > 0 && before.at(id).status == row.status) continue;
      note += (note.empty() ? "" : ", ") + row.type + " " + row.number + " " + row.status;
    }
    return note;
  }

  // --- the random choice of a step ---

  template <typename Pick>
  std::optional<int64_t> any_of(Pick pick) {
    std::vector<int64_t> ids;
    for (const auto& [id, record] : model_) {
      if (pick(id, record)) ids.push_back(id);
    }
    if (ids.empty()) return std::nullopt;
    return ids[random_() % ids.size()];
  }
  int64_t new_quote(api::AppApi& bridge) {
    const int64_t base = 5000 + static_cast<int64_t>(random_() % 200000);
    const json answer = bridge.call(
        "save_budget",
        json::array({{{"customer_name", RECIPIENT["name"]},
                      {"customer_nif", RECIPIENT["nif"]},
                      {"customer_address", RECIPIENT["address"]},
                      {"items",
                       json::array({{{"description", "Servicio"},
                                     {"unit_price", std::strtod(euros(base).c_str(), nullptr)}}})},
                      {"series", "PRES-2026"}}}));
    EXPECT_EQ(answer["ok"], true) << answer;
    const int64_t id = answer["budget"].value("id", int64_t{0});
    quotes_[id] = Quote{.total = cents_of(answer["budget"].value("total_amount", 0.0))};
    EXPECT_EQ(quotes_[id].total, with_vat(base)) << "the quote's total";
    return id;
  }

  Step choose(const std::map<int64_t, Row>& rows) {
    Step step;
    const int roll = static_cast<int>(random_() % 100);
    const auto quote_where = [&](auto pick) -> std::optional<int64_t> {
      std::vector<int64_t> ids;
      for (const auto& [id, quote] : quotes_) {
        if (pick(id, quote)) ids.push_back(id);
      }
      if (ids.empty()) return std::nullopt;
      return ids[random_() % ids.size()];
    };
    const auto has_invoice = [&](int64_t quote) {
      for (const auto& [id, record] : model_) {
        if (record.quote == quote) return true;
      }
      return false;
    };
    const auto standing = [&](int64_t id, const Record& record) {
      return record.kind != 'A' && rows.count(id) > 0;
    };
    if (roll < 8) {
      step.act = Act::Issue;
      step.amount = 1000 + static_cast<int64_t>(random_() % 50000);
    } else if (roll < 16) {
      step.act = Act::Deposit;
      const auto fresh = quote_where([&](int64_t id, const Quote&) { return !has_invoice(id); });
      step.target = fresh ? *fresh : new_quote(*api);
      step.amount = 100 + static_cast<int64_t>(random_() % quotes_[step.target].total);
    } else if (roll < 24) {
      const auto deposited = quote_where([](int64_t, const Quote& q) { return q.deposit; });
      if (!deposited) return choose(rows);
      step.act = Act::Final;
      step.target = *deposited;
    } else if (roll < 32) {
      step.act = Act::Full;
      const auto any = quote_where([](int64_t, const Quote&) { return true; });
      step.target = any && random_() % 2 == 0 ? *any : new_quote(*api);
    } else if (roll < 50) {
      const auto target = any_of(standing);
      if (!target) return choose(rows);
      step.act = Act::Difference;
      step.target = *target;
      // Either sign, now and then more than the chain still bills.
      const int64_t scale = std::llabs(rows.at(*target).total) + 1;
      step.amount = 1 + static_cast<int64_t>(random_() % static_cast<uint64_t>(scale));
      if (random_() % 2 == 0) step.amount = -step.amount;
      step.reference = static_cast<int>(random_() % 4);
    } else if (roll < 60) {
      const auto target = any_of(standing);
      if (!target) return choose(rows);
      step.act = Act::Cancel;
      step.target = *target;
    } else if (roll < 70) {
      const auto target = any_of([&](int64_t id, const Record& record) {
        return standing(id, record) && !rows.at(id).annulled;
      });
      if (!target) return choose(rows);
      step.act = Act::Annul;
      step.target = *target;
    } else if (roll < 80) {
      step.act = Act::Queue;
    } else if (roll < 88) {
      const auto target = any_of([&](int64_t id, const Record&) {
        return rows.count(id) > 0 && rejected_status(rows.at(id).status);
      });
      if (!target) return choose(rows);
      step.act = Act::Correct;
      step.target = *target;
    } else if (roll < 92) {
      step.act = Act::Restart;
    } else {
      Step inner;
      do {
        inner = choose(rows);
      } while (inner.act == Act::Queue || inner.act == Act::Restart ||
               inner.act == Act::Correct || inner.act == Act::Forked ||
               inner.act == Act::Killed);
      inner.agent = false;
      inner.describe = roll < 96 ? "second process" : "killed";
      return inner;
    }
    step.agent = (step.act == Act::Full || step.act == Act::Deposit || step.act == Act::Final ||
                  step.act == Act::Cancel || step.act == Act::Annul) &&
                 random_() % 3 == 0;
    return step;
  }

  std::string describe(const Step& step, const std::map<int64_t, Row>& rows) const {
    std::ostringstream out;
    out << act_name(step.act) << (step.agent ? " (agent)" : "");
    if (!step.describe.empty()) out << " [" << step.describe << "]";
    if (step.act == Act::Issue) out << " base " << euros(step.amount);
    if (step.act == Act::Full || step.act == Act::Deposit || step.act == Act::Final) {
      out << " of quote " << step.target << " (" << euros(quotes_.at(step.target).total) << ")";
    }
    if (step.act == Act::Deposit) out << " for " << euros(step.amount);
    if (step.target != 0 && rows.count(step.target) > 0 &&
        (step.act == Act::Difference || step.act == Act::Cancel || step.act == Act::Annul ||
         step.act == Act::Correct)) {
      out << " of " << rows.at(step.target).number << " (" << euros(rows.at(step.target).total)
          << ")";
    }
    if (step.act == Act::Difference) {
      out << " base " << euros(step.amount) << " reference form " << step.reference;
    }
    return out.str();
  }

  // One lifecycle of `steps` steps from `seed`; the trace of what ran is printed on a failure.
  void lifecycle(uint32_t seed, int steps) {
    random_.seed(seed);
    std::string trace;
    for (int n = 0; n < steps && !HasFailure(); ++n) {
      const std::map<int64_t, Row> rows = stored_rows(db());
      const Step step = choose(rows);
      trace += "  " + std::to_string(n) + ": " + describe(step, rows);
      const std::string where = "seed " + std::to_string(seed) + ", steps:\n" + trace + "\n-> ";
      std::string outcome;
      if (step.act == Act::Queue) {
        outcome = run_queue(*api);
        check_agency(where + outcome + "\n-> ");
      } else if (step.act == Act::Restart) {
        open(nullptr);
        api->secure_config().set("verifactu_mode", "preproduction");
        point_queue_at_agency(*api, false);
      } else if (step.describe == "second process" || step.describe == "killed") {
        outcome = run_elsewhere(step, step.describe == "killed", where);
      } else {
        outcome = run_here(*api, step, where);
      }
      trace += (outcome.empty() ? "" : " -> " + outcome) + "\n";
      check_store("seed " + std::to_string(seed) + ", steps:\n" + trace + "-> ");
    }
    if (!HasFailure()) {
      run_queue(*api);
      check_agency("seed " + std::to_string(seed) + ", steps:\n" + trace + "-> at the end: ");
    }
  }

  std::unique_ptr<qv::testing::AeatStandIn> agency_;
  std::string cert_;
  std::mt19937 random_;
  std::map<int64_t, Record> model_;
  std::map<int64_t, Quote> quotes_;
  std::mutex agency_mutex_;  // guards the register and the rejections to come
  std::map<std::string, Held> register_;
  std::set<std::pair<bool, std::string>> reject_next_;
};

// Each seed a lifecycle on a store of its own; QV_BILLING_SEED adds one, and every failure
// prints its seed with the steps that led to it and what each left. A kill lands where the
// child's writes reach it, so the steps after a kill may differ from one run to the next; the
// trace says where each landed. Run one lifecycle per process (as ctest does): the agent's
// approval checks read the issuer through a process-wide repository that keeps the data folder
// of the first test.
class BillingLifecycles : public InvoiceBillingInvariants,
                         public ::testing::WithParamInterface<uint32_t> {};

// The length of each lifecycle and how many run: together they bound the test's time.
constexpr int STEPS = 30;
constexpr uint32_t LIFECYCLES = 8;

TEST_P(BillingLifecycles, KeepWhatIsBilled) { lifecycle(GetParam(), STEPS); }

std::vector<uint32_t> seeds() {
  std::vector<uint32_t> chosen;
  for (uint32_t seed = 1; seed <= LIFECYCLES; ++seed) chosen.push_back(seed);
  if (const char* extra = std::getenv("QV_BILLING_SEED")) {
    chosen.push_back(static_cast<uint32_t>(std::strtoul(extra, nullptr, 10)));
  }
  return chosen;
}
INSTANTIATE_TEST_SUITE_P(, BillingLifecycles, ::testing::ValuesIn(seeds()));

}  // namespace
}  // namespace qv::services::billing_test
