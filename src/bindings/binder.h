// The binder: positional and keyword arguments matched to parameter names.
//
// Owns: `ArgumentSpec` (one static table per function: its name and its
// parameters, all required and positional-or-keyword), the binding of a
// vectorcall's arguments to one slot per parameter, and naming the argument
// in a conversion's TypeError.  May not touch: what a value converts to
// (conversions.h decides) or what a function returns.
#pragma once

#include "references.h"

#include <array>
#include <cstddef>

#include "conversions.h"
#include "errors.h"

namespace zovudaveviv::py {

template <std::size_t N>
struct ArgumentSpec {
  const char* function;
  std::array<const char*, N> parameters;
  // The first `required` parameters must be given; later ones may be left
  // out (their slots stay empty: see Arguments::given).
  std::size_t required = N;
};

struct CallArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

// Fills one borrowed slot per parameter from positional and keyword
// arguments; every parameter is required and positional-or-keyword.
bool bind_slots(const char* function, const char* const* parameters, std::size_t n,
                const CallArgs& call, PyObject** slots);
// The same, where only the first `required` parameters must be given.
bool bind_slots(const char* function, const char* const* parameters, std::size_t n,
                std::size_t required, const CallArgs& call, PyObject** slots);

// A conversion failed.  An error of exactly TypeError is replaced by one that
// names the argument; every other error passes unchanged.
void prefix_argument_error(const char* parameter);

template <std::size_t N>
class Arguments {
 public:
  explicit Arguments(const ArgumentSpec<N>& spec) : spec_(spec) {}

  bool bind(const CallArgs& call) {
    return bind_slots(spec_.function, spec_.parameters.data(), N, spec_.required, call,
                      slots_.data());
  }

  // Whether argument i was given (always, for a required parameter), and
  // given as something other than None.
  bool given(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }
  PyObject* slot(std::size_t i) const { return slots_[i]; }

  // Converts argument i; a TypeError is prefixed with the parameter's name.
  // The `convert` overload is found among those declared before this header
  // (conversions.h) or by argument-dependent lookup.
  template <typename T>
  bool get(std::size_t i, T* out) const {
    if (convert(slots_[i], out)) return true;
    prefix_argument_error(spec_.parameters[i]);
    return false;
  }

 private:
  const ArgumentSpec<N>& spec_;
  std::array<PyObject*, N> slots_{};
};

}  // namespace zovudaveviv::py
