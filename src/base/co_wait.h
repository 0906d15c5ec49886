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
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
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

// A FIFO of waits linked through AsyncWait::prev/next, guarded by its owner's lock.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  AsyncWait* front() const { return head_; }
  std::size_t size() const { return size_; }

  void push_back(std::shared_ptr<AsyncWait> wait);
  // Unlinks and returns the queue's reference; null when `wait` is not queued.
  std::shared_ptr<AsyncWait> remove(AsyncWait& wait);
  std::shared_ptr<AsyncWait> pop_front() { return head_ != nullptr ? remove(*head_) : nullptr; }

  ~WaitList();

 private:
  AsyncWait* head_ = nullptr;
  AsyncWait* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zorvi::base::detail
