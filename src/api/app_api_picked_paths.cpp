// The open dialogs of the bridge and the record of the paths they answered in this run.
#include "api/app_api.h"

namespace qv::api {

// Opens the file and folder dialogs and records what the user chose, so that a path the page sends
// later can be checked against that record. Cancelling and an empty answer both come back as
// nothing and leave no record.
std::optional<std::string> AppApi::pick_file(BrowserWindow& window,
                                             const std::vector<FileFilter>& filters,
                                             const std::string& directory) const {
  std::optional<std::string> chosen = window.open_dialog(filters, directory);
  if (!chosen || chosen->empty()) return std::nullopt;
  remember_picked(*chosen);
  return chosen;
}

std::vector<std::string> AppApi::pick_files(BrowserWindow& window,
                                            const std::vector<FileFilter>& filters,
                                            const std::string& directory) const {
  std::vector<std::string> chosen = window.open_files_dialog(filters, directory);
  // Empty entries go before the loop, so none is recorded as picked.
  std::erase(chosen, std::string());
  for (const std::string& path : chosen) remember_picked(path);
  return chosen;
}

std::optional<std::string> AppApi::pick_folder(BrowserWindow& window,
                                               const std::string& directory) const {
  std::optional<std::string> chosen = window.folder_dialog(directory);
  if (!chosen || chosen->empty()) return std::nullopt;
  // Recorded as a folder, which lets folder_holds answer for paths inside it.
  remember_picked(*chosen, PickedPaths::Kind::folder);
  return chosen;
}

void AppApi::remember_picked(const std::string& path, PickedPaths::Kind kind) const {
  picked_paths_.remember(path, kind);
}

// Accepts a path picked itself or one within a picked folder; picked_folder_holds accepts only the
// second.
bool AppApi::was_picked(const std::string& path) const {
  return picked_paths_.holds(path) || picked_paths_.folder_holds(path);
}

bool AppApi::picked_folder_holds(const std::string& path) const {
  return picked_paths_.folder_holds(path);
}

}  // namespace qv::api
