// A quote's or proforma invoice's Stripe payment link: created for the total or a deposit,
// checked for payment and withdrawn, with the default issuer's key (so the money lands in the
// account of the company the PDF prints). An unsigned PDF is rendered again afterwards, so it
// never shows a dead or outdated link.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/sales_document_values.h"
#include "api/stripe_failures.h"
#include "config/secure_config.h"
#include "services/sales/budget_service.h"
#include "services/stripe/stripe_service.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
namespace stripe = services::stripe_service;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

}  // namespace

struct AppApi::BudgetStripeAction {
  std::function<services::BudgetAnswer(const services::BudgetService& service, int64_t budget_id,
                                       const std::string& key)>
      run;
};

json AppApi::budget_stripe_call(const json& budget_id, const BudgetStripeAction& action) const {
  if (json refused = mirrored_guard("budgets", budget_id); !refused.is_null()) return refused;
  if (!budget_service_) return refused("service_unavailable");
  const json issuer = budget_issuer_data();
  const std::string key =
      secure_config_->get_issuer_stripe_key(text_or_empty(field(issuer, "nif")));
  if (key.empty()) return refused("stripe_not_configured");
  const int64_t id = to_id(budget_id);
  services::BudgetAnswer done;
  const json failed = answer_stripe_failures([&] {
    done = action.run(*budget_service_, id, key);
    return json(nullptr);
  });
  if (!failed.is_null()) return worded(failed);
  if (!done.budget) return worded({{"ok", false}, {"reason", done.message}});
  try {
    std::error_code error;
    const std::string pdf = done.budget->pdf_path.value_or("");
    if (!pdf.empty() && fs::exists(pdf, error)) {
      budget_service_->generate_pdf(*done.budget, current_lang(), issuer);
      if (auto again = budget_service_->get_budget(id)) done.budget = std::move(again);
    }
  } catch (const std::exception& e) {
    logger()->error("budget PDF refresh after Stripe change failed: {}", e.what());
  }
  return {{"ok", true}, {"status", done.message}, {"budget", serialize_budget(done.budget)}};
}

void AppApi::register_budget_link_methods() {
  if (budget_service_) {
    // The endpoint is read at each call: tests point it at a stand-in after construction.
    budget_service_->set_stripe_client_factory([this](const std::string& key) {
      return stripe::StripeClient(key, stripe::DEFAULT_TIMEOUT, stripe_endpoint());
    });
  }

  methods_.add({.name = "create_budget_payment_link"}, [this](const Args& args) {
    const std::string nif = text_or_empty(field(budget_issuer_data(), "nif"));
    const json percent = args[1];
    return budget_stripe_call(
        args[0], {[&](const services::BudgetService& service, int64_t id, const std::string& key) {
          return service.create_payment_link(id, key, percent, nif);
        }});
  });
  methods_.add({.name = "check_budget_payment"}, [this](const Args& args) {
    return budget_stripe_call(
        args[0], {[](const services::BudgetService& service, int64_t id, const std::string& key) {
          return service.check_payment(id, key);
        }});
  });
  methods_.add({.name = "cancel_budget_payment_link"}, [this](const Args& args) {
    return budget_stripe_call(
        args[0], {[](const services::BudgetService& service, int64_t id, const std::string& key) {
          return service.cancel_payment_link(id, key);
        }});
  });
}

}  // namespace qv::api
