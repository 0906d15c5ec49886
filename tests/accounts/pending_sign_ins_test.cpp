// Cancelling a browser sign-in by its attempt id.
#include "accounts/pending_sign_ins.h"

#include <gtest/gtest.h>

#include "accounts/command_call.h"

namespace zorvi::accounts {
namespace {

using base::RecvError;

// A wait of zero seconds only polls. A sent signal and a closed channel both count as being told,
// because either one ends the attempt; a timeout doesn't.
bool told_to_cancel(CancelReceiver& receiver) {
  auto got = receiver.wait_for(std::chrono::seconds(0));
  return got.has_value() || got.error() == RecvError::Closed;
}

TEST(PendingSignIns, CancelIsTrueOnceForAWaitingAttempt) {
  PendingSignIns registry;
  EXPECT_FALSE(registry.register_attempt(std::nullopt));
  // An empty id is treated like a missing one here, so it can't be registered.
  EXPECT_FALSE(registry.register_attempt(std::string()));
  EXPECT_FALSE(registry.cancel("never"));

  auto attempt = registry.register_attempt(std::string("a-1"));
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(told_to_cancel(attempt->cancel));
  EXPECT_TRUE(registry.cancel("a-1"));
  // Asking for a value is stricter than told_to_cancel: the signal must really have been sent, not
  // merely closed.
  EXPECT_TRUE(attempt->cancel.wait_for(std::chrono::seconds(0)).has_value());
  EXPECT_FALSE(registry.cancel("a-1"));
}

TEST(PendingSignIns, PastItsBrowserStepAnAttemptIsNotCancelled) {
  PendingSignIns registry;
  auto attempt = registry.register_attempt(std::string("a-1"));
  ASSERT_TRUE(attempt);
  { CancelReceiver done = std::move(attempt->cancel); }  // the wait has ended
  // The guard is still held, but nobody listens any more, so cancel must not claim that it stopped
  // something.
  EXPECT_FALSE(registry.cancel("a-1"));
}

TEST(PendingSignIns, ReusedIdEndsTheEarlierAttemptAndKeepsTheNewer) {
  PendingSignIns registry;
  auto first = registry.register_attempt(std::string("same"));
  auto second = registry.register_attempt(std::string("same"));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(told_to_cancel(first->cancel));  // "Sign-in cancelled." for the earlier one
  EXPECT_FALSE(told_to_cancel(second->cancel));
  // The earlier attempt finishing must not take the newer one's entry with it.
  first->guard.release();
  EXPECT_TRUE(registry.cancel("same"));
  EXPECT_TRUE(second->cancel.wait_for(std::chrono::seconds(0)).has_value());
  // The newer attempt's own guard does remove the entry, if the cancel before it hasn't already,
  // and the id is free again.
  second->guard.release();
  EXPECT_FALSE(registry.cancel("same"));
}

TEST(PendingSignIns, ReleasedAttemptIsGone) {
  PendingSignIns registry;
  {
    // The attempt is destroyed at the end of the block without an explicit release, and its entry
    // goes with it.
    auto attempt = registry.register_attempt(std::string("x"));
    ASSERT_TRUE(attempt);
  }
  EXPECT_FALSE(registry.cancel("x"));
}

// Adds a short way to call the cancel command by its name through the shared fixture.
class CancelCommandTest : public testing::AccountsCommandsTest {
 protected:
  testing::Answer cancel(platform::Json args) { return call("cancel_oauth_sign_in", std::move(args)); }
};

TEST_F(CancelCommandTest, AnswersWhetherAnAttemptWasWaiting) {
  // The command looks in the global registry, so the attempt has to be registered there and not in
  // a local one.
  auto attempt = PendingSignIns::global().register_attempt(std::string("cmd-attempt"));
  ASSERT_TRUE(attempt);
  EXPECT_EQ(cancel({{"attemptId", "cmd-attempt"}}).value, platform::Json(true));
  // The same id again gives false, since the first call used up the entry. An id that was never
  // registered gives the same answer.
  EXPECT_EQ(cancel({{"attemptId", "cmd-attempt"}}).value, platform::Json(false));
  EXPECT_EQ(cancel({{"attemptId", "unknown"}}).value, platform::Json(false));
  // A number as the id is a bad argument and fails the command, instead of counting as an unknown
  // attempt.
  EXPECT_FALSE(cancel({{"attemptId", 1}}).ok);
}

}  // namespace
}  // namespace zorvi::accounts
