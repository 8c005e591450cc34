add_executable(bench_conflict ${CMAKE_CURRENT_SOURCE_DIR}/conflict_bench.cpp)
target_link_libraries(bench_conflict PRIVATE velmoradb_core)
target_compile_options(bench_conflict PRIVATE ${VELMORADB_WARNINGS})
