# hits_bench: times talvo-hits on a synthetic BAM file of a few million multi-mapping reads.
add_executable(hits_bench ${CMAKE_CURRENT_LIST_DIR}/hits_bench.cpp)
target_compile_options(hits_bench PRIVATE ${TALVO_FLAGS})
target_link_libraries(hits_bench PRIVATE PkgConfig::HTSLIB)
target_compile_definitions(hits_bench PRIVATE TALVO_HITS_EXE="$<TARGET_FILE:talvo-hits>")
add_dependencies(hits_bench talvo-hits)
