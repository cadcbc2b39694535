// The finance figures of the bridge: the upcoming recurring obligations, and the profit and loss
// of a year or a month with its income-tax estimate and, when asked, the recurring projection.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "services/collections/payment_service.h"
#include "services/issuing/issuer_profile_service.h"
#include "services/reports/reports_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

constexpr double DEFAULT_INCOME_TAX_RATE = 20.0;

// int() of a year or month given; none when it is absent, zero or empty.
std::optional<int64_t> period_part(const json& value, const char* what) {
  if (!utils::truthy(value)) return std::nullopt;
  const std::optional<int64_t> whole = utils::to_int(value);
  if (!whole) throw std::invalid_argument(std::string(what) + " is not a whole number");
  return whole;
}

}  // namespace

void AppApi::register_finance_report_methods() {
  methods_.add(
      {.name = "get_recurring_forecast",
       .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args&) { return rows_answer(payment_service_->get_recurring_forecast()); });
  methods_.add({.name = "get_profit_and_loss"}, [this](const Args& args) {
    const int64_t year = period_part(args[0], "year").value_or(local_now().year);
    const int64_t month = period_part(args[1], "month").value_or(0);
    double rate = DEFAULT_INCOME_TAX_RATE;
    try {
      rate = services::get_issuer_profile_service().get_income_tax_rate();
    } catch (const std::exception& e) {
      logger()->error("get_income_tax_rate failed; using 20%: {}", e.what());
    }
    const services::StoreReportsService reports(storage_service_);
    json answer = {{"ok", true}};
    answer.update(reports.get_profit_and_loss(year, month, rate, utils::truthy(args[2])));
    return to_jsonable(answer);
  });
}

}  // namespace qv::api
