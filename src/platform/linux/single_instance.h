#pragma once
// One running instance per user: the first process listens on a Unix socket in a private folder;
// a later process hands its argument list and working folder to it and ends.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::platform {

struct InstanceMessage {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

struct InstanceError {
  InstanceError(std::string text, bool running = false) : message(std::move(text)), instance_running(running) {}  // NOLINT
  std::string message;
  // An instance is running and answered, but did not take our arguments: this process must not
  // become a second instance.
  bool instance_running = false;
};
inline std::ostream& operator<<(std::ostream& out, const InstanceError& error) { return out << error.message; }

class SingleInstance {
 public:
  using Handler = std::function<void(InstanceMessage)>;
  // Moves work to the thread that should see the handler (App::run_on_main_thread); false when
  // it cannot take it any more. Without one the handler runs on the listener thread.
  using Poster = std::function<bool(std::function<void()>)>;

  struct Options {
    std::string identifier;
    // The folder the socket lives in; when empty, $XDG_RUNTIME_DIR/<identifier>, or
    // /tmp/<identifier>-<uid> without a usable runtime folder.
    std::filesystem::path folder;
    // How long a handover waits for the running instance's acknowledgement.
    int handover_timeout_ms = 5000;
  };

  // Either starts listening (primary()) or hands `ours` to the running instance (!primary(); the
  // caller then ends with code 0). Fails when the folder is not private to this user, or, with
  // instance_running, when an instance is listening but does not take the arguments (they are
  // larger than kMaxInstanceMessage, or it does not acknowledge within the one handover deadline).
  static std::expected<SingleInstance, InstanceError> acquire(const Options& options, const InstanceMessage& ours,
                                                            Handler on_message, Poster post = {});

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();  // stops listening and removes the socket file we made

  bool primary() const;
  std::filesystem::path socket_path() const;

  // The folder `acquire` uses when Options::folder is empty.
  static std::filesystem::path default_folder(const std::string& identifier);

  struct Listener;

 private:
  explicit SingleInstance(std::unique_ptr<Listener> listener, std::filesystem::path socket);
  std::unique_ptr<Listener> listener_;  // null after a handover
  std::filesystem::path socket_;
};

// The wire form, all lengths 4-byte big-endian: the body's length, then the body: the number of
// arguments, each argument as length and bytes, the working folder as length and bytes. Bytes,
// not JSON, because arguments need not be UTF-8. The answer is the one byte kInstanceAck.
inline constexpr char kInstanceAck = 'A';
inline constexpr std::uint32_t kMaxInstanceMessage = 1u << 20;
std::string encode_instance_message(const InstanceMessage& message);  // length prefix included
std::optional<InstanceMessage> decode_instance_message(std::string_view body);  // without it

}  // namespace zorvi::platform
