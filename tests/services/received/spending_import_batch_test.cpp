/*
 * Drives the batch import of received invoices through its stages. collect() turns picked files,
 * folders and ZIPs into sources and errors, unpacking ZIP entries into a staging folder;
 * preview_batch() turns picks into rows with a status and stores nothing; confirm_batch() stores
 * the rows it is given, archives their documents, removes origins that were imported whole and
 * clears the staging folder. The staging path travels from preview to confirmation through the
 * caller, and discard_batch() drops a staging folder that will not be confirmed.
 */
#include "services/received/spending_import_batch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/received/received_files.h"
#include "services/received/spending_import_service.h"
#include "services/store/storage_service.h"
#include "support/loop_stop_cases.h"
#include "support/source_paths.h"
#include "support/test_env.h"

namespace qv::services::spending_import {
namespace {

namespace fs = std::filesystem;

// The tests edit this text by searching for exact strings: supplier ESB76543210, buyer
// ESB12345678, number F-2026-7, currency EUR. When a single edit finds no match,
// std::string::replace throws out_of_range, so a changed sample shows up at once.
const std::string FIXTURE =
    testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/ubl_invoice.xml");

// Each test with a temporary folder of its own, and ZIPs written by Python's zipfile.
class BatchTest : public testing::IsolatedTest {
 protected:
  // The base class goes first because root() is used right after it. TMPDIR then points to a
  // folder under root(), where the tests look for staging folders.
  void SetUp() override {
    IsolatedTest::SetUp();
    fs::create_directories(root() / "tmp");
    tmpdir_ = std::make_unique<testing::ScopedEnv>("TMPDIR", (root() / "tmp").c_str());
  }
  void TearDown() override {
    tmpdir_.reset();
    IsolatedTest::TearDown();
  }
  fs::path file(const std::string& name, const std::string& data) {
    const fs::path path = root() / "pick" / name;
    fs::create_directories(path.parent_path());
    testing::write_file(path, data);
    return path;
  }
  // `script` sees `z` (the path), `zipfile` and `FIXTURE` (bytes).
  fs::path zip(const std::string& name, const std::string& script) {
    const fs::path path = root() / "pick" / name;
    fs::create_directories(path.parent_path());
    const fs::path fixture = qv::testing::source_dir() + "/tests/fixtures/received/ubl_invoice.xml";
    const fs::path py = root() / "make_zip.py";
    testing::write_file(py,
                        "import sys, zipfile\nz = sys.argv[1]\nFIXTURE = open(sys.argv[2], "
                        "'rb').read()\n" +
                            script + "\n");
    const auto result = testing::run_command("/usr/bin/python3 " + py.string() + " " +
                                             path.string() + " " + fixture.string() + " 2>&1");
    // ASSERT_EQ cannot be used here, as it returns without a value from a function that must
    // return a path. Standard error is merged into the output so that a Python traceback shows in
    // the failure.
    EXPECT_EQ(result.status, 0) << result.output;
    return path;
  }
  static std::vector<std::string> names(const Collection& c) {
    std::vector<std::string> out;
    for (const auto& s : c.sources) out.push_back(s.name);
    return out;
  }
  static std::vector<std::string> errors(const Collection& c) {
    std::vector<std::string> out;
    for (const auto& e : c.errors) out.push_back(e.name + ":" + e.reason);
    return out;
  }
  std::unique_ptr<testing::ScopedEnv> tmpdir_;
};

TEST(BatchNames, ExtensionsAndSkippedNames) {
  // The extension comes from the last path component, with either slash as separator. A dot that
  // begins or ends the name gives none, and the one in "dir.old/file" belongs to the folder.
  for (const auto& [path, ext] :
       std::vector<std::pair<std::string, std::string>>{{"F1.XML", ".xml"},
                                                        {"a.b.pdf", ".pdf"},
                                                        {".xml", ""},
                                                        {"name.", ""},
                                                        {"dir.old/file", ""},
                                                        {"c:\\x\\y.Csv", ".csv"}}) {
    EXPECT_EQ(extension(path), ext) << path;
  }
  // Position matters: "~$" at the start of a name marks it as skipped, but inside "dir/f~$.xml" it
  // does not. "a/" still holds a name, while "//" has no component left and is skipped.
  for (const auto& [name, skip] :
       std::vector<std::pair<std::string, bool>>{{"a/", false},
                                                 {"//", true},
                                                 {"a/.DS_Store", true},
                                                 {"~$book.xlsx", true},
                                                 {"__MACOSX/a.xml", true},
                                                 {"x\\.hidden.xml", true},
                                                 {"f.xml", false},
                                                 {"dir/f~$.xml", false}}) {
    EXPECT_EQ(skipped(name), skip) << name;
  }
}

TEST_F(BatchTest, PicksAndFolders) {
  EXPECT_TRUE(collect({}).sources.empty());
  EXPECT_EQ(collect({"", ""}).staging, "");
  const fs::path folder = root() / "pick" / "folder";
  fs::create_directories(folder / "sub");
  testing::write_file(folder / "sub" / "deep.xml", FIXTURE);
  for (const char* name :
       {"b.PDF", "A.xml", "notes.txt", ".hidden.xml", "~$lock.xlsx", "__MACOSX.xml", "c.csv"}) {
    testing::write_file(folder / name, "x");
  }
  const fs::path hidden = file(".picked.xml", FIXTURE);
  // Neither x.xml nor notes.txt exists directly under root(), yet notes.txt is reported as
  // unsupported, so the extension is judged before the file is looked for.
  const Collection c =
      collect({folder.string(), (root() / "x.xml").string(), (root() / "notes.txt").string(),
               (root() / "nofolder").string(), hidden.string()});
  // A folder gives its direct files in name order and drops the rest without an error:
  // sub/deep.xml, notes.txt, and the hidden, lock and __MACOSX names. A hidden file picked by
  // itself is taken, because the skip rule applies to a folder's contents and not to the pick.
  EXPECT_EQ(names(c), (std::vector<std::string>{"A.xml", "b.PDF", "c.csv", ".picked.xml"}));
  EXPECT_TRUE(c.sources[2].sheet());
  EXPECT_EQ(errors(c),
            (std::vector<std::string>{"x.xml:file_not_found", "notes.txt:unsupported_file",
                                      "nofolder:unsupported_file"}));
  EXPECT_EQ(c.staging, "");
}

TEST_F(BatchTest, ZipEntriesStagedUniquelyAndRefusedAlone) {
  // Two entries are called f.xml, photo.jpg is an unsupported type, and lz.xml uses a compression
  // method that is refused. FraX.xml is patched so that its name holds the raw byte 0x82, which is
  // é in code page 437. One byte replaces one byte, in the local header and the central directory
  // alike, so the offsets in the ZIP stay valid.
  const fs::path first = zip("z.zip",
                             "with zipfile.ZipFile(z, 'w') as f:\n"
                             "    f.writestr('a/f.xml', FIXTURE)\n"
                             "    f.writestr('b/f.xml', b'<b/>')\n"
                             "    f.writestr('photo.jpg', b'x')\n"
                             "    f.writestr('2024/ENE/Fra 001.XML', b'<c/>')\n"
                             "    f.writestr('__MACOSX/a/._f.xml', b'x')\n"
                             "    f.writestr('lz.xml', b'<d/>', compress_type=zipfile.ZIP_LZMA)\n"
                             "    f.writestr('FraX.xml', b'<e/>')\n"
                             "data = open(z, 'rb').read().replace(b'FraX.xml', b'Fra\\x82.xml')\n"
                             "open(z, 'wb').write(data)\n");
  const fs::path second = zip("y.zip",
                              "with zipfile.ZipFile(z, 'w') as f:\n"
                              "    f.writestr('a/f.xml', b'<other/>')\n");
  const fs::path plain = file("plain.xml", "<p/>");
  const fs::path secret = file("secret.xml", "<s/>");
  const fs::path encrypted = root() / "pick" / "enc.zip";
  // The second zip call adds plain.xml without a password, so one archive holds an encrypted entry
  // and a readable one. Both files must already be in the pick folder.
  testing::run_command("cd " + (root() / "pick").string() + " && zip -q -P pw enc.zip secret.xml" +
                       " && zip -q enc.zip plain.xml");
  const fs::path broken = file("notes.zip", "not a zip");

  const Collection c =
      collect({first.string(), second.string(), encrypted.string(), broken.string()});
  EXPECT_EQ(names(c), (std::vector<std::string>{"z.zip/a/f.xml", "z.zip/b/f.xml",
                                                "z.zip/2024/ENE/Fra 001.XML", "z.zip/Fraé.xml",
                                                "y.zip/a/f.xml", "enc.zip/plain.xml"}));
  // Both archives hold an a/f.xml and share one flat staging folder, so staged names carry a
  // counter. photo.jpg is not counted: "Fra 001.XML" is the third entry staged and becomes
  // 0003_Fra-001.xml.
  std::set<std::string> staged;
  for (const auto& s : c.sources) staged.insert(fs::path(s.path).filename());
  EXPECT_EQ(staged.size(), c.sources.size());
  EXPECT_TRUE(staged.contains("0003_Fra-001.xml"));
  EXPECT_EQ(testing::read_file(c.sources[0].path), FIXTURE);
  EXPECT_EQ(testing::read_file(c.sources[4].path), "<other/>");
  EXPECT_EQ(fs::path(c.sources[4].path).parent_path(), fs::path(c.staging));
  ASSERT_EQ(c.errors.size(), 3u);
  EXPECT_EQ(c.errors[0].name + ":" + c.errors[0].reason, "z.zip/lz.xml:bad_zip");
  EXPECT_EQ(c.errors[1].name + ":" + c.errors[1].reason, "enc.zip/secret.xml:bad_zip");
  EXPECT_EQ(c.errors[2].name + ":" + c.errors[2].reason, "notes.zip:bad_zip");
  EXPECT_FALSE(c.errors[2].detail.empty());
  // z.zip is listed because photo.jpg was left out with no error to tell of it. enc.zip lacks an
  // entry too, but that one is named in the errors.
  EXPECT_EQ(c.incomplete, std::vector<std::string>{first.string()});
  EXPECT_TRUE(fs::is_directory(c.staging));
  EXPECT_EQ(fs::canonical(c.staging).parent_path(), fs::canonical(root() / "tmp"));
  // dump() throws on text that is not valid UTF-8, so this fails if the raw 0x82 comes through
  // undecoded.
  EXPECT_NO_THROW(nlohmann::json(names(c)).dump());
}

TEST_F(BatchTest, ZipBoundsAtAndOneOver) {
  // Declared sizes: 30 MiB passes, one byte more does not; data that compresses a thousandfold
  // is refused for its ratio, a stored empty entry is not.
  const fs::path big = zip("big.zip",
                           "import random\n"
                           "MIB = 1 << 20\n"
                           "r = random.Random(1)\n"
                           "block = bytearray(MIB)\n"
                           "for i in range(0, MIB, 64): block[i] = r.randrange(256)\n"
                           "data = bytes(block) * 30\n"
                           "with zipfile.ZipFile(z, 'w', zipfile.ZIP_DEFLATED) as f:\n"
                           "    f.writestr('over.pdf', data + b'x')\n"
                           "    f.writestr('at.pdf', data)\n"
                           "    f.writestr('zeros.xml', bytes(2 * MIB))\n"
                           "    f.writestr('empty.xml', b'', compress_type=zipfile.ZIP_STORED)\n");
  // at.pdf holds 30 * 1,048,576 = 31,457,280 bytes and over.pdf one more. A random byte in every
  // 64 keeps at.pdf under the refused ratio, and the repeated blocks lie 1 MiB apart, beyond
  // deflate's 32 KiB window, so the repetition saves nothing. zeros.xml is far below the size
  // limit, which tests the ratio by itself.
  const Collection c = collect({big.string()});
  EXPECT_EQ(names(c), (std::vector<std::string>{"big.zip/at.pdf", "big.zip/empty.xml"}));
  EXPECT_EQ(errors(c), (std::vector<std::string>{"big.zip/over.pdf:too_large",
                                                 "big.zip/zeros.xml:zip_ratio"}));
  EXPECT_EQ(fs::file_size(c.sources.front().path), MAX_FILE_BYTES);
  SpendingImportService::discard_batch(c.staging);

  // 490 picked files and a ZIP of 20: ten entries taken, ten reported; a ZIP of 501 entries.
  std::vector<std::string> picks;
  for (int i = 0; i < 490; ++i) picks.push_back(file("f" + std::to_string(i) + ".xml", "<x/>"));
  picks.push_back(zip("twenty.zip",
                      "with zipfile.ZipFile(z, 'w') as f:\n"
                      "    for i in range(20): f.writestr('e%02d.xml' % i, b'<e/>')\n"));
  picks.push_back(file("late.xml", "<x/>"));
  // The 490 files leave room for 10 of the ZIP's 20 entries: e00 to e09 are taken, e10 to e19 are
  // refused one by one, and late.xml brings the errors to 11. The cap covers the whole batch, not
  // one pick.
  const Collection capped = collect(picks);
  EXPECT_EQ(capped.sources.size(), 500u);
  EXPECT_EQ(capped.errors.size(), 11u);
  EXPECT_EQ(capped.errors.front().name, "twenty.zip/e10.xml");
  EXPECT_EQ(capped.errors.front().reason, "too_many_files");
  EXPECT_EQ(capped.errors.back().name, "late.xml");
  SpendingImportService::discard_batch(capped.staging);

  const Collection many = collect({zip("many.zip",
                                       "with zipfile.ZipFile(z, 'w') as f:\n"
                                       "    f.writestr('note.txt', b'x')\n"
                                       "    for i in range(500): f.writestr("
                                       "'e%03d.xml' % i, b'<e/>')\n")
                                       .string()});
  // note.txt uses up a place although it is no source: with e000 to e498 it fills 500 entries, and
  // e499 is one too many. It gives no error of its own.
  EXPECT_EQ(many.sources.size(), 499u);
  EXPECT_EQ(errors(many), std::vector<std::string>{"many.zip/e499.xml:too_many_files"});
}

class BatchFlow : public BatchTest {
 protected:
  // The issuer's NIF is the buyer that the sample names as ESB12345678, and service() reports the
  // same one, so the unedited sample passes the buyer check.
  void SetUp() override {
    BatchTest::SetUp();
    store_ = std::make_shared<StorageService>();
    store_->save_issuer({.nif = "B12345678", .name = "Comprador SL"});
  }
  SpendingImportService service() const {
    return SpendingImportService(store_, [] { return std::string("B12345678"); });
  }
  // Plays the page that sends a preview back, with the proposed spending unchanged. Error rows are
  // dropped, while duplicates pass, so the confirmation has to catch them itself. origin_count
  // still includes the dropped rows.
  static json confirmed(const json& rows) {
    json out = json::array();
    for (const json& row : rows) {
      if (row["status"] == "error") continue;
      out.push_back({{"key", row["key"]},
                     {"spending", row["preview"]["spending_preview"]},
                     {"origin", row["origin"]},
                     {"origin_count", row["origin_count"]}});
    }
    return out;
  }
  std::shared_ptr<StorageService> store_;
};

TEST_F(BatchFlow, PreviewMarksRowsAndWritesNothing) {
  std::string twin = FIXTURE;
  // The twin is the same invoice written differently: no ES prefix, and the number in lower case
  // with spaces around it. It must still count as a duplicate of one.xml, so both values are
  // normalised before they are compared.
  twin.replace(twin.find("<cbc:CompanyID>ESB76543210"), 26, "<cbc:CompanyID>B76543210");
  twin.replace(twin.find("<cbc:ID>F-2026-7</cbc:ID>"), 25, "<cbc:ID> f-2026-7 </cbc:ID>");
  const fs::path sheet = file("gastos.csv",
                              "NIF proveedor,Proveedor,Número,Fecha,Base imponible,Tipo IVA\n"
                              ",Sin NIF,S-1,15/03/2026,10,21\n"
                              ",Sin NIF,S-1,15/03/2026,20,21\n"
                              "B1,X,,15/03/2026,10,21\n"
                              ",Otro,S-1,16/03/2026,5,21\n");
  const std::vector<std::string> picks = {file("one.xml", FIXTURE), file("twin.xml", twin), sheet,
                                          (root() / "missing.pdf").string()};
  const json preview = service().preview_batch(picks, {{"usd", 1.1}, {"GBP", 0}});
  ASSERT_TRUE(preview["ok"]) << preview.dump();
  const json& rows = preview["rows"];
  ASSERT_EQ(rows.size(), 6u);
  std::vector<std::string> seen;
  for (const json& row : rows)
    seen.push_back(row["file"].get<std::string>() + "=" + row["status"].get<std::string>());
  // Collection errors come first, so missing.pdf leads although it was picked last. The other rows
  // keep the order of the picks, and within the sheet the error precedes the invoices.
  EXPECT_EQ(seen, (std::vector<std::string>{"missing.pdf=error", "one.xml=ready",
                                            "twin.xml=duplicate", "gastos.csv #4=error",
                                            "gastos.csv - S-1=ready", "gastos.csv - S-1=ready"}));
  // The sheet gave 3 rows, its error included. A sheet row has no document of its own, hence the
  // empty source_path below.
  EXPECT_EQ(rows[3]["origin_count"], 3);
  EXPECT_EQ(rows[4]["source_path"], "");
  EXPECT_EQ(rows[5]["key"], "5");
  EXPECT_EQ(preview["summary"], (json{{"error", 2}, {"ready", 3}, {"duplicate", 1}}));
  EXPECT_TRUE(store_->get_spendings().empty());
  EXPECT_FALSE(fs::exists(received_files::received_root() / "2026"));
}

TEST_F(BatchFlow, MarkingOrderAndTypedRates) {
  std::string usd = FIXTURE;
  for (std::size_t at; (at = usd.find("\"EUR\"")) != std::string::npos;)
    usd.replace(at, 5, "\"USD\"");
  usd.replace(usd.find(">EUR<"), 5, ">USD<");
  usd.replace(usd.find("ESB12345678"), 11, "ESA99999999");
  std::string stranger = FIXTURE;
  stranger.replace(stranger.find("ESB12345678"), 11, "ESA99999999");
  stranger.replace(stranger.find("<cbc:ID>F-2026-7</cbc:ID>"), 25, "<cbc:ID>F-2026-9</cbc:ID>");
  const std::vector<std::string> picks = {file("usd.xml", usd), file("stranger.xml", stranger)};
  const auto statuses = [&](const json& rates) {
    std::vector<std::string> out;
    const json preview = service().preview_batch(picks, rates);
    for (const json& row : preview["rows"]) out.push_back(row["status"]);
    return out;
  };
  // No rate for USD comes before the unknown buyer; a typed rate (any letter case) supplies it,
  // a zero one does not.
  EXPECT_EQ(statuses(json::object()), (std::vector<std::string>{"needs_fx", "buyer_mismatch"}));
  EXPECT_EQ(statuses({{"USD", 0}}), (std::vector<std::string>{"needs_fx", "buyer_mismatch"}));
  EXPECT_EQ(statuses({{"usd", 1.1}}),
            (std::vector<std::string>{"buyer_mismatch", "buyer_mismatch"}));
  // A stored copy makes it a duplicate whatever else holds.
  store_->save_spending({{"supplier_nif", "B76543210"},
                         {"invoice_number", "F-2026-7"},
                         {"issue_date", "2026-01-01"},
                         {"base", 1.0}});
  // The stored record has the supplier without ES and the same number, which is enough: usd.xml
  // becomes a duplicate although it still lacks a rate and names another buyer. stranger.xml has
  // its own number and keeps its status.
  EXPECT_EQ(statuses(json::object()), (std::vector<std::string>{"duplicate", "buyer_mismatch"}));
}

TEST_F(BatchFlow, ConfirmMovesOnlyCompleteImports) {
  const fs::path single = file("single.xml", FIXTURE);
  std::string second = FIXTURE;
  second.replace(second.find("<cbc:ID>F-2026-7</cbc:ID>"), 25, "<cbc:ID>F-2026-8</cbc:ID>");
  const fs::path full = zip("full.zip",
                            "with zipfile.ZipFile(z, 'w') as f:\n"
                            "    f.writestr('x.xml', FIXTURE.replace(b'F-2026-7', b'Z-1'))\n");
  // scan.jpg cannot be imported, so removing this ZIP would lose it. The ZIP has to stay even
  // though its invoice is stored.
  const fs::path partial = zip("partial.zip",
                               "with zipfile.ZipFile(z, 'w') as f:\n"
                               "    f.writestr('x.xml', FIXTURE.replace(b'F-2026-7', b'Z-2'))\n"
                               "    f.writestr('scan.jpg', b'x')\n");
  const fs::path sheet = file("g.csv", "NIF,Proveedor,Número,Fecha,Base\nB1,X,S-9,15/03/2026,10\n");
  const fs::path unpreviewed = file("other.xml", second);
  const json preview =
      service().preview_batch({single.string(), full.string(), partial.string(), sheet.string()});
  ASSERT_TRUE(preview["ok"]);
  const std::string staging = preview["staging"];
  json rows = confirmed(preview["rows"]);
  ASSERT_EQ(rows.size(), 4u);
  // A row the page claims for a file no preview listed deletes nothing.
  rows.push_back({{"key", "9"},
                  {"spending",
                   {{"supplier_name", "P"},
                    {"base", 5},
                    {"source", "import"},
                    {"source_path", unpreviewed.string()}}},
                  {"origin", unpreviewed.string()},
                  {"origin_count", 1}});
  // The true asks for imported origins to be removed. Four previewed rows and the claimed one make
  // 5 created, yet just single.xml and full.zip go: partial.zip is incomplete, the sheet is kept,
  // and other.xml was in no preview.
  const json done = service().confirm_batch(rows, true, staging);
  EXPECT_EQ(done["created"], 5);
  EXPECT_EQ(done["removed"], (json{single.string(), full.string()}));
  EXPECT_FALSE(fs::exists(single));
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(sheet));
  EXPECT_TRUE(fs::exists(unpreviewed));
  EXPECT_FALSE(fs::exists(staging));
  for (const json& spending : store_->get_spendings()) {
    // Sheet rows have no document to archive. The others, the claimed row included, must point
    // into the archive, since their picked or staged file may be gone by now.
    if (spending["source_format"] == "csv") continue;
    EXPECT_TRUE(received_files::is_received(spending["source_path"])) << spending.dump();
  }

  // A second confirmation of the same rows creates duplicates, which are reported as such.
  const json again = service().confirm_batch(confirmed(preview["rows"]), true, "");
  // These rows were previewed as ready, so their status then is not enough: the store is checked
  // again at confirmation.
  EXPECT_EQ(again["created"], 0);
  EXPECT_EQ(again["results"][0]["reason"], "duplicate");
  EXPECT_FALSE(again["results"][0]["duplicate_id"].is_null());
}

TEST_F(BatchFlow, ArchivedOriginsAndStagingFolders) {
  const fs::path picked = file("kept.xml", FIXTURE);
  const received_files::ArchiveResult kept =
      received_files::archive(picked, "2026-03-15", "B", "1");
  const json preview = service().preview_batch({kept.original});
  ASSERT_EQ(preview["rows"].size(), 1u);
  // The origin is the archived document itself. Removal is asked for, but carrying it out would
  // delete the file that the new spending points to.
  const json done = service().confirm_batch(confirmed(preview["rows"]), true, "");
  EXPECT_EQ(done["created"], 1);
  EXPECT_TRUE(done["removed"].empty());
  EXPECT_TRUE(fs::exists(kept.original));

  const fs::path tmp = fs::canonical(root() / "tmp");
  fs::create_directories(tmp / "quorvanta_import_handmade");
  fs::create_directories(tmp / "sub" / "quorvanta_import_x");
  fs::create_directories(tmp / "other");
  // quorvanta_import_handmade has the prefix and the right parent and is still refused: a folder
  // is discarded because collect() made it, not because of its name. An empty path is refused too.
  for (const fs::path& folder : {fs::path(), tmp / "quorvanta_import_handmade",
                                 tmp / "sub" / "quorvanta_import_x", tmp / "other"}) {
    EXPECT_FALSE(SpendingImportService::discard_batch(folder.string())) << folder;
    if (!folder.empty()) {
      EXPECT_TRUE(fs::exists(folder));
    }
  }
  const Collection ours = collect({zip("one.zip",
                                       "with zipfile.ZipFile(z, 'w') as f:\n"
                                       "    f.writestr('x.xml', b'<x/>')\n")
                                       .string()});
  // Deleting the folder beforehand separates the record from the disk: the first discard succeeds
  // for a known folder that is already gone and also forgets it, so the second returns false.
  fs::remove_all(ours.staging);
  EXPECT_TRUE(SpendingImportService::discard_batch(ours.staging));
  EXPECT_FALSE(SpendingImportService::discard_batch(ours.staging));
}

// A stop asked once the first row is confirmed ends the confirmation before the next: that row
// is stored with its archived file whole, the others are not, the archive they came from stays
// where it was and the staging folder goes; the control confirms every row and moves the archive.
TEST_F(BatchFlow, AStopBetweenTwoRowsConfirmsTheRowsBeforeWhole) {
  for (const qv::testing::LoopStopCase& run : qv::testing::LOOP_STOP_CASES) {
    SCOPED_TRACE(run.name);
    // The runs share one store, so the tag gives them different invoice numbers, S-1 to S-3 and
    // C-1 to C-3. Without it the later run would meet duplicates.
    const std::string tag = run.stop ? "S" : "C";
    const fs::path picked = zip(tag + ".zip",
                                "with zipfile.ZipFile(z, 'w') as f:\n"
                                "    for n in '123':\n"
                                "        f.writestr(n + '.xml', FIXTURE.replace(b'F-2026-7', b'" +
                                    tag + "-' + n.encode()))\n");
    const json preview = service().preview_batch({picked.string()});
    ASSERT_EQ(preview["rows"].size(), 3u);
    const std::size_t before = store_->get_spendings().size();
    qv::testing::LoopStopProbe probe(run);
    const json done = service().confirm_batch(confirmed(preview["rows"]), true, preview["staging"],
                                              probe.between());
    const std::size_t confirmed_rows = run.stop ? 1 : 3;
    EXPECT_EQ(done.value("stopped", false), run.stop);
    EXPECT_EQ(done["created"], confirmed_rows);
    EXPECT_EQ(done["results"].size(), confirmed_rows);
    EXPECT_EQ(probe.told, qv::testing::told_for(run, 3));
    EXPECT_EQ(store_->get_spendings().size(), before + confirmed_rows);
    // After a stop two entries are still not imported, so the ZIP must remain for another try. The
    // staging folder can go in both runs, as its files can be unpacked again.
    EXPECT_EQ(fs::exists(picked), run.stop);
    EXPECT_FALSE(fs::exists(preview["staging"].get<std::string>()));
    const json first = store_->get_spending(done["results"][0]["id"].get<int64_t>());
    EXPECT_EQ(first["invoice_number"], tag + "-1");
    std::string entry = FIXTURE;
    // Repeats what Python's replace did to the entry, which changes each occurrence. The loop ends
    // because the tagged number does not contain the text searched for.
    for (std::size_t at; (at = entry.find("F-2026-7")) != std::string::npos;) {
      entry.replace(at, 8, tag + "-1");
    }
    EXPECT_EQ(testing::read_file(first["source_path"].get<std::string>()), entry);
  }
}

TEST_F(BatchFlow, StagedEntryThatCannotBeArchivedIsNotCreated) {
  const json preview = service().preview_batch(
      {zip("one.zip", "with zipfile.ZipFile(z, 'w') as f:\n    f.writestr('x.xml', FIXTURE)\n")
           .string()});
  ASSERT_EQ(preview["rows"].size(), 1u);
  // The archive root is a file: no year folder can be made under it.
  const fs::path archive_root = received_files::received_root();
  fs::remove_all(archive_root);
  testing::write_file(archive_root, "not a folder");
  // A row whose document cannot be archived must not be stored, because its spending would point
  // to a staged file that is deleted at the end of this call. The ZIP is not removed either, so
  // the import can be repeated from it.
  const json done = service().confirm_batch(confirmed(preview["rows"]), true, preview["staging"]);
  EXPECT_EQ(done["results"][0]["reason"], "archive_failed");
  EXPECT_EQ(done["created"], 0);
  EXPECT_TRUE(done["removed"].empty());
  EXPECT_TRUE(store_->get_spendings().empty());
  EXPECT_FALSE(fs::exists(preview["staging"].get<std::string>()));
}

}  // namespace
}  // namespace qv::services::spending_import
