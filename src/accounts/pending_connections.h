#pragma once
// Tool connections and custom tool-server sign-ins waiting on their loopback redirect, by the
// front end's attempt id, so that unifiedto_cancel_connect can end one.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/pending_sign_ins.h"

namespace zorvi::accounts {

class PendingConnections;

// Releasing removes the entry only if it is still this registration's: a newer attempt under
// the same id keeps its own.
class PendingConnectionGuard {
 public:
  PendingConnectionGuard(PendingConnections& registry, std::string id, std::uint64_t serial)
      : registry_(&registry), id_(std::move(id)), serial_(serial) {}
  PendingConnectionGuard(PendingConnectionGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), serial_(other.serial_) {}
  PendingConnectionGuard& operator=(PendingConnectionGuard&&) = delete;
  ~PendingConnectionGuard() { release(); }
  void release();

 private:
  PendingConnections* registry_;
  std::string id_;
  std::uint64_t serial_;
};

struct PendingConnection {
  PendingConnectionGuard guard;
  CancelReceiver cancel;
};

class PendingConnections {
 public:
  static PendingConnections& global();

  // Every given id is registered, the empty one too; nothing for an absent id. An id in use
  // already closes the earlier attempt's signal.
  std::optional<PendingConnection> register_attempt(const std::optional<std::string>& id);
  // True only when the attempt was registered and its signal still had a listener.
  bool cancel(std::string_view id);

 private:
  friend class PendingConnectionGuard;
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
