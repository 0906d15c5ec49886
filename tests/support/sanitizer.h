#pragma once
// Whether the tests run under the thread sanitizer: it starts a thread of its own the first time
// the process starts one, which tests that count the process's threads would see.
#include <gtest/gtest.h>

namespace zorvi::testsupport {
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
}  // namespace zorvi::testsupport

#define ZORVI_SKIP_THREAD_COUNT_UNDER_TSAN()   \
  if (::zorvi::testsupport::kThreadSanitizer) \
  GTEST_SKIP() << "counts the process's threads, and the thread sanitizer adds one of its own meanwhile"
