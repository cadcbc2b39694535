// Random sequences of every writer of a record's status or existence (issue, rectificatives by
// difference and full cancellation, annulment, correction, the queue's answers and its own
// failure statuses, an answer lost after the agency registered what came, resend, delete, a
// delete during a send, another program's SQL, kills inside an issue and inside a delete, a
// second process issuing while the queue sends, a second queue sending at once, the pull of
// another installation's records through a hub, restores of backups and plain copies, kills
// inside a pull and inside a restore, a restore during a send, the database split through the
// size check's queue run, a split killed inside it, rectificatives of what a split archived),
// against a stand-in agency that keeps a register and answers its query. After each step an own
// reading of the store checks that a record stands unless the agency refused it: the annulled
// marks follow the standing annulments, no chain bills past zero, no annulled invoice keeps
// standing rectificatives, no number is held twice, every record the agency holds is kept (the
// same record, by its fingerprint) and stands as it stands there, with its total and its annulment
// (but for what a confirmed restore let go, each named in its question, and none unless it says why
// it carried nothing back), an accepted record stays accepted, no record is sent again once its
// answer came, every reference sent names a number as the store keys it, no record being sent is
// gone, the own chain verifies, the billing rule refuses a credit past what an answered chain bills
// at the agency, and the books post everything and balance; mirrored rows are held to the same
// rule. After each confirmed restore the records it carried back are those its answer names, each
// one the store held, the last of them one the agency holds or may hold. The census holds the list
// of those writers against the sources.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"
#include "services/backups/backup_service.h"
#include "services/backups/database_manager.h"
#include "services/backups/pending_restore.h"
#include "services/backups/split_archives.h"
#include "services/collections/payment_service.h"
#include "services/hub/hub_sync_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/store/amounts_owed.h"
#include "services/store/billing_rule.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"
#include "support/local_hub.h"
#include "support/seeded_steps.h"
#include "support/source_census.h"
#include "support/store_dump.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/text_case.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using invoice_test::line;
using invoice_test::SPANISH_NIF;
using qv::testing::LineVerdict;
using qv::testing::StandInAnswer;
using qv::testing::StandInRecord;
using services::QueriedRecord;

// The writers of a record's status, its annulled mark or its existence, each an act of the
// sequences below:
//   the issue's INSERT (storage_service_chain, reached by every issue, rectificative, annulment
//     and correction of InvoiceService and the bridge's and agent's members on them) .. acts
//     "issue", "difference", "cancel", "annul", "correct", "kill inside an issue",
//     "second process issues"
//   the correction's re-chaining UPDATE to 'pending' (storage_service_corrections) . "correct"
//   the queue: mark_in_flight, update_aeat_statuses (settle_answered: in flight cleared,
//     annulled marks held or released), count_aeat_attempt to "Error" ............. acts "run"
//     (Correcto, AceptadoConErrores, Incorrecto, duplicate 3000 of the registered record or of
//     another), "registered then lost", "two queues send at once", "transport failure",
//     "fault" (Error:<code>), "twelve failures" (Error), "delete during a send"
//   requeue_for_aeat (the bridge's resend_invoice) held to the billing rule ....... "resend";
//     the queue's own resend of the rectificatives and annulments the rule waits on ... "run"
//   delete_invoice (InvoiceService::delete_invoice, the bridge's delete_invoice) ... "delete",
//     "kill inside a delete", "delete during a send"
//   another program's SQL on the reference text a correction or the queue sends .. "other SQL"
//   update_invoice_status and purge_invoices_older_than: store members no caller reaches
//   the start's 'Local' marking of local records and the seeds' rows: no sending mode here
//   the start's re-marking of invoices whose annulment stands (once per store, for the marks an
//     earlier release took off): its own test below
//   the hub pull's INSERT, UPDATE and DELETE of a mirrored row, their columns from the page
//     (storage_service_sync apply_one, reached by HubSyncService's pull through
//     apply_remote_page) .................... acts "pull" and "kill inside a pull", of the
//     records the other installation issues, rectifies, annuls and answers
//   a restore's replacement of the live store (backup_service_restore, and the start's finish
//     in pending_restore), of a backup and of a plain copy, confirmed or not, with the records
//     the live store holds as sent marked in flight in the copy, and those the agency holds
//     that the copy lacks carried into it from the live store and its archives, their rows,
//     queue marks and annulled marks, and the refusals the live store holds of what the copy
//     holds unanswered taken into it (sent_records_carry) ... acts "restore", "kill inside a
//     restore", "restore during a send"
//   SQL whose table is built that writes no status, mark or invoice row: the stored paths'
//     upgrade, a customer's tax ID, the record amounts, the store and replication ids, the
//     outbox back-fill, the kept figures' triggers
//   the database split's emptying (database_manager, refused while a record is unanswered, its
//     in-flight marks then naming no row dropped) ...... acts "split", "kill inside a split", and
//     "rectify archived" on what it archived
//   move_mirrors (a retired device's rows taken over) and purge_mirrored_rows (the hub's purge):
//     not among the acts
//   a removal the hub refused, its own invoice given back through apply_remote_page as the
//     delete kept it (hub_removals): not among the acts, held by hub_removals_test and the hub
//     rectification tests
const std::map<std::string, int> STATUS_WRITES = {
    {"services/backups/sent_records_carry.cpp", 1},
    {"services/store/storage_schema.cpp", 1},
    {"services/store/storage_service_aeat_status.cpp", 3},
    {"services/store/storage_service_corrections.cpp", 1},
};
const std::map<std::string, int> ANNULLED_WRITES = {
    {"services/backups/sent_records_carry.cpp", 1},
    {"services/store/storage_schema.cpp", 1},
    {"services/store/storage_service_aeat_status.cpp", 3},
};
const std::map<std::string, int> ROW_INSERTS_AND_DELETES = {
    {"services/store/storage_service_chain.cpp", 1},
    {"services/store/storage_service_deletion.cpp", 2},
    {"services/store/storage_service_seeds.cpp", 1},
};
const std::map<std::string, int> IN_FLIGHT_WRITES = {
    {"services/backups/database_manager.cpp", 1},
    {"services/store/aeat_in_flight.cpp", 2},
};
const std::map<std::string, int> BUILT_TABLE_WRITES = {
    {"services/backups/database_manager.cpp", 1},
    {"services/store/hub_sync_service.cpp", 1},
    {"services/backups/sent_records_carry.cpp", 2},
    {"services/store/restored_under_hub.cpp", 1},
    {"services/store/storage_record_amounts.cpp", 1},
    {"services/store/storage_schema.cpp", 2},
    {"services/store/storage_service_customers.cpp", 1},
    {"services/store/storage_service_sync.cpp", 7},
    {"services/store/stored_path_upgrade.cpp", 1},
};
const std::map<std::string, int> IN_FLIGHT_CALLS = {
    {"services/backups/sent_records_carry.cpp", 2},
    {"services/store/storage_service_aeat_status.cpp", 1},
    {"services/store/storage_service_queue.cpp", 1},
};
const std::map<std::string, int> LIVE_STORE_REPLACED = {
    {"services/backups/backup_service_restore.cpp", 1},
    {"services/backups/pending_restore.cpp", 1},
};
const std::map<std::string, int> PULL_CALLS = {
    {"services/hub/hub_sync_service_cycle.cpp", 2},
    {"services/hub/hub_sync_service_loop.cpp", 1},
    {"services/store/hub_removals.cpp", 1},
};
const std::map<std::string, int> MEMBER_CALLS = {
    {"api/app_api_invoice_upkeep.cpp", 3},
    {"services/aeat/background_service_run.cpp", 4},
    {"services/issuing/invoice_service_deletion.cpp", 1},
    {"services/store/storage_service_aeat_status.cpp", 1},
    {"services/store/storage_service_deletion.cpp", 1},
};

TEST(RecordStandingCensus, EveryWriterOfARecordsStandingIsAnActOfTheSequences) {
  struct Kind {
    const char* name;
    const char* pattern;
    const std::map<std::string, int>& known;
  };
  const Kind kinds[] = {
      {"aeat_status written",
       R"(UPDATE invoices SET (?:[a-z_]+ = (?:[^,"()]|\([^)]*\))*, )*aeat_status = )",
       STATUS_WRITES},
      {"annulled written",
       R"(UPDATE invoices SET (?:[a-z_]+ = (?:[^,"()]|\([^)]*\))*, )*annulled = )",
       ANNULLED_WRITES},
      {"invoice rows inserted or deleted",
       R"(INSERT (?:OR [A-Z]+ )?INTO invoices \(|DELETE FROM invoices\b)", ROW_INSERTS_AND_DELETES},
      {"records in flight written", R"((?:INSERT[A-Z ]* INTO|DELETE FROM|UPDATE) aeat_in_flight\b)",
       IN_FLIGHT_WRITES},
      {"records held or cleared in flight", R"((?<!void )\b(?:hold|clear)_in_flight\()",
       IN_FLIGHT_CALLS},
      {"the store's writers of a status or a row called",
       R"((?:->|\.|return )(?:requeue_for_aeat|delete_invoice(?:_by_id)?|update_aeat_statuses?|update_invoice_status|count_aeat_attempt|mark_in_flight|purge_invoices_older_than)\()",
       MEMBER_CALLS},
      {"rows written by SQL whose table is built",
       R"("(?:INSERT (?:OR [A-Z]+ )?INTO|REPLACE INTO|UPDATE|DELETE FROM) " \+)",
       BUILT_TABLE_WRITES},
      {"the live store replaced by a copy", R"(sqlite::replace_live_database\()",
       LIVE_STORE_REPLACED},
      {"pulled rows applied or mirrors moved and purged",
       R"((?:->|\.)(?:apply_remote_page|apply_remote_batch|apply_remote_record|move_mirrors|purge_mirrored_rows)\()",
       PULL_CALLS},
  };
  for (const Kind& kind : kinds) {
    EXPECT_EQ(qv::testing::census_differences(
                  kind.known, qv::testing::source_census(utils::Regex(kind.pattern))),
              "")
        << kind.name
        << ": a writer of a record's status, annulled mark or row was added or moved; make it an "
           "act of the sequences below and update this list";
  }
}

// A store of an earlier release, whose invoice lost its annulled mark when its annulment's send
// ended in the queue's own "Error": the next start marks it again while the annulment stands.
TEST_F(QueueTest, AStartMarksAgainTheInvoicesWhoseAnnulmentStands) {
  const struct {
    const char* annulment_status;
    bool annulled;
  } cases[] = {
      {"Error", true},       {"Error:4102", true},       {"pending", true},
      {"Unknown", true},     {"Correcto", true},         {"Incorrecto:3000", true},
      {"Incorrecto", false}, {"Incorrecto:1100", false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.annulment_status);
    const std::string digits = std::to_string(++number);
    const int64_t invoice = append({.series = "S" + digits}, "H" + digits);
    const int64_t annulment = append({.series = "S" + digits, .type = "ANUL"}, "N" + digits);
    exec("UPDATE invoices SET aeat_status = ? WHERE id = ?", {c.annulment_status, annulment});
    exec("UPDATE invoices SET annulled = 0 WHERE id = ?", {invoice});
    exec("DELETE FROM schema_steps WHERE name = 'standing_annulment_marks'");
    StorageService started(db_file());
    EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {invoice}) == 1, c.annulled);
  }
}

int64_t cents_of(const std::string& amount) {
  return amount.empty() ? 0 : std::llround(std::stod(amount) * 100);
}

// The agency's refusal, read here on its own: its answers Incorrecto and Rechazado.
bool refused(const std::string& status) {
  return status.starts_with("Incorrect") || status.starts_with("Rechazado") ||
         status.starts_with("rejected");
}

// The agency's register: what each number it holds bills, its state there, its date and
// fingerprint, and whether it was annulled. It refuses a record now and then, answers a number
// it holds as a duplicate (3000) naming the registered record's state, answers the record query
// with the invoice's registered record (an annulled one too), and, while told to lose answers,
// registers what comes and breaks the connection before answering. It notes every record of a
// number it holds sent again once its answer arrived, but for a correction: a record sent twice.
class Register {
 public:
  struct Held {
    int64_t cents = 0;
    bool annulled = false;
    std::string state;  // Correcta or AceptadaConErrores
    std::string date;
    std::string hash;  // the registration's fingerprint
  };

  explicit Register(uint32_t seed) : rng_(seed) {}

  LineVerdict answer(const StandInRecord& record) {
    std::lock_guard lock(mutex_);
    if (during_send_) during_send_(record);
    const std::string key = (record.annulment ? "annulment of " : "") + record.number;
    LineVerdict verdict = judge(record, key);
    verdict.lost = losing_;
    if (losing_) {
      answered_.erase(key);
    } else {
      answered_.insert(key);
    }
    return verdict;
  }

  // The query's page for `number` (every record held when empty).
  StandInAnswer query(const std::string& number) const {
    std::lock_guard lock(mutex_);
    return qv::testing::register_answer(held_, number);
  }

  // While `lose`, each answer is lost once the records are registered.
  void lose_answers(bool lose) {
    std::lock_guard lock(mutex_);
    losing_ = lose;
  }

  // Runs inside the answer of each record until cleared, as a user acting while it is sent.
  void during_send(std::function<void(const StandInRecord&)> act) {
    std::lock_guard lock(mutex_);
    during_send_ = std::move(act);
  }
  std::map<std::string, Held> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::vector<std::string> twice() const {
    std::lock_guard lock(mutex_);
    return twice_;
  }
  // The fingerprints of every record and annulment it registered.
  std::set<std::string> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  int draw() { return std::uniform_int_distribution<int>(0, 99)(rng_); }

  static LineVerdict duplicate(const std::string& registered_state) {
    return {"Incorrecto", "3000", "Registro duplicado", registered_state};
  }

  LineVerdict judge(const StandInRecord& record, const std::string& key) {
    const auto found = held_.find(record.number);
    if (!record.annulment) {
      if (found != held_.end()) {
        if (!record.correction && answered_.contains(key)) twice_.push_back(key);
        return duplicate(found->second.annulled ? "Anulada" : found->second.state);
      }
      if (draw() < 15) return {"Incorrecto", "1100", "Valor no permitido"};
      const bool warned = draw() < 20;
      held_[record.number] = {.cents = cents_of(record.total),
                              .state = warned ? "AceptadaConErrores" : "Correcta",
                              .date = record.date,
                              .hash = record.hash};
      registered_.insert(record.hash);
      if (warned) return {"AceptadoConErrores", "2000", "Aviso"};
      return {};
    }
    if (found == held_.end()) return {"Incorrecto", "3002", "No existe el registro"};
    if (found->second.annulled) {
      if (answered_.contains(key)) twice_.push_back(key);
      return duplicate("Anulada");
    }
    if (draw() < 15) return {"Incorrecto", "1100", "Valor no permitido"};
    found->second.annulled = true;
    registered_.insert(record.hash);
    return {};
  }

  mutable std::mutex mutex_;
  std::mt19937 rng_;
  std::map<std::string, Held> held_;
  std::vector<std::string> twice_;
  std::set<std::string> registered_;
  // The records whose last answer arrived, "annulment of " before an annulment's number.
  std::set<std::string> answered_;
  bool losing_ = false;
  std::function<void(const StandInRecord&)> during_send_;
};

struct Stored {
  int64_t id = 0;
  std::string issuer;
  std::string type;
  std::string series;
  std::string number;
  std::string status;
  bool annulled = false;
  int64_t cents = 0;
  std::string rectifies;  // the full number a rectificative names, as it keys it
  bool cancellation = false;
  std::string hash;
  bool mirrored = false;  // another installation's row, pulled through the hub
};

// Whether the agency has yet to answer the record: queued, or its send failed without an answer.
bool unanswered(const std::string& status) {
  return status == "pending" || status == "Unknown" || status.starts_with("Error");
}

// Whether the store holds the agency's acceptance of the record.
bool accepted(const std::string& status) {
  return status.starts_with("Correcto") || status.starts_with("AceptadoConErrores");
}

constexpr const char* HUB_TOKEN = "standing-token-1";
// The issuer of the other installation: each issuer's chain is one installation's.
constexpr const char* OTHER_NIF = "B44444444";

// Another installation, of another issuer, with its store and record files of its own, pushing
// what it issues to the hub this store pulls from: its invoices, their rectificatives and
// annulments, and the statuses its queue writes.
struct OtherInstallation {
  OtherInstallation(const fs::path& folder, const std::string& url)
      : store(std::make_shared<StorageService>(
            (fs::create_directories(folder), folder / "invoices.db").string())),
        invoices(store, folder / "files"),
        config("other_hub.json"),
        sync(store, config, nullptr, "other-pc") {
    qv::testing::point_at_hub(config, url, HUB_TOKEN, "store", "S2");
  }
  std::vector<json> own_rows() const {
    return utils::sqlite::Connection::open(store->db_path())
        .execute(
            "SELECT id, invoice_type, full_invoice_number, annulled, COALESCE(aeat_status, '') AS "
            "status FROM invoices WHERE origin_device_id = '' AND invoice_type NOT LIKE 'SEED%' "
            "ORDER "
            "BY id")
        .objects();
  }
  std::shared_ptr<StorageService> store;
  InvoiceService invoices;
  config::SecureConfig config;
  HubSyncService sync;
};

// A backup file or a plain copy of the store, to restore later, and a plain copy of what it holds.
struct Saved {
  fs::path file;
  bool plain = false;
  fs::path held;
};

// What a store held before a restore: its rows, and the fingerprints of its own records, their
// replaced versions and what its archives hold.
struct BeforeRestore {
  std::vector<Stored> rows;
  std::set<std::string> hashes;
};

class RecordStandingSequence : public QueueTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    steps_.seed(GetParam());
    register_ = std::make_unique<Register>(static_cast<uint32_t>(GetParam()));
    own_cert_ =
        stand_in_->ca().client_p12(root() / "own.p12", PASSWORD, holder(SPANISH_NIF)).string();
    stand_in_->answer_records(
        [this](const StandInRecord& record) { return register_->answer(record); }, "0");
    stand_in_->answer_queries(
        [this](const std::string& number) { return register_->query(number); });
    hub_ = std::make_unique<qv::testing::LocalHub>(root() / "hub", HUB_TOKEN);
    own_hub_config_ = std::make_unique<config::SecureConfig>("own_hub.json");
    qv::testing::point_at_hub(*own_hub_config_, hub_->url(), HUB_TOKEN, "manager", "");
    restart();
    {
      // The manager registers first, then the other installation's store.
      HubSyncService sync(shared_, *own_hub_config_, nullptr, "own-pc");
      ASSERT_TRUE(sync.run_cycle()) << sync.get_status();
      manager_ = {"own-pc", sync.settings()["device_secret"].get<std::string>()};
    }
    other_ = std::make_unique<OtherInstallation>(root() / "other", hub_->url());
    ASSERT_TRUE(other_->sync.run_cycle()) << other_->sync.get_status();
    ASSERT_EQ(books_->activate(SPANISH_NIF, "2024-01-01", "pgc_pymes").value("ok", false), true);
  }
  void TearDown() override {
    other_.reset();
    books_.reset();
    backups_.reset();
    invoices_.reset();
    shared_.reset();
    hub_.reset();
    QueueTest::TearDown();
  }

  void restart() {
    books_.reset();
    backups_.reset();
    service_.reset();
    invoices_.reset();
    shared_ = std::make_shared<StorageService>(db_file());
    invoices_ = std::make_unique<InvoiceService>(shared_, fs::path());
    queue(own_cert_);
    backups_ = std::make_unique<BackupService>(backup_options());
    books_ = std::make_unique<LedgerService>(*shared_);
    register_all(*books_);
  }

  // The books post what every writer queued, and balance.
  void check_books() {
    const json drained = books_->drain();
    const json check = LedgerReportService(*books_).integrity_check(SPANISH_NIF);
    EXPECT_EQ(check.value("passed", false), true) << check << drained;
    EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_queue"), 0) << drained;
  }

  BackupOptions backup_options() const {
    return {.db_path = db_file(),
            .password = "correct horse 7",
            .backup_dir = (root() / "backups").string()};
  }
  fs::path data_dir() const { return fs::path(db_file()).parent_path(); }

  std::vector<Stored> stored() const { return stored_in(conn()); }
  static std::vector<Stored> stored_in(utils::sqlite::Connection c) {
    std::vector<Stored> out;
    for (const json& row :
         c.execute("SELECT id, invoice_type, invoice_series, full_invoice_number, "
                   "COALESCE(aeat_status, ''), annulled, total_amount, invoice_data, "
                   "COALESCE(corrects_key, ''), COALESCE(hash_value, ''), origin_device_id, "
                   "issuer_nif "
                   "FROM invoices WHERE invoice_type NOT LIKE 'SEED%' ORDER BY id")
             .rows) {
      Stored one{.id = row[0].get<int64_t>(),
                 .type = row[1].get<std::string>(),
                 .series = row[2].get<std::string>(),
                 .number = row[3].get<std::string>(),
                 .status = row[4].get<std::string>(),
                 .annulled = row[5] == 1,
                 .cents = std::llround(utils::to_float(row[6]).value_or(0.0) * 100),
                 .hash = row[9].get<std::string>(),
                 .mirrored = row[10] != ""};
      one.issuer = row[11].get<std::string>();
      if (one.type.starts_with('R')) {
        const models::Invoice invoice =
            models::Invoice::from_dict(utils::parse_trusted_json(row[7].get<std::string>()));
        // As the store keys it: another program may have rewritten its case and spaces.
        std::string reference = invoice.original_full_number();
        std::erase(reference, ' ');
        one.rectifies = utils::ascii_upper(reference);
        one.cancellation = invoice.rectification_reason == "01";
      }
      // Another issuer's numbers are its own: they are read with its tax ID before them.
      if (one.issuer != SPANISH_NIF) {
        one.number = one.issuer + " " + one.number;
        if (!one.rectifies.empty()) one.rectifies = one.issuer + " " + one.rectifies;
      }
      out.push_back(std::move(one));
    }
    return out;
  }

  template <class Fits>
  const Stored* pick(const std::vector<Stored>& rows, Fits fits) {
    std::vector<const Stored*> found;
    for (const Stored& row : rows) {
      if (fits(row)) found.push_back(&row);
    }
    return found.empty() ? nullptr : found[steps_.pick(found.size())];
  }

  // The live rows, and those the splits archived that the store holds no more (a restore may
  // have brought them back): the chains and the agency's register read on through them.
  std::vector<Stored> with_archived() const {
    std::vector<Stored> rows = stored();
    std::set<std::pair<std::string, bool>> live;
    std::set<std::string> hashes;
    for (const Stored& row : rows) {
      live.insert({row.number, row.type == "ANUL"});
      hashes.insert(row.hash);
    }
    // A record archived again (restored, then split anew) reads as its last archive holds it,
    // corrected since or not; one invoice's annulments are each a record of their own.
    std::set<std::string> invoices;
    for (auto row = archived_.rbegin(); row != archived_.rend(); ++row) {
      if (!live.contains({row->number, row->type == "ANUL"}) && hashes.insert(row->hash).second &&
          (row->type == "ANUL" || invoices.insert(row->number).second)) {
        rows.push_back(*row);
      }
    }
    return rows;
  }

  // The records of the chain of `root` among `rows`: it and the rectificatives that name it or
  // one of them, whatever their standing.
  static std::vector<const Stored*> chain_of(const std::vector<Stored>& rows, const Stored& root) {
    std::vector<const Stored*> chain = {&root};
    std::set<std::string> seen = {root.number};
    for (size_t i = 0; i < chain.size(); ++i) {
      for (const Stored& row : rows) {
        if (row.rectifies == chain[i]->number && seen.insert(row.number).second) {
          chain.push_back(&row);
        }
      }
    }
    return chain;
  }

  // Whether `row` bills among `rows`: it stands and no standing annulment annuls it; as it would
  // should the agency refuse the records of `refused_too` as well, which it has not answered yet.
  static bool bills(const std::vector<Stored>& rows, const Stored& row,
                    const std::set<const Stored*>& refused_too = {}) {
    const auto stands = [&](const Stored& one) {
      return !refused(one.status) && !refused_too.contains(&one);
    };
    if (!stands(row)) return false;
    if (refused_too.empty()) return !row.annulled;
    return std::none_of(rows.begin(), rows.end(), [&](const Stored& other) {
      return other.type == "ANUL" && other.number == row.number &&
             (stands(other) || other.status.ends_with(":3000"));
    });
  }

  // What the chain of `root` bills among `rows`: its own and its rectificatives' standing records,
  // and how many of them cancel it in full.
  struct ChainBilled {
    int64_t cents = 0;
    int cancellations = 0;
  };
  static ChainBilled chain_billed(const std::vector<Stored>& rows, const Stored& root) {
    ChainBilled chain;
    for (const Stored* node : chain_of(rows, root)) {
      if (bills(rows, *node)) {
        chain.cents += node->cents;
        chain.cancellations += node->cancellation && node->rectifies == root.number;
      }
    }
    return chain;
  }

  // The least the chain of `root` may bill once the agency answers what it has not answered yet
  // in it, whichever of those it refuses: each record bills or not by its own answer and its
  // annulments' answers alone.
  static int64_t least_billed(const std::vector<Stored>& rows, const Stored& root) {
    int64_t least = 0;
    for (const Stored* node : chain_of(rows, root)) {
      std::vector<const Stored*> awaited;
      for (const Stored& row : rows) {
        const bool of_node = &row == node || (row.type == "ANUL" && row.number == node->number);
        if (of_node && unanswered(row.status)) awaited.push_back(&row);
      }
      int64_t own = bills(rows, *node) ? node->cents : 0;
      for (size_t choice = 1; choice < (size_t{1} << awaited.size()); ++choice) {
        std::set<const Stored*> refused_too;
        for (size_t i = 0; i < awaited.size(); ++i) {
          if (choice & (size_t{1} << i)) refused_too.insert(awaited[i]);
        }
        own = std::min(own, bills(rows, *node, refused_too) ? node->cents : 0);
      }
      least += own;
    }
    return least;
  }

  // The rule, read from the rows alone.
  void check_rule(const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<Stored> rows = with_archived();
    std::map<std::string, const Stored*> by_number;
    std::map<std::string, int> standing_annulments;
    for (const Stored& row : rows) {
      numbers_seen_.insert(row.number);
      if (row.type == "ANUL") {
        if (!refused(row.status)) ++standing_annulments[row.number];
        continue;
      }
      EXPECT_TRUE(by_number.emplace(row.number, &row).second) << row.number << " stored twice";
    }
    for (const auto& [number, count] : standing_annulments) {
      EXPECT_LE(count, 1) << "standing annulments of " << number;
    }
    for (const Stored& row : rows) {
      if (row.type == "ANUL") continue;
      bool annulment = false;
      for (const Stored& other : rows) {
        annulment |= other.type == "ANUL" && other.number == row.number &&
                     (!refused(other.status) || other.status.ends_with(":3000"));
      }
      EXPECT_EQ(row.annulled, annulment) << row.number << " (" << row.status << ")";
      if (!row.annulled) continue;
      for (const Stored& other : rows) {
        EXPECT_FALSE(other.rectifies == row.number && !refused(other.status) && !other.annulled)
            << row.number << " annulled while " << other.number << " (" << other.status
            << ") stands";
      }
    }
    // What each standing invoice's chain bills: its own and its rectificatives' standing records.
    for (const Stored& root : rows) {
      if (root.type == "ANUL" || root.type.starts_with('R') || refused(root.status)) continue;
      const ChainBilled chain = chain_billed(rows, root);
      EXPECT_GE(chain.cents, 0) << root.number << "'s chain";
      EXPECT_LE(chain.cancellations, 1) << root.number << "'s full cancellations";
    }
    // What the agency holds stands here as it stands there, but for what a confirmed restore
    // let go or took back to before the agency's answer.
    for (const auto& [number, held] : register_->held()) {
      if (released_.contains(number)) continue;
      const auto found = by_number.find(number);
      if (found == by_number.end()) {
        ADD_FAILURE() << number << " is held by the agency";
        continue;
      }
      if (rewound_.contains(number)) continue;
      EXPECT_EQ(found->second->hash, held.hash)
          << number << " is held by the agency as another record";
      EXPECT_FALSE(refused(found->second->status))
          << number << " is held by the agency and read as refused (" << found->second->status
          << ")";
      if (accepted(found->second->status)) {
        EXPECT_EQ(found->second->cents, held.cents) << number << "'s total at the agency";
      }
      EXPECT_TRUE(!held.annulled || found->second->annulled)
          << number << " is annulled at the agency";
      if (!held.annulled) continue;
      std::string annulments;
      bool standing = false;
      for (const Stored& row : rows) {
        if (row.type != "ANUL" || row.number != number) continue;
        annulments += " " + row.status;
        standing |= !refused(row.status);
      }
      EXPECT_TRUE(standing) << number << "'s annulment is held by the agency and none stands here:"
                            << annulments;
    }
    // An accepted record stays accepted, but for what a restore took back.
    for (const Stored& row : rows) {
      if (row.mirrored) continue;
      if (accepted(row.status)) {
        accepted_hashes_.insert(row.hash);
      } else {
        EXPECT_FALSE(accepted_hashes_.contains(row.hash))
            << row.type << " " << row.number << " was accepted and reads " << row.status;
      }
    }
    for (const json& row :
         conn()
             .execute("SELECT f.invoice_id FROM aeat_in_flight f LEFT JOIN invoices i ON "
                      "i.id = f.invoice_id WHERE i.id IS NULL")
             .rows) {
      ADD_FAILURE() << "record " << row[0] << " deleted while it was sent";
    }
    for (const std::string& sent : register_->twice()) {
      const std::string number =
          sent.starts_with("annulment of ") ? sent.substr(sizeof "annulment of " - 1) : sent;
      EXPECT_TRUE(rewound_.contains(number)) << sent << " sent twice";
    }
    check_references_sent();
    EXPECT_TRUE(invoices_->verify_chain_integrity(SPANISH_NIF)) << "the own chain breaks";
    check_rule_refuses_past_agency();
    check_books();
  }

  // Each rectificative the agency was sent since the last check names a number the store held,
  // spelt as it keys it.
  void check_references_sent() {
    const utils::Regex named(
        R"(<(?:\w+:)?FacturasRectificadas>.*?<(?:\w+:)?NumSerieFactura>([^<]*)<)",
        {.dotall = true});
    std::set<std::string> numbers = numbers_seen_;
    for (const Stored& row : stored()) numbers.insert(row.number);
    const std::vector<qv::testing::SeenRequest> requests = stand_in_->requests();
    for (; requests_checked_ < requests.size(); ++requests_checked_) {
      for (const utils::RegexMatch& match : named.find_all(requests[requests_checked_].body)) {
        const std::string sent(match.groups[1].value_or(""));
        EXPECT_TRUE(numbers.contains(sent)) << "'" << sent << "' sent";
      }
    }
  }

  fs::path record_folder() const { return invoices_->aeat_xml_dir(); }

  // Runs `work` in a forked child and kills it at `point`: a crash inside the act.
  bool killed_inside(const qv::testing::KillPoint& point, const std::function<void()>& work) {
    fs::create_directories(record_folder());
    fs::create_directories(invoices_->output_dir());
    return qv::testing::run_until({record_folder(), invoices_->output_dir()}, point, work);
  }

  // A rectificative of `target` by a difference of a random sign.
  bool rectify_by_difference(const Stored& target) {
    const double sign = steps_.pick(2) == 0 ? 1.0 : -1.0;
    const double price = sign * static_cast<double>(100 + steps_.pick(20000)) / 100.0;
    const json original = shared_->get_invoice_by_id(target.id);
    models::Invoice rectificative = invoice_test::difference_of(original, price);
    return invoices_->create_invoice(rectificative, models::SystemInfo{}).success;
  }

  // Another process runs a queue of its own on the store while this one runs.
  void two_queues() {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ran = false;
      try {
        StorageService store(db_file());
        BackgroundService other(store, own_cert_, PASSWORD, false,
                                BackgroundService::DEFAULT_RETRY_INTERVAL, {}, {}, environment());
        other.process_pending_invoices();
        ran = true;
      } catch (const std::exception&) {
      }
      ::_exit(ran ? 0 : 1);
    }
    service_->process_pending_invoices();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other queue failed";
  }

  bool issue(const std::string& series) {
    const double price = static_cast<double>(1000 + steps_.pick(40000)) / 100.0;
    models::Invoice invoice = invoice_test::invoice_for(SPANISH_NIF, series, {line(price)});
    return invoices_->create_invoice(invoice, models::SystemInfo{}).success;
  }

  // What the hub holds since the store's cursor, as its manager pulls it.
  static json page_for(const StorageService& store, qv::testing::LocalHub& hub,
                       const hub::DeviceCredentials& manager) {
    const std::string cursor(HUB_CURSOR_KEY);
    return hub.core.pull("default", manager,
                         utils::parse_int(store.get_sync_state(cursor, "0")).value_or(0), "all",
                         json());
  }

  // The hub's `page` applied to the store as the pull applies a page; the cursor then moved on.
  // The store pushes nothing of its own.
  static std::string apply_page(const StorageService& store, const json& page) {
    const std::vector<json> records(page["records"].begin(), page["records"].end());
    const RemotePage applied = store.apply_remote_page(records, false);
    if (applied.state != RemotePage::State::committed) return " refused: " + applied.collision;
    store.set_sync_state(std::string(HUB_CURSOR_KEY), page["cursor"].dump());
    store.resolve_pending_refs();
    return " " + applied.counters.dump();
  }

  // The other installation's records go to the hub, and this store pulls them.
  std::string pull() {
    std::string text = other_->sync.run_cycle() ? "" : ", the other's cycle failed";
    return text + apply_page(*shared_, page_for(*shared_, *hub_, manager_));
  }

  // The other's records go to the hub; a child applies the page this process pulled into this
  // store and is killed at the `nth` write of the store's log. The page is read here: a child
  // forked while the hub's server thread holds its store would wait on it for ever.
  std::string killed_pull(int nth) {
    other_->sync.run_cycle();
    const json page = page_for(*shared_, *hub_, manager_);
    const bool killed = qv::testing::run_until(
        {data_dir()},
        {"the store's log written", IN_MODIFY, qv::testing::named("invoices.db-wal"), nth},
        [&] { apply_page(StorageService(db_file()), page); });
    restart();
    return killed ? " killed at the log's write " + std::to_string(nth) : " not killed";
  }

  // The other installation rectifies one of its invoices this store mirrors, as its program
  // cancels it in full or by a difference naming it.
  bool other_rectifies(const Stored& target) {
    const json id = utils::sqlite::Connection::open(other_->store->db_path())
                        .query_value(
                            "SELECT id FROM invoices WHERE hash_value = ? AND "
                            "origin_device_id = ''",
                            {target.hash});
    if (!id.is_number_integer()) return false;
    if (steps_.pick(2) == 0) {
      return other_->invoices.create_rectificative(id.get<int64_t>(), "R1", {})["success"] == true;
    }
    const json original = other_->store->get_invoice_by_id(id.get<int64_t>());
    const double sign = steps_.pick(2) == 0 ? 1.0 : -1.0;
    const double price = sign * static_cast<double>(100 + steps_.pick(20000)) / 100.0;
    models::Invoice rectificative = invoice_test::difference_of(original, price, OTHER_NIF, "RB");
    return other_->invoices.create_invoice(rectificative, models::SystemInfo{}).success;
  }

  // The archive files beside the store.
  std::set<fs::path> archives() const {
    std::set<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(data_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("invoices_archive_") && name.ends_with(".db"))
        found.insert(entry.path());
    }
    return found;
  }

  // What every open own invoice owes is paid, as the store reads it: a split waits for it.
  void pay_what_is_owed() {
    std::map<int64_t, double> open;
    shared_->with_connection([&](utils::sqlite::Connection& c) {
      for (const int64_t id : amounts_owed::open_invoices(c)) {
        open[id] = amounts_owed::invoice_owed(c, id)->outstanding();
      }
    });
    const PaymentService payments(shared_);
    for (const auto& [id, owed] : open) {
      if (owed <= 0) continue;
      const json paid = payments.record_payment(
          {.source_type = "invoice", .source_id = id, .amount = owed, .method = "transfer"});
      EXPECT_EQ(paid["ok"], true) << paid;
    }
  }

  // The size check's split with its queue run, or one killed at a file event after the queue
  // ran, then a start: refused, it leaves the store as the queue left it and says why; performed,
  // each record is in one place, the archive holds no record the agency has not answered and no
  // mark of one in flight, and what it archived is kept for the rule.
  std::string split(bool killed) {
    std::string text;
    const std::set<fs::path> before = archives();
    std::string dumped;
    std::set<std::string> hashes;
    const auto queue_run = [&]() -> json {
      service_->process_pending_invoices();
      books_->drain();
      dumped = qv::testing::store_dump(db_file(), true);
      for (const Stored& row : stored()) hashes.insert(row.hash);
      return json::array({0, 0});
    };
    json answer;
    if (killed) {
      queue_run();
      const auto hidden = [](const std::string& name) {
        return name.starts_with(".invoices_archive_") && name.find('-') == std::string::npos;
      };
      const std::vector<qv::testing::KillPoint> points = {
          {"the copy begun", IN_CREATE, hidden, 1},
          {"the copy written", IN_CLOSE_WRITE, hidden, 1},
          {"the store being emptied", IN_MODIFY, qv::testing::named("invoices.db-wal"),
           1 + static_cast<int>(steps_.pick(10))},
          {"the archive named", IN_CREATE,
           [](const std::string& name) { return name.starts_with("invoices_archive_"); }, 1},
          {"the vacuum", IN_MODIFY, qv::testing::named("invoices.db"), 1}};
      const qv::testing::KillPoint& point = points[steps_.pick(points.size())];
      const bool kill = qv::testing::run_until({data_dir()}, point, [&] {
        DatabaseManager(db_file()).check_and_split_if_needed(nullptr, true);
      });
      text += kill ? " killed at " + point.label : " not killed";
      const DatabaseManager start(db_file());
      restart();
    } else {
      answer = DatabaseManager(db_file()).check_and_split_if_needed(queue_run, true);
    }
    std::set<fs::path> made;
    for (const fs::path& archive : archives()) {
      if (!before.contains(archive)) made.insert(archive);
    }
    EXPECT_LE(made.size(), 1u);
    std::set<std::string> live;
    for (const Stored& row : stored()) live.insert(row.hash);
    if (made.empty()) {
      text += ": not split";
      if (!killed) {
        EXPECT_EQ(answer["split_performed"], false) << answer;
        EXPECT_NE(answer.value("reason", ""), "") << answer;
        text += " (" + answer.value("reason", "") + ")";
        EXPECT_EQ(qv::testing::store_dump(db_file(), true), dumped)
            << "a refused split changed the store";
      }
      EXPECT_EQ(live, hashes) << "a split not performed left the store otherwise";
      return text;
    }
    text += ": split";
    if (!killed) {
      EXPECT_EQ(answer["split_performed"], true) << answer;
    }
    utils::sqlite::Connection archive =
        utils::sqlite::Connection::open_read_only(made.begin()->string());
    std::set<std::string> archived;
    for (const Stored& row :
         stored_in(utils::sqlite::Connection::open_read_only(made.begin()->string()))) {
      archived.insert(row.hash);
      EXPECT_FALSE(!row.mirrored && (row.status == "pending" || row.status == "Unknown" ||
                                     row.status.starts_with("Error")))
          << row.type << " " << row.number << " archived unanswered (" << row.status << ")";
      archived_.push_back(row);
    }
    EXPECT_EQ(archived, hashes) << "the split archived other records than the store held";
    EXPECT_TRUE(live.empty()) << "records both archived and live";
    EXPECT_EQ(archive.query_value("SELECT COUNT(*) FROM aeat_in_flight"), 0)
        << "a record in flight archived";
    return text;
  }

  // A rectificative of an archived invoice by `cents`: the billing rule refuses it exactly when
  // it takes the invoice's chain, read on through the archive, past zero, as it stands or should
  // the agency refuse what it has not answered yet in the chain.
  std::string rectify_archived(const Stored& root, int64_t cents) {
    const int64_t billed = least_billed(with_archived(), root);
    const bool past_zero = billed + cents < 0;
    const CreateInvoiceResult made = rectify_by(root, cents);
    EXPECT_EQ(made.success, !past_zero)
        << root.number << " bills " << billed << ", a credit of " << cents << ": " << made.message;
    return " of " + root.number + " billing " + std::to_string(billed) + " by " +
           std::to_string(cents) + (made.success ? "" : ": refused, " + made.message);
  }

  // A rectificative of `root`, named by its series and number, by `cents`.
  CreateInvoiceResult rectify_by(const Stored& root, int64_t cents) {
    const std::string number = root.number.substr(root.number.rfind('-') + 1);
    models::Invoice rectificative = invoice_test::difference_of(
        json{{"invoice_series", root.series}, {"invoice_number", number}}, 0.0);
    rectificative.items = {line(static_cast<double>(cents) / 100.0, 0.0)};
    return invoices_->create_invoice(rectificative, models::SystemInfo{});
  }

  // Each own invoice whose chain the store holds as the agency answered it (every record and
  // annulment of it accepted there or refused, none awaiting an answer): a credit of a cent
  // more than its chain bills at the agency is refused.
  void check_rule_refuses_past_agency() {
    const std::vector<Stored> rows = with_archived();
    const std::map<std::string, Register::Held> held = register_->held();
    std::set<int64_t> in_flight;
    for (const json& row : conn().execute("SELECT invoice_id FROM aeat_in_flight").rows) {
      in_flight.insert(row[0].get<int64_t>());
    }
    const auto settled = [&](const Stored& row) {
      return !in_flight.contains(row.id) &&
             (accepted(row.status) || (refused(row.status) && !row.status.ends_with(":3000")));
    };
    for (const Stored& root : rows) {
      if (root.mirrored || root.type == "ANUL" || root.type.starts_with('R') ||
          !accepted(root.status) || released_.contains(root.number) ||
          rewound_.contains(root.number)) {
        continue;
      }
      bool answered = true;
      int64_t billed = 0;
      for (const Stored* record : chain_of(rows, root)) {
        answered &= settled(*record);
        for (const Stored& row : rows) {
          if (row.type == "ANUL" && row.number == record->number) answered &= settled(row);
        }
        if (!accepted(record->status)) continue;
        const auto there = held.find(record->number);
        answered &= there != held.end();
        if (there != held.end() && !there->second.annulled) billed += there->second.cents;
      }
      if (!answered) continue;
      const CreateInvoiceResult made = rectify_by(root, -(billed + 1));
      EXPECT_FALSE(made.success) << "a credit of " << billed + 1 << " cents on " << root.number
                                 << ", whose chain bills " << billed << " at the agency, issued";
    }
  }

  json restore_from(const Saved& saved, std::string_view confirmation) {
    return saved.plain ? restore_database_file(db_file(), saved.file, confirmation)
                       : backups_->restore_backup(saved.file, confirmation);
  }

  // Restores `saved`, confirming what it asks when `confirm`; `text` tells how it went.
  json restore(const Saved& saved, bool confirm, std::string& text) {
    json answer = restore_from(saved, "");
    if (answer.value("needs_confirmation", false)) {
      text += " asked (" + answer.value("error", "") + ")";
      if (!confirm) return answer;
      answer = restore_from(saved, answer.value("confirmation", ""));
      answer["confirmed"] = true;
      if (answer.value("success", false)) check_carried_tail(saved);
      text += ", confirmed";
    }
    text += answer.value("success", false) ? ": restored" : ": " + answer.value("error", "failed");
    return answer;
  }

  // Just after a confirmed restore of `saved`: the last own record in the chain that the copy
  // lacked, one the restore carried back, is one the agency holds or may hold, or the row of a
  // version it replaced that came along.
  void check_carried_tail(const Saved& saved) {
    const std::set<std::string> copy =
        own_hashes(utils::sqlite::Connection::open_read_only(saved.held.string()), true);
    json last;
    for (const json& row :
         conn()
             .execute("SELECT id, hash_value, invoice_type, full_invoice_number, "
                      "COALESCE(aeat_status, '') FROM invoices WHERE origin_device_id = '' AND "
                      "invoice_type NOT LIKE 'SEED%' AND COALESCE(hash_value, '') != '' ORDER BY "
                      "COALESCE(chain_seq, id)")
             .rows) {
      if (!copy.contains(row[1].get<std::string>())) last = row;
    }
    if (last.is_null()) return;
    const std::string status = last[4].get<std::string>();
    const bool in_flight =
        !value("SELECT 1 FROM aeat_in_flight WHERE invoice_id = ?", {last[0]}).is_null();
    bool replaced = false;
    for (const json& version :
         conn()
             .execute("SELECT hash_value FROM superseded_records WHERE invoice_id = ?", {last[0]})
             .rows) {
      replaced |= version[0].is_string() && !copy.contains(version[0].get<std::string>());
    }
    EXPECT_TRUE(accepted(status) || status.ends_with(":3000") || in_flight || replaced)
        << last[2] << " " << last[3] << " (" << status
        << ") carried back, and nothing the agency holds after it\n"
        << steps_.history();
  }

  // The fingerprints of the own records of the store of `c`, with the versions corrections
  // replaced when `replaced`.
  static std::set<std::string> own_hashes(utils::sqlite::Connection c, bool replaced) {
    std::set<std::string> hashes;
    if (replaced && c.has_table("superseded_records")) {
      for (const json& row : c.execute("SELECT hash_value FROM superseded_records").rows) {
        if (row[0].is_string()) hashes.insert(row[0].get<std::string>());
      }
    }
    for (const Stored& row : stored_in(std::move(c))) {
      if (!row.mirrored && !row.hash.empty()) hashes.insert(row.hash);
    }
    return hashes;
  }

  // What the store holds now, with its replaced versions and the archives its splits emptied it
  // into.
  BeforeRestore held_now() const {
    BeforeRestore now{.rows = stored(), .hashes = own_hashes(conn(), true)};
    const ArchiveTrail trail = follow_archives(db_file(), [&](const std::string& name) {
      return fs::exists(data_dir() / name) ? std::optional(data_dir() / name) : std::nullopt;
    });
    for (const fs::path& archive : trail.found) {
      now.hashes.merge(
          own_hashes(utils::sqlite::Connection::open_read_only(archive.string()), true));
    }
    return now;
  }

  // A confirmed restore of `saved` that named `carried_back`, when the store held `before` and
  // holds `now`, brought back from the live store the records it names as carried back, and
  // those only, each held before; unless it says why it carried none, every record the agency
  // registered that the store held is held still. Returns what it carried back.
  std::set<std::string> check_carried_back(const BeforeRestore& before, const BeforeRestore& now,
                                           const json& carried_back, const Saved& saved) {
    std::set<std::string> said;
    for (const json& record : carried_back.value("records", json::array())) {
      said.insert(record.value("hash_value", ""));
    }
    const std::set<std::string> copy =
        own_hashes(utils::sqlite::Connection::open_read_only(saved.held.string()), true);
    std::set<std::string> carried;
    for (const Stored& row : now.rows) {
      if (row.mirrored || copy.contains(row.hash)) continue;
      carried.insert(row.hash);
      EXPECT_TRUE(before.hashes.contains(row.hash))
          << row.type << " " << row.number << " (" << row.status
          << ") came back though the store never held it";
    }
    EXPECT_EQ(carried, said) << "the restore carried back other records than it names: "
                             << carried_back;
    if (!carried_back.value("withheld", "").empty()) return carried;
    for (const std::string& hash : register_->registered()) {
      if (!before.hashes.contains(hash) || now.hashes.contains(hash)) continue;
      std::string record = hash;
      for (const Stored& row : before.rows) {
        if (row.hash == hash) record = row.type + " " + row.number + " (" + row.status + ")";
      }
      ADD_FAILURE() << record << ", which the agency registered, let go: " << carried_back;
    }
    return carried;
  }

  // After a restore of `saved` that answered `answer`, the store then held `before`: each own
  // record it let go was named in its question, but for one it leaves to a split's archive; a
  // confirmed one carried back what it names (the last of those in the chain checked just after
  // it). What the agency holds that a confirmed restore let go or took back to before its answer
  // is noted, and so is what any restore took back that only a split's archive held: the queue
  // sends it again and stores the agency's duplicate answer.
  std::string restored(const BeforeRestore& before, const json& answer, const Saved& saved) {
    SCOPED_TRACE(steps_.history());
    std::set<std::string> named;
    for (const json& missing : answer.value("missing_records", json::array())) {
      named.insert(missing.value("hash_value", ""));
    }
    const BeforeRestore now = held_now();
    std::set<std::string> kept;
    for (const Stored& row : now.rows) kept.insert(row.hash);
    for (const Stored& row : archived_) kept.insert(row.hash);
    std::set<std::string> live;
    for (const Stored& row : before.rows) {
      EXPECT_FALSE(!row.mirrored && !kept.contains(row.hash) && !named.contains(row.hash))
          << row.type << " " << row.number << " (" << row.status << ") let go unnamed";
      if (!row.mirrored) live.insert(row.number);
    }
    const bool confirmed = answer.value("confirmed", false) == true;
    const json carried_back =
        confirmed ? answer.value("carried_back", json::object()) : json::object();
    const std::string withheld = carried_back.value("withheld", "");
    const std::set<std::string> carried =
        confirmed ? check_carried_back(before, now, carried_back, saved) : std::set<std::string>();
    const std::vector<Stored> reach = with_archived();
    for (const auto& [number, held] : register_->held()) {
      if (!confirmed && live.contains(number)) continue;
      const Stored* invoice = nullptr;
      bool annulment_accepted = false;
      for (const Stored& row : reach) {
        if (row.number != number) continue;
        if (row.type == "ANUL") {
          annulment_accepted |= accepted(row.status) || row.status.ends_with(":3000");
        } else {
          invoice = &row;
        }
      }
      // Another record under the number, from a copy whose chain the live one does not continue or
      // taken before the number was freed and issued again, is none the agency holds: the restore
      // let the agency's go.
      if (invoice == nullptr || invoice->hash != held.hash) {
        if (confirmed) released_.insert(number);
      }
      if (invoice != nullptr &&
          (!accepted(invoice->status) || (held.annulled && !annulment_accepted))) {
        rewound_.insert(number);
      }
    }
    std::string text =
        carried.empty() ? "" : ", " + std::to_string(carried.size()) + " carried back";
    return withheld.empty() ? text : text + ", withheld: " + withheld;
  }

  // A child restores `saved` with the confirmation its description asks for and is killed at a
  // file event; then a start.
  std::string killed_restore(const Saved& saved) {
    const BeforeRestore before = held_now();
    json asked = saved.plain ? describe_database_file(db_file(), saved.file)
                             : backups_->describe_backup(saved.file);
    const std::string confirmation = asked.value("confirmation", "");
    const fs::path work = data_dir() / BACKUP_WORK_FOLDER;
    fs::create_directories(work);
    const int nth = 1 + static_cast<int>(steps_.pick(6));
    const std::vector<qv::testing::KillPoint> points = {
        {"the copy being set down", IN_CREATE, qv::testing::named("restore.pending"), 1},
        {"a file written", IN_CLOSE_WRITE, qv::testing::any_file, nth},
        {"the live store being written", IN_MODIFY, qv::testing::named("invoices.db"), nth},
        {"the restore done", IN_DELETE, qv::testing::named("restore.pending"), 1}};
    const qv::testing::KillPoint& point = points[steps_.pick(points.size())];
    const bool killed = qv::testing::run_until({data_dir(), work}, point, [&] {
      saved.plain ? restore_database_file(db_file(), saved.file, confirmation)
                  : BackupService(backup_options()).restore_backup(saved.file, confirmation);
    });
    const InterruptedRestore start = finish_interrupted_restore(db_file());
    restart();
    std::string text = killed ? " killed at " + point.label + " (" + std::to_string(point.nth) + ")"
                              : std::string(" not killed");
    if (start.outcome == InterruptedRestore::Outcome::finished) text += ", finished by the start";
    EXPECT_NE(start.outcome, InterruptedRestore::Outcome::kept) << start.error;
    std::vector<std::string> was;
    std::vector<std::string> is;
    for (const Stored& row : before.rows) was.push_back(row.hash + row.status);
    for (const Stored& row : stored()) is.push_back(row.hash + row.status);
    if (was != is) {
      check_carried_tail(saved);
      asked["confirmed"] = true;
      text += ", restored" + restored(before, asked, saved);
    }
    return text;
  }

  std::unique_ptr<qv::testing::LocalHub> hub_;
  std::unique_ptr<config::SecureConfig> own_hub_config_;
  hub::DeviceCredentials manager_;
  std::unique_ptr<OtherInstallation> other_;
  std::unique_ptr<BackupService> backups_;
  std::unique_ptr<LedgerService> books_;
  std::vector<Saved> saved_;
  // What the agency holds that a confirmed restore let go, or took back to before its answer.
  std::set<std::string> released_;
  std::set<std::string> rewound_;
  // Every number the store held at a check, whatever a restore let go since.
  std::set<std::string> numbers_seen_;
  // What the splits archived, as each archive holds it.
  std::vector<Stored> archived_;
  // The fingerprints of the own records read accepted since the last restore.
  std::set<std::string> accepted_hashes_;
  std::size_t requests_checked_ = 0;
  qv::testing::SeededSteps steps_;
  std::unique_ptr<Register> register_;
  std::string own_cert_;
  std::shared_ptr<StorageService> shared_;
  std::unique_ptr<InvoiceService> invoices_;
};

TEST_P(RecordStandingSequence, ARecordStandsUnlessTheAgencyRefusedIt) {
  enum Act {
    ISSUE,
    DIFFERENCE,
    CANCEL,
    ANNUL,
    CORRECT,
    RUN,
    TRANSPORT_FAILURE,
    FAULT,
    TWELVE_FAILURES,
    RESEND,
    DELETE,
    DELETE_DURING_SEND,
    OTHER_SQL,
    KILL_INSIDE_ISSUE,
    KILL_INSIDE_DELETE,
    SECOND_PROCESS,
    RESTART,
    OTHER_ISSUES,
    OTHER_RECTIFIES,
    OTHER_ANNULS,
    OTHER_ANSWERED,
    PULL,
    KILL_INSIDE_PULL,
    BACKUP,
    PLAIN_COPY,
    RESTORE,
    KILL_INSIDE_RESTORE,
    RESTORE_DURING_SEND,
    SPLIT,
    KILL_INSIDE_SPLIT,
    RECTIFY_ARCHIVED,
    REGISTERED_THEN_LOST,
    TWO_QUEUES,
    ACTS
  };
  const char* names[] = {"issue",
                         "difference",
                         "cancel",
                         "annul",
                         "correct",
                         "run",
                         "transport failure",
                         "fault",
                         "twelve failures",
                         "resend",
                         "delete",
                         "delete during a send",
                         "other SQL",
                         "kill inside an issue",
                         "kill inside a delete",
                         "second process issues",
                         "restart",
                         "the other installation issues",
                         "the other installation rectifies",
                         "the other installation annuls",
                         "the other installation's queue answers",
                         "pull",
                         "kill inside a pull",
                         "backup",
                         "plain copy",
                         "restore",
                         "kill inside a restore",
                         "restore during a send",
                         "split",
                         "kill inside a split",
                         "rectify archived",
                         "registered then lost",
                         "two queues send at once"};
  const std::vector<int> weights = {12, 10, 8, 9, 6, 14, 4, 3, 2, 8, 6, 4, 3, 3, 3, 3, 2,
                                    6,  6,  3, 3, 8, 3,  4, 2, 4, 3, 2, 5, 3, 5, 6, 4};
  int total = 0;
  for (const int weight : weights) total += weight;
  std::map<int, int> done;
  for (int step = 0; step < 60; ++step) {
    const std::vector<Stored> rows = stored();
    std::size_t draw = steps_.pick(static_cast<std::size_t>(total));
    int act = 0;
    while (act < ACTS - 1 && draw >= static_cast<std::size_t>(weights[act])) {
      draw -= static_cast<std::size_t>(weights[act]);
      ++act;
    }
    const Stored* target =
        pick(rows, [](const Stored& row) { return row.type != "ANUL" && !row.mirrored; });
    std::string label = names[act];
    if (target != nullptr) label += " on " + target->number + " (" + target->status + ")";
    bool ok = false;
    switch (act) {
      case ISSUE:
        ok = issue("A");
        EXPECT_TRUE(ok) << label << "\n" << steps_.history();
        break;
      case DIFFERENCE:
        if (target == nullptr) continue;
        ok = rectify_by_difference(*target);
        break;
      case CANCEL:
        if (target == nullptr) continue;
        ok = invoices_->create_rectificative(target->id, "R1", {})["success"] == true;
        break;
      case ANNUL:
        if (target == nullptr) continue;
        ok = invoices_->annul_invoice(target->id, {})["success"] == true;
        break;
      case CORRECT: {
        const Stored* rejected =
            pick(rows, [](const Stored& row) { return !row.mirrored && refused(row.status); });
        if (rejected == nullptr) continue;
        label = "correct " + rejected->number + " (" + rejected->status + ")";
        ok = invoices_->correct_rejected_invoice(rejected->id, json::object(), {}).ok;
        break;
      }
      case RUN:
        service_->process_pending_invoices();
        ok = true;
        break;
      case TRANSPORT_FAILURE:
        stand_in_->script(
            {{.status = 200, .drop = true},
             {.status = 503, .body = "<html>Busy</html>", .content_type = "text/html"},
             {.status = 200, .body = "no XML", .content_type = "text/plain"}});
        for (int i = 0; i < 3; ++i) service_->process_pending_invoices();
        stand_in_->script({});
        ok = true;
        break;
      case FAULT:
        stand_in_->script({StandInAnswer::fault("fault_4102.xml")});
        service_->process_pending_invoices();
        stand_in_->script({});
        ok = true;
        break;
      case TWELVE_FAILURES:
        for (int i = 0; i < MAX_SEND_ATTEMPTS; ++i) {
          stand_in_->script({{.status = 200, .body = "no XML", .content_type = "text/plain"}});
          service_->process_pending_invoices();
        }
        stand_in_->script({});
        ok = true;
        break;
      case RESEND: {
        const Stored* failed = pick(rows, [](const Stored& row) {
          return !row.mirrored && (row.status.starts_with("Error") || row.status == "Unknown");
        });
        if (failed == nullptr) continue;
        label = "resend " + failed->type + " " + failed->number + " (" + failed->status + ")";
        try {
          ok = shared_->requeue_for_aeat(failed->id);
        } catch (const billing_rule::BillingRefused& refusal) {
          label += std::string(": refused, ") + refusal.what();
        }
        break;
      }
      case DELETE: {
        const Stored* any = pick(rows, [](const Stored&) { return true; });
        if (any == nullptr) continue;
        label = "delete " + any->type + " " + any->number + " (" + any->status + ")";
        try {
          ok = invoices_->delete_invoice(any->id);
        } catch (const std::invalid_argument& refusal) {
          label += std::string(": refused, ") + refusal.what();
        }
        break;
      }
      case DELETE_DURING_SEND: {
        std::string deleted;
        register_->during_send([&](const StandInRecord& record) {
          const json id = value(
              "SELECT id FROM invoices WHERE full_invoice_number = ? AND (invoice_type = 'ANUL') "
              "= ?",
              {record.number, record.annulment ? 1 : 0});
          if (!id.is_number_integer()) return;
          try {
            if (invoices_->delete_invoice(id.get<int64_t>())) deleted += record.number + " ";
          } catch (const std::invalid_argument&) {
          }
        });
        service_->process_pending_invoices();
        register_->during_send({});
        EXPECT_EQ(deleted, "") << "deleted while the agency answered it";
        ok = true;
        break;
      }
      case OTHER_SQL: {
        // Another program rewrites the reference text of a rectificative the agency refused or
        // the queue is to send: its series, or the whole number in the number's place.
        const Stored* rect = pick(rows, [](const Stored& row) {
          return !row.mirrored && row.type.starts_with('R') && !accepted(row.status);
        });
        if (rect == nullptr) continue;
        label = "other SQL on " + rect->number + " (" + rect->status + ")";
        json data = utils::parse_trusted_json(
            value("SELECT invoice_data FROM invoices WHERE id = ?", {rect->id}).get<std::string>());
        if (steps_.pick(2) == 0) {
          const std::string series = data.value("original_invoice_series", "");
          data["original_invoice_series"] = " " + utils::ascii_lower(series) + " ";
        } else {
          const std::string whole = models::Invoice::from_dict(data).original_full_number();
          data["original_invoice_series"] = "";
          data["original_invoice_number"] = " " + utils::ascii_lower(whole) + " ";
          label += ", whole number";
        }
        exec("UPDATE invoices SET invoice_data = ? WHERE id = ?",
             {utils::dump_json(data), rect->id});
        ok = true;
        break;
      }
      case KILL_INSIDE_ISSUE:
        ok = killed_inside({"record file placed", IN_MOVED_TO, qv::testing::any_file},
                           [&] { issue("A"); });
        break;
      case KILL_INSIDE_DELETE: {
        // The head of the invoices' chain, killed once its row is gone and its files are going:
        // the number it frees is issued again.
        const json head = value(
            "SELECT id FROM invoices WHERE origin_device_id = '' ORDER BY chain_seq DESC LIMIT 1");
        const Stored* last = nullptr;
        for (const Stored& row : rows) {
          if (head == row.id) last = &row;
        }
        if (last == nullptr || last->series != "A" || last->status != "pending" ||
            !value("SELECT 1 FROM aeat_in_flight WHERE invoice_id = ?", {last->id}).is_null()) {
          continue;
        }
        label = "kill inside the delete of " + last->number;
        killed_inside({"first file removed", IN_DELETE, qv::testing::any_file},
                      [&] { invoices_->delete_invoice(last->id); });
        models::Invoice again = invoice_test::invoice_for(SPANISH_NIF, "A", {line(12.5)});
        const CreateInvoiceResult issued = invoices_->create_invoice(again, models::SystemInfo{});
        EXPECT_TRUE(issued.success) << label << ": " << issued.message;
        ok = issued.success;
        break;
      }
      case SECOND_PROCESS: {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(issue("A") ? 0 : 1);
        service_->process_pending_invoices();
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label;
        ok = true;
        break;
      }
      case RESTART:
        restart();
        ok = true;
        break;
      case OTHER_ISSUES: {
        label = names[act];
        const double price = static_cast<double>(1000 + steps_.pick(40000)) / 100.0;
        models::Invoice invoice = invoice_test::invoice_for(OTHER_NIF, "B", {line(price)});
        ok = other_->invoices.create_invoice(invoice, models::SystemInfo{}).success;
        EXPECT_TRUE(ok) << label << "\n" << steps_.history();
        break;
      }
      case OTHER_RECTIFIES: {
        const Stored* mirror =
            pick(rows, [](const Stored& row) { return row.mirrored && row.type != "ANUL"; });
        if (mirror == nullptr) continue;
        label = "the other installation rectifies " + mirror->number + " (" + mirror->status + ")";
        ok = other_rectifies(*mirror);
        break;
      }
      case OTHER_ANNULS:
      case OTHER_ANSWERED: {
        std::vector<json> own = other_->own_rows();
        std::erase_if(own, [&](const json& row) {
          return act == OTHER_ANNULS && (row["invoice_type"] == "ANUL" || row["annulled"] == 1);
        });
        if (own.empty()) continue;
        const json& row = own[steps_.pick(own.size())];
        const int64_t id = row["id"].get<int64_t>();
        label = std::string(names[act]) + " on " + row["invoice_type"].get<std::string>() + " " +
                row["full_invoice_number"].get<std::string>() + " (" +
                row["status"].get<std::string>() + ")";
        if (act == OTHER_ANNULS) {
          ok = other_->invoices.annul_invoice(id, {})["success"] == true;
        } else {
          const std::string status =
              steps_.one_of({"Correcto", "AceptadoConErrores:2000", "Incorrecto:1100", "Error"});
          label += " " + status;
          ok = other_->store->update_aeat_status(id, status);
        }
        break;
      }
      case PULL:
        label = "pull" + pull();
        ok = true;
        break;
      case KILL_INSIDE_PULL:
        label = "kill inside a pull:" + killed_pull(1 + static_cast<int>(steps_.pick(8)));
        ok = true;
        break;
      case BACKUP: {
        const json made = backups_->create_backup(false);
        ok = made.value("success", false);
        EXPECT_TRUE(ok) << made;
        if (ok) {
          const fs::path held = root() / ("backup_" + std::to_string(step) + ".db");
          qv::testing::copy_database(db_file(), held);
          saved_.push_back({made["local_path"].get<std::string>(), false, held});
        }
        label = "backup " + std::to_string(saved_.size());
        break;
      }
      case PLAIN_COPY: {
        const fs::path copy = root() / ("copy_" + std::to_string(step) + ".db");
        qv::testing::copy_database(db_file(), copy);
        saved_.push_back({copy, true, copy});
        label = "plain copy " + std::to_string(saved_.size());
        ok = true;
        break;
      }
      case RESTORE: {
        if (saved_.empty()) continue;
        const std::size_t which = steps_.pick(saved_.size());
        label = "restore " + std::to_string(which + 1);
        const BeforeRestore before = held_now();
        const json answer = restore(saved_[which], steps_.pick(4) != 0, label);
        ok = answer.value("success", false);
        label += restored(before, ok ? answer : json::object(), saved_[which]);
        break;
      }
      case KILL_INSIDE_RESTORE: {
        if (saved_.empty()) continue;
        const std::size_t which = steps_.pick(saved_.size());
        label = "kill inside the restore of " + std::to_string(which + 1) + ":" +
                killed_restore(saved_[which]);
        ok = true;
        break;
      }
      case SPLIT:
      case KILL_INSIDE_SPLIT: {
        // Paid up or not: what is owed stops the split too.
        const bool paid = steps_.pick(4) != 0;
        if (paid) pay_what_is_owed();
        label = std::string(paid ? "pay what is owed, " : "") + names[act] +
                split(act == KILL_INSIDE_SPLIT);
        ok = true;
        break;
      }
      case RECTIFY_ARCHIVED: {
        std::vector<const Stored*> roots;
        const std::vector<Stored> rows = with_archived();
        std::set<std::string> live;
        for (const Stored& row : stored()) live.insert(row.hash);
        for (const Stored& row : rows) {
          if (!live.contains(row.hash) && !row.mirrored && row.type != "ANUL" &&
              !row.type.starts_with('R') && !refused(row.status)) {
            roots.push_back(&row);
          }
        }
        if (roots.empty()) continue;
        const Stored& root = *roots[steps_.pick(roots.size())];
        const int64_t cents = steps_.one_of<int64_t>({-root.cents / 2, -root.cents, -100});
        label = "rectify archived" + rectify_archived(root, cents);
        ok = true;
        break;
      }
      case RESTORE_DURING_SEND: {
        if (saved_.empty()) continue;
        const std::size_t which = steps_.pick(saved_.size());
        label = "restore " + std::to_string(which + 1) + " during a send";
        BeforeRestore before;
        json answer;
        register_->during_send([&](const StandInRecord& record) {
          if (!answer.is_null()) return;
          label += " of " + record.number;
          before = held_now();
          answer = restore(saved_[which], true, label);
        });
        service_->process_pending_invoices();
        register_->during_send({});
        if (!answer.is_object()) break;
        ok = answer.value("success", false);
        label += restored(before, ok ? answer : json::object(), saved_[which]);
        break;
      }
      case REGISTERED_THEN_LOST: {
        // The agency registers what the queue sends and the connection breaks before its
        // answer; most often an annulment or a rectificative of the target is issued first.
        const std::size_t first = target == nullptr ? 2 : steps_.pick(3);
        if (first == 0) {
          label += invoices_->annul_invoice(target->id, {})["success"] == true ? ", annulled first"
                                                                               : ", not annulled";
        } else if (first == 1) {
          label += rectify_by_difference(*target) ? ", rectified first" : ", not rectified";
        }
        register_->lose_answers(true);
        service_->process_pending_invoices();
        register_->lose_answers(false);
        ok = true;
        break;
      }
      case TWO_QUEUES:
        label = names[act];
        two_queues();
        ok = true;
        break;
    }
    if (act == RESTORE || act == KILL_INSIDE_RESTORE || act == RESTORE_DURING_SEND) {
      accepted_hashes_.clear();
    }
    steps_.step(label + (ok ? "" : " (refused)"));
    if (ok) ++done[act];
    check_rule(steps_.history());
    if (HasFailure()) break;
  }
  service_->process_pending_invoices();
  check_rule(steps_.history() + "\n  last run");
  // Once the agency answers, every rectificative and annulment the billing rule waits on reaches
  // the agency's answer within a bounded number of cycles: neither a fault nor a lost answer
  // keeps it waiting.
  const auto awaited = [&] {
    std::string left;
    for (const Stored& row : stored()) {
      if (!row.mirrored && (row.type == "ANUL" || row.type.starts_with('R')) &&
          unanswered(row.status)) {
        left += row.type + " " + row.number + " (" + row.status + ") ";
      }
    }
    return left;
  };
  for (int cycle = 0; cycle < 3 && !awaited().empty(); ++cycle) {
    service_->process_pending_invoices();
  }
  EXPECT_EQ(awaited(), "") << steps_.history();
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
  EXPECT_TRUE(invoices_->verify_chain_integrity(SPANISH_NIF)) << steps_.history();
}

INSTANTIATE_TEST_SUITE_P(, RecordStandingSequence,
                         ::testing::Values(1, 7, 42, 112, 115, 137, 142, 154, 178, 179, 182, 184,
                                           212, 228, 253, 263, 271, 276, 294, 296, 2026, 31337));

}  // namespace
}  // namespace qv::services::testing
