#include "platform/power.h"

#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/headless/journal_power.h"

#ifdef ZORVI_HAVE_DESKTOP
#include "platform/desktop/logind_power.h"
#endif

namespace zorvi::platform {

std::shared_ptr<PowerApi> make_power_api(App& app) {
#ifdef ZORVI_HAVE_DESKTOP
  if (app.backend() == Backend::Desktop) return desktop::make_logind_power();
#endif
  // The control protocol shows every request a headless run makes.
  auto* headless = dynamic_cast<headless::HeadlessApp*>(&app);
  return std::make_shared<headless::JournalPower>(headless ? &headless->output() : nullptr);
}

}  // namespace zorvi::platform
