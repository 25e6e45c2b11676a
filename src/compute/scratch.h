// Large scratch memory of the computations and of the results built on it.
//
// Owns: the advice that large blocks be backed by huge pages, as numpy
// gives its own large arrays: writing, and later freeing, gigabytes through
// 4 KiB pages costs more in page faults than the arithmetic (and the
// freeing alone, on the calling thread, delays a Ctrl-C by tenths of a
// second).  Only advice; nothing depends on whether it is taken.  Nothing
// here knows about Python.
#pragma once

#include <cstddef>
#include <memory>

namespace zovudaveviv {

// Advises huge pages for the whole pages of [data, data + bytes) when the
// block is large (4 MiB or more); untouched pages only are affected.
void advise_huge_pages(void* data, std::size_t bytes);

// `count` floats, left uninitialised, so advised: the pages are first
// touched by whoever writes them (the workers, for the copies of a batch).
std::unique_ptr<float[]> scratch_floats(std::size_t count);

}  // namespace zovudaveviv
