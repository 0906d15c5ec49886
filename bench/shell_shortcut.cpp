// The hotkey check that runs on every global-shortcut event: the current shortcut is parsed and
// compared with the event's.
#include <benchmark/benchmark.h>

#include "shell/launcher_hotkey.h"
#include "shell/shortcut.h"

namespace {

void BM_ParseLauncherShortcut(benchmark::State& state) {
  for (auto _ : state) {
    auto key = zorvi::shell::parse_launcher_shortcut("  CmdOrCtrl + Shift + MediaTrackPrevious ");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ParseLauncherShortcut);

void BM_IsLauncherHotkey(benchmark::State& state) {
  zorvi::shell::set_current_launcher_shortcut("CmdOrCtrl+Shift+Space");
  auto pressed = *zorvi::shell::parse_launcher_shortcut("ctrl+shift+space");
  for (auto _ : state) benchmark::DoNotOptimize(zorvi::shell::is_launcher_hotkey(pressed));
}
BENCHMARK(BM_IsLauncherHotkey);

}  // namespace

BENCHMARK_MAIN();
