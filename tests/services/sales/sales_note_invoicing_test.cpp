/*
 * Drives delivered sales notes through invoicing and checks the outcome from both sides: the JSON
 * answer, and the rows left in the invoice store and in sales_notes. A test stores its notes with
 * the fixture's helpers, then calls the shared invoice() shorthand. The later tests step into a
 * running invoicing, through step_hook_ or render_hook_, a forked process, a second thread or a
 * stalled mail server. These pin down what happens under the chain lock, what happens after it,
 * and that a refusal leaves the chain as it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "models/system_info.h"
#include "services/doc_locale/doc_locale.h"
#include "services/mail/smtp_stand_in.h"
#include "services/sales/sales_note_test_fixture.h"
#include "support/source_paths.h"
#include "utils/chain_lock.h"
#include "utils/money.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"
#include "utils/unique_fd.h"

namespace qv::services::sales_note_test {
namespace {

class SalesNoteInvoicingTest : public SalesNoteTest {
 protected:
  // The payment type goes in with blanks around it on purpose: the first test expects "04" to be
  // stored, so the trimming is checked too.
  json invoice(json ids, const std::string& type = "F1", json issuer = spanish_issuer()) {
    return service_->invoice_notes(ids, type, issuer, nullptr, "es", 0.0, " 04 ");
  }
  // Built from the current local year, because the invoice series follows the day of issue while
  // the notes keep their own fixed 2026 dates.
  std::string series() const { return "F1-" + std::to_string(utils::now_local().year); }
  int64_t movements() const { return query("SELECT COUNT(*) FROM stock_movements")[0][0]; }
};

TEST_F(SalesNoteInvoicingTest, TwoNotesBecomeOneChainedInvoiceInDateOrder) {
  add_product("FR", "Fruta", 10);
  int stock_calls = 0;
  invoices_->set_stock_service([&](const models::Invoice&, const std::string&) { ++stock_calls; });
  // Note 9 is created first and has the lower number but the later date, 1 March against 15
  // February. The expected order of note 12 before note 9 can therefore come only from the dates.
  const int64_t nine = delivered({{"note_number", "9"},
                                  {"issue_date", "2026-03-01"},
                                  {"lines", json::array({note_line("Peras", 1, 2)})}});
  // The line without a description carries product code FR, and shows up on the invoice under the
  // product's name, "Fruta".
  const int64_t twelve =
      delivered({{"note_number", "12"},
                 {"lines", json::array({note_line("", 3, 1.5, "FR"), note_line("Kiwis", 1, 4)})}});
  // Counted after both deliveries, so that only a movement made by the invoicing itself would
  // change the figure.
  const int64_t moved = movements();

  // The ids mix a number, a decimal string and a repeat. Three entries name two notes, hence
  // linked is 2 and no line is billed twice.
  const json answer = invoice(json::array({nine, std::to_string(twelve), nine}));
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["invoice_ref"], series() + "-000001");
  EXPECT_EQ(answer["linked"], 2);
  EXPECT_FALSE(answer.contains("warning"));
  const json stored = store_->get_invoice_by_id(answer["invoice_id"]);
  std::vector<std::string> lines;
  for (const json& item : stored["items"]) lines.push_back(item["description"]);
  EXPECT_EQ(lines, (std::vector<std::string>{"Albarán ALB-2026-0000012 (15/02/2026): Fruta",
                                             "Albarán ALB-2026-0000012 (15/02/2026): Kiwis",
                                             "Albarán ALB-2026-0000009 (01/03/2026): Peras"}));
  EXPECT_EQ(stored["items"][0]["product_code"], "FR");
  EXPECT_EQ(stored["description"], "Albaranes ALB-2026-0000012, ALB-2026-0000009");
  EXPECT_EQ(stored["payment_type"], "04");
  // The recipient is the first note, in order, with a tax ID, as stored.
  EXPECT_EQ(stored["recipient"]["nif"], CUSTOMER_NIF);
  EXPECT_TRUE(invoices_->verify_chain_integrity(ISSUER_NIF));
  EXPECT_EQ(movements(), moved);
  EXPECT_EQ(stock_calls, 0);
  for (const int64_t id : {nine, twelve}) {
    EXPECT_EQ(
        query("SELECT status, invoice_id, invoice_ref FROM sales_notes WHERE id = ?", {id})[0],
        (json{"invoiced", answer["invoice_id"], answer["invoice_ref"]}));
  }
  // Only one of the two notes is sent this time: being linked to any invoice is enough to be
  // refused, and ref names the note at fault.
  EXPECT_EQ(invoice(json::array({twelve})),
            (json{{"ok", false}, {"reason", "already_invoiced"}, {"ref", "ALB-2026-0000012"}}));
}

// A note shows the figures of the invoice made from it: its lines, its totals and its page.
TEST_F(SalesNoteInvoicingTest, ANoteAndItsInvoiceCarryTheSameFigures) {
  // Takes the line by value, so the rate is set on a copy.
  const auto at = [](json line, double rate) {
    line["vat_rate"] = rate;
    return line;
  };
  struct Case {
    const char* name;
    json lines;
    const char* total;
  };
  // The totals hold only if each line is rounded to cents, halves up, before adding. In the first
  // case 10.125 becomes 10.13 and its VAT 2.13, which gives 12.26, while 10.125 x 1.21 rounded
  // once would give 12.25. In the second the lines come to 12.26, 1.11 and 10.08, or 23.45,
  // against 23.43 without rounding in between.
  const Case cases[] = {
      {"10.125 at 21 %", json::array({note_line("Queso", 1, "10.125")}), "12.26"},
      {"three lines at two rates",
       json::array({note_line("Queso", 1, "10.125"), at(note_line("Pan", 3, "0.335"), 10.0),
                    note_line("Vino", 2.5, "3.33")}),
       "23.45"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = delivered({{"note_number", std::to_string(++number)}, {"lines", c.lines}});
    // Read before the invoice exists, so the note's figures are worked out on its own and cannot
    // be taken from the invoice.
    const json note = service_->get_note(id)["note"];
    const json answer = invoice(json::array({id}));
    ASSERT_TRUE(answer["ok"]) << answer.dump();
    const json stored = store_->get_invoice_by_id(answer["invoice_id"]);
    EXPECT_EQ(utils::format_2dp(note["total_amount"].get<double>()), c.total);
    EXPECT_EQ(note["total_amount"], stored["total_amount"]);
    EXPECT_EQ(note["subtotal"], stored["subtotal"]);
    EXPECT_EQ(note["iva_total"], stored["total_vat"]);
    // The note's page: each line's total is its invoice line's net and VAT, and the totals are
    // the invoice's.
    const std::string html = service_->render_html(note, "es", spanish_issuer());
    // Worked out again from the stored invoice to get net and VAT per line, since the page shows a
    // line's total with VAT included.
    const models::InvoiceFigures figures =
        models::invoice_figures(models::Invoice::from_dict(stored));
    for (const models::LineFigures& line : figures.lines) {
      EXPECT_NE(html.find(doc_locale::money((line.net + line.vat).to_double()) + "</td>"),
                std::string::npos)
          << html;
    }
    // The keys are the invoice's names; the note calls its VAT iva_total. The closing tag in the
    // search ties each figure to the end of a table cell.
    for (const char* key : {"subtotal", "total_vat", "total_amount"}) {
      EXPECT_NE(html.find(doc_locale::money(stored[key].get<double>()) + "</td>"),
                std::string::npos)
          << key;
    }
  }
}

TEST_F(SalesNoteInvoicingTest, RefusalsComeBeforeAnythingIsIssued) {
  const int64_t draft_id = draft({{"note_number", "5"}});
  const int64_t mine = delivered({{"note_number", "6"}});
  const int64_t other = delivered({{"note_number", "7"}, {"customer_nif", "87654321X"}});
  const int64_t no_nif = delivered({{"note_number", "8"}, {"customer_nif", ""}});
  struct Case {
    json ids;
    std::string type;
    json issuer;
    json expected;
  };
  const json es = spanish_issuer();
  // A null inside the list is a bad id, but a null in place of the list counts as no notes. The
  // type is case-sensitive. With a draft followed by an unknown id the draft is reported, so the
  // missing note does not take precedence. The note in mine serves several cases, which works only
  // as long as no refusal changes its status.
  const Case cases[] = {
      {json::array({mine, "x"}), "F1", es, {{"ok", false}, {"reason", "invalid_ids"}}},
      {json::array({mine, nullptr}), "F1", es, {{"ok", false}, {"reason", "invalid_ids"}}},
      {json::array(), "F1", es, {{"ok", false}, {"reason", "no_notes"}}},
      {nullptr, "F1", es, {{"ok", false}, {"reason", "no_notes"}}},
      {json::array({mine}), "f1", es, {{"ok", false}, {"reason", "invalid_type"}}},
      {json::array({mine, 999}), "F1", es, {{"ok", false}, {"reason", "not_found"}, {"id", 999}}},
      {json::array({draft_id, 999}),
       "F1",
       es,
       {{"ok", false}, {"reason", "not_delivered"}, {"ref", "ALB-2026-0000005"}}},
      {json::array({mine, other}), "F1", es, {{"ok", false}, {"reason", "mixed_customers"}}},
      {json::array({no_nif}), "F1", es, {{"ok", false}, {"reason", "invalid_customer"}}},
      {json::array({mine}), "F1", nullptr, {{"ok", false}, {"reason", "issuer_required"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.dump() + c.type);
    json answer = invoice(c.ids, c.type, c.issuer);
    // The wording of this message is left open: it has to be there, and is then removed so that
    // the rest of the answer can be compared exactly.
    if (c.expected["reason"] == "invalid_customer") {
      EXPECT_FALSE(answer.value("message", "").empty());
      answer.erase("message");
    }
    EXPECT_EQ(answer, c.expected);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM invoices")[0][0], 0);
  // The same customer without tax ID passes as a simplified invoice.
  EXPECT_TRUE(invoice(json::array({no_nif}), "F2")["ok"]);

  // Built with the store alone. The note is still delivered and could be billed, so the missing
  // invoice service is the only ground for refusal.
  SalesNoteService without(store_);
  EXPECT_EQ(without.invoice_notes(json::array({mine})),
            (json{{"ok", false}, {"reason", "invoice_service_missing"}}));
}

TEST_F(SalesNoteInvoicingTest, AHundredNotesFitOneInvoiceAndAHundredAndOneDoNot) {
  json ids = json::array();
  for (int i = 1; i <= 100; ++i) ids.push_back(delivered({{"note_number", std::to_string(i)}}));
  json too_many = ids;
  // No note has id 4242, yet the answer is too_many and not not_found: the size is checked before
  // the notes are looked up.
  too_many.push_back(4242);
  EXPECT_EQ(invoice(too_many), (json{{"ok", false}, {"reason", "too_many"}}));
  json repeated = ids;
  // 150 entries but still 100 different notes, so the limit applies after repeats are dropped.
  for (int i = 0; i < 50; ++i) repeated.push_back(ids[i]);
  const json answer = invoice(repeated);
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["linked"], 100);
  const json stored = store_->get_invoice_by_id(answer["invoice_id"]);
  EXPECT_EQ(stored["items"].size(), 100);
  // A full number such as ALB-2026-0000001 has 16 characters, so a hundred of them with separators
  // run to about 1,800. The description is cut at 500, counted in characters and not in bytes.
  EXPECT_EQ(utils::char_count(stored["description"].get<std::string>()), 500);
}

TEST_F(SalesNoteInvoicingTest, TheNumberIsTheIssuersNextOneInTheSeries) {
  // Both issuers use the same series text, so only the tax ID tells their invoices apart. The
  // ASSERT inside needs a lambda that returns void.
  const auto issue_for = [&](const std::string& nif) {
    models::Invoice other(models::InvoiceFields{
        .invoice_series = series(),
        .issuer = models::Issuer{.name = "Otra", .address = "C/ 2", .nif = nif},
        .recipient = models::Recipient(models::RecipientFields{.name = "X", .nif = CUSTOMER_NIF}),
        .items = {models::InvoiceItem(
            models::InvoiceItemFields{.description = "s", .unit_price = 1})},
    });
    ASSERT_TRUE(invoices_->create_invoice(other, models::SystemInfo{}).success);
  };
  for (int i = 0; i < 9; ++i) issue_for("87654321X");
  for (int i = 0; i < 3; ++i) issue_for(ISSUER_NIF);
  // The general next number is 10, after the other issuer's nine, while the invoicing must take 4,
  // after this issuer's three. Different counts make a mix-up of the two visible.
  EXPECT_EQ(store_->get_next_invoice_number(std::nullopt, "F1").number, "000010");
  const json answer = invoice(json::array({delivered()}));
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["invoice_ref"], series() + "-000004");
  EXPECT_EQ(store_->get_invoice_by_id(answer["invoice_id"])["issuer"]["nif"], ISSUER_NIF);
}

TEST_F(SalesNoteInvoicingTest, WarningsKeepTheInvoiceIssued) {
  // The renderer fails once the invoice is already issued. That cannot be undone, so the answer
  // stays ok, with an empty path, a warning and the exception's text in message.
  render_hook_ = [](const models::Invoice&) { throw std::runtime_error("renderer down"); };
  const int64_t first = delivered({{"note_number", "1"}});
  json answer = invoice(json::array({first}));
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["pdf_path"], "");
  EXPECT_EQ(answer["warning"], "pdf_failed");
  EXPECT_NE(answer["message"].get<std::string>().find("renderer down"), std::string::npos);
  EXPECT_EQ(query("SELECT status FROM sales_notes WHERE id = ?", {first})[0][0], "invoiced");
}

// A note voided after the invoicing read it (here by its own thread, which holds the lock) is
// never billed: the invoice is stored only with every note it bills linked, so nothing is
// chained and the refusal names the note.
TEST_F(SalesNoteInvoicingTest, ANoteVoidedBeforeTheLinkStoresNoInvoice) {
  const int64_t a = delivered({{"note_number", "2"}});
  const int64_t b = delivered({{"note_number", "3"}});
  // Kept to show afterwards that the refused invoicing did not move the chain's last hash.
  const std::string head = store_->get_last_invoice_hash(ISSUER_NIF).hash_value;
  step_hook_ = [&](std::string_view step) {
    if (step == "head") {
      EXPECT_TRUE(service_->void_note(b)["ok"]);
    }
  };
  const json answer = invoice(json::array({a, b}));
  // Cleared before the last invoicing below, which would otherwise run the hook again and try to
  // void b a second time.
  step_hook_ = nullptr;
  EXPECT_EQ(answer, (json{{"ok", false},
                          {"reason", "not_delivered"},
                          {"ref", service_->db().get_note(b)["full_number"]}}));
  EXPECT_EQ(query("SELECT status FROM sales_notes WHERE id = ?", {a})[0][0], "delivered");
  EXPECT_EQ(query("SELECT status FROM sales_notes WHERE id = ?", {b})[0][0], "voided");
  EXPECT_EQ(query("SELECT COUNT(*) FROM invoices")[0][0], 0);
  EXPECT_EQ(store_->get_last_invoice_hash(ISSUER_NIF).hash_value, head);
  // The refusal leaves note a free: it can be invoiced alone straight away.
  EXPECT_EQ(invoice(json::array({a}))["ok"], true);
}

// A second process voids a note while it is being invoiced, between the invoice and its link:
// the void waits for the lock the invoicing holds, so the invoice bills and links both notes
// and the void is refused as invoiced.
TEST_F(SalesNoteInvoicingTest, AVoidFromAnotherProcessWaitsForTheInvoicing) {
  const int64_t a = delivered({{"note_number", "1"}});
  const int64_t b = delivered({{"note_number", "2"}});
  // The go pipe carries one byte from parent to child, the signal to void; told carries the answer
  // back as JSON text.
  int go[2];
  int told[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child blocks until the signal arrives. It leaves through _exit, so that neither the test
  // framework's shutdown nor the fixture's clean-up runs a second time in the copied process.
  if (child == 0) {
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    const std::string voided = service_->void_note(b).dump();
    ::_exit(::write(told[1], voided.data(), voided.size()) == static_cast<ssize_t>(voided.size())
                ? 0
                : 3);
  }
  ::close(told[1]);
  const fs::path lock_file = *utils::chain_lock_file(store_->db_path());
  // True if the child finished without waiting. It has then been reaped as well, so the waitpid
  // after the read loop must be skipped.
  bool ended = false;
  step_hook_ = [&](std::string_view step) {
    if (step != "head") return;
    ASSERT_EQ(::write(go[1], "v", 1), 1);
    // Until the child waits for the lock (or, were the void not to wait, has done it).
    const utils::UniqueFd probe(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
    // Polls instead of sleeping for a fixed time, so the invoicing goes on only once the child is
    // known to be waiting, however slow the machine is.
    for (;;) {
      // Built afresh each round because the query overwrites it. The braces also zero l_pid, which
      // the F_OFD commands require.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = utils::WAIT_BYTE;
      lock.l_len = 1;
      // Only asks whether the lock could be placed, and takes nothing. F_UNLCK in the answer means
      // that nobody holds the wait byte yet; any other type means that the child is queueing.
      ASSERT_EQ(::fcntl(probe.get(), F_OFD_GETLK, &lock), 0);
      if (lock.l_type != F_UNLCK) break;
      int status = 0;
      // With WNOHANG this returns 0 while the child runs. Without the check, a void that did not
      // wait would leave the loop spinning for ever.
      if (::waitpid(child, &status, WNOHANG) == child) {
        ended = true;
        break;
      }
      std::this_thread::yield();
    }
  };
  const json answer = invoice(json::array({a, b}));
  step_hook_ = nullptr;
  std::string voided;
  char buffer[512];
  // Reads until end of file, which comes only when every write end is closed. That is why the
  // parent closes its own copy of told[1] right after the fork.
  for (ssize_t got; (got = ::read(told[0], buffer, sizeof buffer)) > 0;) voided.append(buffer, got);
  ::close(told[0]);
  ::close(go[0]);
  ::close(go[1]);
  if (!ended) ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ended) << "the void did not wait for the invoicing";
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["linked"], 2);
  EXPECT_FALSE(answer.contains("warning")) << answer.dump();
  EXPECT_EQ(json::parse(voided), (json{{"ok", false}, {"reason", "invoiced"}}));
  for (const int64_t id : {a, b}) {
    EXPECT_EQ(query("SELECT status, invoice_id FROM sales_notes WHERE id = ?", {id})[0],
              (json{"invoiced", answer["invoice_id"]}));
  }
}

TEST_F(SalesNoteInvoicingTest, OfTwoInvoicingsAtOnceTheSecondFindsTheNotesInvoiced) {
  const json ids =
      json::array({delivered({{"note_number", "1"}}), delivered({{"note_number", "2"}})});
  // Sized in advance, so each thread writes to its own element and no lock is needed.
  std::vector<json> answers(2);
  std::barrier start(2);
  auto run = [&](int i) {
    start.arrive_and_wait();
    answers[i] = invoice(ids);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  // Which thread wins is not fixed, so the outcomes are compared without order. A multiset still
  // tells one "ok" from two.
  std::multiset<std::string> outcomes;
  for (const json& answer : answers) {
    outcomes.insert(answer["ok"] ? "ok" : answer["reason"].get<std::string>());
  }
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"already_invoiced", "ok"}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM invoices")[0][0], 1);
}

TEST_F(SalesNoteInvoicingTest, ALocalInvoiceIsMailedOnlyAfterTheLinkAndOutsideTheLock) {
  smtp_testing::SmtpStandIn server("stall");
  // Two FIFOs steer the server: stalled reports that it is holding a mail, and go lets it carry
  // on. They are made before any mail is sent.
  const fs::path stalled = server.spool() / "stalled";
  const fs::path go = server.spool() / "go";
  ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  config::SecureConfig().set_smtp_config({{"host", "127.0.0.1"},
                                          {"port", server.port()},
                                          {"user", smtp_testing::USER},
                                          {"password", smtp_testing::PASSWORD},
                                          {"use_tls", true},
                                          {"from_email", smtp_testing::USER}});
  InvoiceService::Options options;
  // Copies a ready one-page PDF in place of rendering, so the mail has a file to attach and the
  // test does not depend on the renderer.
  options.make_renderer = [](std::shared_ptr<const QRService>) -> InvoiceRenderer {
    return [](const models::Invoice&, const fs::path& pdf, const std::string&) {
      fs::copy_file(fs::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf", pdf,
                    fs::copy_options::overwrite_existing);
    };
  };
  options.mail_ca_bundle = smtp_testing::pki().ca.string();
  auto mailing = std::make_shared<InvoiceService>(store_, fs::path(), std::move(options));
  const SalesNoteService notes(store_, nullptr, mailing);
  const int64_t id = delivered({{"customer_email", "bar@example.com"}});

  json answer;
  // Runs in its own thread because the call does not return until the held mail is released.
  std::thread invoicing(
      [&] { answer = notes.invoice_notes(json::array({id}), "F1", spanish_issuer()); });
  {
    // Opening the FIFO waits until the server holds the mail at DATA.
    const int fd = ::open(stalled.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Already invoiced while the mail is still on hold: the link is stored before the mail is sent.
  EXPECT_EQ(query("SELECT status FROM sales_notes WHERE id = ?", {id})[0][0], "invoiced");
  // While the mail is on hold, another issue takes the chain lock and ends.
  models::Invoice other(models::InvoiceFields{
      .invoice_series = "B",
      .issuer = models::Issuer{.name = "Emisora", .address = "C/ 1", .nif = ISSUER_NIF},
      .recipient = models::Recipient(models::RecipientFields{.name = "X", .nif = CUSTOMER_NIF}),
      .items = {models::InvoiceItem(
          models::InvoiceItemFields{.description = "s", .unit_price = 1})},
  });
  // Would block here if the first invoicing kept the chain lock while mailing, because the mail is
  // released only further down.
  EXPECT_TRUE(mailing->create_invoice(other, models::SystemInfo{}, "es", false, false).success);
  {
    // Opening for writing blocks until the server has opened its reading end, so the release
    // cannot be missed.
    const int fd = ::open(go.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The thread writes answer, so it is read only after the join.
  invoicing.join();
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  // Just one mail arrives: the second invoice, issued in the meantime, sent none.
  EXPECT_EQ(server.received(), 1);
  const json mail = smtp_testing::parse_with_python(server.spool() / "1.eml");
  EXPECT_NE(mail["to"].get<std::string>().find("bar@example.com"), std::string::npos);
  EXPECT_NE(mail["subject"].get<std::string>().find(answer["invoice_ref"].get<std::string>()),
            std::string::npos)
      << mail.dump();
}

}  // namespace
}  // namespace qv::services::sales_note_test
