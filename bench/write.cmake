add_executable(bench_write ${CMAKE_CURRENT_SOURCE_DIR}/write_bench.cpp)
target_link_libraries(bench_write PRIVATE velmoradb_core)
target_compile_options(bench_write PRIVATE ${VELMORADB_WARNINGS})
