/*
 * Runs a caller's builder on a separate thread with a fixed stack size and turns a returned value,
 * a returned error or an exception into one Result. The caller blocks in pthread_join and reads
 * the Job on its own stack only after that, so the two threads share it without a lock.
 * build_context_or_exit wraps this call and ends the process on failure.
 */
#include "src/appconfig/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "base/core/os_error.h"
#include "src/appconfig/errors.h"

namespace kestro::appconfig {
namespace {

struct Job {
  ContextBuilder builder;
  std::optional<Result<AppContext>> result;
};

void* run_job(void* data) {
  auto* job = static_cast<Job*>(data);
  (void)pthread_setname_np(pthread_self(), kContextThreadName);
  // Nothing thrown by the builder (an exhausted heap, above all) may leave this thread.
  try {
    job->result.emplace(job->builder());
  } catch (const std::exception& e) {
    job->result.emplace(Err(std::string(e.what())));
  } catch (...) {
    job->result.emplace(Err(std::string("unknown exception")));
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_on_context_thread(ContextBuilder builder) {
  Job job{std::move(builder), std::nullopt};
  pthread_attr_t attributes;
  if (const int rc = pthread_attr_init(&attributes); rc != 0) {
    return Err(std::string(kContextThreadFailed) + ": " + os_error_text(rc));
  }
  // The pthread calls return an error number instead of setting errno. rc keeps the first failure,
  // so the attributes are destroyed once whether or not the thread started.
  int rc = pthread_attr_setstacksize(&attributes, kContextThreadStackSize);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attributes, &run_job, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return Err(std::string(kContextThreadFailed) + ": " + os_error_text(rc));
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    // The job lives on this stack: a thread that cannot be joined must not outlive it.
    std::fprintf(stderr, "kestro: could not wait for the context thread: %s\n",
                 os_error_text(joined).c_str());
    std::abort();
  }
  if (!job.result || !job.result->ok()) {
    const std::string reason = job.result ? job.result->error() : "no result";
    return Err(std::string(kContextFailed) + ": " + reason);
  }
  return std::move(*job.result).value();
}

AppContext build_context_or_exit(ContextBuilder builder) {
  auto context = build_on_context_thread(std::move(builder));
  if (!context.ok()) {
    std::string line = context.error();
    // The reason may hold line breaks, for instance from an exception's text. Each becomes a
    // space, so the failure stays on one line.
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "kestro: %s\n", line.c_str());
    std::fflush(stderr);
    std::exit(kContextFailureExitCode);
  }
  return std::move(context).value();
}

}  // namespace kestro::appconfig
