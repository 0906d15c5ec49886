#pragma once
// The headless credential store: entries live in this process's memory only, never in a file.
// Failures can be queued per operation, and every call is counted, so callers can be checked.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace zorvi::platform::headless {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation { Read, Write, Remove };

  // The next call of that operation fails with `error` (queued in order).
  void fail_next(Operation operation, CredentialError error);
  // Puts text in place without the size rule, as another program could have.
  void put(std::string service, std::string entry, std::string text);
  std::optional<std::string> peek(const std::string& service, const std::string& entry) const;
  std::size_t calls(Operation operation) const;

 protected:
  std::expected<std::optional<std::string>, CredentialError> do_read(std::string_view service,
                                                                     std::string_view entry) override;
  std::expected<void, CredentialError> do_write(std::string_view service, std::string_view entry,
                                                std::string_view text) override;
  std::expected<void, CredentialError> do_remove(std::string_view service, std::string_view entry) override;

 private:
  std::optional<CredentialError> take_failure(Operation operation);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::deque<std::pair<Operation, CredentialError>> failures_;
  std::size_t calls_[3] = {0, 0, 0};
};

}  // namespace zorvi::platform::headless
