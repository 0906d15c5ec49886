#pragma once
#include <string>
#include <string_view>

namespace zorvi::diag {

// The short readable form of a mangled symbol (C++ or Rust, without a Rust hash); any other
// text comes back unchanged.
std::string demangle_symbol(std::string_view name);

}  // namespace zorvi::diag
