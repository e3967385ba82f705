/*
 * Starts named OS threads over pthreads and owns each through a movable handle. start_thread()
 * packs the name and body into a heap block; thread_main() takes that block over on the new
 * thread, sets the name and runs the body. The handle joins when it is destroyed or overwritten,
 * unless join() or detach() came first.
 */
#include "base/async/thread.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/core/os_error.h"

namespace kestro::async {
namespace {

struct ThreadStart {
  std::string name;
  UniqueFunction<void()> body;
};

// Being noexcept, it ends the process when an exception escapes the body.
void* thread_main(void* arg) noexcept {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kThreadNameMax) return std::string(name);
  // If the cut falls on the second byte of a two-byte character, it moves back by one and the
  // whole character is left out.
  std::size_t cut = kThreadNameMax;
  // Back off over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  std::string os_name = os_thread_name(name);
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

OsThread::OsThread(OsThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread this handle already owns, so an assignment can block.
    if (joinable_) join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

OsThread::~OsThread() {
  if (joinable_) join();
}

void OsThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

void OsThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(handle_);
}

Result<OsThread> start_thread(std::string_view name, UniqueFunction<void()> body,
                              std::size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return os_err(rc);
  // 0 keeps the platform's default stack size.
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return os_err(rc);
    }
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(body)});
  OsThread thread;
  // `start` owns the block until the create has succeeded. On failure it is freed here, and
  // `thread` is still not joinable, so its destructor does nothing.
  int rc = pthread_create(&thread.handle_, &attr, &thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return os_err(rc);
  start.release();  // now owned by the new thread
  thread.joinable_ = true;
  return thread;
}

}  // namespace kestro::async
