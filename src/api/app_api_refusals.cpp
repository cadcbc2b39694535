// The bridge's refusals in the user's language, each record a wait on the agency names offered to
// be sent now: resent when its send ended without an answer, the queue run when it is queued.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "config/refusal_words.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/os_helpers.h"

namespace qv::api {

json AppApi::refused_by_rule(json answer, const json& refusal) const {
  json send_now = json::array();
  try {
    for (const json& number : refusal.value("awaiting", json::array())) {
      const json row = storage_service_->with_connection([&](utils::sqlite::Connection& conn) {
        return conn.query_one(
            "SELECT id, aeat_status FROM invoices WHERE origin_device_id = '' AND "
            "full_invoice_number = ? AND (invoice_type = 'ANUL' OR substr(invoice_type, 1, 1) = "
            "'R') AND (COALESCE(aeat_status, '') IN ('pending', 'Unknown') OR aeat_status LIKE "
            "'Error%') ORDER BY id DESC LIMIT 1",
            {number});
      });
      if (row.is_null()) continue;
      const bool queued = row[1] == "pending";
      send_now.push_back({{"number", number},
                          {"invoice_id", row[0]},
                          {"method", queued ? "trigger_queue_now" : "resend_invoice"}});
    }
  } catch (const std::exception& e) {
    utils::get_logger("api.app_api")->error("records awaited by a refusal not read: {}", e.what());
  }
  return config::with_rule_words(std::move(answer), refusal, current_lang(), send_now);
}

json AppApi::worded(json answer, const json& service_answer) const {
  const json refusal = service_answer.is_object() ? service_answer.value("refusal", json(nullptr))
                                                  : json(nullptr);
  if (refusal.is_object()) {
    answer.erase("refusal");
    return refused_by_rule(std::move(answer), refusal);
  }
  return config::worded_refusal(std::move(answer), current_lang());
}

json AppApi::worded(json answer) const {
  const json service_answer = answer;
  return worded(std::move(answer), service_answer);
}

json AppApi::refused(const std::string& code) const {
  return worded({{"ok", false}, {"reason", code}});
}

json AppApi::worded_file(json answer, const std::string& path) const {
  if (!answer.is_object() || answer.value("ok", json(true)) != false || answer.contains("code") ||
      answer.contains("cancelled")) {
    return answer;
  }
  const json reason = answer.value("reason", json(nullptr));
  std::string code = reason.is_string() ? reason.get<std::string>() : "";
  // A reason written "code: detail" (a file error with the system's message) is worded by its
  // code, the reason kept as it is.
  code = code.substr(0, code.find(": "));
  if (code.empty()) code = "failed";
  json values = answer;
  values["path"] = path;
  return refused_as(std::move(answer), code, values, json::array({path}));
}

json AppApi::opened_file(const std::string& path, const std::filesystem::path& root) const {
  switch (utils::open_file_outcome(path, root, file_launcher())) {
    case utils::OpenOutcome::opened:
      return {{"ok", true}, {"path", path}};
    case utils::OpenOutcome::not_opened:
      // The file is there: only no program of the desktop opened it.
      return worded({{"ok", false}, {"reason", "not_opened"}, {"path", path}});
    case utils::OpenOutcome::missing:
      break;
  }
  return worded({{"ok", false}, {"reason", "missing_or_failed"}, {"path", path}});
}

json AppApi::refused_as(json answer, const std::string& code, const json& values,
                        const json& records) const {
  return config::with_refusal_words(std::move(answer), code, current_lang(), values, records);
}

}  // namespace qv::api
