# Build helpers for the kernel modules, included by each module's folder.
#
# A module is built twice from the same source: as the i386 module object
# that ships, and, for the tests, as a shared object that the kernel
# simulation in sim/ loads.  Both compile against the simulation's headers,
# which stand in for the kernel's.
include_guard(DIRECTORY)

set(KERNEL_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/sim/include)
set(KERNEL_RELEASE 2.4.22)

# Flags shared by both builds: kernel C, no C library headers, and no
# complaint about the parameters that every operation table hands on.
set(KERNEL_C_FLAGS -std=gnu89 -nostdinc -I${KERNEL_INCLUDE} -D__KERNEL__ -DMODULE
    -Wall -Wextra -Wno-unused-parameter)
if(SYSKIT_WERROR)
    list(APPEND KERNEL_C_FLAGS -Werror)
endif()

# syskit_kernel_module(NAME SOURCE DRIVERS_SUBDIR): the relocatable i386
# module object NAME.o, installed under lib/modules/<release>/kernel/drivers.
# It is compiled directly with the C compiler, so that no flag of the host
# build (sanitizers, position-independent code) reaches it.  It is built for
# the i586: the M1535 chipset sits on Socket 7 boards whose processors (K6)
# have no cmov; and kernel code leaves the FPU, MMX and SSE registers alone.
function(syskit_kernel_module name source subdir)
    syskit_component(component)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.o)
    add_custom_command(
        OUTPUT ${obj}
        COMMAND ${CMAKE_C_COMPILER} -m32 -march=i586 -mno-mmx -mno-sse -mno-80387 -O2
                ${KERNEL_C_FLAGS} -fno-pic -fno-common
                -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables
                -fno-strict-aliasing -mpreferred-stack-boundary=2
                -MD -MF ${obj}.d -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} -o ${obj}
        DEPENDS ${source}
        DEPFILE ${obj}.d
        COMMENT "Building the i386 module object ${name}.o"
        VERBATIM)
    add_custom_target(${name}_module ALL DEPENDS ${obj})
    set_target_properties(${name}_module PROPERTIES MODULE_OBJECT ${obj})
    install(FILES ${obj} DESTINATION lib/modules/${KERNEL_RELEASE}/kernel/drivers/${subdir}
            COMPONENT ${component})
endfunction()

if(SYSKIT_TESTS)
    if(NOT TARGET ksim)
        add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/sim ${CMAKE_BINARY_DIR}/kernel/sim)
    endif()

    # ksim_module(TARGET SOURCE): the module as a shared object for the
    # simulation, in lib/ksim, with the host build's flags (sanitizers too).
    function(ksim_module target source)
        get_filename_component(name ${source} NAME_WE)
        add_library(${target} MODULE ${source})
        target_compile_options(${target} PRIVATE ${KERNEL_C_FLAGS})
        set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
            LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/ksim)
    endfunction()

    # ksim_link(TARGET MODULE): links the simulation into a program and
    # exports it for the module to bind to; the program finds the module's
    # shared object through KSIM_MODULE.
    function(ksim_link name module)
        target_sources(${name} PRIVATE $<TARGET_OBJECTS:ksim>)
        target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sim)
        target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
        target_compile_definitions(${name} PRIVATE KSIM_MODULE="$<TARGET_FILE:${module}>")
        set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
        add_dependencies(${name} ${module})
    endfunction()

    # ksim_driver(NAME SOURCE MODULE): a scenario driver in the build's bin
    # directory; a test tool, not installed.
    function(ksim_driver name source module)
        add_executable(${name} ${source} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sim/tests/driver.cpp)
        target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sim/tests)
        ksim_link(${name} ${module})
    endfunction()

    # ksim_test(NAME SOURCE MODULE DRIVER OBJECT): the module's unit tests
    # with the simulation linked in, its scenario files (scenarios/*.ksim
    # beside the tests) run through the scenario driver, one test per case,
    # and the checks of the module object OBJECT.o (KSIM_OBJECT).
    function(ksim_test name source module driver object)
        set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sim/tests)
        get_target_property(object_file ${object}_module MODULE_OBJECT)
        syskit_test(${name}
            SOURCES ${source} ${dir}/scenario_test.cpp ${dir}/module_object.cpp
            DEPENDS ${driver} ${object}_module)
        ksim_link(${name} ${module})
        target_include_directories(${name} PRIVATE ${dir})
        target_compile_definitions(${name} PRIVATE
            KSIM_DRIVER="$<TARGET_FILE:${driver}>"
            KSIM_SCENARIOS="${CMAKE_CURRENT_SOURCE_DIR}/scenarios"
            KSIM_OBJECT="${object_file}")
    endfunction()
endif()
