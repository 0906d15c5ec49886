/*
 * Answers reads, writes and removals from a map keyed by service and entry. The three do_ methods
 * take the lock and then call take_failure(), which counts the call and may hand back a queued
 * error before the map is touched. put() and peek() reach the same map but neither count a call
 * nor spend a failure, so a test can arrange and inspect entries without disturbing what it
 * measures.
 */
#include "platform/headless/memory_credential_store.h"

namespace zorvi::platform::headless {

void MemoryCredentialStore::fail_next(Operation operation, CredentialError error) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(operation, std::move(error));
}

void MemoryCredentialStore::put(std::string service, std::string entry, std::string text) {
  std::lock_guard lock(mu_);
  entries_[{std::move(service), std::move(entry)}] = std::move(text);
}

std::optional<std::string> MemoryCredentialStore::peek(const std::string& service, const std::string& entry) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({service, entry});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::calls(Operation operation) const {
  std::lock_guard lock(mu_);
  // The enumerators index calls_ directly as 0 to 2, so a new Operation needs another slot in the
  // array.
  return calls_[static_cast<int>(operation)];
}

// The caller holds mu_. Counting comes before the search, so calls that fail by script are
// included; errors queued for other operations stay where they are.
std::optional<CredentialError> MemoryCredentialStore::take_failure(Operation operation) {
  ++calls_[static_cast<int>(operation)];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first != operation) continue;
    CredentialError error = std::move(it->second);
    failures_.erase(it);
    return error;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::do_read(std::string_view service,
                                                                                          std::string_view entry) {
  std::lock_guard lock(mu_);
  if (auto failure = take_failure(Operation::Read)) return std::unexpected(std::move(*failure));
  auto it = entries_.find({std::string(service), std::string(entry)});
  // A missing entry is a successful read of nothing, which callers can tell from an error.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<void, CredentialError> MemoryCredentialStore::do_write(std::string_view service, std::string_view entry,
                                                                     std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto failure = take_failure(Operation::Write)) return std::unexpected(std::move(*failure));
  entries_[{std::string(service), std::string(entry)}] = std::string(text);
  return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::do_remove(std::string_view service,
                                                                      std::string_view entry) {
  std::lock_guard lock(mu_);
  if (auto failure = take_failure(Operation::Remove)) return std::unexpected(std::move(*failure));
  // Erasing an absent key does nothing, so removing an entry that was never stored also succeeds.
  entries_.erase({std::string(service), std::string(entry)});
  return {};
}

}  // namespace zorvi::platform::headless
