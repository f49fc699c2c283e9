# The hostile-input table: each program over the same hostile files
# (made by make_hostile.py, never committed) under a 4 GB address-space
# limit, one test a program. Include after every component is declared.
find_package(Python3 COMPONENTS Interpreter QUIET)
set(LOOMSTEAD_HOSTILE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(loomstead_hostile_tests)
  if(NOT Python3_Interpreter_FOUND)
    return()
  endif()
  set(table ${Python3_EXECUTABLE} ${LOOMSTEAD_HOSTILE_DIR}/hostile_table.py)
  if(TARGET sorvenna)
    add_test(NAME hostile_sorvenna COMMAND ${table} sorvenna $<TARGET_FILE:sorvenna> --index ${SORVENNA_DEFAULT_INDEX_DIR})
  endif()
  if(TARGET sorvenna-convert)
    add_test(NAME hostile_sorvenna_convert COMMAND ${table} sorvenna-convert $<TARGET_FILE:sorvenna-convert>)
  endif()
  if(TARGET starhush)
    # The engine's FITS reader allocates a declared plane before it checks
    # what it may cost (std::bad_alloc, or a 400 MB plane and minutes of work)
    # and its runtime leaves its session files in TMPDIR: known, mended in
    # the engine's own change.
    add_test(NAME hostile_starhush COMMAND ${table} starhush $<TARGET_FILE:starhush>
             --models ${CMAKE_BINARY_DIR}/engine/test-models
             "--known-failure=starhush --input sparse-1000000.fits"
             "--known-failure=starhush --input sparse-20000.fits"
             "--known-failure=starhush --input /dev/zero")
  endif()
  if(TARGET gantrix)
    # A negative count answered ok and a line that is not UTF-8 ending the
    # worker without an answer: known, mended in the GPU worker's own change.
    add_test(NAME hostile_gantrix COMMAND ${table} gantrix $<TARGET_FILE:gantrix>
             "--known-failure=gantrix: a negative star count"
             "--known-failure=gantrix: a line that is not UTF-8")
  endif()
  foreach(t hostile_sorvenna hostile_sorvenna_convert hostile_starhush hostile_gantrix)
    if(TEST ${t})
      set_tests_properties(${t} PROPERTIES TIMEOUT 600 LABELS hostile)
    endif()
  endforeach()
endfunction()
