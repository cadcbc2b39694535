// An ordinary business over ten days against the real hub program: a head office and two shops
// of one issuer, and a second issuer the head office and a shop also bill for. Each issues
// daily, some try a series another installation owns under another case, width or an invisible
// character, records are corrected, deleted and rectified, a shop's computer is replaced, a shop
// is restored from last week's backup and the hub is restarted on an older copy of its folder.
// After every day: one number per issuer and series across the hub and every installation, every
// chain verifies, no installation is stopped, and every row an installation was told the hub
// took is held there once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hub_server/hub_chain_checks.h"
#include "services/backups/backup_service.h"
#include "services/issuing/invoice_service.h"
#include "support/database_copy.h"
#include "utils/clock.h"
#include "utils/document_reference.h"
#include "utils/sqlite_db.h"

namespace qv::hub {
namespace {

using namespace std::chrono_literals;

constexpr const char* ISSUER = "B44444444";
constexpr const char* OTHER_ISSUER = "B55555555";

utils::sqlite::Connection open_db(const fs::path& db) {
  return utils::sqlite::Connection::open(db.string());
}

class HubBusinessStoryTest : public HubSequenceTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    services::hub_sync::clear_flags();
    // Corrections are records of an environment that sends.
    config::SecureConfig().set("verifactu_mode", "preproduction");
    hub_ = std::make_unique<HubProcess>(root() / "hub");
    office_ = add("office", "manager", "");
    shop1_ = add("shop1-pc1", "store", "S1");
    shop2_ = add("shop2", "store", "S2");
    for (Installation* at : in_use()) ASSERT_TRUE(cycle(at)) << name_of(at);
  }
  std::vector<Installation*> in_use() { return {office_, shop1_, shop2_}; }

  bool cycle(Installation* at) {
    at->sync.apply_flags(json());
    const bool ok = at->sync.run_cycle();
    if (!ok) log_ += "  cycle at " + name_of(at) + ": " + text(at->sync.get_status()["last_error"]) + "\n";
    return ok;
  }
  // Every installation in use syncs twice: what one sent the others pull.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      for (Installation* at : in_use()) cycle(at);
    }
  }

  // One invoice of `issuer` in `series` at `at`; the refusal's message and reason when refused.
  struct Issued {
    bool ok = false;
    std::string message;
    std::string reason;
    std::string number;
  };
  Issued issue(Installation* at, const std::string& series, double price,
               const std::string& issuer = ISSUER) {
    at->sync.apply_flags(json());
    services::InvoiceService issuing(at->store, at->folder / "invoices");
    models::InvoiceFields fields;
    fields.issuer.nif = issuer;
    fields.issuer.name = issuer == std::string(ISSUER) ? "Oficina" : "Otra";
    fields.invoice_series = series;
    fields.recipient =
        models::Recipient(models::RecipientFields{.name = "Cliente", .nif = "12345678Z"});
    fields.items.push_back(models::InvoiceItem(
        {.description = "line", .quantity = 1, .unit_price = price, .vat_rate = 21.0}));
    models::Invoice invoice(fields);
    const auto result = issuing.create_invoice(invoice, models::SystemInfo{});
    Issued out{.ok = result.success, .message = result.message};
    if (result.success) out.number = invoice.invoice_series + "-" + invoice.invoice_number;
    log_ += "  issue " + issuer + " " + series + " at " + name_of(at) + ": " +
            (out.ok ? out.number : "refused: " + out.message) + "\n";
    return out;
  }
  // The first invoice on a computer that took another one's place: the refusal that asks for a
  // sync with the hub first (its predecessor may still deliver) is followed as its words say.
  Issued issue_after_the_sync_asked(Installation* at, const std::string& series, double price) {
    const Issued first = issue(at, series, price);
    if (first.ok || first.message.find("sync with the hub, then issue") == std::string::npos) {
      return first;
    }
    EXPECT_TRUE(cycle(at)) << log_;
    return issue(at, series, price);
  }
  // Issues `count` invoices, each expected to be taken.
  void issue_ok(Installation* at, const std::string& series, int count,
                const std::string& issuer = ISSUER) {
    for (int i = 0; i < count; ++i) {
      const Issued done = issue(at, series, 10.0 + static_cast<double>(++priced_), issuer);
      EXPECT_TRUE(done.ok) << name_of(at) << " " << series << ": " << done.message << "\n" << log_;
    }
  }

  // What an installation stores: invoices, the outbox, the chain's head of `issuer`.
  json footprint(Installation* at) {
    utils::sqlite::Connection db = open_db(at->store->db_path());
    return json::array({db.query_value("SELECT COUNT(*) FROM invoices"),
                        db.query_value("SELECT COUNT(*) FROM sync_outbox"),
                        db.query_value("SELECT COUNT(*) FROM superseded_records"),
                        db.query_value("SELECT MAX(id) FROM invoices")});
  }

  // An issue in a series another installation owns is refused before anything is stored,
  // naming the owner and the act that lets the user go on.
  void expect_series_taken(Installation* at, const std::string& series, const std::string& owner,
                           const std::string& issuer = ISSUER) {
    const json before = footprint(at);
    const Issued done = issue(at, series, 33.0, issuer);
    EXPECT_FALSE(done.ok) << name_of(at) << " issued " << done.number << " in " << series
                          << ", owned by " << owner << "\n"
                          << log_;
    EXPECT_NE(done.message.find(owner), std::string::npos) << done.message;
    EXPECT_NE(done.message.find("issue in a series of your own"), std::string::npos)
        << done.message;
    EXPECT_EQ(footprint(at), before) << name_of(at) << " kept something of a refused issue";
    EXPECT_EQ(at->sync.get_status()["chain_stopped"], "") << name_of(at);
  }

  // The highest own number `at` holds in `series`.
  std::string last_number(Installation* at, const std::string& series) {
    return text(open_db(at->store->db_path())
                    .query_value("SELECT MAX(invoice_number) FROM invoices WHERE "
                                 "origin_device_id = '' AND invoice_series = ?",
                                 {series}));
  }
  // Deletes the own invoice `series`-`number` at `at`; whether it went, its refusal logged.
  bool remove(Installation* at, const std::string& series, const std::string& number) {
    at->sync.apply_flags(json());
    services::InvoiceService issuing(at->store, at->folder / "invoices");
    const json id = own_id(at, series, number);
    std::string refused;
    bool deleted = false;
    try {
      deleted = id.is_number() && issuing.delete_invoice(id.get<int64_t>());
    } catch (const std::exception& error) {
      refused = std::string(": ") + error.what();
    }
    log_ += "  delete " + series + "-" + number + " at " + name_of(at) + ": " +
            (deleted ? "deleted" : "kept") + refused + "\n";
    return deleted;
  }
  json own_id(Installation* at, const std::string& series, const std::string& number) {
    return open_db(at->store->db_path())
        .query_value(
            "SELECT id FROM invoices WHERE origin_device_id = '' AND invoice_series = ? AND "
            "invoice_number = ? AND invoice_type != 'ANUL'",
            {series, number});
  }

  // The breaks of the rule after a day, each named.
  std::string check(const std::string& day) {
    std::string found;
    const fs::path hub_db = hub_->db();
    // Invoices by issuer and folded number, each with the uids that hold it: at the hub (its
    // live records), and at every installation (own rows and mirrors, but a record it took out
    // of its chain after a refusal).
    std::map<std::string, std::set<std::string>> holders;
    std::map<std::string, std::set<std::string>> where;
    const auto held = [&](const std::string& at, const json& rows) {
      for (const json& row : rows) {
        const std::string key =
            text(row[0]) + " " + utils::reference_key(text(row[1]) + "-" + text(row[2]));
        holders[key].insert(text(row[3]));
        where[key].insert(at + ":" + text(row[1]) + "-" + text(row[2]));
      }
    };
    held("hub", open_db(hub_db)
                    .execute("SELECT json_extract(payload, '$.issuer_nif'), json_extract(payload, "
                             "'$.invoice_series'), json_extract(payload, '$.invoice_number'), "
                             "sync_uid FROM records WHERE table_name = 'invoices' AND op = "
                             "'upsert' AND json_extract(payload, '$.invoice_type') != 'ANUL'")
                    .rows);
    for (auto& [name, at] : installations_) {
      held(name, open_db(at->store->db_path())
                     .execute(std::string("SELECT issuer_nif, invoice_series, invoice_number, "
                                          "sync_uid FROM invoices i WHERE invoice_type != "
                                          "'ANUL'") +
                              NOT_WITHDRAWN)
                     .rows);
    }
    for (const auto& [key, uids] : holders) {
      if (uids.size() > 1) {
        std::string at;
        for (const std::string& w : where[key]) at += " " + w;
        found += day + ": " + key + " issued " + std::to_string(uids.size()) + " times:" + at + "\n";
      }
    }
    // Every chain verifies, of each issuer.
    for (auto& [name, at] : installations_) {
      for (const char* issuer : {ISSUER, OTHER_ISSUER}) {
        if (!services::InvoiceService(at->store, at->folder / "invoices")
                 .verify_chain_integrity(issuer)) {
          found += day + ": " + name + ": the chain of " + issuer + " fails its check\n";
        }
      }
    }
    // No installation in use is stopped, and none names a refusal of its own rows.
    for (Installation* at : in_use()) {
      const json status = at->sync.get_status();
      if (status["chain_stopped"] != "") {
        found += day + ": " + name_of(at) + " stopped: " + text(status["chain_stopped"]) + "\n";
      }
      if (!status["refused_records"].empty() && status["refused_records"] != "") {
        found += day + ": " + name_of(at) + " refused records: " + status["refused_records"].dump() +
                 "\n";
      }
    }
    // Every own row the installation in use no longer offers is held at the hub once, as a
    // live record or a removal.
    std::map<std::string, int> at_hub;
    for (const json& row : open_db(hub_db)
                               .execute("SELECT sync_uid FROM records WHERE table_name = "
                                        "'invoices'")
                               .rows) {
      ++at_hub[text(row[0])];
    }
    for (Installation* at : in_use()) {
      for (const json& row :
           open_db(at->store->db_path())
               .execute("SELECT sync_uid, invoice_series || '-' || invoice_number FROM invoices "
                        "WHERE origin_device_id = '' AND sync_uid NOT IN (SELECT sync_uid FROM "
                        "sync_outbox)")
               .rows) {
        const int count = at_hub[text(row[0])];
        if (count != 1) {
          found += day + ": " + name_of(at) + " " + text(row[1]) + " taken, held " +
                   std::to_string(count) + " times at the hub\n";
        }
      }
      const json queued = open_db(at->store->db_path()).query_value("SELECT COUNT(*) FROM sync_outbox");
      if (queued != 0) found += day + ": " + name_of(at) + " still queues " + queued.dump() + "\n";
    }
    // The hub's and every installation's links of the first issuer.
    found += breaks(day + " hub", hub_records(hub_db), false);
    for (auto& [name, at] : installations_) {
      found += breaks(day + " " + name, installation_records(at->store->db_path()), true, false);
    }
    if (!found.empty()) found += "what happened:\n" + log_;
    return found;
  }

  // Shop S1's computer `old` replaced by `name` with the shop's code: the new one registers and
  // syncs; `old` delivers what it has not sent before that (`delivered_first`) or after it, and
  // its last own invoice is then held at the hub once. The new computer; null when it could not
  // register.
  Installation* replace_computer(Installation* old, const std::string& name,
                                 bool delivered_first) {
    const json handed = office_->sync.hand_over(name, "S1");
    EXPECT_TRUE(handed["ok"]) << handed;
    if (!handed["ok"].is_boolean() || !handed["ok"].get<bool>()) return nullptr;
    if (delivered_first) {
      EXPECT_TRUE(cycle(old)) << log_;
    }
    Installation* fresh = add(name, "store", "S1");
    fresh->sync.apply_flags(json());
    if (!fresh->sync.register_now(false, handed["claim_code"])["ok"].is_boolean()) return nullptr;
    log_ += "  shop S1 moves from " + name_of(old) + " to " + name + "\n";
    EXPECT_TRUE(cycle(fresh)) << log_;
    if (!delivered_first) {
      // Retired by now: it delivers what it had not sent and says it issues nothing more.
      EXPECT_FALSE(cycle(old)) << log_;
      EXPECT_EQ(text(old->sync.get_status()["last_error"]).rfind("device_retired", 0), 0u) << log_;
    }
    const json late = open_db(old->store->db_path())
                          .query_value(
                              "SELECT sync_uid FROM invoices WHERE origin_device_id = '' ORDER BY "
                              "COALESCE(chain_seq, id) DESC LIMIT 1");
    EXPECT_EQ(open_db(hub_->db()).query_value("SELECT COUNT(*) FROM records WHERE sync_uid = ?",
                                              {late}),
              1)
        << "the retired computer's last invoice\n"
        << log_;
    EXPECT_TRUE(cycle(fresh)) << log_;
    return fresh;
  }

  // The hub killed and started again on the database `copy` of its folder.
  void restart_hub_on(const fs::path& copy) {
    hub_->stop(SIGKILL);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(hub_->db().string() + suffix);
    fs::copy_file(copy, hub_->db());
    hub_->start();
  }

  services::BackupService backups(Installation* at) {
    return services::BackupService({.db_path = at->store->db_path(),
                                    .password = "backup-password",
                                    .backup_dir = (root() / "backups" / name_of(at)).string()});
  }

  Installation* office_ = nullptr;
  Installation* shop1_ = nullptr;  // the computer shop S1 issues on now
  Installation* shop2_ = nullptr;
  std::string log_;
  int priced_ = 0;
};

TEST_F(HubBusinessStoryTest, TenDaysOfAHeadOfficeAndTwoShopsKeepOneNumberEach) {
  // Day 1 at ten in the morning, Madrid; each later day a day on.
  utils::ScopedFakeClock clock(std::chrono::sys_days(std::chrono::year{2026} / 12 / 21) + 9h);
  const auto day = [&](int d) {
    log_ += "day " + std::to_string(d) + "\n";
    clock.set(std::chrono::sys_days(std::chrono::year{2026} / 12 / 21) + 9h + (d - 1) * 24h);
  };
  std::string backup_of_shop2;

  // Day 1: each opens its series; the second issuer's "A" is the head office's, though the
  // first issuer's "A" is shop 1's.
  day(1);
  issue_ok(office_, "H", 2);
  issue_ok(shop1_, "A", 2);
  issue_ok(shop2_, "B", 2);
  settle();
  issue_ok(office_, "A", 1, OTHER_ISSUER);
  settle();
  ASSERT_EQ(check("day 1"), "");

  // Day 2: series of another installation under another case, width or an invisible character
  // are refused at issue, by name; the second issuer's series are its own.
  day(2);
  const std::string shop1_owner = "store S1";
  for (const std::string series : {"a", "A", "\xEF\xBC\xA1", "A\xE2\x80\x8B"}) {
    expect_series_taken(shop2_, series, shop1_owner);
    expect_series_taken(office_, series, shop1_owner);
  }
  expect_series_taken(shop1_, "h", "the head office");
  expect_series_taken(shop1_, "a", "the head office", OTHER_ISSUER);
  issue_ok(shop1_, "A", 1);
  issue_ok(shop2_, "B", 1);
  issue_ok(shop2_, "C", 1, OTHER_ISSUER);
  settle();
  {
    const json made = backups(shop2_).create_backup(false);
    ASSERT_EQ(made["success"], true) << made;
    backup_of_shop2 = text(made["local_path"]);
  }
  ASSERT_EQ(check("day 2"), "");

  // Day 3: the agency refuses shop 1's A-000003, which is corrected, then an invoice follows and
  // the record is refused and corrected again, all before a sync; the head office credits
  // shop 2's B-000001.
  day(3);
  {
    services::InvoiceService issuing(shop1_->store, shop1_->folder / "invoices");
    const int64_t id = own_id(shop1_, "A", "000003").get<int64_t>();
    shop1_->sync.apply_flags(json());
    shop1_->store->update_aeat_status(id, "Rechazado: 1100");
    services::CorrectionResult corrected = issuing.correct_rejected_invoice(id, json::object(), {});
    EXPECT_TRUE(corrected.ok) << corrected.message;
    issue_ok(shop1_, "A", 1);
    shop1_->sync.apply_flags(json());
    shop1_->store->update_aeat_status(id, "Rechazado: 1100");
    corrected = issuing.correct_rejected_invoice(id, json::object(), {});
    EXPECT_TRUE(corrected.ok) << corrected.message;
    log_ += "  A-000003 corrected twice around A-000004 at shop 1\n";
  }
  {
    json refusal;
    office_->sync.apply_flags(json());
    EXPECT_TRUE(office_->rectify("HR", -5.0, "000001", "B", &refusal)) << refusal;
    log_ += "  the head office credits B-000001: " + refusal.dump() + "\n";
  }
  issue_ok(office_, "H", 1);
  issue_ok(shop2_, "B", 1);
  settle();
  ASSERT_EQ(check("day 3"), "");

  // Day 4: shop 2 deletes an invoice it has not sent and one the hub took, each the head of its
  // chain; the next issue takes the number again, once.
  day(4);
  {
    issue_ok(shop2_, "B", 1);
    EXPECT_TRUE(remove(shop2_, "B", "000005"));  // unsent
    // A delete waits for the hub's answer to the one before it.
    cycle(shop2_);
    EXPECT_TRUE(remove(shop2_, "B", "000004"));  // sent
    settle();
    issue_ok(shop2_, "B", 1);
  }
  // Shop 1 tries to delete A-000001, which a later record follows: it keeps it.
  EXPECT_FALSE(remove(shop1_, "A", "000001"));
  EXPECT_TRUE(own_id(shop1_, "A", "000001").is_number());
  issue_ok(office_, "H", 1);
  settle();
  ASSERT_EQ(check("day 4"), "");

  // Day 5: shop 1 sells on a new computer with the shop's code; the old one, retired with
  // A-000006 not yet sent, delivers it (see the late delivery tests below) and the new computer
  // numbers on after it.
  day(5);
  issue_ok(shop1_, "A", 1);
  settle();
  {
    Installation* old = shop1_;
    issue_ok(old, "A", 1);
    shop1_ = replace_computer(old, "shop1-pc2", /*delivered_first=*/true);
    ASSERT_NE(shop1_, nullptr) << log_;
    const Issued next = issue_after_the_sync_asked(shop1_, "A", 44.0);
    EXPECT_TRUE(next.ok) << next.message;
    EXPECT_EQ(next.number, "A-000007") << log_;
    // The shop's series is still its own on its new computer: the others are refused it.
    settle();
    expect_series_taken(shop2_, "a", shop1_owner);
  }
  settle();
  ASSERT_EQ(check("day 5"), "");

  // Day 6: a copy of the hub's folder is taken in the morning; the day's invoices all sync.
  day(6);
  qv::testing::copy_database(hub_->db(), root() / "hub-copy.db");
  issue_ok(office_, "H", 1);
  issue_ok(shop1_, "A", 2);
  issue_ok(shop2_, "B", 1);
  issue_ok(shop1_, "D", 1, OTHER_ISSUER);
  settle();
  ASSERT_EQ(check("day 6"), "");

  // Day 7: the hub is started on the morning copy of yesterday; each installation sends again
  // what it lacks, and the day's invoices follow.
  day(7);
  restart_hub_on(root() / "hub-copy.db");
  for (Installation* at : in_use()) at->sync.apply_flags(json());
  log_ += "  the hub restarted on the copy of day 6\n";
  settle();
  issue_ok(office_, "H", 1);
  issue_ok(shop1_, "A", 1);
  issue_ok(shop2_, "B", 1);
  settle();
  ASSERT_EQ(check("day 7"), "");

  // Day 8: shop 2 is restored from last week's backup; it takes back from the hub what it
  // issued since and numbers on after it.
  day(8);
  {
    services::BackupService service = backups(shop2_);
    shop2_->sync.apply_flags(json());
    const json done = service.restore_backup(
        backup_of_shop2, text(service.describe_backup(backup_of_shop2)["confirmation"]));
    ASSERT_EQ(done["success"], true) << done;
    log_ += "  shop 2 restored from the backup of day 2\n";
  }
  settle();
  {
    const Issued next = issue(shop2_, "B", 55.0);
    EXPECT_TRUE(next.ok) << next.message << "\n" << log_;
    EXPECT_EQ(next.number, "B-000007") << log_;
  }
  issue_ok(office_, "H", 1);
  settle();
  ASSERT_EQ(check("day 8"), "");

  // Day 9: a cancellation at shop 2, the head office credits shop 1's A-000002, shop 1 corrects
  // a refused record and issues on (acts on invoices the head office credited: HubRefusedActTest).
  day(9);
  {
    shop2_->sync.apply_flags(json());
    EXPECT_TRUE(shop2_->annul("000007"));
    json refusal;
    office_->sync.apply_flags(json());
    EXPECT_TRUE(office_->rectify("HR", -2.0, "000002", "A", &refusal)) << refusal;
    services::InvoiceService issuing(shop1_->store, shop1_->folder / "invoices");
    const int64_t id = own_id(shop1_, "A", "000007").get<int64_t>();
    shop1_->sync.apply_flags(json());
    shop1_->store->update_aeat_status(id, "Rechazado: 1100");
    const services::CorrectionResult corrected =
        issuing.correct_rejected_invoice(id, json::object(), {});
    EXPECT_TRUE(corrected.ok) << corrected.message;
    issue_ok(shop1_, "A", 1);
  }
  settle();
  ASSERT_EQ(check("day 9"), "");

  // Day 10: both shops open a new series on the same morning before either syncs, "Z" and a
  // full-width "ｚ": one is the other at the hub, so the second to send is refused by name and
  // can go on by the act named. Then every installation issues and all is synced.
  day(10);
  issue_ok(shop1_, "Z", 1);
  issue_ok(shop2_, "\xEF\xBD\x9A", 1);
  cycle(shop1_);
  cycle(shop2_);
  {
    // The refusal names the record, its owner and the act that ends it: a series of its own,
    // and the refused invoice deleted here.
    const std::string named = shop2_->sync.get_status()["refused_records"].dump();
    for (const char* part : {"series_taken", "store S1",
                             "issue in a series of your own", "delete"}) {
      EXPECT_NE(named.find(part), std::string::npos) << part << " in " << named;
    }
    EXPECT_EQ(shop2_->sync.get_status()["chain_stopped"], "");
    expect_series_taken(shop2_, "\xEF\xBD\x9A", shop1_owner);
    const bool deleted = remove(shop2_, "\xEF\xBD\x9A", "000001");
    EXPECT_TRUE(deleted) << log_;
    cycle(shop2_);
    EXPECT_EQ(shop2_->sync.get_status()["refused_records"], json::array())
        << "the refusal stays named once its act was taken\n"
        << log_;
  }
  settle();
  issue_ok(office_, "H", 2);
  issue_ok(shop1_, "A", 2);
  issue_ok(shop2_, "B", 2);
  issue_ok(office_, "A", 1, OTHER_ISSUER);
  issue_ok(shop2_, "C", 1, OTHER_ISSUER);
  settle();
  ASSERT_EQ(check("day 10"), "");
}

// A removal or a cancellation of a store's invoice the head office credited, made at the store
// before it pulled that credit: the hub refuses it, and the store keeps its record as the hub
// does, numbering on after it; the control makes the same act on an invoice nobody credited.
class HubRefusedActTest : public HubBusinessStoryTest {
 protected:
  void act_on_own_invoice(bool removal, bool credited);
};

void HubRefusedActTest::act_on_own_invoice(bool removal, bool credited) {
  issue_ok(shop2_, "B", 2);
  const std::string number = last_number(shop2_, "B");
  ASSERT_TRUE(cycle(shop2_));
  ASSERT_TRUE(cycle(office_));
  if (credited) {
    json refusal;
    office_->sync.apply_flags(json());
    EXPECT_TRUE(office_->rectify("HR", -1.0, number, "B", &refusal)) << refusal;
    ASSERT_TRUE(cycle(office_));
  }
  if (removal) {
    remove(shop2_, "B", number);
  } else {
    shop2_->sync.apply_flags(json());
    const json done = services::InvoiceService(shop2_->store, shop2_->folder / "invoices")
                          .annul_invoice(own_id(shop2_, "B", number).get<int64_t>(),
                                         models::SystemInfo{});
    log_ += "  shop 2 annuls B-" + number + ": " + done.dump() + "\n";
  }
  settle();
  const std::string held =
      "SELECT COUNT(*), COALESCE(MAX(annulled), 0) FROM invoices WHERE invoice_series = 'B' AND "
      "invoice_number = ? AND invoice_type != 'ANUL'";
  const json at_hub = open_db(hub_->db())
                          .query_one("SELECT COUNT(*), COALESCE(MAX(json_extract(payload, "
                                     "'$.annulled')), 0) FROM records WHERE table_name = "
                                     "'invoices' AND op = 'upsert' AND json_extract(payload, "
                                     "'$.invoice_series') = 'B' AND json_extract(payload, "
                                     "'$.invoice_number') = ? AND json_extract(payload, "
                                     "'$.invoice_type') != 'ANUL'",
                                     {number});
  EXPECT_EQ(open_db(shop2_->store->db_path()).query_one(held, {number}), at_hub)
      << "B-" << number << " at shop 2 and at the hub\n"
      << log_;
  EXPECT_EQ(open_db(office_->store->db_path()).query_one(held, {number}), at_hub)
      << "B-" << number << " at the head office and at the hub\n"
      << log_;
  const Issued next = issue(shop2_, "B", 61.0);
  EXPECT_TRUE(next.ok) << next.message << "\n" << log_;
  settle();
  EXPECT_EQ(check("after the act"), "");
}

TEST_F(HubRefusedActTest, RemovalOfAnInvoiceNobodyCredited) { act_on_own_invoice(true, false); }
TEST_F(HubRefusedActTest, CancellationOfAnInvoiceNobodyCredited) {
  act_on_own_invoice(false, false);
}
TEST_F(HubRefusedActTest, RemovalOfAnInvoiceTheHeadOfficeCredited) {
  act_on_own_invoice(true, true);
}
TEST_F(HubRefusedActTest, CancellationOfAnInvoiceTheHeadOfficeCredited) {
  act_on_own_invoice(false, true);
}

// A shop cancels its invoice while the head office credits it, the credit synced first. Once the
// agency holds the cancellation (accepted before the shop syncs, or sent, refused by the hub while
// unanswered and accepted after), it is a fact no installation undoes: the hub takes it with the
// invoice's annulled version, naming to the shop the act that makes the books agree, the shop
// names nothing, and the head office names its credit to annul until it annuls it; then nobody
// names anything and every chain verifies. The control: a cancellation the agency has not
// answered is refused and undone at the shop, as the hub keeps the invoice standing.
class HubAcceptedCancellationTest : public HubBusinessStoryTest {
 protected:
  enum class Answer { accepted, accepted_after_a_refusal, none };
  void cancel_credited_invoice(Answer answer);
  // The hub's B-`number` and its cancellation records: {type, annulled} in type order.
  json at_hub(const std::string& number) {
    return open_db(hub_->db())
        .execute(
            "SELECT json_extract(payload, '$.invoice_type'), COALESCE(json_extract(payload, "
            "'$.annulled'), 0) FROM records WHERE table_name = 'invoices' AND op = 'upsert' AND "
            "json_extract(payload, '$.invoice_series') = 'B' AND json_extract(payload, "
            "'$.invoice_number') = ? ORDER BY 1",
            {number})
        .rows;
  }
  json cancellation_id(Installation* at, const std::string& series) {
    return open_db(at->store->db_path())
        .query_value(
            "SELECT id FROM invoices WHERE origin_device_id = '' AND invoice_type = 'ANUL' AND "
            "invoice_series = ?",
            {series});
  }
  bool annul(Installation* at, const std::string& series, const std::string& number) {
    at->sync.apply_flags(json());
    const json done = services::InvoiceService(at->store, at->folder / "invoices")
                          .annul_invoice(own_id(at, series, number).get<int64_t>(),
                                         models::SystemInfo{});
    log_ += "  " + name_of(at) + " annuls " + series + "-" + number + ": " + done.dump() + "\n";
    return done.value("success", false);
  }
};

void HubAcceptedCancellationTest::cancel_credited_invoice(Answer answer) {
  issue_ok(shop2_, "B", 2);
  const std::string number = last_number(shop2_, "B");
  ASSERT_TRUE(cycle(shop2_));
  ASSERT_TRUE(cycle(office_));
  json refusal;
  office_->sync.apply_flags(json());
  ASSERT_TRUE(office_->rectify("HR", -1.0, number, "B", &refusal)) << refusal;
  ASSERT_TRUE(cycle(office_));
  // The agency's acceptance of the invoice queues it before its cancellation.
  ASSERT_TRUE(shop2_->store->update_aeat_status(own_id(shop2_, "B", number).get<int64_t>(),
                                                "Correcto"));
  ASSERT_TRUE(annul(shop2_, "B", number));
  const int64_t cancellation = cancellation_id(shop2_, "B").get<int64_t>();
  if (answer == Answer::accepted_after_a_refusal) {
    // Sent to the agency, which has not answered when the hub refuses it: it stays, named.
    ASSERT_EQ(shop2_->store->mark_in_flight({cancellation}).size(), 1u);
    ASSERT_TRUE(cycle(shop2_));
    EXPECT_EQ(shop2_->sync.get_status()["refused_records"].size(), 2u)
        << shop2_->sync.get_status()["refused_records"];
  }
  if (answer != Answer::none) {
    ASSERT_TRUE(shop2_->store->update_aeat_status(cancellation, "Correcto"));
  }
  ASSERT_TRUE(cycle(shop2_));
  const bool held = answer != Answer::none;
  // The hub's answer names the act that makes the books agree, and who takes it.
  const std::string warned = shop2_->sync.get_status()["warnings"].dump();
  for (const char* part : {"annul_rectificative", "the head office", "annuls HR-000001"}) {
    EXPECT_EQ(warned.find(part) != std::string::npos, held) << part << " in " << warned;
  }
  settle();
  EXPECT_EQ(at_hub(number), held ? json::array({json::array({"ANUL", 0}), json::array({"F1", 1})})
                                 : json::array({json::array({"F1", 0})}))
      << log_;
  const json shop = shop2_->sync.get_status();
  EXPECT_EQ(shop["refused_records"], json::array()) << log_;
  EXPECT_EQ(shop["rectificatives_to_annul"], json::array());
  EXPECT_EQ(shop["chain_stopped"], "");
  EXPECT_EQ(text(shop["last_error"]), "") << log_;
  EXPECT_EQ(cancellation_id(shop2_, "B").is_null(), !held) << log_;
  const json named = office_->sync.get_status()["rectificatives_to_annul"];
  EXPECT_EQ(named, held ? json::array({"annul HR-000001: it rectifies B-" + number +
                                       ", which the agency holds annulled"})
                        : json::array())
      << log_;
  EXPECT_EQ(text(office_->sync.get_status()["last_error"]).find("annul HR-000001") !=
                std::string::npos,
            held);
  if (held) {
    ASSERT_TRUE(annul(office_, "HR", "000001"));
    EXPECT_EQ(office_->sync.get_status()["rectificatives_to_annul"], json::array());
    settle();
  }
  for (Installation* at : in_use()) {
    EXPECT_EQ(at->sync.get_status()["rectificatives_to_annul"], json::array()) << name_of(at);
    EXPECT_EQ(text(at->sync.get_status()["last_error"]), "") << name_of(at) << "\n" << log_;
  }
  EXPECT_TRUE(issue(shop2_, "B", 61.0).ok) << log_;
  settle();
  EXPECT_EQ(check("after the cancellation"), "");
}

TEST_F(HubAcceptedCancellationTest, AcceptedBeforeTheHubJudgesIt) {
  cancel_credited_invoice(Answer::accepted);
}
TEST_F(HubAcceptedCancellationTest, AcceptedAfterTheHubRefusedIt) {
  cancel_credited_invoice(Answer::accepted_after_a_refusal);
}
TEST_F(HubAcceptedCancellationTest, NotAnsweredIsRefusedAndUndone) {
  cancel_credited_invoice(Answer::none);
}

// A retired computer's invoice it had not sent, delivered before its successor issues anything,
// is taken once, and the successor's first invoice follows it: delivered before the successor
// registers (the control), and after it registered and synced, as a shop's old computer is
// switched on once more on the day after.
class HubLateDeliveryTest : public HubBusinessStoryTest {
 protected:
  void late_delivery(bool delivered_first) {
    issue_ok(shop1_, "A", 3);
    ASSERT_TRUE(cycle(shop1_));
    Installation* old = shop1_;
    issue_ok(old, "A", 1);
    Installation* fresh = replace_computer(old, "shop1-pc2", delivered_first);
    ASSERT_NE(fresh, nullptr);
    shop1_ = fresh;
    const Issued next = issue_after_the_sync_asked(fresh, "A", 44.0);
    EXPECT_TRUE(next.ok) << next.message << "\n" << log_;
    EXPECT_EQ(next.number, "A-000005") << log_;
    EXPECT_EQ(open_db(fresh->store->db_path())
                  .query_value("SELECT previous_hash FROM invoices WHERE invoice_number = "
                               "'000005' AND origin_device_id = ''"),
              open_db(old->store->db_path())
                  .query_value("SELECT hash_value FROM invoices WHERE invoice_number = '000004' "
                               "AND origin_device_id = ''"))
        << log_;
    settle();
    EXPECT_EQ(check("after the move"), "");
  }
};

TEST_F(HubLateDeliveryTest, DeliveredBeforeTheSuccessorRegisters) { late_delivery(true); }

TEST_F(HubLateDeliveryTest, DeliveredAfterTheSuccessorSynced) { late_delivery(false); }

// The hub started on a copy of its folder taken before a shop's computer was replaced: the new
// computer, the retired one and the others send again what it lacks, and every number stays
// issued once with every chain whole. A copy from before the move knows the retired computer in
// the shop's place, which stays retired: the new one is refused, named with the act that ends it
// (a manager's hand-over of the shop's code to it), which the head office takes. The control
// restarts it on a copy taken after the move.
class HubOlderCopyTest : public HubBusinessStoryTest {
 protected:
  void restart_on_copy(bool copied_before_move) {
    issue_ok(office_, "H", 1);
    issue_ok(shop1_, "A", 2);
    issue_ok(shop2_, "B", 1);
    settle();
    const fs::path copy = root() / "hub-copy.db";
    if (copied_before_move) qv::testing::copy_database(hub_->db(), copy);
    Installation* old = shop1_;
    shop1_ = replace_computer(old, "shop1-pc2", true);
    ASSERT_NE(shop1_, nullptr);
    // The retired computer, switched on once more, learns it was retired.
    cycle(old);
    ASSERT_NE(text(old->sync.get_status()["retired"]), "") << log_;
    if (!copied_before_move) qv::testing::copy_database(hub_->db(), copy);
    EXPECT_TRUE(issue_after_the_sync_asked(shop1_, "A", 50.0).ok) << log_;
    issue_ok(shop2_, "B", 1);
    settle();
    restart_hub_on(copy);
    log_ += std::string("  the hub restarted on its copy from ") +
            (copied_before_move ? "before" : "after") + " the move\n";
    for (auto& [name, at] : installations_) cycle(at.get());
    settle();
    // The retired computer does not take the shop's place back at a hub that forgot the move.
    EXPECT_NE(text(old->sync.get_status()["retired"]), "") << log_;
    if (copied_before_move) {
      const std::string refused = text(shop1_->sync.get_status()["last_error"]);
      EXPECT_NE(refused.find("ask a manager to hand store code S1 over to device shop1-pc2 and "
                             "register with the claim code it gives"),
                std::string::npos)
          << refused;
      const json handed = office_->sync.hand_over("shop1-pc2", "S1");
      ASSERT_EQ(handed["ok"], true) << handed;
      shop1_->sync.apply_flags(json());
      const json registered = shop1_->sync.register_now(false, text(handed["claim_code"]));
      ASSERT_EQ(registered["ok"], true) << registered;
      log_ += "  the head office hands S1 over to shop1-pc2 again\n";
      settle();
    }
    EXPECT_TRUE(issue_after_the_sync_asked(shop1_, "A", 51.0).ok) << log_;
    issue_ok(office_, "H", 1);
    settle();
    EXPECT_EQ(check("after the restart"), "")
        << text(shop1_->sync.get_status()["last_error"]);
  }
};

TEST_F(HubOlderCopyTest, CopiedAfterTheMove) { restart_on_copy(false); }
TEST_F(HubOlderCopyTest, CopiedBeforeTheMove) { restart_on_copy(true); }

}  // namespace
}  // namespace qv::hub
