// File: function_ref.h
//
// `FunctionRef<R(Args...)>`: a non-owning reference to a callable, cheap to pass by value and
// free of allocation. The callable must outlive every call through the reference.
//
//   Error Run(FunctionRef<Error(const Context&)> next) { return next(ctx); }
//   Run([&](const Context& c) { return Handle(c); });
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace base {

template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                          std::is_invocable_r_v<R, F&, Args...>,
                                      int> = 0>
  FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace base
