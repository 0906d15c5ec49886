#pragma once
// PCRE2 (8-bit), loaded when the first pattern is compiled: a start-up that logs nothing secret
// and searches no folder never needs it.
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "base/shared_library.h"

namespace zorvi::base {

#define ZORVI_PCRE2_FUNCTIONS(X)                                                                       \
  X(pcre2_compile) X(pcre2_code_free) X(pcre2_get_error_message) X(pcre2_jit_compile) X(pcre2_match) \
  X(pcre2_match_data_create) X(pcre2_match_data_create_from_pattern) X(pcre2_match_data_free)        \
  X(pcre2_get_ovector_count) X(pcre2_get_ovector_pointer) X(pcre2_pattern_info)                       \
  X(pcre2_substring_number_from_name) X(pcre2_dfa_match)

struct Pcre2 {
  ZORVI_PCRE2_FUNCTIONS(ZORVI_LIBRARY_SLOT)
};

// Patterns guard what the log and searches let through; without the library the process stops.
const Pcre2& pcre2();

}  // namespace zorvi::base
