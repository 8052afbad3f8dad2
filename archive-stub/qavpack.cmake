# The packer qavpack: makes the archives the stub extracts. Included from
# this folder's CMakeLists.txt.
add_library(qavpack_core STATIC qavpack_archive.cpp qavpack_compress.cpp qavpack_huffman.cpp)
target_include_directories(qavpack_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

syskit_program(qavpack SOURCES qavpack.cpp LIBS qavpack_core MAN qavpack.1)
# Large files, inode numbers and times past 2038 in the 32-bit build as well.
set(qavpack_lfs _FILE_OFFSET_BITS=64 _TIME_BITS=64)
target_compile_definitions(qavpack_core PRIVATE ${qavpack_lfs})
target_compile_definitions(qavpack PRIVATE ${qavpack_lfs} SYSKIT_VERSION="${PROJECT_VERSION}")

if(SYSKIT_TESTS)
    syskit_test(qavpack_compress_test SOURCES tests/qavpack_compress_test.cpp
        LIBS qavpack_core)
    syskit_test(qavpack_test SOURCES tests/qavpack_test.cpp DEPENDS qavpack qavsfxjr)
    target_compile_definitions(qavpack_test PRIVATE ${qavpack_lfs})
endif()
