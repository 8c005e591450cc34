add_executable(bench_lifecycle ${CMAKE_CURRENT_SOURCE_DIR}/lifecycle_bench.cpp)
target_link_libraries(bench_lifecycle PRIVATE velmoradb_core)
target_compile_options(bench_lifecycle PRIVATE ${VELMORADB_WARNINGS})
