// The floor: one run of a shipped network's session with everything else taken away. The
// session is made with the plug-in's own CPU options (all graph optimisations, inter-op and
// intra-op thread counts equal) and fed pre-made tensors over pre-filled buffers, so each
// iteration is Ort::Session::Run alone. It does not depend on the frame size.
//
// The paced cases run the same session once per frame of a 30 fps stream (33 ms apart), as the
// filter's worker does: the time per run is then that of a run on cold caches, and the counter
// cpu_ms_per_run is the processor time per run of the calling thread and of every thread the
// session made (its pool), which also counts what those threads do between runs. The
// paced_run_spinning cases, for comparison, leave the pool threads spinning as the runtime's
// default does.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>

#include "bare-session.h"
#include "bench-cases.h"
#include "bench-support.h"

namespace sorrelcut::bench {

std::string bareRunCase(const std::string &network, int threads) {
  return "bare_run/" + network + "/threads:" + std::to_string(threads);
}

std::string pacedRunCase(const std::string &network, int threads, bool spinning) {
  return std::string(spinning ? "paced_run_spinning/" : "paced_run/") + network +
         "/threads:" + std::to_string(threads);
}

namespace {

std::set<int> threadIds() {
  std::set<int> ids;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(tasks))
      if (const int id = std::atoi(entry->d_name); id > 0)
        ids.insert(id);
    closedir(tasks);
  }
  return ids;
}

// Nanoseconds the threads `ids` have run, by the scheduler's account; a thread that ended
// counts no more.
double threadsRunNs(const std::set<int> &ids) {
  double ns = 0;
  for (const int id : ids) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(id) + "/schedstat");
    double value = 0;
    if (schedstat >> value)
      ns += value;
  }
  return ns;
}

constexpr std::chrono::milliseconds kFrameInterval(33);

} // namespace

void registerSessionBenchmarks(bool segmentation) {
  std::vector<Network> networks = shippedNetworks();
  for (const Network &network : fetchedNetworks())
    networks.push_back(network);
  for (const Network &network : networks) {
    if (network.segmentation != segmentation) {
      continue;
    }
    for (int threads : {1, 2, 4}) {
      benchmark::RegisterBenchmark(bareRunCase(network.name, threads).c_str(),
                                   [network, threads](benchmark::State &state) {
                                     BareSession bare(network, threads);
                                     bare.run(); // first run: lazy allocations of the runtime
                                     for (auto _ : state) {
                                       bare.run();
                                     }
                                     benchmark::DoNotOptimize(bare.buffers.back().data());
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      for (const bool spinning : {false, true}) {
        if (spinning && threads == 1)
          continue; // one thread has no pool
        benchmark::RegisterBenchmark(
            pacedRunCase(network.name, threads, spinning).c_str(),
            [network, threads, spinning](benchmark::State &state) {
              const std::set<int> before = threadIds();
              BareSession bare(network, threads, spinning);
              std::set<int> counted = {static_cast<int>(gettid())};
              for (const int id : threadIds())
                if (!before.count(id))
                  counted.insert(id);
              bare.run();
              const double startNs = threadsRunNs(counted);
              for (auto _ : state) {
                std::this_thread::sleep_for(kFrameInterval);
                const auto start = std::chrono::steady_clock::now();
                bare.run();
                state.SetIterationTime(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count());
              }
              state.counters["cpu_ms_per_run"] =
                  (threadsRunNs(counted) - startNs) / 1e6 / static_cast<double>(state.iterations());
              benchmark::DoNotOptimize(bare.buffers.back().data());
            })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
      }
    }
  }
}

} // namespace sorrelcut::bench
