// sorrelcut-demo: loads the built plug-in into a headless OBS host and prints what it logs.

#include <cstdio>

#include "obs_host.h"

int main()
{
  try {
    sorrelcut::test::HostOptions options;
    sorrelcut::test::Host host(options);
    for (const auto &line : sorrelcut::test::log().pluginLines())
      std::printf("[obs-sorrelcut] %s\n", line.c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "sorrelcut-demo: %s\n", e.what());
    return 1;
  }
  for (const auto &line : sorrelcut::test::log().pluginLines())
    if (line == "plugin unloaded")
      std::printf("[obs-sorrelcut] %s\n", line.c_str());
  return 0;
}
