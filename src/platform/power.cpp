#include "platform/power.h"

#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/headless/journal_power.h"

#include "platform/desktop_backend.h"

namespace zorvi::platform {

std::shared_ptr<PowerApi> make_power_api(App& app) {
  if (app.backend() == Backend::Desktop)
    if (auto desktop = desktop_backend()) return (*desktop)->make_power_api();
  // The control protocol shows every request a headless run makes.
  auto* headless = dynamic_cast<headless::HeadlessApp*>(&app);
  return std::make_shared<headless::JournalPower>(headless ? &headless->output() : nullptr);
}

}  // namespace zorvi::platform
