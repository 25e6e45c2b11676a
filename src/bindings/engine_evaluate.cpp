// The Python boundary of TREC evaluation: `_engine.trec_evaluate`.
//
// Run and judgements arrive as dicts of dicts (pytrec_eval's shape) or as
// iterables of bytes chunks of a TREC file (the Python side opens the file,
// decompresses gzip, and reports progress).  Each chunk is copied into a
// buffer the call owns and parsed with the interpreter lock released; dict
// entries are read with the lock held.  Scoring runs with the lock released
// too, taking it back every few hundred queries to check for signals, so
// Ctrl-C stops a long evaluation.  The result is built as a new dict
// {qid: {key: value}} only once everything has succeeded.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../compute/trec_eval.h"
#include "engine_evaluate.h"

namespace zovudaveviv {
namespace {

using trec::Collection;
using trec::InputError;

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Chunks smaller than this are parsed with the lock held: releasing and
// taking it back costs more than the parse.
constexpr std::size_t kReleaseAbove = 1 << 16;

bool input_error(const std::string& source, const InputError& e) {
  std::string message = source;
  if (e.line != 0) message += ":" + std::to_string(e.line);
  message += ": " + e.message;
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  out.append(text.substr(0, 60));
  if (text.size() > 60) out += "...";
  return out + "'";
}

// The UTF-8 bytes of a str key, or false with TypeError set.
bool utf8_key(PyObject* key, const char* what, const char* source, std::string_view& out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s: %s must be str, not %.100s", source, what,
                 Py_TYPE(key)->tp_name);
    return false;
  }
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

template <typename Add>
bool read_dict(PyObject* outer, const char* source, bool run, Collection& collection, Add add) {
  // References to keys and values are held while they are converted, since
  // a conversion (__float__, __index__) may run Python code.
  PyObject* key;
  PyObject* value;
  Py_ssize_t position = 0;
  while (PyDict_Next(outer, &position, &key, &value)) {
    Ref qid_ref = Ref::borrow(key), inner_ref = Ref::borrow(value);
    std::string_view qid;
    if (!utf8_key(key, "query ids", source, qid)) return false;
    if (!PyDict_Check(value)) {
      PyErr_Format(PyExc_TypeError, "%s: the documents of query %s must be a dict, not %.100s",
                   source, quoted(qid).c_str(), Py_TYPE(value)->tp_name);
      return false;
    }
    const std::uint32_t query = collection.queries.intern(qid);
    if (run) collection.begin_run_query(query);
    PyObject* doc_key;
    PyObject* number;
    Py_ssize_t inner_position = 0;
    while (PyDict_Next(value, &inner_position, &doc_key, &number)) {
      Ref doc_ref = Ref::borrow(doc_key), number_ref = Ref::borrow(number);
      std::string_view doc;
      if (!utf8_key(doc_key, "document ids", source, doc)) return false;
      if (!add(query, qid, doc, number)) return false;
    }
  }
  return true;
}

bool read_run_dict(PyObject* run, Collection& collection) {
  return read_dict(run, "run", true, collection,
                   [&](std::uint32_t query, std::string_view qid, std::string_view doc,
                       PyObject* number) {
                     double score;
                     if (PyFloat_CheckExact(number)) {
                       score = PyFloat_AS_DOUBLE(number);
                     } else {
                       score = PyFloat_AsDouble(number);
                       if (score == -1.0 && PyErr_Occurred()) {
                         PyErr_Clear();
                         PyErr_Format(PyExc_TypeError,
                                      "run: the score of document %s for query %s must be a "
                                      "number, not %.100s",
                                      quoted(doc).c_str(), quoted(qid).c_str(),
                                      Py_TYPE(number)->tp_name);
                         return false;
                       }
                     }
                     if (!std::isfinite(score)) {
                       PyErr_Format(PyExc_ValueError,
                                    "run: the score of document %s for query %s is not finite",
                                    quoted(doc).c_str(), quoted(qid).c_str());
                       return false;
                     }
                     collection.add_run_entry(query, doc, score, 0);
                     return true;
                   });
}

bool read_qrels_dict(PyObject* qrels, Collection& collection) {
  return read_dict(
      qrels, "qrels", false, collection,
      [&](std::uint32_t query, std::string_view qid, std::string_view doc, PyObject* number) {
        // Integers only, as pytrec_eval: a bool or a float is refused, an
        // integer type of another library (numpy) is taken by __index__.
        long long relevance = 0;
        int overflow = 0;
        bool integer = !PyBool_Check(number) && !PyFloat_Check(number);
        if (integer && PyLong_Check(number)) {
          relevance = PyLong_AsLongLongAndOverflow(number, &overflow);
        } else if (integer && PyIndex_Check(number)) {
          Ref index = Ref::steal(PyNumber_Index(number));
          if (!index) return false;
          relevance = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        } else {
          integer = false;
        }
        if (relevance == -1 && PyErr_Occurred()) return false;
        if (!integer) {
          PyErr_Format(PyExc_TypeError,
                       "qrels: the relevance of document %s for query %s must be an "
                       "integer, not %.100s",
                       quoted(doc).c_str(), quoted(qid).c_str(), Py_TYPE(number)->tp_name);
          return false;
        }
        if (overflow != 0 || relevance < INT32_MIN || relevance > INT32_MAX) {
          PyErr_Format(PyExc_ValueError,
                       "qrels: the relevance of document %s for query %s is out of range",
                       quoted(doc).c_str(), quoted(qid).c_str());
          return false;
        }
        collection.add_judgement(query, doc, static_cast<std::int32_t>(relevance), 0);
        return true;
      });
}

// Native failures while the lock is released are kept here and raised once
// it is taken back.
struct Pending {
  enum Kind { kNone, kInput, kMemory, kOther } kind = kNone;
  InputError input{0, {}};
};

template <typename Work>
void capture(Pending& pending, Work work) {
  try {
    work();
  } catch (const InputError& e) {
    pending.kind = Pending::kInput;
    pending.input = e;
  } catch (const std::bad_alloc&) {
    pending.kind = Pending::kMemory;
  } catch (const std::length_error&) {
    pending.kind = Pending::kMemory;
  } catch (...) {
    pending.kind = Pending::kOther;
  }
}

bool raise(const Pending& pending, const std::string& source) {
  switch (pending.kind) {
    case Pending::kNone: return true;
    case Pending::kInput: return input_error(source, pending.input);
    case Pending::kMemory: PyErr_NoMemory(); return false;
    case Pending::kOther: break;
  }
  PyErr_SetString(PyExc_SystemError, "internal fault while reading TREC data");
  return false;
}

bool read_chunks(PyObject* chunks, const std::string& source, bool run, Collection& collection) {
  Ref iterator = Ref::steal(PyObject_GetIter(chunks));
  if (!iterator) return false;
  trec::RunParser run_parser(collection);
  trec::QrelsParser qrels_parser(collection);
  trec::LineParser& parser =
      run ? static_cast<trec::LineParser&>(run_parser) : static_cast<trec::LineParser&>(qrels_parser);
  std::string buffer;
  Pending pending;
  while (Ref chunk = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyBytes_Check(chunk.get())) {
      PyErr_Format(PyExc_TypeError, "%s: chunks must be bytes, not %.100s", source.c_str(),
                   Py_TYPE(chunk.get())->tp_name);
      return false;
    }
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.get()));
    const char* data = PyBytes_AS_STRING(chunk.get());
    if (size < kReleaseAbove) {
      capture(pending, [&] { parser.feed(std::string_view(data, size)); });
    } else {
      capture(pending, [&] { buffer.assign(data, size); });
      if (pending.kind == Pending::kNone) {
        Py_BEGIN_ALLOW_THREADS
        capture(pending, [&] { parser.feed(buffer); });
        Py_END_ALLOW_THREADS
      }
    }
    if (!raise(pending, source)) return false;
    if (PyErr_CheckSignals() < 0) return false;
  }
  if (PyErr_Occurred()) return false;
  capture(pending, [&] { parser.finish(); });
  if (!raise(pending, source)) return false;
  if (parser.records() == 0) {
    PyErr_Format(PyExc_ValueError, "%s: empty file, no %s", source.c_str(),
                 run ? "run lines" : "judgements");
    return false;
  }
  return true;
}

bool read_source(PyObject* source, const std::string& name, bool run, Collection& collection) {
  if (PyDict_Check(source))
    return run ? read_run_dict(source, collection) : read_qrels_dict(source, collection);
  return read_chunks(source, name, run, collection);
}

bool read_measures(PyObject* measures, PyObject* keys, std::vector<trec::Measure>& out) {
  if (!PyList_Check(measures) || !PyList_Check(keys) ||
      PyList_GET_SIZE(measures) != PyList_GET_SIZE(keys)) {
    PyErr_SetString(PyExc_TypeError, "measures and keys must be lists of the same length");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(measures); ++i) {
    PyObject* item = PyList_GET_ITEM(measures, i);
    PyObject* key = PyList_GET_ITEM(keys, i);
    unsigned long kind = 0;
    unsigned long long cutoff = 0;
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "a measure is a (kind, cutoff) tuple with a str key");
      return false;
    }
    kind = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(item, 0));
    if (kind == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    cutoff = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(item, 1));
    if (cutoff == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (kind > static_cast<unsigned long>(trec::MeasureKind::kNdcgCut)) {
      PyErr_Format(PyExc_ValueError, "unknown measure kind %lu", kind);
      return false;
    }
    out.push_back({static_cast<trec::MeasureKind>(kind), cutoff});
  }
  return true;
}

struct ProgressContext {
  PyThreadState* released;
  bool interrupted;
};

bool check_signals(void* context) {
  auto* state = static_cast<ProgressContext*>(context);
  PyEval_RestoreThread(state->released);
  const bool ok = PyErr_CheckSignals() == 0;
  state->released = PyEval_SaveThread();
  if (!ok) state->interrupted = true;
  return ok;
}

PyObject* build_result(const Collection& collection, const trec::Evaluation& evaluation,
                       PyObject* keys) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  const auto width = static_cast<std::size_t>(PyList_GET_SIZE(keys));
  for (std::size_t row = 0; row < evaluation.queries.size(); ++row) {
    const std::string_view qid = collection.queries.view(evaluation.queries[row]);
    Ref name = Ref::steal(
        PyUnicode_DecodeUTF8(qid.data(), static_cast<Py_ssize_t>(qid.size()), "strict"));
    Ref values = Ref::steal(PyDict_New());
    if (!name || !values) return nullptr;
    for (std::size_t m = 0; m < width; ++m) {
      Ref value = Ref::steal(PyFloat_FromDouble(evaluation.values[row * width + m]));
      if (!value || PyDict_SetItem(values.get(), PyList_GET_ITEM(keys, static_cast<Py_ssize_t>(m)),
                                   value.get()) < 0)
        return nullptr;
    }
    if (PyDict_SetItem(result.get(), name.get(), values.get()) < 0) return nullptr;
  }
  return result.release();
}

PyObject* trec_evaluate_impl(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 8) {
    PyErr_SetString(PyExc_TypeError,
                    "trec_evaluate(run, qrels, measures, keys, relevance_level, complete, "
                    "run_name, qrels_name) takes 8 arguments");
    return nullptr;
  }
  PyObject* run = args[0];
  PyObject* qrels = args[1];
  std::vector<trec::Measure> measures;
  if (!read_measures(args[2], args[3], measures)) return nullptr;
  const long long level = PyLong_AsLongLong(args[4]);
  if (level == -1 && PyErr_Occurred()) return nullptr;
  const int complete = PyObject_IsTrue(args[5]);
  if (complete < 0) return nullptr;
  std::string_view run_name, qrels_name;
  if (!utf8_key(args[6], "run_name", "trec_evaluate", run_name) ||
      !utf8_key(args[7], "qrels_name", "trec_evaluate", qrels_name))
    return nullptr;

  Collection collection;
  if (!read_source(qrels, std::string(qrels_name), false, collection) ||
      !read_source(run, std::string(run_name), true, collection))
    return nullptr;

  trec::Evaluation evaluation;
  Pending pending;
  ProgressContext progress{nullptr, false};
  bool stopped = false;
  progress.released = PyEval_SaveThread();
  capture(pending, [&] {
    evaluation = trec::evaluate(collection, measures, level, complete != 0,
                                std::thread::hardware_concurrency(), &check_signals, &progress,
                                stopped);
  });
  PyEval_RestoreThread(progress.released);
  if (progress.interrupted) return nullptr;  // the signal handler's exception is set
  if (!raise(pending, std::string(run_name))) return nullptr;
  return build_result(collection, evaluation, args[3]);
}

}  // namespace

PyObject* engine_trec_evaluate(PyObject* const* args, Py_ssize_t nargs) {
  try {
    return trec_evaluate_impl(args, nargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const InputError& e) {
    input_error("input", e);
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal fault in trec_evaluate");
    return nullptr;
  }
}

}  // namespace zovudaveviv
