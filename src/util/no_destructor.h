// NoDestructor<T>: a process-lifetime object whose destructor never runs.
//
// For the few process-wide objects (the log sink slot) that threads may still touch
// while static destructors run at exit; destroying them then would be a use after
// free in a thread that outlives main().
#pragma once

#include <new>
#include <utility>

namespace korvane {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves T alive

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace korvane
