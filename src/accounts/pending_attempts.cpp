/*
 * Keeps a map from attempt id to the sending end of a one-shot channel, whose receiver goes to
 * whoever waits on the attempt. Registering, cancelling and guard release meet in that map under
 * one mutex. A rising serial number tells a registration from a later one under the same id.
 */
#include "accounts/pending_attempts.h"

namespace zorvi::accounts {

void PendingAttemptGuard::release() {
  if (!registry_) return;
  // Clears the pointer before the call, so a second release, or the destructor after one, does
  // nothing.
  std::exchange(registry_, nullptr)->remove(id_, serial_);
}

std::optional<PendingAttempt> PendingAttempts::register_attempt(const std::optional<std::string>& id) {
  if (!id || (id->empty() && empty_id_ == EmptyAttemptId::NotRegistered)) return std::nullopt;
  auto [sender, receiver] = base::make_oneshot<std::monostate>();
  std::uint64_t serial = 0;
  CancelSender replaced;
  {
    std::lock_guard lock(mu_);
    serial = ++next_serial_;
    auto& entry = entries_[*id];
    replaced = std::move(entry.sender);
    entry = Entry{serial, std::move(sender)};
  }
  // Dropping the earlier sender outside the lock ends that attempt as cancelled.
  replaced = CancelSender();
  return PendingAttempt{PendingAttemptGuard(*this, *id, serial), std::move(receiver)};
}

bool PendingAttempts::cancel(std::string_view id) {
  CancelSender sender;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    sender = std::move(it->second.sender);
    entries_.erase(it);
  }
  return sender.valid() && sender.send(std::monostate{});
}

void PendingAttempts::remove(const std::string& id, std::uint64_t serial) {
  // Declared before the lock, so it is destroyed after the mutex is released.
  CancelSender sender;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.serial != serial) return;
  sender = std::move(it->second.sender);
  entries_.erase(it);
}

}  // namespace zorvi::accounts
