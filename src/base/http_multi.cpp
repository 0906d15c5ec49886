#include "base/http_multi.h"

// GCC 12 sees a possible null thread record in asio's reactor code inlined here; asio only
// takes that path on its own threads, where the record exists.
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/async.h"
#include "base/curl_library.h"
#include "base/log.h"

namespace zorvi::base::http_detail {
namespace asio = boost::asio;

namespace {
// Typed on the strand rather than any_io_executor: no type-erased executor in between.
using Strand = asio::strand<asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;
using Descriptor = asio::posix::basic_stream_descriptor<Strand>;

// A socket libcurl asked us to watch. The descriptor holds a duplicate of libcurl's fd, so the
// reactor only ever acts on a number of our own: libcurl 7.88 closes a socket that never
// connected (a transfer dropped or timed out while connecting, the slower of two addresses tried
// at once) before it announces the removal, and by then its number can belong to another
// thread's file. The duplicate keeps such a socket open until the removal, which follows within
// the same libcurl call.
struct Watched {
  Watched(const Strand& strand, curl_socket_t s) : fd(s), descriptor(strand) {
    int own = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "cannot duplicate it");
    try {
      descriptor.assign(own);
    } catch (...) {
      ::close(own);
      throw;
    }
  }
  ~Watched() {
    if (descriptor.is_open()) drop();
  }
  // Out of the reactor (pending waits end with operation_aborted) while the number is still ours,
  // then closed: the socket itself stays libcurl's.
  void drop() { ::close(descriptor.release()); }

  curl_socket_t fd;  // libcurl's number, the one it knows the socket by
  Descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
  bool forgotten = false;
};
}  // namespace

struct CurlMulti::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {
    multi = curl().multi_init();
    curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  Strand strand;
  Timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<MultiTransfer>> active;
#if defined(ZORVI_TEST_HOOKS)
  std::function<void(curl_socket_t, int)> socket_hook;
#endif

  // ---- curl's callbacks: they only arrange waits, never call back into the multi handle.

  static int on_socket(CURL*, curl_socket_t s, int what, void* self_ptr, void*) {
    auto* self = static_cast<Impl*>(self_ptr);
#if defined(ZORVI_TEST_HOOKS)
    if (self->socket_hook) self->socket_hook(s, what);
#endif
    if (what == CURL_POLL_REMOVE) {
      self->forget(s);
      return 0;
    }
    auto& watched = self->sockets[s];
    if (!watched) {
      try {
        watched = std::make_shared<Watched>(self->strand, s);
      } catch (const std::exception& e) {
        self->sockets.erase(s);
        ZLOG_ERROR("zorvi_desktop_app::http", "cannot watch a socket: ", e.what());
        return -1;
      }
    }
    watched->wanted = what;
    self->arm(watched);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // ---- strand only

  void forget(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    it->second->forgotten = true;
    // Waits still pending finish with operation_aborted and see `forgotten`.
    it->second->drop();
    sockets.erase(it);
  }

  void arm(const std::shared_ptr<Watched>& w) {
    if ((w->wanted & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(Descriptor::wait_read, [this, w](const boost::system::error_code& ec) {
        w->reading = false;
        if (ec || w->forgotten) return;
        act(w->fd, CURL_CSELECT_IN);
        if (!w->forgotten) arm(w);
      });
    }
    if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(Descriptor::wait_write, [this, w](const boost::system::error_code& ec) {
        w->writing = false;
        if (ec || w->forgotten) return;
        act(w->fd, CURL_CSELECT_OUT);
        if (!w->forgotten) arm(w);
      });
    }
  }

  void act(curl_socket_t s, int events) {
    int running = 0;
    curl().multi_socket_action(multi, s, events, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = active.find(easy);
      curl().multi_remove_handle(multi, easy);
      if (it == active.end()) continue;
      auto transfer = std::move(it->second);
      active.erase(it);
      transfer->finished_ = true;
      transfer->on_done(rc);
    }
  }

  void add(const std::shared_ptr<MultiTransfer>& transfer) {
    if (transfer->finished_) return;  // aborted before it started
    transfer->started_ = true;
    CURLMcode mc = curl().multi_add_handle(multi, transfer->easy());
    if (mc != CURLM_OK) {
      transfer->finished_ = true;
      transfer->on_done(CURLE_FAILED_INIT);
      return;
    }
    active.emplace(transfer->easy(), transfer);
    // libcurl asks for a zero timeout on add, which starts the transfer from the timer.
  }

  void remove(const std::shared_ptr<MultiTransfer>& transfer) {
    if (transfer->finished_) return;
    transfer->finished_ = true;
    if (transfer->started_) {
      active.erase(transfer->easy());
      curl().multi_remove_handle(multi, transfer->easy());
    }
    transfer->on_aborted();
  }
};

CurlMulti::CurlMulti() : impl_(std::make_shared<Impl>(Runtime::global().io_context())) {}

CurlMulti& CurlMulti::global() {
  static CurlMulti* multi = new CurlMulti();
  return *multi;
}

void CurlMulti::start(std::shared_ptr<MultiTransfer> transfer) {
  asio::post(impl_->strand, [impl = impl_, transfer = std::move(transfer)] { impl->add(transfer); });
}

void CurlMulti::abort(std::weak_ptr<MultiTransfer> transfer) {
  asio::post(impl_->strand, [impl = impl_, weak = std::move(transfer)] {
    if (auto t = weak.lock()) impl->remove(t);
  });
}

void CurlMulti::resume(std::weak_ptr<MultiTransfer> transfer) {
  asio::post(impl_->strand, [impl = impl_, weak = std::move(transfer)] {
    auto t = weak.lock();
    if (!t || !t->started_ || t->finished_) return;
    curl().easy_pause(t->easy(), CURLPAUSE_CONT);
    // Drives the transfer at once rather than waiting for its next socket event.
    impl->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

#if defined(ZORVI_TEST_HOOKS)
void CurlMulti::set_socket_hook(std::function<void(curl_socket_t, int)> hook) {
  asio::post(impl_->strand, [impl = impl_, hook = std::move(hook)]() mutable { impl->socket_hook = std::move(hook); });
}
#endif

}  // namespace zorvi::base::http_detail
