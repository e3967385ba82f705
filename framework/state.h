// State objects: long-lived values registered once with the application and looked up by type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/core/thread_mutex.h"

namespace kestro::framework {

class StateRegistry {
 public:
  // Registers `value` under its type. Registering a type twice is a programming error: the process
  // stops with a message naming the type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    add(typeid(T), std::shared_ptr<void>(std::move(value)));
  }

  // The value registered for T, or nullptr.
  template <class T>
  T* find() const {
    return static_cast<T*>(lookup(typeid(T)).get());
  }

  // The registered types, in the order they were registered.
  std::vector<std::type_index> types() const;

  // The value registered for T; the process stops when there is none.
  template <class T>
  T& get() const {
    T* value = find<T>();
    if (!value) missing(typeid(T));
    return *value;
  }

 private:
  void add(const std::type_info& type, std::shared_ptr<void> value);
  std::shared_ptr<void> lookup(const std::type_info& type) const;
  [[noreturn]] static void missing(const std::type_info& type);

  mutable ThreadMutex mu_;  // guards states_ and order_
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_ KESTRO_GUARDED_BY(mu_);
  std::vector<std::type_index> order_ KESTRO_GUARDED_BY(mu_);
};

}  // namespace kestro::framework
