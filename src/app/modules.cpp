#include "app/modules.h"

#include <array>

#include "accounts/module.h"
#include "browser/module.h"
#include "files/module.h"
#include "frontdata/module.h"
#include "meetings/module.h"
#include "platform/dispatcher.h"
#include "releases/module.h"
#include "scheduler/module.h"
#include "shell/module.h"

namespace zorvi::app {

namespace {

// States are installed in this order: the shell's links, then the offer, the recorder, file
// access, the spill store and the scheduler, which starts its engine as the last of them.
constexpr std::array kModules{
    shell::kModule,     releases::kModule, meetings::kModule, files::kModule,
    frontdata::kModule, scheduler::kModule, accounts::kModule, browser::kModule,
};

constexpr std::size_t kCommandCount = platform::command_count(kModules);
constexpr auto kIndex = platform::make_command_index<kCommandCount>(kModules);

constexpr std::size_t count_of(platform::CommandKind kind) {
  std::size_t n = 0;
  for (const auto& entry : kIndex.all) n += entry.kind == kind ? 1 : 0;
  return n;
}

constexpr bool names_between(std::size_t shortest, std::size_t longest) {
  for (const auto& entry : kIndex.all)
    if (entry.name.size() < shortest || entry.name.size() > longest) return false;
  return true;
}

static_assert(kCommandCount == 113);
static_assert(kIndex.names_fit && kIndex.names_distinct);
static_assert(count_of(platform::CommandKind::Sync) == 53 && count_of(platform::CommandKind::Async) == 60);
static_assert(names_between(5, 29), "names are 5 to 29 bytes long");

// A page that lets go: its spill sessions are invalidated first, then file access cleans up.
constexpr std::array<platform::WindowReleasedHook, 2> kWindowReleased{frontdata::kModule.hooks.window_released,
                                                                      files::kModule.hooks.window_released};

constexpr platform::ModuleSet kModuleSet{kModules, kIndex.table(), kWindowReleased};

}  // namespace

const platform::ModuleSet& modules() { return kModuleSet; }

bool dispatch_command(platform::App& app, platform::CommandRequest& request) {
  return platform::dispatch_command(app, request, kModuleSet.commands);
}

}  // namespace zorvi::app
