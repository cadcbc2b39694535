# The seeds of each fuzz target that has some: its own seeds and crashers in fuzz/seeds/, the
# reference files and the fixtures.
set(QV_FUZZ_SEEDS_received_ubl_fuzz
  ${CMAKE_SOURCE_DIR}/fuzz/seeds/received_ubl ${CMAKE_SOURCE_DIR}/tests/fixtures/received
  ${CMAKE_SOURCE_DIR}/tests/reference/en16931/examples ${CMAKE_SOURCE_DIR}/tests/reference/ubl-2.1/xml)
set(QV_FUZZ_SEEDS_received_verifactu_fuzz
  ${CMAKE_SOURCE_DIR}/fuzz/seeds/received_verifactu ${CMAKE_SOURCE_DIR}/tests/fixtures/received
  ${CMAKE_SOURCE_DIR}/tests/fixtures/recordxml)
set(QV_FUZZ_SEEDS_received_zip_fuzz ${CMAKE_SOURCE_DIR}/fuzz/seeds/received_zip)
set(QV_FUZZ_SEEDS_decimal_fuzz ${CMAKE_SOURCE_DIR}/fuzz/seeds/decimal)
set(QV_FUZZ_SEEDS_fx_ecb_fuzz ${CMAKE_SOURCE_DIR}/tests/reference/ecb)
set(QV_FUZZ_SEEDS_hub_body_fuzz ${CMAKE_SOURCE_DIR}/fuzz/seeds/hub_body)
set(QV_FUZZ_SEEDS_http_head_fuzz ${CMAKE_SOURCE_DIR}/fuzz/seeds/http_head)
set(QV_FUZZ_SEEDS_mcp_message_fuzz ${CMAKE_SOURCE_DIR}/fuzz/seeds/mcp_message)
set(QV_FUZZ_SEEDS_aeat_answers_fuzz ${CMAKE_SOURCE_DIR}/tests/fixtures/aeat_answers)
set(QV_FUZZ_SEEDS_received_document_fuzz
  ${CMAKE_SOURCE_DIR}/tests/fixtures/received ${CMAKE_SOURCE_DIR}/fuzz/seeds/pdf_nesting
  ${CMAKE_SOURCE_DIR}/fuzz/seeds/pdf_gate)
set(QV_FUZZ_SEEDS_pdf_nesting_fuzz ${CMAKE_SOURCE_DIR}/fuzz/seeds/pdf_nesting)
set(QV_FUZZ_SEEDS_pdf_gate_fuzz
  ${CMAKE_SOURCE_DIR}/fuzz/seeds/pdf_gate ${CMAKE_SOURCE_DIR}/fuzz/seeds/pdf_nesting)
set(QV_FUZZ_SEEDS_received_xml_fuzz ${CMAKE_SOURCE_DIR}/tests/fixtures/received)
set(QV_FUZZ_SEEDS_xml_parse_fuzz ${CMAKE_SOURCE_DIR}/tests/fixtures/recordxml)
set(QV_FUZZ_SEEDS_pkcs12_fuzz ${CMAKE_SOURCE_DIR}/tests/fixtures/certs)
set(QV_FUZZ_SEEDS_norma43_fuzz
  ${CMAKE_SOURCE_DIR}/tests/fixtures/norma43 ${CMAKE_SOURCE_DIR}/tests/reference/norma43/samples)
set(QV_FUZZ_SEEDS_aeat_query_fuzz ${CMAKE_SOURCE_DIR}/fuzz/seeds/aeat_query)
set(QV_FUZZ_SEEDS_stripe_events_fuzz ${CMAKE_SOURCE_DIR}/fuzz/seeds/stripe_events)
set(QV_FUZZ_SEEDS_pdf_reader_jobs_fuzz
  ${CMAKE_SOURCE_DIR}/fuzz/seeds/pdf_reader_jobs ${CMAKE_SOURCE_DIR}/tests/reference/facturx)
