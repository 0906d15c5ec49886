#include "platform/desktop/main_thread_queue.h"

#include <glib.h>

namespace zorvi::platform::desktop {

MainThreadQueue::MainThreadQueue() : main_thread_(std::this_thread::get_id()) {}

MainThreadQueue::~MainThreadQueue() { close(); }

bool MainThreadQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    // One source drains the whole queue, so tasks keep their order; default priority keeps them
    // ahead of redraws and idle work.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain, this, nullptr);
  }
  return true;
}

int MainThreadQueue::drain(void* self) {
  static_cast<MainThreadQueue*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

void MainThreadQueue::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    scheduled_ = false;
    source_ = 0;
  }
  for (auto& task : batch) task();
}

void MainThreadQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    scheduled_ = false;
  }
  // Destroyed outside the lock: a task's captures may post in their destructors.
}

}  // namespace zorvi::platform::desktop
