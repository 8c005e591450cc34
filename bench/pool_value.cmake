# The recall pool's value: today's candidate against a compact one, admission to the cut.
add_executable(bench_pool_value ${CMAKE_CURRENT_SOURCE_DIR}/pool_value_bench.cpp)
target_link_libraries(bench_pool_value PRIVATE velmoradb_core)
target_compile_options(bench_pool_value PRIVATE ${VELMORADB_WARNINGS})
