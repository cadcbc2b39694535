// Bank reconciliation and SEPA remittances of the bridge: the reconciliation service over the
// collection service, and the SEPA service it reaches through its provider.
#include "api/app_api.h"
#include "services/collections/reconciliation_service.h"
#include "services/sepa/sepa_service.h"

namespace qv::api {

void AppApi::wire_bank_services() {
  reconciliation_service_ =
      std::make_shared<services::ReconciliationService>(*storage_service_, *collection_service_);
  sepa_service_ = std::make_shared<services::SepaService>(storage_service_, collection_service_);
  // Read at each use, so the service the bridge holds then is the one reconciled against.
  reconciliation_service_->set_sepa_provider(
      [this]() -> std::shared_ptr<const services::SepaRemittances> { return sepa_service_; });
}

}  // namespace qv::api
