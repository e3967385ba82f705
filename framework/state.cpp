/*
 * Stores type-erased shared pointers keyed by type, with a separate list that remembers the order
 * of registration. The header's templates supply the type and cast the pointer back, so the cast
 * is right only because both sides use the same T.
 */
#include "framework/state.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestro::framework {
namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates with malloc, and free accepts the null it returns on failure.
  std::free(demangled);
  return out;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "kestro: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void StateRegistry::add(const std::type_info& type, std::shared_ptr<void> value) {
  ThreadLock lock(mu_);
  const bool inserted = states_.emplace(std::type_index(type), std::move(value)).second;
  if (inserted) order_.emplace_back(type);
  // The message is built and the process stopped without holding the lock.
  lock.unlock();
  if (!inserted) fatal("state of type " + type_name(type) + " is already managed");
}

std::vector<std::type_index> StateRegistry::types() const {
  ThreadLock lock(mu_);
  return order_;
}

std::shared_ptr<void> StateRegistry::lookup(const std::type_info& type) const {
  ThreadLock lock(mu_);
  const auto it = states_.find(std::type_index(type));
  // The header's find keeps only the raw pointer from this copy; it stays valid because the
  // registry holds its own reference and has no removal.
  return it == states_.end() ? nullptr : it->second;
}

void StateRegistry::missing(const std::type_info& type) {
  fatal("state of type " + type_name(type) + " is not managed");
}

}  // namespace kestro::framework
