#pragma once
// The command channel's transport inside our webviews: the "zorvi-ipc" scheme's requests are
// read into calls for the channel, and each call's reply is written back as the response.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::platform::desktop {

class DesktopApp;

// Finishes a scheme request with a response; takes `body`.
void respond(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type, GBytes* body, bool cors);
GBytes* bytes_of(std::string text);
GBytes* bytes_of(std::vector<std::uint8_t> data);

// One request of the IPC scheme, on the main thread.
void serve_ipc_request(WebKitURISchemeRequest* request, DesktopApp& app);

}  // namespace zorvi::platform::desktop
