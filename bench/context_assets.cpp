// Asset lookups and decompression, and the brotli command-line tool on the same body.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "assets/frontend.h"
#include "context/asset_index.h"
#include "context/allocation_counter.h"
#include "context/asset_table.h"

// Times lookups in the embedded asset table, both for the paths it lists and for a few fixed other
// ones, and the reading of whole bodies. A generated body of about 2 MB is read through the table
// and also decoded by the brotli tool as a child process, on the same compressed bytes. That body
// is built on first use and shared by the two benchmarks that need it. A further run of the tool
// on an empty stream shows how much of its time is process start.
extern char** environ;

namespace {

using zorvi::context::AssetEntry;
using zorvi::context::AssetTable;

void BM_FindAssetHit(benchmark::State& state) {
  AssetTable table = zorvi::assets::frontend();
  std::vector<std::string> paths;
  for (const AssetEntry& e : table.list_assets()) paths.emplace_back(e.path);
  std::size_t i = 0;
  zorvi::test_support::AllocationCount count;
  for (auto _ : state) {
    auto body = table.find_asset(paths[i]);
    benchmark::DoNotOptimize(body);
    // Wraps with a compare, not a division, to keep the timed loop light: with three paths, i runs
    // 0, 1, 2, 0.
    if (++i == paths.size()) i = 0;
  }
  // A plain counter is reported as it stands: this is the total over the whole run, not a figure
  // per lookup.
  state.counters["allocations"] = static_cast<double>(count.value());
}
BENCHMARK(BM_FindAssetHit);

void BM_FindAssetMiss(benchmark::State& state) {
  AssetTable table = zorvi::assets::frontend();
  const std::vector<std::string> paths = {"/meeting-prompt", "/assets/missing-0000.js", "/INDEX.HTML", "/"};
  std::size_t i = 0;
  zorvi::test_support::AllocationCount count;
  for (auto _ : state) {
    auto body = table.find_asset(paths[i]);
    benchmark::DoNotOptimize(body);
    if (++i == paths.size()) i = 0;
  }
  state.counters["allocations"] = static_cast<double>(count.value());
}
BENCHMARK(BM_FindAssetMiss);

void BM_ReadAssetIndexPage(benchmark::State& state) {
  AssetTable table = zorvi::assets::frontend();
  // Taken once before timing. The page must be in the table, as the result is dereferenced
  // directly. The rate below therefore counts decompressed bytes, not stored ones.
  std::size_t plain = table.read_asset("/index.html")->size();
  for (auto _ : state) benchmark::DoNotOptimize(table.read_asset("/index.html"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
}
BENCHMARK(BM_ReadAssetIndexPage);

// A script-like body of about 2 MB, compressed as the generator does (quality 11), so that the
// decoder's rate is not lost in the tiny placeholder pages.
struct LargeBody {
  std::string plain;
  std::vector<std::uint8_t> compressed;
  std::string file;  // the compressed body on disk, for the command-line tool
  std::vector<AssetEntry> entries;
  zorvi::context::BuiltAssetIndex index;
  // Declared after the entries and the index it is built from, so it is destroyed before them;
  // keep this order.
  AssetTable table;

  LargeBody() {
    // The seed is fixed and the standard defines this generator's output, so every run gets the
    // same body and timings stay comparable.
    std::mt19937 rng(42);
    const char* words[] = {"function", "return", "const", "let", "if", "else", "for", "while", "new", "this",
                           "=>", "{", "}", "(", ")", ";", "=", "+", ".", ",", "null", "true", "await"};
    // Stops at the first token that reaches 2,097,152 bytes. The longest token with its separator
    // is 9 bytes ("function" and a space), so the body ends at most 8 bytes over.
    while (plain.size() < (2u << 20)) {
      // About one token in four is a random seven-character name, so that the text is not just a
      // short list of repeated words.
      if (rng() % 4 == 0) {
        plain += "_";
        for (int k = 0; k < 6; ++k) plain += static_cast<char>('a' + rng() % 26);
      } else {
        plain += words[rng() % (sizeof words / sizeof *words)];
      }
      plain += rng() % 9 == 0 ? "\n" : " ";
    }
    compressed.resize(BrotliEncoderMaxCompressedSize(plain.size()));
    // Goes in as the buffer's capacity and comes back as the compressed length; the resize after
    // the call cuts the unused tail before the file and the entry take the bytes.
    std::size_t size = compressed.size();
    BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size, compressed.data());
    compressed.resize(size);

    char name[] = "/tmp/zorvi-bench-body-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
      if (write(fd, compressed.data(), compressed.size()) != static_cast<ssize_t>(compressed.size())) name[0] = 0;
      close(fd);
      file = name;
    }
    entries.push_back({"/assets/large.js", compressed});
    std::string_view path = "/assets/large.js";
    // Index and entry must be given the same path, and it is the one BM_ReadAssetLarge asks for.
    index = *zorvi::context::build_asset_index(std::span<const std::string_view>(&path, 1));
    table = AssetTable(entries, index.view(), {});
  }
  ~LargeBody() {
    if (!file.empty()) std::remove(file.c_str());
  }
};

// A function-local static: runs filtered to other benchmarks never pay for the slow compression,
// callers fetch it before their timed loop, and the destructor removes the temporary file at exit.
LargeBody& large() {
  static LargeBody body;
  return body;
}

void BM_ReadAssetLarge(benchmark::State& state) {
  LargeBody& b = large();
  for (auto _ : state) benchmark::DoNotOptimize(b.table.read_asset("/assets/large.js"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.plain.size()));
  state.counters["compressed_bytes"] = static_cast<double>(b.compressed.size());
  state.counters["plain_bytes"] = static_cast<double>(b.plain.size());
}
BENCHMARK(BM_ReadAssetLarge)->Unit(benchmark::kMillisecond);

// `brotli -d -c <file>` to /dev/null; process start included, so a one-byte run is measured too.
bool run_brotli_cli(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's descriptor 1 is redirected, so this process's own stdout, where the results
  // are printed, is untouched.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"brotli", "-d", "-c", file.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "brotli", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number directly; on failure there is no child to wait for.
  if (rc != 0) return false;
  int status = 0;
  // Waiting reaps the child and brings its whole run into the measured time. A child ended by a
  // signal counts as a failure, since WIFEXITED is then false.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_BrotliCliLarge(benchmark::State& state) {
  LargeBody& b = large();
  for (auto _ : state) {
    if (!run_brotli_cli(b.file)) {
      state.SkipWithError("brotli command-line tool failed");
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.plain.size()));
}
// The work happens in a child, whose CPU time is not counted as this process's, so wall time has
// to drive the iteration count and the rate.
BENCHMARK(BM_BrotliCliLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

// The input file is made by a static initializer ahead of the timed loop, so only starting and
// finishing the tool is measured.
void BM_BrotliCliStartOnly(benchmark::State& state) {
  // An empty stream: what the tool costs before it decodes anything.
  static const std::string file = [] {
    char name[] = "/tmp/zorvi-bench-empty-XXXXXX";
    int fd = mkstemp(name);
    const unsigned char empty_stream[] = {0x06};
    if (fd >= 0) {
      if (write(fd, empty_stream, 1) != 1) name[0] = 0;
      close(fd);
    }
    return std::string(name);
  }();
  for (auto _ : state) {
    if (!run_brotli_cli(file)) {
      state.SkipWithError("brotli command-line tool failed");
      break;
    }
  }
}
BENCHMARK(BM_BrotliCliStartOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
