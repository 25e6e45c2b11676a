// The one hash table behind every id lookup: sets of integer ids (the
// retrieval metrics), text keys with a value (the relevance lookup of the
// reranker metrics, the per-query document tables of the TREC evaluation)
// and the TREC reader's query interner.
//
// One flat array of slots, linear probing over a power-of-two number of
// them, at most half of them used: building a table costs one allocation
// (none for small integer sets) instead of one node per key, and a lookup
// usually touches one cache line.  Every answer is that of comparing the key
// with every key present; the hashes only decide where to look first.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zovudaveviv {

// A 64-bit hash of a byte string.  Eight bytes at a time, each word mixed in
// by a multiply and a shift; ids are short, so the tail and the finaliser
// dominate.
inline std::uint64_t hash_bytes(std::string_view text) {
  const std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (text.size() * k);
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * k;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // The word a copy of the n tail bytes into a zeroed word gives,
      // built from loads that overlap instead: a copy of a variable length
      // is bytes stored one at a time and then loaded as one word, a
      // stall on every short id.
      const auto byte = [p](std::size_t i) {
        return std::uint64_t{static_cast<unsigned char>(p[i])};
      };
      if (n >= 4) {
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + n - 4, 4);
        word = low | (std::uint64_t{high} << (8 * (n - 4)));
      } else {
        word = byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
      }
    } else {
      std::memcpy(&word, p, n);
    }
    h = (h ^ word) * k;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

// The table itself, over slots of type `Slot`: a trivial type whose all-zero
// bytes are an empty slot, `used()` telling a filled one and `hash()` giving
// back the hash it was placed by (needed only when the table grows).  The
// first `kInline` slots live inside the table, so small tables never
// allocate; the table is neither copied nor moved, so that its slot pointer
// can point into itself.
//
// A key's first slot comes from the top bits of its hash times 2^64 / golden
// ratio (Fibonacci hashing), so raw integers serve as their own hashes.
template <typename Slot, std::size_t kInline = 0>
class IdTable {
  static_assert(std::is_trivial_v<Slot>, "slots are cleared and copied as bytes");

 public:
  IdTable() { reset(0); }
  // Room for `expected` keys.
  explicit IdTable(std::size_t expected) { reset(expected); }
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  // Empties the table and makes room for `expected` keys, at most half
  // filling it, reusing the slots it has when their number is already right.
  void reset(std::size_t expected) {
    std::size_t capacity = kSmallest;
    while (capacity < 2 * expected) capacity *= 2;
    if (capacity != slot_count()) place(capacity);
    if (capacity == kInline) {
      // A size known at compile time, cleared inline: a library call here
      // costs a measurable share of a small retrieval-metrics call.
      inline_.fill(Slot{});
    } else {
      std::memset(static_cast<void*>(slots_), 0, capacity * sizeof(Slot));
    }
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The slot holding the key of hash `hash` that `same(slot)` accepts
  // (true), or else the empty slot where it goes (false), which the caller
  // must fill at once with that key.  For a table sized for its keys: the
  // caller never adds more than the `expected` it gave (the check would
  // cost a few percent of a small lookup-bound call).
  template <typename Same>
  std::pair<Slot*, bool> insert(std::uint64_t hash, Same&& same) {
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used()) {
        ++size_;
        return {&s, false};
      }
      if (same(s)) return {&s, true};
    }
  }

  // insert for a table whose number of keys is not known beforehand: grows
  // first when one more key would make it more than half full.
  template <typename Same>
  std::pair<Slot*, bool> insert_growing(std::uint64_t hash, Same&& same) {
    if (2 * (size_ + 1) > slot_count()) grow();
    return insert(hash, same);
  }

  // The slot holding the key of hash `hash` that `same(slot)` accepts, or
  // null.
  template <typename Same>
  const Slot* find(std::uint64_t hash, Same&& same) const {
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used()) return nullptr;
      if (same(s)) return &s;
    }
  }

  // Calls visit(slot) once for every filled slot.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i <= mask_; ++i) {
      if (slots_[i].used()) visit(slots_[i]);
    }
  }

 private:
  static constexpr std::size_t kSmallest = kInline > 16 ? kInline : 16;
  static_assert(std::has_single_bit(kSmallest), "slot counts are powers of two");

  std::size_t slot_count() const { return slots_ == nullptr ? 0 : mask_ + 1; }

  // Room for `capacity` slots, their contents left to the caller.
  void place(std::size_t capacity) {
    if (capacity <= kInline) {
      heap_.reset();
      slots_ = inline_.data();
    } else {
      heap_ = std::make_unique_for_overwrite<Slot[]>(capacity);
      slots_ = heap_.get();
    }
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  }

  void grow() {
    const std::size_t count = slot_count();
    std::vector<Slot> old(slots_, slots_ + count);
    place(2 * count);
    std::memset(static_cast<void*>(slots_), 0, 2 * count * sizeof(Slot));
    for (const Slot& s : old) {
      if (!s.used()) continue;
      std::size_t i = home(s.hash());
      while (slots_[i].used()) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::size_t home(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::array<Slot, kInline> inline_;  // cleared only when used
  std::unique_ptr<Slot[]> heap_;
  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::size_t size_ = 0;
};

// A set of integer ids.  0 marks an empty slot, so the id 0 itself is kept
// aside.
class IdSet {
 public:
  // Room for `expected` distinct ids, which it never exceeds.
  explicit IdSet(std::size_t expected) : table_(expected) {}
  explicit IdSet(std::span<const std::uint64_t> ids) : IdSet(ids.size()) {
    for (std::uint64_t id : ids) insert(id);
  }

  void insert(std::uint64_t id) {
    if (id == 0) {
      has_zero_ = true;
      return;
    }
    auto [slot, present] = table_.insert(id, [id](const Slot& s) { return s.id == id; });
    if (!present) slot->id = id;
  }

  bool contains(std::uint64_t id) const {
    if (id == 0) return has_zero_;
    return table_.find(id, [id](const Slot& s) { return s.id == id; }) != nullptr;
  }

  std::size_t size() const { return table_.size() + (has_zero_ ? 1 : 0); }
  bool empty() const { return size() == 0; }

  // Calls visit(id) once for every id in the set.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    if (has_zero_) visit(std::uint64_t{0});
    table_.for_each([&](const Slot& s) { visit(s.id); });
  }

 private:
  struct Slot {
    std::uint64_t id;
    bool used() const { return id != 0; }
    std::uint64_t hash() const { return id; }
  };
  IdTable<Slot, 256> table_;  // 128 ids without allocating
  bool has_zero_ = false;
};

// Text keys, each with a value.  The table keeps views: the caller keeps the
// text alive and unchanged while the table is in use.
template <typename Value>
class TextTable {
 public:
  TextTable() = default;
  explicit TextTable(std::size_t expected) : table_(expected) {}

  // Empties the table, with room for `expected` keys, which it never
  // exceeds.
  void reset(std::size_t expected) { table_.reset(expected); }

  // The value of `key`, and whether the key was there already (a new key's
  // value starts value-initialised).
  std::pair<Value*, bool> insert(std::string_view key) {
    const std::uint64_t h = hash_bytes(key) | 1;
    auto [slot, present] = table_.insert(h, [&](const Slot& s) { return s.matches(h, key); });
    if (!present) *slot = Slot{h, key.data(), key.size(), Value{}};
    return {&slot->value, present};
  }

  // The value of `key`, or null.
  const Value* find(std::string_view key) const {
    const std::uint64_t h = hash_bytes(key) | 1;
    const Slot* slot = table_.find(h, [&](const Slot& s) { return s.matches(h, key); });
    return slot == nullptr ? nullptr : &slot->value;
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }

 private:
  struct Slot {
    std::uint64_t hash_;  // odd when used
    const char* data;
    std::size_t size;
    Value value;
    bool used() const { return hash_ != 0; }
    std::uint64_t hash() const { return hash_; }
    bool matches(std::uint64_t h, std::string_view key) const {
      return hash_ == h && std::string_view(data, size) == key;
    }
  };
  IdTable<Slot> table_;
};

}  // namespace zovudaveviv
