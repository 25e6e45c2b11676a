// Native value types shared by the computations.
//
// Nothing here knows about Python.  A batch of embeddings is stored as one
// contiguous block of values plus row boundaries, so that converting a batch
// costs one growing allocation instead of one per row, and kernels can walk
// rows without chasing pointers.  Rows may differ in length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zovudaveviv {

using Embedding = std::vector<float>;

// Rows of T stored back to back.  Row r occupies values()[starts_[r] ..
// starts_[r + 1]).  Built by appending to values() and closing each row with
// end_row(); read through row(r).
template <typename T>
class Ragged {
 public:
  Ragged() : starts_{0} {}

  std::size_t size() const { return starts_.size() - 1; }
  bool empty() const { return size() == 0; }

  std::span<const T> row(std::size_t r) const {
    return {values_.data() + starts_[r], starts_[r + 1] - starts_[r]};
  }
  std::span<const T> operator[](std::size_t r) const { return row(r); }
  std::size_t row_size(std::size_t r) const { return starts_[r + 1] - starts_[r]; }

  // Width shared by every row, when all rows have the same length.
  bool uniform(std::size_t* width) const {
    std::size_t w = size() ? row_size(0) : 0;
    for (std::size_t r = 1; r < size(); ++r) {
      if (row_size(r) != w) return false;
    }
    *width = w;
    return true;
  }

  // Building.
  void reserve(std::size_t rows, std::size_t values) {
    starts_.reserve(rows + 1);
    values_.reserve(values);
  }
  std::vector<T>& values() { return values_; }
  const std::vector<T>& values() const { return values_; }
  void end_row() { starts_.push_back(values_.size()); }
  void push_row(std::span<const T> row) {
    values_.insert(values_.end(), row.begin(), row.end());
    end_row();
  }
  // Drops the values appended since the last end_row().
  void discard_open_row() { values_.resize(starts_.back()); }

 private:
  std::vector<T> values_;
  std::vector<std::size_t> starts_;
};

using EmbeddingBatch = Ragged<float>;
using Int8Batch = Ragged<std::int8_t>;

}  // namespace zovudaveviv
