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
// arguments (every parameter positional-or-keyword); the first `required`
// must be given, and the slots of later ones left out stay empty.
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
  const char* parameter(std::size_t i) const { return spec_.parameters[i]; }

  // Converts argument i; a TypeError is prefixed with the parameter's name.
  // The `convert` overload is found among those declared before this header
  // (conversions.h) or by argument-dependent lookup.
  //
  // A batch may borrow the caller's array (see read_buffer in buffers.h)
  // only when it is the last of the N arguments converted: converting any
  // later one may run Python code, such as a hook that changes or frees
  // that array.  A batch converted earlier is copied, holding the values it
  // had when it was converted.  (A body that releases the interpreter lock
  // must own its data anyway.)
  template <typename T>
  bool get(std::size_t i, T* out) const {
    return get(i, out, converted_ + 1 == N ? Borrow::kAllowed : Borrow::kNever);
  }

  // The same, with the body deciding whether a batch may borrow: it may when
  // no Python code can run between this conversion and the batch's last use
  // (no argument converted after it, no callback called before it is read).
  //
  // A batch that must be converted may be so on up to `threads` workers
  // (an engine call that will run on them anyway).
  template <typename T>
  bool get(std::size_t i, T* out, Borrow borrow, std::size_t threads = 1) const {
    ++converted_;
    if (convert_slot(slots_[i], out, borrow, threads)) return true;
    prefix_argument_error(spec_.parameters[i]);
    return false;
  }

  // The same for a batch whose rows, converted item by item, advance
  // `progress`; an error its callback raises passes unchanged.
  template <typename T>
  bool get(std::size_t i, Ragged<T>* out, Borrow borrow, std::size_t threads,
           ProgressSteps* progress) const {
    ++converted_;
    if (convert(slots_[i], out, borrow, threads, progress)) return true;
    if (!progress->raised()) prefix_argument_error(spec_.parameters[i]);
    return false;
  }

 private:
  template <typename T>
  static bool convert_slot(PyObject* object, Ragged<T>* out, Borrow borrow, std::size_t threads) {
    return convert(object, out, borrow, threads);
  }
  template <typename T>
  static bool convert_slot(PyObject* object, T* out, Borrow, std::size_t) {
    return convert(object, out);
  }

  const ArgumentSpec<N>& spec_;
  std::array<PyObject*, N> slots_{};
  mutable std::size_t converted_ = 0;  // conversions so far
};

}  // namespace zovudaveviv::py
