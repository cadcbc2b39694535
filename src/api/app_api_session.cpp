// The session user, the permission guard and the user management methods of the bridge.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

json refusal(std::string_view reason) { return {{"ok", false}, {"reason", reason}}; }

// The role of a session user record; no user is the implicit administrator.
std::string role_of(const json& user) {
  // A record that exists but has no role gives "" and not "admin": null gives "admin", while
  // {"id": 3, "role": null} gives "". Only the absence of a user grants the administrator's role.
  if (!utils::truthy(user)) return "admin";
  json role = user.value("role", json());
  return utils::truthy(role) ? utils::to_str(role) : "";
}

}  // namespace

// Returns the current record as a shared snapshot. A caller that needs several values from it
// should load it once and keep the pointer, because a second load may already see another user.
std::shared_ptr<const json> AppApi::session_user() const { return session_user_.load(); }

// The record is replaced as a whole and never edited in place, so a reader that still holds the
// earlier snapshot keeps a consistent one.
void AppApi::set_session_user(json public_record) {
  session_user_.store(std::make_shared<const json>(std::move(public_record)));
}

// The pointer is dereferenced without a check: "no user" is a record holding JSON null, not a null
// pointer.
std::string AppApi::session_role() const { return role_of(*session_user()); }

// Empty both when there is no user and when the record has no id, so callers can't tell these two
// apart.
std::optional<int64_t> AppApi::session_user_id() const {
  auto user = session_user();
  if (!utils::truthy(*user)) return std::nullopt;
  json id = user->value("id", json());
  if (id.is_null()) return std::nullopt;
  return to_id(id);
}

// JSON null means allowed; an object is the refusal to hand back to the caller. With no session
// user everything is allowed before a role is looked at.
json AppApi::permission_denied(std::string_view permission) const {
  auto user = session_user();
  if (!utils::truthy(*user)) return nullptr;
  try {
    // One snapshot: a user switched meanwhile never lends its role to this one's answer.
    std::string role = role_of(*user);
    if (services::has_permission(role, permission)) return nullptr;
    logger()->info("forbidden: user={} role={} permission={}",
                   utils::to_str(user->value("username", json())), role, permission);
    return {{"ok", false}, {"reason", "forbidden"}, {"permission", permission}, {"role", role}};
  } catch (const std::exception& e) {
    // A check that fails counts as a refusal, so an error never opens a method. This answer has no
    // "role" key, as the role may be what could not be read.
    logger()->error("permission check failed for {}: {}", permission, e.what());
    return {{"ok", false}, {"reason", "forbidden"}, {"permission", permission}};
  }
}

// User, role and permissions come from one snapshot and therefore belong together. Without a user
// the answer has "user" null, "implicit" true, role "admin" and that role's permissions.
// users_enabled is asked of the user service at the time of the call.
json AppApi::session_answer() const {
  auto user = session_user();
  std::string role = role_of(*user);
  json permissions = json::array();
  for (const auto& key : services::permissions_for(role)) permissions.push_back(key);
  json answer = {{"ok", true}};
  answer["user"] = utils::truthy(*user) ? *user : json();
  answer["implicit"] = !utils::truthy(*user);
  answer["role"] = role;
  answer["permissions"] = permissions;
  answer["users_enabled"] = user_service_->users_enabled();
  return answer;
}

void AppApi::register_session_methods() {
  methods_.add({.name = "get_session_user"}, [this](const Args&) { return session_answer(); });
  // hub_managed() holds a ready refusal when the hub manages the users; here only its presence is
  // reported, as true or false.
  methods_.add({.name = "get_access_status"}, [this](const Args&) {
    return json{{"ok", true},
                {"users_enabled", user_service_->users_enabled()},
                {"user_count", storage_service_->count_users()},
                {"hub_managed", hub_managed().has_value()}};
  });
  methods_.add({.name = "get_login_users"}, [this](const Args&) {
    json users = json::array();
    for (auto& user : user_service_->list_users(true)) users.push_back(std::move(user));
    return json{{"ok", true}, {"users", users}};
  });
  methods_.add({.name = "switch_user", .failure_reason = "exception"}, [this](const Args& args) {
    json answer = user_service_->authenticate(to_id(args[0]), text_or_empty(args[1]));
    // A failed login leaves the session user as it was. The service's own reason is passed on,
    // with "wrong_password" standing in when it gives none.
    if (answer.value("ok", false) != true) {
      return refusal(answer.value("reason", "wrong_password"));
    }
    // The record is reduced by public_user before it is stored, because session_answer returns the
    // stored record whole to the interface.
    set_session_user(services::public_user(answer["user"]));
    logger()->info("session switched to user={}",
                   utils::to_str(session_user()->value("username", json())));
    return session_answer();
  });
}

void AppApi::register_user_methods() {
  methods_.add({.name = "list_users"}, [this](const Args&) {
    json users = json::array();
    for (auto& user : user_service_->list_users()) users.push_back(std::move(user));
    return json{{"ok", true}, {"users", users}};
  });

  // The hub refusal comes before the method's own work and its catch-all.
  auto hub_guarded = [this](MethodTable::Body body) {
    // The body is captured by copy, since the wrapper is called long after register_user_methods
    // has returned. A refused call never reaches the body, so its arguments are not even read.
    return [this, body](const Args& args) {
      if (auto refused = hub_managed()) return *refused;
      return body(args);
    };
  };
  // One spec is shared by the four guarded methods and only its name changes. Each name has to be
  // set before its add, or the method would be registered under the previous name.
  MethodSpec spec{.failure_reason = "exception"};

  spec.name = "create_user";
  methods_.add(spec, hub_guarded([this](const Args& args) {
                 json payload = utils::truthy(args[0]) ? args[0] : json::object();
                 std::string role = text_or_empty(payload.value("role", json()));
                 // While no user exists, only an administrator can be created. With a count of 0,
                 // the role "editor" is refused, and so is an empty payload, whose role reads as
                 // ""; with a count of 1 both go on to the user service.
                 if (storage_service_->count_users() == 0 && role != "admin") {
                   return refusal("first_must_be_admin");
                 }
                 return user_service_->create_user(
                     text_or_empty(payload.value("username", json())),
                     text_or_empty(payload.value("display_name", json())), role,
                     text_or_none(payload.value("password", json())));
               }));

  spec.name = "update_user";
  methods_.add(spec, hub_guarded([this](const Args& args) {
                 int64_t user_id = to_id(args[0]);
                 json payload = utils::truthy(args[1]) ? args[1] : json::object();
                 // An absent key and an explicit null both mean "not given", so null can't be used
                 // to clear a field. Other values pass: {"display_name": "", "role": null} hands
                 // on an empty display name and no role.
                 auto given = [&](const char* key) -> std::optional<json> {
                   json value = payload.value(key, json());
                   if (value.is_null()) return std::nullopt;
                   return value;
                 };
                 std::optional<json> is_active;
                 // Turned into a plain true or false by truthiness, so a 0 reaches the service as
                 // false; it stays empty when the key was not given.
                 if (auto value = given("is_active")) is_active = utils::truthy(*value);
                 json answer = user_service_->update_user(user_id, given("display_name"),
                                                          given("role"), is_active);
                 // When users edit their own record, the session takes over the new one, so the
                 // next permission check uses the new role and not the old. Without a session user
                 // the comparison is false, since an empty optional equals no id.
                 if (answer.value("ok", false) == true && session_user_id() == user_id &&
                     utils::truthy(answer.value("user", json()))) {
                   set_session_user(answer["user"]);
                 }
                 return answer;
               }));

  spec.name = "set_user_password";
  methods_.add(spec, hub_guarded([this](const Args& args) {
                 return user_service_->set_password(to_id(args[0]), text_or_none(args[1]));
               }));

  spec.name = "delete_user";
  methods_.add(spec, hub_guarded([this](const Args& args) {
                 // The session user's id goes along, or an empty optional without one, so the
                 // service knows who is asking for the deletion.
                 return user_service_->delete_user(to_id(args[0]), session_user_id());
               }));

  // Registered without the hub guard of the methods above. The id comes from the session and not
  // from the arguments, so a caller can reach only their own password; without a session user
  // there is no one to change it for.
  methods_.add({.name = "change_my_password", .failure_reason = "exception"},
               [this](const Args& args) {
                 auto id = session_user_id();
                 if (!id) return refusal("no_session");
                 return user_service_->change_own_password(*id, text_or_empty(args[0]),
                                                           text_or_none(args[1]));
               });
}

}  // namespace qv::api
