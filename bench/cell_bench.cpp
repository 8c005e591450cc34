// The read side of the snapshot cell (SharedCell, which holds the engine's search state and the
// delta index's cold graph) against std::atomic<std::shared_ptr> in the same run: `readers`
// threads each load the snapshot `loads` times and touch one field of it, as a recall does,
// while one writer replaces it every `publish_every_us` microseconds. Prints ns per load for
// each and their ratio (cell / atomic); the check is that every load saw a published value.
//
//   bench_cell [loads=2000000] [publish_every_us=100]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/shared_cell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Snapshot {
  std::uint64_t generation = 0;
  std::string name = "snapshot";
};

struct AtomicCell {
  std::atomic<std::shared_ptr<const Snapshot>> value;
  std::shared_ptr<const Snapshot> load() const { return value.load(); }
  void store(std::shared_ptr<const Snapshot> next) { value.store(std::move(next)); }
};

struct Outcome {
  double ns_per_load = 0.0;
  std::uint64_t bad = 0;  // loads that saw no snapshot: must stay 0
};

template <class Cell>
Outcome run(Cell& cell, int readers, std::uint64_t loads, int publish_every_us) {
  cell.store(std::make_shared<const Snapshot>());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::uint64_t generation = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      auto next = std::make_shared<Snapshot>();
      next->generation = ++generation;
      cell.store(std::move(next));
      std::this_thread::sleep_for(std::chrono::microseconds(publish_every_us));
    }
  });
  std::atomic<std::uint64_t> bad{0};
  std::atomic<std::uint64_t> sink{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      std::uint64_t local = 0, local_bad = 0;
      for (std::uint64_t n = 0; n < loads; ++n) {
        const auto snap = cell.load();
        if (!snap) ++local_bad;
        else local += snap->generation;
      }
      sink.fetch_add(local);
      bad.fetch_add(local_bad);
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop.store(true);
  writer.join();
  return Outcome{secs * 1e9 / static_cast<double>(loads), bad.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t loads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  const int publish_every_us = argc > 2 ? std::atoi(argv[2]) : 100;
  std::printf("bench_cell: %llu loads per reader, a publish every %d us\n",
              static_cast<unsigned long long>(loads), publish_every_us);
  std::printf("%-8s %16s %16s %8s\n", "readers", "SharedCell ns", "atomic<sp> ns", "ratio");
  int failures = 0;
  for (const int readers : {1, 2, 4, 8}) {
    velmoradb::SharedCell<const Snapshot> cell;
    AtomicCell atomic;
    const Outcome a = run(cell, readers, loads, publish_every_us);
    const Outcome b = run(atomic, readers, loads, publish_every_us);
    if (a.bad != 0 || b.bad != 0) ++failures;
    std::printf("%-8d %16.1f %16.1f %8.2f\n", readers, a.ns_per_load, b.ns_per_load, a.ns_per_load / b.ns_per_load);
  }
  if (failures != 0) {
    std::fprintf(stderr, "bench_cell: a load saw no snapshot\n");
    return 1;
  }
  return 0;
}
