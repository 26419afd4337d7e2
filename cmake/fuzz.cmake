# libFuzzer targets: every fuzz/<name>_fuzz.cc is one program <name>_fuzz,
# linked to the folder library that holds the parser it feeds. Only those
# libraries (and what they use) get built in this folder.
#
# Each target has a ctest test (label "fuzz") that runs the seeds in
# fuzz/corpus/<name>/ and then VENDARA_FUZZ_RUNS mutated inputs, and one
# that replays every kept crash in fuzz/regressions/<name>/. New interesting inputs go to
# <build>/fuzz-work/<name>/, crashes to <build>/fuzz-artifacts/<name>/; the
# source tree is never written.
set(VENDARA_FUZZ_RUNS 20000 CACHE STRING "Mutated inputs each fuzz test runs")
set(VENDARA_FUZZ_LIBS
    xlsx formats
    price shop_documents
    json_record base_json
    jsonrpc base_json
    template base_template
    whatsapp_hook shop_channels
    telegram shop_channels
    router base_http
    sse corvantix_wire
    chat_answer corvantix_wire
    html_text corvantix_builtin
    mcp_config corvantix_mcp
    glob corvantix_builtin
    patch corvantix_builtin
    notebook corvantix_builtin
    grep_literal corvantix_builtin
    oauth corvantix_mcp
    ogg formats
    image formats
    whisper_file shop_voice
    mcp_session corvantix_mcp
    mcpserver corvantix_mcpserver
    mcpserver26 corvantix_mcpserver
    mcp26 corvantix_mcp
    a2a corvantix_a2a
    skill_uri corvantix)
enable_testing()
list(LENGTH VENDARA_FUZZ_LIBS n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET VENDARA_FUZZ_LIBS ${i} name)
  list(GET VENDARA_FUZZ_LIBS ${j} lib)
  set(src ${CMAKE_SOURCE_DIR}/fuzz/${name}_fuzz.cc)
  if(NOT EXISTS ${src})
    continue()
  endif()
  add_executable(${name}_fuzz ${src})
  target_link_libraries(${name}_fuzz PRIVATE ${lib})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts/${name}/)
  file(MAKE_DIRECTORY ${work} ${artifacts})
  add_test(NAME fuzz_${name}
           COMMAND ${name}_fuzz -runs=${VENDARA_FUZZ_RUNS} -max_total_time=60 -timeout=20 -rss_limit_mb=2048
                   -print_final_stats=1 -artifact_prefix=${artifacts} ${work} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  # Kept crashes are replayed whole, one by one (a corpus folder would cut
  # them to the fuzzing length).
  file(GLOB regressions CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/regressions/${name}/*)
  if(regressions)
    add_test(NAME fuzz_${name}_regressions COMMAND ${name}_fuzz -timeout=20 -rss_limit_mb=2048 ${regressions})
    set_tests_properties(fuzz_${name}_regressions PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endforeach()
# Only the fuzz targets and what they link are built by default here.
set_target_properties(${VENDARA_LAYERS} PROPERTIES EXCLUDE_FROM_ALL ON)
