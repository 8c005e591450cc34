# The learning pass against the number of labelled impressions.
add_executable(bench_learning ${CMAKE_CURRENT_SOURCE_DIR}/learning_bench.cpp)
target_link_libraries(bench_learning PRIVATE velmoradb_core)
target_compile_options(bench_learning PRIVATE ${VELMORADB_WARNINGS})
