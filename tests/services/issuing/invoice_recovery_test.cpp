// Operations killed between the store of their record and the renaming of its files, while its
// documents render after the lock, or before the store: what they left staged is finished at the
// next start and before the next issue, what they left unrendered is rendered at the next start.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/stored_paths.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/issuing/pending_documents.h"
#include "support/kill_on_file_event.h"
#include "utils/json_text.h"

namespace qv::services::invoice_test {
namespace {

class InvoiceRecoveryTest : public InvoiceTest {
 protected:
  // The issue's step (on_step) after which it dies; AFTER_STORE and WHILE_RENDERING for the
  // other operations too.
  static constexpr std::string_view AFTER_STORE = "after store";
  static constexpr std::string_view WHILE_RENDERING = "while rendering";
  using Kill = std::string_view;

  // Runs `operation` in a child process with its own service, killed at `kill`.
  void run_killed(Kill kill, const std::function<void(InvoiceService&)>& operation) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InvoiceService::Options options;
      options.make_renderer = renderer_.factory();
      if (kill == AFTER_STORE) {
        options.on_stored = [](const Invoice&) { ::raise(SIGKILL); };
      } else if (kill == WHILE_RENDERING) {
        *renderer_.then = [] { ::raise(SIGKILL); };
      } else {
        options.on_step = [kill](std::string_view step, std::chrono::nanoseconds) {
          if (step == kill) ::raise(SIGKILL);
        };
      }
      InvoiceService svc(store_, fs::path(), std::move(options));
      operation(svc);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed";
  }

  // Every stored record has its PDF and HTML (an annulment has none), the PDF of a local record
  // signed, and its record file, which holds the stored record.
  void expect_every_record_has_its_files(const InvoiceService& svc, const std::string& name) {
    for (const json& r : rows()) {
      const bool annulment = r[11] == "ANUL";
      const bool local = r[10] == "local_compliance";
      const std::string stem =
          std::string(annulment ? "Anulacion_" : "Factura_") +
          invoice_files::file_stem(Invoice::from_dict(row(r[0].get<int64_t>())));
      const fs::path record = (local ? svc.local_xml_dir() : svc.aeat_xml_dir()) / (stem + ".xml");
      ASSERT_TRUE(fs::exists(record)) << name << ": " << record;
      EXPECT_EQ(qv::testing::read_file(record), (local ? r[7] : r[6]).get<std::string>())
          << name << ": " << record;
      for (const json& path : {r[8], r[9]}) {
        EXPECT_EQ(path == "", annulment) << name << ": " << stem;
        if (path != "") {
          EXPECT_TRUE(fs::exists(config::resolve_stored(path.get<std::string>())))
              << name << ": " << path;
        }
      }
      if (!annulment && local) {
        EXPECT_THAT(qv::testing::read_file(config::resolve_stored(r[8].get<std::string>())),
                    ::testing::HasSubstr("/ByteRange"))
            << name << ": " << stem;
      }
    }
  }
};

TEST_F(InvoiceRecoveryTest, WhatAKilledOperationStagedIsFinishedAtTheNextStartOrIssue) {
  use_certificate();
  struct Case {
    std::string name;
    std::string mode;
    Kill kill;
    // Run before the child, in the parent: the id the operation works on.
    std::function<int64_t(InvoiceService&)> prepare;
    std::function<void(InvoiceService&, int64_t)> operation;
    bool by_next_issue;  // else by a service started afresh
  };
  const auto issue = [](InvoiceService& svc, int64_t) {
    Invoice invoice = invoice_for(SPANISH_NIF);
    svc.create_invoice(invoice, models::SystemInfo{});
  };
  const auto nothing = [](InvoiceService&) -> int64_t { return 0; };
  const auto issued = [](InvoiceService& svc) -> int64_t {
    Invoice invoice = invoice_for(SPANISH_NIF, "B");
    EXPECT_TRUE(svc.create_invoice(invoice, models::SystemInfo{}).success);
    return invoice.db_id.value_or(0);
  };
  const auto rejected = [&](InvoiceService& svc) -> int64_t {
    const int64_t id = issued(svc);
    store_->update_aeat_status(id, "Rechazado: 1100");
    return id;
  };
  const auto correct = [](InvoiceService& svc, int64_t id) {
    svc.correct_rejected_invoice(id, {{"description", "Corregida"}}, models::SystemInfo{});
  };
  const Case cases[] = {
      {"local issue killed after its store", "local_compliance", AFTER_STORE, nothing, issue,
       false},
      {"sending-mode issue killed after its store", "preproduction", AFTER_STORE, nothing, issue,
       false},
      // Stored, its PDF half made and unsigned: rendered and signed again.
      {"local issue killed while rendering", "local_compliance", WHILE_RENDERING, nothing, issue,
       false},
      {"local issue killed while signing its PDF", "local_compliance", "render", nothing, issue,
       false},
      {"annulment killed after its store", "local_compliance", AFTER_STORE, issued,
       [](InvoiceService& svc, int64_t id) { svc.annul_invoice(id, models::SystemInfo{}); }, false},
      // The rejected record's files are there: the corrected ones replace them.
      {"correction killed after its store", "preproduction", AFTER_STORE, rejected, correct, false},
      // Stored corrected, its documents still rendering: rendered again from the stored row.
      {"correction killed while rendering", "preproduction", WHILE_RENDERING, rejected, correct,
       false},
      // The number the child took is free again: the next invoice gets it and its own files.
      {"issue killed before its store", "local_compliance", "record_file", nothing, issue, true},
      {"issue killed after noting its documents, before its store", "local_compliance", "pending",
       nothing, issue, false},
  };
  for (const Case& c : cases) {
    set_mode(c.mode);
    auto running = service();
    const int64_t id = c.prepare(*running);
    run_killed(c.kill, [&](InvoiceService& svc) { c.operation(svc, id); });
    ASSERT_NE(leftovers(running->output_dir()), std::vector<std::string>{}) << c.name;

    if (c.by_next_issue) {
      Invoice next = invoice_for(SPANISH_NIF);
      ASSERT_TRUE(running->create_invoice(next, models::SystemInfo{}).success) << c.name;
    } else {
      running = service();
    }
    EXPECT_EQ(leftovers(running->output_dir()), std::vector<std::string>{}) << c.name;
    expect_every_record_has_its_files(*running, c.name);
    // An annulment stored is the annulled mark of its invoice.
    if (c.name.starts_with("annulment")) {
      EXPECT_EQ(row(id)["annulled"], true) << c.name;
    }
  }
  EXPECT_TRUE(service(false)->verify_chain_integrity(SPANISH_NIF));
}

// The payment link known once the record is stored: the note of its documents is written again.
struct PayLinkHook : CollectionHook {
  void before_render(Invoice& invoice) override {
    invoice.pay_link = json{{"url", "https://pay.example/1"}};
  }
  void after_save(Invoice&) override {}
  void on_failed(Invoice&) override {}
  void on_rectified(int64_t) override {}
};

// Killed while the note of its documents is written again (aside, then renamed over the old
// one), an issue leaves a whole note, old or new; a note cut short (as an earlier build's
// rewrite in place left it) still names its record. Either way the next start renders the
// documents of the stored record and leaves no note behind.
TEST_F(InvoiceRecoveryTest, AKillWhileTheRenderingNoteIsRewrittenStillRendersAtTheNextStart) {
  set_mode("preproduction");
  auto running = service();
  const fs::path rendering = running->output_dir() / invoice_files::RENDERING_FOLDER;
  fs::create_directories(rendering);
  const auto aside = [](const std::string& name) {
    return name.starts_with(".") && name.ends_with(".pending");
  };
  const qv::testing::KillPoint points[] = {
      {"the new note written aside", IN_MODIFY, aside},
      {"the new note renamed over the old one", IN_MOVED_TO,
       [&](const std::string& name) { return !aside(name) && name.ends_with(".pending"); }},
  };
  for (const qv::testing::KillPoint& point : points) {
    SCOPED_TRACE(point.label);
    EXPECT_TRUE(qv::testing::run_until({rendering}, point, [&] {
      InvoiceService::Options options;
      // The child renders nothing: it dies at the render, if not killed before.
      options.make_renderer = [](std::shared_ptr<const QRService>) -> InvoiceRenderer {
        return [](const Invoice&, const fs::path&, const std::string&) { ::raise(SIGKILL); };
      };
      InvoiceService svc(store_, fs::path(), std::move(options));
      svc.set_collection_hook(std::make_shared<PayLinkHook>());
      Invoice invoice = invoice_for(SPANISH_NIF);
      svc.create_invoice(invoice, models::SystemInfo{});
    }));
    ASSERT_EQ(invoice_files::pending_notes(rendering.parent_path()).empty(), false);
    for (const fs::path& note : invoice_files::pending_notes(rendering.parent_path())) {
      if (aside(note.filename().string())) continue;
      EXPECT_TRUE(utils::parse_trusted_json(qv::testing::read_file(note)).is_object()) << note;
    }
    running = service();
    EXPECT_EQ(leftovers(running->output_dir()), std::vector<std::string>{});
    expect_every_record_has_its_files(*running, point.label);
  }

  // The note of a stored record cut short: rendered all the same, without its run-time values.
  run_killed(WHILE_RENDERING, [](InvoiceService& svc) {
    Invoice invoice = invoice_for(SPANISH_NIF);
    svc.create_invoice(invoice, models::SystemInfo{});
  });
  const std::vector<fs::path> notes = invoice_files::pending_notes(rendering.parent_path());
  ASSERT_EQ(notes.size(), 1u);
  qv::testing::write_file(notes[0], "");
  running = service();
  EXPECT_EQ(leftovers(running->output_dir()), std::vector<std::string>{});
  expect_every_record_has_its_files(*running, "note cut short");
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(InvoiceRecoveryTest, AStagedFileNeverReplacesTheFileOfTheRecordNowHoldingItsNumber) {
  auto svc = service();
  Invoice invoice = invoice_for(SPANISH_NIF);
  ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success);
  const std::string stem = "Factura_" + invoice_files::file_stem(invoice);
  const fs::path pdf = svc->output_dir() / (stem + ".pdf");
  const std::string genuine = qv::testing::read_file(pdf);

  // Left by an issue of the same number that died before its store, and by a signing of it.
  const fs::path staging = svc->output_dir() / invoice_files::STAGING_FOLDER;
  const std::string unstored(64, 'E');
  fs::create_directories(staging);
  for (const std::string& name : {stem + "." + unstored + ".pdf", stem + "." + unstored + ".html",
                                  stem + "." + unstored + ".pdf.pades_tmp"}) {
    qv::testing::write_file(staging / name, "killed before its store");
  }
  svc = service();
  EXPECT_EQ(leftovers(svc->output_dir()), std::vector<std::string>{});
  EXPECT_EQ(qv::testing::read_file(pdf), genuine);
  EXPECT_EQ(qv::testing::read_file(svc->output_dir() / (stem + ".html")),
            "<html>" + invoice.full_invoice_number() + "</html>");
}

// Another program made the data of a record unreadable while its documents waited to be
// rendered: its row still holds the record, so its note stays for a start that can read it, and
// the notes of the other records are rendered all the same.
TEST_F(InvoiceRecoveryTest, ARecordWhoseDataWasMadeUnreadableKeepsItsNoteAndStopsNoOther) {
  set_mode("preproduction");
  const auto killed_issue = [&] {
    run_killed(WHILE_RENDERING, [](InvoiceService& svc) {
      Invoice invoice = invoice_for(SPANISH_NIF);
      svc.create_invoice(invoice, models::SystemInfo{});
    });
    return rows().back();
  };
  const fs::path output = service(false)->output_dir();
  const auto note_of = [&](const json& row) {
    return output / invoice_files::RENDERING_FOLDER / (row[4].get<std::string>() + ".pending");
  };
  for (const std::string odd : {"null", "not json {"}) {
    SCOPED_TRACE(odd);
    const json unreadable = killed_issue();
    const json data = store_->with_connection([&](utils::sqlite::Connection& conn) {
      return conn.query_value("SELECT invoice_data FROM invoices WHERE id = ?", {unreadable[0]});
    });
    sql("UPDATE invoices SET invoice_data = ? WHERE id = ?", {odd, unreadable[0]});
    const json readable = killed_issue();
    ASSERT_TRUE(fs::exists(note_of(unreadable)));
    ASSERT_TRUE(fs::exists(note_of(readable)));

    service();
    EXPECT_TRUE(fs::exists(note_of(unreadable)));
    EXPECT_FALSE(fs::exists(note_of(readable)));
    EXPECT_FALSE(logged("Documents of interrupted issues not looked for"));

    // Its data readable again, the next start renders its documents and leaves nothing.
    sql("UPDATE invoices SET invoice_data = ? WHERE id = ?", {data, unreadable[0]});
    auto running = service();
    EXPECT_EQ(leftovers(output), std::vector<std::string>{});
    expect_every_record_has_its_files(*running, odd);
  }
}

}  // namespace
}  // namespace qv::services::invoice_test
