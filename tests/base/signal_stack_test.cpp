#include "base/signal_stack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "base/async.h"

namespace zorvi::base {
namespace {

bool has_signal_stack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

// A stack overflow's handler runs on the alternate stack of the thread that overflowed, so every
// runtime thread must have one of its own.
TEST(SignalStack, EveryRuntimeThreadHasOne) {
  Runtime runtime(Runtime::Options{.workers = 2});
  auto worker = boost::asio::post(runtime.io_context(), boost::asio::use_future([] { return has_signal_stack(); }));
  EXPECT_TRUE(worker.get());
  EXPECT_TRUE(runtime.spawn_blocking([] { return has_signal_stack(); }).get());
}

TEST(SignalStack, AThreadGetsOneOnceAndKeepsIt) {
  std::thread([] {
    stack_t before{};
    ::sigaltstack(nullptr, &before);
    if (!(before.ss_flags & SS_DISABLE)) GTEST_SKIP() << "the thread came with one (a sanitizer's)";
    ensure_signal_stack();
    stack_t first{};
    ASSERT_EQ(::sigaltstack(nullptr, &first), 0);
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GE(first.ss_size, static_cast<std::size_t>(SIGSTKSZ));
    ensure_signal_stack();
    stack_t second{};
    ::sigaltstack(nullptr, &second);
    EXPECT_EQ(second.ss_sp, first.ss_sp);
  }).join();
}

}  // namespace
}  // namespace zorvi::base
