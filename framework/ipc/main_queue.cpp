/*
 * Tasks gather in a deque under one lock, and a single GLib idle source on the default context
 * drains them in batches. The scheduled flag links the two: the first post attaches a source, and
 * later ones only append until a drain begins.
 */
#include "framework/ipc/main_queue.h"

#include <glib.h>

namespace kestro::framework {

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

Status MainQueue::post(async::UniqueFunction<void()> task) {
  ThreadLock lock(mu_);
  if (closed_) return Err(kEventLoopClosed);
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source holds a weak pointer, so a pending dispatch does not keep the queue alive; GLib
    // runs the deleter when the source is destroyed.
    g_source_set_callback(source, &MainQueue::dispatch, new std::weak_ptr<MainQueue>(weak_from_this()),
                          [](void* data) { delete static_cast<std::weak_ptr<MainQueue>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  return {};
}

int MainQueue::dispatch(void* data) {
  if (auto queue = static_cast<std::weak_ptr<MainQueue>*>(data)->lock()) queue->run_pending();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
  std::deque<async::UniqueFunction<void()>> batch;
  {
    ThreadLock lock(mu_);
    batch.swap(tasks_);
    // Cleared before the batch runs, so a task that posts attaches a new source and its work waits
    // for a later dispatch.
    scheduled_ = false;
  }
  for (auto& task : batch) {
    // Checked before each task, because an earlier one in the batch may have closed the queue.
    if (closed()) break;
    task();
  }
}

void MainQueue::close() {
  std::deque<async::UniqueFunction<void()>> dropped;
  {
    ThreadLock lock(mu_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Tasks are destroyed outside the lock: their destructors may post (and be refused).
}

bool MainQueue::closed() const {
  ThreadLock lock(mu_);
  return closed_;
}

}  // namespace kestro::framework
