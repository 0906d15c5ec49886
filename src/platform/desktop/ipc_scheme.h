#pragma once
// The command channel's transport inside our webviews: the "zorvi-ipc" scheme's requests are
// read into calls for the channel, and each call's reply is written back as the response.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::platform::desktop {

class DesktopApp;

// Finishes a scheme request with a response; takes `body`.
void respond(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type, GBytes* body, bool cors);
GBytes* bytes_of(std::string text);
GBytes* bytes_of(std::vector<std::uint8_t> data);

// Reads a request body to its end into one buffer, sized by `length` when the request gave one.
std::expected<std::vector<std::uint8_t>, std::string> read_body(GInputStream* stream, std::optional<std::size_t> length);

// Reads and parses command bodies on a thread of its own, one after the other, so that calls
// reach the channel in the order they came while the main loop goes on.
class IpcBodyReader {
 public:
  IpcBodyReader();
  ~IpcBodyReader();
  IpcBodyReader(const IpcBodyReader&) = delete;
  IpcBodyReader& operator=(const IpcBodyReader&) = delete;

  // Main thread: whether an earlier body is still being read (a later call must wait its turn).
  bool busy() const { return in_flight_ > 0; }
  // Main thread: runs `job` on the reader's thread; the job ends by posting its result to the
  // main thread, which then calls finished().
  bool run(std::function<void()> job);
  void finished() { --in_flight_; }

 private:
  static void work(gpointer job, gpointer);
  GThreadPool* pool_ = nullptr;
  int in_flight_ = 0;
};

// One request of the IPC scheme, on the main thread.
void serve_ipc_request(WebKitURISchemeRequest* request, DesktopApp& app);

}  // namespace zorvi::platform::desktop
