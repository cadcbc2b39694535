// The download over HTTPS from a stand-in of the ECB's web folder that serves the reference
// files byte for byte and the failures a download can meet.
#include <httplib.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "fx_test_support.h"
#include "support/https_server.h"

namespace qv::services {
namespace {

namespace fx = fx_rate_service;
using testing::ecb_file;

std::string gzip(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The daily file grown to `size` bytes with a trailing comment.
std::string daily_of_size(std::size_t size) {
  std::string body = ecb_file("eurofxref-daily.xml") + "<!--";
  body += std::string(size - body.size() - 3, ' ');
  return body + "-->";
}

// The stand-in: GET /<case>/<file>. "ok" serves the reference files as they are.
class EcbStandIn {
 public:
  EcbStandIn(const std::filesystem::path& ca_bundle, std::string history_zip)
      : server_("Test ECB CA", ca_bundle), history_zip_(std::move(history_zip)) {
    server_.routes().Get(R"(/(\w+)/(.*))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           {
                             std::lock_guard lock(mutex_);
                             ++requests_;
                             user_agents_.push_back(req.get_header_value("User-Agent"));
                           }
                           answer(req.matches[1], req.matches[2], res);
                         });
    server_.start();
  }
  ~EcbStandIn() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    server_.stop();
  }

  std::string base(const std::string& which) const {
    return server_.base_url() + "/" + which + "/";
  }
  const std::filesystem::path& ca_bundle() const { return server_.ca_bundle(); }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> user_agents() const {
    std::lock_guard lock(mutex_);
    return user_agents_;
  }

 private:
  void answer(const std::string& which, const std::string& file, httplib::Response& res) {
    const std::string daily = ecb_file("eurofxref-daily.xml");
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    if (which == "ok") {
      if (file == "eurofxref-hist.zip") {
        res.set_content(history_zip_, "application/zip");
      } else {
        res.set_content(ecb_file(file), "text/xml");
      }
    } else if (which == "dailycsv") {
      res.set_content(ecb_file("eurofxref.zip"), "application/zip");
    } else if (which.size() == 4 && which[0] == 's') {
      res.status = std::stoi(which.substr(1));
      if (res.status != 204 && res.status != 304) res.set_content(daily, "text/xml");
    } else if (which == "empty") {
      res.status = 200;
    } else if (which == "exact") {
      res.set_content(daily_of_size(fx::MAX_BYTES), "text/xml");
    } else if (which == "over") {
      res.set_content(daily_of_size(fx::MAX_BYTES + 1), "text/xml");
    } else if (which == "gzipok" || which == "gzipover") {
      const std::string plain = which == "gzipok" ? daily : daily_of_size(fx::MAX_BYTES + 1);
      // A type the stand-in's server does not compress again.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip(plain), "application/octet-stream");
    } else if (which == "redirect") {
      res.set_redirect(server_.base_url() + "/ok/" + file, 302);
    } else if (which == "loop") {
      res.set_redirect(server_.base_url() + "/loop/" + file, 302);
    } else if (which == "tohttp") {
      res.set_redirect("http://127.0.0.1:1/ok/" + file, 302);
    } else if (which == "stall") {
      res.set_chunked_content_provider("text/xml", [this](size_t, httplib::DataSink& sink) {
        sink.write("<?xml", 5);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
        return false;
      });
    } else if (which == "doctype") {
      res.set_content(prolog + "<!DOCTYPE Envelope>" + daily.substr(daily.find("?>") + 2),
                      "text/xml");
    } else if (which == "entity") {
      res.set_content(
          prolog + "<!DOCTYPE e [<!ENTITY x 'y'>]>" + daily.substr(daily.find("?>") + 2),
          "text/xml");
    } else if (which == "utf16") {
      std::string body = "\xFF\xFE";
      const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE Envelope>" +
                               daily.substr(daily.find("?>") + 2);
      for (const char c : text) body += std::string{c, '\0'};
      res.set_content(body, "text/xml");
    } else {
      res.status = 404;
    }
  }

  qv::testing::HttpsServer server_;
  std::string history_zip_;
  mutable std::mutex mutex_;  // guards requests_, user_agents_, released_
  std::condition_variable changed_;
  int requests_ = 0;
  std::vector<std::string> user_agents_;
  bool released_ = false;
};

class FxDownload : public testing::FxTest {
 protected:
  void SetUp() override {
    FxTest::SetUp();
    const std::string hist = (root() / "eurofxref-hist.csv").string();
    qv::testing::write_file(hist, ecb_file("eurofxref-hist.csv"));
    stand_in_ = std::make_unique<EcbStandIn>(
        root() / "ecb-ca.pem", testing::python_zip(root(), {{"eurofxref-hist.csv", hist}}));
  }
  void TearDown() override {
    stand_in_.reset();
    FxTest::TearDown();
  }
  // A service reading the stand-in's folder `which` over HTTPS.
  FxRateService over(const std::string& which, std::chrono::seconds timeout = fx::TIMEOUT) {
    FxRateService::Options options;
    options.ecb_url = stand_in_->base(which);
    options.ca_bundle_path = stand_in_->ca_bundle().string();
    options.timeout = timeout;
    options.today = [] { return testing::ymd(2026, 5, 29); };
    return FxRateService(store(), options);
  }
  std::string failure(const std::string& which, const std::string& kind = "daily",
                      std::chrono::seconds timeout = fx::TIMEOUT) {
    try {
      over(which, timeout).download(kind);
    } catch (const FxOffline& error) {
      return error.what();
    }
    return "";
  }

  std::unique_ptr<EcbStandIn> stand_in_;
};

TEST_F(FxDownload, ReadsTheRealFilesAsTheEcbServesThem) {
  FxRateService service = over("ok");
  EXPECT_EQ(service.download("daily"), fx::parse_ecb_xml(ecb_file("eurofxref-daily.xml")));
  EXPECT_EQ(service.download("90d").size(), 5u);
  const RateTable hist = service.download("hist", std::vector<std::string>{"gbp"});
  ASSERT_EQ(hist.size(), 7u);
  EXPECT_EQ(hist.at("1999-01-04"), (std::map<std::string, double>{{"GBP", 0.7111}}));
  EXPECT_EQ(stand_in_->requests(), 3);
  for (const std::string& agent : stand_in_->user_agents()) EXPECT_EQ(agent, "Quorvanta-FX/6.11");
  // The daily CSV zipped instead of the history: read, but its date in words is never stored.
  FxRateService daily_csv = over("dailycsv");
  EXPECT_EQ(daily_csv.download("hist").begin()->first, "17 August 2018");
  EXPECT_EQ(daily_csv.store(daily_csv.download("hist")), 0);
  EXPECT_THROW(service.download("weekly"), std::out_of_range);
}

TEST_F(FxDownload, EveryFailureIsOneFxOffline) {
  struct Case {
    std::string which;
    std::string kind;
    std::string message;  // a prefix
  };
  const Case cases[] = {
      {"missing", "daily", "HTTP 404"},
      {"s304", "daily", "HTTP 304"},
      {"s204", "daily", "HTTP 204"},
      {"s206", "90d", "HTTP 206"},
      {"s500", "hist", "HTTP 500"},
      {"empty", "daily", "malformed_xml: "},
      {"empty", "90d", "malformed_xml: "},
      {"empty", "hist", "bad_zip: "},
      {"over", "daily", "too_large"},
      {"gzipover", "daily", "too_large"},
      {"doctype", "daily", "doctype_not_allowed"},
      {"entity", "90d", "doctype_not_allowed"},
      {"utf16", "daily", "doctype_not_allowed"},
  };
  for (const Case& c : cases) {
    const std::string message = failure(c.which, c.kind);
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.which << " " << c.kind;
  }
  // Redirects: only to HTTPS and not forever; the answer of the last hop counts.
  EXPECT_NE(failure("loop"), "");
  EXPECT_NE(failure("tohttp"), "");
  EXPECT_EQ(failure("redirect"), "");
  // A connection that stalls is given up after the time-out, not held.
  EXPECT_NE(failure("stall", "daily", std::chrono::seconds(1)), "");
}

TEST_F(FxDownload, TheSizeCapCountsReceivedAndDecodedBytes) {
  EXPECT_EQ(over("exact").download("daily").size(), 1u);
  EXPECT_EQ(over("gzipok").download("daily"), fx::parse_ecb_xml(ecb_file("eurofxref-daily.xml")));
  const int before = stand_in_->requests();
  EXPECT_EQ(over("redirect").download("daily").size(), 1u);
  EXPECT_EQ(stand_in_->requests(), before + 2);
}

}  // namespace
}  // namespace qv::services
