# Build helpers shared by every subsystem folder.
include_guard(GLOBAL)

# GoogleTest: Debian's packaged library for native builds; for the 32-bit
# build the packaged sources are compiled, since there is no 32-bit library.
macro(syskit_find_gtest)
    if(SYSKIT_M32)
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
        target_compile_options(gtest PRIVATE -Wno-error)
        target_compile_options(gtest_main PRIVATE -Wno-error)
    else()
        find_package(GTest REQUIRED)
    endif()
    include(GoogleTest)
endmacro()

# The install component of the calling folder: "stack-flag", "pam-credpair", ...
# A subsystem's tests/ folder belongs to the subsystem.
function(syskit_component out)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/tests$" "" rel "${rel}")
    string(REPLACE "/" "-" rel "${rel}")
    set(${out} ${rel} PARENT_SCOPE)
endfunction()

# C-style C++ without exceptions or RTTI; a program or library is linked by
# the C driver, so that any use of libstdc++ fails at link time instead of
# showing up as a run-time dependency.
function(syskit_c_style target)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "OBJECT_LIBRARY")
        set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    endif()
endfunction()

# Marks a target as needing nothing but the C library at run time: C-style
# C++, recorded for the readelf check in tests/.
function(syskit_libc_only target)
    syskit_c_style(${target})
    set_property(GLOBAL APPEND PROPERTY SYSKIT_LIBC_ONLY_TARGETS ${target})
endfunction()

# Installs a man page; the section is taken from the file's extension.
function(syskit_man page)
    syskit_component(component)
    string(REGEX MATCH "[0-9]$" section "${page}")
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
endfunction()

# syskit_install_configured(TEMPLATE.in DESTINATION DIR)
# Installs TEMPLATE.in as TEMPLATE, its @PROJECT_VERSION@, @INSTALL_PREFIX@
# and @INSTALL_FULL_BINDIR@, ..._SBINDIR@, ..._LIBDIR@, ..._INCLUDEDIR@
# replaced at install time, when the prefix is final: cmake --install
# --prefix may name another than the configured one.
function(syskit_install_configured template)
    cmake_parse_arguments(C "" "DESTINATION" "" ${ARGN})
    syskit_component(component)
    string(REGEX REPLACE "\\.in$" "" name "${template}")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
    set(code "set(PROJECT_VERSION \"${PROJECT_VERSION}\")
set(INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")\n")
    foreach(dir BINDIR SBINDIR LIBDIR INCLUDEDIR)
        string(APPEND code "set(INSTALL_FULL_${dir} \"${CMAKE_INSTALL_${dir}}\")
if(NOT IS_ABSOLUTE \"\${INSTALL_FULL_${dir}}\")
    set(INSTALL_FULL_${dir} \"\${CMAKE_INSTALL_PREFIX}/\${INSTALL_FULL_${dir}}\")
endif()\n")
    endforeach()
    string(APPEND code "configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" \"${out}\" @ONLY)\n")
    install(CODE "${code}" COMPONENT ${component})
    install(FILES ${out} DESTINATION ${C_DESTINATION} COMPONENT ${component})
endfunction()

# syskit_library(NAME VERSION x.y.z MAP FILE PKGCONFIG FILE.pc.in SOURCES ...)
# A shared library with soname libNAME.so.x: the version script MAP keeps
# all but its interface local, every symbol must be resolved at link time,
# and it installs with its .so link and its pkg-config file.
function(syskit_library name)
    cmake_parse_arguments(L "" "VERSION;MAP;PKGCONFIG" "SOURCES" ${ARGN})
    syskit_component(component)
    set(map ${CMAKE_CURRENT_SOURCE_DIR}/${L_MAP})
    string(REGEX MATCH "^[0-9]+" soversion "${L_VERSION}")
    add_library(${name} SHARED ${L_SOURCES})
    target_link_options(${name} PRIVATE LINKER:--version-script=${map} LINKER:--no-undefined)
    set_target_properties(${name} PROPERTIES
        VERSION ${L_VERSION}
        SOVERSION ${soversion}
        LINK_DEPENDS ${map})
    install(TARGETS ${name}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            COMPONENT ${component} NAMELINK_COMPONENT ${component})
    syskit_install_configured(${L_PKGCONFIG} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# syskit_program(NAME [LIBC_ONLY] [SBIN] SOURCES ... [LIBS ...] [MAN ...])
function(syskit_program name)
    cmake_parse_arguments(P "LIBC_ONLY;SBIN" "" "SOURCES;LIBS;MAN" ${ARGN})
    syskit_component(component)
    add_executable(${name} ${P_SOURCES})
    if(P_LIBS)
        target_link_libraries(${name} PRIVATE ${P_LIBS})
    endif()
    if(P_LIBC_ONLY)
        syskit_libc_only(${name})
    endif()
    if(P_SBIN)
        set(dest ${CMAKE_INSTALL_SBINDIR})
    else()
        set(dest ${CMAKE_INSTALL_BINDIR})
    endif()
    install(TARGETS ${name} RUNTIME DESTINATION ${dest} COMPONENT ${component})
    foreach(page IN LISTS P_MAN)
        syskit_man(${page})
    endforeach()
endfunction()

# syskit_completion(FILE NAME...): installs the bash completion FILE for
# each program NAME, where bash-completion loads it on a program's first
# completion.
function(syskit_completion file)
    syskit_component(component)
    foreach(name IN LISTS ARGN)
        install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
                RENAME ${name} COMPONENT ${component})
    endforeach()
endfunction()

# Adds the calling folder's tests/, when tests are built: every subsystem
# registers its tests this way.
macro(syskit_tests)
    if(SYSKIT_TESTS)
        add_subdirectory(tests)
    endif()
endmacro()

# What every kind of test takes: TIMEOUT in seconds (120 unless given),
# extra LABELS beside the calling folder's component, SKIP_RETURN_CODE,
# the status with which a test says it cannot run here, and RESOURCE_LOCK,
# what the test must not share with another at the same time (ctest runs
# no two tests that name the same together).  Sets T_<option> for the
# caller's own `keywords` and T_PROPERTIES, the test properties.
macro(syskit_test_options keywords)
    cmake_parse_arguments(T "" "TIMEOUT;SKIP_RETURN_CODE;RESOURCE_LOCK" "LABELS;${keywords}"
                          ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    syskit_component(component)
    list(PREPEND T_LABELS ${component})
    # The labels stay one value, a list, when T_PROPERTIES is expanded.
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    set(T_PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
    if(T_SKIP_RETURN_CODE)
        list(APPEND T_PROPERTIES SKIP_RETURN_CODE ${T_SKIP_RETURN_CODE})
    endif()
    if(T_RESOURCE_LOCK)
        list(APPEND T_PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
endmacro()

# syskit_test(NAME SOURCES ... [LIBS ...] [DEPENDS target ...] [test options])
# A GoogleTest executable in build/tests, registered case by case with CTest.
# Test code finds the build's directories through testsupport's definitions.
# A parameterised case is registered under the name its generator gives,
# without the printed parameter that CTest would otherwise append to it.
function(syskit_test name)
    if(NOT SYSKIT_TESTS)
        return()
    endif()
    syskit_test_options("SOURCES;LIBS;DEPENDS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE syskit_testsupport GTest::gtest_main ${T_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(T_DEPENDS)
        add_dependencies(${name} ${T_DEPENDS})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES ${T_PROPERTIES})
endfunction()

# syskit_test_tool(NAME [MODULE] [C_STYLE] SOURCES ... [LIBS ...])
# A program the tests run, or with MODULE a shared object they load by its
# path (a preload: libNAME.so), in build/tests beside the test programs;
# never installed.  C_STYLE builds it
# as syskit_c_style does a deliverable, for a stand-in of one.
function(syskit_test_tool name)
    if(NOT SYSKIT_TESTS)
        return()
    endif()
    cmake_parse_arguments(U "MODULE;C_STYLE" "" "SOURCES;LIBS" ${ARGN})
    if(U_MODULE)
        add_library(${name} MODULE ${U_SOURCES})
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    else()
        add_executable(${name} ${U_SOURCES})
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    endif()
    if(U_LIBS)
        target_link_libraries(${name} PRIVATE ${U_LIBS})
    endif()
    if(U_C_STYLE)
        syskit_c_style(${name})
    endif()
endfunction()

# syskit_preload(NAME [C_STYLE] [EMPTY_64] SOURCES ... [LIBS ...])
# A preload for the tested programs, libNAME.so in build/tests/lib/<the
# loader's $LIB>/, so that LD_PRELOAD=build/tests/$LIB/libNAME.so gives each
# process a library of its own word size.  The 32-bit build also makes the
# 64-bit one, for the 64-bit programs its programs start (the shell, mv):
# the same sources built with -m64, or with EMPTY_64 an empty library, for a
# preload that they need not carry.
function(syskit_preload name)
    cmake_parse_arguments(P "C_STYLE;EMPTY_64" "" "SOURCES;LIBS" ${ARGN})
    set(style)
    if(P_C_STYLE)
        set(style C_STYLE)
    endif()
    syskit_test_tool(${name} MODULE ${style} SOURCES ${P_SOURCES} LIBS ${P_LIBS})
    if(NOT TARGET ${name}) # a build without tests
        return()
    endif()
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
    set(dir ${CMAKE_BINARY_DIR}/tests/lib)
    if(NOT SYSKIT_M32)
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir}/x86_64-linux-gnu)
        return()
    endif()
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir}/i386-linux-gnu)
    set(out ${dir}/x86_64-linux-gnu/lib${name}.so)
    if(P_EMPTY_64)
        set(build ${CMAKE_C_COMPILER} -m64 -shared -nostdlib -o ${out} -x c /dev/null)
        set(inputs)
    else()
        list(TRANSFORM P_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE inputs)
        list(TRANSFORM P_LIBS PREPEND -l OUTPUT_VARIABLE libs)
        set(build ${CMAKE_CXX_COMPILER} -m64 -O1 -fPIC -shared -o ${out} ${inputs} ${libs})
    endif()
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/x86_64-linux-gnu
        COMMAND ${build}
        DEPENDS ${inputs} VERBATIM)
    add_custom_target(${name}_64 DEPENDS ${out})
    add_dependencies(${name} ${name}_64)
endfunction()

# syskit_script_test(NAME COMMAND command args... [test options])
# A test that is a script or a command rather than a GoogleTest program.
function(syskit_script_test name)
    if(NOT SYSKIT_TESTS)
        return()
    endif()
    syskit_test_options("COMMAND" ${ARGN})
    add_test(NAME ${name} COMMAND ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
endfunction()

# The fuzz targets' corpus replays (syskit_fuzz_target).
include(${CMAKE_CURRENT_LIST_DIR}/SyskitFuzz.cmake)
