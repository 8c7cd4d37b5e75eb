// The floor: one run of a shipped network's session with everything else taken away. The
// session is made with the plug-in's own CPU options (all graph optimisations, inter-op and
// intra-op thread counts equal) and fed pre-made tensors over pre-filled buffers, so each
// iteration is Ort::Session::Run alone. It does not depend on the frame size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>

#include "bare-session.h"
#include "bench-cases.h"
#include "bench-support.h"

namespace sorrelcut::bench {

std::string bareRunCase(const std::string &network, int threads) {
  return "bare_run/" + network + "/threads:" + std::to_string(threads);
}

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
    }
  }
}

} // namespace sorrelcut::bench
