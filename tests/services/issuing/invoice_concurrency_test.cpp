// Four processes of eight threads issue into one database for two issuers and two series while
// one process is killed halfway; the chains and numbers must come out whole.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/issuing/invoice_test_fixture.h"
#include "support/forked_workers.h"
#include "support/memory_folder.h"

namespace qv::services::invoice_test {
namespace {

constexpr int PROCESSES = 4;
constexpr int THREADS = 8;
constexpr int PER_THREAD = 15;
// The victim is killed once it has issued this many invoices.
constexpr int KILL_AFTER = PER_THREAD * THREADS / 2;

std::string sha256_upper(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string text_below(const xmlNode* node, std::string_view name) {
  const xmlNode* found = node ? find_element(node, name) : nullptr;
  if (!found) return "";
  xmlChar* content = xmlNodeGetContent(found);
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

struct RecordFields {
  std::string fingerprint_input;
  std::string huella;
  std::string previous_number;
  std::string previous_date;
};

// The registration fingerprint's input as the agency defines it, read from the record XML.
RecordFields read_record(const std::string& xml) {
  utils::XmlDocument doc = utils::parse_xml(xml);
  const xmlNode* alta = find_element(doc.root(), "RegistroAlta");
  const xmlNode* id = find_element(alta, "IDFactura");
  const xmlNode* previous = find_element(alta, "RegistroAnterior");
  std::string own_huella;
  for (const xmlNode* c = alta->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && std::string_view("Huella") == (const char*)c->name) {
      xmlChar* content = xmlNodeGetContent(c);
      own_huella = reinterpret_cast<const char*>(content);
      xmlFree(content);
    }
  }
  const std::string input =
      "IDEmisorFactura=" + text_below(id, "IDEmisorFactura") +
      "&NumSerieFactura=" + text_below(id, "NumSerieFactura") +
      "&FechaExpedicionFactura=" + text_below(id, "FechaExpedicionFactura") +
      "&TipoFactura=" + text_below(alta, "TipoFactura") +
      "&CuotaTotal=" + text_below(alta, "CuotaTotal") +
      "&ImporteTotal=" + text_below(alta, "ImporteTotal") +
      "&Huella=" + (previous ? text_below(previous, "Huella") : "") +
      "&FechaHoraHusoGenRegistro=" + text_below(alta, "FechaHoraHusoGenRegistro");
  return {input, own_huella, previous ? text_below(previous, "NumSerieFactura") : "",
          previous ? text_below(previous, "FechaExpedicionFactura") : ""};
}

// One worker process: THREADS threads, each issuing PER_THREAD invoices across both issuers
// and series; one byte on `progress` per issued invoice. Exits 0 when every issue succeeded.
[[noreturn]] void run_worker(int progress, int index) {
  auto store = std::make_shared<StorageService>();
  InvoiceService svc(store);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < PER_THREAD; ++k) {
        const int pick = index + t + k;
        Invoice invoice = invoice_for(pick % 2 ? SPANISH_NIF : OTHER_NIF, pick / 2 % 2 ? "A" : "B",
                                      {line(10.0 + k, k % 3 ? 21.0 : 10.0, 1 + t)});
        const auto result = svc.create_invoice(invoice, models::SystemInfo{});
        if (!result.success) {
          ++failures;
          continue;
        }
        if (progress >= 0) {
          const char byte = 1;
          if (::write(progress, &byte, 1) != 1) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::_exit(failures == 0 ? 0 : 1);
}

// The data folder in memory when the machine has one: the test is about threads, processes and
// a kill (which loses nothing the kernel holds), not about the disk's flush latency.
class InvoiceConcurrencyTest : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    if (!memory_.path.empty()) {
      data_env_ =
          std::make_unique<qv::testing::ScopedEnv>("QUORVANTA_DATA_DIR", memory_.path.c_str());
      store_ = std::make_shared<StorageService>();
    }
  }
  void TearDown() override {
    data_env_.reset();
    InvoiceTest::TearDown();
  }

 private:
  qv::testing::MemoryFolder memory_{"qv-invoice"};
  std::unique_ptr<qv::testing::ScopedEnv> data_env_;
};

TEST_F(InvoiceConcurrencyTest, ProcessesAndThreadsKeepNumbersAndChainsWholeThroughAKill) {
  set_mode("preproduction");
  // Quieter workers; the levels come back for the tests that run after this one.
  struct QuietLogger {
    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum before;
    QuietLogger(const std::string& name, spdlog::level::level_enum level)
        : logger(utils::get_logger(name)), before(logger->level()) {
      logger->set_level(level);
    }
    ~QuietLogger() { logger->set_level(before); }
  };
  const QuietLogger quiet_issue("services.invoice_service", spdlog::level::warn);
  const QuietLogger quiet_xml("services.xml_service", spdlog::level::err);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      if (p != 0) ::close(pipe_fds[1]);
      run_worker(p == 0 ? pipe_fds[1] : -1, p);
    }
    children.push_back(pid);
  }
  ::close(pipe_fds[1]);
  // The victim is killed in the middle of its run, wherever it is: inside or outside the lock.
  int issued_by_victim = 0;
  char byte;
  while (issued_by_victim < KILL_AFTER && ::read(pipe_fds[0], &byte, 1) == 1) ++issued_by_victim;
  ::kill(children[0], SIGKILL);
  ::close(pipe_fds[0]);
  for (std::size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    if (i == 0) {
      EXPECT_TRUE(WIFSIGNALED(status)) << "the victim ran to its end before the kill";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << i;
    }
  }

  const json stored = rows();
  EXPECT_GE(stored.size(), 400u);
  EXPECT_EQ(issued_by_victim, KILL_AFTER);

  // Numbers: 1..n in every issuer and series, none missing, none twice.
  std::map<std::string, std::vector<int>> numbers;
  for (const json& r : stored) {
    numbers[r[1].get<std::string>() + "/" + r[2].get<std::string>()].push_back(
        std::stoi(r[3].get<std::string>()));
  }
  EXPECT_EQ(numbers.size(), 4u);
  for (auto& [key, list] : numbers) {
    std::sort(list.begin(), list.end());
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i], static_cast<int>(i + 1)) << key;
    }
  }

  // Chains: per issuer, each record names its predecessor's fingerprint, number and date, and
  // every fingerprint recomputes from the agency's formula over the record's own XML.
  std::map<std::string, json> previous;
  for (const json& r : stored) {
    const std::string issuer = r[1].get<std::string>();
    const RecordFields fields = read_record(r[6].get<std::string>());
    ASSERT_EQ(sha256_upper(fields.fingerprint_input), r[4]) << fields.fingerprint_input;
    ASSERT_EQ(fields.huella, r[4]);
    const auto before = previous.find(issuer);
    if (before == previous.end()) {
      EXPECT_EQ(r[5], "");
    } else {
      ASSERT_EQ(r[5], before->second[4]);
      EXPECT_EQ(fields.previous_number,
                before->second[2].get<std::string>() + "-" + before->second[3].get<std::string>());
      EXPECT_EQ(fields.previous_date, "07-03-2025");
    }
    previous[issuer] = r;
  }
  EXPECT_EQ(previous.size(), 2u);
  auto svc = service(false);
  EXPECT_TRUE(svc->verify_chain_integrity());
  EXPECT_TRUE(svc->verify_chain_integrity(SPANISH_NIF));
  EXPECT_TRUE(svc->verify_chain_integrity(OTHER_NIF));
}

// Two processes issue at once into one database, one by its path and the other through a link
// (to the file, to its folder): both take one chain lock, so the chain stays one.
TEST_F(InvoiceConcurrencyTest, ProcessesOnAPathAndOnALinkToOneDatabaseKeepOneChain) {
  set_mode("preproduction");
  const fs::path db = store_->db_path();
  const fs::path file_link = root() / "file-link.db";
  const fs::path folder_link = root() / "folder-link";
  fs::create_symlink(db, file_link);
  fs::create_symlink(db.parent_path(), folder_link);
  constexpr int PER_WORKER = 6;
  int expected = 0;
  for (const fs::path& link : {file_link, folder_link / db.filename()}) {
    SCOPED_TRACE(link.string());
    qv::testing::run_forked_workers(2, 4, [&](int process, int) {
      auto store = std::make_shared<StorageService>(process == 0 ? db.string() : link.string());
      InvoiceService svc(store);
      for (int k = 0; k < PER_WORKER; ++k) {
        Invoice invoice = invoice_for(SPANISH_NIF, "A", {line(10.0 + k)});
        if (!svc.create_invoice(invoice, models::SystemInfo{}).success) {
          throw std::runtime_error("an issue failed");
        }
      }
    });
    expected += 2 * 4 * PER_WORKER;
    const json stored = rows();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(expected));
    for (std::size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(std::stoi(stored[i][3].get<std::string>()), static_cast<int>(i + 1));
      EXPECT_EQ(stored[i][5], i == 0 ? json("") : stored[i - 1][4]);
    }
    EXPECT_TRUE(store_->verify_hash_chain(SPANISH_NIF));
  }
}

// Two processes issue at once, one by the database's path and the other by a hard link to it in
// another folder: SQLite would keep a log per name, so each would keep a chain of its own. Both
// are refused, naming the file and the way out, and nothing is issued or written by either name;
// once the second name is gone, the same two processes issue into one chain.
TEST_F(InvoiceConcurrencyTest, ProcessesOnAHardLinkAndItsOriginalAreRefusedAndIssueNothing) {
  set_mode("preproduction");
  const fs::path db = store_->db_path();
  // Beside the data folder: a hard link stays on the database's disk.
  const fs::path link = db.parent_path().parent_path() / "elsewhere" / "invoices.db";
  fs::create_directories(link.parent_path());
  fs::create_hard_link(db, link);
  constexpr int PER_WORKER = 4;
  const auto issue_through = [&](bool linked) {
    qv::testing::run_forked_workers(2, 2, [&](int process, int) {
      const fs::path name = process == 0 ? db : link;
      std::string refusal;
      try {
        auto store = std::make_shared<StorageService>(name.string());
        InvoiceService svc(store);
        for (int k = 0; k < PER_WORKER; ++k) {
          Invoice invoice = invoice_for(SPANISH_NIF, "A", {line(10.0 + k)});
          const CreateInvoiceResult result = svc.create_invoice(invoice, models::SystemInfo{});
          if (!result.success) refusal = result.message;
        }
      } catch (const std::exception& e) {
        refusal = e.what();
      }
      const bool named = refusal.find(name.string() + ": the database has 2 names on the disk") !=
                             std::string::npos &&
                         refusal.find("copy the file, never link it") != std::string::npos;
      if (linked ? !named : !refusal.empty()) throw std::runtime_error(refusal);
    });
  };
  issue_through(true);
  for (const char* companion : {"-wal", "-journal", "-shm"}) {
    EXPECT_FALSE(fs::exists(link.string() + companion)) << companion;
  }

  fs::remove(link);
  ASSERT_EQ(rows().size(), 0u) << "nothing issued by either name";
  fs::create_symlink(db, link);
  issue_through(false);
  const json stored = rows();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(2 * 2 * PER_WORKER));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(std::stoi(stored[i][3].get<std::string>()), static_cast<int>(i + 1));
    EXPECT_EQ(stored[i][5], i == 0 ? json("") : stored[i - 1][4]);
  }
  EXPECT_TRUE(store_->verify_hash_chain(SPANISH_NIF));
}

}  // namespace
}  // namespace qv::services::invoice_test
