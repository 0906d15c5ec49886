/*
 * Guards the one cached session with a mutex: readers get copies, and a write swaps the whole
 * value.
 */
#include "accounts/accounts_state.h"

#include "accounts/auth_service.h"

namespace zorvi::accounts {

std::int64_t AccountsState::now() const { return unix_now(clock_); }

void AccountsState::set_cached_session(std::optional<NativeSession> session) {
  // Declared outside the locked block, so the replaced session is destroyed after the mutex is
  // released.
  std::optional<NativeSession> old;
  {
    std::lock_guard lock(cache_mu_);
    old = std::exchange(cache_, std::move(session));
  }
}

std::optional<NativeSession> AccountsState::cached_session() const {
  std::lock_guard lock(cache_mu_);
  return cache_;
}

NativeSession AccountsState::prefer_cached_session(NativeSession session) const {
  std::lock_guard lock(cache_mu_);
  // An equal refresh token is what makes two sessions the same one here.
  if (cache_ && cache_->refresh_token == session.refresh_token) return *cache_;
  return session;
}

}  // namespace zorvi::accounts
