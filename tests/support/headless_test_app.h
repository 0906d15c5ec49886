#pragma once
// The one test application: the headless backend over the embedded front end, with its output
// captured line by line. Header only, so that test binaries that do not link the platform
// library can still include the rest of tests/support.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/frontend.h"
#include "context/app_context.h"
#include "platform/headless/headless_app.h"

namespace zorvi::testsupport {

using platform::OrderedJson;

// A temporary file the application writes its output lines to.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {}
  ~CapturedOutput() { std::fclose(file_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::FILE* file() { return file_; }
  std::vector<OrderedJson> lines() {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<OrderedJson> out;
    char buf[1 << 16];
    std::string line;
    while (std::fgets(buf, sizeof buf, file_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        out.push_back(OrderedJson::parse(line));
        line.clear();
      }
    }
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  // The reply line with this id, if any.
  std::optional<OrderedJson> reply(int id) {
    for (auto& l : lines())
      if (l.contains("id") && l["id"] == id) return l;
    return std::nullopt;
  }

 private:
  std::FILE* file_;
};

inline std::shared_ptr<platform::headless::HeadlessApp> make_headless_app(
    platform::AppBuilder builder, std::FILE* out, std::vector<std::string> args = {"zorvi-desktop"}) {
  auto ctx = context::build_app_context(assets::frontend());
  EXPECT_TRUE(ctx.has_value());
  platform::LaunchOptions options{platform::Backend::Headless, std::move(args)};
  return std::make_shared<platform::headless::HeadlessApp>(std::move(builder), std::move(*ctx), options, out);
}

}  // namespace zorvi::testsupport
