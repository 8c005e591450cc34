# The vector index against exact ground truth; bench/vector_peers.py runs it side by side with
# the peer libraries on the same data.
add_executable(vector_bench ${CMAKE_CURRENT_SOURCE_DIR}/vector_bench.cpp)
target_link_libraries(vector_bench PRIVATE velmoradb_core)
target_compile_options(vector_bench PRIVATE ${VELMORADB_WARNINGS})
# One delta fold of an import batch into a built graph: one insert at a time against the
# batched insert on one and several threads.
add_executable(graph_fold_bench ${CMAKE_CURRENT_SOURCE_DIR}/graph_fold_bench.cpp)
target_link_libraries(graph_fold_bench PRIVATE velmoradb_core)
target_compile_options(graph_fold_bench PRIVATE ${VELMORADB_WARNINGS})
# The links image's hash of a graph built from a vector file: two builds that must link the same
# graph print the same hash.
add_executable(graph_hash ${CMAKE_CURRENT_SOURCE_DIR}/graph_hash.cpp)
target_link_libraries(graph_hash PRIVATE velmoradb_core)
target_compile_options(graph_hash PRIVATE ${VELMORADB_WARNINGS})
