/*
 * Splits path texts into names and builds, folds and compares paths from those names, without
 * asking the file system. path_components does the splitting, and all the other functions but
 * join_components and join_path start from it, so repeated slashes and "." make no difference to
 * them. Links are not seen here, which is why the comparisons expect canonical paths.
 */
#include "files/path_text.h"

#include <algorithm>

namespace zorvi::files {

// The views point into the text behind `path`, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view name = path.substr(start, i - start);
    if (!name.empty() && name != ".") out.push_back(name);
  }
  return out;
}

std::string join_components(const std::vector<std::string_view>& names) {
  if (names.empty()) return "/";
  std::string out;
  for (auto name : names) {
    out += '/';
    out += name;
  }
  return out;
}

std::string lexically_folded(std::string_view absolute_path) {
  std::vector<std::string_view> kept;
  for (auto name : path_components(absolute_path)) {
    if (name == "..") {
      // At the root there is nothing to drop: "/../a/b/../c" becomes "/a/c".
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(name);
    }
  }
  return join_components(kept);
}

bool path_within(std::string_view path, std::string_view root) {
  auto p = path_components(path);
  auto r = path_components(root);
  // std::equal reads as many names from `p` as `r` has, so a shorter `p` must be ruled out first.
  // Whole names are compared: "/a/bc" is not within "/a/b".
  if (r.size() > p.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

bool path_component_less(std::string_view a, std::string_view b) {
  auto x = path_components(a);
  auto y = path_components(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](std::string_view l, std::string_view r) {
    return l.compare(r) < 0;
  });
}

std::string relative_below(std::string_view path, std::string_view root) {
  auto p = path_components(path);
  auto r = path_components(root);
  std::string out;
  // Skips by count without comparing names: "/a/b/c" below "/a" gives "b/c".
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out;
}

std::string_view final_name(std::string_view canonical_path) {
  auto names = path_components(canonical_path);
  return names.empty() ? std::string_view() : names.back();
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace zorvi::files
