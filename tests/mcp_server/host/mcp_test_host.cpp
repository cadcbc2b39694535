// The agent server's test host: a process of the program's libraries with a real bridge on a
// fake window, the real controller serving on 127.0.0.1, and fake tools of every kind. It
// prints one JSON line {port, manager, viewer, spare, extra, db} once the server runs, then reads
// commands from standard input ("approve <id>", "decline <id>", "wait <id>": its final state and
// result, "page on", "page off", "pending", "call <method> <arguments object>": the bridge's
// answer, "issuer <object>": registers an issuer, "advance <seconds>": moves the process clock
// forward) and answers each with a JSON line; at the end of its input it shuts down. Usage:
// qv_mcp_test_host --data <folder> [--port <p>] [--mode confirm|auto] [--invoices <n>]
//        [--wait <seconds a tool call waits for the approval>] [--tokens <extra manager tokens>]
//        [--no-fake-tools: the program's tools alone] [--mail-ca <CA bundle the mail sender
//        trusts>]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "api/fake_window_host.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/mcp_controller.h"
#include "mcp_server/registry.h"
#include "mcp_server/settings.h"
#include "mcp_server/tools/schema.h"
#include "models/invoice.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "support/unused_port.h"
#include "utils/clock.h"

namespace {

using qv::json;
namespace mcp = qv::mcp;
namespace t = qv::mcp::tools;

// Returns the argument that follows the first match of the name. The loop stops one short of the
// end, so a name in last place has no value and gives the fallback.
std::string option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& fallback) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return fallback;
}

// Shared by the registration at startup and the payload of the fake create_invoice, so that both
// name the same issuer.
const json ISSUER = {{"name", "Emisora S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"},
                     {"postal_code", "28001"}, {"town", "Madrid"},   {"province", "Madrid"}};

// Saves invoices straight to the store, without the bridge. They form a chain through made-up
// hashes: for a count of 2, invoice "1" is saved with hash H0 and an empty previous hash, and
// invoice "2" with H1 and previous H0. A count of 0 saves nothing.
void seed_invoices(qv::services::StorageService& store, long count) {
  qv::models::InvoiceFields fields;
  fields.issuer.nif = "B12345674";
  fields.issuer.name = "Emisora S.L.";
  fields.recipient.name = "Cliente Logroño";
  fields.invoice_series = "S";
  // One unit at 100.10 with 21 % tax comes to 121.121, so the total does not fall on a whole cent.
  fields.items.push_back(qv::models::InvoiceItem(
      {.description = "line", .quantity = 1, .unit_price = 100.10, .vat_rate = 21.0}));
  std::string previous;
  for (long i = 0; i < count; ++i) {
    qv::models::Invoice invoice(fields);
    invoice.invoice_number = std::to_string(i + 1);
    std::string hash = "H" + std::to_string(i);
    store.save_invoice(invoice, hash, previous);
    previous = std::move(hash);
  }
}

// Adds the fake tools to the registry that tool_registry() hands out. main calls it before the
// server starts, so they are in place for the first client.
void register_fake_tools() {
  mcp::ToolRegistry& registry = mcp::tool_registry();
  json page = t::page();
  registry.add({.name = "list_invoices",
                .description = "List stored invoices, newest first.",
                .input_schema = t::obj(page),
                .handler =
                    [](const mcp::ToolContext& ctx, const json& args) {
                      // The bridge is asked for 100 rows whatever the caller wants; the caller's
                      // own paging is then applied to that answer.
                      json answer = ctx.bridge->call_named("get_invoice_list", {{"limit", 100}});
                      return mcp::paginate(t::ok_rows(answer), args);
                    },
                .permission = "invoices_view"});
  registry.add({.name = "create_invoice",
                .description = "Issue an invoice after the user's approval.",
                .input_schema = t::obj({{"recipient_name", t::string("Customer name.")},
                                        {"recipient_nif", t::string("Customer NIF.")},
                                        {"items", t::items()}},
                                       {"recipient_name", "items"}),
                .handler =
                    [](const mcp::ToolContext& ctx, const json& args) {
                      // Only the recipient's name, tax number and items come from the call, and
                      // the rest is fixed. The name and the items are read without a fallback, so
                      // the schema has to list them as required.
                      json payload = {{"invoice_series", "A"},
                                      {"issuer", ISSUER},
                                      {"recipient",
                                       {{"name", args["recipient_name"]},
                                        {"nif", args.value("recipient_nif", "P2807900B")},
                                        {"address", "Plaza Mayor 1"},
                                        {"postal_code", "28002"},
                                        {"town", "Madrid"},
                                        {"province", "Madrid"}}},
                                      {"items", args["items"]}};
                      return ctx.bridge->call_named("create_invoice", {{"payload", payload}});
                    },
                .kind = mcp::ISSUE,
                .permission = "invoices_create",
                .summarize =
                    [](const mcp::ToolContext&, const json& args) {
                      // Uses the arguments alone, so building the summary has no effect on the
                      // bridge.
                      return json{{"title", "Issue invoice"}, {"customer", args["recipient_name"]}};
                    }});
  registry.add({.name = "explode",
                .description = "Always fails.",
                .input_schema = t::obj(),
                .handler = [](const mcp::ToolContext&, const json&) -> json {
                  // Throws instead of answering with ok false, which lets a client see how an
                  // exception inside a tool is reported.
                  throw std::runtime_error("the tool exploded");
                },
                .kind = mcp::WRITE});
  registry.add({.name = "reveal",
                .description = "Answers secrets, XML and accented text.",
                .input_schema = t::obj(),
                .handler = [](const mcp::ToolContext&, const json&) {
                  // The sample puts XML both at the top level and inside a row, secrets under
                  // different key names, and text with an accent and a euro sign. A filter that
                  // looked only at the outer keys would leave the row's XML in the answer.
                  return json{
                      {"ok", true},
                      {"cert_password", "s3cret"},
                      {"signed_xml", "<Registro/>"},
                      {"stripe_api_key", "sk_live_x"},
                      {"note", "Logroño, 12 €"},
                      {"rows", {{{"n", 1}, {"xml", "<a/>"}, {"day", "2024-05-01T00:00:00"}}}}};
                }});
}

}  // namespace

// Prepares the data folder, bridge, tokens and server in that order, then serves commands until
// the input ends. Exit code 2 means no data folder was given, 1 that the server did not start, and
// 0 a normal end.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::filesystem::path data = option(args, "--data", "");
  if (data.empty()) {
    std::fprintf(stderr, "--data is required\n");
    return 2;
  }
  // Has to come before the issuer repository and the bridge are used, so that they work in the
  // given folder and not in the environment of the calling process.
  qv::testing::isolate_environment(data);
  qv::services::get_issuer_repository().add(ISSUER);
  if (std::find(args.begin(), args.end(), "--no-fake-tools") == args.end()) register_fake_tools();

  // Declared before the bridge, which holds its address, so that it is destroyed after it.
  qv::api::testing::FakeHost window_host;
  auto api = std::make_unique<qv::api::AppApi>(nullptr, &window_host);
  if (const std::string ca = option(args, "--mail-ca", ""); !ca.empty()) {
    api->set_connection_targets({.mail_ca_bundle = ca});
  }
  seed_invoices(api->storage_service(), std::stol(option(args, "--invoices", "0")));
  auto window = std::make_shared<qv::api::testing::FakeWindow>();
  // No real page will ever load, so the window is marked as loaded by hand before the emitter is
  // bound to it.
  window->loaded.set = true;
  window_host.open.push_back(window);
  auto emitter = std::make_shared<qv::api::EventEmitter>(window);
  api->bind_emitter(emitter);

  mcp::McpController& controller = api->mcp();
  controller.set_confirm_wait_seconds(std::stod(option(args, "--wait", "45")));
  mcp::McpSettings& settings = controller.settings();
  // The token texts are kept because the ready line below hands them to the calling process.
  const std::string manager = settings.create_token("Manager agent", "manager")["token"];
  const std::string viewer = settings.create_token("Viewer agent", "viewer")["token"];
  const std::string spare = settings.create_token("Spare agent", "employee")["token"];
  // Further manager tokens, for callers that need more than one rate window.
  json extra = json::array();
  for (int i = std::stoi(option(args, "--tokens", "0")); i > 0; --i) {
    extra.push_back(settings.create_token("Extra agent", "manager")["token"]);
  }
  const int port = std::stoi(option(args, "--port", "0"));
  // Port 0 means that a free one is picked here, and the real number is read back from the status.
  // The settings are stored before sync, which starts the server according to them.
  settings.update(true, port == 0 ? qv::testing::unused_port() : port,
                  option(args, "--mode", "confirm"));
  json status = controller.sync();
  if (!status["running"].get<bool>()) {
    // Goes to standard error so that standard output carries nothing but JSON lines.
    std::fprintf(stderr, "the agent server did not start: %s\n", status.dump().c_str());
    return 1;
  }
  // Printed only once the server runs, so the caller can connect as soon as it has read the line.
  // The flush by endl matters: on a pipe the line could otherwise stay in the buffer while the
  // caller waits.
  std::cout << json({{"port", status["port"]},
                     {"manager", manager},
                     {"viewer", viewer},
                     {"spare", spare},
                     {"extra", extra},
                     {"db", api->storage_service().db_path()}})
                   .dump()
            << std::endl;

  // Installed by the first "advance"; replaces the clock of every thread until the end.
  std::unique_ptr<qv::utils::ScopedFakeClock> clock;
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    if (line.starts_with("call ")) {
      // The search starts after the five characters of "call ". In "call get_invoice_list {}" the
      // next space is at 21, so the method is the 16 characters from 5 and the arguments start at
      // 22. With no second space, the rest of the line is the method and the arguments are an
      // empty object.
      const std::size_t space = line.find(' ', 5);
      const std::string method = line.substr(5, space == std::string::npos ? space : space - 5);
      json call_args =
          space == std::string::npos ? json::object() : json::parse(line.substr(space + 1));
      answer = api->call_named(method, call_args);
    } else if (line.starts_with("issuer ")) {
      qv::services::get_issuer_repository().add(json::parse(line.substr(7)));
      answer = {{"ok", true}};
    } else if (line.starts_with("advance ")) {
      // The fake clock starts from the current time and is installed once; later commands move the
      // same clock, so their seconds add up.
      if (!clock) clock = std::make_unique<qv::utils::ScopedFakeClock>(qv::utils::now_utc());
      // Converted to milliseconds so that fractions count: "advance 1.5" moves the clock by 1500
      // ms.
      clock->advance(
          std::chrono::milliseconds(static_cast<int64_t>(std::stod(line.substr(8)) * 1000)));
      answer = {{"ok", true}};
    } else if (line.starts_with("approve ") || line.starts_with("decline ")) {
      // "approve " and "decline " are both eight characters long, so one offset finds the id for
      // either.
      answer = controller.broker().resolve(line.substr(8), line.starts_with("approve "));
    } else if (line.starts_with("wait ")) {
      mcp::ActionPtr action = controller.broker().get(line.substr(5));
      // Blocks the command loop for up to 120 seconds, so an approval has to be sent before the
      // wait and not after it. If the time runs out, the answer holds the state reached so far.
      if (action) mcp::ConfirmationBroker::wait(*action, 120);
      answer = action ? json{{"state", action->state()}, {"result", action->result()}}
                      : json{{"ok", false}, {"reason", "not_found"}};
    } else if (line == "pending") {
      answer = controller.broker().pending();
    } else if (line == "page off" || line == "page on") {
      // "page off" leaves the emitter without a window; "page on" binds the same window object
      // again.
      emitter->bind(line == "page on" ? window : nullptr);
      answer = {{"ok", true}};
    } else {
      // An unknown command is answered too, which keeps the caller's commands and answer lines in
      // step.
      answer = {{"ok", false}, {"reason", "unknown_command"}};
    }
    std::cout << answer.dump() << std::endl;
  }
  // Runs while the window host and the emitter still exist, before the locals are destroyed.
  api->shutdown();
  return 0;
}
