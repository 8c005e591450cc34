# Recall results over a fixed store and table of requests, for byte-for-byte comparison of two
# builds; bench/recall_dumps.sh runs it under each tuning of interest.
add_executable(bench_recall_dump ${CMAKE_CURRENT_SOURCE_DIR}/recall_dump.cpp)
target_link_libraries(bench_recall_dump PRIVATE velmoradb_core)
target_compile_options(bench_recall_dump PRIVATE ${VELMORADB_WARNINGS})
