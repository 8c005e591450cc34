# Stage breakdown of recall through the engine API; bench/recall_peers.py runs it on the store
# it built and prints where the time of one recall goes.
add_executable(bench_recall ${CMAKE_CURRENT_SOURCE_DIR}/recall_bench.cpp)
target_link_libraries(bench_recall PRIVATE velmoradb_core)
target_compile_options(bench_recall PRIVATE ${VELMORADB_WARNINGS})
