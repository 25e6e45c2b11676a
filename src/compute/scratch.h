// Large scratch memory of the computations and of the results built on it.
//
// Owns: the advice that large blocks be backed by huge pages (and the
// allocator of large working vectors that takes it), as numpy
// gives its own large arrays: writing, and later freeing, gigabytes through
// 4 KiB pages costs more in page faults than the arithmetic (and the
// freeing alone, on the calling thread, delays a Ctrl-C by tenths of a
// second).  Only advice; nothing depends on whether it is taken.  Nothing
// here knows about Python.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace zovudaveviv {

// Advises huge pages for the whole pages of [data, data + bytes) when the
// block is large (4 MiB or more); untouched pages only are affected.
void advise_huge_pages(void* data, std::size_t bytes);

// `count` floats, left uninitialised, so advised: the pages are first
// touched by whoever writes them (the workers, for the copies of a batch).
std::unique_ptr<float[]> scratch_floats(std::size_t count);

// A std::allocator that leaves new elements uninitialised (resize does
// not write them) and advises huge pages for large blocks.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    void* data = ::operator new(n * sizeof(T));
    advise_huge_pages(data, n * sizeof(T));
    return static_cast<T*>(data);
  }
  void deallocate(T* data, std::size_t) noexcept { ::operator delete(data); }

  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zovudaveviv
