#pragma once
// Internal to the HTTP client: one curl multi handle driven by the runtime's io_context. Its
// sockets wait in asio's reactor and its timer is an asio timer, so transfers in flight hold no
// thread; every curl call happens on one strand, as a multi handle needs.
#include <curl/curl.h>

#include <memory>
#if defined(ZORVI_TEST_HOOKS)
#include <functional>
#endif

namespace zorvi::base::http_detail {

// A prepared easy handle waiting for its outcome. Its hooks run on the multi handle's strand,
// exactly one of them exactly once.
class MultiTransfer {
 public:
  virtual ~MultiTransfer() = default;
  virtual CURL* easy() const = 0;
  virtual void on_done(CURLcode rc) = 0;  // libcurl finished with the handle
  virtual void on_aborted() = 0;          // abort() came first

 private:
  friend class CurlMulti;
  bool started_ = false;   // strand only
  bool finished_ = false;  // strand only
};

class CurlMulti {
 public:
  // The process-wide one, on Runtime::global(); never destroyed, like the runtime.
  static CurlMulti& global();

  // Both may be called from any thread.
  void start(std::shared_ptr<MultiTransfer> transfer);
  // Drops the transfer's handle from the multi (closing its connection) unless it already finished.
  void abort(std::weak_ptr<MultiTransfer> transfer);
  // Lets a transfer whose body source paused it go on; nothing once it has finished.
  void resume(std::weak_ptr<MultiTransfer> transfer);

#if defined(ZORVI_TEST_HOOKS)
  // Runs on the strand each time libcurl says what a socket waits for (CURL_POLL_*), before the
  // multi handle acts on it; null: none. In place for every call made after this one.
  void set_socket_hook(std::function<void(curl_socket_t, int what)> hook);
#endif

 private:
  CurlMulti();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvi::base::http_detail
