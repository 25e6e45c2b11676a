// Memory for large working copies (a search's corpus, a result of many
// megabytes): allocated without being touched, so that the threads that
// fill it touch its pages first, and on Linux advised to be backed by huge
// pages, as numpy does for its own large arrays (writing hundreds of
// megabytes through 4 KiB pages costs more in page faults than the
// arithmetic).  The advice is only advice: nothing depends on it.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace zovudaveviv {

// Advises the kernel to back the whole pages of [data, data + bytes) with
// huge pages, when there are at least a few megabytes of them.
void advise_huge_pages(void* data, std::size_t bytes);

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
