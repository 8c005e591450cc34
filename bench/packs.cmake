add_executable(bench_packs ${CMAKE_CURRENT_SOURCE_DIR}/packs_bench.cpp)
target_link_libraries(bench_packs PRIVATE velmoradb_core)
target_compile_options(bench_packs PRIVATE ${VELMORADB_WARNINGS})
