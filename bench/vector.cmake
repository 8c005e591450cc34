# The vector index against exact ground truth; bench/vector_peers.py runs it side by side with
# the peer libraries on the same data.
add_executable(vector_bench ${CMAKE_CURRENT_SOURCE_DIR}/vector_bench.cpp)
target_link_libraries(vector_bench PRIVATE velmoradb_core)
target_compile_options(vector_bench PRIVATE ${VELMORADB_WARNINGS})
