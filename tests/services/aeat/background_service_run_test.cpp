#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"
#include "services/aeat/xml_service_aeat_client.h"
#include "services/store/aeat_in_flight.h"
#include "services/store/aeat_send_waits.h"

namespace qv::services::testing {
namespace {

using qv::testing::StandInAnswer;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(QueueTest, EveryAgencyAnswerEndsAsTheOutcomeRulesSay) {
  // The agency's query shows the registered record of a duplicate: this one.
  const auto registered = [](const std::string& series) {
    // These fields have to agree with the record append stores for the same series, or the
    // duplicate would count as somebody else's. The agency's number has a dash, S4-000001, while
    // the callbacks and messages name the same record S4000001.
    return qv::testing::consulta_answer({{.number = series + "-000001",
                                          .date = "05-03-2026",
                                          .huella = "H" + series,
                                          .timestamp = "2026-03-05T10:00:00+01:00",
                                          .producer_nif = "B87654321",
                                          .system_id = "01",
                                          .installation = "0001"}});
  };
  struct Case {
    const char* name;
    // Served one per request, in this order. The length is also the number of requests the run is
    // expected to make, so a duplicate needs a second answer for the query that follows it.
    std::vector<StandInAnswer> answers;
    const char* stored;  // the record's status after the run
    // Of these cases only the 200 with a body that is not XML uses up an attempt. Faults, the 503
    // page, the empty 200 and the dropped connection leave the count at 0, so they do not bring
    // the record nearer to leaving the queue.
    int64_t attempts;
    bool accepted;
    const char* last_error;  // a part of it; "" when it must be none
    bool in_flight = false;  // no answer says whether the agency holds it
  };
  // A case's series comes from its place in this table, S1 for the first, and the registered calls
  // name S4, S5 and S6 to match. A case added or moved above them shifts the numbers, and their
  // hashes would no longer fit.
  const Case cases[] = {
      {"accepted", {StandInAnswer::document("accepted.xml")}, "Correcto", 0, true, ""},
      {"accepted with errors",
       {StandInAnswer::document("accepted_with_errors.xml")},
       "AceptadoConErrores:2000",
       0,
       true,
       ""},
      {"rejected", {StandInAnswer::document("rejected.xml")}, "Incorrecto:1189", 0, false, ""},
      {"duplicate, registered Correcta",
       {StandInAnswer::document("duplicate_correcta.xml"), registered("S4")},
       "Correcto",
       0,
       true,
       ""},
      {"duplicate, registered AceptadaConErrores",
       {StandInAnswer::document("duplicate_aceptadaconerrores.xml"), registered("S5")},
       "AceptadoConErrores:2000",
       0,
       true,
       ""},
      {"duplicate, registered and annulled since",
       {StandInAnswer::document("duplicate_anulada.xml"), registered("S6")},
       "Correcto",
       0,
       true,
       ""},
      {"duplicate, the query fails",
       {StandInAnswer::document("duplicate_correcta.xml"), StandInAnswer::fault("fault_4110.xml")},
       "pending",
       0,
       false,
       "registered duplicate not confirmed",
       true},
      {"fault 4102",
       {StandInAnswer::fault("fault_4102.xml")},
       "Error:4102",
       0,
       false,
       "Error:4102: Codigo[4102].El XML no cumple el esquema"},
      {"fault 4110",
       {StandInAnswer::fault("fault_4110.xml")},
       "pending",
       0,
       false,
       "Codigo[4110]",
       true},
      {"fault 4134",
       {StandInAnswer::fault("fault_4134.xml")},
       "pending",
       0,
       false,
       "Codigo[4134]",
       true},
      {"503 page",
       {{.status = 503, .body = "<html><body>Busy<br></body></html>", .content_type = "text/html"}},
       "pending",
       0,
       false,
       "HTTP 503: Service Unavailable",
       true},
      {"empty 200", {{.status = 200}}, "pending", 0, false, "unreadable AEAT answer", true},
      {"non-XML 200",
       {{.status = 200, .body = "Servicio no disponible", .content_type = "text/plain"}},
       "pending",
       1,
       false,
       "unreadable AEAT answer",
       true},
      {"dropped connection", {{.status = 200, .drop = true}}, "pending", 0, false, "", true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's record is the first of an issuer's chain of its own.
    const std::string issuer = "B1234567" + std::to_string(number % 10);
    const std::string series = "S" + std::to_string(++number);
    const int64_t id = append({.series = series, .issuer_nif = issuer}, "H" + series);
    // The certificate is made out to the case's own issuer. With another holder the queue would
    // hold the record back and the scripted answers would never be asked for.
    const std::string cert =
        stand_in_->ca().client_p12(root() / (series + ".p12"), PASSWORD, holder(issuer)).string();
    BackgroundService& service = queue(cert);
    const std::size_t before = stand_in_->requests().size();
    stand_in_->script(c.answers);

    EXPECT_EQ(service.process_pending_invoices(), c.accepted);
    // Every scripted answer is used and nothing more is asked: a failed send is not repeated
    // within the same run.
    EXPECT_EQ(stand_in_->requests().size(), before + c.answers.size());
    EXPECT_EQ(status_of(id), c.stored);
    EXPECT_EQ(attempts_of(id), c.attempts);
    // The mark is read from the store, not from the queue object. It stays set where the agency
    // may already hold the record, and is gone once an answer has settled its status.
    EXPECT_EQ(store().with_connection(
                  [&](utils::sqlite::Connection& conn) { return is_in_flight(conn, id); }),
              c.in_flight);
    // Each case has one record, so it must show up in exactly one of the two counters.
    EXPECT_EQ(service.success_count(), c.accepted ? 1 : 0);
    EXPECT_EQ(service.error_count(), c.accepted ? 0 : 1);
    const auto error = service.last_error();
    // An empty text demands the absence of an error only for an accepted record. For the rejected
    // record and the dropped connection it leaves the message open.
    if (std::string(c.last_error).empty() && c.accepted) {
      EXPECT_FALSE(error.has_value());
    } else if (!std::string(c.last_error).empty()) {
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(contains(*error, c.last_error)) << *error;
    }
    const json row = store().get_invoice_with_status(id);
    if (c.accepted) {
      // The case's name matters here: a name with this word expects no CSV, as the answer to a
      // duplicate brings none, and any other accepted case expects the one from the saved
      // document.
      const bool duplicate = contains(c.name, "duplicate");
      EXPECT_EQ(row["aeat_csv"], duplicate ? json(nullptr) : json("A-Y2MK3TBPQ7ZLAH"));
      EXPECT_TRUE(contains(row["aeat_response"].get<std::string>(), "RespuestaLinea"));
      // The lock ends with this block. The block further down takes the same mutex again, so the
      // two must not overlap.
      std::lock_guard lock(mutex_);
      // The callback gets the bare state without its code: AceptadoConErrores:2000 is cut at the
      // colon and arrives as AceptadoConErrores.
      EXPECT_EQ(accepted_.back(),
                json({id, series + "000001",
                      std::string(c.stored).substr(0, std::string(c.stored).find(':'))}));
    }
    // A fault that ends the record's sending is kept with it, so the stored answer still shows the
    // agency's reason.
    if (std::string(c.stored).rfind("Error:", 0) == 0) {
      EXPECT_TRUE(contains(row["aeat_response"].get<std::string>(), "faultstring"));
    }
    {
      // The list must be emptied after each case, or front would go on showing the first case's
      // status.
      std::lock_guard lock(mutex_);
      EXPECT_EQ(statuses_.front(), "processing");
      EXPECT_EQ(statuses_.back(), c.accepted ? "completed" : "partial");
      statuses_.clear();
    }
    // Out of the way of the next case's run.
    exec("UPDATE invoices SET aeat_status = 'done' WHERE id = ?", {id});
  }
}

TEST_F(QueueTest, TheEnvelopeIsRebuiltValidAndSentWithTheIssuersCertificate) {
  const int64_t id = append({}, "HASH1");
  EXPECT_TRUE(queue().process_pending_invoices());
  EXPECT_EQ(status_of(id), "Correcto");
  const auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].env, "testing");
  EXPECT_TRUE(contains(seen[0].client_subject, "B12345678"));
  const std::string request = request_document(seen[0].body);
  // An empty text means the document is valid against the schema.
  EXPECT_EQ(schema_errors(request, "SuministroLR.xsd"), "");
  // HASH1 is no real digest. Finding it here shows that the stored hash is sent as it is and not
  // worked out again when the envelope is rebuilt.
  EXPECT_TRUE(contains(request, "<sum1:Huella>HASH1</sum1:Huella>"));
  EXPECT_TRUE(contains(request, "<sum1:NIF>B87654321</sum1:NIF>"));
  EXPECT_TRUE(contains(request, "<sum1:IndicadorMultiplesOT>N</sum1:IndicadorMultiplesOT>"));
  EXPECT_FALSE(contains(request, "Incidencia"));
  EXPECT_FALSE(service_->use_production());
}

TEST_F(QueueTest, SeveralRegisteredIssuersAreDeclaredInEveryRecord) {
  store().save_issuer({.nif = "B12345678", .name = "Uno"});
  store().save_issuer({.nif = "A58818501", .name = "Dos"});
  // One record of one issuer is enough, because the flag follows the issuers saved in the store
  // and not those with records in the queue.
  append({}, "HASH1");
  EXPECT_TRUE(queue().process_pending_invoices());
  EXPECT_TRUE(contains(request_document(stand_in_->requests().at(0).body),
                       "<sum1:IndicadorMultiplesOT>S</sum1:IndicadorMultiplesOT>"));
}

TEST_F(QueueTest, ARecordSentMoreThanTwoMinutesAfterItsGenerationDeclaresAnIncident) {
  // The record is generated at 10:00:00, so 10:02:01 is 121 s later, the first whole second past
  // the limit of 120.
  clock_->set(utils::instant_of(utils::DateTime{2026, 3, 5, 10, 2, 1, 0, 3600}));
  append({}, "HASH1");
  queue().process_pending_invoices();
  const std::string request = request_document(stand_in_->requests().at(0).body);
  EXPECT_TRUE(contains(request, "<sum1:Incidencia>S</sum1:Incidencia>"));
  EXPECT_EQ(schema_errors(request, "SuministroLR.xsd"), "");
}

TEST_F(QueueTest, ModesConnectivityAndSeedsDecideWhetherAnythingIsRead) {
  BackgroundService& service = queue();
  set_mode("local_compliance");
  // The local mode ends as a success without sending: the status goes from processing to idle,
  // never to completed.
  EXPECT_TRUE(service.process_pending_invoices());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"processing", "idle"}));

  set_mode("preproduction");
  // Being offline is a failed run with its own status, found out before any record is tried.
  online_ = false;
  EXPECT_FALSE(service.process_pending_invoices());
  EXPECT_EQ(service.last_error(), "No internet connection");
  EXPECT_EQ(statuses().back(), "offline");

  online_ = true;
  set_mode("production");
  // A record belongs to the environment in force when it is appended. This one is for production,
  // so the later run in preproduction must pass it over and leave it pending.
  const int64_t production = append({.series = "P", .issuer_nif = "B12345678"}, "HP");
  set_mode("preproduction");
  const int64_t test = append({.series = "T", .issuer_nif = "A58818501"}, "HT");
  // A seeded chain head only gives the chain a place to start from. It is not a record to send,
  // which is why the run below still makes a single request.
  store().seed_chain_head("A58818501", "Seed", "preproduction", "X-1", "2026-03-01",
                          std::string(64, 'A'));
  // This certificate's holder carries no NIF. That is not treated as a mismatch, so the record of
  // A58818501 can go out with it.
  const std::string any =
      stand_in_->ca().client_p12(root() / "any.p12", PASSWORD, holder("")).string();
  BackgroundService& second = queue(any);
  EXPECT_TRUE(second.process_pending_invoices());
  EXPECT_EQ(stand_in_->requests().size(), 1u);
  EXPECT_EQ(status_of(test), "Correcto");
  EXPECT_EQ(status_of(production), "pending");
  EXPECT_EQ(stand_in_->requests()[0].env, "testing");
}

TEST_F(QueueTest, TwelveUnusableAnswersTakeTheRecordOutOfTheQueue) {
  const int64_t id = append({}, "HASH1");
  // The fallback answers whatever has no scripted answer, so the queries made between the sends
  // get this same useless text.
  stand_in_->set_fallback({.status = 200, .body = "no XML", .content_type = "text/plain"});
  BackgroundService& service = queue();
  // Each run adds one to the count. After eleven the record is still pending, and the twelfth
  // unusable answer turns it into Error with the last answer stored beside it.
  for (int run = 1; run <= 11; ++run) service.process_pending_invoices();
  EXPECT_EQ(status_of(id), "pending");
  EXPECT_EQ(attempts_of(id), 11);
  service.process_pending_invoices();
  EXPECT_EQ(status_of(id), "Error");
  EXPECT_EQ(store().get_invoice_with_status(id)["aeat_response"], "no XML");
  // A thirteenth run finds nothing to send. The totals below would show it if the record were
  // still in the queue.
  service.process_pending_invoices();
  // Each send after an unusable answer is preceded by the agency's query, which reads nothing.
  const std::vector<qv::testing::SeenRequest> seen = stand_in_->requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const qv::testing::SeenRequest& request) {
                            return request.body.find("RegFactuSistemaFacturacion") !=
                                   std::string::npos;
                          }),
            12);
  // Twelve sends and a query before each of them but the first: 12 + 11 = 23.
  EXPECT_EQ(seen.size(), 23u);
  // The bridge's resend puts it back with a fresh count.
  ASSERT_TRUE(store().requeue_for_aeat(id));
  stand_in_->set_fallback(StandInAnswer::document("accepted.xml"));
  service.process_pending_invoices();
  EXPECT_EQ(status_of(id), "Correcto");
}

TEST_F(QueueTest, ARecordThatCannotGoOutStaysQueuedWhileTheOthersGo) {
  // Certificates are set here per issuer, for A and C only. The queue below is given no
  // certificate of its own, so the record of Q2826000H has nothing to fall back on.
  config::SecureConfig settings;
  const std::string cert_a =
      stand_in_->ca().client_p12(root() / "a.p12", PASSWORD, holder("B12345678")).string();
  const std::string cert_c =
      stand_in_->ca().client_p12(root() / "c.p12", PASSWORD, holder("A58818501")).string();
  ASSERT_TRUE(settings.set_issuer_certificate("B12345678", cert_a, PASSWORD));
  ASSERT_TRUE(settings.set_issuer_certificate("A58818501", cert_c, PASSWORD));
  const int64_t a = append({.series = "A", .issuer_nif = "B12345678"}, "HA");
  const int64_t b = append({.series = "B", .issuer_nif = "Q2826000H"}, "HB");
  const int64_t c = append({.series = "C", .issuer_nif = "A58818501"}, "HC");
  BackgroundService& service = queue("", "");
  // One record held back makes the whole run return false, though it stands between two that are
  // accepted. The held record counts as an error but leaves the others' results alone.
  EXPECT_FALSE(service.process_pending_invoices());
  EXPECT_EQ(status_of(a), "Correcto");
  EXPECT_EQ(status_of(b), "pending");
  EXPECT_EQ(status_of(c), "Correcto");
  EXPECT_EQ(service.error_count(), 1);
  EXPECT_EQ(service.success_count(), 2);
  EXPECT_EQ(service.last_error(), "No certificate configured for Q2826000H");
  EXPECT_EQ(statuses().back(), "partial");
  // The reason is kept per issuer and can be asked for after the run.
  EXPECT_EQ(service.certificate_block_reason("Q2826000H"), "missing");
  // The records of the three issuers carry IndicadorMultiplesOT S only when the store has
  // several issuers; none is registered here.
  EXPECT_TRUE(contains(stand_in_->requests()[0].body, "IndicadorMultiplesOT>N<"));
}

TEST_F(QueueTest, CertificateGuardsHoldTheRecordWithAReason) {
  // One record serves all the cases, since a guard that holds it back must leave it pending with
  // no attempt used.
  const int64_t id = append({}, "HASH1");
  struct Case {
    const char* name;
    std::string cert;
    std::string password;
    const char* block_reason;
    const char* last_error;
  };
  // This file opens with the right password and comes from the same authority; only the NIF of its
  // holder differs from the issuer's.
  const std::string other =
      stand_in_->ca()
          .client_p12(root() / "other.p12", PASSWORD, holder("A58818501", "OTRA"))
          .string();
  const Case cases[] = {
      {"another holder", other, PASSWORD, "mismatch",
       "Certificate mismatch: issuer NIF B12345678 (Emisor ñ) does not match certificate NIF "
       "IDCES-A58818501 (OTRA - A58818501)"},
      {"wrong password", cert_, "not-it", "password",
       "Incorrect certificate password for B12345678"},
      {"no certificate", "", "", "missing", "No certificate configured for B12345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing but the certificate and password changes from case to case, so the reason and the
    // message can come only from them.
    BackgroundService& service = queue(c.cert, c.password);
    EXPECT_FALSE(service.process_pending_invoices());
    EXPECT_EQ(service.last_error(), c.last_error);
    EXPECT_EQ(service.certificate_block_reason("B12345678"), c.block_reason);
    EXPECT_EQ(status_of(id), "pending");
    EXPECT_EQ(attempts_of(id), 0);
  }
  // The guards act before the network: across the three cases the agency has not seen a single
  // request.
  EXPECT_TRUE(stand_in_->requests().empty());
  BackgroundService& service = queue();
  // With the right certificate the reason is empty before any run, and the record held back so far
  // then goes out.
  EXPECT_EQ(service.certificate_block_reason("B12345678"), "");
  EXPECT_TRUE(service.process_pending_invoices());
}

TEST_F(QueueTest, AnUnconfiguredProducerHoldsTheSendingModes) {
  // The default NIF counts as a producer that has not been configured, and it holds every record
  // whatever its issuer's certificate.
  identity_.producer_nif = std::string(config::DEFAULT_PRODUCER_NIF);
  const int64_t id = append({}, "HASH1");
  BackgroundService& service = queue();
  EXPECT_FALSE(service.process_pending_invoices());
  EXPECT_EQ(status_of(id), "pending");
  EXPECT_TRUE(stand_in_->requests().empty());
  EXPECT_TRUE(contains(service.last_error().value_or(""), "Producer identity not configured"));
  // The certificate itself is in order here; the producer's reason is reported in its place for
  // the issuer.
  EXPECT_EQ(service.certificate_block_reason("B12345678"), "producer");
  // The check concerns only the modes that send, so the same producer does not stop a run in local
  // mode.
  set_mode("local_compliance");
  EXPECT_TRUE(service.process_pending_invoices());
}

TEST_F(QueueTest, SelfBilledRecordsGoOutWithTheRecipientsCertificate) {
  models::Invoice invoice = make_invoice();
  // This value makes the recipient the one who issues the record, so the queue has to look for the
  // certificate under the recipient's NIF.
  invoice.emitter_source = "destinatario";
  // The record is saved without append, so its environment is set by hand; the queue takes only
  // records of the environment it sends to.
  invoice.environment = "preproduction";
  const int64_t id = store().save_invoice(invoice, "HASH1");
  const std::string recipient =
      stand_in_->ca()
          .client_p12(root() / "r.p12", PASSWORD, holder("12345678Z", "CLIENTE"))
          .string();
  // The queue's own certificate is made out to B12345678, so the subject the server sees tells
  // which of the two was used.
  ASSERT_TRUE(config::SecureConfig().set_issuer_certificate("12345678Z", recipient, PASSWORD));
  EXPECT_TRUE(queue().process_pending_invoices());
  EXPECT_EQ(status_of(id), "Correcto");
  EXPECT_TRUE(contains(stand_in_->requests().at(0).client_subject, "12345678Z"));
}

TEST_F(QueueTest, AChainedRecordWithAnUnknownPreviousRecordIsNotSent) {
  append({.number = "000001"}, "HASH1");
  const int64_t second = append({.number = "000002"}, "HASH2");
  exec("UPDATE invoices SET previous_hash = 'UNKNOWN', xml_content = '' WHERE id = ?", {second});
  // Takes the first record out of the run. Only the one with the unknown previous hash is left, so
  // any request at all would be its own.
  exec("UPDATE invoices SET aeat_status = 'Correcto' WHERE id != ?", {second});
  BackgroundService& service = queue();
  EXPECT_FALSE(service.process_pending_invoices());
  EXPECT_TRUE(stand_in_->requests().empty());
  EXPECT_EQ(status_of(second), "pending");
  // The record was held and not tried, so it costs no attempt and can wait as long as needed.
  EXPECT_EQ(attempts_of(second), 0);
  EXPECT_EQ(service.last_error(), "Invoice A000002: previous record unknown");
}

TEST_F(QueueTest, TheAgencysWaitOutlivesARestartOfTheQueue) {
  append({.number = "000001"}, "HASH1");
  // The saved answer accepts the record and asks for 120 s before the next send.
  stand_in_->script({StandInAnswer::document("accepted_wait_120.xml")});
  EXPECT_TRUE(queue().process_pending_invoices());
  // Killed during the wait: a new queue, 30 s later, still waits out the rest of it.
  service_.reset();
  // Of the 120 s asked for, 30 have passed, so the new queue has 90 left. It can know that only
  // from the store, as the old object is gone.
  clock_->advance(std::chrono::seconds(30));
  append({.number = "000002"}, "HASH2");
  EXPECT_TRUE(queue().process_pending_invoices());
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(90)}));
  }
  EXPECT_EQ(stand_in_->requests().size(), 2u);
  // The wait is the environment's own.
  EXPECT_FALSE(load_aeat_next_send(store(), "production").has_value());
}

TEST_F(QueueTest, TheAgencysWaitIsKeptToTheMillisecond) {
  // Answered at .970 of a second, asked to wait 120 s: the next send leaves at .970 again,
  // after a restart too, never at the whole second before it.
  clock_->advance(std::chrono::milliseconds(970));
  append({.number = "000001"}, "HASH1");
  stand_in_->script({StandInAnswer::document("accepted_wait_120.xml")});
  EXPECT_TRUE(queue().process_pending_invoices());
  // The store keeps the instant in milliseconds since the epoch. The fake clock has not moved
  // since the answer, so now plus 120 s gives exactly the stored value.
  EXPECT_EQ(load_aeat_next_send(store(), "preproduction"),
            std::chrono::duration_cast<std::chrono::milliseconds>(
                (utils::now_utc() + std::chrono::seconds(120)).time_since_epoch())
                .count());
  service_.reset();
  clock_->advance(std::chrono::milliseconds(30'500));
  append({.number = "000002"}, "HASH2");
  EXPECT_TRUE(queue().process_pending_invoices());
  std::lock_guard lock(mutex_);
  // 120,000 ms less the 30,500 that passed leaves 89,500. Cut down to the whole second, the stored
  // instant would lie 970 ms earlier and the wait would be only 88,530.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(89'500)}));
}

TEST_F(QueueTest, AWaitStoredInWholeSecondsStillHolds) {
  // A row written before the milliseconds were kept.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(utils::now_utc().time_since_epoch()).count();
  // Only the environment and the time in seconds are filled in. Reading the row must still give
  // milliseconds, or the instant would seem long past and the wait would be lost.
  exec("INSERT INTO aeat_send_waits (environment, next_send_at) VALUES ('preproduction', ?)",
       {now + 45});
  EXPECT_EQ(load_aeat_next_send(store(), "preproduction"), (now + 45) * 1000);
}

TEST_F(QueueTest, AnAgencysWaitBeyondItsSchemaIsTheLongestItAllows) {
  // 20 digits: past int64, once read as no wait at all.
  std::string body = qv::testing::aeat_fixture("accepted_wait_120.xml");
  const std::string wait = ">120<";
  // Should the saved answer no longer hold this text, find gives npos and replace throws
  // std::out_of_range, so the test cannot pass on an unedited document.
  body.replace(body.find(wait), wait.size(), ">99999999999999999999<");
  append({.number = "000001"}, "HASH1");
  stand_in_->script({StandInAnswer{.body = qv::testing::soap_wrapped(body)}});
  EXPECT_TRUE(queue().process_pending_invoices());
  append({.number = "000002"}, "HASH2");
  EXPECT_TRUE(queue().process_pending_invoices());
  std::lock_guard lock(mutex_);
  // The clock stands still between the two runs, so the second one waits the full 9999 s.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{
                        std::chrono::seconds(BackgroundService::MAX_SEND_WAIT_SECONDS)}));
}

TEST_F(QueueTest, ADuplicateOfAnotherRecordIsNotTakenAsOurs) {
  // A fresh installation numbered its record again: the agency holds another A000001.
  const int64_t id = append({}, "LOCALHASH");
  // The record in the query's answer has the same number and date as ours, but another hash and a
  // generation time one second earlier.
  stand_in_->script({StandInAnswer::document("duplicate_correcta.xml"),
                     qv::testing::consulta_answer({{.number = "A-000001",
                                                    .date = "05-03-2026",
                                                    .huella = "agencyhash",
                                                    .timestamp = "2026-03-05T09:59:59+01:00",
                                                    .producer_nif = "B87654321",
                                                    .system_id = "01",
                                                    .installation = "0001"}})});
  BackgroundService& service = queue();
  EXPECT_FALSE(service.process_pending_invoices());
  EXPECT_EQ(status_of(id), "Incorrecto:3000");
  {
    std::lock_guard lock(mutex_);
    // The refused duplicate must not be announced as accepted, even though the agency does hold a
    // correct record under that number.
    EXPECT_TRUE(accepted_.empty());
  }
  const auto error = service.last_error();
  ASSERT_TRUE(error.has_value());
  // The agency's hash was served in lower case and is reported in upper case. Both hashes stand in
  // the message, so the two records can be told apart.
  EXPECT_TRUE(contains(*error, "AGENCYHASH")) << *error;
  EXPECT_TRUE(contains(*error, "LOCALHASH")) << *error;
  EXPECT_TRUE(contains(*error, "chain needs attention")) << *error;
  // The entry carries our own hash, the one that the agency does not have under this number.
  EXPECT_EQ(service.get_status()["chain_attention"],
            json::parse(R"([{"invoice": "A000001", "hash": "LOCALHASH"}])"));
  // The query asked for that number in the month of its issue date.
  const auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 2u);
  // The query has to use the number as the agency knows it, with the dash; A000001 is only the
  // short name used in messages.
  EXPECT_TRUE(contains(seen[1].body, "<con:NumSerieFactura>A-000001</con:NumSerieFactura>"));
  EXPECT_TRUE(contains(seen[1].body, "<sum:Periodo>03</sum:Periodo>"));
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

TEST_F(QueueTest, OnlyTheAgencysRefusalOfAnAnnulmentReleasesTheInvoiceItAnnulled) {
  struct Case {
    const char* answer;
    const char* stored;
    int annulled;
  };
  // A fault refuses the envelope, not the record: the annulment is still to be sent.
  const Case cases[] = {{"fault_4102.xml", "Error:4102", 1},
                        {"rejected.xml", "Incorrecto:1189", 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string series = "N" + std::to_string(++n);
    const int64_t invoice = append({.series = series, .number = "000001"}, "HASH1" + series);
    // With the invoice already settled, the annulment is the only record left for the run to send.
    exec("UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ?", {invoice});
    ASSERT_TRUE(store().set_annulled(invoice));
    models::Invoice annulment =
        make_invoice({.series = series, .number = "000001", .type = "ANUL"});
    annulment.environment = "preproduction";
    // The annulment shares the invoice's series and number and differs in its type. The last
    // argument links it to the invoice's hash as its previous record.
    const int64_t annul = store().save_invoice(annulment, "HASH2" + series, "HASH1" + series);
    const std::size_t before = stand_in_->requests().size();
    // A refused record comes in a normal answer document and a refused envelope in a fault, so
    // each file has to be served in its own way.
    stand_in_->script({c.answer == std::string("rejected.xml") ? StandInAnswer::document(c.answer)
                                                               : StandInAnswer::fault(c.answer)});
    EXPECT_FALSE(queue().process_pending_invoices());
    EXPECT_EQ(status_of(annul), c.stored);
    // After the agency's refusal the invoice is no longer annulled and the mark goes back to 0.
    // After the fault it stays at 1.
    EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {invoice}), c.annulled);
    EXPECT_TRUE(contains(stand_in_->requests().at(before).body, "RegistroAnulacion"));
    exec("UPDATE invoices SET aeat_status = 'done' WHERE id = ?", {annul});
  }
}

// A record is marked in flight before its envelope leaves: a delete while the answer is on its
// way is refused; once the answer is stored, the delete meets the answer's own refusal, and a
// record deleted before the envelope leaves is not sent at all.
TEST_F(QueueTest, ARecordIsNeverDeletedWhileTheQueueSendsIt) {
  const int64_t id = append({.number = "000001"}, "HASH1");
  std::string refused;
  // The function runs while the server is working out its answer, when the envelope has left but
  // no result is stored. That is the moment in which a delete could lose a record the agency is
  // about to accept.
  stand_in_->answer_lines(
      [&](const std::string&) {
        try {
          store().delete_invoice_by_id(id);
          refused = "deleted";
        } catch (const RecordInFlight& e) {
          refused = e.what();
        }
        return qv::testing::LineVerdict{};
      },
      "0");
  EXPECT_TRUE(queue().process_pending_invoices());
  // An empty text would fail here too, so the check also proves that the delete was really tried
  // during the send.
  EXPECT_TRUE(contains(refused, "no answer says yet whether AEAT holds it")) << refused;
  EXPECT_EQ(status_of(id), "Correcto");
  EXPECT_THROW(store().delete_invoice_by_id(id), std::invalid_argument);
  // The refused delete left the row in place.
  EXPECT_FALSE(store().get_invoice_by_id(id).is_null());

  // Control: a pending record that was never sent is deleted, and the queue sends nothing.
  const int64_t unsent = append({.series = "B", .number = "000001"}, "HASHB");
  EXPECT_TRUE(store().delete_invoice_by_id(unsent));
  const std::size_t before = stand_in_->requests().size();
  queue().process_pending_invoices();
  EXPECT_EQ(stand_in_->requests().size(), before);
}

TEST_F(QueueTest, FailingCallbacksChangeNothing) {
  // Both callbacks throw on purpose. The exceptions must not reach the caller, change the stored
  // status or the counter, or show up as the run's last error.
  throw_from_status_ = true;
  throw_from_accepted_ = true;
  const int64_t id = append({}, "HASH1");
  BackgroundService& service = queue();
  EXPECT_TRUE(service.process_pending_invoices());
  EXPECT_EQ(status_of(id), "Correcto");
  EXPECT_EQ(service.success_count(), 1);
  EXPECT_FALSE(service.last_error().has_value());
}

}  // namespace
}  // namespace qv::services::testing
