/*
 * Keeps the main thread's id in an atomic, so that any thread can compare itself with it.
 */
#include "framework/main_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kestro::framework {
namespace {

// The default id matches no running thread, so assert_main_thread aborts until one is marked.
std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id(), std::memory_order_release); }

bool is_main_thread() {
  return g_main_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void assert_main_thread(const char* what) {
  if (is_main_thread()) return;
  std::fprintf(stderr, "kestro: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestro::framework
