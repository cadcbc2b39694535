/*
 * Drives the bridge as the page would, by member name and JSON arguments, and checks the answers
 * together with their effects on settings, files, the database and the window. Most tests share
 * one fixture: open() starts a bridge for a given session user, and a fake window records the
 * scripts and dialogs it receives. Settings and session last from one step to the next within a
 * test, so many steps depend on those before them. Refusals are usually followed by a look at the
 * state they must have left alone.
 */
#include "api/app_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "models/system_info.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "support/test_env.h"
#include "utils/base64.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

TEST_F(Bridge, TheGuardAndTheImplicitAdministrator) {
  // Null means not denied. While there are no users the implicit administrator passes even for a
  // key that does not exist.
  EXPECT_TRUE(api->permission_denied("no_such_key").is_null());
  json session = call("get_session_user");
  EXPECT_TRUE(session["user"].is_null());
  EXPECT_EQ(session["implicit"], true);
  EXPECT_EQ(session["role"], "admin");
  // The count and the first entry are fixed here, so a new permission or another order has to be
  // entered in this test too.
  EXPECT_EQ(session["permissions"].size(), 16u);
  EXPECT_EQ(session["permissions"][0], "budgets_delete");
  EXPECT_EQ(session["users_enabled"], false);
  EXPECT_EQ(call("list_users")["ok"], true);

  // With a user opened the implicit administrator is gone, and the guard goes by that user's role.
  open(user("vera", "viewer"));
  EXPECT_EQ(call("list_users"), json({{"ok", false},
                                      {"reason", "forbidden"},
                                      {"permission", "users_manage"},
                                      {"role", "viewer"}}));
  EXPECT_EQ(reason(call("set_date_style", {"mm/dd/yyyy"})), "forbidden");
  // The refused call must not have saved its style.
  EXPECT_EQ(api->date_style(), "");

  open(user("adam", "admin"));
  // A real administrator is checked against the permissions of the role, so the unknown key that
  // passed above is refused here.
  EXPECT_EQ(reason(api->permission_denied("no_such_key")), "forbidden");

  // A session user without a role holds nothing.
  open(json{{"id", 99}, {"username", "ghost"}});
  // The refusal still names a role, as an empty text, when the user record has none.
  EXPECT_EQ(call("read_file_base64", {"x"})["role"], "");
  EXPECT_TRUE(call("get_session_user")["permissions"].empty());
}

TEST_F(Bridge, SwitchingTheSessionUser) {
  // vera is created before adam, and the index 1 used below to find adam in the login list relies
  // on that order.
  json vera = user("vera", "viewer", "clave1");
  user("adam", "admin");
  open(vera);
  EXPECT_FALSE(call("get_session_user")["user"].contains("password_record"));

  json wrong = call("switch_user", {vera["id"], "nope"});
  EXPECT_EQ(wrong, json({{"ok", false}, {"reason", "wrong_password"}}));
  // A failed switch leaves the session as it was: vera is still the user and still may not list
  // the others.
  EXPECT_EQ(reason(call("list_users")), "forbidden");

  // A text that is not a number is answered as an exception, while an id written in digits is
  // accepted two calls further on.
  EXPECT_EQ(reason(call("switch_user", {"abc", ""})), "exception");
  json admin_id = call("get_login_users")["users"][1]["id"];
  json switched = call("switch_user", {std::to_string(admin_id.get<int64_t>()), ""});
  EXPECT_EQ(switched["user"]["username"], "adam");
  EXPECT_FALSE(switched["user"].contains("password_record"));
  EXPECT_EQ(api->session_user_id(), admin_id.get<int64_t>());
  EXPECT_EQ(call("list_users")["ok"], true);

  // The returned record is a copy.
  switched["user"]["role"] = "viewer";
  EXPECT_EQ(call("get_session_user")["role"], "admin");
}

TEST_F(Bridge, UserManagement) {
  // Until a user exists the administrator rule is checked before the name, so even a null form
  // gets this reason. Once root has been created, the same null form gets as far as the name and
  // fails there.
  EXPECT_EQ(reason(call("create_user", {{{"username", "mia"}, {"role", "manager"}}})),
            "first_must_be_admin");
  EXPECT_EQ(reason(call("create_user", json::array({nullptr}))), "first_must_be_admin");
  // An empty password means that the user has none, not that the password is an empty text.
  json made = call("create_user", {{{"username", "root"}, {"role", "admin"}, {"password", ""}}});
  EXPECT_EQ(made["user"]["has_password"], false);
  EXPECT_EQ(reason(call("create_user", json::array({nullptr}))), "invalid_username");
  // mia is an administrator at first so that she may edit and delete users. root remains as the
  // other administrator when she is demoted below.
  json mia = call("create_user", {{{"username", "mia"}, {"role", "admin"}}})["user"];

  open(api->user_service().get_user(mia["id"].get<int64_t>()));
  EXPECT_EQ(call("update_user", {mia["id"], {{"display_name", "Mía"}}})["ok"], true);
  // Editing the user of the open session also refreshes the record held by the session.
  EXPECT_EQ(call("get_session_user")["user"]["display_name"], "Mía");
  EXPECT_EQ(reason(call("delete_user", {mia["id"]})), "self_delete");
  EXPECT_EQ(
      call("update_user", {std::to_string(mia["id"].get<int64_t>()), {{"role", "viewer"}}})["ok"],
      true);
  EXPECT_EQ(reason(call("list_users")), "forbidden");  // the demotion counts at once
  // mia has no password, so the empty current one is right and only the length of the new one
  // decides: three letters are too few, the five of nueva are enough.
  EXPECT_EQ(reason(call("change_my_password", {"", "abc"})), "too_short");
  EXPECT_EQ(call("change_my_password", {"", "nueva"})["ok"], true);

  // Users exist but nobody is in session. Changing one's own password then has no owner, while
  // update_user gets past the guard and fails on turning x into an id.
  open(nullptr);
  EXPECT_EQ(reason(call("change_my_password", {"", "nueva"})), "no_session");
  EXPECT_EQ(reason(call("update_user", {"x", json::object()})), "exception");

  // As a store of a hub, the installation may not change its users. The four calls are refused
  // with the same answer whatever their arguments, and the list can still be read with both users
  // in it.
  api->secure_config().set_hub_settings({{"enabled", true}, {"role", "store"}});
  json id = made["user"]["id"];
  for (const auto& [method, args] :
       std::vector<std::pair<const char*, json>>{{"create_user", json::array({json::object()})},
                                                 {"update_user", {id, json::object()}},
                                                 {"set_user_password", {id, "clave1"}},
                                                 {"delete_user", json::array({id})}}) {
    EXPECT_EQ(call(method, args), json({{"ok", false}, {"reason", "hub_managed"}})) << method;
  }
  EXPECT_EQ(call("list_users")["users"].size(), 2u);
}

TEST_F(Bridge, LanguageThemeDateStyleAndTemplate) {
  json info = call("get_app_info");
  // The program starts in Spanish, and the language counts as pending until a default one has been
  // chosen.
  EXPECT_EQ(info["language"], "es");
  EXPECT_EQ(info["language_pending"], true);
  EXPECT_EQ(info["theme"], "dark");
  EXPECT_EQ(info["hub_role"], "off");

  // A code from the page must match exactly, so capitals are refused here, although a stored code
  // is read more leniently at the end of this test.
  EXPECT_EQ(call("set_language", {"ES"}), json({{"ok", false}, {"error", "Unknown language: ES"}}));
  EXPECT_EQ(call("set_language", {"fr"})["lang"], "fr");
  // set_language changes the current language and leaves the default alone, whereas
  // set_default_language below changes both.
  EXPECT_EQ(call("get_app_info")["default_language"], "es");
  EXPECT_EQ(call("set_default_language", {"de"}),
            json({{"ok", true}, {"lang", "de"}, {"default_language", "de"}}));
  EXPECT_EQ(call("get_app_info")["language_pending"], false);
  EXPECT_EQ(call("set_theme", {"blue"})["error"], "Unknown theme: blue");
  // Nothing saved: the style documents print with, that of the default issuer's country.
  EXPECT_EQ(call("get_date_style")["style"], "dd/mm/yyyy");
  // The next check depends on this issuer, so a failed add stops the test. Its country moves the
  // unsaved style from day first to month first.
  ASSERT_TRUE(services::get_issuer_repository()
                  .add({{"nif", "12-3456789"},
                        {"name", "Acme Inc"},
                        {"address", "1 Main St"},
                        {"country_code", "US"}})
                  .ok);
  EXPECT_EQ(call("get_date_style")["style"], "mm/dd/yyyy");
  // An empty style is an invalid value, not a way to go back to the issuer's one.
  EXPECT_EQ(reason(call("set_date_style", {""})), "invalid");
  // A saved style goes before the issuer's country: the answer is day first again although the
  // issuer is in the US.
  EXPECT_EQ(call("set_date_style", {"dd/mm/yyyy"})["ok"], true);
  EXPECT_EQ(call("get_date_style")["style"], "dd/mm/yyyy");
  EXPECT_EQ(call("set_date_style", {"mm/dd/yyyy"})["ok"], true);
  EXPECT_EQ(api->date_style(), "mm/dd/yyyy");
  // The list is compared whole, so it also proves that the refused language, theme and style sent
  // no event. The scripts are compared as text, including the blank after each colon.
  EXPECT_EQ(
      window->scripts,
      (std::vector<std::string>{
          R"(window.pyEvents && window.pyEvents.emit("language:changed", {"lang": "fr"});)",
          R"(window.pyEvents && window.pyEvents.emit("language:changed", {"lang": "de"});)",
          R"(window.pyEvents && window.pyEvents.emit("dates:changed", {"style": "dd/mm/yyyy"});)",
          R"(window.pyEvents && window.pyEvents.emit("dates:changed", {"style": "mm/dd/yyyy"});)"}));

  // A template name that is unknown in the settings reads as the default instead of failing.
  api->secure_config().set("invoice_template", "fancy");
  EXPECT_EQ(call("get_invoice_template")["template"], "default");
  EXPECT_EQ(call("set_invoice_template", {"compact"})["template"], "compact");
  // An unknown language falls back to the Spanish texts, not to the current language, which is
  // German at this point.
  EXPECT_EQ(call("get_translations", {"xx"}), call("get_translations", {"es"}));
  // A stored code in capitals with blanks starts the next bridge in that language.
  api->secure_config().set("language", " EN ");
  open(nullptr);
  EXPECT_EQ(api->current_lang(), "en");
}

// A folder in the settings file's place stops its replacement, also for root. Each setter says
// that its value was not saved; what it set still holds until the program ends.
TEST_F(Bridge, ASettingThatCannotBeSavedIsReported) {
  const fs::path file = api->secure_config().get_config_path();
  fs::remove(file);
  fs::create_directory(file);
  struct Case {
    const char* method;
    json args;
    std::string error;  // a part of the answer's error; empty for an answer of {ok: false} alone
    const char* key;    // the setting that holds for the session, when the setter keeps one
    json kept;
  };
  // The order matters in two places. set_theme comes first because its event is expected at the
  // front of the scripts, and mark_coachmarks_seen follows the reset so that the list holds just
  // the one entry.
  const Case cases[] = {
      {"set_theme", {"light"}, "could not save settings", "theme", "light"},
      {"set_invoice_template", {"modern"}, "save_failed", "invoice_template", "modern"},
      {"set_default_language", {"de"}, "Could not save the language", nullptr, nullptr},
      {"set_date_style", {"mm/dd/yyyy"}, "Could not save the date format", nullptr, nullptr},
      {"dismiss_app_update", {"7.3.0"}, "", "update_banner_dismissed_for", "7.3.0"},
      {"set_welcome_tour_dismissed", {true}, "", "welcome_tour_dismissed", true},
      {"set_whats_new_seen", json::array(), "", "whats_new_seen", "7.2.0"},
      {"set_coachmarks_disabled", {true}, "", "coachmarks_disabled", true},
      {"reset_coachmarks", json::array(), "", "coachmarks_seen", json::array()},
      {"mark_coachmarks_seen", {"invoicing"}, "", "coachmarks_seen", {"invoicing"}},
  };
  for (const auto& c : cases) {
    json answer = call(c.method, c.args);
    // An empty error asks for the bare refusal and compares the whole answer. Otherwise the text
    // only has to contain the given part, so the rest of the message may vary.
    if (c.error.empty()) {
      EXPECT_EQ(answer, json({{"ok", false}})) << c.method;
    } else {
      EXPECT_EQ(answer["ok"], false) << c.method << answer;
      EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << c.method << answer;
    }
    // The language and the date style have no key here, because they are not kept after a failed
    // save and are checked after the loop.
    if (c.key != nullptr) {
      EXPECT_EQ(api->secure_config().get(c.key), c.kept) << c.method;
    }
  }
  // These members answer from the settings in memory, so the page sees the new values although the
  // file was not written.
  EXPECT_EQ(call("get_app_info")["theme"], "light");
  EXPECT_EQ(call("get_invoice_template")["template"], "modern");
  // The theme event is sent in spite of the failed save, since the new theme does hold for the
  // session.
  EXPECT_EQ(window->scripts.front(),
            R"(window.pyEvents && window.pyEvents.emit("theme:changed", {"theme": "light"});)");
  // The language and the date style keep their own rule: unchanged when not saved.
  EXPECT_EQ(api->current_lang(), "es");
  EXPECT_EQ(api->date_style(), "");
}

TEST_F(Bridge, ExternalAddresses) {
  std::vector<std::string> opened;
  api->set_url_launcher([&](const std::string& uri) {
    opened.push_back(uri);
    return true;
  });
  struct Case {
    json url;
    json answer;
  };
  // The scheme is compared without regard to capitals. An address without one is reported with an
  // empty scheme, and http with a single slash has no host. A list is refused as an argument
  // before it is looked at as an address.
  const Case cases[] = {
      {"HTTPS://example.com/a", {{"ok", true}}},
      {"mailto:ana@example.com", {{"ok", false}, {"error", "unsupported scheme: 'mailto'"}}},
      {"example.com", {{"ok", false}, {"error", "unsupported scheme: ''"}}},
      {"javascript:alert(1)", {{"ok", false}, {"error", "unsupported scheme: 'javascript'"}}},
      {"http:/nohost", {{"ok", false}, {"error", "missing host"}}},
      {json::array({1}),
       {{"ok", false}, {"error", "open_external_url: argument 'url' must be text"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("open_external_url", {c.url}), c.answer) << c.url;
  // Only the accepted address reached the launcher, and it did so as written, capitals included.
  EXPECT_EQ(opened, std::vector<std::string>{"HTTPS://example.com/a"});
}

TEST_F(Bridge, SavingATextFile) {
  // No answer from the dialog means that the user cancelled. The empty file name in the call makes
  // the dialog propose export.txt.
  window->dialog_answer = std::nullopt;
  EXPECT_EQ(call("save_text_file", {"a\nb", ""}), json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(window->dialog_name, "export.txt");
  ASSERT_EQ(window->dialog_filters.size(), 2u);
  EXPECT_EQ(window->dialog_filters[1].label, "All files (*.*)");

  fs::path target = root() / "out.txt";
  window->dialog_answer = target.string();
  EXPECT_EQ(call("save_text_file", {"uno\ndos\r\ntres\rcuatro ñ", "stats.csv"})["path"],
            target.string());
  EXPECT_EQ(window->dialog_name, "stats.csv");
  // Each of the three kinds of line end becomes a carriage return and line feed, and the pair
  // already present after dos is not doubled. The last line gets no line end, and the ñ keeps its
  // UTF-8 bytes.
  EXPECT_EQ(qv::testing::read_file(target), "uno\r\ndos\r\ntres\r\ncuatro ñ");

  // With no window open there is nothing to show the dialog on, so the call answers an error
  // instead of a cancellation.
  host.open.clear();
  EXPECT_EQ(call("save_text_file", {"x"}), json({{"ok", false}, {"error", "no window"}}));
}

TEST_F(Bridge, ReadingDocumentFiles) {
  fs::path contracts = config::get_data_subdir("contracts");
  fs::path data = config::get_data_subdir();
  qv::testing::write_file(contracts / "c.pdf", "%PDF-1.4");
  // These two files lie on either side of the limit: a file of exactly READ_FILE_LIMIT bytes is
  // read, and one byte more is refused with its size.
  qv::testing::write_file(contracts / "limit.pdf", std::string(READ_FILE_LIMIT, 'x'));
  qv::testing::write_file(contracts / "over.pdf", std::string(READ_FILE_LIMIT + 1, 'x'));
  qv::testing::write_file(contracts / "empty.pdf", "");
  qv::testing::write_file(root() / "outside.pdf", "secret");
  // The link lies in an allowed folder but leads out of it. It must be judged by its target, which
  // exists, so the refusal cannot come from a missing file.
  fs::create_symlink(root() / "outside.pdf", contracts / "link.pdf");
  // Opening a pipe for reading normally waits for a writer, and this one has none. The member has
  // to recognise it before a plain open would block the call.
  ASSERT_EQ(::mkfifo((contracts / "pipe.pdf").c_str(), 0600), 0);

  json ok = call("read_file_base64", {(contracts / "c.pdf").string()});
  EXPECT_EQ(ok, json({{"ok", true},
                      {"mime", "application/pdf"},
                      {"data", utils::base64_encode("%PDF-1.4")},
                      {"size", 8}}));
  EXPECT_EQ(call("read_file_base64", {(contracts / "limit.pdf").string()})["ok"], true);
  EXPECT_EQ(call("read_file_base64", {(contracts / "over.pdf").string()}),
            json({{"ok", false}, {"reason", "too_large"}, {"size", READ_FILE_LIMIT + 1}}));
  // An empty file is a valid answer with empty data, not an error.
  EXPECT_EQ(call("read_file_base64", {(contracts / "empty.pdf").string()})["data"], "");

  struct Case {
    fs::path path;
    const char* reason;
  };
  // The folder is checked before the file, so a missing file outside is not_allowed and one inside
  // is not_found, as is a folder. The path with 2 appended shows that sharing the beginning of the
  // name is not enough. For the last path the nine letters of contracts are cut off and replaced
  // by capitals, which names another folder.
  const Case cases[] = {
      {contracts / ".." / ".." / "outside.pdf", "not_allowed"},
      {contracts / "link.pdf", "not_allowed"},
      {root() / "missing.pdf", "not_allowed"},
      {contracts / "missing.pdf", "not_found"},
      {contracts, "not_found"},
      {contracts / "pipe.pdf", "not_found"},  // refused at once, never waited on
      {data / "invoices.db", "not_allowed"},
      {fs::path(contracts.string() + "2") / "c.pdf", "not_allowed"},
      {fs::path(contracts.string().substr(0, contracts.string().size() - 9) + "CONTRACTS") /
           "c.pdf",
       "not_allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(call("read_file_base64", {c.path.string()})), c.reason) << c.path;
  }
  // The folder is allowed and the file exists, so it is the type of the file that is refused here.
  qv::testing::write_file(contracts / "notes.key", "k");
  EXPECT_EQ(reason(call("read_file_base64", {(contracts / "notes.key").string()})), "not_allowed");
}

TEST_F(Bridge, QuittingDestroysEveryWindowAndShutsDownOnce) {
  auto stuck = std::make_shared<testing::FakeWindow>();
  stuck->fail_destroy = true;
  // The window that fails goes to the front, so the other one is destroyed only if quitting
  // carries on after a failure.
  host.open.insert(host.open.begin(), stuck);
  EXPECT_EQ(call("quit_app"), json({{"ok", true}}));
  EXPECT_TRUE(window->destroyed);
  // A further shutdown after quitting must do no harm, since both ways of ending can happen in one
  // run.
  EXPECT_NO_THROW(api->shutdown());

  // The bridge still answers after the shutdown. Without an active issuer there is no chain to
  // check, and the result is a refusal with a reason rather than a success.
  json chains = call("verify_integrity_chains");
  EXPECT_EQ(chains["ok"], false);
  EXPECT_EQ(chains["reason"], "no_active_issuer");
  EXPECT_EQ(chains["eventos"]["skipped"], "no_active_issuer");
}

TEST_F(Bridge, SystemIdentificationFollowsTheIssuerCount) {
  // The rows go straight into the table, past the issuer repository and its checks, because only
  // their number matters here.
  auto add_issuer = [&](const char* nif) {
    api->storage_service().with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute("INSERT INTO issuers (nif, name) VALUES (?, 'x')", {nif});
    });
  };
  // None and one issuer give false, two give true. The same bridge is asked each time, so the
  // count must be read again on each call and not kept from the first.
  EXPECT_FALSE(api->system_info().indicador_multiples_ot);
  add_issuer("B11111111");
  EXPECT_FALSE(api->system_info().indicador_multiples_ot);
  add_issuer("B22222222");
  models::SystemInfo info = api->system_info();
  EXPECT_TRUE(info.indicador_multiples_ot);
  EXPECT_FALSE(info.verifactu_only);
  EXPECT_FALSE(info.other_use);
  EXPECT_TRUE(info.multi_ot);
}

// operation_type needs only the form line, so this test runs without the fixture and its bridge.
TEST(OperationType, FromAFormLine) {
  struct Case {
    json line;
    const char* code;
  };
  // A missing, null or empty value gives S1. Otherwise the text up to the first blank counts, in
  // capitals: S2 Inversión gives S2. A value that begins with a blank therefore gives an empty
  // code and not S1.
  const Case cases[] = {
      {json::object(), "S1"},
      {{{"operation_type", nullptr}}, "S1"},
      {{{"operation_type", ""}}, "S1"},
      {{{"operation_type", "e1"}}, "E1"},
      {{{"operation_type", "S2 Inversión"}}, "S2"},
      {{{"operation_type", "N1\t\n"}}, "N1"},
      {{{"operation_type", " E2"}}, ""},
      {{{"operation_type", "   "}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_type(c.line), c.code) << c.line.dump();
}

}  // namespace
}  // namespace qv::api

namespace qv::api {
namespace {

TEST_F(Bridge, CoachmarksAndGuides) {
  EXPECT_EQ(call("get_coachmarks_status"),
            json({{"ok", true}, {"disabled", false}, {"seen", json::array()}}));
  // The second call with the same name adds nothing: the list below has dashboard once, in the
  // order of first marking.
  call("mark_coachmarks_seen", {"dashboard"});
  call("mark_coachmarks_seen", {"dashboard"});
  // The second argument true also turns the marks off altogether. The false in the next call does
  // not turn them on again, so disabled is still true below.
  call("mark_coachmarks_seen", {"invoicing", true});
  call("mark_coachmarks_seen", {"settings", false});
  EXPECT_EQ(
      call("get_coachmarks_status"),
      json({{"ok", true}, {"disabled", true}, {"seen", {"dashboard", "invoicing", "settings"}}}));
  EXPECT_EQ(call("reset_coachmarks"), json({{"ok", true}}));
  EXPECT_EQ(call("get_coachmarks_status")["seen"], json::array());
  EXPECT_EQ(call("set_coachmarks_disabled")["ok"], false);  // the argument is required

  // Without an argument the tour counts as dismissed, unlike set_coachmarks_disabled above, which
  // refuses such a call.
  call("set_welcome_tour_dismissed");
  EXPECT_EQ(api->secure_config().get("welcome_tour_dismissed"), true);
  call("set_welcome_tour_dismissed", {false});
  EXPECT_EQ(api->secure_config().get("welcome_tour_dismissed"), false);
  // The call carries no value, so the version that gets stored comes from the program, and the
  // expected text has to change with it.
  call("set_whats_new_seen");
  EXPECT_EQ(api->secure_config().get("whats_new_seen"), "7.2.0");
}

}  // namespace
}  // namespace qv::api
