// Deleting the head of a chain together with the files its issue wrote.
#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/store/storage_service.h"
#include "utils/carried_files_gate.h"

namespace qv::services {

bool InvoiceService::delete_invoice(int64_t invoice_id) const {
  // An issue writes its files under the lock: none is between writing them and storing its row.
  const utils::CarriedFilesWrite gate = carried_files_write();
  const json row = storage_->get_invoice_by_id(invoice_id);
  if (!row.is_object()) return false;
  const json hash = row.value("hash_value", json());
  if (!hash.is_string() || !storage_->delete_invoice_by_id(invoice_id)) return false;
  const models::Invoice record = models::Invoice::from_dict(row);
  const std::string annulment = invoice_files::annulment_file_name(record);
  const std::vector<std::filesystem::path> names =
      record.invoice_type == models::ANNULMENT_TYPE
          ? std::vector<std::filesystem::path>{local_xml_dir_ / annulment,
                                               aeat_xml_dir_ / annulment}
          : invoice_files::issue_file_names(record, output_dir_, local_xml_dir_, aeat_xml_dir_);
  invoice_files::remove_deleted_record_files(names, record, hash.get<std::string>(), *storage_);
  return true;
}

}  // namespace qv::services
