add_executable(bench_sessions ${CMAKE_CURRENT_SOURCE_DIR}/sessions_bench.cpp)
target_link_libraries(bench_sessions PRIVATE velmoradb_core)
target_compile_options(bench_sessions PRIVATE ${VELMORADB_WARNINGS})
