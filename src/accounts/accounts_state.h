#pragma once
// What the accounts subsystem keeps for the life of the process: the credential store, the
// account files, the session lock, the session cache and the sign-in generation.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "accounts/account_files.h"
#include "accounts/native_session.h"
#include "base/async_mutex.h"
#include "base/time.h"
#include "platform/credential_store.h"

namespace zorvi::accounts {

class AccountsState {
 public:
  AccountsState(std::shared_ptr<platform::CredentialStore> store, AccountFiles files,
                base::Clock& clock = base::SystemClock::instance())
      : store_(std::move(store)), files_(std::move(files)), clock_(clock) {}

  platform::CredentialStore& store() const { return *store_; }
  const AccountFiles& files() const { return files_; }
  base::Clock& clock() const { return clock_; }
  std::int64_t now() const;  // Unix seconds

  // Orders every change of the signed-in state; held across the refresh exchange and the
  // store write-back. The cache mutex below is only ever taken after it, never before.
  base::AsyncMutex& session_lock() { return session_lock_; }

  void set_cached_session(std::optional<NativeSession> session);
  std::optional<NativeSession> cached_session() const;
  // The cached copy (which carries the ID token) when it is the same session, else `session`.
  NativeSession prefer_cached_session(NativeSession session) const;

  // Completed sign-ins in this process; a sign-out's background job stops once it changes.
  std::atomic<std::uint64_t>& sign_in_generation() { return sign_in_generation_; }

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  AccountFiles files_;
  base::Clock& clock_;
  base::AsyncMutex session_lock_;
  mutable std::mutex cache_mu_;
  std::optional<NativeSession> cache_;
  std::atomic<std::uint64_t> sign_in_generation_{0};
};

}  // namespace zorvi::accounts
