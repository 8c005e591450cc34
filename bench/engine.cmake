add_executable(bench_engine ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp)
target_link_libraries(bench_engine PRIVATE velmoradb_core)
target_compile_options(bench_engine PRIVATE ${VELMORADB_WARNINGS})
