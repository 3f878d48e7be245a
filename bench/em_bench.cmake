# EM step against a plain pass over the stored entries of M and MT.
add_executable(em_bench ${CMAKE_CURRENT_LIST_DIR}/em_bench.cpp)
target_compile_options(em_bench PRIVATE ${TALVO_FLAGS})
target_link_libraries(em_bench PRIVATE talvo_core)
