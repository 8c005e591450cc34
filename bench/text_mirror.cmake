add_executable(bench_text_mirror ${CMAKE_CURRENT_SOURCE_DIR}/text_mirror_bench.cpp)
target_link_libraries(bench_text_mirror PRIVATE velmoradb_core)
target_compile_options(bench_text_mirror PRIVATE ${VELMORADB_WARNINGS})

add_executable(bench_text_skip ${CMAKE_CURRENT_SOURCE_DIR}/text_skip_bench.cpp)
target_link_libraries(bench_text_skip PRIVATE velmoradb_core)
target_compile_options(bench_text_skip PRIVATE ${VELMORADB_WARNINGS})

add_executable(bench_text_read ${CMAKE_CURRENT_SOURCE_DIR}/text_read_bench.cpp)
target_link_libraries(bench_text_read PRIVATE velmoradb_core)
target_compile_options(bench_text_read PRIVATE ${VELMORADB_WARNINGS})

add_executable(bench_index_bytes ${CMAKE_CURRENT_SOURCE_DIR}/index_bytes_bench.cpp)
target_link_libraries(bench_index_bytes PRIVATE velmoradb_core)
target_compile_options(bench_index_bytes PRIVATE ${VELMORADB_WARNINGS})
