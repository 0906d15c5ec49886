#pragma once
// Attempts waiting in their browser step, by the front end's attempt id, so that a cancel
// command can end one. The sign-ins and the tool connections each keep one of these.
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

class PendingAttempts;

// Releasing removes the entry only if it is still this registration's: a newer attempt under
// the same id keeps its own.
class PendingAttemptGuard {
 public:
  PendingAttemptGuard(PendingAttempts& registry, std::string id, std::uint64_t serial)
      : registry_(&registry), id_(std::move(id)), serial_(serial) {}
  PendingAttemptGuard(PendingAttemptGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), serial_(other.serial_) {}
  PendingAttemptGuard& operator=(PendingAttemptGuard&&) = delete;
  ~PendingAttemptGuard() { release(); }
  void release();

 private:
  PendingAttempts* registry_;
  std::string id_;
  std::uint64_t serial_;
};

struct PendingAttempt {
  PendingAttemptGuard guard;
  CancelReceiver cancel;
};

// Whether an empty attempt id can be registered (and so cancelled) like any other.
enum class EmptyAttemptId { NotRegistered, Registered };

class PendingAttempts {
 public:
  explicit PendingAttempts(EmptyAttemptId empty_id) : empty_id_(empty_id) {}

  // Nothing for an absent id (nor for an empty one unless it registers): that attempt cannot be
  // cancelled. An id in use already ends the earlier attempt as cancelled.
  std::optional<PendingAttempt> register_attempt(const std::optional<std::string>& id);
  // True only when the attempt was registered and still waiting to be told.
  bool cancel(std::string_view id);

 private:
  friend class PendingAttemptGuard;
  void remove(const std::string& id, std::uint64_t serial);

  struct Entry {
    std::uint64_t serial;
    CancelSender sender;
  };
  const EmptyAttemptId empty_id_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace zorvi::accounts
