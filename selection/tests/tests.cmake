# Tests of the selection tools: the programs as real processes on fixture
# databases in temporary directories, and the library under locks and kills.
syskit_test(selection_test
    SOURCES tests/fixture.cpp tests/list_test.cpp tests/setup_test.cpp tests/update_test.cpp tests/storage_test.cpp tests/library_test.cpp
    LIBS optella ${CMAKE_DL_LIBS}
    DEPENDS optella-list optella-setup optella-update)
target_include_directories(selection_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
