# The snapshot cell's read cost against std::atomic<std::shared_ptr> in the same process.
# Header-only: it needs the source folder, not the engine library.
add_executable(bench_cell ${CMAKE_CURRENT_SOURCE_DIR}/cell_bench.cpp)
target_include_directories(bench_cell PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(bench_cell PRIVATE ${VELMORADB_WARNINGS})
find_package(Threads REQUIRED)
target_link_libraries(bench_cell PRIVATE Threads::Threads)
