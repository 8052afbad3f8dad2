# A test-only copy of update whose bdflush() is a fake kernel of nine
# parameters, for the paths where the kernel accepts the calls; it is built
# from the same sources as the shipped program except for that one file.
add_executable(update_fakekernel ${update_sources} tests/fake_bdflush.cpp)
target_include_directories(update_fakekernel PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(update_fakekernel PRIVATE -fno-exceptions -fno-rtti)
set_target_properties(update_fakekernel PROPERTIES
    LINKER_LANGUAGE C RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

syskit_test(update_test
    SOURCES tests/update_test.cpp tests/daemon_test.cpp tests/set_title_test.cpp set_title.cpp
    DEPENDS update update_fakekernel)
target_include_directories(update_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
