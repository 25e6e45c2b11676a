// Native value types shared by the computations.
//
// Nothing here knows about Python.  A batch of embeddings is stored as one
// contiguous block of values plus row boundaries, so that converting a batch
// costs one growing allocation instead of one per row, and kernels can walk
// rows without chasing pointers.  Rows may differ in length.  A batch that
// already lies contiguously in the caller's memory is borrowed, not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zovudaveviv {

using Embedding = std::vector<float>;

// Rows of T stored back to back.  Row r occupies values()[starts_[r] ..
// starts_[r + 1]).  Built by appending to values() and closing each row with
// end_row(); read through row(r).
//
// A batch can instead borrow rows of equal width that already lie back to
// back in memory owned by someone else (a caller's contiguous array): then
// nothing is copied, `owner` keeps that memory alive for as long as the batch
// exists, and the batch is read-only.
template <typename T>
class Ragged {
 public:
  Ragged() : starts_{0} {}

  static Ragged borrow(const T* data, std::size_t rows, std::size_t width,
                       std::shared_ptr<const void> owner) {
    Ragged batch;
    batch.borrowed_ = data;
    batch.borrowed_rows_ = rows;
    batch.borrowed_width_ = width;
    batch.owner_ = std::move(owner);
    return batch;
  }

  std::size_t size() const { return borrowed_ ? borrowed_rows_ : starts_.size() - 1; }
  bool empty() const { return size() == 0; }

  std::span<const T> row(std::size_t r) const {
    if (borrowed_) return {borrowed_ + r * borrowed_width_, borrowed_width_};
    return {values_.data() + starts_[r], starts_[r + 1] - starts_[r]};
  }
  std::span<const T> operator[](std::size_t r) const { return row(r); }
  std::size_t row_size(std::size_t r) const {
    return borrowed_ ? borrowed_width_ : starts_[r + 1] - starts_[r];
  }

  // All values, row after row.
  const T* data() const { return borrowed_ ? borrowed_ : values_.data(); }
  std::size_t value_count() const {
    return borrowed_ ? borrowed_rows_ * borrowed_width_ : values_.size();
  }

  // Width shared by every row, when all rows have the same length.
  bool uniform(std::size_t* width) const {
    if (borrowed_) {
      *width = borrowed_width_;
      return true;
    }
    std::size_t w = size() ? row_size(0) : 0;
    for (std::size_t r = 1; r < size(); ++r) {
      if (row_size(r) != w) return false;
    }
    *width = w;
    return true;
  }

  // Building (owned batches only).
  void reserve(std::size_t rows, std::size_t values) {
    starts_.reserve(rows + 1);
    values_.reserve(values);
  }
  std::vector<T>& values() { return values_; }
  void end_row() { starts_.push_back(values_.size()); }
  void push_row(std::span<const T> row) {
    values_.insert(values_.end(), row.begin(), row.end());
    end_row();
  }

 private:
  std::vector<T> values_;
  std::vector<std::size_t> starts_;
  const T* borrowed_ = nullptr;
  std::size_t borrowed_rows_ = 0;
  std::size_t borrowed_width_ = 0;
  std::shared_ptr<const void> owner_;
};

using EmbeddingBatch = Ragged<float>;
using Int8Batch = Ragged<std::int8_t>;

}  // namespace zovudaveviv
