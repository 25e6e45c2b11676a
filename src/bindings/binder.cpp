// The binder; see binder.h.
//
// Owns: the messages of a call that does not match a function's parameters.
// May not touch: conversions and results.
#include "binder.h"

#include <string>
#include <string_view>
#include <vector>

namespace zovudaveviv::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        text += " and ";
      } else {
        text += (i + 1 == names.size()) ? ", and " : ", ";
      }
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

PyObject* g_name = nullptr;

}  // namespace

bool bind_slots(const char* function, const char* const* parameters, std::size_t n,
                std::size_t required, const CallArgs& call, PyObject** slots) {
  const Py_ssize_t positional = call.nargs;
  if (positional > static_cast<Py_ssize_t>(n)) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                 function, n, positional);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    slots[i] = i < static_cast<std::size_t>(positional) ? call.args[i] : nullptr;
  }
  if (call.kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(call.kwnames, k);
      std::size_t match = n;
      Py_ssize_t size = 0;
      const char* utf8 =
          PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size) : nullptr;
      if (utf8 == nullptr) {
        if (PyErr_Occurred()) discard_error();
      } else {
        const std::string_view name(utf8, static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < n; ++i) {
          if (name == parameters[i]) {
            match = i;
            break;
          }
        }
      }
      if (match == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function,
                     keyword);
        return false;
      }
      if (slots[match] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     parameters[match]);
        return false;
      }
      slots[match] = call.args[positional + k];
    }
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required; ++i) {
    if (slots[i] == nullptr) missing.push_back(parameters[i]);
  }
  if (!missing.empty()) {
    const std::string list = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function,
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

void prefix_argument_error(const char* parameter) {
  Fetched e = fetch_error();
  if (e.type != PyExc_TypeError) {
    PyErr_Restore(e.type, e.value, e.traceback);
    return;
  }
  Owned type = Owned::steal(e.type);
  Owned value = Owned::steal(e.value);
  Owned traceback = Owned::steal(e.traceback);
  Owned text = Owned::steal(PyObject_Str(value.get()));
  if (!text) {
    PyErr_WriteUnraisable(value.get());
    PyObject* key = interned(&g_name, "__name__");
    Owned name = Owned::steal(key ? PyObject_GetAttr(type.get(), key) : nullptr);
    if (name && PyUnicode_Check(name.get())) {
      text = Owned::steal(PyUnicode_FromFormat("<unprintable %U object>", name.get()));
    } else {
      PyErr_Clear();
      text = Owned::steal(PyUnicode_FromString("<unprintable object>"));
    }
    if (!text) return;
  }
  Owned message = Owned::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  Owned replacement = Owned::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  // The new error stands where the original stood: its explicit cause, the
  // error it was raised while handling and whether that is shown, and the
  // traceback down to the hook that raised it.
  if (PyObject* cause = PyException_GetCause(value.get())) {
    PyException_SetCause(replacement.get(), cause);
  }
  if (PyObject* context = PyException_GetContext(value.get())) {
    PyException_SetContext(replacement.get(), context);
  }
  reinterpret_cast<PyBaseExceptionObject*>(replacement.get())->suppress_context =
      reinterpret_cast<PyBaseExceptionObject*>(value.get())->suppress_context;
  if (traceback && PyException_SetTraceback(replacement.get(), traceback.get()) < 0) return;
  Py_INCREF(PyExc_TypeError);
  PyErr_Restore(PyExc_TypeError, replacement.release(), traceback.release());
}

}  // namespace zovudaveviv::py
