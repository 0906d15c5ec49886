#pragma once
// Absolute path texts taken apart and compared component by component. Linux paths are bytes;
// "/" is the only separator.
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::files {

// The names of an absolute path with empty and "." components dropped; ".." kept.
std::vector<std::string_view> path_components(std::string_view path);

// "/" followed by the names joined with "/".
std::string join_components(const std::vector<std::string_view>& names);

// ".." folded against the name before it (at the root it stays at the root).
std::string lexically_folded(std::string_view absolute_path);

// `root` equals `path` or is a leading run of its components. Both canonical.
bool path_within(std::string_view path, std::string_view root);

// Order of components: byte-wise per name, a component-wise prefix first.
bool path_component_less(std::string_view a, std::string_view b);

// The part of `path` below `root` ("" for the root itself); `path` must lie within `root`.
std::string relative_below(std::string_view path, std::string_view root);

// The last component, or "" for "/".
std::string_view final_name(std::string_view canonical_path);

std::string join_path(std::string_view directory, std::string_view name);

}  // namespace zorvi::files
