#pragma once
// Runs build/zorvi-desktop --headless as a child and speaks the control protocol with it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace zorvi::testing {

using Json = nlohmann::ordered_json;

// A private set of XDG folders in the shared temporary folder, removed afterwards.
class XdgHome {
 public:
  XdgHome();
  const std::filesystem::path& root() const { return root_; }
  std::vector<std::string> env() const;  // "XDG_CONFIG_HOME=..." and friends, plus HOME

 private:
  testsupport::TempDir dir_;
  std::filesystem::path root_;
};

std::filesystem::path client_binary();

class HeadlessProcess {
 public:
  // `binary` empty: the client of this build. Another path runs that file instead (a link to the
  // client in a test's own folder, so that what it finds beside itself is the test's own).
  HeadlessProcess(const XdgHome& home, std::vector<std::string> extra_args = {}, std::filesystem::path binary = {});
  ~HeadlessProcess();

  void send(const Json& request);
  // One raw line, as written (a newline is added).
  void send_line(const std::string& line);
  // The next output line that satisfies `match`, waiting at most `timeout`; lines read on the way
  // are kept in seen(). The bounds only keep a broken test from hanging: a loaded machine may be slow.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::optional<Json> request(Json request, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::vector<Json>& seen() const { return seen_; }
  // Closes standard input and waits for the exit code.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string stderr_text();
  int pid() const { return pid_; }
  // The files the process has mapped now (its /proc maps).
  std::string mapped_files() const;

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::vector<Json> seen_;
  std::size_t checked_ = 0;
  int next_id_ = 1000;
  std::optional<int> exit_code_;
};

// Runs the binary to completion with `args`; returns exit code and standard error.
struct RunResult {
  int code;
  std::string err;
  std::string out;
};
RunResult run_client(const XdgHome& home, const std::vector<std::string>& args, const std::string& input = "");

}  // namespace zorvi::testing
