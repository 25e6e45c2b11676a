// Buffer fast paths: numeric buffers read straight from memory.
//
// Owns: recognising the exporters whose items are known, reading their
// formats, and narrowing their items to native values.  May not touch:
// the item-by-item conversions (conversions.h), which it must agree with
// exactly, and result building.
//
// A numeric buffer is read straight from memory instead of item by item,
// but only where the outcome is provably the one the item-by-item path of
// conversions.h gives: the exporter's iteration must be known (exact
// numpy.ndarray, memoryview, array.array, bytes, bytearray), the format one
// plain numeric item, and every item must convert without error.  Anything else (object
// or structured dtypes, exotic formats, a 0-d buffer, a 1-D buffer where
// rows are expected, a negative integer for an unsigned target, a float for
// an integer target, a value out of range) is declined before anything is
// kept, and the caller converts the object item by item instead, which then
// produces the values or the error.  The fast path itself never raises
// (other than MemoryError, once memory is really spent).
//
// Items are converted a step at a time, and room for a whole buffer is
// reserved only once its first step has converted, so that an item that
// declines is met before memory for all of them is taken: a broadcast array
// of 2**33 copies of one bad item declines at once, as item-by-item
// conversion fails at its first item.  A long conversion looks for Ctrl-C
// between pieces and raises what its handler raises (see interrupt_noted).
#pragma once

#include "references.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "compute/embedding.h"
#include "compute/row_ranges.h"
#include "compute/scratch.h"
#include "compute/thread_pool.h"
#include "compute/thresholds.h"
#include "errors.h"

namespace zovudaveviv::py {

// Whether a batch may read the caller's memory instead of a copy (see the
// 2-D read_buffer below, and Arguments::get in binder.h).
enum class Borrow { kNever, kAllowed };

// While a caller's memory is read with the lock held, no Python code may
// run: a signal handler could change that memory or free it.  So Ctrl-C is
// only noted there (true once it has arrived; the calling thread, holding
// the lock), and handed to its handler once the memory is no longer read:
// deliver_interrupt() is false with the handler's error pending when it
// raised, true when it returned (the reading may then start again).
bool interrupt_noted();
bool deliver_interrupt();

// What the item-by-item path does with a buffer's items, by exporter.
enum class Exporter {
  kNone,    // unknown iteration: never read as a buffer
  kNumpy,   // items are numpy scalars of the array's dtype; 2-D gives rows
  kNative,  // memoryview, array.array, bytes, bytearray: items are int,
            // float or bool objects unpacked with the native struct format
};

// The exporter whose item-by-item iteration a buffer's contents reproduce.
Exporter exporter_of(PyObject* object);

// Holds a buffer acquired from an exporter and releases it on every path.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_ && may_release_objects()) PyBuffer_Release(&view_);
  }

  // False, with no error pending, when the object exports no such buffer.
  bool acquire(PyObject* object) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO | PyBUF_FORMAT) < 0) {
      discard_error();
      return false;
    }
    held_ = true;
    return true;
  }
  const Py_buffer& get() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Copies the bytes of `object`'s contiguous buffer (bytes, bytearray, an
// array's memory) as native float64 values into `out`, which stays empty
// when the byte count, given in `bytes`, is no multiple of 8; the buffer is
// released on every path.  False, with the error naming `parameter`
// pending, when the object exports no such buffer.
bool copy_float64s(PyObject* object, const char* parameter, std::vector<double>* out,
                   std::size_t* bytes);

// Item types a buffer can hold, as read from memory.
struct Bool {
  std::uint8_t byte;
};
struct Half {
  std::uint16_t bits;
};

enum class ItemType {
  kNone,
  kI8,
  kI16,
  kI32,
  kI64,
  kU8,
  kU16,
  kU32,
  kU64,
  kBool,
  kF16,
  kF32,
  kF64
};

// The item type of a buffer, or kNone when its format is not one plain
// number in this machine's byte order that the exporter's items reproduce.
ItemType item_type(const Py_buffer& view, Exporter exporter);

// Calls visit(Source{}) with a value of the C type that ItemType names.
template <typename Visit>
bool with_item_type(ItemType type, Visit&& visit) {
  switch (type) {
    case ItemType::kI8: return visit(std::int8_t{});
    case ItemType::kI16: return visit(std::int16_t{});
    case ItemType::kI32: return visit(std::int32_t{});
    case ItemType::kI64: return visit(std::int64_t{});
    case ItemType::kU8: return visit(std::uint8_t{});
    case ItemType::kU16: return visit(std::uint16_t{});
    case ItemType::kU32: return visit(std::uint32_t{});
    case ItemType::kU64: return visit(std::uint64_t{});
    case ItemType::kBool: return visit(Bool{});
    case ItemType::kF16: return visit(Half{});
    case ItemType::kF32: return visit(float{});
    case ItemType::kF64: return visit(double{});
    case ItemType::kNone: break;
  }
  return false;
}

// The exact value of a binary16 number as a double (a NaN keeps its sign
// and payload), as numpy widens its half scalars.
inline double half_to_double(std::uint16_t h) {
  const std::uint64_t sign = static_cast<std::uint64_t>(h & 0x8000u) << 48;
  const unsigned exponent = (h >> 10) & 0x1fu;
  const std::uint64_t mantissa = h & 0x3ffu;
  if (exponent == 0x1f) {
    return std::bit_cast<double>(sign | 0x7ff0000000000000ull | (mantissa << 42));
  }
  const double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -24)
                                         : std::ldexp(static_cast<double>(mantissa | 0x400u),
                                                      static_cast<int>(exponent) - 25);
  return sign ? -magnitude : magnitude;
}

// One item narrowed to the target type.  False means the item-by-item path
// would not simply produce a value here (it raises, or may warn).
//
// Float target: every item is a number the float rule reads exactly (numpy
// float64 is a float subclass; other numpy scalars and Python ints go
// through an exact widening or a correctly rounded integer-to-double
// conversion), then narrowed from double.
template <typename Source>
bool narrow_item(Source s, float* out) {
  if constexpr (std::is_same_v<Source, Bool>) {
    if (s.byte > 1) return false;
    *out = s.byte ? 1.0f : 0.0f;
  } else if constexpr (std::is_same_v<Source, Half>) {
    *out = static_cast<float>(half_to_double(s.bits));
  } else {
    *out = static_cast<float>(static_cast<double>(s));
  }
  return true;
}

// Integer targets accept integer items in range only.
template <typename Source>
bool narrow_item(Source s, std::int8_t* out) {
  if constexpr (std::is_integral_v<Source>) {
    if constexpr (std::is_signed_v<Source>) {
      if (s < -128 || s > 127) return false;
    } else {
      if (s > 127) return false;
    }
    *out = static_cast<std::int8_t>(s);
    return true;
  } else {
    return false;
  }
}

template <typename Source>
bool narrow_item(Source s, std::uint64_t* out) {
  if constexpr (std::is_integral_v<Source>) {
    if constexpr (std::is_signed_v<Source>) {
      if (s < 0) return false;
    }
    *out = static_cast<std::uint64_t>(s);
    return true;
  } else {
    return false;
  }
}

// Reads `count` items `stride` bytes apart into out[0 .. count).
template <typename Target>
bool read_items(ItemType type, const char* base, Py_ssize_t count, Py_ssize_t stride, Target* out) {
  return with_item_type(type, [&](auto tag) {
    using Source = decltype(tag);
    if (stride == static_cast<Py_ssize_t>(sizeof(Source))) {
      // Contiguous items: the same steps over a plain array, which the
      // compiler can vectorise.
      bool ok = true;
      for (Py_ssize_t i = 0; i < count; ++i) {
        Source s;
        std::memcpy(&s, base + i * static_cast<Py_ssize_t>(sizeof(Source)), sizeof(Source));
        ok &= narrow_item(s, out + i);
      }
      return ok;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      Source s;
      std::memcpy(&s, base + i * stride, sizeof(Source));
      if (!narrow_item(s, out + i)) return false;
    }
    return true;
  });
}

// Items converted per step.
inline constexpr std::size_t kBufferStep = std::size_t{1} << 14;

// Appends `count` items `stride` bytes apart, a step at a time; false (with
// `out` back at its size on entry) when an item declines.
template <typename T>
bool append_items(ItemType type, const char* base, std::size_t count, Py_ssize_t stride,
                  std::vector<T>* out) {
  const std::size_t start = out->size();
  for (std::size_t done = 0; done < count;) {
    const std::size_t step = std::min(kBufferStep, count - done);
    const std::size_t at = out->size();
    out->resize(at + step);
    if (!read_items(type, base + static_cast<Py_ssize_t>(done) * stride,
                    static_cast<Py_ssize_t>(step), stride, out->data() + at)) {
      out->resize(start);
      return false;
    }
    done += step;
  }
  return true;
}

// Room for `more` items after those `out` holds.  A vector filled in many
// pieces (one per row of a batch) grows geometrically, as push_back would:
// reserving each piece's exact size would copy everything once per piece.
template <typename T>
void reserve_more(std::vector<T>* out, std::size_t more) {
  const std::size_t wanted = out->size() + more;
  if (wanted <= out->capacity()) return;
  out->reserve(std::max(wanted, std::min(2 * out->capacity(), out->max_size())));
}

// The same for `more` items expected to come (those of a buffer whose first
// items have converted, say), as a hint only: when the room cannot be had at
// once the items are still read step by step, so that what the caller gets
// (the values, an error at a later item, or MemoryError once memory is
// really spent) is what item-by-item conversion gives.
template <typename T>
void try_reserve(std::vector<T>* out, std::size_t more) {
  try {
    reserve_more(out, more);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// Appends a 1-D numeric buffer to `out`.  False (nothing appended, no error
// pending) when the object is not such a buffer.
template <typename T>
bool read_buffer(PyObject* object, std::vector<T>* out) {
  const Exporter exporter = exporter_of(object);
  if (exporter == Exporter::kNone) return false;
  BufferView view;
  if (!view.acquire(object)) return false;
  const Py_buffer& b = view.get();
  if (b.ndim != 1 || b.shape == nullptr || b.strides == nullptr) return false;
  const ItemType type = item_type(b, exporter);
  if (type == ItemType::kNone) return false;
  const auto count = static_cast<std::size_t>(b.shape[0]);
  const char* base = static_cast<const char*>(b.buf);
  const std::size_t first = std::min(count, kBufferStep);
  if (!append_items(type, base, first, b.strides[0], out)) return false;
  if (count == first) return true;
  try_reserve(out, count - first);
  if (!append_items(type, base + static_cast<Py_ssize_t>(first) * b.strides[0], count - first,
                    b.strides[0], out)) {
    out->resize(out->size() - first);
    return false;
  }
  return true;
}

// The buffer item type whose values are exactly T's, with nothing to narrow.
template <typename T>
constexpr ItemType kIdentityType = ItemType::kNone;
template <>
constexpr ItemType kIdentityType<float> = ItemType::kF32;
template <>
constexpr ItemType kIdentityType<std::int8_t> = ItemType::kI8;

// Values converted between two looks for Ctrl-C (about a millisecond).
inline constexpr std::size_t kInterruptStep = std::size_t{1} << 20;

// Rows [1, rows) of a 2-D buffer converted to binary32 on `threads`
// workers (the calling thread, holding the lock, looks for Ctrl-C), into a
// new block whose first row the caller has converted.  Declined (false,
// `out` untouched) when an item declines, when the block cannot be had at
// once (the step-by-step path then meets any bad item before memory runs
// out), or when Ctrl-C stopped it (*interrupted set).
inline bool read_rows_on_workers(const Py_buffer& b, ItemType type, std::span<const float> first,
                                 std::size_t threads, EmbeddingBatch* out, bool* interrupted) {
  const auto rows = static_cast<std::size_t>(b.shape[0]);
  const auto columns = static_cast<std::size_t>(b.shape[1]);
  std::shared_ptr<float[]> copy(new (std::nothrow) float[rows * columns]);
  if (!copy) return false;
  float* data = copy.get();
  advise_huge_pages(data, rows * columns * sizeof(float));
  std::copy(first.begin(), first.end(), data);
  const char* base = static_cast<const char*>(b.buf);
  const std::size_t per_task = rows_per_task(rows, columns, threads);
  const std::size_t tasks = (rows - 1 + per_task - 1) / per_task;
  std::atomic<bool> declined{false};
  const zovudaveviv::TaskBody body = [&](std::size_t task, std::size_t) {
    const std::size_t end = std::min(rows, 1 + (task + 1) * per_task);
    for (std::size_t r = 1 + task * per_task; r < end; ++r) {
      if (!read_items(type, base + static_cast<Py_ssize_t>(r) * b.strides[0],
                      static_cast<Py_ssize_t>(columns), b.strides[1], data + r * columns)) {
        declined.store(true, std::memory_order_relaxed);
      }
    }
  };
  *interrupted = !zovudaveviv::run_tasks(zovudaveviv::workers_for(threads, tasks), tasks, body,
                                         [] { return !interrupt_noted(); });
  if (*interrupted || declined.load()) return false;
  *out = EmbeddingBatch::borrow(data, rows, columns, std::move(copy));
  return true;
}

// Fills an empty batch from a 2-D numpy array, one row per first index.
// Ctrl-C is looked for between rows; its handler's error leaves it false
// with that error pending.  A large binary32 batch is converted on up to
// `threads` workers.
//
// A C-contiguous, aligned array of exactly the target type can instead be
// borrowed: the batch then reads the caller's memory, and holds the buffer
// until it is destroyed.  That is sound only while no Python code runs (a
// hook could change the array, or free its memory with resize(refcheck=
// False)), so the caller allows it (`borrow`) only where nothing that can
// run Python code comes between this conversion and the batch's last use.
// A misaligned array is always copied, read through memcpy, never through a
// misaligned pointer.
// Whether a 2-D numpy buffer of item type `type` holds T's rows as a batch
// borrowing it reads them: exactly T, aligned, C-contiguous.
template <typename T>
bool borrowable(const Py_buffer& b, ItemType type) {
  const auto rows = static_cast<std::size_t>(b.shape[0]);
  const auto columns = static_cast<std::size_t>(b.shape[1]);
  return type == kIdentityType<T> && reinterpret_cast<std::uintptr_t>(b.buf) % alignof(T) == 0 &&
         (rows <= 1 || b.strides[0] == static_cast<Py_ssize_t>(columns * sizeof(T))) &&
         (columns <= 1 || b.strides[1] == static_cast<Py_ssize_t>(sizeof(T)));
}

template <typename T>
bool read_buffer(PyObject* object, Ragged<T>* out, Borrow borrow, std::size_t threads = 1) {
  if (!out->empty() || !out->values().empty()) return false;
  if (exporter_of(object) != Exporter::kNumpy) return false;
  auto held = std::make_shared<BufferView>();
  if (!held->acquire(object)) return false;
  const Py_buffer& b = held->get();
  if (b.ndim != 2 || b.shape == nullptr || b.strides == nullptr) return false;
  const ItemType type = item_type(b, Exporter::kNumpy);
  if (type == ItemType::kNone) return false;
  const auto rows = static_cast<std::size_t>(b.shape[0]);
  const auto columns = static_cast<std::size_t>(b.shape[1]);
  if (borrow == Borrow::kAllowed && borrowable<T>(b, type)) {
    *out = Ragged<T>::borrow(static_cast<const T*>(b.buf), rows, columns, std::move(held));
    return true;
  }
  const char* base = static_cast<const char*>(b.buf);
  std::vector<T>& values = out->values();
  // The first row converts before room for the others is taken (rows
  // without items cannot decline: their boundaries are simply needed).
  std::size_t r = 0;
  if (columns != 0 && rows != 0) {
    if (!append_items(type, base, columns, b.strides[1], &values)) return false;
    out->end_row();
    r = 1;
  }
  if constexpr (std::is_same_v<T, float>) {
    const std::size_t most = SIZE_MAX / sizeof(float) / std::max<std::size_t>(1, columns);
    const std::size_t workers =
        rows <= most ? std::min(threads, rows * columns / kPassValuesPerWorker) : 0;
    bool interrupted = false;
    if (r == 1 && workers > 1 &&
        read_rows_on_workers(b, type, values, workers, out, &interrupted)) {
      return true;
    }
    if (interrupted) {
      // The handler may change or free the array: start again after it.
      *out = Ragged<T>();
      held.reset();
      if (!deliver_interrupt()) return false;
      return read_buffer(object, out, borrow, threads);
    }
  }
  out->reserve(rows, 0);
  try_reserve(&values, (rows - r) * columns);
  std::size_t unchecked = 0;  // values converted since Ctrl-C was last looked for
  for (; r < rows; ++r) {
    if (unchecked >= kInterruptStep) {
      unchecked = 0;
      if (interrupt_noted()) {
        // The handler may change or free the array: start again after it.
        *out = Ragged<T>();
        held.reset();
        if (!deliver_interrupt()) return false;
        return read_buffer(object, out, borrow, threads);
      }
    }
    if (!append_items(type, base + static_cast<Py_ssize_t>(r) * b.strides[0], columns, b.strides[1],
                      &values)) {
      *out = Ragged<T>();
      return false;
    }
    out->end_row();
    unchecked += columns;
  }
  return true;
}

// The same, never borrowing.
template <typename T>
bool read_buffer(PyObject* object, Ragged<T>* out) {
  return read_buffer(object, out, Borrow::kNever);
}

}  // namespace zovudaveviv::py
