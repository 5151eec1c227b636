#pragma once

#include <typeinfo>
#include <utility>

#include "simulator/stochastic_module.h"
#include "pybind.h"

namespace kavrel::bindings {

namespace py = pybind11;

// An instance made by StochasticModule.__new__ alone has no simulator, and
// pybind11 hands binding code raw, unconstructed storage for it. Only
// constructed simulators are entered in pybind11's instance registry, so the
// registry tells the two apart without reading that storage.
template <typename Simulator>
Simulator& Constructed(Simulator& self) {
  static const py::detail::type_info* const type =
      py::detail::get_type_info(typeid(StochasticModule));
  if (!py::detail::get_object_handle(&self, type)) {
    throw py::type_error(
        "StochasticModule object is not initialised: StochasticModule.__init__ was never called");
  }
  return self;
}

template <typename Simulator, typename Result, typename... Args>
struct Entry {
  // Runs the operation with the interpreter lock held.
  template <auto operation>
  static Result CallHeld(Simulator& self, Args... args) {
    return (Constructed(self).*operation)(std::forward<Args>(args)...);
  }

  // Runs the operation with the interpreter lock released: it touches only
  // native members and returns a native copy, which pybind11 converts once the
  // lock is back (the scope ends before the result is converted).
  template <auto operation>
  static Result CallReleased(Simulator& self, Args... args) {
    Simulator& simulator = Constructed(self);
    const py::gil_scoped_release release;
    return (simulator.*operation)(std::forward<Args>(args)...);
  }
};

template <typename Operation>
struct EntryOf;
template <typename Result, typename... Args>
struct EntryOf<Result (StochasticModule::*)(Args...)> {
  using type = Entry<StochasticModule, Result, Args...>;
};
template <typename Result, typename... Args>
struct EntryOf<Result (StochasticModule::*)(Args...) const> {
  using type = Entry<const StochasticModule, Result, Args...>;
};

// Function bound for Python: the simulator operation, refused on an instance
// without a simulator, with the lock held (Held) or released (Released).
template <auto operation>
inline constexpr auto Held = &EntryOf<decltype(operation)>::type::template CallHeld<operation>;
template <auto operation>
inline constexpr auto Released = &EntryOf<decltype(operation)>::type::template CallReleased<operation>;

}  // namespace kavrel::bindings
