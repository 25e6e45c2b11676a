// Entry points of _engine: evaluation of TREC runs (`trec_evaluate`),
// judgements parsed once for many runs (`trec_judgements`) and the measures
// it knows (`trec_measures`).
//
// Owns: reading a run and its judgements from Python into a
// trec::Collection, and the evaluation's result dict.  Run and judgements
// arrive as dicts of dicts (pytrec_eval's shape), read with the lock held, or
// as iterables of bytes chunks of a TREC file (the Python side opens the
// file, decompresses gzip and reports progress): the chunks are copied into
// a batch the call owns, parsed on all cores with the interpreter lock
// released.
// Scoring runs on all cores with the lock released, the calling thread
// taking it back between batches of queries to check for signals, so Ctrl-C
// stops a long evaluation.  The result dict is built only once everything
// has succeeded, and only once the run's memory is freed.  May not touch: the computations
// (compute/trec_eval) and the shared boundary code.
#include "engine_module.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binder.h"
#include "compute/row_ranges.h"
#include "compute/thresholds.h"
#include "compute/trec_eval.h"
#include "compute/trec_prefs.h"
#include "errors.h"
#include "lock.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

using trec::Collection;
using trec::InputError;

bool input_error(const std::string& source, const InputError& e) {
  if (e.line != 0) {
    PyErr_Format(PyExc_ValueError, "%s:%llu: %s", source.c_str(),
                 static_cast<unsigned long long>(e.line), e.message.c_str());
  } else {
    PyErr_Format(PyExc_ValueError, "%s: %s", source.c_str(), e.message.c_str());
  }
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
  std::size_t seen = 0;
  while (PyDict_Next(outer, &position, &key, &value)) {
    // A large dict takes a while: let Ctrl-C through now and then.
    if ((++seen & 255) == 0 && PyErr_CheckSignals() < 0) return false;
    Owned qid_ref = Owned::ref(key), inner_ref = Owned::ref(value);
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
      Owned doc_ref = Owned::ref(doc_key), number_ref = Owned::ref(number);
      std::string_view doc;
      if (!utf8_key(doc_key, "document ids", source, doc)) return false;
      if (!add(query, qid, doc, number)) return false;
    }
  }
  return true;
}

bool read_run_dict(PyObject* run, Collection& collection) {
  return read_dict(
      run, "run", true, collection,
      [&](std::uint32_t query, std::string_view qid, std::string_view doc, PyObject* number) {
        double score;
        if (PyFloat_CheckExact(number)) {
          score = PyFloat_AS_DOUBLE(number);
        } else {
          score = PyFloat_AsDouble(number);
          if (score == -1.0 && PyErr_Occurred()) {
            // Only "not a number" is reworded; an error of the
            // object's own __float__ passes unchanged.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "run: the score of document %s for query %s must be a "
                         "number, not %.100s",
                         quoted(doc).c_str(), quoted(qid).c_str(), Py_TYPE(number)->tp_name);
            return false;
          }
        }
        if (!std::isfinite(score)) {
          PyErr_Format(PyExc_ValueError, "run: the score of document %s for query %s is not finite",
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
          Owned index = Owned::steal(PyNumber_Index(number));
          if (!index) {
            // As the binder names a failed conversion: the argument's name.
            prefix_argument_error("qrels");
            return false;
          }
          relevance = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        } else {
          integer = false;
        }
        if (relevance == -1 && PyErr_Occurred()) return false;
        if (!integer) {
          // A float here is most likely a run's score: say the order.
          PyErr_Format(
              PyExc_TypeError,
              "qrels: the relevance of document %s for query %s must be an "
              "integer, not %.100s%s",
              quoted(doc).c_str(), quoted(qid).c_str(), Py_TYPE(number)->tp_name,
              PyFloat_Check(number) ? " (a run given as qrels? the order is qrels, run)" : "");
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

// The parser of a run, or of judgements in `format`.
std::unique_ptr<trec::LineParser> make_parser(bool run, std::uint8_t format, Collection& collection,
                                              trec::TextReader::MakeParser& make) {
  using trec::TextReader;
  if (run) {
    make = &TextReader::make_parser<trec::RunParser>;
  } else if (format == trec::kQrelsJgFormat) {
    make = &TextReader::make_parser<trec::GroupQrelsParser>;
  } else if (format == trec::kPrefsFormat) {
    make = &TextReader::make_parser<trec::PrefsParser>;
  } else {
    make = &TextReader::make_parser<trec::QrelsParser>;
  }
  return make(collection);
}

bool read_chunks(PyObject* chunks, const std::string& source, bool run, std::uint8_t format,
                 Collection& collection) {
  Owned iterator = Owned::steal(PyObject_GetIter(chunks));
  if (!iterator) {
    prefix_argument_error(run ? "run" : "qrels");
    return false;
  }
  trec::TextReader::MakeParser make = nullptr;
  const std::unique_ptr<trec::LineParser> owned = make_parser(run, format, collection, make);
  trec::LineParser& parser = *owned;
  trec::TextReader reader(parser, make, static_cast<unsigned>(available_threads()));
  try {
    while (Owned chunk = Owned::steal(PyIter_Next(iterator.get()))) {
      if (!PyBytes_Check(chunk.get())) {
        PyErr_Format(PyExc_TypeError, "%s: chunks must be bytes, not %.100s", source.c_str(),
                     Py_TYPE(chunk.get())->tp_name);
        return false;
      }
      // Copied into the call's own batch, which is parsed with the lock
      // released once large enough.
      reader.add(std::string_view(PyBytes_AS_STRING(chunk.get()),
                                  static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.get()))));
      if (reader.ready()) without_lock([&](LockReleased&) { reader.parse(); });
      if (PyErr_CheckSignals() < 0) return false;
    }
    if (PyErr_Occurred()) return false;
    without_lock(reader.gathered() >= kReleaseLockAbove, [&](LockReleased&) { reader.finish(); });
  } catch (const InputError& e) {
    return input_error(source, e);
  }
  if (parser.records() == 0) {
    PyErr_Format(PyExc_ValueError, "%s: empty file, no %s", source.c_str(),
                 run ? "run lines" : "judgements");
    return false;
  }
  return true;
}

// Judgements parsed once for many runs (zovudaveviv.Evaluator): a capsule
// owning a Collection that holds judgements alone.  It is only ever read,
// so calls on many threads may share it.
constexpr const char* kJudgementsCapsule = "zovudaveviv.trec_judgements";

void free_judgements(PyObject* capsule) {
  delete static_cast<Collection*>(PyCapsule_GetPointer(capsule, kJudgementsCapsule));
}

bool read_source(PyObject* source, const std::string& name, bool run, std::uint8_t format,
                 Collection& collection) {
  if (!run && PyCapsule_CheckExact(source)) {
    const auto* judged =
        static_cast<const Collection*>(PyCapsule_GetPointer(source, kJudgementsCapsule));
    if (judged == nullptr) return false;
    collection.copy_judgements(*judged);
    return true;
  }
  if (!PyDict_Check(source)) return read_chunks(source, name, run, format, collection);
  if (!run && (format == trec::kQrelsJgFormat || format == trec::kPrefsFormat)) {
    // A dict has no place for the judgement groups.
    PyErr_Format(PyExc_TypeError, "qrels: rel_info format '%s' is read from files only",
                 trec::format_name(format));
    return false;
  }
  try {
    return run ? read_run_dict(source, collection) : read_qrels_dict(source, collection);
  } catch (const InputError& e) {
    return input_error(name, e);
  }
}

// Measures arrive by name (the measure table's), so that no number on the
// Python side stands for a kind: (name, cutoff) or (name, cutoff, params),
// params a sequence of numbers (a level, coefficients or gain pairs).
bool read_measures(PyObject* measures, PyObject* keys, std::uint8_t format,
                   std::vector<trec::Measure>& out) {
  if (!PyList_Check(measures) || !PyList_Check(keys) ||
      PyList_GET_SIZE(measures) != PyList_GET_SIZE(keys)) {
    PyErr_SetString(PyExc_TypeError, "measures and keys must be lists of the same length");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(measures); ++i) {
    PyObject* item = PyList_GET_ITEM(measures, i);
    PyObject* key = PyList_GET_ITEM(keys, i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) < 2 || PyTuple_GET_SIZE(item) > 3 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) || !PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "a measure is a (name, cutoff) tuple with a str key");
      return false;
    }
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(item, 0), &size);
    if (name == nullptr) return false;
    const unsigned long long cutoff = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(item, 1));
    if (cutoff == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      prefix_argument_error("measures");
      return false;
    }
    const trec::MeasureInfo* info =
        trec::find_measure(std::string_view(name, static_cast<std::size_t>(size)));
    if (info == nullptr) {
      PyErr_Format(PyExc_ValueError, "unknown measure %R", PyTuple_GET_ITEM(item, 0));
      return false;
    }
    if ((info->formats & format) == 0) {
      // As trec_eval, which cannot calculate it from these judgements.
      PyErr_Format(PyExc_ValueError, "measure '%s' cannot be computed from rel_info format '%s'",
                   info->name, trec::format_name(format));
      return false;
    }
    trec::Measure measure{info->kind, cutoff, {}};
    if (PyTuple_GET_SIZE(item) == 3) {
      Owned sequence = Owned::steal(
          PySequence_Fast(PyTuple_GET_ITEM(item, 2), "a measure's parameters are a sequence"));
      if (!sequence) {
        prefix_argument_error("measures");
        return false;
      }
      const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
      for (Py_ssize_t p = 0; p < count; ++p) {
        const double value = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(sequence.get(), p));
        if (value == -1.0 && PyErr_Occurred()) {
          prefix_argument_error("measures");
          return false;
        }
        measure.params.push_back(value);
      }
    } else if (info->params != trec::Params::kCutoffs && info->params != trec::Params::kGains) {
      measure.params.assign(info->defaults.begin(), info->defaults.end());
    }
    const std::string unfit = trec::unfit_parameters(*info, measure);
    if (!unfit.empty()) {
      PyErr_SetString(PyExc_ValueError, unfit.c_str());
      return false;
    }
    out.push_back(std::move(measure));
  }
  return true;
}

bool check_signals(void* context) { return static_cast<LockReleased*>(context)->check_signals(); }

Owned query_name(const Collection& collection, std::uint32_t query) {
  // Query ids are UTF-8: checked when read from a file, encoded from str
  // when read from a dict.
  const std::string_view qid = collection.queries.view(query);
  return checked(PyUnicode_DecodeUTF8(qid.data(), static_cast<Py_ssize_t>(qid.size()), "strict"));
}

Owned query_list(const Collection& collection, const std::vector<std::uint32_t>& queries) {
  ListBuilder list(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) list.set(i, query_name(collection, queries[i]));
  return list.finish();
}

// {qid: {key: value}} of the evaluated queries, `names` their ids; a
// string-valued measure's value is a str.  Each
// block of values is freed once its rows are dicts, and equal values share
// one float, so that the result is about the only memory held.  A query's
// dict is a copy of one holding every key, whose table is copied at its
// final size: grown key by key, each dict would leave the tables it
// outgrew as holes in the heap, as much memory again as the dicts.
constexpr std::size_t kRowsBetweenReturns = 64 * trec::Evaluation::kRowsPerBlock;

Owned build_result(PyObject* names, trec::Evaluation& evaluation,
                   const std::vector<trec::Measure>& measures, PyObject* keys) {
  Owned results = checked(PyDict_New());
  const auto width = static_cast<std::size_t>(PyList_GET_SIZE(keys));
  const std::size_t rows = evaluation.queries.size();
  Owned every_key = checked(PyDict_New());
  for (std::size_t m = 0; m < width; ++m) {
    if (PyDict_SetItem(every_key.get(), PyList_GET_ITEM(keys, static_cast<Py_ssize_t>(m)),
                       Py_None) < 0)
      return Owned();
  }
  const std::size_t text_width = rows == 0 ? 0 : evaluation.texts.size() / rows;
  FloatObjects floats(rows * width);
  for (std::size_t row = 0; row < rows; ++row) {
    const double* from = evaluation.row(row, width);
    Owned values = checked(PyDict_Copy(every_key.get()));
    std::size_t text = row * text_width;
    for (std::size_t m = 0; m < width; ++m) {
      Owned value;
      if (measures[m].kind == trec::MeasureKind::kRelstring) {
        // Relevance characters are ASCII.
        const std::string& chars = evaluation.texts[text++];
        value = checked(
            PyUnicode_FromStringAndSize(chars.data(), static_cast<Py_ssize_t>(chars.size())));
      } else {
        value = floats.get(from[m]);
      }
      if (!value) return Owned();
      if (PyDict_SetItem(values.get(), PyList_GET_ITEM(keys, static_cast<Py_ssize_t>(m)),
                         value.get()) < 0)
        return Owned();
    }
    if (PyDict_SetItem(results.get(), PyList_GET_ITEM(names, static_cast<Py_ssize_t>(row)),
                       values.get()) < 0)
      return Owned();
    if ((row + 1) % trec::Evaluation::kRowsPerBlock == 0 || row + 1 == rows)
      evaluation.value_blocks[row / trec::Evaluation::kRowsPerBlock].reset();
    // Freed blocks amid the heap stay resident until reused, and the
    // allocator may place the dicts elsewhere: handed back now and then.
    if ((row + 1) % kRowsBetweenReturns == 0) trec::return_free_memory();
  }
  return results;
}

// The rel_info format named by an optional str argument (default qrels),
// or 0 with the error set.
std::uint8_t read_format(PyObject* name) {
  if (name == nullptr || name == Py_None) return trec::kQrelsFormat;
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "must be str, not %.100s", Py_TYPE(name)->tp_name);
    prefix_argument_error("qrels_format");
    return 0;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    prefix_argument_error("qrels_format");
    return 0;
  }
  const std::uint8_t format =
      trec::find_format(std::string_view(text, static_cast<std::size_t>(size)));
  if (format == 0) {
    std::string known;
    for (unsigned bit = 1; bit <= trec::kEveryFormat; bit <<= 1)
      known += std::string(known.empty() ? "" : ", ") +
               trec::format_name(static_cast<std::uint8_t>(bit));
    PyErr_Format(PyExc_ValueError, "argument 'qrels_format': unknown rel_info format %R; known: %s",
                 name, known.c_str());
  }
  return format;
}

// An argument taken as it is, borrowed for the call.
struct Borrowed {
  PyObject* object = nullptr;
};

bool convert(PyObject* object, Borrowed* out) {
  out->object = object;
  return true;
}

constexpr ArgumentSpec<12> kTrecEvaluate{
    "trec_evaluate",
    {"run", "qrels", "measures", "keys", "relevance_level", "complete", "run_name", "qrels_name",
     "binary32", "max_documents", "judged_only", "qrels_format"},
    8};

PyObject* trec_evaluate(const CallArgs& call) {
  Arguments<12> args(kTrecEvaluate);
  Borrowed run, qrels, measure_list, keys, level_object, complete_object;
  std::string run_name, qrels_name;
  if (!args.bind(call) || !args.get(0, &run) || !args.get(1, &qrels) ||
      !args.get(2, &measure_list) || !args.get(3, &keys) || !args.get(4, &level_object) ||
      !args.get(5, &complete_object) || !args.get(6, &run_name) || !args.get(7, &qrels_name))
    return nullptr;
  trec::Options options;
  if (args.given(9)) {
    const unsigned long long limit = PyLong_AsUnsignedLongLong(args.slot(9));
    if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      prefix_argument_error("max_documents");
      return nullptr;
    }
    options.max_documents = limit;
  }
  if (args.given(10)) {
    const int judged_only = PyObject_IsTrue(args.slot(10));
    if (judged_only < 0) return nullptr;
    options.judged_only = judged_only != 0;
  }
  options.format = read_format(args.given(11) ? args.slot(11) : nullptr);
  if (options.format == 0) return nullptr;
  std::vector<trec::Measure> measures;
  if (!read_measures(measure_list.object, keys.object, options.format, measures)) return nullptr;
  const long long level = PyLong_AsLongLong(level_object.object);
  if (level == -1 && PyErr_Occurred()) {
    prefix_argument_error("relevance_level");
    return nullptr;
  }
  const int complete = PyObject_IsTrue(complete_object.object);
  if (complete < 0) return nullptr;
  options.relevance_level = level;
  options.complete = complete != 0;
  int binary32 = 0;
  if (args.given(8)) {
    binary32 = PyObject_IsTrue(args.slot(8));
    if (binary32 < 0) return nullptr;
  }

  auto collection = std::make_unique<Collection>();
  collection->binary32_scores = binary32 != 0;
  if (!read_source(qrels.object, qrels_name, false, options.format, *collection) ||
      !read_source(run.object, run_name, true, options.format, *collection))
    return nullptr;

  trec::Evaluation evaluation;
  bool stopped = false;
  try {
    without_lock([&](LockReleased& unlocked) {
      evaluation = trec::evaluate(*collection, measures, options, available_threads(),
                                  &check_signals, &unlocked, stopped);
    });
  } catch (const InputError& e) {
    input_error(run_name, e);
    return nullptr;
  }
  if (stopped) return nullptr;  // the signal handler's exception is pending
  // (results, missing, ignored).  The ids are taken first: the run goes
  // before the per-query dicts are made, so that the two are never held at
  // once, and so does what the parse left in the allocator's keeping,
  // where the dicts made on this thread could not reuse it.
  Owned names = query_list(*collection, evaluation.queries);
  Owned missing = query_list(*collection, evaluation.missing);
  Owned ignored = query_list(*collection, evaluation.ignored);
  const bool large = collection->entries().size() >= kReturnMemoryEntriesAtLeast;
  collection.reset();
  if (large) trec::return_free_memory();
  Owned results = build_result(names.get(), evaluation, measures, keys.object);
  if (!results) return nullptr;
  return checked(PyTuple_Pack(3, results.get(), missing.get(), ignored.get())).release();
}

constexpr ArgumentSpec<3> kTrecJudgements{
    "trec_judgements", {"qrels", "qrels_name", "qrels_format"}, 2};

PyObject* trec_judgements(const CallArgs& call) {
  Arguments<3> args(kTrecJudgements);
  Borrowed qrels;
  std::string qrels_name;
  if (!args.bind(call) || !args.get(0, &qrels) || !args.get(1, &qrels_name)) return nullptr;
  const std::uint8_t format = read_format(args.given(2) ? args.slot(2) : nullptr);
  if (format == 0) return nullptr;
  if (PyCapsule_CheckExact(qrels.object)) {
    PyErr_SetString(PyExc_TypeError, "qrels: expected a dict of dicts or bytes chunks");
    return nullptr;
  }
  auto judged = std::make_unique<Collection>();
  if (!read_source(qrels.object, qrels_name, false, format, *judged)) return nullptr;
  Owned capsule = checked(PyCapsule_New(judged.get(), kJudgementsCapsule, &free_judgements));
  judged.release();  // the capsule owns it now
  return capsule.release();
}

const char* params_name(trec::Params params) {
  switch (params) {
    case trec::Params::kNone: return "none";
    case trec::Params::kCutoffs: return "cutoffs";
    case trec::Params::kLevels: return "levels";
    case trec::Params::kValues: return "values";
    case trec::Params::kGains: return "gains";
  }
  return "none";
}

const char* summary_name(trec::Summary summary) {
  switch (summary) {
    case trec::Summary::kMean: return "mean";
    case trec::Summary::kSum: return "sum";
    case trec::Summary::kGeometric: return "geometric";
    case trec::Summary::kText: return "text";
  }
  return "mean";
}

// (name, defaults, summary, params, groups) of one measure.  Every item is
// made before the tuple that holds it (PyTuple_Pack), so none is seen
// half-built.  Cutoffs are given as ints, other parameters as floats.
Owned measure_entry(const trec::MeasureInfo& info) {
  const Owned name = checked(PyUnicode_FromString(info.name));
  Owned defaults;
  if (info.params == trec::Params::kCutoffs) {
    std::vector<std::uint64_t> cutoffs(info.defaults.begin(), info.defaults.end());
    defaults = checked(PyList_AsTuple(to_python(cutoffs).get()));
  } else {
    defaults = checked(PyList_AsTuple(to_python(info.defaults).get()));
  }
  const Owned summary = checked(PyUnicode_FromString(summary_name(info.summary)));
  const Owned params = checked(PyUnicode_FromString(params_name(info.params)));
  ListBuilder groups(((info.groups & trec::kOfficial) != 0) +
                     ((info.groups & trec::kAllTrec) != 0));
  std::size_t at = 0;
  if ((info.groups & trec::kOfficial) != 0)
    groups.set(at++, checked(PyUnicode_FromString("official")));
  if ((info.groups & trec::kAllTrec) != 0)
    groups.set(at++, checked(PyUnicode_FromString("all_trec")));
  const Owned group_tuple = checked(PyList_AsTuple(groups.finish().get()));
  std::vector<std::string> format_names;
  for (unsigned bit = 1; bit <= trec::kEveryFormat; bit <<= 1)
    if ((info.formats & bit) != 0)
      format_names.emplace_back(trec::format_name(static_cast<std::uint8_t>(bit)));
  ListBuilder formats(format_names.size());
  for (std::size_t i = 0; i < format_names.size(); ++i)
    formats.set(i, checked(PyUnicode_FromString(format_names[i].c_str())));
  const Owned format_tuple = checked(PyList_AsTuple(formats.finish().get()));
  return checked(PyTuple_Pack(6, name.get(), defaults.get(), summary.get(), params.get(),
                              group_tuple.get(), format_tuple.get()));
}

constexpr ArgumentSpec<0> kTrecMeasures{"trec_measures", {}};

PyObject* trec_measures(const CallArgs& call) {
  Arguments<0> args(kTrecMeasures);
  if (!args.bind(call)) return nullptr;
  const std::span<const trec::MeasureInfo> table = trec::measure_table();
  ListBuilder entries(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) entries.set(i, measure_entry(table[i]));
  return checked(PyList_AsTuple(entries.finish().get())).release();
}

PyMethodDef kFunctions[] = {
    method<trec_evaluate>(
        "trec_evaluate",
        "trec_evaluate(run, qrels, measures, keys, relevance_level, complete, run_name, "
        "qrels_name, binary32=False, max_documents=None, judged_only=False, "
        "qrels_format='qrels')\n--\n\n"
        "Evaluate a TREC run against relevance judgements with trec_eval's\n"
        "definitions; zovudaveviv.evaluate is the documented front door.\n"
        "\n"
        "`run` and `qrels` are dicts of dicts ({qid: {docid: score}} and\n"
        "{qid: {docid: relevance}}) or iterables of bytes chunks of TREC text;\n"
        "`qrels` may also be what trec_judgements returned.  With `binary32`\n"
        "run scores are narrowed to binary32 before they rank.\n"
        "`measures` lists (name, cutoff) or (name, cutoff, params) tuples\n"
        "(names from trec_measures; the cutoff is read by the measures with\n"
        "cutoffs, params - a level, values or flattened gain pairs - by the\n"
        "others, their defaults when left out), `keys` their result keys.\n"
        "`max_documents` keeps the first documents of each ranking (trec_eval's\n"
        "-M), `judged_only` drops its unjudged documents (-J).  `qrels_format`\n"
        "is trec_eval's -R: 'qrels', 'qrels_jg', 'prefs' or 'qrels_prefs'.\n"
        "Returns (results, missing, ignored): {qid: {key: value}}, the judged\n"
        "queries absent from the run and the run queries without judgements\n"
        "(lists sorted by id). Unusable input raises ValueError naming\n"
        "`run_name` or `qrels_name` and the line."),
    method<trec_judgements>(
        "trec_judgements",
        "trec_judgements(qrels, qrels_name, qrels_format='qrels')\n--\n\n"
        "Relevance judgements parsed once, for trec_evaluate's `qrels` in any\n"
        "number of calls (zovudaveviv.Evaluator is the documented front door):\n"
        "an opaque object.  `qrels` is a dict of dicts or an iterable of bytes\n"
        "chunks, as for trec_evaluate."),
    method<trec_measures>("trec_measures",
                          "trec_measures()\n--\n\n"
                          "The measures trec_evaluate knows, in the order trec_eval lists them:\n"
                          "a tuple of (name, defaults, summary, params, groups, formats)\n"
                          "tuples.\n"
                          "defaults are trec_eval's parameters when a measure string gives none;\n"
                          "summary is 'mean', 'sum' (the counts), 'geometric' (per query the\n"
                          "log of the value floored at 1e-5) for the line over all queries, or\n"
                          "'text' (a str per query, no line over all);\n"
                          "params is how parameters are read: 'none', 'cutoffs' (one result\n"
                          "each), 'levels' (one result each), 'values' or 'gains' (rel=gain\n"
                          "pairs) for one result; groups names the sets that hold it\n"
                          "('official', 'all_trec'); formats the rel_info formats it is\n"
                          "computed from ('qrels', 'qrels_jg', 'prefs', 'qrels_prefs')."),
};

}  // namespace

std::span<PyMethodDef> engine_evaluate_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
