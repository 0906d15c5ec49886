// The executable's own frames are named from its symbol table. This test program is linked as
// the client is, without exports of its own: dladdr cannot name its functions, the reports must.
#include "diagnostics/program_symbols.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/crash_capture.h"
#include "diagnostics/stack_capture.h"
#include "diagnostics/symbol_demangle.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

// Known functions of the program: external linkage, never inlined, and outside zorvi::diag, whose
// innermost frames the reports drop as their own.
namespace zorvi::symbol_probe {

[[gnu::noinline]] std::vector<diag::StackFrame> capture_here() {
  auto frames = diag::capture_current_stack();
  asm volatile("" ::: "memory");  // not a tail call: this frame stays on the stack
  return frames;
}

[[gnu::noinline]] [[noreturn]] void crash_here(const char* folder) {
  if (!diag::install_crash_capture(folder, "0.88.17")) std::_Exit(3);
  ::raise(SIGSEGV);
  std::_Exit(4);  // not reached
}

}  // namespace zorvi::symbol_probe

namespace zorvi::diag {
namespace {

using testsupport::TempDir;

constexpr const char* kCrashHere = "_ZN5zorvi12symbol_probe10crash_hereEPKc";

std::string hex(const void* address) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return buffer;
}

// What a writer puts out for `frames`, through a pipe.
template <typename Write>
std::string written(Write write) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  write(pipe_ends[1]);
  ::close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  return out;
}

std::string program_name() {
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&symbol_probe::crash_here), &info);
  return info.dli_fname ? info.dli_fname : "";
}

std::string package_name() { return fs::path(program_name()).filename().string(); }

TEST(ProgramSymbols, ThisProgramExportsNoneOfItsFunctions) {
  // Without this, the tests below would not show that the symbol table names the frames.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&symbol_probe::crash_here), &info), 0);
  EXPECT_EQ(info.dli_sname, nullptr);
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, kCrashHere), nullptr);
  EXPECT_TRUE(program_image().contains(reinterpret_cast<std::uintptr_t>(&symbol_probe::crash_here)));
}

TEST(ProgramSymbols, AHangCaptureNamesTheProgramsOwnFunction) {
  auto frames = symbol_probe::capture_here();
  auto probe = std::find_if(frames.begin(), frames.end(), [](const StackFrame& f) {
    return f.function == "zorvi::symbol_probe::capture_here()";
  });
  ASSERT_NE(probe, frames.end());
  EXPECT_EQ(probe->package, package_name());
  EXPECT_TRUE(probe->instruction_addr.value_or("").starts_with("0x"));
#if !defined(__SANITIZE_ADDRESS__)
  // Innermost last, and the capture's own frames are gone, now that they have names. (Under
  // AddressSanitizer the runtime's backtrace is the innermost frame, which ends the dropping.)
  EXPECT_EQ(probe, frames.end() - 1);
#endif
  // The outer frames of the program are named too (the test runner is linked in).
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const StackFrame& f) {
    return f.function == "testing::Test::Run()" && f.package == package_name();
  }));
}

TEST(ProgramSymbols, ACrashRecordNamesTheProgramsOwnFunction) {
  // "fast": the child must see the same temporary folder as the test.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  fs::path folder = dir / "crashes";
  EXPECT_EXIT(symbol_probe::crash_here(folder.c_str()), ::testing::KilledBySignal(SIGSEGV), "");
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(folder)) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  std::ifstream in(records[0], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();

  // The line backtrace_symbols_fd would have written had the function been exported.
  std::string line_start = program_name() + "(" + kCrashHere + "+0x";
  EXPECT_NE(text.str().find("\n" + line_start), std::string::npos) << text.str();
  auto record = parse_crash_record(text.str());
  ASSERT_TRUE(record);
  auto frame = std::find_if(record->frames.begin(), record->frames.end(), [](const StackFrame& f) {
    return f.function == "zorvi::symbol_probe::crash_here(char const*)";
  });
  ASSERT_NE(frame, record->frames.end()) << text.str();
  EXPECT_EQ(frame->package, package_name());
  EXPECT_TRUE(frame->instruction_addr.value_or("").starts_with("0x"));
}

// Each kind of address against backtrace_symbols_fd and dladdr: they agree wherever dladdr can
// name a frame or nothing can; only the program's own functions are named where they were not.
TEST(ProgramSymbols, FramesAreWordedAsTheSystemWordsThem) {
  const ProgramImage& image = program_image();
  auto* crash_here = reinterpret_cast<char*>(&symbol_probe::crash_here);
  struct Case {
    const char* what;
    void* address;
    std::optional<std::string> function;  // from the symbol table; nullopt: as dladdr names it
    std::string line;                     // empty: as backtrace_symbols_fd writes it
  };
  const Case cases[] = {
      {"inside a function of the program", crash_here + 4, "zorvi::symbol_probe::crash_here(char const*)",
       program_name() + "(" + kCrashHere + "+0x4)[" + hex(crash_here + 4) + "]\n"},
      {"at a function's first byte", crash_here, "zorvi::symbol_probe::crash_here(char const*)",
       program_name() + "(" + kCrashHere + "+0x0)[" + hex(crash_here) + "]\n"},
      // The program's header, which no symbol covers: the offset from the load bias.
      {"in the program outside any symbol", reinterpret_cast<void*>(image.begin + 0x10), std::nullopt, ""},
      {"in a library", ::dlsym(RTLD_DEFAULT, "write"), std::nullopt, ""},
      {"inside a library's function", static_cast<char*>(::dlsym(RTLD_DEFAULT, "write")) + 2, std::nullopt, ""},
      {"in no object", reinterpret_cast<void*>(0x10), std::nullopt, ""},
  };
  FrameLineWriter writer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.address, nullptr);
    std::string ours = written([&](int fd) { writer.write(fd, &c.address, 1); });
    std::string system = written([&](int fd) { ::backtrace_symbols_fd(&c.address, 1, fd); });
    EXPECT_EQ(ours, c.line.empty() ? system : c.line);

    auto frames = describe_frames({&c.address, 1});
    ASSERT_EQ(frames.size(), 1u);
    Dl_info info{};
    bool known = ::dladdr(c.address, &info) != 0;
    if (c.function) {
      EXPECT_EQ(frames[0].function, c.function);
    } else if (known && info.dli_sname) {
      EXPECT_EQ(frames[0].function, demangle_symbol(info.dli_sname));
    } else {
      EXPECT_FALSE(frames[0].function);
    }
    std::optional<std::string> package;
    if (known && info.dli_fname) package = fs::path(info.dli_fname).filename().string();
    EXPECT_EQ(frames[0].package, package);
    EXPECT_EQ(frames[0].instruction_addr, hex(c.address));

    // The next run reads our line as it reads the system's.
    auto record = parse_crash_record("zorvi-crash 1\nreason SIGSEGV\nsignal 11\nrelease 1\nframes\n" + ours);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->frames.size(), 1u);
    EXPECT_EQ(record->frames[0].function, frames[0].function);
    EXPECT_EQ(record->frames[0].instruction_addr, frames[0].instruction_addr);
  }
}

TEST(ProgramSymbols, AStackOfManyFramesIsNamedInFull) {
  // More addresses than one pass over the table takes, in no order.
  auto* crash_here = reinterpret_cast<char*>(&symbol_probe::crash_here);
  std::vector<void*> addresses;
  for (int i = 0; i < 300; ++i)
    addresses.push_back(i % 3 == 0 ? crash_here + i % 7 : reinterpret_cast<void*>(program_image().begin + 0x10));
  std::string lines = written([&](int fd) { FrameLineWriter().write(fd, addresses.data(), static_cast<int>(addresses.size())); });
  EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), addresses.size());
  auto frames = describe_frames(addresses);
  ASSERT_EQ(frames.size(), addresses.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].function.has_value(), i % 3 == 0);
  }
}

}  // namespace
}  // namespace zorvi::diag
