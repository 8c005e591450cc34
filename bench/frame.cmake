# The C++ twin of the Python frame benchmark; bench/frame_peers.py runs it side by side with
# the same calls made from Python and prints the ratios.
add_executable(bench_frame ${CMAKE_CURRENT_SOURCE_DIR}/frame_bench.cpp)
target_link_libraries(bench_frame PRIVATE velmoradb_core)
target_compile_options(bench_frame PRIVATE ${VELMORADB_WARNINGS})
