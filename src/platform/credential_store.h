#pragma once
// The operating system's credential store: secret texts by service and entry name. Every call
// blocks (a D-Bus round trip on the desktop), so async callers run it on the blocking pool.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace zorvi::platform {

struct CredentialError {
  enum class Stage {
    Open,    // the store could not be reached at all
    Access,  // the store refused this read, write or delete
  };
  Stage stage = Stage::Access;
  std::string description;  // the store's own words, one line

  friend bool operator==(const CredentialError&, const CredentialError&) = default;
};

// What the stored texts are held to on every backend, so an entry written here fits anywhere the
// client runs: 2,560 bytes of UTF-16.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;
inline constexpr std::string_view kSecretTooLong =
    "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
inline constexpr std::string_view kSecretNotText = "Data is not UTF-8 encoded";

std::size_t utf16_length(std::string_view utf8);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's text; nullopt when there is no such entry.
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service, std::string_view entry);
  // Replaces the entry; a text longer than kMaxSecretUtf16Units is refused before anything is
  // written, so the old entry stays.
  std::expected<void, CredentialError> write(std::string_view service, std::string_view entry, std::string_view text);
  // Removing a missing entry succeeds.
  std::expected<void, CredentialError> remove(std::string_view service, std::string_view entry);

 protected:
  virtual std::expected<std::optional<std::string>, CredentialError> do_read(std::string_view service,
                                                                             std::string_view entry) = 0;
  virtual std::expected<void, CredentialError> do_write(std::string_view service, std::string_view entry,
                                                        std::string_view text) = 0;
  virtual std::expected<void, CredentialError> do_remove(std::string_view service, std::string_view entry) = 0;
};

}  // namespace zorvi::platform
