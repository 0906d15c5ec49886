#pragma once
// What a pure function of a text gave for the last few texts it was asked about. Calls come from
// a handful of pages, and each would otherwise parse the same page address on every call.
#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvi::platform {

template <class Value, std::size_t N = 4>
class RecentMemo {
 public:
  // `compute(key)` when the key is not among the last N, else what it gave then. Any thread.
  template <class Compute>
  Value get(std::string_view key, Compute&& compute) {
    return read(key, compute, [](const Value& value) { return value; });
  }

  // `use` applied to that value while it is held, for values too large to copy out each time.
  template <class Compute, class Use>
  auto read(std::string_view key, Compute&& compute, Use&& use) {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_)
      if (entry.used && entry.key == key) return use(entry.value);
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % N;
    entry.key.assign(key);
    entry.value = compute(key);
    entry.used = true;
    return use(entry.value);
  }

 private:
  struct Entry {
    std::string key;
    Value value{};
    bool used = false;
  };
  std::mutex mutex_;
  std::array<Entry, N> entries_;
  std::size_t next_ = 0;
};

}  // namespace zorvi::platform
