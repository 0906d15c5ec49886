/*
 * Keeps the machine awake through descriptors that logind hands out over D-Bus. Creating a request
 * only records its reason and a bus reference under a new id; setting it obtains the descriptor,
 * clearing it closes that descriptor but keeps the entry for another set, and closing it removes
 * the entry. A descriptor of 0 or more is what marks a request as set. The mutex guards the map
 * and the id counter.
 */
#include "platform/desktop/logind_power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace zorvi::platform::desktop {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Zorvi";
// A hung logind must not hold the caller for long.
constexpr int kCallTimeoutMs = 3000;

// Takes over the error and frees it. Null is accepted, since a reply that carries no descriptor
// list fails without an error being set.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class LogindPower : public PowerApi {
 public:
  ~LogindPower() override {
    std::lock_guard lock(mutex_);
    for (auto& [id, request] : requests_) {
      if (request.fd >= 0) ::close(request.fd);
      if (request.bus) g_object_unref(request.bus);
    }
  }

  std::expected<PowerRequestId, std::string> create_request(const std::string& reason) override {
    GError* error = nullptr;
    // The reference returned here belongs to the map entry and is released in close_request or the
    // destructor.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) return std::unexpected(take_error(error));
    std::lock_guard lock(mutex_);
    PowerRequestId id = next_++;
    requests_[id] = Request{bus, reason, -1};
    return id;
  }

  std::expected<void, std::string> set_request(PowerRequestId id) override {
    GDBusConnection* bus = nullptr;
    std::string reason;
    {
      std::lock_guard lock(mutex_);
      auto it = requests_.find(id);
      if (it == requests_.end()) return std::unexpected(std::string("no such power request"));
      // Setting a request twice succeeds without a second inhibitor, so a single clear is enough
      // to undo it.
      if (it->second.fd >= 0) return {};
      // The call below runs without the lock, and close_request may drop the entry's reference
      // meanwhile; this extra one keeps the connection alive.
      bus = G_DBUS_CONNECTION(g_object_ref(it->second.bus));
      reason = it->second.reason;
    }
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kLogind, kLogindPath, kManager, "Inhibit", g_variant_new("(ssss)", "sleep", kWho, reason.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return std::unexpected(take_error(error));
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The reply carries an index into the list, not a descriptor. The list hands out a duplicate,
    // which outlives the list and is ours to close.
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return std::unexpected(take_error(error));
    std::lock_guard lock(mutex_);
    // The entry is looked up afresh because it may have been erased while the lock was released;
    // the new descriptor then has no owner and is closed at once.
    auto it = requests_.find(id);
    if (it == requests_.end()) {
      ::close(fd);
      return std::unexpected(std::string("no such power request"));
    }
    it->second.fd = fd;
    return {};
  }

  std::expected<void, std::string> clear_request(PowerRequestId id) override {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end() || it->second.fd < 0) return std::unexpected(std::string("the request is not set"));
    // The entry is marked unset before the close, so even a failed close is not repeated on a
    // number the system may have given to another file.
    int fd = std::exchange(it->second.fd, -1);
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }

  void close_request(PowerRequestId id) override {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    if (it->second.bus) g_object_unref(it->second.bus);
    requests_.erase(it);
  }

 private:
  struct Request {
    GDBusConnection* bus = nullptr;
    std::string reason;
    int fd = -1;  // the inhibitor, while set
  };
  std::mutex mutex_;
  std::map<PowerRequestId, Request> requests_;
  PowerRequestId next_ = 1;
};

}  // namespace

std::shared_ptr<PowerApi> make_logind_power() { return std::make_shared<LogindPower>(); }

}  // namespace zorvi::platform::desktop
