// Entry points of _core: int8 quantization and dequantization.
//
// Owns: binding their arguments, calling quantization.h and building their
// results (the shared float objects of a dequantized row included).  May
// not touch: other functions' entry points, and anything the shared boundary
// files already provide.
#include "core_module.h"

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "binder.h"
#include "compute/quantization.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

// Inserts the four parameters under their keys, in their fixed order.
bool set_params(DictBuilder& dict, const QuantizationParams& params) {
  return dict.set("scale", params.scale) && dict.set("offset", params.offset) &&
         dict.set("min", params.min) && dict.set("max", params.max);
}

// A dequantized row as a list of floats.  Within one row equal quantized
// values give equal floats, so each distinct value's float object is made
// once and shared by the items holding it (floats are immutable).
Owned dequantized_to_python(std::span<const float> floats, std::span<const std::int8_t> q) {
  ListBuilder list(floats.size());
  std::array<PyObject*, 256> made{};  // borrowed: the list owns them
  for (std::size_t i = 0; i < floats.size(); ++i) {
    PyObject*& item = made[static_cast<std::size_t>(q[i] + 128)];
    if (item == nullptr) {
      Owned value = to_python(floats[i]);
      item = value.get();
      list.set(i, std::move(value));
    } else {
      list.set(i, Owned::ref(item));
    }
  }
  return list.finish();
}

constexpr ArgumentSpec<1> kQuantizeVector{"py_quantize_vector", {"values"}};

PyObject* py_quantize_vector(const CallArgs& call) {
  Arguments<1> args(kQuantizeVector);
  Embedding values;
  if (!args.bind(call) || !args.get(0, &values)) return nullptr;
  const QuantizedVector quantized = quantize(values);
  Int8Objects ints;
  DictBuilder result;
  if (!result.set("values", to_python(std::span<const std::int8_t>(quantized.values), &ints)) ||
      !set_params(result, quantized.params)) {
    return nullptr;
  }
  return result.take().release();
}

constexpr ArgumentSpec<3> kDequantizeVector{"py_dequantize_vector", {"values", "scale", "offset"}};

PyObject* py_dequantize_vector(const CallArgs& call) {
  Arguments<3> args(kDequantizeVector);
  std::vector<std::int8_t> values;
  float scale;
  float offset;
  if (!args.bind(call) || !args.get(0, &values) || !args.get(1, &scale) || !args.get(2, &offset)) {
    return nullptr;
  }
  const Embedding floats = dequantize(values, QuantizationParams{scale, offset, 0.0f, 0.0f});
  return dequantized_to_python(floats, values).release();
}

constexpr ArgumentSpec<1> kQuantizeBatch{"py_quantize_batch", {"vectors"}};

PyObject* py_quantize_batch(const CallArgs& call) {
  Arguments<1> args(kQuantizeBatch);
  EmbeddingBatch vectors;
  if (!args.bind(call) || !args.get(0, &vectors)) return nullptr;
  const QuantizedBatch quantized = quantize_batch(vectors);
  Int8Objects ints;
  Owned rows = checked(PyList_New(0));
  for (std::size_t r = 0; r < quantized.values.size(); ++r) {
    if (!append(rows.get(), to_python(quantized.values.row(r), &ints))) return nullptr;
  }
  Owned params = checked(PyList_New(0));
  for (const QuantizationParams& row_params : quantized.params) {
    DictBuilder entry;
    if (!set_params(entry, row_params) || !append(params.get(), entry.take())) return nullptr;
  }
  DictBuilder result;
  if (!result.set("values", std::move(rows)) || !result.set("params", std::move(params))) {
    return nullptr;
  }
  return result.take().release();
}

constexpr ArgumentSpec<3> kDequantizeBatch{"py_dequantize_batch", {"values", "scales", "offsets"}};

PyObject* py_dequantize_batch(const CallArgs& call) {
  Arguments<3> args(kDequantizeBatch);
  Int8Batch values;
  std::vector<float> scales;
  std::vector<float> offsets;
  if (!args.bind(call) || !args.get(0, &values) || !args.get(1, &scales) ||
      !args.get(2, &offsets)) {
    return nullptr;
  }
  // Checked only once every argument has converted.
  if (values.size() != scales.size() || scales.size() != offsets.size()) {
    PyErr_SetString(PyExc_ValueError, "values, scales, and offsets must have the same length");
    return nullptr;
  }
  std::vector<QuantizationParams> params;
  params.reserve(scales.size());
  for (std::size_t i = 0; i < scales.size(); ++i) {
    params.push_back(QuantizationParams{scales[i], offsets[i], 0.0f, 0.0f});
  }
  const EmbeddingBatch floats = dequantize_batch(values, params);
  ListBuilder rows(floats.size());
  for (std::size_t r = 0; r < floats.size(); ++r) {
    rows.set(r, dequantized_to_python(floats.row(r), values.row(r)));
  }
  return rows.finish().release();
}

// Each docstring starts with the text signature the interpreter exposes as
// __text_signature__, then the description exposed as __doc__.
PyMethodDef kFunctions[] = {
    method<py_quantize_vector>(
        "py_quantize_vector",
        "py_quantize_vector(values)\n--\n\n"
        "Quantize a single embedding vector to int8 for storage.\n"
        "\n"
        "Returns a dict: `{\"values\": List[int], \"scale\": float, \"offset\": float,\n"
        "\"min\": float, \"max\": float}`. `values` holds signed 8-bit integers\n"
        "(-128..=127); `scale`/`offset` are required to dequantize."),
    method<py_dequantize_vector>(
        "py_dequantize_vector",
        "py_dequantize_vector(values, scale, offset)\n--\n\n"
        "Dequantize an int8 vector (produced by `py_quantize_vector`) back to f32."),
    method<py_quantize_batch>(
        "py_quantize_batch",
        "py_quantize_batch(vectors)\n--\n\n"
        "Quantize a batch of embedding vectors to int8, one set of quantization\n"
        "parameters per vector (per-vector min/max scalar quantization).\n"
        "\n"
        "Returns a dict: `{\"values\": List[List[int]], \"params\": List[dict]}`\n"
        "where each entry of `params` has the same shape as\n"
        "`py_quantize_vector`'s return dict."),
    method<py_dequantize_batch>(
        "py_dequantize_batch",
        "py_dequantize_batch(values, scales, offsets)\n--\n\n"
        "Dequantize a batch of int8 vectors (produced by `py_quantize_batch`)\n"
        "back to f32, given parallel `scales` and `offsets` lists."),
};

}  // namespace

std::span<PyMethodDef> core_quantization_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
