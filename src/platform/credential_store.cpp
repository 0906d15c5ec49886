/*
 * Applies the shared rules for secret texts around whatever backend sits behind the do_ methods. A
 * write is measured before the backend is called, a read is checked after it answers, and a
 * removal passes straight through.
 */
#include "platform/credential_store.h"

#include "base/utf8.h"

namespace zorvi::platform {

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    // Only lead bytes count, so the input is taken to be well-formed: "é" (two bytes) gives 1, an
    // emoji such as U+1F600 (four bytes) gives 2.
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte forms lie outside the BMP: a surrogate pair
  }
  return units;
}

std::expected<std::optional<std::string>, CredentialError> CredentialStore::read(std::string_view service,
                                                                                 std::string_view entry) {
  auto text = do_read(service, entry);
  // A backend error or a missing entry skips the check and is returned unchanged.
  if (text && *text && !base::is_valid_utf8(**text))
    return std::unexpected(CredentialError{CredentialError::Stage::Access, std::string(kSecretNotText)});
  return text;
}

std::expected<void, CredentialError> CredentialStore::write(std::string_view service, std::string_view entry,
                                                            std::string_view text) {
  if (utf16_length(text) > kMaxSecretUtf16Units)
    return std::unexpected(CredentialError{CredentialError::Stage::Access, std::string(kSecretTooLong)});
  return do_write(service, entry, text);
}

std::expected<void, CredentialError> CredentialStore::remove(std::string_view service, std::string_view entry) {
  return do_remove(service, entry);
}

}  // namespace zorvi::platform
