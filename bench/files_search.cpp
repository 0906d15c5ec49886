// Searching and listing a granted folder against the single-threaded command-line tools on the
// same generated tree: fdfind for names, rg -F -i for content, ls -f for one folder. Each tool
// runs as a child, as a user would run it; the result sets are compared once before timing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "files/directory_listing.h"
#include "files/file_search.h"
#include "files_tree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zorvi::files;

struct Tree {
  fs::path root;
  fs::path flat;  // 10,000 entries in one folder
  std::vector<FileGrant> grants;
  std::vector<FileGrant> flat_grants;
};

// 19,990 entries within every limit: 1,990 folders up to 8 deep, 18,000 small text files
// (about 6 MiB), one in nine of them holding the needle, one in seven named "report".
const Tree& tree() {
  static const Tree t = [] {
    Tree out;
    out.root = bench::make_tree_root("zorvi-bench-files");
    std::mt19937 rng(42);
    std::vector<fs::path> dirs{out.root / "g"};
    fs::create_directories(dirs[0]);
    for (int i = 0; i < 1990; ++i) {
      fs::path parent = dirs[rng() % dirs.size()];
      if (std::distance(out.root.begin(), parent.end()) > 12) parent = dirs[0];
      fs::path d = parent / ("dir" + std::to_string(i));
      fs::create_directory(d);
      dirs.push_back(d);
    }
    for (int i = 0; i < 18000; ++i) {
      fs::path d = dirs[rng() % dirs.size()];
      std::string name = (i % 7 == 0 ? "Report-" : "file-") + std::to_string(i) + ".txt";
      std::ofstream f(d / name);
      std::string line = "lorem ipsum dolor sit amet " + std::to_string(i) + "\n";
      for (int k = 0; k < 12; ++k) f << line;
      if (i % 9 == 0) f << "the NeEdLe is here\n";
    }
    out.grants = {bench::grant_of(out.root / "g")};
    out.flat = out.root / "flat";
    fs::create_directory(out.flat);
    for (int i = 0; i < 10000; ++i) std::ofstream(out.flat / ("entry-" + std::to_string(i)));
    out.flat_grants = {bench::grant_of(out.flat)};
    return out;
  }();
  return t;
}

// Runs a tool and returns its standard output lines.
std::set<std::string> run_tool(std::vector<std::string> args) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::set<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    while (line.size() > 1 && line.back() == '/') line.pop_back();
    if (!line.empty()) lines.insert(line);
    start = end + 1;
  }
  return lines;
}

std::set<std::string> search_all(const std::string& query) {
  std::set<std::string> paths;
  std::optional<std::string> cursor;
  do {
    SearchInput in{query, std::nullopt, cursor, 100};
    auto r = search_files(tree().grants, in, nullptr, {});
    if (!r || (*r)["truncated"] == true) return {};
    for (const auto& h : (*r)["results"]) paths.insert(h["path"].get<std::string>());
    cursor = (*r)["nextCursor"].is_null() ? std::nullopt : std::optional<std::string>((*r)["nextCursor"]);
  } while (cursor);
  return paths;
}

std::string root_text() { return tree().grants[0].path; }

void BM_FilesSearchByName(benchmark::State& state) {
  auto expected = run_tool({"fdfind", "-j1", "-u", "-i", "report", root_text()});
  if (search_all("*report*") != expected || expected.empty()) state.SkipWithError("result sets differ from fdfind");
  for (auto _ : state) {
    SearchInput in{"*report*", std::nullopt, std::nullopt, 100};
    benchmark::DoNotOptimize(search_files(tree().grants, in, nullptr, {}));
  }
}
BENCHMARK(BM_FilesSearchByName)->Unit(benchmark::kMillisecond);

void BM_FdfindByName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_tool({"fdfind", "-j1", "-u", "-i", "report", root_text()}));
}
BENCHMARK(BM_FdfindByName)->Unit(benchmark::kMillisecond);

void BM_FilesSearchByContent(benchmark::State& state) {
  auto expected = run_tool({"rg", "-j1", "-F", "-i", "-l", "-uu", "needle", root_text()});
  if (search_all("needle") != expected || expected.empty()) state.SkipWithError("result sets differ from rg");
  for (auto _ : state) {
    SearchInput in{"needle", std::nullopt, std::nullopt, 100};
    benchmark::DoNotOptimize(search_files(tree().grants, in, nullptr, {}));
  }
}
BENCHMARK(BM_FilesSearchByContent)->Unit(benchmark::kMillisecond);

void BM_RipgrepByContent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_tool({"rg", "-j1", "-F", "-i", "-l", "-uu", "needle", root_text()}));
}
BENCHMARK(BM_RipgrepByContent)->Unit(benchmark::kMillisecond);

void BM_FilesListPage(benchmark::State& state) {
  for (auto _ : state) {
    ListInput in{tree().flat_grants[0].path, std::nullopt, 100};
    benchmark::DoNotOptimize(list_directory_page(tree().flat_grants, in, nullptr, {}));
  }
}
BENCHMARK(BM_FilesListPage)->Unit(benchmark::kMillisecond);

// The whole folder page by page, 200 entries a page: every page reads the folder once.
void BM_FilesListAllPages(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      ListInput in{tree().flat_grants[0].path, cursor, 200};
      auto r = list_directory_page(tree().flat_grants, in, nullptr, {});
      if (!r) {
        state.SkipWithError("listing failed");
        break;
      }
      ++pages;
      cursor = (*r)["nextCursor"].is_null() ? std::nullopt : std::optional<std::string>((*r)["nextCursor"]);
    } while (cursor);
    if (pages != 50) state.SkipWithError("expected 50 pages");
  }
}
BENCHMARK(BM_FilesListAllPages)->Unit(benchmark::kMillisecond);

// What the kernel alone spends on the pages above: one bare pass over the folder per page, the
// records read and dropped. The listing's floor while every page reads the folder once.
void BM_FolderPassesOfAllPages(benchmark::State& state) {
  std::vector<char> records(64 * 1024);
  for (auto _ : state) {
    std::size_t entries = 0;
    for (int page = 0; page < 50; ++page) {
      int fd = ::open(tree().flat.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      long got;
      while ((got = ::syscall(SYS_getdents64, fd, records.data(), records.size())) > 0) {
        for (long offset = 0; offset < got; ++entries)
          offset += reinterpret_cast<const struct dirent64*>(records.data() + offset)->d_reclen;
      }
      ::close(fd);
    }
    if (entries != 50 * 10002) state.SkipWithError("expected every entry on every pass");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_FolderPassesOfAllPages)->Unit(benchmark::kMillisecond);

void BM_LsUnsorted(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_tool({"ls", "-f", tree().flat_grants[0].path}));
}
BENCHMARK(BM_LsUnsorted)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(tree().root, ignored);
  return 0;
}
