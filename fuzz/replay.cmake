# The seeds of some fuzz targets (seeds.cmake), replayed by ctest in every build: through a plain
# driver normally, through the libFuzzer binaries themselves (-runs=0) in the fuzz build.
include(${CMAKE_SOURCE_DIR}/fuzz/seeds.cmake)

foreach(name received_ubl_fuzz received_verifactu_fuzz received_zip_fuzz decimal_fuzz
    fx_ecb_fuzz hub_body_fuzz http_head_fuzz mcp_message_fuzz aeat_query_fuzz stripe_events_fuzz
    pdf_reader_jobs_fuzz pdf_nesting_fuzz pdf_gate_fuzz)
  if(QV_FUZZ)
    add_test(NAME fuzz.${name} COMMAND ${name} -runs=0 ${QV_FUZZ_SEEDS_${name}})
  else()
    add_executable(${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp
      ${CMAKE_SOURCE_DIR}/fuzz/replay_driver.cpp)
    target_compile_options(${name}_replay PRIVATE ${QV_WARNINGS})
    target_link_libraries(${name}_replay PRIVATE quorvanta_core)
    add_test(NAME fuzz.${name} COMMAND ${name}_replay ${QV_FUZZ_SEEDS_${name}})
  endif()
  # A temporary and a data folder of its own.
  set(scratch ${CMAKE_BINARY_DIR}/fuzz_scratch/${name})
  file(MAKE_DIRECTORY ${scratch}/tmp)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300
    ENVIRONMENT "TMPDIR=${scratch}/tmp;QUORVANTA_DATA_DIR=${scratch}/data")
endforeach()

# The reader's jobs sign with a key and certificate made as the signing tests make theirs.
if(TARGET pdf_reader_jobs_fuzz_replay)
  target_include_directories(pdf_reader_jobs_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()

# The Norma 43 target replays under the plain driver in both builds (its fuzz build compiles the
# parser alone): the fixtures and the published sample statements.
add_executable(norma43_fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/norma43_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/replay_driver.cpp)
target_compile_options(norma43_fuzz_replay PRIVATE ${QV_WARNINGS})
target_link_libraries(norma43_fuzz_replay PRIVATE quorvanta_core)
add_test(NAME fuzz.norma43_seeds COMMAND norma43_fuzz_replay ${QV_FUZZ_SEEDS_norma43_fuzz})
set_tests_properties(fuzz.norma43_seeds PROPERTIES LABELS fuzz TIMEOUT 120)
