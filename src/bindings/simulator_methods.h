#pragma once

#include <typeinfo>
#include <utility>

#include "pybind.h"
#include "simulator/stochastic_module.h"

namespace kavrel::bindings {

namespace py = pybind11;

// An instance made by StochasticModule.__new__ alone has no simulator, and
// pybind11 hands binding code raw, unconstructed storage for it. Only
// constructed simulators are entered in pybind11's instance registry, so the
// registry tells the two apart without reading that storage.
inline void RequireConstructed(const StochasticModule& self) {
  static const py::detail::type_info* const type =
      py::detail::get_type_info(typeid(StochasticModule));
  if (!py::detail::get_object_handle(&self, type)) {
    throw py::type_error(
        "StochasticModule object is not initialised: StochasticModule.__init__ was never called");
  }
}

template <typename Simulator, typename Result, typename... Args>
struct Entry {
  template <auto operation>
  static Result CallHeld(Simulator& self, Args... args) {
    RequireConstructed(self);
    return (self.*operation)(std::forward<Args>(args)...);
  }

  // The operation touches only native members and returns a native copy, so
  // other Python threads may run meanwhile; the scope ends, and the lock is
  // back, before pybind11 converts the result.
  template <auto operation>
  static Result CallReleased(Simulator& self, Args... args) {
    RequireConstructed(self);
    const py::gil_scoped_release release;
    return (self.*operation)(std::forward<Args>(args)...);
  }
};

template <typename Operation>
struct EntryOf;
template <typename Result, typename... Args>
struct EntryOf<Result (StochasticModule::*)(Args...)> {
  using Type = Entry<StochasticModule, Result, Args...>;
};
template <typename Result, typename... Args>
struct EntryOf<Result (StochasticModule::*)(Args...) const> {
  using Type = Entry<const StochasticModule, Result, Args...>;
};

// The function to bind for a simulator operation: refused on an instance
// without a simulator, run with the interpreter lock held (Held) or released
// (Released). Named like the functions they stand for.
template <auto operation>
// NOLINTNEXTLINE(readability-identifier-naming)
inline constexpr auto Held = &EntryOf<decltype(operation)>::Type::template CallHeld<operation>;
template <auto operation>
// NOLINTNEXTLINE(readability-identifier-naming)
inline constexpr auto Released =
    &EntryOf<decltype(operation)>::Type::template CallReleased<operation>;

}  // namespace kavrel::bindings
