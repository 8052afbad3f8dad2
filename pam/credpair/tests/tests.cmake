# Tests of libpam_credpair: the packets against the built library, the
# library as the loader sees it, and a real PAM stack with a test module
# and a test application.

add_library(pam_credpair_testmod MODULE tests/testmod.cpp)
target_link_libraries(pam_credpair_testmod PRIVATE ${PAM_LIBRARY})
set_target_properties(pam_credpair_testmod PROPERTIES
    PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(credpair_pam_app tests/pam_app.cpp)
target_link_libraries(credpair_pam_app PRIVATE pam_credpair ${PAM_LIBRARY})
set_target_properties(credpair_pam_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

syskit_test(credpair_test
    SOURCES tests/conv_test.cpp tests/library_test.cpp tests/pam_stack_test.cpp
    LIBS pam_credpair ${CMAKE_DL_LIBS}
    DEPENDS pam_credpair pam_credpair_testmod credpair_pam_app)

# Replaces the allocator, which the sanitizers own in their build.
if(NOT SYSKIT_SANITIZE)
    syskit_test(credpair_alloc_test SOURCES tests/alloc_test.cpp LIBS pam_credpair)
endif()
