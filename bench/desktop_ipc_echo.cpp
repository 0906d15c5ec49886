// Our desktop backend with one command, "echo", that answers a call with its own body: the
// command round-trip benchmark measures our transport (scheme, body reading, channel, reply) with
// it against the minimal WebKitGTK program. Not a Google Benchmark binary: the benchmark starts
// it as a program; ZORVI_DESKTOP_TEST_SCRIPT names the page's probe, as for the client.
#include <iostream>
#include <utility>

#include "assets/frontend.h"
#include "context/app_context.h"
#include "platform/builder.h"

int main(int argc, char** argv) {
  using namespace zorvi;
  auto context = context::build_app_context(assets::frontend());
  if (!context) {
    std::cerr << context.error() << std::endl;
    return 1;
  }
  platform::AppBuilder builder;
  builder.dispatch = [](platform::App&, platform::CommandRequest& request) {
    if (request.name != "echo") return false;
    if (request.has_raw_body()) request.reply.resolve_bytes(std::move(std::get<platform::Bytes>(request.body)));
    else request.reply.resolve(std::move(std::get<platform::OrderedJson>(request.body)));
    return true;
  };
  builder.setup = [](platform::App& app) -> std::expected<void, std::string> {
    platform::WindowSpec main;
    main.label = "main";
    main.title = "echo";
    main.width = 1460;
    main.height = 800;
    auto window = app.create_window(main);
    if (!window) return std::unexpected(window.error());
    return {};
  };
  platform::LaunchOptions options{platform::Backend::Desktop, {argc > 0 ? argv[0] : "bench_desktop_ipc_echo"}};
  auto app = platform::build_app(std::move(builder), std::move(*context), options);
  if (!app) {
    std::cerr << app.error() << std::endl;
    return 1;
  }
  return platform::run_app(*app, {});
}
