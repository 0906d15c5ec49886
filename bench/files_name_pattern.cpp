// Wildcard name matching on the query that makes a backtracking matcher try every way of
// splitting a name: "*a" 24 times over 100 names of 200 "a"s, as the matcher alone and as a
// name search over a granted folder that holds those names. A plain wildcard beside it for scale.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/file_search.h"
#include "files/name_pattern.h"
#include "files_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvi::files;

std::string pathological_query() {
  std::string query;
  for (int i = 0; i < 24; ++i) query += "*a";
  return query;
}

// 100 names of 200 "a"s; in the folder, each in a folder of its own.
struct Names {
  fs::path root;
  std::vector<std::string> names;
  std::vector<FileGrant> grants;
};

const Names& names() {
  static const Names n = [] {
    Names out;
    out.names.assign(100, std::string(200, 'a'));
    out.root = bench::make_tree_root("zorvi-bench-pattern");
    fs::path granted = out.root / "g";
    for (int i = 0; i < 100; ++i) {
      fs::create_directories(granted / ("d" + std::to_string(i)));
      std::ofstream(granted / ("d" + std::to_string(i)) / out.names[static_cast<std::size_t>(i)]);
    }
    out.grants = {bench::grant_of(granted)};
    return out;
  }();
  return n;
}

void match_all(benchmark::State& state, const std::string& query) {
  auto pattern = compile_name_pattern(query);
  if (!pattern) {
    state.SkipWithError("the query did not compile");
    return;
  }
  for (auto _ : state) {
    int matched = 0;
    for (const auto& name : names().names) matched += pattern->matches(name) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
}

void BM_PathologicalWildcardMatch(benchmark::State& state) { match_all(state, pathological_query()); }
BENCHMARK(BM_PathologicalWildcardMatch)->Unit(benchmark::kMicrosecond);

void BM_PlainWildcardMatch(benchmark::State& state) { match_all(state, "*a"); }
BENCHMARK(BM_PlainWildcardMatch)->Unit(benchmark::kMicrosecond);

void BM_PathologicalWildcardSearch(benchmark::State& state) {
  for (auto _ : state) {
    SearchInput in{pathological_query(), std::nullopt, std::nullopt, 100};
    auto found = search_files(names().grants, in, nullptr, {});
    if (!found || (*found)["results"].size() != 100) state.SkipWithError("the search did not find every name");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PathologicalWildcardSearch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(names().root, ignored);
  return 0;
}
