# syskit_fuzz_target(NAME [MAX_LEN BYTES] [SEED_MAKER SOURCE] SOURCES ...
#                    [TREE_LIBS ...] [FUZZ_SOURCES ...] [LIBS ...] [INCLUDES ...]
#                    [PARSERS file ...])
# A libFuzzer target of the calling fuzz/ folder, whose checked-in corpus is
# corpus/NAME there (a target with a seed maker may have none).  SOURCES hold its LLVMFuzzerTestOneInput and what it
# checks against; the code under test comes from TREE_LIBS in the tree's own
# build and from FUZZ_SOURCES, compiled with the target, in the fuzz build.
# SEED_MAKER is the source of a program that writes further seeds into the
# directory it is given: inputs that would be binaries without their source
# if they were kept in the tree (ELF headers), made at build or test time
# and used wherever the checked-in corpus is; INCLUDES serve it too.
#
# In the tree's build (with its compiler and its sanitizers, if any) the
# target is linked with the replay driver, and a test replays the corpus, so
# that an input once found stays fixed.  In the fuzz build (fuzz/, clang,
# SYSKIT_FUZZ_BUILD) it becomes the libFuzzer program NAME, built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and NAME_coverage, the
# replay driver with clang's source-based coverage; MAX_LEN, the longest
# input worth trying (4096 unless given), goes to fuzz/run.sh, and PARSERS,
# the files whose line coverage fuzz/coverage.sh measures.
include_guard(GLOBAL)

get_filename_component(SYSKIT_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/../fuzz ABSOLUTE)

function(syskit_fuzz_target name)
    cmake_parse_arguments(F "" "MAX_LEN;SEED_MAKER" "SOURCES;TREE_LIBS;FUZZ_SOURCES;LIBS;INCLUDES;PARSERS" ${ARGN})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(replay ${SYSKIT_FUZZ_DIR}/replay.cpp)
    if(NOT SYSKIT_FUZZ_BUILD)
        if(NOT SYSKIT_TESTS)
            return()
        endif()
        add_executable(${name}_replay ${replay} ${F_SOURCES})
        target_include_directories(${name}_replay PRIVATE ${F_INCLUDES})
        target_link_libraries(${name}_replay PRIVATE ${F_TREE_LIBS} ${F_LIBS})
        set_target_properties(${name}_replay PROPERTIES
            RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        if(F_SEED_MAKER)
            add_executable(${name}_seeds ${F_SEED_MAKER})
            target_include_directories(${name}_seeds PRIVATE ${F_INCLUDES})
            set_target_properties(${name}_seeds PROPERTIES
                RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
            set(corpus_option "")
            if(EXISTS ${corpus})
                set(corpus_option -c ${corpus})
            endif()
            syskit_script_test(${name}_corpus COMMAND ${SYSKIT_FUZZ_DIR}/replay_seeds.sh
                ${corpus_option} $<TARGET_FILE:${name}_seeds> $<TARGET_FILE:${name}_replay>)
        else()
            syskit_script_test(${name}_corpus COMMAND ${name}_replay ${corpus})
        endif()
        return()
    endif()
    if(F_SEED_MAKER)
        # The seeds the fuzzers start from: the checked-in corpus and the
        # seed maker's, in one directory of the build.
        add_executable(${name}_seeds ${F_SEED_MAKER})
        target_include_directories(${name}_seeds PRIVATE ${F_INCLUDES})
        set(seeds ${CMAKE_BINARY_DIR}/seeds/${name})
        set(copy_corpus "")
        if(EXISTS ${corpus})
            set(copy_corpus COMMAND ${CMAKE_COMMAND} -E copy_directory ${corpus} ${seeds})
        endif()
        add_custom_target(${name}_seed_corpus ALL
            COMMAND ${CMAKE_COMMAND} -E rm -rf ${seeds}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${seeds}
            ${copy_corpus}
            COMMAND ${name}_seeds ${seeds}
            DEPENDS ${name}_seeds VERBATIM)
        set(corpus ${seeds})
    endif()
    add_executable(${name} ${F_SOURCES} ${F_FUZZ_SOURCES})
    target_compile_options(${name} PRIVATE -g -O1 -fno-omit-frame-pointer
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_executable(${name}_coverage ${replay} ${F_SOURCES} ${F_FUZZ_SOURCES})
    target_compile_options(${name}_coverage PRIVATE -g -O1
        -fprofile-instr-generate -fcoverage-mapping)
    target_link_options(${name}_coverage PRIVATE -fprofile-instr-generate)
    foreach(t ${name} ${name}_coverage)
        target_include_directories(${t} PRIVATE ${F_INCLUDES})
        target_link_libraries(${t} PRIVATE ${F_LIBS})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY SYSKIT_FUZZ_TARGETS ${name})
    set_property(GLOBAL PROPERTY SYSKIT_FUZZ_CORPUS_${name} ${corpus})
    if(NOT F_MAX_LEN)
        set(F_MAX_LEN 4096)
    endif()
    set_property(GLOBAL PROPERTY SYSKIT_FUZZ_OPTIONS_${name} -max_len=${F_MAX_LEN})
    set_property(GLOBAL PROPERTY SYSKIT_FUZZ_PARSERS_${name} ${F_PARSERS})
endfunction()
