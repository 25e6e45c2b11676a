// Internal faults: a violated invariant in native code.
//
// A computation that meets a state it cannot continue from calls fault().
// That writes a diagnostic (message and source location) to standard error
// and throws Fault, which travels to the call boundary of the Python entry
// point, where it becomes the module's PanicException.  Computations have no
// other way of failing; they never see a Python object.
#pragma once

#include <cstdio>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace zovudaveviv {

struct Fault {
  std::string message;
};

[[noreturn]] inline void fault(std::string message,
                               std::source_location where = std::source_location::current()) {
  // Only the file name is shown, not where the sources were built.
  std::string_view file = where.file_name();
  const std::size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::fprintf(stderr, "zovudaveviv: internal fault at %.*s:%u: %s\n",
               static_cast<int>(file.size()), file.data(), static_cast<unsigned>(where.line()),
               message.c_str());
  std::fflush(stderr);
  throw Fault{std::move(message)};
}

// The one way native code catches everything: called first in a catch (...)
// handler, returns the exception being handled, for the handler to keep
// and rethrow (std::rethrow_exception) where that is safe.  The forced
// unwind that ends a thread (abi::__forced_unwind, from pthread_exit: the
// interpreter ends a daemon thread that way when it wants the lock back
// after finalisation began) is no C++ exception -- std::current_exception()
// is empty for it -- and must never be stopped: it is rethrown at once.
inline std::exception_ptr caught_exception() {
  std::exception_ptr caught = std::current_exception();
  if (!caught) throw;
  return caught;
}

}  // namespace zovudaveviv
