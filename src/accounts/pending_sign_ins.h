#pragma once
// The browser sign-ins waiting in their browser step, so that cancel_oauth_sign_in can end one.
#include "accounts/pending_attempts.h"

namespace zorvi::accounts {

// An absent or empty attempt id registers nothing: that sign-in cannot be cancelled.
class PendingSignIns : public PendingAttempts {
 public:
  PendingSignIns() : PendingAttempts(EmptyAttemptId::NotRegistered) {}
  static PendingSignIns& global();
};

using PendingSignInGuard = PendingAttemptGuard;

}  // namespace zorvi::accounts
