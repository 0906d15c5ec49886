#pragma once
// The latest sign-in token and app route that arrived by deep link, kept until the front end
// takes them: a page that is not listening yet would miss the event.
#include <mutex>
#include <optional>
#include <string>

namespace zorvi::shell {

class PendingLinkSlot {
 public:
  // The latest value wins.
  void replace(std::string value);
  // Moves the value out; the slot is empty afterwards.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
};

// Distinct kinds, so that each is registered and borrowed on its own.
class PendingMagicLink final : public PendingLinkSlot {};
class PendingAppLink final : public PendingLinkSlot {};

}  // namespace zorvi::shell
