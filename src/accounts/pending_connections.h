#pragma once
// Tool connections and custom tool-server sign-ins waiting on their loopback redirect, so that
// unifiedto_cancel_connect can end one.
#include "accounts/pending_attempts.h"

namespace zorvi::accounts {

// Every given attempt id is registered, the empty one too; nothing for an absent id.
class PendingConnections : public PendingAttempts {
 public:
  PendingConnections() : PendingAttempts(EmptyAttemptId::Registered) {}
  static PendingConnections& global();
};

using PendingConnectionGuard = PendingAttemptGuard;
using PendingConnection = PendingAttempt;

}  // namespace zorvi::accounts
