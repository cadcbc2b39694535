// The registry of page-callable members and its dispatcher: the rows as joined in the class's
// order, the guard before the arguments, argument binding and the catch-all.
#include "api/method_registry.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/method_table.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

// Shared, read-only registry of the real members. Tests that need broken or tiny tables build a
// MethodRegistry of their own, so nothing here can disturb another test.
const MethodRegistry& real() { return app_api_registry(); }

TEST(MethodRegistry, RowsInTheClassOrderWithTheirGuards) {
  auto methods = real().methods();
  // Adding or removing a member changes this total and also the census and the open count further
  // down: 217 guarded rows plus 150 open ones make 367. ASSERT stops here because the later
  // figures mean little when the total is off.
  ASSERT_EQ(methods.size(), 367u);
  std::set<std::string_view> names;
  for (const auto& method : methods) names.insert(method.name);
  EXPECT_EQ(names.size(), methods.size());

  // Stretch boundaries of the class body.
  std::vector<std::string_view> order;
  for (const auto& method : methods) order.push_back(method.name);
  // A name that is not a row gives order.size(), one past the last position. A missing left-hand
  // name then yields 368, which no position can equal, so a renamed member fails the pair instead
  // of passing by accident.
  auto at = [&](std::string_view name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_EQ(order.front(), "bind_emitter");
  EXPECT_EQ(order.back(), "reveal_path_in_os");
  for (const auto& [before, after] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"toggle_background_service", "get_spendings"},
           {"save_accounting_config", "preview_accounting_export"},
           {"open_reports_folder", "open_external_url"},
           {"read_file_base64", "list_contracts"},
           {"open_contracts_folder", "list_budgets"},
           {"mark_sepa_item_returned", "precheck_budget_aeat"},
           {"precheck_budget_aeat", "get_signing_setup_status"},
           {"precheck_invoice_cert", "convert_budget_to_invoice"},
           {"invoice_sales_notes", "get_all_customers"},
           {"pick_image_file", "get_saved_logo_path"},
           {"should_prompt_issuer_registration", "create_invoice"},
           {"set_alert_setting", "get_mcp_status"}}) {
    // The pairs must be direct neighbours, not merely in order, so a row slipped in between two
    // stretches is noticed. precheck_budget_aeat stands in two pairs and so pins three rows in a
    // row.
    EXPECT_EQ(at(before) + 1, at(after)) << before;
  }

  // Per-key census: the class's summary, plus the guards given to the three members that change
  // issued records and the view guard of read_file_base64.
  std::map<std::string_view, int> census;
  int open = 0;
  for (const auto& method : methods) {
    if (method.guard.guarded()) {
      ++census[method.guard.key()];
    } else {
      ++open;
    }
  }
  // Whole maps are compared, so a guard key that is new, misspelt or gone fails as surely as a
  // wrong count. The sums written as 4 + 2, 2 + 1 and 1 + 1 keep the four added guards apart from
  // the class's own figures.
  EXPECT_EQ(census, (std::map<std::string_view, int>{{"settings_admin", 73},
                                                     {"finance_manage", 29},
                                                     {"reports_view", 24},
                                                     {"crm_manage", 20},
                                                     {"finance_view", 15},
                                                     {"budgets_manage", 11},
                                                     {"invoices_create", 9},
                                                     {"contracts_manage", 8},
                                                     {"users_manage", 5},
                                                     {"crm_delete", 5},
                                                     {"recurring_manage", 4},
                                                     {"invoices_cancel", 4 + 2},
                                                     {"budgets_delete", 3},
                                                     {"queue_control", 2 + 1},
                                                     {"invoices_view", 1 + 1}}));
  // The four added guards took their members out of the open group, hence 154 - 4 = 150. Guarding
  // another open member lowers this count and raises one entry of the census.
  EXPECT_EQ(open, 154 - 4);
  // The name given must be a row, since the result of index_of is dereferenced directly.
  auto key = [&](std::string_view name) { return methods[*real().index_of(name)].guard.key(); };
  EXPECT_EQ(key("correct_rejected_invoice"), "invoices_cancel");
  EXPECT_EQ(key("generate_invoice_xml"), "invoices_cancel");
  EXPECT_EQ(key("cancel_invoice"), "invoices_cancel");
  EXPECT_EQ(key("resend_invoice"), "queue_control");
  EXPECT_EQ(key("read_file_base64"), "invoices_view");
  EXPECT_EQ(key("switch_user"), "");
}

TEST(MethodRegistry, DefaultsKeepTheirWrittenJsonType) {
  // Looks a parameter up by name rather than position, and throws when it is absent, so a renamed
  // parameter ends the test with its name instead of comparing against some other one.
  auto parameter = [](std::string_view method, std::string_view name) {
    const auto& row = real().methods()[*real().index_of(method)];
    for (const auto& p : row.parameters) {
      if (p.name == name) return p;
    }
    throw std::logic_error("no parameter " + std::string(name));
  };
  EXPECT_TRUE(
      parameter("create_budget_payment_link", "percent").default_value->is_number_integer());
  // nlohmann::json treats 0 and 0.0 as equal, so an equality check would not notice a float
  // default turned into an integer. The type test and the dumped text "0.0" do.
  EXPECT_TRUE(parameter("invoice_sales_notes", "irpf_rate").default_value->is_number_float());
  EXPECT_EQ(parameter("invoice_sales_notes", "irpf_rate").default_value->dump(), "0.0");
  EXPECT_EQ(parameter("create_rectificative", "rect_type").default_value, json("R1"));
  EXPECT_EQ(parameter("get_dashboard_stats", "year").type, "int or null");
  // An empty default_value is what marks a parameter as required; the binding tests below rely on
  // this same parameter being reported as missing.
  EXPECT_FALSE(parameter("create_rectificative", "original_invoice_id").default_value);
  EXPECT_EQ(parameter("bind_emitter", "emitter").type, "EventEmitter");
}

// The default of label holds a comma inside its quotes. Splitting the parameter text at each comma
// would cut it in two, so this row shows that quoted text is kept whole.
constexpr std::array<MethodRow, 3> GOOD = {{
    {"alpha", "", "object", Guard::none()},
    {"beta", "id: int, label: text = \"a, b\"", "object", Guard("crm_manage")},
    {"gamma", "", "nothing", Guard::none()},
}};
// This table and the ones after it hold one row each with a single thing at odds with the rules,
// so a refusal can be traced to one cause. This one is a fault only when joined with GOOD, which
// already has an alpha.
constexpr std::array<MethodRow, 1> DUPLICATE = {{{"alpha", "", "object", Guard::none()}}};
constexpr std::array<MethodRow, 1> UNDERSCORE = {{{"_mcp", "", "object", Guard::none()}}};
constexpr std::array<MethodRow, 1> BAD_TYPE = {{{"delta", "x: number", "object", Guard::none()}}};
constexpr std::array<MethodRow, 1> BAD_DEFAULT = {
    {{"delta", "x: text = S1", "object", Guard::none()}}};
// Arguments can be given by position, so a required y after an optional x could never be reached
// without also giving x.
constexpr std::array<MethodRow, 1> GAP = {
    {{"delta", "x: int = 1, y: int", "object", Guard::none()}}};
constexpr std::array<MethodRow, 1> BAD_RESULT = {{{"delta", "", "text", Guard::none()}}};

TEST(MethodRegistry, ABrokenTableStopsTheStart) {
  // A stretch names a table and its first and last row, both included: alpha to gamma covers the
  // three rows of GOOD. The good table is built first to show that the refusals below come from
  // the faults and not from the way stretches are written here.
  EXPECT_EQ(MethodRegistry(std::array<Stretch, 1>{{{GOOD, "alpha", "gamma"}}})
                .methods()[1]
                .parameters[1]
                .default_value,
            json("a, b"));
  struct Case {
    const char* what;
    std::vector<Stretch> order;
  };
  // Since both ends belong to a stretch, alpha to beta followed by beta to gamma takes beta twice,
  // while alpha to beta alone leaves gamma without a place. A table has to be used up exactly
  // once, whatever the number of stretches.
  for (const auto& c : std::vector<Case>{
           {"duplicate name", {{GOOD, "alpha", "gamma"}, {DUPLICATE, "alpha", "alpha"}}},
           {"underscore name", {{UNDERSCORE, "_mcp", "_mcp"}}},
           {"row left out", {{GOOD, "alpha", "beta"}}},
           {"row twice", {{GOOD, "alpha", "beta"}, {GOOD, "beta", "gamma"}}},
           {"ends reversed", {{GOOD, "gamma", "alpha"}}},
           {"end not a row", {{GOOD, "alpha", "omega"}}},
           {"unknown type", {{BAD_TYPE, "delta", "delta"}}},
           {"default not a constant", {{BAD_DEFAULT, "delta", "delta"}}},
           {"required after default", {{GAP, "delta", "delta"}}},
           {"unknown result", {{BAD_RESULT, "delta", "delta"}}},
       }) {
    // The refusal comes from the constructor itself, so a broken table cannot yield a registry
    // that would fail later, at the first call.
    EXPECT_THROW(MethodRegistry{c.order}, std::logic_error) << c.what;
  }
}

// The real rows, each body recording the arguments it was given.
class RecordedCalls : public ::testing::Test {
 protected:
  // The check answers JSON null for whatever key it is asked about, which means "go ahead". Guards
  // thus play no part here and the tests see argument binding alone.
  RecordedCalls() : table(real(), [](std::string_view) { return json(); }) {
    for (const auto& method : real().methods()) {
      std::string name(method.name);
      // The body captures its own copy of the name, because it runs long after the loop variable
      // is gone. It records the arguments after binding, with defaults filled in, not as the
      // caller sent them.
      table.add({.name = name}, [this, name](const Args& args) {
        json list = json::array();
        for (std::size_t i = 0; i < args.size(); ++i) list.push_back(args[i]);
        calls.push_back({name, list});
        return json{{"ok", true}};
      });
    }
  }
  std::vector<std::pair<std::string, json>> calls;
  MethodTable table;
};

TEST_F(RecordedCalls, ArgumentsBindByPositionOrByName) {
  struct Case {
    const char* method;
    json args;
    bool named;
    json bound;
  };
  // In nlohmann::json a braced list of pairs that start with a string becomes an object, and other
  // braced lists become arrays. So {{"original_invoice_id", 7}} is a call by name and {7, nullptr}
  // a call by position. Bound values follow the declared order: rect_type R4 sent before the id
  // still arrives as [7, "R4"].
  for (const auto& c : std::vector<Case>{
           {"get_dashboard_stats", json::array(), false, {nullptr, nullptr, nullptr, nullptr}},
           {"get_dashboard_stats", {2041, "3"}, false, {2041, "3", nullptr, nullptr}},
           {"create_rectificative", json::array({7}), false, {7, "R1"}},
           {"create_rectificative", json::array({"7"}), false, {"7", "R1"}},
           {"create_rectificative", {7, nullptr}, false, {7, nullptr}},
           {"get_mcp_audit", json::array(), false, {100, 0}},
           {"get_translations", json::array(), false, json::array({""})},
           {"set_welcome_tour_dismissed", json::array(), false, json::array({true})},
           {"create_rectificative", {{"original_invoice_id", 7}}, true, {7, "R1"}},
           {"create_rectificative",
            {{"rect_type", "R4"}, {"original_invoice_id", 7}},
            true,
            {7, "R4"}},
           {"get_mcp_audit", {{"offset", 20}}, true, {100, 20}},
           // Scalars stay what the member reads as text; null is "not given" where allowed.
           {"register_invoice_series", json::array({42}), false, json::array({42})},
           {"set_backup_password", json::array({nullptr}), false, json::array({nullptr})},
           {"get_queue_status", json::object(), true, json::array()},
       }) {
    // The fixture lives through the whole loop, so the record is emptied before each case;
    // otherwise the size check would count earlier calls.
    calls.clear();
    json answer = c.named ? table.call_named(c.method, c.args) : table.call(c.method, c.args);
    EXPECT_EQ(answer["ok"], true) << c.method << " " << answer;
    ASSERT_EQ(calls.size(), 1u) << c.method;
    // Text is compared because JSON equality would let 100 pass for 100.0. It also keeps "7" and 7
    // apart: a value is handed on in the type the caller gave it.
    EXPECT_EQ(calls[0].second.dump(), c.bound.dump()) << c.method;
  }
  calls.clear();
  table.call("get_mcp_audit", json::array());
  EXPECT_TRUE(calls.at(0).second[0].is_number_integer());
}

TEST_F(RecordedCalls, BadCallsRunNothing) {
  struct Case {
    const char* method;
    json args;
    bool named;
    std::string error;
  };
  // The order of the checks shows in these cases. An unknown name is reported even when the
  // arguments have the wrong shape, as with _permission_denied, and a parameter that cannot come
  // from a call is refused even if nothing was passed for it.
  for (const auto& c : std::vector<Case>{
           {"create_rectificative", json::array(), false, "missing argument 'original_invoice_id'"},
           {"create_rectificative",
            {{"rect_type", "R2"}},
            true,
            "missing argument 'original_invoice_id'"},
           {"get_mcp_audit", {1, 2, 3}, false, "unexpected argument 3 of 3"},
           {"get_mcp_audit", {{"limit", 5}, {"page", 2}}, true, "unexpected argument 'page'"},
           {"get_mcp_audit", {{"limit", 5}}, false, "the arguments must be a list"},
           {"get_mcp_audit", json::array({5}), true, "the arguments must be an object"},
           {"get_mcp_audit", "5", false, "the arguments must be a list"},
           {"no_such_method", json::array(), false, "unknown method: no_such_method"},
           {"_mcp", json::array(), false, "unknown method: _mcp"},
           {"_permission_denied", json::array({"users_manage"}), true,
            "unknown method: _permission_denied"},
           {"bind_emitter", json::array({json::object()}), false,
            "argument 'emitter' cannot be passed in a call"},
           {"bind_emitter", json::array(), false, "argument 'emitter' cannot be passed in a call"},
           // An object or a list where text is declared, once kept as its JSON text.
           {"register_invoice_series", json::array({{{"not", "text"}}}), false,
            "register_invoice_series: argument 'name' must be text"},
           {"set_backup_password", json::array({{{"not", "text"}}}), false,
            "argument 'password' must be text"},
           {"create_mcp_token", {{"label", {"a", "b"}}}, true, "argument 'label' must be text"},
           {"create_mcp_token", json::array({"agent", json::object()}), false,
            "argument 'role' must be text"},
       }) {
    calls.clear();
    json answer = c.named ? table.call_named(c.method, c.args) : table.call(c.method, c.args);
    EXPECT_EQ(answer["ok"], false) << c.method;
    // The default for a missing error key turns an answer without a message into a plain failed
    // expectation, and find allows text around the expected part, such as the method name in
    // front.
    EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos)
        << c.method << " " << answer;
    EXPECT_TRUE(calls.empty()) << c.method;
  }
}

// Two rows whose bodies dispatch to a guarded one, and a check that refuses a viewer.
constexpr std::array<MethodRow, 3> SPY_ROWS = {{
    {"import_rows", "rows: list of object", "object", Guard::none()},
    {"store_rows", "rows: list of object", "object", Guard("invoices_create")},
    {"log_in", "user: text, password: text", "object", Guard::none()},
}};

class SpyRows : public ::testing::Test {
 protected:
  // The check reads role at the moment of the call, so a test can change role after the table is
  // built. Null lets the call through; any other answer is handed back to the caller in place of
  // running the body.
  SpyRows()
      : registry(std::array<Stretch, 1>{{{SPY_ROWS, "import_rows", "log_in"}}}),
        table(registry, [this](std::string_view key) -> json {
          if (role == "admin") return nullptr;
          return {{"ok", false}, {"reason", "forbidden"}, {"permission", key}, {"role", role}};
        }) {
    // The nested call goes through the table and not straight to the other body, which is what
    // makes the guard of store_rows apply. args[0] is the list of rows, wrapped again so that it
    // arrives as one argument.
    table.add({.name = "import_rows"}, [this](const Args& args) {
      return table.call("store_rows", json::array({args[0]}));
    });
    table.add({.name = "store_rows"}, [this](const Args& args) {
      stored += static_cast<int>(args[0].size());
      return json{{"ok", true}, {"stored", stored}};
    });
    table.add({.name = "log_in", .failure_reason = "exception"},
              [](const Args&) -> json { throw std::runtime_error("bad login"); });
  }
  std::string role = "viewer";
  int stored = 0;
  // Members are initialised in the order they are declared, and table is built from registry, so
  // registry has to stay above it.
  MethodRegistry registry;
  MethodTable table;
};

TEST_F(SpyRows, ABodyCallingAGuardedMemberMeetsItsGuard) {
  // The outer list holds the arguments and the inner one is the single argument rows, with two
  // objects in it. That is why an admin's call ends with stored at 2.
  json rows = json::array({json::array({{{"n", 1}}, {{"n", 2}}})});
  // import_rows is open, so the refusal can only come from the inner call. Comparing the dump also
  // pins the key order: the check's answer comes back through the outer body unchanged.
  EXPECT_EQ(table.call("import_rows", rows).dump(),
            R"({"ok":false,"reason":"forbidden","permission":"invoices_create","role":"viewer"})");
  EXPECT_EQ(stored, 0);
  role = "admin";
  EXPECT_EQ(table.call("import_rows", rows), json({{"ok", true}, {"stored", 2}}));
}

TEST_F(SpyRows, TheGuardComesBeforeTheArguments) {
  // For a permitted caller these would be a missing argument, a wrong shape and too many
  // arguments. A viewer gets the same refusal for all three and so learns nothing about what the
  // member expects.
  for (const json& args : {json::array(), json("not a list"), json::array({1, 2, 3})}) {
    EXPECT_EQ(table.call("store_rows", args)["reason"], "forbidden") << args;
  }
  EXPECT_EQ(table.call_named("store_rows", json::array())["reason"], "forbidden");
  EXPECT_EQ(stored, 0);
}

TEST_F(SpyRows, TheCatchAllLogsTheNameNeverTheArguments) {
  auto logger = utils::get_logger("api.app_api");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  // The logger is shared by the process, so the extra sink is taken off right after the call and
  // before any check. An ASSERT that leaves the test early would otherwise leave it attached for
  // later tests.
  logger->sinks().push_back(sink);
  json answer = table.call("log_in", {"ana", "s3cr3t-Ñ"});
  logger->sinks().pop_back();
  EXPECT_EQ(answer, json({{"ok", false}, {"reason", "exception"}, {"error", "bad login"}}));
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  // The line has to name the member so that the failure can be found, yet hold neither argument,
  // as a login carries a password.
  EXPECT_NE(lines[0].find("log_in failed"), std::string::npos);
  EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos);
  EXPECT_EQ(lines[0].find("ana"), std::string::npos);
}

TEST_F(SpyRows, BodiesOnlyForRowsOnceEach) {
  // The fixture has already given store_rows its body, so this is a second one; the next case
  // names something that is no row. Both are refused when the table is filled, before any call.
  EXPECT_THROW(table.add({.name = "store_rows"}, [](const Args&) { return json(); }),
               std::logic_error);
  EXPECT_THROW(table.add({.name = "not_a_row"}, [](const Args&) { return json(); }),
               std::logic_error);
}

TEST(MethodTable, ARowWithoutABodyAnswersServiceUnavailable) {
  MethodTable table(real(), [](std::string_view) { return json(); });
  // With the payload given, the call gets as far as looking for a body and finds none. Without it,
  // the missing argument is reported instead, so arguments are bound before the body is looked up.
  EXPECT_EQ(table.call("create_invoice", json::array({json::object()})).dump(),
            R"({"ok":false,"reason":"service_unavailable"})");
  EXPECT_EQ(table.call("create_invoice", json::array())["error"],
            "create_invoice: missing argument 'payload'");
}

constexpr std::array<MethodRow, 2> LIST_ROWS = {{
    {"list_rows", "", "object", Guard::none()},
    {"read_rate", "", "object", Guard::none()},
}};

TEST(FailureKeys, TheCatchAllKeepsTheListAndFixedKeysBeforeTheError) {
  MethodRegistry registry(std::array<Stretch, 1>{{{LIST_ROWS, "list_rows", "read_rate"}}});
  MethodTable table(registry, [](std::string_view) { return json(); });
  // No failure_reason is set here, and the answer then has no reason key at all. The kept keys go
  // between the reason, if there is one, and the error, so a page that reads rows finds an empty
  // list.
  table.add({.name = "list_rows", .failure_keys = keep_on_failure({{"rows", json::array()}})},
            [](const Args&) -> json { throw std::runtime_error("disk gone"); });
  table.add({.name = "read_rate",
             .failure_reason = "lookup_failed",
             .failure_keys = keep_on_failure({{"irpf_rate", 0.0}, {"profile", nullptr}})},
            [](const Args&) -> json { throw 7; });
  EXPECT_EQ(table.call("list_rows", json::array()).dump(),
            R"({"ok":false,"rows":[],"error":"disk gone"})");
  EXPECT_EQ(table.call("read_rate", json::array()).dump(),
            R"({"ok":false,"reason":"lookup_failed","irpf_rate":0.0,"profile":null,)"
            R"("error":"unknown error"})");
  // The kept values need their keys, so a list is refused when the row is set up and not at the
  // first failure.
  EXPECT_THROW(keep_on_failure(json::array({"rows"})), std::invalid_argument);
}

}  // namespace
}  // namespace qv::api
