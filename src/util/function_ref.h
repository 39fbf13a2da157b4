// FunctionRef<R(Args...)>: a non-owning reference to something callable, for visitors
// that a streaming read calls once per row.
//
// It holds two pointers and never allocates, so a read that hands hundreds of thousands
// of rows to a visitor costs one indirect call per row and nothing more; std::function
// could allocate and owns a copy of its target.
//
// Invariant: the referenced callable outlives the FunctionRef. Pass a FunctionRef only
// as a parameter (a lambda written at the call site lives until the call returns);
// never store one.
// Threading: as the referenced callable.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace korvane {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& callable)  // NOLINT: implicit, as a lambda argument
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace korvane
