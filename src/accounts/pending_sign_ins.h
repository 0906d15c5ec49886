#pragma once
// The browser sign-ins waiting in their browser step, by the front end's attempt id, so that
// cancel_oauth_sign_in can end one.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/oneshot.h"

namespace zorvi::accounts {

using CancelSender = base::OneShotSender<std::monostate>;
using CancelReceiver = base::OneShotReceiver<std::monostate>;

class PendingSignIns;

// Releasing removes the entry only if it is still this registration's: a newer attempt under
// the same id keeps its own.
class PendingSignInGuard {
 public:
  PendingSignInGuard(PendingSignIns& registry, std::string id, std::uint64_t serial)
      : registry_(&registry), id_(std::move(id)), serial_(serial) {}
  PendingSignInGuard(PendingSignInGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), serial_(other.serial_) {}
  PendingSignInGuard& operator=(PendingSignInGuard&&) = delete;
  ~PendingSignInGuard() { release(); }
  void release();

 private:
  PendingSignIns* registry_;
  std::string id_;
  std::uint64_t serial_;
};

class PendingSignIns {
 public:
  static PendingSignIns& global();

  // Nothing for an absent or empty id: that attempt cannot be cancelled. A registration under an
  // id that is waiting already ends the earlier one as cancelled.
  std::optional<std::pair<PendingSignInGuard, CancelReceiver>> register_attempt(const std::optional<std::string>& id);
  // True only when the attempt was registered and still waiting to be told.
  bool cancel(std::string_view id);

 private:
  friend class PendingSignInGuard;
  void remove(const std::string& id, std::uint64_t serial);

  struct Entry {
    std::uint64_t serial;
    CancelSender sender;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace zorvi::accounts
