# Encode and tokenizer throughput of our runtime; bench/embed_peers.py runs it side by side
# with model2vec and tokenizers and prints the ratios.
add_executable(bench_embed ${CMAKE_CURRENT_SOURCE_DIR}/embed_bench.cpp)
target_link_libraries(bench_embed PRIVATE velmoradb_core)
target_compile_options(bench_embed PRIVATE ${VELMORADB_WARNINGS})
