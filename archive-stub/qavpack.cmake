# The packer qavpack: makes the archives the stub extracts. Included from
# this folder's CMakeLists.txt.
add_library(qavpack_core STATIC qavpack_archive.cpp qavpack_compress.cpp qavpack_huffman.cpp
    qav_crc32.cpp)
target_include_directories(qavpack_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

# qavpack -l, -t and -x look into archives through the stub's own header
# reader, decoder and extractor, compiled here once more for the packer.
add_library(qavpack_inspect STATIC qavpack_inspect.cpp qavpack_shown.cpp
    qavsfxjr_console.cpp qavsfxjr_header.cpp qavsfxjr_decoder.cpp qavsfxjr_extractor.cpp)
target_include_directories(qavpack_inspect PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qavpack_inspect PUBLIC qavpack_core)

syskit_program(qavpack SOURCES qavpack.cpp qavpack_io.cpp LIBS qavpack_core qavpack_inspect
    MAN qavpack.1)
syskit_completion(qavpack.bash-completion qavpack)
