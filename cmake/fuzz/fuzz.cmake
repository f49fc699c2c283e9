# Fuzz targets: one executable per parser of outside input, each with a seed
# corpus folder and, where it helps, a dictionary.
#
#   loomstead_fuzz_target(<name> SOURCES <files...> LIBS <targets...>
#                         CORPUS <folder> [DICT <file>])
#
# With LOOMSTEAD_FUZZ (clang) a target links libFuzzer and scripts/fuzz.sh runs
# it for a bounded time; otherwise it links a driver that replays the corpus
# with truncations and byte flips. Either way the corpus replays as a test, so
# every finding kept in a corpus folder stays a regression case.
set(LOOMSTEAD_FUZZ_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})

function(loomstead_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${LOOMSTEAD_FUZZ_SUPPORT_DIR})
  if(LOOMSTEAD_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz_corpus_${name} COMMAND ${name} -runs=0 ${F_CORPUS})
  else()
    target_sources(${name} PRIVATE ${LOOMSTEAD_FUZZ_SUPPORT_DIR}/replay_main.cpp)
    add_test(NAME fuzz_corpus_${name} COMMAND ${name} --mutate ${F_CORPUS})
  endif()
  set_property(GLOBAL APPEND PROPERTY LOOMSTEAD_FUZZ_TARGETS
               "${name}\t$<TARGET_FILE:${name}>\t${F_CORPUS}\t${F_DICT}")
endfunction()

# Writes <build>/fuzz-targets.tsv (name, binary, corpus, dictionary per line)
# for scripts/fuzz.sh; call once, after every target is declared.
function(loomstead_fuzz_write_list)
  get_property(rows GLOBAL PROPERTY LOOMSTEAD_FUZZ_TARGETS)
  if(LOOMSTEAD_FUZZ)
    set(mode libfuzzer)
  else()
    set(mode replay)
  endif()
  set(content "# mode ${mode}\n")
  foreach(row IN LISTS rows)
    string(APPEND content "${row}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.tsv CONTENT "${content}")
endfunction()
