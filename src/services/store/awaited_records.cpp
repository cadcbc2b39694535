/*
 * One read-only query over invoices picks the records, and the ids come back as a plain list.
 */
#include "services/store/awaited_records.h"

#include <nlohmann/json.hpp>

#include "services/store/chain_withdrawals.h"
#include "services/store/rectification_chains.h"
#include "services/store/storage_service.h"

namespace qv::services {

std::vector<int64_t> awaited_unanswered(utils::sqlite::Connection& conn,
                                        const std::string& environment) {
  std::vector<int64_t> ids;
  // An empty origin_device_id marks an own record. 'pending' is not matched, so a record still
  // waiting its turn is left out. The brackets round each OR group keep the environment and origin
  // conditions binding on both alternatives.
  for (const json& row :
       conn.execute("SELECT id FROM invoices WHERE origin_device_id = '' AND environment = ? AND "
                    "(aeat_status LIKE 'Error%' OR aeat_status = 'Unknown') AND (invoice_type = "
                    "'ANUL' OR " +
                        std::string(rectification_chains::RECTIFICATIVE_SQL) + ")" +
                        not_withdrawn_sql() + " ORDER BY " + std::string(CHAIN_ORDER) + " ASC",
                    {environment})
           .rows) {
    ids.push_back(row[0].get<int64_t>());
  }
  return ids;
}

}  // namespace qv::services
