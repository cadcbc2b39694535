// The backup file against openssl, python3's cryptography and gzip; backups, retention, the
// restore and its refusals on a real store; the idle clock; the cloud client against a local
// HTTPS stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "models/registro_evento.h"
#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/store/storage_test_support.h"
#include "support/chain_lock_awaited.h"
#include "support/cloud_backup_stand_in.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"
#include "support/store_dump.h"
#include "utils/chain_lock.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_write_gate.h"
#include "utils/unique_fd.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// The password is put between single quotes on shell command lines below, so it must not contain a
// single quote itself.
constexpr const char* PASSWORD = "correct horse 7";

// Writes two lower-case digits per byte, the form in which openssl takes the salt and the nonce on
// its command line.
std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // char may be signed. Without the cast a byte such as 0xf0 would be negative, and the shift
    // would give an index outside DIGITS.
    out += DIGITS[static_cast<unsigned char>(c) >> 4];
    out += DIGITS[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

// Quotes a path for the shell. The paths come from the test's own folder; one with a single quote
// in it would break the command.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Whether another process holds the writes of the database at `db` closed.
bool writes_closed(const fs::path& db) {
  // Opened without O_CREAT, so the probe never creates the gate file. While the file is absent the
  // descriptor is invalid and the answer is false.
  const utils::UniqueFd fd(::open((db.string() + ".writes.lock").c_str(), O_RDONLY | O_CLOEXEC));
  // A shared lock is refused only while another descriptor holds the exclusive one. EWOULDBLOCK
  // keeps that case apart from other failures, and a lock won by the probe goes when fd is closed
  // on return.
  return fd.valid() && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// A restore run by a child process and held at a point of its own.
class HeldRestore {
 public:
  // Held once it has closed the live store's writes: this process keeps a write transaction
  // open on the store, which the restore then waits for.
  HeldRestore(const fs::path& db, const std::function<json()>& restore) {
    // The watch is in place before the child exists, so the opening of the gate file cannot happen
    // unseen. The database's folder must already exist.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(::inotify_add_watch(watch, db.parent_path().c_str(), IN_OPEN | IN_CREATE), 0);
    start(restore, [&] {
      held_.emplace(utils::sqlite::Connection::open(db.string()));
      // The write transaction is open before the child is told to go. Taken later, the restore
      // could get past the point where it is meant to wait.
      held_->begin_immediate();
    });
    // The gate is locked right after its file is opened.
    const std::string gate = db.filename().string() + ".writes.lock";
    // The kernel writes inotify_event records into this buffer, so it needs their alignment for
    // the cast below.
    alignas(struct inotify_event) char buffer[1 << 12];
    for (bool opened = false; !opened && alive();) {
      // Polling the child's pipe as well wakes the loop when the child dies early. With the watch
      // alone, poll would wait forever for an event that cannot come.
      pollfd ready[2] = {{watch, POLLIN, 0}, {alive_[0], POLLIN, 0}};
      if (::poll(ready, 2, -1) <= 0 || !(ready[0].revents & POLLIN)) continue;
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      // One read may return several events of different lengths. Each is a fixed part followed by
      // len bytes of name, and at moves on by both.
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // Events on the folder itself have no name and a len of 0, so the length is checked before
        // the name is read.
        opened = opened || (event->len > 0 && gate == event->name);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    ::close(watch);
    // An opened gate is not yet a locked one, so this polls until the lock is really held or the
    // child has ended.
    while (!writes_closed(db) && alive()) {
    }
  }
  // Held once `reached` holds: this process takes `hold` before the restore starts.
  HeldRestore(const std::function<json()>& restore, const std::function<void()>& hold,
              const std::function<bool()>& reached) {
    // The hold is taken inside start, after the fork and before the child goes on. The child
    // therefore always meets it.
    start(restore, hold);
    while (!reached() && alive()) {
    }
  }
  // Reaps the child unless kill_at or wait already did, in which case child_ is 0. held_ is still
  // open while this waits, so a test must end the held write before the object goes out of scope.
  ~HeldRestore() {
    if (child_ > 0) wait();
  }
  HeldRestore(const HeldRestore&) = delete;
  HeldRestore& operator=(const HeldRestore&) = delete;

  // The write transaction the restore waits for; ending it lets the restore go on.
  utils::sqlite::Connection& held() { return *held_; }
  // Kills the child at `point`, as KillAtPoint::wait.
  bool kill_at(qv::testing::KillAtPoint& point) {
    // exchange hands the pid over and leaves 0 behind, so the destructor does not wait for a
    // process that has already been reaped.
    const bool killed = point.wait(std::exchange(child_, 0), alive_[0]);
    ::close(alive_[0]);
    return killed;
  }
  // The child's exit status, once it ended (1: its restore did not succeed).
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(child_, 0), &status, 0);
    ::close(alive_[0]);
    // A child that died from a signal has no exit status and gives -1, which differs from both 0
    // (restored) and 1 (refused).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool alive() const {
    // The child never writes to this pipe; it only keeps the write end open. poll returns 0 while
    // that end is open and 1 with a hangup once the child has ended, and the timeout of 0 makes
    // this a mere look.
    pollfd hangup{alive_[0], POLLIN, 0};
    return ::poll(&hangup, 1, 0) == 0;
  }
  // Forks the child that runs `restore` once this process took `hold`.
  void start(const std::function<json()>& restore, const std::function<void()>& hold) {
    // go tells the child to begin. alive_ tells this process, by hanging up, that the child has
    // ended.
    int go[2];
    EXPECT_EQ(::pipe(go), 0);
    EXPECT_EQ(::pipe(alive_), 0);
    // The fork comes before hold() runs, so the child inherits neither the SQLite connection nor
    // the lock taken there. It has to compete for them as a separate program would.
    child_ = ::fork();
    if (child_ == 0) {
      ::close(go[1]);
      ::close(alive_[0]);
      // The child blocks here until the parent has its hold. It leaves through _exit, which runs
      // neither the test's tear-down nor gtest's report a second time.
      char byte;
      (void)!::read(go[0], &byte, 1);
      ::_exit(restore()["success"] == true ? 0 : 1);
    }
    ::close(go[0]);
    ::close(alive_[1]);
    // The order matters: first the hold, then the byte that lets the child start.
    hold();
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
  }

  // 0 means that there is no child left to reap.
  pid_t child_ = 0;
  // Only the read end stays open in this process. Had the parent kept the write end too, the
  // child's death would never show as a hangup.
  int alive_[2] = {-1, -1};
  std::optional<utils::sqlite::Connection> held_;
};

class BackupTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Each test starts with three chained invoices. The counts below build on them: one more issue
    // makes 4, a restore of the first backup returns to 3.
    for (int i = 1; i <= 3; ++i) issue(i);
  }

  // One more chained record of the issuer, numbered `n`.
  void issue(int n, const std::string& issuer = "B12345678") {
    testing::InvoiceCase shape;
    shape.number = std::to_string(n);
    shape.issuer_nif = issuer;
    // The hash is derived from the issuer and the number, so it is repeatable and two different
    // records never share one.
    append(shape, utils::sha256_hex(issuer + std::to_string(n)).substr(0, 64));
  }

  BackupOptions options(std::string password = PASSWORD) {
    return {.db_path = db_file(),
            .password = std::move(password),
            .backup_dir = (root() / "backups").string(),
            .steady_now = [this] { return now_; }};
  }

  // The content of a database, in an order of its own: a backup's copy is compacted, which
  // lists the schema's tables, indexes and triggers in another order.
  std::string dump(const fs::path& db) { return qv::testing::store_dump(db, true); }

  int64_t invoice_count() { return value("SELECT COUNT(*) FROM invoices").get<int64_t>(); }

  fs::path data_dir() const { return fs::path(db_file()).parent_path(); }

  // A file of the data folder, readable by its owner only, as the program writes them.
  void write_data_file(const std::string& name, const std::string& bytes) {
    fs::create_directories((data_dir() / name).parent_path());
    write_file(data_dir() / name, bytes);
    fs::permissions(data_dir() / name, fs::perms::owner_read | fs::perms::owner_write);
  }

  // What killed or refused work may have left: anything in the work folder but its lock, a
  // temporary beside the database or in the backup folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      const std::string name = entry.path().filename().string();
      // Hidden names in the data folder are temporaries; the work folder itself starts with a dot
      // too and is the exception.
      if (name.starts_with(".") && name != BACKUP_WORK_FOLDER) found.push_back(name);
    }
    if (fs::exists(data_dir() / BACKUP_WORK_FOLDER)) {
      for (const auto& entry : fs::directory_iterator(data_dir() / BACKUP_WORK_FOLDER)) {
        if (entry.path().filename() != ".lock") found.push_back(entry.path().string());
      }
    }
    // The iterator throws when the folder is absent, so a test makes a backup, or the folder
    // itself, before it calls this.
    for (const auto& entry : fs::directory_iterator(root() / "backups")) {
      const std::string name = entry.path().filename().string();
      // A finished backup ends in .qvb and does not start with a dot. Anything else found here
      // counts as left behind.
      if (!name.ends_with(".qvb") || name.starts_with(".")) found.push_back(name);
    }
    return found;
  }

  // The confirmation a first restore of `file` over the live store answers, sent back.
  std::string confirmation(const fs::path& file) {
    // The answer is empty when the file cannot be described or when nothing needs confirming.
    // Passed on to a restore, it then confirms nothing.
    return BackupService(options()).describe_backup(file).value("confirmation", "");
  }

  // Begins at the clock's zero point and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(BackupTest, OurFileDecryptsWithOpensslAndPython) {
  write_data_file("invoices/local_xml/Factura_B1.xml", "<signed record/>");
  // The length is given because the bytes contain a zero, which would otherwise end the string:
  // four bytes and then "key" make 7.
  write_data_file("keys/own_B12345678.p12", std::string("\x30\x82\x00\x01key", 7));
  BackupService service(options());
  const std::string before = dump(db_file());
  const json made = service.create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();
  const fs::path file = made["local_path"].get<std::string>();
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string bytes = read_file(file);
  // 48 bytes is the least around the payload: 4 of version, 16 of salt, 12 of nonce at the front
  // and 16 of GCM tag at the end.
  ASSERT_GT(bytes.size(), 48u);
  // The version is a little-endian 32-bit number, here 2, the format with named members.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
  const std::string salt = bytes.substr(4, 16), nonce = bytes.substr(20, 12);
  // The payload starts at 32 = 4 + 16 + 12. Taking size - 48 bytes from there leaves out the tag,
  // which plain CTR decryption knows nothing about.
  write_file(root() / "ct.bin", bytes.substr(32, bytes.size() - 48));

  const auto kdf =
      run_command("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" +
                  std::string(BACKUP_KDF_PREFIX) + PASSWORD + "' -kdfopt hexsalt:" + hex(salt) +
                  " -kdfopt iter:100000 PBKDF2 | tr -d ':\\n'");
  ASSERT_EQ(kdf.status, 0);
  const std::string key = kdf.output;
  // openssl prints the key as hex with colons, which tr removes: 32 bytes make 64 digits. A
  // shorter text would mean that the derivation printed something else.
  ASSERT_EQ(key.size(), 64u);
  // GCM's keystream is CTR from the nonce's counter block 2: the payload is one gzip member.
  ASSERT_EQ(
      run_command("openssl enc -d -aes-256-ctr -K " + key + " -iv " + hex(nonce) + "00000002 -in " +
                  quoted(root() / "ct.bin") + " -out " + quoted(root() / "p.gz") + " && zcat " +
                  quoted(root() / "p.gz") + " > /dev/null")
          .status,
      0);

  // The members read as the format module describes them.
  write_file(root() / "check.py", R"(import sys, gzip, os, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = open(sys.argv[1], 'rb').read()
if len(sys.argv) > 4:
    i = int(sys.argv[4]); data = data[:i] + bytes([data[i] ^ 1]) + data[i + 1:]
try:
    body = gzip.decompress(AESGCM(bytes.fromhex(sys.argv[2])).decrypt(data[20:32], data[32:], None))
except Exception as e:
    print(type(e).__name__); sys.exit(0)
at = 0
while True:
    (n,) = struct.unpack_from('<I', body, at); at += 4
    if n == 0: break
    name = body[at:at + n].decode(); at += n
    (size,) = struct.unpack_from('<Q', body, at); at += 8
    out = os.path.join(sys.argv[3], name)
    os.makedirs(os.path.dirname(out) or '.', exist_ok=True)
    open(out, 'wb').write(body[at:at + size]); at += size
    print(name)
print('end', at == len(body))
)");
  const fs::path out = root() / "py_out";
  const std::string check = "/usr/bin/python3 " + quoted(root() / "check.py") + " " + quoted(file) +
                            " " + key + " " + quoted(out);
  // The database must come first and the zero length must end the file: "end True" says that the
  // reader stopped exactly at the last byte.
  EXPECT_EQ(run_command(check).output,
            "invoices.db\ninvoices/local_xml/Factura_B1.xml\nkeys/own_B12345678.p12\nend True\n");
  // The contents are compared, not the files, since the copy in the backup is compacted and its
  // bytes differ from the live file.
  EXPECT_EQ(dump(out / "invoices.db"), before);
  EXPECT_EQ(read_file(out / "invoices/local_xml/Factura_B1.xml"), "<signed record/>");
  EXPECT_EQ(read_file(out / "keys/own_B12345678.p12"), std::string("\x30\x82\x00\x01key", 7));
  // The extra argument makes the script flip one bit of the file's last byte, which lies in the
  // tag. Python then reports InvalidTag, so the file is authenticated and not merely encrypted.
  EXPECT_EQ(run_command(check + " " + std::to_string(bytes.size() - 1)).output, "InvalidTag\n");

  // Two files of the same bytes differ; the in-memory form round-trips, empty bytes included.
  EXPECT_NE(service.encrypt_backup("abc"), service.encrypt_backup("abc"));
  EXPECT_EQ(service.decrypt_backup(service.encrypt_backup("")), "");
  EXPECT_EQ(service.decrypt_backup(service.encrypt_backup(bytes)), bytes);
  // For a complete backup file the in-memory form returns the database alone, without the record
  // files and keys that follow it.
  EXPECT_EQ(service.decrypt_backup(bytes), read_file(out / "invoices.db"));
}

TEST_F(BackupTest, AFileWrittenByPythonRestores) {
  const std::string before = dump(db_file());
  // The copy is taken before the fourth invoice, so the file to restore holds 3 invoices and the
  // live store 4.
  qv::testing::copy_database(db_file(), root() / "source.db");
  issue(4);
  write_file(root() / "make.py", R"(import sys, gzip, os, hashlib, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
salt, nonce = os.urandom(16), os.urandom(12)
key = hashlib.pbkdf2_hmac('sha256', (sys.argv[3]).encode(), salt, 100000, 32)
body = gzip.compress(open(sys.argv[1], 'rb').read(), 9)
open(sys.argv[2], 'wb').write(struct.pack('<I', 1) + salt + nonce + AESGCM(key).encrypt(nonce, body, None))
)");
  ASSERT_EQ(run_command("/usr/bin/python3 " + quoted(root() / "make.py") + " " +
                        quoted(root() / "source.db") + " " + quoted(root() / "py.qvb") + " '" +
                        std::string(BACKUP_KDF_PREFIX) + PASSWORD + "'")
                .status,
            0);
  BackupService service(options());
  // The live store has one invoice more than the backup, so the restore needs the confirmation
  // that describe_backup gives for this very file.
  const json restored = service.restore_backup(root() / "py.qvb", confirmation(root() / "py.qvb"));
  ASSERT_EQ(restored["success"], true) << restored.dump();
  EXPECT_EQ(restored["backup"]["invoice_count"], 3);
  EXPECT_EQ(restored["live"]["invoice_count"], 4);
  // The script writes version 1, whose payload is the bare database. There are no members to
  // place, hence 0.
  EXPECT_EQ(restored["files_restored"], 0);
  EXPECT_EQ(invoice_count(), 3);
  EXPECT_TRUE(store().verify_hash_chain());
  // The safety copy holds the database the restore replaced.
  utils::sqlite::Connection safety =
      utils::sqlite::Connection::open_read_only(db_file() + ".pre_restore");
  // 4 is the count before the restore: the replaced database is kept with the invoice that the
  // backup did not have.
  EXPECT_EQ(safety.query_value("SELECT COUNT(*) FROM invoices"), 4);
  (void)before;
}

TEST_F(BackupTest, ANewMachineGetsTheRecordFilesAndKeysBack) {
  const std::string key_bytes("\x30\x82\x05\x00secret", 10);
  write_data_file("invoices/local_xml/Factura_B1.xml", "<alta 1/>");
  write_data_file("invoices/aeat_xml/Anulacion_B2.xml", "<anulacion 2/>");
  write_data_file("keys/own_B12345678.p12", key_bytes);
  // Files being written, staged or of other folders stay out.
  write_data_file("invoices/local_xml/.Factura_B9.xml.AbC123", "half");
  write_data_file("invoices/local_xml/staging/Factura_B8.xml", "staged");
  write_data_file("invoices/Factura_B1.pdf", "pdf");
  const std::string before = dump(db_file());
  const json made = BackupService(options()).create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();

  // Another machine: an empty data folder.
  const fs::path other = root() / "other" / "invoices.db";
  fs::create_directories(other.parent_path());
  BackupOptions fresh = options();
  fresh.db_path = other.string();
  // No confirmation is passed. An empty data folder has nothing to lose, so the restore goes ahead
  // at once.
  const json restored = BackupService(fresh).restore_backup(made["local_path"].get<std::string>());
  ASSERT_EQ(restored["success"], true) << restored.dump();
  // Two record files and one key. The hidden, the staged and the PDF file written above never
  // entered the backup.
  EXPECT_EQ(restored["files_restored"], 3);
  EXPECT_EQ(
      restored["live"],
      (json{{"invoice_count", 0}, {"last_invoice_date", nullptr}, {"chain_heads", json::array()}}));
  EXPECT_EQ(restored["keys_restored"], json::array({"keys/own_B12345678.p12"}));
  EXPECT_EQ(dump(other), before);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"invoices/local_xml/Factura_B1.xml", "<alta 1/>"},
      {"invoices/aeat_xml/Anulacion_B2.xml", "<anulacion 2/>"},
      {"keys/own_B12345678.p12", key_bytes}};
  for (const auto& [name, bytes] : expected) {
    const fs::path file = other.parent_path() / name;
    EXPECT_EQ(read_file(file), bytes) << name;
    // Files come back readable and writable by their owner only, whatever the umask of the machine
    // that restores them.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  for (const char* absent : {"invoices/local_xml/.Factura_B9.xml.AbC123",
                             "invoices/local_xml/staging", "invoices/Factura_B1.pdf"}) {
    EXPECT_FALSE(fs::exists(other.parent_path() / absent)) << absent;
  }

  // At home a record file and a key that differ are named in the question, and kept aside
  // once it is confirmed; a file that matches is left alone.
  write_data_file("invoices/local_xml/Factura_B1.xml", "<changed/>");
  write_data_file("keys/own_B12345678.p12", "a newer key");
  const fs::path file = made["local_path"].get<std::string>();
  BackupService service(options());
  const json asked = service.restore_backup(file);
  EXPECT_EQ(asked["success"], false) << asked.dump();
  EXPECT_EQ(asked["needs_confirmation"], true);
  EXPECT_EQ(asked["differences"], json::array());
  // Only files that exist here with other contents are listed. The cancellation file still matches
  // the backup, so it is not named.
  EXPECT_EQ(asked["files_aside"],
            json::array({"invoices/local_xml/Factura_B1.xml", "keys/own_B12345678.p12"}));
  EXPECT_EQ(asked["files_aside_count"], 2);
  EXPECT_EQ(read_file(data_dir() / "keys/own_B12345678.p12"), "a newer key");
  // Describing and refusing give the same token for the same state, so a caller may use the one it
  // got from either.
  EXPECT_EQ(service.describe_backup(file)["confirmation"], asked["confirmation"]);
  // A file set aside that changes since asks again.
  write_data_file("keys/own_B12345678.p12", "the newest key");
  // The token stands for the state that was shown, the key's contents included. The key changed
  // since, so the old token no longer confirms anything and a new question comes back.
  const json again = service.restore_backup(file, asked["confirmation"].get<std::string>());
  EXPECT_EQ(again["needs_confirmation"], true) << again.dump();
  const json at_home = service.restore_backup(file, again["confirmation"].get<std::string>());
  ASSERT_EQ(at_home["success"], true) << at_home.dump();
  // 2 and not 3: the file that already matches is left alone and not counted.
  EXPECT_EQ(at_home["files_restored"], 2);
  EXPECT_EQ(read_file(data_dir() / "invoices/local_xml/Factura_B1.xml"), "<alta 1/>");
  EXPECT_EQ(read_file(data_dir() / "invoices/local_xml/Factura_B1.xml.pre_restore"), "<changed/>");
  EXPECT_EQ(read_file(data_dir() / "keys/own_B12345678.p12"), key_bytes);
  // What is kept aside is the key as it was when the restore ran, not the one of the first
  // question.
  EXPECT_EQ(read_file(data_dir() / "keys/own_B12345678.p12.pre_restore"), "the newest key");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// A restore whose files cannot all be put in place takes back those it placed and drops its
// mark: the data folder stays as it was and nothing is finished later over it. Once the cause
// is gone the same backup restores.
TEST_F(BackupTest, ARestoreWhoseFilesCannotAllBePlacedTakesThemBack) {
  write_data_file("invoices/local_xml/Factura_B1.xml", "<backup 1/>");
  write_data_file("invoices/local_xml/Factura_B2.xml", "<backup 2/>");
  write_data_file("keys/own_B12345678.p12", "key");
  BackupService service(options());
  const json made = service.create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();
  // Since then one record file changed, one went, and a file stands where the keys' folder was.
  write_data_file("invoices/local_xml/Factura_B1.xml", "<live 1/>");
  fs::remove(data_dir() / "invoices/local_xml/Factura_B2.xml");
  fs::remove_all(data_dir() / "keys");
  // A plain file named keys stops the restore from creating the folder of that name, so the key
  // cannot be placed while the record files can.
  write_file(data_dir() / "keys", "not a folder");
  const auto files = [&] {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
      const std::string name = fs::relative(entry.path(), data_dir()).string();
      // The prefix leaves out the database, its companions and any safety copy. The database is
      // compared separately through dump.
      if (entry.is_regular_file() && !name.starts_with("invoices.db") &&
          !name.starts_with(BACKUP_WORK_FOLDER)) {
        found[name] = read_file(entry.path());
      }
    }
    return found;
  };
  const std::map<std::string, std::string> before = files();
  const std::string live = dump(db_file());

  // The record file that differs is asked for first.
  const fs::path file = made["local_path"].get<std::string>();
  EXPECT_EQ(service.restore_backup(file)["files_aside"],
            json::array({"invoices/local_xml/Factura_B1.xml"}));
  const json refused = service.restore_backup(file, confirmation(file));
  EXPECT_EQ(refused["success"], false) << refused.dump();
  // The reason is given in files_error, so the caller can tell a placement that failed from a
  // backup that was refused.
  EXPECT_FALSE(refused.value("files_error", "").empty()) << refused.dump();
  EXPECT_EQ(files(), before);
  EXPECT_EQ(dump(db_file()), live);
  // With the mark dropped, a later start has nothing to finish. Left in place, it would replace
  // the store after the user was told that the restore had failed.
  EXPECT_FALSE(service.restore_pending());
  EXPECT_EQ(leftovers(), std::vector<std::string>());

  fs::remove(data_dir() / "keys");
  const json restored = service.restore_backup(file, confirmation(file));
  ASSERT_EQ(restored["success"], true) << restored.dump();
  // The changed file, the missing file and the key: none of the three matched the backup.
  EXPECT_EQ(restored["files_restored"], 3);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"invoices/local_xml/Factura_B1.xml", "<backup 1/>"},
      {"invoices/local_xml/Factura_B1.xml.pre_restore", "<live 1/>"},
      {"invoices/local_xml/Factura_B2.xml", "<backup 2/>"},
      {"keys/own_B12345678.p12", "key"}};
  // The complete map is compared, so a stray file would fail this as well. Only the file that was
  // replaced has a .pre_restore beside it.
  EXPECT_EQ(files(), (std::map<std::string, std::string>(expected.begin(), expected.end())));
}

// The backups of stores whose deleted rows left pages of zeros behind (SQLite's secure delete)
// restore: the database goes into the backup compacted.
TEST_F(BackupTest, BackupsOfStoresWithDeletedRowsRestore) {
  constexpr int ROWS = 24000;  // of about 1 kB each
  const struct {
    const char* name;
    const char* origin;  // the device the rows came from
  } cases[] = {{"rows deleted", ""}, {"a head office that left the hub with purge", "dev-branch"}};
  for (const auto& c : cases) {
    {
      utils::sqlite::Connection writer = conn();
      // With secure_delete SQLite overwrites deleted content with zeros, and without a VACUUM the
      // file keeps its size.
      writer.execute("PRAGMA secure_delete = ON");
      // 500 random bytes in hex give 1000 characters per row, so 24000 rows put about 24 MB into
      // the file.
      writer.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO recurring_spendings (name, schedule_type, next_generation_date, "
          "template_data, origin_device_id) "
          "SELECT 'r' || i, 'monthly', '2026-01-01', hex(randomblob(500)), ? FROM n",
          {ROWS, std::string(c.origin)});
      writer.commit();
      if (*c.origin == '\0') {
        writer.execute("DELETE FROM recurring_spendings");
        writer.commit();
      }
    }
    // The rows with an origin device are removed by the store's own purge; the other case deleted
    // its rows directly above.
    if (*c.origin != '\0') store().purge_mirrored_rows();
    ASSERT_EQ(value("SELECT COUNT(*) FROM recurring_spendings"), 0) << c.name;
    const uintmax_t live_size = fs::file_size(db_file());
    // The table is empty, yet the file is still above 24 MB. This makes sure that the test really
    // has the pages it is about.
    ASSERT_GT(live_size, uintmax_t{ROWS} * 1000) << c.name;

    const json made = BackupService(options()).create_backup(false);
    ASSERT_EQ(made["success"], true) << c.name << made.dump();
    // The origin is part of the folder's name, so each case restores into an empty folder of its
    // own.
    const fs::path fresh_db = root() / (std::string("fresh_") + c.origin) / "invoices.db";
    fs::create_directories(fresh_db.parent_path());
    BackupOptions fresh = options();
    fresh.db_path = fresh_db.string();
    const json restored =
        BackupService(fresh).restore_backup(made["local_path"].get<std::string>());
    ASSERT_EQ(restored["success"], true) << c.name << restored.dump();
    // A result below a tenth of the live file shows that the backup carried a compacted copy and
    // not the freed pages.
    EXPECT_LT(fs::file_size(fresh_db), live_size / 10) << c.name;
    EXPECT_EQ(dump(fresh_db), dump(db_file())) << c.name;
    // Over the live store too.
    EXPECT_EQ(
        BackupService(options()).restore_backup(made["local_path"].get<std::string>())["success"],
        true)
        << c.name;
    EXPECT_EQ(invoice_count(), 3) << c.name;
  }
}

TEST_F(BackupTest, MembersOutsideTheirFoldersAreRefused) {
  qv::testing::copy_database(db_file(), root() / "source.db");
  write_file(root() / "make.py", R"(import sys, gzip, os, hashlib, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
salt, nonce = os.urandom(16), os.urandom(12)
key = hashlib.pbkdf2_hmac('sha256', sys.argv[3].encode(), salt, 100000, 32)
def member(name, data):
    return struct.pack('<I', len(name)) + name.encode() + struct.pack('<Q', len(data)) + data
db = open(sys.argv[1], 'rb').read()
body = b''
for name in sys.argv[4].split(','):
    if name == 'END': body += struct.pack('<I', 0)
    elif name == 'DB': body += member('invoices.db', db)
    else: body += member(name, b'x')
open(sys.argv[2], 'wb').write(struct.pack('<I', 2) + salt + nonce + AESGCM(key).encrypt(nonce, gzip.compress(body), None))
)");
  const std::string live = dump(db_file());
  BackupService service(options());
  // Builds a backup from a list of member names: DB is the real database, END the closing zero
  // length, and any other name a member with the single byte x. It is encrypted with the right
  // password, so a refusal can only come from the list.
  const auto make = [&](const std::string& members) {
    const fs::path out = root() / "crafted.qvb";
    EXPECT_EQ(run_command("/usr/bin/python3 " + quoted(root() / "make.py") + " " +
                          quoted(root() / "source.db") + " " + quoted(out) + " '" +
                          std::string(BACKUP_KDF_PREFIX) + PASSWORD + "' '" + members + "'")
                  .status,
              0);
    return out;
  };
  // An accepted list comes first. It shows that the script writes a valid format, without which
  // the refusals below would prove nothing.
  ASSERT_EQ(service.restore_backup(make("DB,keys/own_a.p12,END"))["success"], true);
  const std::string good = dump(db_file());
  // The first five names leave the permitted folders or are no permitted file; the others break
  // the order: a second database, a key before the database, no database at all, no end mark, and
  // data after the end.
  const std::vector<std::string> refused = {"DB,../outside.xml,END",
                                            "DB,invoices/local_xml/../../outside.xml,END",
                                            "DB,keys/sub/own_b.p12,END",
                                            "DB,settings.json,END",
                                            "DB,keys/..,END",
                                            "DB,DB,END",
                                            "keys/own_c.p12,DB,END",
                                            "END",
                                            "DB,keys/own_d.p12",
                                            "DB,END,keys/own_e.p12"};
  for (const std::string& members : refused) {
    const json answer = service.restore_backup(make(members));
    EXPECT_EQ(answer["success"], false) << members;
    EXPECT_EQ(dump(db_file()), good) << members;
  }
  // The data folder is root()/store, so "../outside.xml" would land in root() itself. Keys from
  // broken lists are looked for too, since their names alone would have been acceptable.
  for (const char* absent :
       {"outside.xml", "store/outside.xml", "store/settings.json", "store/keys/sub",
        "store/keys/own_c.p12", "store/keys/own_d.p12", "store/keys/own_e.p12"}) {
    EXPECT_FALSE(fs::exists(root() / absent)) << absent;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>());
  (void)live;
}

TEST_F(BackupTest, TheAnswersSayWhatTheBackupHoldsBesideTheLiveStore) {
  // A correctly encrypted backup of an empty store.
  const fs::path empty = root() / "empty" / "invoices.db";
  fs::create_directories(empty.parent_path());
  { const StorageService created(empty.string()); }
  BackupOptions of_empty = options();
  of_empty.db_path = empty.string();
  const json made = BackupService(of_empty).create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();
  const json nothing = {
      {"invoice_count", 0}, {"last_invoice_date", nullptr}, {"chain_heads", json::array()}};
  EXPECT_EQ(made["backup"], nothing);

  BackupService service(options());
  const json head =
      row("SELECT issuer_nif, issuer_name, environment, full_invoice_number, issue_date, "
          "generation_timestamp, hash_value FROM invoices ORDER BY chain_seq DESC LIMIT 1");
  // The single head is the last record of the chain, with the fields that let a user recognise it.
  const json three = {{"invoice_count", 3},
                      {"last_invoice_date", value("SELECT MAX(issue_date) FROM invoices")},
                      {"chain_heads", {head}}};
  ASSERT_TRUE(three["last_invoice_date"].is_string());
  const json described = service.describe_backup(made["local_path"].get<std::string>());
  EXPECT_EQ(described["success"], true);
  EXPECT_EQ(described["backup"], nothing);
  EXPECT_EQ(described["live"], three);
  // All three live invoices are absent from the empty backup.
  EXPECT_EQ(described["missing_count"], 3);
  EXPECT_EQ(described["needs_confirmation"], true);
  EXPECT_EQ(invoice_count(), 3);
  const json ours = service.create_backup(false);
  EXPECT_EQ(ours["backup"], three);
  EXPECT_EQ(ours["live"], three);
  // A backup of the present state takes nothing away, so it needs no confirmation.
  EXPECT_EQ(service.describe_backup(ours["local_path"].get<std::string>())["needs_confirmation"],
            false);

  // Emptying the store is done only once confirmed.
  const json asked = service.restore_backup(made["local_path"].get<std::string>());
  EXPECT_EQ(asked["success"], false);
  EXPECT_EQ(asked["needs_confirmation"], true);
  EXPECT_EQ(invoice_count(), 3);
  // The refused restore and the earlier description give the same token, because nothing changed
  // in between.
  EXPECT_EQ(asked["confirmation"], described["confirmation"]);
  const json restored = service.restore_backup(made["local_path"].get<std::string>(),
                                               asked["confirmation"].get<std::string>());
  EXPECT_EQ(restored["backup"], nothing);
  // "live" describes the store as it was before the restore, although by now it has been replaced.
  EXPECT_EQ(restored["live"], three);
  EXPECT_EQ(invoice_count(), 0);
  EXPECT_EQ(service.describe_backup(root() / "missing.qvb")["success"], false);
}

TEST_F(BackupTest, BackupNamesNeverRepeat) {
  BackupService service(options());
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    const json made = service.create_backup(false);
    ASSERT_EQ(made["success"], true) << made.dump();
    names.insert(made["filename"].get<std::string>());
  }
  // Three backups in a row can fall within the same second, where a name made from the time alone
  // would repeat. The set drops duplicates, so a size of 3 means three different names.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(service.list_local_backups().size(), 3u);
}

TEST_F(BackupTest, WhatKilledWorkLeftIsRemovedAtStart) {
  fs::create_directories(data_dir() / BACKUP_WORK_FOLDER);
  fs::create_directories(root() / "backups");
  // One plaintext temporary for each place where killed work can leave one: the work folder, the
  // data folder and the backup folder.
  const std::vector<fs::path> planted = {
      data_dir() / BACKUP_WORK_FOLDER / ".snapshot.AbC123.db",
      data_dir() / BACKUP_WORK_FOLDER / ".restore.AbC123.db.files",
      data_dir() / ".invoices.db.AbC123.db", data_dir() / ".restore.AbC123.gz",
      root() / "backups" / ".quorvanta_backup_20260101_000000.AbC123.qvb"};
  for (const fs::path& file : planted) write_file(file, "plaintext");
  // Looks like a temporary but does not follow their name pattern. The clean-up must leave it, as
  // it must leave any file it did not make.
  write_file(data_dir() / ".invoices.db.lockish", "not ours");
  // A restore set down to be finished is the start's, not a leftover.
  const fs::path pending = data_dir() / BACKUP_WORK_FOLDER / "restore.pending";
  fs::create_directories(pending);
  qv::testing::copy_database(db_file(), pending / ".restore.AbC123.db");
  // The ready file is the mark. It holds the name of the decrypted database to put in place, and
  // it is what makes this folder a restore to finish.
  write_file(pending / "ready", ".restore.AbC123.db");
  // The constructor does the clean-up. It removes the planted files but keeps the marked restore,
  // which finish_interrupted_restore takes care of.
  const BackupService service(options());
  for (const fs::path& file : planted) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(pending / ".restore.AbC123.db"));
  EXPECT_TRUE(service.restore_pending());
  EXPECT_EQ(finish_interrupted_restore(db_file()).outcome, InterruptedRestore::Outcome::finished);
  EXPECT_FALSE(fs::exists(pending));
  // One a kill left unmarked (staged, or finished up to its mark) is removed at the start,
  // its decrypted copy with it, and finishes nothing.
  for (const bool with_plan : {false, true}) {
    fs::create_directories(pending / ".restore.AbC123.db.files/invoices/local_xml");
    qv::testing::copy_database(db_file(), pending / ".restore.AbC123.db");
    write_file(pending / ".restore.AbC123.db.files/invoices/local_xml/Factura_B7.xml", "<b7/>");
    // A plan without the ready mark still counts as not begun, so the restore may have been cut
    // short at any step before the mark.
    if (with_plan) write_file(pending / "plan.json", R"({"moves": [], "keys": []})");
    const InterruptedRestore unmarked = finish_interrupted_restore(db_file());
    EXPECT_EQ(unmarked.outcome, InterruptedRestore::Outcome::none);
    EXPECT_FALSE(fs::exists(pending)) << with_plan;
    EXPECT_FALSE(fs::exists(data_dir() / "invoices/local_xml/Factura_B7.xml"));
  }
  // One whose database is gone can never be finished: it is given up.
  fs::create_directories(pending);
  // The mark names a database that is not there. The outcome is dropped and not kept, otherwise
  // each start would meet the same restore again.
  write_file(pending / "ready", ".restore.Gone12.db");
  EXPECT_EQ(finish_interrupted_restore(db_file()).outcome, InterruptedRestore::Outcome::dropped);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_TRUE(fs::exists(data_dir() / ".invoices.db.lockish"));
  EXPECT_EQ(fs::status(data_dir() / BACKUP_WORK_FOLDER).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(BackupTest, RefusedFilesChangeNothing) {
  BackupService service(options());
  const json made = service.create_backup(false);
  ASSERT_EQ(made["success"], true);
  const std::string good = read_file(made["local_path"].get<std::string>());
  // The live store moves ahead of the backup, so a restore that went through by mistake would
  // change the dump.
  issue(4);
  const std::string live = dump(db_file());

  std::string version3 = good;
  // The version's lowest byte comes first in the file, so this makes it 3.
  version3[0] = 3;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"version3", version3},
      {"garbage", std::string(300, 'g')},
      {"short", good.substr(0, 40)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"not_a_database", service.encrypt_backup(std::string(4096, 'x'))}};
  // One flipped bit in each part of the file: 4 lies in the salt, 20 in the nonce, 40 in the
  // encrypted payload, and the last byte in the tag.
  for (const size_t offset : {size_t{4}, size_t{20}, size_t{40}, good.size() - 1}) {
    std::string flipped = good;
    flipped[offset] ^= 0x01;
    cases.emplace_back("flip" + std::to_string(offset), flipped);
  }
  // A database whose chain does not verify.
  qv::testing::copy_database(db_file(), root() / "broken.db");
  {
    utils::sqlite::Connection c = utils::sqlite::Connection::open((root() / "broken.db").string());
    // The rows still read and the file is a sound SQLite database; only the link from the second
    // invoice to the first is wrong.
    c.execute("UPDATE invoices SET previous_hash = 'x' WHERE id = 2");
    c.commit();
  }
  cases.emplace_back("broken_chain", service.encrypt_backup(read_file(root() / "broken.db")));
  // A database whose chains verify and whose rows read, with an index that does not match them:
  // only its integrity check, which runs beside the comparison, finds it.
  qv::testing::copy_database(db_file(), root() / "damaged.db");
  ASSERT_EQ(run_command("sqlite3 " + quoted(root() / "damaged.db") +
                        " \"CREATE TABLE spare(a, b); CREATE INDEX spare_a ON spare(a);"
                        " INSERT INTO spare VALUES (1, 2), (3, 4); PRAGMA writable_schema = ON;"
                        " UPDATE sqlite_schema SET sql = 'CREATE INDEX spare_a ON spare(b)'"
                        " WHERE name = 'spare_a'\"")
                .status,
            0);
  cases.emplace_back("damaged_index", service.encrypt_backup(read_file(root() / "damaged.db")));

  for (const auto& [name, bytes] : cases) {
    write_file(root() / (name + ".qvb"), bytes);
    // No confirmation is given, and the answer has to be an error all the same. A damaged file
    // must not lead to a question that a user could simply confirm.
    const json answer = service.restore_backup(root() / (name + ".qvb"));
    EXPECT_EQ(answer["success"], false) << name;
    EXPECT_FALSE(answer.value("error", "").empty()) << name;
    EXPECT_EQ(dump(db_file()), live) << name;
  }
  EXPECT_EQ(service.restore_backup(root() / "version3.qvb")["error"],
            "Unsupported backup version: 3");
  // Describing finds the damage as well, so the user learns of it before being asked anything.
  for (const json& damaged : {service.describe_backup(root() / "damaged_index.qvb"),
                              service.restore_backup(root() / "damaged_index.qvb")}) {
    EXPECT_EQ(damaged.value("error", "").rfind("The backup's database is damaged: ", 0), 0u)
        << damaged.dump();
  }
  // The refusals come before the safety copy is made. A leftover copy would look like the result
  // of a restore that never happened.
  EXPECT_FALSE(fs::exists(db_file() + ".pre_restore"));
  BackupService other(options("another password"));
  // A wrong password derives another key and the tag does not match, which is refused like any
  // damaged file.
  EXPECT_EQ(other.restore_backup(made["local_path"].get<std::string>())["success"], false);
  EXPECT_EQ(dump(db_file()), live);
  // Nothing of the refused attempts is left beside the database.
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("invoices.db") || name == BACKUP_WORK_FOLDER) << name;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(BackupTest, AnOlderBackupLosesNoRecordUnaskedAndNeverReusesANumber) {
  BackupService service(options());
  const json made = service.create_backup(false);
  ASSERT_EQ(made["success"], true);
  issue(4);
  issue(5);
  // The signed record files of the later records, and one of a record whose row is gone.
  for (const char* name : {"Factura_B12345678_A-4.xml", "Factura_B12345678_A-5.xml",
                           "Factura_B12345678_A-000009.xml", "Anulacion_B12345678_A-77.xml"}) {
    // Each file holds its own name as its contents, so a later check can tell whether it was
    // written over.
    write_data_file(std::string("invoices/local_xml/") + name, name);
  }
  const std::string live = dump(db_file());

  const json asked = service.restore_backup(made["local_path"].get<std::string>());
  EXPECT_EQ(asked["success"], false);
  EXPECT_EQ(asked["needs_confirmation"], true);
  EXPECT_EQ(asked["other_installation"], false);
  // Only rows count as missing. The files for 9 and 77 have no row in the live store, so they are
  // not part of the question.
  EXPECT_EQ(asked["missing_count"], 2);
  std::vector<std::string> missing;
  for (const json& record : asked["missing_records"])
    missing.push_back(record["full_invoice_number"]);
  EXPECT_EQ(missing, (std::vector<std::string>{"A-4", "A-5"}));
  EXPECT_EQ(dump(db_file()), live);
  EXPECT_FALSE(fs::exists(db_file() + ".pre_restore"));

  const json restored = service.restore_backup(made["local_path"].get<std::string>(),
                                               asked["confirmation"].get<std::string>());
  ASSERT_EQ(restored["success"], true) << restored.dump();
  EXPECT_EQ(restored["missing_count"], 2);
  // The store's own connections see the restored file; numbering goes on past every number
  // the replaced store and the record files used, and the chain goes on from the backup's head.
  EXPECT_EQ(store().get_all_invoices(100).size(), 3u);
  // The backup ends at 3, the replaced store at 5, and an invoice file was written for 9, so the
  // next number is 10. The 77 belongs to a cancellation file and does not move the invoice
  // numbers.
  EXPECT_EQ(store().get_next_invoice_number(std::nullopt, "F1", "A", "B12345678").number, "000010");
  issue(10);
  EXPECT_TRUE(store().verify_hash_chain());
  for (const char* name : {"Factura_B12345678_A-4.xml", "Factura_B12345678_A-5.xml"}) {
    // Record files that the backup does not hold stay where they are, even though their rows are
    // gone from the restored store.
    EXPECT_EQ(read_file(data_dir() / "invoices/local_xml" / name), name);
  }
  // The replaced store, later records included, is kept aside.
  utils::sqlite::Connection safety =
      utils::sqlite::Connection::open_read_only(db_file() + ".pre_restore");
  EXPECT_EQ(safety.query_value("SELECT COUNT(*) FROM invoices"), 5);
  EXPECT_EQ(service.get_backup_status()["is_busy"], false);
}

TEST_F(BackupTest, AnotherInstallationsChainIsToldBeforeAnythingIsReplaced) {
  // Another store of the same issuer whose records are none of ours.
  const fs::path other = root() / "other" / "invoices.db";
  fs::create_directories(other.parent_path());
  {
    const StorageService elsewhere(other.string());
    testing::InvoiceCase shape;
    shape.number = "1";
    models::Invoice invoice = testing::make_invoice(shape);
    // The same issuer and the same environment, so that the two chains are comparable and differ
    // in their records alone.
    invoice.environment = value("SELECT environment FROM invoices LIMIT 1").get<std::string>();
    elsewhere.save_invoice(invoice, utils::sha256_hex("elsewhere"), "");
  }
  BackupOptions theirs = options();
  theirs.db_path = other.string();
  const json made = BackupService(theirs).create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string live = dump(db_file());
  const json asked = BackupService(options()).restore_backup(made["local_path"].get<std::string>());
  EXPECT_EQ(asked["success"], false);
  // The live records are unknown to the backup, and the backup's are unknown here. The flag
  // separates this from an older backup of the same store, where it is false.
  EXPECT_EQ(asked["other_installation"], true);
  EXPECT_EQ(asked["needs_confirmation"], true);
  EXPECT_EQ(dump(db_file()), live);
}

// A second process records payments through a confirmed restore of a backup and of a plain
// copy: the write it had under way when the restore closed the store's writes is refused at its
// commit, and every payment acknowledged is in the store afterwards.
TEST_F(BackupTest, NoPaymentAcknowledgedDuringAConfirmedRestoreIsLost) {
  const fs::path backup = BackupService(options()).create_backup(false)["local_path"];
  const fs::path copy = root() / "copy.db";
  qv::testing::copy_database(db_file(), copy);
  // Both ways to replace the store run through the same steps: the encrypted backup and the plain
  // database file.
  const struct {
    const char* name;
    std::function<json()> describe;
    std::function<json(const std::string& confirmation)> restore;
  } roads[] = {
      {"a backup", [&] { return BackupService(options()).describe_backup(backup); },
       [&](const std::string& confirmation) {
         return BackupService(options()).restore_backup(backup, confirmation);
       }},
      {"a plain copy", [&] { return describe_database_file(db_file(), copy); },
       [&](const std::string& confirmation) {
         return restore_database_file(db_file(), copy, confirmation);
       }},
  };
  const auto payments = [](const fs::path& db, const std::string& notes) {
    return utils::sqlite::Connection::open_read_only(db.string())
        .query_value("SELECT COUNT(*) FROM payments WHERE notes = ?", {notes});
  };
  int n = 4;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // 4 in the first round, 5 in the second. Each restore goes back to three invoices, so the new
    // one always puts the live store ahead.
    issue(n++);  // the live store is ahead: the restore is confirmed
    const std::string confirmation = road.describe()["confirmation"];
    // The constructor returns once the child has closed the gate and is waiting for the
    // transaction that held() keeps open.
    HeldRestore restore(db_file(), [&] { return road.restore(confirmation); });
    restore.held().execute(
        "INSERT INTO payments (source_type, source_id, direction, amount, notes) VALUES "
        "('invoice', 1, 'in', 5, 'under way')");
    // The transaction began before the gate closed, yet its commit is refused. Were it accepted,
    // the caller would believe in a payment that the restored store does not have.
    EXPECT_THROW(
        {
          try {
            restore.held().commit();
          } catch (const utils::sqlite::OperationalError& e) {
            EXPECT_EQ(e.what(), utils::sqlite::WRITES_CLOSED_MESSAGE);
            throw;
          }
        },
        utils::sqlite::OperationalError);
    // One more while the restore goes on: refused, or made once it is done.
    bool acknowledged = false;
    try {
      store().save_payment({{"source_type", "invoice"},
                            {"source_id", 1},
                            {"direction", "in"},
                            {"amount", 5},
                            {"notes", "meanwhile"}});
      acknowledged = true;
    } catch (const utils::sqlite::OperationalError& e) {
      EXPECT_EQ(e.what(), utils::sqlite::WRITES_CLOSED_MESSAGE);
    }
    EXPECT_EQ(restore.wait(), 0);
    // The restore has ended, so this write must succeed: it shows that the gate is open again.
    store().save_payment(
        {{"source_type", "invoice"}, {"source_id", 1}, {"direction", "in"}, {"notes", "after"}});
    EXPECT_EQ(payments(db_file(), "under way"), 0);
    // The refused payment is not in the replaced store either, so it was rolled back and not
    // merely left behind.
    EXPECT_EQ(payments(db_file() + ".pre_restore", "under way"), 0);
    EXPECT_EQ(payments(db_file(), "meanwhile"), acknowledged ? 1 : 0);
    EXPECT_EQ(payments(db_file(), "after"), 1);
    // The second round counts the same notes, so it has to begin without payments.
    exec("DELETE FROM payments");
  }
}

// A plain copy with fewer records imported over the live store and killed anywhere, then a
// start: numbering goes on past every number the live store used, so no record file is written
// over by a later issue.
// A payment made after the comparison, while the restore waits for the chain lock, is compared
// again under the locks: the confirmation named the store without it, so the restore is refused
// and the payment kept. With nothing written meanwhile, the same wait restores.
TEST_F(BackupTest, AWriteAfterTheComparisonIsComparedAgainUnderTheLocks) {
  const fs::path backup = BackupService(options()).create_backup(false)["local_path"];
  int n = 4;
  for (const bool paid : {false, true}) {
    SCOPED_TRACE(paid ? "a payment meanwhile" : "nothing meanwhile");
    issue(n++);  // the live store is ahead: the restore is confirmed
    const std::string confirmed = confirmation(backup);
    // This process takes the chain lock, which the restore needs after it has compared the two
    // stores. That leaves a gap between the comparison and the replacement.
    std::optional<utils::ChainLock> chain;
    HeldRestore restore([&] { return BackupService(options()).restore_backup(backup, confirmed); },
                        [&] { chain.emplace(db_file()); },
                        [&] { return qv::testing::chain_lock_awaited(db_file()); });
    if (paid) {
      store().save_payment({{"source_type", "invoice"},
                            {"source_id", 1},
                            {"direction", "in"},
                            {"amount", 5},
                            {"notes", "meanwhile"}});
    }
    // The restore now gets the lock and compares once more before it replaces anything.
    chain.reset();
    // A payment in the gap makes the child end with 1, since the token named a store without it.
    // With no write the same token still holds and the child ends with 0.
    EXPECT_EQ(restore.wait(), paid ? 1 : 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM payments WHERE notes = 'meanwhile'"), paid ? 1 : 0);
  }
}

TEST_F(BackupTest, APlainCopyImportKilledAnywhereNeverReusesANumber) {
  // The live store uses the numbers up to 20, the copy only up to 3. The next number must be 21
  // whichever of the two is found afterwards.
  constexpr int LIVE = 20;
  const fs::path copy = root() / "copy.db";
  qv::testing::copy_database(db_file(), copy);
  for (int n = 4; n <= LIVE; ++n) {
    issue(n);
    write_data_file("invoices/local_xml/Factura_B12345678_A-" + std::to_string(n) + ".xml",
                    "<signed " + std::to_string(n) + "/>");
  }
  // Each point names a file event during the import, the file it concerns and how many such events
  // to let pass. Together they cover the steps in order, from setting the copy down to removing
  // the pending folder.
  const std::vector<qv::testing::KillPoint> points = {
      {"copy set down", IN_CREATE, qv::testing::named("restore.pending"), 1},
      {"candidate written", IN_CLOSE_WRITE, qv::testing::any_file, 2},
      {"safety copy begun", IN_CREATE, qv::testing::named("invoices.db.pre_restore"), 1},
      {"safety copy written", IN_CLOSE_WRITE, qv::testing::named("invoices.db.pre_restore"), 1},
      {"database being replaced", IN_MODIFY, qv::testing::named("invoices.db"), 1},
      {"database half replaced", IN_MODIFY, qv::testing::named("invoices.db"), 8},
      {"database replaced", IN_CLOSE_WRITE, qv::testing::named("invoices.db"), 1},
      {"restore done", IN_DELETE, qv::testing::named("restore.pending"), 1}};
  int killed = 0;
  for (size_t round = 0; round < points.size(); ++round) {
    const qv::testing::KillPoint& point = points[round];
    const fs::path folder = root() / ("round" + std::to_string(round));
    // The work folder is made beforehand, because a folder has to exist before it can be watched.
    fs::create_directories(folder / BACKUP_WORK_FOLDER);
    fs::copy(data_dir() / "invoices", folder / "invoices", fs::copy_options::recursive);
    const fs::path db = folder / "invoices.db";
    // Each round has a folder and a database of its own, so a kill in one round cannot influence
    // the next.
    qv::testing::copy_database(db_file(), db);
    const std::string confirmation = describe_database_file(db, copy)["confirmation"];
    // run_until says whether the kill came in time. A fast machine may finish first, so the rounds
    // are added up and only the sum has to be above 0.
    killed += qv::testing::run_until({folder, folder / BACKUP_WORK_FOLDER}, point,
                                     [&] { restore_database_file(db, copy, confirmation); });

    // The start, then an issue.
    EXPECT_NE(finish_interrupted_restore(db).outcome, InterruptedRestore::Outcome::kept)
        << point.label;
    const StorageService after(db.string());
    const int64_t held = after.get_all_invoices(100).size();
    // Either all of the copy or all of the live store. Another count would mean a mixture of the
    // two.
    EXPECT_TRUE(held == 3 || held == LIVE) << point.label << ": " << held;
    // After a finished import the store holds only 3 invoices, yet files up to 20 exist. A restart
    // of the numbers at 4 would write over the signed file of invoice 4.
    EXPECT_EQ(after.get_next_invoice_number(std::nullopt, "F1", "A", "B12345678").number, "000021")
        << point.label << ", holding " << held;
    // The gate the killed import closed is open again: its file keeps no write out.
    utils::sqlite::Connection writer = utils::sqlite::Connection::open(db.string());
    // A write through a fresh connection, as another program would make it.
    writer.execute(
        "INSERT INTO payments (source_type, source_id, direction, amount) VALUES ('invoice', 1, "
        "'in', 5)");
    EXPECT_NO_THROW(writer.commit()) << point.label;
    EXPECT_FALSE(fs::exists(folder / BACKUP_WORK_FOLDER / "restore.pending")) << point.label;
  }
  EXPECT_GT(killed, 0);
}

// A database file with a second name on the disk (a hard link in another folder) is neither the
// source of a restore, nor the live store a restore replaces or a backup copies: each is refused,
// naming that file and the way out, and nothing changes or is left behind. Once the second name
// is gone, the same restore goes through.
TEST_F(BackupTest, AFileWithASecondNameIsNeitherRestoredNorBackedUp) {
  const fs::path copy = root() / "copy.db";
  qv::testing::copy_database(db_file(), copy);
  issue(4);
  const fs::path second = root() / "elsewhere" / "invoices.db";
  fs::create_directories(second.parent_path());
  const struct {
    const char* name;
    // The file that gets the second name: once the source of the restore, once the database it
    // would replace.
    fs::path linked;
  } cases[] = {{"the copy restored", copy}, {"the live store", db_file()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string live = dump(db_file());
    const std::string source = dump(copy);
    fs::create_hard_link(c.linked, second);
    const std::string named = c.linked.string() + ": the database has 2 names on the disk";
    // The answers are computed while this array is being built, with the link already in place.
    // The loop below only reads them.
    const struct {
      const char* road;
      json answer;
      bool refused;
    } roads[] = {
        {"describe", describe_database_file(db_file(), copy), true},
        {"restore", restore_database_file(db_file(), copy, "any"), true},
        {"backup", BackupService(options()).create_backup(false), c.linked == db_file()},
    };
    for (const auto& road : roads) {
      SCOPED_TRACE(road.road);
      EXPECT_EQ(road.answer["success"], !road.refused) << road.answer.dump();
      if (!road.refused) continue;
      const std::string error = road.answer.value("error", "");
      EXPECT_NE(error.find(named), std::string::npos) << error;
      EXPECT_NE(error.find("copy the file, never link it"), std::string::npos) << error;
    }
    EXPECT_EQ(dump(db_file()), live);
    EXPECT_EQ(dump(copy), source);
    EXPECT_FALSE(fs::exists(db_file() + ".pre_restore"));
    // SQLite names its journal files after the path it opened. One beside the second name would
    // mean that the database was opened through it.
    for (const char* companion : {"-wal", "-journal", "-shm"}) {
      EXPECT_FALSE(fs::exists(second.string() + companion)) << companion;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    fs::remove(second);
  }
  // The link is gone, and the same two files now pass. The refusals were therefore due to the
  // second name alone.
  const json described = describe_database_file(db_file(), copy);
  ASSERT_EQ(described["success"], true) << described.dump();
  const json restored =
      restore_database_file(db_file(), copy, described["confirmation"].get<std::string>());
  EXPECT_EQ(restored["success"], true) << restored.dump();
  EXPECT_EQ(invoice_count(), 3);
}

// A finish that fails in a running program takes its files back and drops its mark before its
// folder: a kill while the folder is being removed leaves nothing that a start would finish.
TEST_F(BackupTest, AFailedFinishInterruptedWhileItsFolderGoesIsNeverFinished) {
  // Files the restore stages and leaves alone, so that its folder takes a while to go.
  for (int n = 1; n <= 300; ++n) {
    write_data_file("invoices/local_xml/Factura_B12345678_A-" + std::to_string(n) + ".xml", "<r/>");
  }
  write_data_file("invoices/local_xml/Factura_B1.xml", "<backup 1/>");
  write_data_file("keys/own_B12345678.p12", "key");
  const fs::path backup = BackupService(options()).create_backup(false)["local_path"];
  // A record file changed since, and a file stands where the keys' folder was: the files cannot
  // all be placed.
  write_data_file("invoices/local_xml/Factura_B1.xml", "<live 1/>");
  fs::remove_all(data_dir() / "keys");
  write_file(data_dir() / "keys", "not a folder");
  // Puts the live store ahead of the backup, so that a wrongly finished restore would show as a
  // missing invoice.
  issue(4);
  const std::string confirmation = BackupService(options()).describe_backup(backup)["confirmation"];
  const std::string live = dump(db_file());

  // Held where the restore waits for the open write transaction, with its pending folder already
  // set down.
  HeldRestore restore(
      db_file(), [&] { return BackupService(options()).restore_backup(backup, confirmation); });
  const fs::path pending = data_dir() / BACKUP_WORK_FOLDER / "restore.pending";
  // The watch on the pending folder is set while the restore is still held. Set after the
  // rollback, it might miss the removal of the mark.
  qv::testing::KillAtPoint mark_gone(
      {pending},
      {"mark removed", IN_DELETE, [](const std::string& name) { return name == "ready"; }});
  // Ends the held write without storing anything. The restore goes on, fails to place the key and
  // begins to take its files back.
  restore.held().rollback();
  // Killed once its mark is gone, or (on a loaded machine) ended before the kill came: either
  // way the start finds nothing to finish.
  restore.kill_at(mark_gone);

  // The start removes what was left and finishes nothing.
  EXPECT_EQ(finish_interrupted_restore(db_file()).outcome, InterruptedRestore::Outcome::none);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(dump(db_file()), live);
  EXPECT_EQ(read_file(data_dir() / "invoices/local_xml/Factura_B1.xml"), "<live 1/>");
  EXPECT_FALSE(fs::exists(data_dir() / "invoices/local_xml/Factura_B1.xml.pre_restore"));
}

// Two issuers' event chains, each whole on its own, back up and restore.
TEST_F(BackupTest, AStoreWithTwoIssuersEventChainsRestores) {
  int n = 0;
  // The issuers alternate, so no event follows one of its own chain in the table. E3 links to E1
  // and E4 to E2; a check that followed the table's order would call both broken.
  for (const char* issuer : {"B12345678", "A87654321", "B12345678", "A87654321", "B12345678"}) {
    // The head is read per issuer. It is empty for the first event of each, which sets
    // is_first_record.
    const auto head = store().get_last_event_hash(issuer);
    store().save_event(models::RegistroEvento({.event_type = "INICIO_SIF",
                                               .issuer_nif = issuer,
                                               .hash_value = "E" + std::to_string(++n),
                                               .previous_hash = head.hash_value,
                                               .is_first_record = head.hash_value.empty()}));
  }
  ASSERT_TRUE(store().verify_event_chain("B12345678"));
  ASSERT_TRUE(store().verify_event_chain("A87654321"));
  BackupService service(options());
  const json made = service.create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();
  const json described = service.describe_backup(made["local_path"].get<std::string>());
  EXPECT_EQ(described["success"], true) << described.dump();
  EXPECT_EQ(described["needs_confirmation"], false) << described.dump();
  const json restored = service.restore_backup(made["local_path"].get<std::string>());
  EXPECT_EQ(restored["success"], true) << restored.dump();
  // One broken link of either chain is still refused.
  exec("UPDATE eventos SET previous_hash = 'X' WHERE hash_value = 'E4'");
  // A store with a broken chain can still be backed up; the break is found when the file is opened
  // for a description or a restore.
  const json broken = service.create_backup(false);
  EXPECT_EQ(service.describe_backup(broken["local_path"].get<std::string>())["error"],
            "The backup's event chain is broken");
}

// A crafted backup of about 2 MB whose database member declares up to 2 GiB of zeros is refused
// from the member's first bytes, having written no more than its header. The declared size keeps
// within half the free space, so that the free-space ceiling, which is checked first, passes it.
TEST_F(BackupTest, ADatabaseMemberThatIsNoDatabaseIsRefusedFromItsHeader) {
  write_file(root() / "zeros.py", R"(import sys, zlib, os, hashlib, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
salt, nonce = os.urandom(16), os.urandom(12)
key = hashlib.pbkdf2_hmac('sha256', sys.argv[2].encode(), salt, 100000, 32)
gz = zlib.compressobj(9, zlib.DEFLATED, 31)
name = b'invoices.db'
mebibytes = int(sys.argv[3])
body = gz.compress(struct.pack('<I', len(name)) + name + struct.pack('<Q', mebibytes << 20))
body += gz.flush(zlib.Z_FULL_FLUSH)
# Each block, cut whole from the dictionary, unpacks to 1 MiB of zeros wherever it stands.
block = gz.compress(bytes(1 << 20)) + gz.flush(zlib.Z_FULL_FLUSH)
body += block * mebibytes + gz.flush()
open(sys.argv[1], 'wb').write(struct.pack('<I', 2) + salt + nonce + AESGCM(key).encrypt(nonce, body, None))
)");
  const fs::path crafted = root() / "zeros.qvb";
  fs::create_directories(root() / "work");
  // Shifting by 21 turns bytes into MiB and halves them: with 1 GiB free, 2^30 >> 21 is 512 MiB.
  // The cap is 2048 MiB.
  const uint64_t mebibytes = std::min<uint64_t>(2048, fs::space(root() / "work").available >> 21);
  if (mebibytes < 2) GTEST_SKIP() << "no room to declare a database of zeros";
  ASSERT_EQ(run_command("/usr/bin/python3 " + quoted(root() / "zeros.py") + " " + quoted(crafted) +
                        " '" + std::string(BACKUP_KDF_PREFIX) + PASSWORD + "' " +
                        std::to_string(mebibytes))
                .status,
            0);
  // The file stays under 4 MiB although it declares up to 2 GiB, so its own size gives no warning.
  ASSERT_LT(fs::file_size(crafted), uint64_t{4} << 20);
  BackupService service(options());
  // An anonymous file in memory takes the output, so its size afterwards tells exactly how much
  // was unpacked.
  const utils::UniqueFd out(::memfd_create("database", MFD_CLOEXEC));
  try {
    service.decrypt_file(crafted, out.get(), root() / "work");
    ADD_FAILURE() << "unpacked";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The backup's database is not a SQLite database");
  }
  struct stat written {};
  ASSERT_EQ(::fstat(out.get(), &written), 0);
  // At most 4096 bytes were written: the refusal came at the start of the member and not after the
  // zeros had been unpacked.
  EXPECT_LE(written.st_size, 4096);
  const std::string live = dump(db_file());
  EXPECT_EQ(service.restore_backup(crafted)["error"],
            "The backup's database is not a SQLite database");
  EXPECT_EQ(dump(db_file()), live);
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(BackupTest, RetentionKeepsTheNewestHundredCompleteFiles) {
  BackupService service(options());
  const fs::path dir = service.backup_dir();
  // The files are one hour apart, from 200 hours ago for old_0 to 101 hours ago for old_99. All
  // are older than the backup made below.
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(200);
  for (int i = 0; i < 100; ++i) {
    const fs::path file = dir / ("old_" + std::to_string(i) + ".qvb");
    write_file(file, "x");
    fs::last_write_time(file, start + std::chrono::hours(i));
  }
  for (const char* other : {"keep.QVB", "notes.txt", ".quorvanta_backup_x.XXXXXX.qvb"}) {
    write_file(dir / other, "y");
    // Older than every backup, so these would be the first to go if the retention counted them.
    fs::last_write_time(dir / other, start - std::chrono::hours(1));
  }
  const json made = service.create_backup(false);
  ASSERT_EQ(made["success"], true);
  const std::vector<json> listed = service.list_local_backups();
  // 100 old files and the new one make 101, so one must go, and it is the oldest, old_0.
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[0]["filename"], made["filename"]);
  EXPECT_FALSE(fs::exists(dir / "old_0.qvb"));
  EXPECT_TRUE(fs::exists(dir / "old_1.qvb"));
  // A name in capitals and another file type are not the program's backups: they are neither
  // counted nor deleted.
  for (const char* other : {"keep.QVB", "notes.txt"}) EXPECT_TRUE(fs::exists(dir / other)) << other;
  // A temporary of an earlier backup is a leftover.
  EXPECT_FALSE(fs::exists(dir / ".quorvanta_backup_x.XXXXXX.qvb"));
  // A limit of 0 keeps nothing, not even the newest backup.
  service.cleanup_old_local_backups(0);
  EXPECT_TRUE(service.list_local_backups().empty());
}

TEST_F(BackupTest, TheIdleClockAndTheScheduler) {
  BackupService service(options());
  // Without any recorded activity there is no idle time to measure, so no idle backup is due and
  // idle_minutes is null.
  EXPECT_FALSE(service.should_idle_backup());
  EXPECT_EQ(service.get_backup_status(), (json{{"last_backup", nullptr},
                                               {"is_busy", false},
                                               {"idle_minutes", nullptr},
                                               {"scheduler_running", false}}));
  service.record_activity();
  now_ += std::chrono::seconds(59);
  // Whole minutes are counted, rounded down: 59 seconds give 0, and 30 minutes and 59 seconds give
  // 30.
  EXPECT_EQ(service.get_backup_status()["idle_minutes"], 0);
  now_ += std::chrono::minutes(30);
  EXPECT_EQ(service.get_backup_status()["idle_minutes"], 30);
  EXPECT_TRUE(service.should_idle_backup());
  service.set_busy(true);
  // Work in progress holds the backup back, however long ago the last activity was.
  EXPECT_FALSE(service.should_idle_backup());
  service.set_busy(false);  // restarts the idle clock
  EXPECT_FALSE(service.should_idle_backup());
  now_ += std::chrono::minutes(30);
  EXPECT_TRUE(service.should_idle_backup());
  EXPECT_TRUE(service.should_backup());
  ASSERT_EQ(service.force_backup(false)["success"], true);
  // A backup that was forced counts like any other and starts the 12 hours anew.
  EXPECT_FALSE(service.should_backup());
  now_ += std::chrono::hours(12) - std::chrono::seconds(1);
  // The idle time has long been enough, so it is the interval alone that refuses: one second is
  // missing to the 12 hours.
  EXPECT_FALSE(service.should_idle_backup());
  now_ += std::chrono::seconds(1);
  EXPECT_TRUE(service.should_idle_backup());
  EXPECT_FALSE(service.get_backup_status()["last_backup"].is_null());

  // Restartable, and stopped at once while it waits.
  for (int round = 0; round < 2; ++round) {
    // The second round shows that a stopped scheduler can be started again. The test would hang
    // here if stopping waited for the next wake-up.
    service.start_idle_backup(30, 12);
    EXPECT_EQ(service.get_backup_status()["scheduler_running"], true);
    service.stop_scheduled_backups();
    EXPECT_EQ(service.get_backup_status()["scheduler_running"], false);
  }
  // The key is derived from the password, so an empty one is refused as soon as the service is
  // built.
  EXPECT_THROW(BackupService(options("")), std::invalid_argument);
}

// The chains of a decrypted backup, checked by the store on a copy of its own.
bool backup_verifies(const BackupService& service, const fs::path& file, const fs::path& scratch) {
  {
    // The inner block closes the file before the store opens the same path as a database.
    utils::UniqueFd out(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    service.decrypt_file(file, out.get(), scratch.parent_path());
  }
  const StorageService copy(scratch.string());
  return copy.verify_hash_chain() && copy.verify_event_chain();
}

TEST_F(BackupTest, BackupsTakenWhileAnotherProcessIssuesAllVerify) {
  BackupService service(options());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // The child opens a store of its own after the fork, since an SQLite connection must not be
    // carried from one process into another.
    const StorageService writer(db_file());
    for (int n = 4; n < 200; ++n) {
      testing::InvoiceCase shape;
      shape.number = std::to_string(n);
      models::Invoice invoice = testing::make_invoice(shape);
      invoice.environment = value("SELECT environment FROM invoices LIMIT 1").get<std::string>();
      // Each record links to the head read just before it. The child is the only writer, so no
      // other record can come between.
      const auto head = writer.get_last_invoice_hash(shape.issuer_nif, invoice.environment);
      writer.save_invoice(invoice, utils::sha256_hex("B12345678" + shape.number), head.hash_value);
      // Seven invoices, 4 to 10, are in by now. The backups begin while the child is still
      // writing, which is the situation under test.
      if (n == 10) (void)!::write(ready[1], "x", 1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    const json made = service.create_backup(false);
    ASSERT_EQ(made["success"], true) << made.dump();
    files.push_back(made["local_path"]);
    fs::rename(files.back(), files.back() + std::to_string(i) + ".qvb");
    files.back() += std::to_string(i) + ".qvb";
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Were the child to fail, the backups might have met no writer at all and the checks below would
  // mean little.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const std::string& file : files) {
    // Each backup must hold a consistent moment of the store. A copy torn between two commits
    // would show as a broken chain.
    EXPECT_TRUE(backup_verifies(service, file, root() / "scratch.db")) << file;
    fs::remove(root() / "scratch.db");
  }
}

TEST_F(BackupTest, AProcessKilledMidwayLeavesAWholeDatabase) {
  const json made = BackupService(options()).create_backup(false);
  ASSERT_EQ(made["success"], true);
  // The live store goes to 59 invoices while the backup has three, so the restores have something
  // to replace and need a confirmation.
  for (int n = 4; n < 60; ++n) issue(n);
  enum class Work { backup, restore };
  // Both kinds run twice, so each also starts from whatever the kill before it and the clean-up
  // left.
  for (const Work work : {Work::backup, Work::restore, Work::backup, Work::restore}) {
    const std::string confirmed = confirmation(made["local_path"].get<std::string>());
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(started[0]);
      // The service is built before the byte is sent, so the kill falls into the work itself or
      // just before it, not into the set-up.
      BackupService service(options());
      (void)!::write(started[1], "x", 1);
      if (work == Work::backup) {
        service.create_backup(false);
      } else {
        service.restore_backup(made["local_path"].get<std::string>(), confirmed);
      }
      ::_exit(0);
    }
    ::close(started[1]);
    char byte;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked before any clean-up: the database must be whole right after the kill, without help
    // from a start.
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(store().verify_hash_chain());
    EXPECT_TRUE(store().verify_event_chain());
    // The start: a restore set down is finished before the service is built.
    EXPECT_NE(finish_interrupted_restore(db_file()).outcome, InterruptedRestore::Outcome::kept);
    { const BackupService restarted(options()); }
    // After the start nothing of the killed work remains, neither a plaintext copy nor a
    // half-written backup.
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    for (const json& entry : BackupService(options()).list_local_backups()) {
      const fs::path file = entry["path"].get<std::string>();
      // Each file that is listed as a backup must be complete enough to restore. A killed backup
      // may leave no file here, but never a broken one.
      EXPECT_EQ(BackupService(options()).restore_backup(file, confirmation(file))["success"], true)
          << entry["filename"];
    }
  }
}

// A restore into an empty data folder killed anywhere, then a start: the store is either still
// empty or holds every invoice of the backup with its signed record file, and nothing of the
// restore is left behind.
TEST_F(BackupTest, ARestoreKilledAnywhereIsFinishedOrNotBegunAfterAStart) {
  constexpr int RECORDS = 300;
  for (int n = 4; n <= RECORDS; ++n) issue(n);
  std::vector<std::string> numbers;
  // The numbers are read back from the store, so the file names match what it really assigned.
  for (const json& r : conn().execute("SELECT full_invoice_number FROM invoices").rows) {
    numbers.push_back(r[0].get<std::string>());
    write_data_file("invoices/local_xml/Factura_B12345678_" + numbers.back() + ".xml",
                    "<signed " + numbers.back() + "/>");
  }
  const json made = BackupService(options()).create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();

  // Matches only the final names of the record files, not the temporaries they are moved from.
  const auto record = [](const std::string& seen) { return seen.starts_with("Factura_"); };
  const std::vector<qv::testing::KillPoint> points = {
      {"work folder written", IN_CREATE, qv::testing::any_file, 3},
      {"copy set down", IN_CREATE, qv::testing::named("restore.pending"), 1},
      {"first record file placed", IN_MOVED_TO, record, 1},
      {"half the record files placed", IN_MOVED_TO, record, RECORDS / 2},
      {"database being replaced", IN_MODIFY, qv::testing::named("invoices.db"), 1},
      {"database replaced", IN_CLOSE_WRITE, qv::testing::named("invoices.db"), 1},
      {"restore done", IN_DELETE, qv::testing::named("restore.pending"), 1}};
  int killed = 0;
  for (size_t round = 0; round < points.size(); ++round) {
    const qv::testing::KillPoint& point = points[round];
    const fs::path folder = root() / ("empty" + std::to_string(round));
    const fs::path db = folder / "invoices.db";
    const fs::path records = folder / "invoices/local_xml";
    const fs::path work = folder / BACKUP_WORK_FOLDER;
    const fs::path pending = work / "restore.pending";
    // The folders exist beforehand so that they can be watched; they are empty, and the data
    // folder still counts as new.
    fs::create_directories(records);
    fs::create_directories(work);
    BackupOptions fresh = options();
    fresh.db_path = db.string();
    killed += qv::testing::run_until({folder, records, work}, point, [&] {
      BackupService(fresh).restore_backup(made["local_path"].get<std::string>());
    });

    // The start.
    EXPECT_NE(finish_interrupted_restore(db).outcome, InterruptedRestore::Outcome::kept)
        << point.label;
    { const BackupService restarted(fresh); }
    const StorageService store_after(db.string());
    utils::sqlite::Connection after = utils::sqlite::Connection::open_read_only(db.string());
    EXPECT_EQ(after.query_value("PRAGMA integrity_check"), "ok") << point.label;
    const int64_t count = after.query_value("SELECT COUNT(*) FROM invoices").get<int64_t>();
    int64_t placed = 0;
    for (const std::string& number : numbers) {
      // Files are counted against the list of numbers and compared with the rows below. Files
      // without rows, or rows without files, would both be a half-done restore.
      placed += fs::exists(records / ("Factura_B12345678_" + number + ".xml")) ? 1 : 0;
    }
    if (count == 0) {
      // An empty store must have no record files: they would belong to invoices that it does not
      // know.
      EXPECT_EQ(placed, 0) << point.label;
    } else {
      EXPECT_EQ(count, RECORDS) << point.label;
      EXPECT_EQ(placed, RECORDS) << point.label;
      EXPECT_TRUE(store_after.verify_hash_chain()) << point.label;
    }
    EXPECT_FALSE(fs::exists(pending)) << point.label;
    for (const auto& entry : fs::directory_iterator(work)) {
      // Only the lock file may stay in the work folder. A decrypted copy left there would lie on
      // the disk in plain text.
      EXPECT_EQ(entry.path().filename(), ".lock") << point.label;
    }
  }
  // Single rounds may finish before their kill arrives. If all of them did, the test would have
  // proved nothing.
  EXPECT_GT(killed, 0);
}

TEST_F(BackupTest, ABackupTakesRegularFilesOnlyAndSaysWhatItSkipped) {
  write_file(root() / "outside.txt", "a file of the machine");
  write_data_file("invoices/local_xml/Factura_B1.xml", "<alta 1/>");
  // Following the link would put a file from outside the data folder into the backup.
  fs::create_symlink(root() / "outside.txt", data_dir() / "invoices/local_xml/Factura_B2.xml");
  ASSERT_EQ(::mkfifo((data_dir() / "keys_fifo").c_str(), 0600), 0);
  fs::create_directories(data_dir() / "keys");
  // A FIFO under the name of a key. Reading it would block the backup, as nobody writes to it.
  fs::rename(data_dir() / "keys_fifo", data_dir() / "keys/own_fifo.p12");
  BackupService service(options());
  const json made = service.create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();
  // Both are named in the answer while the backup still succeeds, so the user learns that
  // something is not included.
  EXPECT_EQ(made["skipped"],
            json::array({"invoices/local_xml/Factura_B2.xml", "keys/own_fifo.p12"}));

  const fs::path other = root() / "other" / "invoices.db";
  fs::create_directories(other.parent_path());
  BackupOptions fresh = options();
  fresh.db_path = other.string();
  const json restored = BackupService(fresh).restore_backup(made["local_path"].get<std::string>());
  ASSERT_EQ(restored["success"], true) << restored.dump();
  // Only the regular record file travelled; neither the link nor what it points to comes back.
  EXPECT_EQ(restored["files_restored"], 1);
  EXPECT_FALSE(fs::exists(other.parent_path() / "invoices/local_xml/Factura_B2.xml"));
}

TEST_F(BackupTest, ABackupUnpacksNoMoreThanItsCeilings) {
  qv::testing::copy_database(db_file(), root() / "source.db");
  // Each kind breaks one limit: a version 1 database of 64 MiB of zeros, a database declared as 1
  // TiB, a key of 5 MiB, and a record file that declares 1 GiB but holds one byte. The last two
  // kinds are valid and show that the limits let real backups through.
  write_file(root() / "make.py", R"(import sys, gzip, os, hashlib, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
salt, nonce = os.urandom(16), os.urandom(12)
key = hashlib.pbkdf2_hmac('sha256', sys.argv[3].encode(), salt, 100000, 32)
db = open(sys.argv[1], 'rb').read()
def member(name, data, declared=None):
    size = len(data) if declared is None else declared
    return struct.pack('<I', len(name)) + name.encode() + struct.pack('<Q', size) + data
kind = sys.argv[4]
version = 2
if kind == 'database_bomb':
    version, body = 1, bytes(64 << 20)
elif kind == 'declared_database':
    body = member('invoices.db', db, 1 << 40) 
elif kind == 'key_bomb':
    body = member('invoices.db', db) + member('keys/bomb.bin', bytes(5 << 20)) + struct.pack('<I', 0)
elif kind == 'record_declared':
    body = member('invoices.db', db) + member('invoices/local_xml/Factura_X.xml', b'x', 1 << 30)
elif kind == 'previous_release':
    body = member('invoices.db', db) + struct.pack('<I', 0)
else:
    body = member('invoices.db', db) + member('keys/fine.bin', bytes(1 << 20)) + struct.pack('<I', 0)
open(sys.argv[2], 'wb').write(struct.pack('<I', version) + salt + nonce + AESGCM(key).encrypt(nonce, gzip.compress(body, 9), None))
)");
  // The store as the previous release wrote it into its backups: uncompacted, its deleted rows
  // pages of zeros that compress far beyond the expansion ceiling.
  qv::testing::copy_database(db_file(), root() / "uncompacted.db");
  {
    utils::sqlite::Connection c =
        utils::sqlite::Connection::open((root() / "uncompacted.db").string());
    // The dropped table's pages are overwritten with zeros and stay in the file, about 16 MB that
    // compress to almost nothing.
    c.execute("PRAGMA secure_delete = ON");
    c.execute("CREATE TABLE padding (x)");
    c.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16000) "
        "INSERT INTO padding SELECT randomblob(1000) FROM n");
    c.commit();
    c.execute("DROP TABLE padding");
  }
  const std::string live = dump(db_file());
  BackupService service(options());
  struct Case {
    std::string kind;
    bool restores;
    std::string source = "source.db";
    // The usual refusal names a size. The zero-filled database is the exception: it is recognised
    // as no database before its size matters.
    std::string error = "larger than";
  };
  for (const Case& c :
       {Case{"database_bomb", false, "source.db", "not a SQLite database"},
        Case{"declared_database", false}, Case{"key_bomb", false}, Case{"record_declared", false},
        Case{"within", true}, Case{"previous_release", true, "uncompacted.db"}}) {
    const fs::path file = root() / (c.kind + ".qvb");
    ASSERT_EQ(run_command("/usr/bin/python3 " + quoted(root() / "make.py") + " " +
                          quoted(root() / c.source) + " " + quoted(file) + " '" +
                          std::string(BACKUP_KDF_PREFIX) + PASSWORD + "' " + c.kind)
                  .status,
              0);
    // One that unpacks is confirmed for what it holds, which may differ from the live store.
    const json answer = service.restore_backup(file, c.restores ? confirmation(file) : "");
    EXPECT_EQ(answer["success"], c.restores) << c.kind << answer.dump();
    if (!c.restores) {
      EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos)
          << c.kind << answer.dump();
      // The valid kinds do replace the store, so the comparison with the first dump holds only for
      // the refusals, which come before them in the list.
      EXPECT_EQ(dump(db_file()), live) << c.kind;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << c.kind;
  }
  // The member is refused while the backup is being read, so no part of the oversized key reaches
  // the data folder.
  EXPECT_FALSE(fs::exists(data_dir() / "keys/bomb.bin"));
  EXPECT_TRUE(fs::exists(data_dir() / "keys/fine.bin"));
}

// The cloud backup service, stood in on 127.0.0.1 with a test CA.
class CloudBackupTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    cloud_ = std::make_unique<qv::testing::CloudBackupStandIn>(root() / "ca.pem");
  }

  BackupOptions cloud(std::string url = "") {
    BackupOptions o = options();
    o.credential = "tok-SECRET-123";
    // The trailing slash is deliberate: the client must build the same request paths with it as
    // without it.
    o.server_url = url.empty() ? cloud_->base_url() + "/" : url;
    o.ca_bundle_path = (root() / "ca.pem").string();
    return o;
  }

  std::unique_ptr<qv::testing::CloudBackupStandIn> cloud_;
};

TEST_F(CloudBackupTest, UploadListAndDownload) {
  BackupService service(cloud());
  const json made = service.create_backup(true);
  ASSERT_EQ(made["success"], true);
  EXPECT_EQ(made["uploaded"], true);
  EXPECT_EQ(made["backup_id"], "b-1");
  EXPECT_TRUE(made["upload_error"].is_null());
  EXPECT_EQ(cloud_->authorization, "Bearer tok-SECRET-123");
  EXPECT_EQ(cloud_->uploaded_name, made["filename"]);
  // The server receives the encrypted file byte for byte as it lies on the disk.
  EXPECT_EQ(cloud_->uploaded, read_file(made["local_path"].get<std::string>()));

  cloud_->body = R"({"backups": [{"id": "b-1"}]})";
  EXPECT_EQ(service.list_server_backups(),
            (json{{"success", true}, {"backups", {{{"id", "b-1"}}}}}));
  cloud_->body = "{}";
  // An answer without the list is read as no backups, not as a failure.
  EXPECT_EQ(service.list_server_backups()["backups"], json::array());

  cloud_->body = cloud_->uploaded;
  const json fetched = service.download_backup("b 1");
  ASSERT_EQ(fetched["success"], true) << fetched.dump();
  // The space must be encoded in the address and arrive at the server as a space again. The local
  // name keeps it as well.
  EXPECT_EQ(cloud_->downloaded_id, "b 1");
  EXPECT_EQ(fs::path(fetched["local_path"].get<std::string>()).filename(), "downloaded_b 1.qvb");
  // The downloaded file restores without a question, since the store has not changed since it was
  // backed up.
  EXPECT_EQ(service.restore_backup(fetched["local_path"].get<std::string>())["success"], true);

  // Refused identifiers never reach the server.
  cloud_->downloaded_id.clear();
  // The identifier becomes part of a file name, so separators, dot names, control characters, a
  // zero byte, the empty string and 129 characters are all refused.
  for (const std::string& id :
       std::vector<std::string>{"../x", "a/b", "a\\b", ".", "..", "", std::string(129, 'a'),
                                std::string("a\0b", 3), "a\nb"}) {
    EXPECT_EQ(service.download_backup(id)["success"], false);
  }
  EXPECT_TRUE(cloud_->downloaded_id.empty());
}

TEST_F(CloudBackupTest, ServerFailuresLeaveTheLocalBackup) {
  BackupService service(cloud());
  struct Case {
    int status;
    std::string body;
    std::string error_start;
  };
  // A 200 is not enough: the body must be a JSON object, so a page of HTML and an array both count
  // as failed uploads. The redirect is reported and not followed.
  for (const Case& c : {Case{401, "bad token", "Server returned 401: bad token"},
                        Case{200, "<html>", "Upload failed: "}, Case{200, "[1]", "Upload failed: "},
                        Case{301, "", "Server returned 301"}}) {
    cloud_->status = c.status;
    cloud_->body = c.body;
    const json made = service.create_backup(true);
    // The local file was written before the upload, so the backup as a whole succeeds and only
    // "uploaded" tells of the failure.
    ASSERT_EQ(made["success"], true) << c.status;
    EXPECT_EQ(made["uploaded"], false);
    EXPECT_TRUE(made["upload_error"].get<std::string>().starts_with(c.error_start))
        << made["upload_error"];
    EXPECT_TRUE(fs::exists(made["local_path"].get<std::string>()));
  }
  cloud_->status = 404;
  cloud_->body = "missing";
  EXPECT_EQ(service.download_backup("b-2"),
            (json{{"success", false}, {"error", "Download failed: 404"}}));
  // A failed download leaves no file, otherwise the server's error text would appear among the
  // backups.
  EXPECT_FALSE(fs::exists(fs::path(service.backup_dir()) / "downloaded_b-2.qvb"));
  EXPECT_EQ(service.list_server_backups()["error"], "Server returned 404");

  // Without an https:// address or a credential nothing is sent.
  cloud_->authorization.clear();
  cloud_->status = 200;
  BackupService plain(cloud("http://127.0.0.1:1"));
  EXPECT_EQ(plain.create_backup(true)["uploaded"], false);
  BackupOptions anonymous = cloud();
  anonymous.credential.clear();
  const json quiet = BackupService(anonymous).create_backup(true);
  // Without a credential no upload was asked for, so there is no error to report. The plain http
  // address above is an upload that was refused.
  EXPECT_FALSE(quiet.contains("upload_error"));
  EXPECT_TRUE(cloud_->authorization.empty());

  // The password and the credential are in no file and no log line.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (!entry.is_regular_file() || entry.path().filename() == "check.py") continue;
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("tok-SECRET-123"), std::string::npos) << entry.path();
  }
}

// A backup's copy is compacted, which moves its SQLite schema version: the record of the kept
// figures' schema moves with it, so the copy's first start (a restore's check of it) trusts the
// schema as the store's own next start would. A store whose schema changed since the record was
// taken keeps its record as it stands, and the copy's start checks everything.
TEST_F(BackupTest, ABackupsCopyKeepsItsStoresTrustedSchemaRecord) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "schema changed since the record" : "schema as recorded");
    if (changed) {
      utils::sqlite::Connection other = conn();
      // Creating an index changes SQLite's schema version, so the stored record no longer fits the
      // schema.
      other.execute("CREATE INDEX another_programs_index ON invoices(recipient_name)");
    }
    const auto record = [](utils::sqlite::Connection& db) {
      return db.query_value("SELECT taken_at FROM kept_figures_schema");
    };
    const auto version_of = [](utils::sqlite::Connection& db) {
      return db.query_value("PRAGMA schema_version").dump();
    };
    utils::sqlite::Connection live = conn();
    const json live_record = record(live);
    // The record is the schema version, a space and a fingerprint. It begins with the current
    // version exactly when the schema has not changed since.
    ASSERT_EQ(live_record.get<std::string>().starts_with(version_of(live) + " "), !changed);

    const json made = BackupService(options()).create_backup(false);
    ASSERT_EQ(made["success"], true) << made.dump();
    const fs::path copy_path = root() / (changed ? "changed.db" : "recorded.db");
    {
      utils::UniqueFd out(
          ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      BackupService(options()).decrypt_file(made["local_path"].get<std::string>(), out.get(),
                                            root());
    }
    utils::sqlite::Connection copy = utils::sqlite::Connection::open_read_only(copy_path.string());
    // Compacting must have moved the version, otherwise an unchanged record would pass the check
    // below without having been adapted.
    ASSERT_NE(version_of(copy), version_of(live));
    const std::string fingerprint =
        copy.query_value("SELECT fingerprint FROM kept_figures_schema").get<std::string>();
    // With a schema as recorded, the copy carries its own new version with the fingerprint. With a
    // changed one, the old record is copied as it is and matches no version, so the copy's start
    // does not trust it.
    EXPECT_EQ(record(copy), changed ? live_record : json(version_of(copy) + " " + fingerprint));
  }
}

}  // namespace
}  // namespace qv::services
