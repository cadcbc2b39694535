/*
 * Renders HTML to PDF through a real browser process, saves the bytes under the test's own folder
 * and reads them back with PDF tools. It also follows the browser's life: reuse between renders,
 * restart after a crash or time-out, and removal of its profile folder. Tests that kill the
 * browser or let it time out create their own HtmlPdfRenderer, so the process-wide one from
 * get_html_pdf_renderer keeps its browser.
 */
#include "utils/html_pdf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/pdf_tools.h"
#include "support/test_env.h"
#include "utils/qr_image.h"

namespace qv::utils {
namespace {

using namespace std::chrono_literals;
using qv::testing::pdf_image_count;
using qv::testing::pdf_page_size;
using qv::testing::pdf_text;
using qv::testing::qpdf_check_passes;

// A listening socket on 127.0.0.1 that counts whoever connects to it.
class Listener {
 public:
  // The socket is non-blocking so that was_contacted can answer at once when nobody has connected.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so bind lets the kernel pick a free one, and getsockname reads
    // back which.
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The kernel completes connections into the backlog without an accept, so a contact made during
  // a render is still found afterwards. Each call takes one waiting connection off the queue.
  bool was_contacted() const {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client >= 0) ::close(client);
    return client >= 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

class HtmlPdfTest : public qv::testing::IsolatedTest {
 protected:
  // The PDF tools work on a path rather than on bytes. A name used twice in one test would replace
  // the earlier file.
  std::filesystem::path save(const std::string& name, const std::string& pdf) {
    const auto path = root() / name;
    qv::testing::write_file(path, pdf);
    return path;
  }
};

std::string page(const std::string& style, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>" + style +
         "</style></head><body>" + body + "</body></html>";
}

TEST_F(HtmlPdfTest, PrintsThePageOnItsPaperWithInlineImagesAndNothingFromOutside) {
  Listener outside;
  // The body refers to the listener twice, as a background image and as a stylesheet, so either
  // fetch would show. The only image it carries itself is the QR code's data URI.
  const std::string body =
      "<p style=\"background:#d9d9d9\">Hola 1234.50 € ñandú</p>"
      "<script>document.write('SCRIPT RAN')</script>"
      "<div style=\"height:20px;background-image:url(" +
      outside.url("/logo.png") +
      ")\"></div>"
      "<link rel=\"stylesheet\" href=\"" +
      outside.url("/style.css") +
      "\">"
      "<img src=\"" +
      qr_png_data_uri("https://example.org/pay?a=1&b=2") +
      "\">"
      "<p>bad byte \xff here</p>";
  const auto pdf = save("page.pdf", get_html_pdf_renderer().render(page("", body)));

  EXPECT_TRUE(qpdf_check_passes(pdf));
  const auto size = pdf_page_size(pdf);
  EXPECT_NEAR(size.width, 595.28, 0.5);  // A4 when the page sets no size
  EXPECT_NEAR(size.height, 841.89, 0.5);
  const std::string text = pdf_text(pdf);
  EXPECT_NE(text.find("Hola 1234.50 € ñandú"), std::string::npos) << text;
  // The words would be in the page only if the script had run, because a script element's source
  // is not displayed.
  EXPECT_EQ(text.find("SCRIPT RAN"), std::string::npos);
  // The invalid UTF-8 byte must neither fail the render nor take the text before it away.
  EXPECT_NE(text.find("bad byte"), std::string::npos);
  EXPECT_EQ(pdf_image_count(pdf), 1);  // the data: image only
  EXPECT_FALSE(outside.was_contacted());
}

TEST_F(HtmlPdfTest, PageRuleSetsPaperAndEachDocumentStartsFromNothing) {
  struct Case {
    std::string style;
    double width, height;
  };
  // Sizes are in points, 72 to the inch: 80 mm / 25.4 * 72 is 226.77, and letter paper is 8.5 * 72
  // by 11 * 72.
  const Case cases[] = {
      {"@page { size: letter; margin: 1cm; }", 612, 792},
      {"@page { size: 80mm 297mm; margin: 3mm; }", 226.77, 841.89},
      {"", 595.28, 841.89},  // after a letter page, a page without a rule is A4 again
  };
  auto& renderer = get_html_pdf_renderer();
  // This render comes before the loop so that a browser is running when its process id is noted,
  // and so that its text could be caught leaking into later documents.
  const std::string first = renderer.render(page(cases[0].style, "<p>FIRST DOCUMENT</p>"));
  const pid_t browser = renderer.browser_pid();
  EXPECT_NE(browser, 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    const std::string name = "size" + std::to_string(++n);
    const auto pdf = save(name + ".pdf", renderer.render(page(c.style, "<p>" + name + "</p>")));
    const auto size = pdf_page_size(pdf);
    EXPECT_NEAR(size.width, c.width, 0.5);
    EXPECT_NEAR(size.height, c.height, 0.5);
    EXPECT_EQ(pdf_text(pdf).find("FIRST DOCUMENT"), std::string::npos);
  }
  EXPECT_EQ(renderer.browser_pid(), browser);  // one browser served them all
}

TEST_F(HtmlPdfTest, BrowserThatDiedIsStartedAgain) {
  HtmlPdfRenderer renderer;
  renderer.render(page("", "<p>one</p>"));
  const pid_t first = renderer.browser_pid();
  // This must stop the test before the kill: a process id of 0 would signal the test's whole
  // process group.
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // The caller does nothing about the dead browser; render itself has to notice and start another.
  const auto pdf = save("again.pdf", renderer.render(page("", "<p>two</p>")));
  EXPECT_NE(pdf_text(pdf).find("two"), std::string::npos);
  EXPECT_NE(renderer.browser_pid(), first);
  EXPECT_NE(renderer.browser_pid(), 0);
}

TEST_F(HtmlPdfTest, RenderPastItsTimeOutFailsAndTheNextStartsAFreshBrowser) {
  HtmlPdfRenderer renderer;
  // A first render leaves the browser already running, so the short limit below meets a warm
  // browser and there is an old process id to compare with.
  renderer.render(page("", "<p>warm</p>"));
  const pid_t first = renderer.browser_pid();
  try {
    renderer.render(page("", "<p>late</p>"), 1ms);
    // FAIL returns from the test without throwing, so the handler below sees only the renderer's
    // own error.
    FAIL() << "a render past its time-out succeeded";
  } catch (const HtmlPdfError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out after 1 ms"), std::string::npos) << e.what();
  }
  // After a time-out no browser is kept, so a late answer cannot reach the next render.
  EXPECT_EQ(renderer.browser_pid(), 0);
  EXPECT_NE(pdf_text(save("next.pdf", renderer.render(page("", "<p>next</p>")))).find("next"),
            std::string::npos);
  EXPECT_NE(renderer.browser_pid(), first);
}

TEST_F(HtmlPdfTest, MissingBrowserIsAnError) {
  // Construction is outside the expectation and must succeed; the missing program is reported by
  // render.
  HtmlPdfRenderer renderer({.chromium = root() / "no-such-chromium"});
  EXPECT_THROW(renderer.render(page("", "<p>x</p>")), HtmlPdfError);
  EXPECT_EQ(renderer.browser_pid(), 0);
}

// A process id that no process holds any longer: a child that has exited and been reaped.
pid_t dead_pid() {
  // _exit leaves out the exit handlers and buffered output copied from the test process. The wait
  // is needed because an unreaped child would still hold its process id.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(HtmlPdfTest, ProfilesLeftByKilledProcessesAreRemovedAndNoOtherEntry) {
  namespace fs = std::filesystem;
  const fs::path tmp = root() / "tmp";
  const std::string dead = std::to_string(dead_pid());
  // The parent process runs on while the test does, so its id stands for a live owner.
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const fs::path stale = tmp / ("qv-chromium-" + dead + "-a1B2c3");
  // A nested file makes sure the removal is recursive.
  fs::create_directories(stale / "Default");
  qv::testing::write_file(stale / "Default" / "Preferences", "{}");
  // A stale name is the prefix, a dead process id and six characters. The entries here break one
  // part each: owner still alive, no id, no suffix, a suffix of eight characters, or another
  // prefix.
  const std::vector<std::string> kept_dirs = {
      "qv-chromium-" + live + "-Xy7Zq0",  // a renderer of another running process
      "qv-chromium-" + own + "-Xy7Zq0",   // this process's own
      "qv-chromium-Ab12Cd",               // named in another way
      "qv-chromium-" + dead,
      "qv-chromium-" + dead + "-toolong1",
      "other-" + dead + "-a1B2c3",
  };
  for (const std::string& name : kept_dirs) fs::create_directories(tmp / name);
  qv::testing::write_file(tmp / ("qv-chromium-" + dead + "-file00"), "not a folder");
  // A link named as a stale profile goes nowhere near its target.
  fs::create_directories(root() / "target");
  qv::testing::write_file(root() / "target" / "keep", "x");
  // The name fits the pattern exactly, so only the check for a real folder keeps the link and its
  // target.
  fs::create_directory_symlink(root() / "target", tmp / ("qv-chromium-" + dead + "-link00"));

  // Only the one true stale folder counts; the file and the link with fitting names do not.
  EXPECT_EQ(remove_stale_profiles(tmp), 1u);
  EXPECT_FALSE(fs::exists(stale));
  for (const std::string& name : kept_dirs) EXPECT_TRUE(fs::is_directory(tmp / name)) << name;
  EXPECT_TRUE(fs::exists(tmp / ("qv-chromium-" + dead + "-file00")));
  EXPECT_TRUE(fs::is_symlink(tmp / ("qv-chromium-" + dead + "-link00")));
  EXPECT_TRUE(fs::exists(root() / "target" / "keep"));
  // A folder that does not exist yields zero instead of an exception.
  EXPECT_EQ(remove_stale_profiles(root() / "missing"), 0u);
}

TEST_F(HtmlPdfTest, TheBrowserProfileIsNamedAfterItsProcessAndGoesWithTheBrowser) {
  namespace fs = std::filesystem;
  const std::string prefix = "qv-chromium-" + std::to_string(::getpid()) + "-";
  // Lists the folders that carry this process's id. Taken before, during and after a renderer's
  // life, the sets show what it added and removed.
  const auto own_profiles = [&] {
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      if (entry.path().filename().string().starts_with(prefix)) found.insert(entry.path());
    }
    return found;
  };
  // The process-wide renderer of another test may hold one already.
  const std::set<fs::path> before = own_profiles();
  {
    // The inner block ends the renderer's life before the last listing.
    HtmlPdfRenderer renderer;
    renderer.render(page("", "<p>one</p>"));
    EXPECT_EQ(own_profiles().size(), before.size() + 1);
  }
  EXPECT_EQ(own_profiles(), before);
}

}  // namespace
}  // namespace qv::utils
