// Cancelling a tool connection or custom tool-server sign-in by its attempt id.
#include "accounts/pending_connections.h"
#include "accounts/pending_sign_ins.h"

#include <gtest/gtest.h>

#include "accounts/command_call.h"

namespace zorvi::accounts {
namespace {

using base::RecvError;

// What the attempt would see: the signal sent, closed, or neither yet.
std::string signal_of(CancelReceiver& receiver) {
  // Taking doesn't wait. A value means that cancel was called, Closed means that the sending end
  // went away without sending, and any other error is reported as "quiet". A signal that was sent
  // is used up by the look.
  auto got = receiver.try_take();
  if (got) return "sent";
  return got.error() == RecvError::Closed ? "closed" : "quiet";
}

TEST(PendingConnections, CancelIsTrueOnceForAWaitingAttempt) {
  PendingConnections registry;
  // Without an id there is nothing to cancel by, so no attempt is returned.
  EXPECT_FALSE(registry.register_attempt(std::nullopt));
  EXPECT_FALSE(registry.cancel("never"));

  auto attempt = registry.register_attempt(std::string("a-1"));
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(registry.cancel("a-1"));
  EXPECT_EQ(signal_of(attempt->cancel), "sent");
  // The first cancel used up the entry, so the second finds nothing to tell, although the attempt
  // object is still alive.
  EXPECT_FALSE(registry.cancel("a-1"));
}

TEST(PendingConnections, EmptyIdIsRegisteredLikeAnyOther) {
  PendingConnections registry;
  auto attempt = registry.register_attempt(std::string());
  ASSERT_TRUE(attempt);
  // An empty string is a real id in this registry. The sign-in registry differs: there it gives no
  // attempt, just like a missing id.
  EXPECT_TRUE(registry.cancel(""));
  EXPECT_EQ(signal_of(attempt->cancel), "sent");
}

TEST(PendingConnections, AttemptThatStoppedListeningIsNotCancelled) {
  PendingConnections registry;
  auto attempt = registry.register_attempt(std::string("a-1"));
  ASSERT_TRUE(attempt);
  { CancelReceiver done = std::move(attempt->cancel); }
  // The receiver was moved into the block above and destroyed at its end, while the guard is still
  // held. Cancel must report whether someone could be told, not just whether the id was
  // registered.
  EXPECT_FALSE(registry.cancel("a-1"));
}

TEST(PendingConnections, ReusedIdClosesTheEarlierSignalAndKeepsTheNewerEntry) {
  PendingConnections registry;
  auto first = registry.register_attempt(std::string("same"));
  auto second = registry.register_attempt(std::string("same"));
  ASSERT_TRUE(first && second);
  // Registering the same id again replaces the entry, and the first attempt sees its signal closed
  // rather than sent.
  EXPECT_EQ(signal_of(first->cancel), "closed");
  EXPECT_EQ(signal_of(second->cancel), "quiet");
  // The earlier attempt ending must not take the newer one's entry with it.
  first->guard.release();
  EXPECT_TRUE(registry.cancel("same"));
  EXPECT_EQ(signal_of(second->cancel), "sent");
}

TEST(PendingConnections, EndedAttemptIsGone) {
  PendingConnections registry;
  {
    // No release is called here: leaving the block destroys the attempt, and that alone must take
    // its entry out.
    auto attempt = registry.register_attempt(std::string("x"));
    ASSERT_TRUE(attempt);
  }
  EXPECT_FALSE(registry.cancel("x"));
}

TEST(PendingConnections, TheSignInRegistryIsAnother) {
  // Both global registries are shared by all tests in the process. The attempt lives until the end
  // of the test and then removes its own entry, so the id doesn't leak into other tests.
  auto connection = PendingConnections::global().register_attempt(std::string("shared-id"));
  ASSERT_TRUE(connection);
  EXPECT_FALSE(PendingSignIns::global().cancel("shared-id"));
  EXPECT_EQ(signal_of(connection->cancel), "quiet");
}

using CancelConnectCommand = testing::AccountsCommandsTest;

// Runs the command and returns its reply as one JSON value. The callback writes to a local
// variable by reference, so the command has to reply before it returns; a later reply would write
// to a variable that no longer exists. std::get throws if the reply holds something other than
// ordered JSON.
platform::OrderedJson cancel_connect(platform::App& app, platform::OrderedJson args) {
  platform::CommandRequest request;
  request.name = "unifiedto_cancel_connect";
  request.body = std::move(args);
  platform::OrderedJson answer;
  request.reply = platform::ReplyHandle([&](platform::Reply reply) {
    answer = platform::OrderedJson{{"ok", reply.ok}, {"value", std::get<platform::OrderedJson>(reply.value)}};
  });
  commands::unifiedto_cancel_connect(app, request);
  return answer;
}

TEST_F(CancelConnectCommand, AnswersAtOnceWithWhetherAnAttemptWasTold) {
  auto attempt = PendingConnections::global().register_attempt(std::string("cmd-1"));
  ASSERT_TRUE(attempt);
  EXPECT_EQ(cancel_connect(*app, {{"attemptId", "cmd-1"}}), (platform::OrderedJson{{"ok", true}, {"value", true}}));
  EXPECT_EQ(signal_of(attempt->cancel), "sent");
  // Finding no attempt is a normal answer, ok with the value false. Just the missing argument
  // below makes the command fail.
  EXPECT_EQ(cancel_connect(*app, {{"attemptId", "cmd-1"}}), (platform::OrderedJson{{"ok", true}, {"value", false}}));
  EXPECT_EQ(cancel_connect(*app, platform::OrderedJson::object()),
            (platform::OrderedJson{{"ok", false},
                                   {"value", "invalid args `attemptId` for command `unifiedto_cancel_connect`: command "
                                      "unifiedto_cancel_connect missing required key attemptId"}}));
}

}  // namespace
}  // namespace zorvi::accounts
