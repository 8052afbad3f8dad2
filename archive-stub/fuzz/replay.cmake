# The stub's fuzz targets replayed in the tree's own build (its compiler and
# sanitizers) over the seed maker's archives, through the replay driver the
# other fuzz targets use: what the fuzz build checks at volume, checked here
# on every test run.
if(NOT SYSKIT_TESTS)
    return()
endif()
set(fz ${CMAKE_CURRENT_LIST_DIR})
set(stub ${fz}/..)
foreach(front archive_fuzz archive_memory_fuzz)
    add_executable(qavsfxjr_${front}_replay ${SYSKIT_FUZZ_DIR}/replay.cpp ${fz}/${front}.cpp
        ${fz}/fuzz_run.cpp ${fz}/fuzz_exit.cpp ${fz}/reference_run.cpp
        ${stub}/qav_crc32.cpp ${stub}/qav_shown.cpp ${stub}/qavsfxjr/qavsfxjr_console.cpp
        ${stub}/qavsfxjr/qavsfxjr_header.cpp ${stub}/qavsfxjr/qavsfxjr_decoder.cpp
        ${stub}/qavsfxjr/qavsfxjr_extractor.cpp)
    target_include_directories(qavsfxjr_${front}_replay PRIVATE
        ${stub} ${stub}/qavsfxjr ${stub}/qavsfxjr/tests)
    set_target_properties(qavsfxjr_${front}_replay PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endforeach()
add_executable(qavsfxjr_fuzz_seeds ${fz}/make_seeds.cpp)
target_include_directories(qavsfxjr_fuzz_seeds PRIVATE ${stub}/qavsfxjr/tests)
set_target_properties(qavsfxjr_fuzz_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
syskit_script_test(qavsfxjr_fuzz_corpus
    COMMAND ${SYSKIT_FUZZ_DIR}/replay_seeds.sh $<TARGET_FILE:qavsfxjr_fuzz_seeds>
            $<TARGET_FILE:qavsfxjr_archive_fuzz_replay> $<TARGET_FILE:qavsfxjr_archive_memory_fuzz_replay>)
