#pragma once
// Power requests that only record what was asked, and fail when told to.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/headless/output.h"
#include "platform/power.h"

namespace zorvi::platform::headless {

class JournalPower : public PowerApi {
 public:
  enum class Step { Create, Set, Clear };

  // With an output, every step is also written as {"service":"power",...}.
  explicit JournalPower(Output* output = nullptr) : output_(output) {}

  std::expected<PowerRequestId, std::string> create_request(const std::string& reason) override;
  std::expected<void, std::string> set_request(PowerRequestId id) override;
  std::expected<void, std::string> clear_request(PowerRequestId id) override;
  void close_request(PowerRequestId id) override;

  // The next call of that step fails with `error`.
  void fail_next(Step step, std::string error);

  // "create 1 <reason>", "set 1", "clear 1", "close 1" in call order (failed calls included,
  // marked " failed").
  std::vector<std::string> journal() const;
  // Requests set and not cleared, by id, with their reasons.
  std::map<PowerRequestId, std::string> held() const;
  // Created and not yet closed.
  std::size_t open() const;

 private:
  bool take_failure(Step step, std::string& error);
  void note(std::string line, const OrderedJson& record);

  Output* output_;
  mutable std::mutex mutex_;
  std::deque<std::pair<Step, std::string>> failures_;
  std::vector<std::string> journal_;
  std::map<PowerRequestId, std::string> reasons_;
  std::map<PowerRequestId, std::string> held_;
  PowerRequestId next_ = 1;
};

}  // namespace zorvi::platform::headless
