# The hostile-input tables: each program over the same hostile files
# (made by make_hostile.py, never committed) and its own rows, under a 4 GB
# address-space limit, one test a program (label "hostile"). A sanitized
# program fits no such limit, so these run against a release build: the
# target hostile_programs builds only what they start (scripts/test.sh).
# Include after every component is declared.
find_package(Python3 COMPONENTS Interpreter QUIET)
set(LOOMSTEAD_HOSTILE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(loomstead_hostile_tests)
  loomstead_tool_for_tests(Python3_Interpreter_FOUND "Python 3 (python3)" "the hostile tables (label hostile)")
  if(NOT Python3_Interpreter_FOUND)
    return()
  endif()
  set(table ${Python3_EXECUTABLE} ${LOOMSTEAD_HOSTILE_DIR}/hostile_table.py)
  # The table's own checks, against stand-in programs (no cap, so any build).
  add_test(NAME hostile_table_checks COMMAND ${Python3_EXECUTABLE} -m unittest -v test_hostile_table
           WORKING_DIRECTORY ${LOOMSTEAD_HOSTILE_DIR})
  set_tests_properties(hostile_table_checks PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  set(programs)
  set(index ${SORVENNA_DEFAULT_INDEX_DIR})
  if(TARGET default_index)
    list(APPEND programs default_index)
  endif()
  if(TARGET sorvenna)
    add_test(NAME hostile_sorvenna COMMAND ${table} sorvenna $<TARGET_FILE:sorvenna> --index ${index})
    list(APPEND programs sorvenna)
  endif()
  if(TARGET sorvenna-convert)
    add_test(NAME hostile_sorvenna_convert COMMAND ${table} sorvenna-convert $<TARGET_FILE:sorvenna-convert>)
    list(APPEND programs sorvenna-convert)
  endif()
  if(TARGET vxidx-build)
    add_test(NAME hostile_vxidx_build COMMAND ${table} vxidx-build $<TARGET_FILE:vxidx-build>)
    list(APPEND programs vxidx-build)
  endif()
  if(TARGET starhush)
    add_test(NAME hostile_starhush COMMAND ${table} starhush $<TARGET_FILE:starhush>
             --models ${CMAKE_BINARY_DIR}/engine/test-models)
    list(APPEND programs starhush quillan_test_models)
  endif()
  if(TARGET gantrix)
    add_test(NAME hostile_gantrix COMMAND ${table} gantrix $<TARGET_FILE:gantrix>)
    list(APPEND programs gantrix)
  endif()
  # The desktop's tools; brevant-tool's solves run sorvenna.
  foreach(tool brevant-tool lr-tool setup-tool)
    if(TARGET ${tool})
      string(REPLACE "-" "_" name ${tool})
      add_test(NAME hostile_${name} COMMAND ${table} ${tool} $<TARGET_FILE:${tool}> --index ${index}
               --sorvenna $<TARGET_FILE:sorvenna>)
      list(APPEND programs ${tool})
    endif()
  endforeach()
  foreach(t hostile_sorvenna hostile_sorvenna_convert hostile_starhush hostile_gantrix hostile_vxidx_build
            hostile_brevant_tool hostile_lr_tool hostile_setup_tool)
    if(TEST ${t})
      set_tests_properties(${t} PROPERTIES TIMEOUT 600 LABELS hostile SKIP_RETURN_CODE 77)
    endif()
  endforeach()
  # Every path option and request key of every program over the paths that
  # hurt (a FIFO, a device, a folder, '', a dangling link, a read-only file,
  # a long name, the input, a member of an input folder, a full disk).
  set(paths ${Python3_EXECUTABLE} ${LOOMSTEAD_HOSTILE_DIR}/path_table.py --index ${index}
      --models ${CMAKE_BINARY_DIR}/engine/test-models)
  foreach(tool sorvenna sorvenna-convert vxidx-build starhush gantrix brevant brevant-tool lr-tool setup-tool
               align-tool)
    if(TARGET ${tool})
      list(APPEND paths --${tool} $<TARGET_FILE:${tool}>)
      list(APPEND programs ${tool})
    endif()
  endforeach()
  add_test(NAME hostile_paths COMMAND ${paths})
  set_tests_properties(hostile_paths PROPERTIES TIMEOUT 1800 LABELS hostile SKIP_RETURN_CODE 77
                       ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  # The desktop readers' hostile test (labelled in desktop/tests) starts the
  # app's headless run and its tools.
  foreach(target brevant brevant_resources)
    if(TARGET ${target})
      list(APPEND programs ${target})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES programs)
  add_custom_target(hostile_programs DEPENDS ${programs})
endfunction()
