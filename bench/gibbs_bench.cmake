# Speed of the Gibbs sampler and of the sample trace on a synthetic input.
add_executable(gibbs_bench ${CMAKE_CURRENT_LIST_DIR}/gibbs_bench.cpp)
target_compile_options(gibbs_bench PRIVATE ${TALVO_FLAGS})
target_link_libraries(gibbs_bench PRIVATE talvo_core)
