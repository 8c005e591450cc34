add_executable(bench_extraction ${CMAKE_CURRENT_SOURCE_DIR}/extraction_bench.cpp)
target_link_libraries(bench_extraction PRIVATE velmoradb_core)
target_compile_options(bench_extraction PRIVATE ${VELMORADB_WARNINGS})
