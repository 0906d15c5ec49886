#pragma once
// A headless application over the embedded front end, with its output captured line by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "assets/frontend.h"
#include "platform/headless/headless_app.h"

namespace zorvi::platform::testing {

class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {}
  ~CapturedOutput() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::vector<Json> lines() {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<Json> out;
    char buf[1 << 16];
    std::string line;
    while (std::fgets(buf, sizeof buf, file_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        out.push_back(Json::parse(line));
        line.clear();
      }
    }
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  // The reply line with this id, if any.
  std::optional<Json> reply(int id) {
    for (auto& l : lines())
      if (l.contains("id") && l["id"] == id) return l;
    return std::nullopt;
  }

 private:
  std::FILE* file_;
};

inline std::shared_ptr<headless::HeadlessApp> make_headless(AppBuilder builder, CapturedOutput& out,
                                                            std::vector<std::string> args = {"zorvi-desktop"}) {
  auto ctx = context::build_app_context(assets::frontend());
  EXPECT_TRUE(ctx.has_value());
  LaunchOptions options{Backend::Headless, std::move(args)};
  return std::make_shared<headless::HeadlessApp>(std::move(builder), std::move(*ctx), options, out.file());
}

}  // namespace zorvi::platform::testing
