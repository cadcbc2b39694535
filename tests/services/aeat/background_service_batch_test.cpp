#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"
#include "services/aeat/xml_service_answers.h"
#include "support/memory_folder.h"

namespace qv::services::testing {
namespace {

using qv::testing::LineVerdict;

// Searches again one character after each hit, so overlapping hits would count too. An element
// with an opening and a closing tag counts twice when `part` is its bare name, once when `part`
// includes the opening bracket.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Pads to the six digits the invoice numbers use: 7 gives 000007 and 1500 gives 001500. `i` must
// have six digits at most, because the padding length is unsigned and would wrap round for a
// longer number.
std::string number_of(int i) {
  std::string digits = std::to_string(i);
  return std::string(6 - digits.size(), '0') + digits;
}

class QueueBatchTest : public QueueTest {
 protected:
  // Thousands of records, each stored in a commit of its own: the database goes to a folder
  // in memory where the system has one, so no commit waits for the disk.
  void SetUp() override {
    // The link has to stand before the base SetUp runs, so that what is then written under "store"
    // lands in memory. An empty path means there is no such folder, and "store" is left to the
    // base.
    if (!memory_.path.empty()) {
      std::filesystem::create_directory_symlink(memory_.path, root() / "store");
    }
    QueueTest::SetUp();
  }
  // `count` records of one chain, all pending.
  void backlog(int count) {
    // Counts from 1 so that in a fresh store the row id, the number and the hash of a record
    // agree: the third is row 3, A-000003, HASH3. The tests address rows by that same number.
    for (int i = 1; i <= count; ++i) append({.number = number_of(i)}, "HASH" + std::to_string(i));
  }

  // Being a member, the folder exists before SetUp links to it and outlasts TearDown.
  qv::testing::MemoryFolder memory_{"qv-queue-batch"};
};

// 2500 records make two full envelopes of 1000 and a last one of 500. The refused record, 1500,
// sits in the middle of the second, so the test also shows that a refusal stops neither the rest
// of its own envelope nor the one after it.
TEST_F(QueueBatchTest, ABacklogGoesOutInChainOrderInEnvelopesOfAThousand) {
  backlog(2500);
  // One record of the second envelope is refused; the others are registered.
  stand_in_->answer_lines([](const std::string& number) {
    return number == "A-001500" ? LineVerdict{"Incorrecto", "1189", "Falta Destinatarios."}
                                : LineVerdict{};
  });
  BackgroundService& service = queue();
  // One refused record is enough for the run to answer false, although 2499 were accepted.
  EXPECT_FALSE(service.process_pending_invoices());

  const auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::vector<std::size_t> sizes = {1000, 1000, 500};
  int next = 1;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(count_of(seen[i].body, "<sum:RegistroFactura>"), sizes[i]);
    // In chain order: each envelope's first record follows the last of the one before.
    const std::string first = "<sum1:NumSerieFactura>A-" + number_of(next);
    EXPECT_LT(seen[i].body.find(first),
              seen[i].body.find("<sum1:NumSerieFactura>A" + number_of(next + 1)));
    // Moves on to the number that opens the next envelope: 1, then 1001, then 2001.
    next += static_cast<int>(sizes[i]);
  }
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
  // The agency's wait before each envelope after the first.
  {
    // The inner block gives mutex_ back before the end of the test locks it again; two guards on
    // it in one scope would collide.
    std::lock_guard lock(mutex_);
    // Three envelopes have two gaps, hence two waits of 60 seconds: none before the first envelope
    // and none after the last.
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(60))));
  }

  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE aeat_status = 'Correcto'"), 2499);
  // The stored status joins the line's state and its error code with a colon.
  EXPECT_EQ(value("SELECT aeat_status FROM invoices WHERE aeat_status != 'Correcto'"),
            "Incorrecto:1189");
  EXPECT_EQ(value("SELECT full_invoice_number FROM invoices WHERE aeat_status != 'Correcto'"),
            "A-001500");
  // Record 2500 travelled in the third envelope, so it must carry the CSV of the third answer and
  // not that of an earlier one.
  EXPECT_EQ(value("SELECT aeat_csv FROM invoices WHERE full_invoice_number = 'A-002500'"),
            "A-STANDIN3");
  EXPECT_EQ(service.success_count(), 2499);
  EXPECT_EQ(service.error_count(), 1);
  // The acceptances reported must agree with the success counter: 2500 sent less the one refused.
  std::lock_guard lock(mutex_);
  EXPECT_EQ(accepted_.size(), 2499u);
}

// Follows three records through four answers: one line for each record, an answer with one line
// left out, and two faults for the whole envelope. The steps build on each other, since the second
// answer is put together from the lines stored after the first, and the attempt counted there
// decides what the next run asks.
TEST_F(QueueBatchTest, EachAnswerLineIsJudgedAsASingleAnswerIs) {
  backlog(3);
  // A duplicate line without the registered record's block is the agency's rejection.
  stand_in_->answer_lines([](const std::string& number) {
    return number == "A-000002" ? LineVerdict{"Incorrecto", "3000", "Duplicado."} : LineVerdict{};
  });
  BackgroundService& service = queue();
  EXPECT_FALSE(service.process_pending_invoices());
  EXPECT_EQ(status_of(1), "Correcto");
  EXPECT_EQ(status_of(2), "Incorrecto:3000");
  EXPECT_EQ(status_of(3), "Correcto");
  // Each record keeps its own line of the answer, readable on its own.
  const auto kept = [&](int64_t id) {
    return store().get_invoice_with_status(id)["aeat_response"].get<std::string>();
  };
  for (const int i : {1, 2, 3}) {
    SCOPED_TRACE(i);
    const std::string line = kept(i);
    // Two hits are the opening and closing tag of a single line, so no neighbour's line was stored
    // with it.
    EXPECT_EQ(count_of(line, "RespuestaLinea"), 2u);
    for (const int other : {1, 2, 3}) {
      // The record's own number must be in its line and the other two must not.
      EXPECT_EQ(line.find("A-" + number_of(other)) != std::string::npos, other == i) << other;
    }
    EXPECT_EQ(parse_response(line)["estado_registro"], i == 2 ? "Incorrecto" : "Correcto");
  }

  // A record the answer has no line for has no usable answer: one attempt counted.
  exec("UPDATE invoices SET aeat_status = 'pending'");
  const std::string two_lines = "<Respuesta>" + kept(1) + kept(3) + "</Respuesta>";
  stand_in_->script({{.status = 200, .body = two_lines}});
  EXPECT_FALSE(service.process_pending_invoices());
  EXPECT_EQ(status_of(2), "pending");
  EXPECT_EQ(attempts_of(2), 1);
  // Record 1 had its line in the same answer, so the missing line of record 2 costs it no attempt.
  EXPECT_EQ(attempts_of(1), 0);

  // A fault for the whole envelope is every record's. A record whose send went unanswered is
  // first asked for through the agency's query, which here shows nothing.
  exec("UPDATE invoices SET aeat_status = 'pending'");
  const qv::testing::StandInAnswer nothing_held = qv::testing::consulta_answer({});
  // Record 2 alone was left unanswered, so one query comes before the send. The script is used up
  // in order, and an answer too few or too many would shift the fault to the wrong request.
  stand_in_->script({nothing_held, qv::testing::StandInAnswer::fault("fault_4110.xml")});
  EXPECT_FALSE(service.process_pending_invoices());
  for (const int64_t id : {1, 2, 3}) EXPECT_EQ(status_of(id), "pending") << id;
  // After fault 4110 all three records are still pending and each is asked for first, hence three
  // empty query answers before the send. Fault 4102 differs from 4110 in that it ends the wait and
  // is stored as the status.
  stand_in_->script({nothing_held, nothing_held, nothing_held,
                     qv::testing::StandInAnswer::fault("fault_4102.xml")});
  EXPECT_FALSE(service.process_pending_invoices());
  for (const int64_t id : {1, 2, 3}) EXPECT_EQ(status_of(id), "Error:4102") << id;
}

// The trigger makes the store refuse row 3 after the agency has accepted all three. Rows 1 and 2
// must then stay pending as well, and neither the counter nor the acceptance callback may report
// them, since nothing was committed.
TEST_F(QueueBatchTest, AnEnvelopesAnswersAreStoredInOneTransaction) {
  backlog(3);
  stand_in_->answer_lines([](const std::string&) { return LineVerdict{}; });
  // The third record's answer cannot be stored: none of the envelope's is.
  exec(
      "CREATE TRIGGER refuse_third BEFORE UPDATE OF aeat_status ON invoices WHEN NEW.id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  BackgroundService& service = queue();
  EXPECT_FALSE(service.process_pending_invoices());
  for (const int64_t id : {1, 2, 3}) EXPECT_EQ(status_of(id), "pending") << id;
  EXPECT_EQ(service.success_count(), 0);
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(accepted_.empty());
  }

  exec("DROP TRIGGER refuse_third");
  // Once the trigger is gone the next run settles the same three rows, so the failed store left
  // them fit to be taken up again.
  EXPECT_TRUE(service.process_pending_invoices());
  for (const int64_t id : {1, 2, 3}) EXPECT_EQ(status_of(id), "Correcto") << id;
}

TEST_F(QueueBatchTest, LateAndOnTimeRecordsNeverShareAnEnvelope) {
  // Two records generated an hour ago (late), then one on time.
  for (const auto& [number, minute] : {std::pair{"000001", 0}, {"000002", 1}, {"000003", 61}}) {
    models::Invoice invoice = make_invoice({.number = number});
    // The minutes count from 9:00 at an offset of 3600 seconds: 0 is 9:00, 1 is 9:01 and 61
    // becomes 10:01.
    invoice.generation_timestamp = models::RecordTimestamp(
        utils::DateTime{2026, 3, 5, 9 + minute / 60, minute % 60, 0, 0, 3600});
    invoice.environment = "preproduction";
    // Read anew for each record, so that each one links to the hash saved just before it.
    const auto head = store().get_last_invoice_hash("B12345678", "preproduction");
    store().save_invoice(invoice, std::string("HASH") + number, head.hash_value);
  }
  stand_in_->answer_lines([](const std::string&) { return LineVerdict{}; });
  EXPECT_TRUE(queue().process_pending_invoices());
  const auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(count_of(seen[0].body, "<sum:RegistroFactura>"), 2u);
  // Two late records but one mark: the envelope carries it once for all its records, which is why
  // an on-time record cannot travel in it.
  EXPECT_EQ(count_of(seen[0].body, "<sum1:Incidencia>S</sum1:Incidencia>"), 1u);
  EXPECT_EQ(count_of(seen[1].body, "<sum:RegistroFactura>"), 1u);
  EXPECT_EQ(count_of(seen[1].body, "Incidencia"), 0u);
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

TEST(QueueAnswerLines, EveryLineReadAsASingleAnswer) {
  const std::string ns =
      "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/"
      "aeat/tike/cont/ws/";
  const std::string line_ok =
      "<r:RespuestaLinea><r:IDFactura><s:NumSerieFactura>A1</s:NumSerieFactura></r:IDFactura>"
      "<r:EstadoRegistro>Correcto</r:EstadoRegistro></r:RespuestaLinea>";
  // The line's own error code, 3000, and that of the registered duplicate, 2000, sit in elements
  // of the same local name. They differ in namespace and nesting, and the parser has to keep them
  // apart.
  const std::string line_dup =
      "<r:RespuestaLinea><r:IDFactura><s:NumSerieFactura>A2</s:NumSerieFactura></r:IDFactura>"
      "<r:EstadoRegistro>Incorrecto</r:EstadoRegistro>"
      "<r:CodigoErrorRegistro>3000</r:CodigoErrorRegistro>"
      "<r:DescripcionErrorRegistro>Duplicado</r:DescripcionErrorRegistro>"
      "<r:RegistroDuplicado><s:EstadoRegistroDuplicado>AceptadaConErrores"
      "</s:EstadoRegistroDuplicado><s:CodigoErrorRegistro>2000</s:CodigoErrorRegistro>"
      "<s:DescripcionErrorRegistro>Otro</s:DescripcionErrorRegistro></r:RegistroDuplicado>"
      "</r:RespuestaLinea>";
  const std::string answer = "<r:Respuesta xmlns:r=\"" + ns +
                             "RespuestaSuministro.xsd\" xmlns:s=\"" + ns +
                             "SuministroInformacion.xsd\"><r:CSV>C1</r:CSV>"
                             "<r:TiempoEsperaEnvio>60</r:TiempoEsperaEnvio>"
                             "<r:EstadoEnvio>ParcialmenteCorrecto</r:EstadoEnvio>" +
                             line_ok + line_dup + "</r:Respuesta>";
  // CSV, waiting time and overall state stand once in the answer, outside the lines, yet are
  // expected with the fields of a line.
  const std::vector<json> lines = parse_response_lines(answer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["invoice_number"], "A1");
  EXPECT_EQ(lines[0]["estado_registro"], "Correcto");
  EXPECT_EQ(lines[0]["csv"], "C1");
  EXPECT_EQ(lines[0]["estado"], "ParcialmenteCorrecto");
  EXPECT_EQ(lines[0]["tiempo_espera_envio"], "60");
  EXPECT_EQ(lines[1]["invoice_number"], "A2");
  EXPECT_EQ(lines[1]["codigo_error"], "3000");
  EXPECT_EQ(lines[1]["estado_duplicado"], "AceptadaConErrores");
  EXPECT_EQ(lines[1]["codigo_error_duplicado"], "2000");
  EXPECT_EQ(lines[1]["error_description"], "Duplicado");
  // Each line's own element, with the namespaces it uses declared, reads as the line did.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string own = lines[i]["answer_line"].get<std::string>();
    // Position 0 means that the kept text begins with the line's element and that the declaration
    // of `r`, made on the root in the full answer, has been copied into it.
    EXPECT_EQ(own.find("<r:RespuestaLinea xmlns:r=\"" + ns + "RespuestaSuministro.xsd\""), 0u)
        << own;
    EXPECT_NE(own.find("xmlns:s=\"" + ns + "SuministroInformacion.xsd\""), std::string::npos);
    json alone = parse_response_lines(own).front();
    json line = lines[i];
    // The first three come from the surrounding answer, which a line on its own no longer has, and
    // answer_line is the kept text itself. What remains must be equal.
    for (const char* key : {"estado", "csv", "tiempo_espera_envio", "answer_line"}) {
      alone.erase(key);
      line.erase(key);
    }
    EXPECT_EQ(alone, line) << i;
  }

  // Without lines: the single answer; unreadable: the error alone.
  EXPECT_EQ(parse_response_lines("<x><EstadoRegistro>Correcto</EstadoRegistro></x>"),
            std::vector<json>{parse_response("<x><EstadoRegistro>Correcto</EstadoRegistro></x>")});
  const std::vector<json> broken = parse_response_lines("<x>");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].contains("error"));
  // A single key: no half-read field may stand beside the error.
  EXPECT_EQ(broken[0].size(), 1u);
}

}  // namespace
}  // namespace qv::services::testing
