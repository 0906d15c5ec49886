/*
 * Keeps power requests as map entries and journal lines instead of asking the system for anything.
 * An id stays in reasons_ from create to close and in held_ from set to clear or close, and those
 * two maps answer open() and held(). Create, set and clear first look for a queued failure, which
 * leaves both maps as they were. One mutex covers the maps, the queue and the journal, so journal
 * lines and output records come in the same order.
 */
#include "platform/headless/journal_power.h"

#include "base/strcat.h"

namespace zorvi::platform::headless {

// The caller holds mutex_. Takes the oldest failure queued for this step and leaves the others in
// place: with Set then Create queued, a create call takes the second entry.
bool JournalPower::take_failure(Step step, std::string& error) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it)
    if (it->first == step) {
      error = std::move(it->second);
      failures_.erase(it);
      return true;
    }
  return false;
}

void JournalPower::note(std::string line, const OrderedJson& record) {
  journal_.push_back(std::move(line));
  if (output_) output_->write(record);
}

std::expected<PowerRequestId, std::string> JournalPower::create_request(const std::string& reason) {
  std::lock_guard lock(mutex_);
  std::string error;
  if (take_failure(Step::Create, error)) {
    note(base::cat("create ", reason, " failed"), OrderedJson{{"service", "power"}, {"create", reason}, {"error", error}});
    return std::unexpected(error);
  }
  // A scripted failure returns before this line and uses up no id, so on a new object the first
  // success still gets 1.
  PowerRequestId id = next_++;
  reasons_[id] = reason;
  note(base::cat("create ", id, " ", reason), OrderedJson{{"service", "power"}, {"create", reason}, {"request", id}});
  return id;
}

std::expected<void, std::string> JournalPower::set_request(PowerRequestId id) {
  std::lock_guard lock(mutex_);
  std::string error;
  if (take_failure(Step::Set, error)) {
    note(base::cat("set ", id, " failed"), OrderedJson{{"service", "power"}, {"set", id}, {"error", error}});
    return std::unexpected(error);
  }
  // The failure queue comes first, so a scripted failure is spent even on an unknown id.
  if (!reasons_.contains(id)) return std::unexpected(std::string("no such power request"));
  held_[id] = reasons_[id];
  note(base::cat("set ", id), OrderedJson{{"service", "power"}, {"set", id}, {"reason", reasons_[id]}});
  return {};
}

std::expected<void, std::string> JournalPower::clear_request(PowerRequestId id) {
  std::lock_guard lock(mutex_);
  std::string error;
  if (take_failure(Step::Clear, error)) {
    note(base::cat("clear ", id, " failed"), OrderedJson{{"service", "power"}, {"clear", id}, {"error", error}});
    return std::unexpected(error);
  }
  // The entry in reasons_ stays, so a cleared request can be set again under the same id until it
  // is closed.
  held_.erase(id);
  note(base::cat("clear ", id), OrderedJson{{"service", "power"}, {"clear", id}});
  return {};
}

void JournalPower::close_request(PowerRequestId id) {
  std::lock_guard lock(mutex_);
  // A closed request no longer keeps anything awake, cleared or not.
  held_.erase(id);
  reasons_.erase(id);
  note(base::cat("close ", id), OrderedJson{{"service", "power"}, {"close", id}});
}

void JournalPower::fail_next(Step step, std::string error) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(step, std::move(error));
}

std::vector<std::string> JournalPower::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::map<PowerRequestId, std::string> JournalPower::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t JournalPower::open() const {
  std::lock_guard lock(mutex_);
  return reasons_.size();
}

}  // namespace zorvi::platform::headless
