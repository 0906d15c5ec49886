// Command bodies are read to their end into one buffer, on a thread of their own and in the order
// their calls came, while the main loop goes on.
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/desktop/ipc_scheme.h"

namespace zorvi::platform::desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

GInputStream* memory_stream(const Bytes& data) {
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

TEST(IpcBodyRead, TheWholeBodyIsReadWhateverLengthTheRequestStated) {
  struct Case {
    const char* what;
    std::size_t size;
    std::optional<std::size_t> stated;
  };
  const Case cases[] = {
      {"stated exactly", 8 << 20, std::size_t{8} << 20},
      {"no length, larger than the first read", 200 * 1024 + 3, std::nullopt},
      {"no length, small", 10, std::nullopt},
      {"stated too short", 100 * 1024, 1000},
      {"stated too long", 1000, 100 * 1024},
      {"empty", 0, 0},
      {"a size the probe ends on", 64 * 1024 + 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = pattern(c.size);
    GInputStream* stream = memory_stream(data);
    auto read = read_body(stream, c.stated);
    g_object_unref(stream);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), data.size());
    EXPECT_TRUE(*read == data);
  }
  auto none = read_body(nullptr, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(IpcBodyRead, AStatedLengthSizesTheBufferOnce) {
  Bytes data = pattern(8 << 20);
  GInputStream* stream = memory_stream(data);
  auto read = read_body(stream, data.size());
  g_object_unref(stream);
  ASSERT_TRUE(read);
  // No room left over from growing: the buffer was made for the stated size.
  EXPECT_EQ(read->capacity(), data.size());
}

// A body that arrives slowly (here: through a pipe the test writes later) is read on the reader's
// thread; the calling thread goes on, and later calls wait their turn behind it.
TEST(IpcBodyRead, BodiesAreReadOffTheCallingThreadInTheOrderTheyCame) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  GInputStream* slow = g_unix_input_stream_new(fds[0], TRUE);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> finished;
  std::vector<std::thread::id> threads;
  std::optional<Bytes> slow_body;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    finished.push_back(std::move(what));
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  };

  IpcBodyReader reader;
  EXPECT_FALSE(reader.busy());
  ASSERT_TRUE(reader.run([&] {
    auto body = read_body(slow, std::nullopt);
    {
      std::lock_guard lock(mutex);
      if (body) slow_body = std::move(*body);
    }
    note("slow");
  }));
  ASSERT_TRUE(reader.run([&] { note("quick"); }));
  EXPECT_TRUE(reader.busy());
  // The calling thread was not held up: nothing has finished, as the slow body has not come yet.
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(finished.empty());
  }

  Bytes data = pattern(300 * 1024);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::write(fds[1], data.data() + at, std::min<std::size_t>(4096, data.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished.size() == 2; }));
  }
  writer.join();
  reader.finished();
  reader.finished();
  EXPECT_FALSE(reader.busy());
  EXPECT_EQ(finished, (std::vector<std::string>{"slow", "quick"}));
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
  ASSERT_TRUE(slow_body);
  EXPECT_TRUE(*slow_body == data);
  g_object_unref(slow);
}

}  // namespace
}  // namespace zorvi::platform::desktop
