// HTML pages turned into PDF by one long-lived headless Chromium, driven over its DevTools pipe
// (no network port). A page can fetch nothing: scripts are off and every request other than a
// data: address is refused, so images must come inline as data URIs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::utils {

class HtmlPdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HtmlPdfOptions {
  std::filesystem::path chromium = "/usr/bin/chromium";
  // The longest one document may take, from handing over the HTML to the last byte of its PDF.
  std::chrono::milliseconds timeout{30000};
};

class HtmlPdfRenderer {
 public:
  explicit HtmlPdfRenderer(HtmlPdfOptions options = {});
  ~HtmlPdfRenderer();
  HtmlPdfRenderer(const HtmlPdfRenderer&) = delete;
  HtmlPdfRenderer& operator=(const HtmlPdfRenderer&) = delete;

  // The PDF of one self-contained HTML page (UTF-8): page size and margins from its @page rule,
  // A4 where it sets none, backgrounds printed. The browser starts on first use and again after
  // it died; its one page is reset before each document, so nothing of one document is seen in
  // the next. Renders run one at a time. A render that outlives the time-out kills the browser.
  // Throws HtmlPdfError.
  std::string render(std::string_view html);
  std::string render(std::string_view html, std::chrono::milliseconds timeout);

  // The running browser's process id; 0 when none runs.
  pid_t browser_pid() const;

 private:
  class Browser;

  const HtmlPdfOptions options_;
  mutable std::mutex mutex_;  // guards browser_ and serialises renders
  std::unique_ptr<Browser> browser_;
};

// Removes from `folder` the browser profile folders of renderers whose process no longer runs
// (a killed program leaves its folder behind); folders of running processes or of other users,
// and every entry named otherwise, stay. Answers how many went. The first browser of a process
// sweeps the temporary folder so before it starts.
std::size_t remove_stale_profiles(const std::filesystem::path& folder);

// The process-wide renderer, started on its first render and closed when the process ends.
HtmlPdfRenderer& get_html_pdf_renderer();

}  // namespace qv::utils
