# Sources that keep a translation unit of their own in a unity build: most
# define file-local names (constants, helpers) that another source of their
# target defines too; the Lightroom mode's entry calls the window entry,
# which only the app and the unit tests link, so the tools must not pull it in
# with the sources batched beside it.
set(LOOMSTEAD_OWN_UNIT_SOURCES
  desktop/src/bin/gantrix/ops_stars.cpp
  desktop/src/lr_tiff/writer.cpp
  desktop/src/lr_app/entry.cpp
  engine/src/fdml/crowd_fit.cpp
  engine/src/fdml/deblur_ratio.cpp
  engine/src/fdml/halolaw/star_halo.cpp
  engine/src/fdml/pipeline_post.cpp
  engine/src/fdml/starfix_pits.cpp
  engine/src/fdml/starfix_satpit.cpp
  engine/src/fdml/starmap/harmonize.cpp
  engine/src/fdml/starmap/kernels.cpp
  engine/src/fdml/starmap/psf_cleanup.cpp
  engine/tools/quillan_lab/stage.cpp
  engine/tests/dbpipe_test.cpp
  engine/tests/quillan_lab_test.cpp
  engine/tests/star_road_test.cpp
  solver/src/advanced/refine.cpp
  solver/src/advanced/refit.cpp
  solver/src/arch_solve/cylinder_family.cpp
  solver/src/arch_solve/driver.cpp
  solver/src/arch_solve/fisheye_family.cpp
  solver/src/arch_solve/fisheye_fit.cpp
  solver/src/arch_solve/gate.cpp
  solver/src/catalog/ucac4_identities.cpp
  solver/src/output/export/full_wcs.cpp
  solver/tests/wide_models_test.cpp
  solver/tests/wide_patch_test.cpp
  solver/tests/support/synth_landscape.cpp
  solver/tests/support/synth_scenes.cpp
  solver/tests/support/synth_sky.cpp
  desktop/src/lr_app/view.cpp
  solver/tests/annotations_test.cpp
  solver/tests/arch_cylinder_test.cpp
  solver/tests/arch_fisheye_test.cpp
  solver/tests/arch_gate_test.cpp
  solver/tests/fitwcs_test.cpp
  solver/tests/image_solve_test.cpp
  solver/tests/index_format_test.cpp
  solver/tests/run_test.cpp
  solver/tests/sanity_test.cpp
  solver/tests/search_records_test.cpp
  solver/tests/selfcheck_test.cpp
  solver/tests/solution_test.cpp
  solver/tests/synth_sky_test.cpp
  solver/tests/fisheye_check_test.cpp
  solver/tests/fisheye_test.cpp
  solver/tests/metadata_test.cpp
  solver/tests/tiff_test.cpp
)
# Targets compiled a source at a time: the window tests and the solver's
# benchmarks (their sources name things alike).
set(LOOMSTEAD_OWN_UNIT_TARGETS brevant_window_tests sorvenna_bench)
if(LOOMSTEAD_UNITY)
  foreach(target ${LOOMSTEAD_OWN_UNIT_TARGETS})
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
  # Source properties belong to the folder whose targets use the file.
  foreach(src ${LOOMSTEAD_OWN_UNIT_SOURCES})
    list(APPEND files ${CMAKE_SOURCE_DIR}/${src})
  endforeach()
  get_property(top_dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set(queue ${CMAKE_SOURCE_DIR} ${top_dirs})
  set(all_dirs)
  while(queue)
    list(POP_FRONT queue d)
    list(APPEND all_dirs ${d})
    get_property(sub DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND queue ${sub})
  endwhile()
  set_source_files_properties(${files} DIRECTORY ${all_dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
