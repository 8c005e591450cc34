add_executable(bench_think ${CMAKE_CURRENT_SOURCE_DIR}/think_bench.cpp)
target_link_libraries(bench_think PRIVATE velmoradb_core Threads::Threads)
target_compile_options(bench_think PRIVATE ${VELMORADB_WARNINGS})
