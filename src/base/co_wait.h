#pragma once
// The suspended side of a coroutine that waits on one of our primitives (lock, permit, notify,
// channel, manual clock). A primitive queues an AsyncWaitFor<R> and later hands it a grant;
// the coroutine is resumed on its own executor, never inside the primitive's lock.
//
// Exactly one party claims a wait and finishes it: the primitive handing over a grant, the
// coroutine's cancellation slot, the primitive's destructor, or the shutdown of the execution
// context the coroutine runs on. A grant that reaches a wait whose cancellation fired first is
// destroyed instead of delivered, and grants are RAII types whose destructors pass them on.
//
// Emits on a coroutine's cancellation slot must come from the coroutine's own executor, as
// asio requires; spawn_detached (base/co.h) gives every task its own strand for that reason.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>
#include <utility>
#include <variant>

#include "base/awaitable.h"

namespace zorvi::base::detail {

class AsyncWait;

// The executor a suspended caller is resumed on, counting as outstanding work until the last
// copy goes: its context cannot run out of work, end run() and be destroyed while another
// thread still holds the copy.
template <class Handler>
auto tracked_executor(const Handler& handler) {
  return boost::asio::prefer(boost::asio::get_associated_executor(handler),
                             boost::asio::execution::outstanding_work.tracked);
}

// Who queued a wait: takes it out of its queue (if still there) when the wait is cancelled or
// abandoned. Called with none of the owner's locks held.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  virtual void forget(AsyncWait& wait) noexcept = 0;
};

// Waits still queued when an execution context shuts down: their handlers are destroyed with
// the context (which destroys the suspended coroutine frames and everything they hold), as asio
// does for its own pending operations.
class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& context);

  bool add(const std::shared_ptr<AsyncWait>& wait);  // false once shut down
  void remove(AsyncWait* wait);

 private:
  void shutdown() override;

  std::mutex mu_;
  bool shut_ = false;
  std::unordered_map<AsyncWait*, std::shared_ptr<AsyncWait>> waits_;
};

class AsyncWait : public std::enable_shared_from_this<AsyncWait> {
 public:
  virtual ~AsyncWait() = default;
  AsyncWait(const AsyncWait&) = delete;
  AsyncWait& operator=(const AsyncWait&) = delete;

  // True for exactly one caller over the wait's life.
  bool try_claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  // By the claimer: completes the wait with operation_aborted.
  void fail() {
    unregister();
    post_invoke();
  }

  // Intrusive queue links for owners that keep a doubly linked FIFO; guarded by the owner's lock.
  AsyncWait* prev = nullptr;
  AsyncWait* next = nullptr;
  bool linked = false;
  std::shared_ptr<AsyncWait> queue_ref;  // the queue's own reference while linked
  int tag = 0;                           // owner-defined (what is asked for)
  std::uint64_t seen = 0;                // owner-defined (a version)

 protected:
  AsyncWait(WaitOwner* owner, std::shared_ptr<void> keep_alive)
      : owner_(owner), keep_alive_(std::move(keep_alive)) {}

  void unregister() {
    if (registry_ != nullptr) registry_->remove(this);
  }

  // Runs invoke() on the waiter's executor.
  virtual void post_invoke() = 0;

  WaitOwner* owner_;
  std::shared_ptr<void> keep_alive_;  // the owner's shared state, for channels
  WaitRegistry* registry_ = nullptr;
  std::atomic<bool> cancel_requested_{false};

 private:
  friend class WaitRegistry;
  template <class R, class Handler>
  friend class AsyncWaitImpl;

  // Context shutdown: drop the handler without running it.
  virtual void abandon() noexcept = 0;

  std::atomic<bool> claimed_{false};
};

// A wait that completes with a grant of type R.
template <class R>
class AsyncWaitFor : public AsyncWait {
 public:
  // By the claimer: delivers `grant` (or destroys it when cancellation came first).
  void fulfil(R grant) {
    result_.emplace(std::move(grant));
    unregister();
    post_invoke();
  }

 protected:
  using AsyncWait::AsyncWait;
  std::optional<R> result_;
};

template <class R, class Handler>
class AsyncWaitImpl final : public AsyncWaitFor<R> {
 public:
  AsyncWaitImpl(WaitOwner* owner, std::shared_ptr<void> keep_alive, Handler handler)
      : AsyncWaitFor<R>(owner, std::move(keep_alive)), executor_(tracked_executor(handler)), handler_(std::move(handler)) {}

  // Registers with the context and hooks the cancellation slot. False when the context is gone.
  bool start() {
    auto& context = boost::asio::query(executor_, boost::asio::execution::context);
    auto& registry = boost::asio::use_service<WaitRegistry>(context);
    if (!registry.add(this->shared_from_this())) return false;
    this->registry_ = &registry;
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      std::weak_ptr<AsyncWait> weak = this->shared_from_this();
      slot.assign([weak](boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto self = weak.lock()) static_cast<AsyncWaitImpl*>(self.get())->on_cancel();
      });
    }
    return true;
  }

 private:
  void on_cancel() {
    if (this->try_claim()) {
      this->owner_->forget(*this);
      this->fail();
    } else {
      // A grant is on its way: it is passed on instead of delivered.
      this->cancel_requested_.store(true, std::memory_order_release);
    }
  }

  void post_invoke() override {
    auto self = std::static_pointer_cast<AsyncWaitImpl>(this->shared_from_this());
    boost::asio::post(executor_, [self = std::move(self)]() mutable { self->invoke(); });
  }

  void invoke() {
    if (!handler_) return;
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.clear();
    if (this->cancel_requested_.load(std::memory_order_acquire)) this->result_.reset();
    Handler handler = std::move(*handler_);
    handler_.reset();
    std::optional<R> result = std::move(this->result_);
    this->result_.reset();
    if (result) {
      std::move(handler)(boost::system::error_code{}, std::move(result));
    } else {
      std::move(handler)(boost::system::error_code(boost::asio::error::operation_aborted), std::optional<R>{});
    }
  }

  void abandon() noexcept override {
    this->owner_->forget(*this);
    if (!handler_) return;
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.clear();
    handler_.reset();
  }

  // Tracked: the releaser's thread may drop the last reference after the coroutine has
  // resumed, and the context must still be there then.
  decltype(tracked_executor(std::declval<const Handler&>())) executor_;
  std::optional<Handler> handler_;
};

// Suspends the calling coroutine until the wait queued by `enqueue` is granted. `enqueue` gets a
// std::shared_ptr<AsyncWaitFor<R>> and either queues it under the owner's lock or, when the grant
// is available after all, claims and fulfils it at once. Throws boost::system::system_error
// (operation_aborted) when cancelled.
template <class R, class Enqueue>
Awaitable<R> async_wait_for(WaitOwner& owner, std::shared_ptr<void> keep_alive, Enqueue enqueue) {
  std::optional<R> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                 void(boost::system::error_code, std::optional<R>)>(
      [&owner, &keep_alive, &enqueue](auto handler) {
        using Impl = AsyncWaitImpl<R, decltype(handler)>;
        auto wait = std::make_shared<Impl>(&owner, std::move(keep_alive), std::move(handler));
        if (!wait->start()) {
          // The context is shutting down: the posted completion is destroyed with it.
          wait->try_claim();
          wait->fail();
          return;
        }
        enqueue(std::shared_ptr<AsyncWaitFor<R>>(wait));
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

// The links of an intrusive FIFO whose nodes carry `prev`, `next` and `linked`, guarded by its
// owner's lock. Pushing, removing and popping never allocate.
template <class Node>
class QueueLinks {
 public:
  bool empty() const { return head_ == nullptr; }
  Node* front() const { return head_; }
  std::size_t size() const { return size_; }

  void push_back(Node& node) {
    node.linked = true;
    node.next = nullptr;
    node.prev = tail_;
    if (tail_ != nullptr) {
      tail_->next = &node;
    } else {
      head_ = &node;
    }
    tail_ = &node;
    ++size_;
  }
  // False when `node` is not queued.
  bool remove(Node& node) {
    if (!node.linked) return false;
    if (node.prev != nullptr) {
      node.prev->next = node.next;
    } else {
      head_ = node.next;
    }
    if (node.next != nullptr) {
      node.next->prev = node.prev;
    } else {
      tail_ = node.prev;
    }
    node.prev = node.next = nullptr;
    node.linked = false;
    --size_;
    return true;
  }
  Node* pop_front() {
    Node* node = head_;
    if (node != nullptr) remove(*node);
    return node;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A FIFO of waits linked through AsyncWait::prev/next, guarded by its owner's lock.
class WaitList {
 public:
  bool empty() const { return links_.empty(); }
  AsyncWait* front() const { return links_.front(); }
  std::size_t size() const { return links_.size(); }

  void push_back(std::shared_ptr<AsyncWait> wait);
  // Unlinks and returns the queue's reference; null when `wait` is not queued.
  std::shared_ptr<AsyncWait> remove(AsyncWait& wait);
  std::shared_ptr<AsyncWait> pop_front() { return empty() ? nullptr : remove(*front()); }

  ~WaitList();

 private:
  QueueLinks<AsyncWait> links_;
};

// The waiters of a primitive that blocked threads, callbacks and coroutines wait on alike (a
// lock, a notify), in the order they asked, guarded by the owner's lock. A coroutine's wait is
// granted a G; a callback is of type Callback.
template <class G, class Callback>
class MixedWaiters {
 public:
  struct Waiter {
    bool granted = false;  // set under the owner's lock for a blocked thread
    Callback callback;     // empty for a blocked thread and a coroutine
    std::shared_ptr<AsyncWaitFor<G>> coro;
    bool owned = false;  // callbacks and coroutines: the queue owns the node
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool linked = false;
  };

  // What the owner hands a grant to, out of the queue: a blocked thread (whose `granted` is set
  // here; the owner wakes it), a callback, or a coroutine claimed for the grant.
  struct Taken {
    Waiter* thread = nullptr;
    Callback callback;
    std::shared_ptr<AsyncWaitFor<G>> coro;
    bool empty() const { return thread == nullptr && !callback && !coro; }
  };

  MixedWaiters() = default;
  MixedWaiters(const MixedWaiters&) = delete;
  MixedWaiters& operator=(const MixedWaiters&) = delete;
  // Waiting coroutines get operation_aborted, queued callbacks are dropped uncalled; no thread
  // may still be waiting.
  ~MixedWaiters() {
    while (Waiter* w = links_.pop_front()) {
      if (w->coro && w->coro->try_claim()) w->coro->fail();
      if (w->owned) delete w;
    }
  }

  bool empty() const { return links_.empty(); }
  std::size_t size() const { return links_.size(); }

  // The owner's WaitOwner::forget: takes out the node of a coroutine whose wait was cancelled or
  // abandoned, under the owner's lock `mu`, and frees it once the lock is released.
  void forget(std::mutex& mu, AsyncWait& wait) noexcept {
    std::unique_ptr<Waiter> gone;
    std::lock_guard lk(mu);
    for (Waiter* w = links_.front(); w != nullptr; w = w->next) {
      if (w->coro.get() != &wait) continue;
      links_.remove(*w);
      gone.reset(w);
      return;
    }
  }

  // The three ways of waiting, each taking the grant at once when `take_now()` (called under the
  // owner's lock `mu`) finds it free, and queueing otherwise.
  // A thread blocks on `cv` (through `wait`, given the lock, its node's flag and returning
  // whether it was granted); a node still queued when `wait` gives up is taken out.
  template <class TakeNow, class Wait>
  bool wait_thread(std::mutex& mu, TakeNow take_now, Wait wait) {
    std::unique_lock lk(mu);
    if (take_now()) return true;
    Waiter w;
    links_.push_back(w);
    bool granted = wait(lk, w.granted);
    if (!granted) links_.remove(w);
    return granted;
  }
  // A callback runs at once on this thread with `grant()`, or later on the granting thread.
  template <class TakeNow, class Grant>
  void wait_callback(std::mutex& mu, Callback callback, TakeNow take_now, Grant grant) {
    std::unique_lock lk(mu);
    if (!take_now()) {
      push_owned().callback = std::move(callback);
      return;
    }
    lk.unlock();
    grant(callback);
  }
  // The enqueue step of async_wait_for.
  template <class TakeNow, class Grant>
  void wait_coroutine(std::mutex& mu, std::shared_ptr<AsyncWaitFor<G>> wait, TakeNow take_now, Grant grant) {
    std::unique_lock lk(mu);
    if (!take_now()) {
      push_owned().coro = std::move(wait);
      return;
    }
    lk.unlock();
    wait->try_claim();
    wait->fulfil(grant());
  }

  // Hands a grant to the oldest waiter that can still take one, under the owner's lock `lk`,
  // which is released before a callback or coroutine gets it: a blocked thread is woken through
  // `cv`, a callback is called by `call(callback)`, a coroutine gets `grant()`. False when none
  // waits (the lock is still held then).
  template <class Call, class Grant>
  bool grant_next(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Call call, Grant grant) {
    auto next = take_next();
    if (next.empty()) return false;
    if (next.thread != nullptr) {
      cv.notify_all();
      return true;
    }
    lk.unlock();
    if (next.coro) {
      next.coro->fulfil(grant());
    } else {
      call(next.callback);
    }
    return true;
  }

  // The oldest waiter that can still take a grant; a coroutine whose cancellation claimed it
  // first is leaving, and the next one is taken instead. Empty when none waits.
  Taken take_next() {
    while (Waiter* w = links_.pop_front()) {
      if (w->coro) {
        std::unique_ptr<Waiter> node(w);
        if (!node->coro->try_claim()) continue;
        return Taken{.coro = std::move(node->coro)};
      }
      if (!w->owned) {
        w->granted = true;
        return Taken{.thread = w};
      }
      std::unique_ptr<Waiter> node(w);
      return Taken{.callback = std::move(node->callback)};
    }
    return Taken{};
  }

  // Every waiter at once: threads marked granted, callbacks and coroutines (not yet claimed)
  // handed out in the order they asked.
  std::vector<Taken> take_all() {
    std::vector<Taken> out;
    while (Waiter* w = links_.pop_front()) {
      if (!w->owned) {
        w->granted = true;
        out.push_back(Taken{.thread = w});
        continue;
      }
      std::unique_ptr<Waiter> node(w);
      out.push_back(Taken{.callback = std::move(node->callback), .coro = std::move(node->coro)});
    }
    return out;
  }

 private:
  // A node the queue owns (a callback's or a coroutine's), queued last.
  Waiter& push_owned() {
    auto* w = new Waiter;
    w->owned = true;
    links_.push_back(*w);
    return *w;
  }

  QueueLinks<Waiter> links_;
};

}  // namespace zorvi::base::detail
