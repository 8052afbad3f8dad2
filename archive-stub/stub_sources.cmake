# The stub's modules: the format's CRC-32 and display rule, its console, the
# header reader, the decoder and the extractor; not its program entry
# (qavsfxjr_main.cpp) nor its exit (qavsfxjr_exit.cpp), which qavpack and the
# fuzz targets replace with their own. The one list of them, read by the
# tree's build (qavsfxjr/CMakeLists.txt, the object library qavsfxjr_modules)
# and by the fuzz build, which compiles them itself with the fuzzer's
# instrumentation.
set(QAV_STUB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QAV_STUB_SOURCES
    ${QAV_STUB_DIR}/qav_crc32.cpp ${QAV_STUB_DIR}/qav_shown.cpp
    ${QAV_STUB_DIR}/qavsfxjr/qavsfxjr_console.cpp ${QAV_STUB_DIR}/qavsfxjr/qavsfxjr_header.cpp
    ${QAV_STUB_DIR}/qavsfxjr/qavsfxjr_decoder.cpp ${QAV_STUB_DIR}/qavsfxjr/qavsfxjr_extractor.cpp)
set(QAV_STUB_INCLUDES ${QAV_STUB_DIR} ${QAV_STUB_DIR}/qavsfxjr)
