# The packer qavpack: makes the archives the stub extracts. Included from
# this folder's CMakeLists.txt.
add_library(qavpack_core STATIC qavpack_archive.cpp qavpack_compress.cpp qavpack_huffman.cpp)
target_include_directories(qavpack_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

syskit_program(qavpack SOURCES qavpack.cpp qavpack_io.cpp LIBS qavpack_core MAN qavpack.1)
target_compile_definitions(qavpack PRIVATE SYSKIT_VERSION="${PROJECT_VERSION}")
