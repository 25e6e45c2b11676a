// When a call is worth more than one native thread, or worth releasing the
// interpreter lock, and how many workers any call may start.
//
// Owns: every such size in the package, each with the benchmark row that
// measured it, so that a new machine or a faster kernel means one file to
// revisit.  Below a threshold the work runs on the calling thread: starting
// and joining a thread (tens of microseconds, a few hundred on a busy
// machine) or taking the lock back would cost more than it saves.  Results
// never depend on these numbers, only time does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zovudaveviv {

// More workers than this are never started, whatever `threads` asks: each
// maps a stack, and a huge count would otherwise start one per task (per
// row of a long batch).  Guarded by tests/test_engine_hostile.py
// (test_array_threads_are_capped); far above any machine's core count.
inline constexpr std::uint64_t kMaxWorkers = 1024;

// Batch metrics: the multiply-adds (pairs times row length, plus the values
// of coverage's passes) one more worker must have to pay for its start and
// join, a fraction of a millisecond of work.  A call with less than two
// workers' worth runs on the calling thread with the lock held.  Measured
// by benchmarks/run.py --scaling, "small batches (d=384): _core against the
// engine with all threads".
inline constexpr std::uint64_t kWorkPerWorker = std::uint64_t{1} << 25;

// Passes that read every value of a batch once (converting it, the
// normalised copy): values one more worker must have, some tens of
// microseconds of work.  Measured by benchmarks/phases.py (isotropy of
// 2000 x 384 on one thread and on all).
inline constexpr std::size_t kPassValuesPerWorker = std::size_t{1} << 16;

// Array quantization: values per thread below which another thread costs
// more than it saves (quantizing costs about a nanosecond a value,
// dequantizing a tenth of that, bound by memory).  Measured by
// benchmarks/run.py --scaling, "thresholds": quantize_array and
// dequantize_array on one thread against the default count, at these sizes.
inline constexpr std::size_t kQuantizePerThread = std::size_t{1} << 19;
inline constexpr std::size_t kDequantizePerThread = std::size_t{1} << 22;

// TREC evaluation: run entries per thread (scoring costs some tens of
// nanoseconds an entry, so a thread pays off from a few thousand
// documents).  Measured by benchmarks/run.py --scaling, "thresholds":
// trec_evaluate on one thread against the default count, at this size.
inline constexpr std::size_t kEvaluationEntriesPerThread = 20000;

// TREC files: bytes left at the end of a text from which their parse runs
// with the lock released; less (a small file, or a large one's tail) is
// parsed with the lock held, as releasing and taking it back costs more
// than the parse.  No benchmark row isolates it: a file's full batches are
// megabytes, far above it, so only a tail is ever parsed with the lock.
inline constexpr std::size_t kReleaseLockAbove = std::size_t{1} << 16;

// TREC files: bytes gathered for each thread before a batch is parsed in
// parallel, and the smallest piece worth a thread of its own (a piece costs
// a collection of its own and its merge).  Measured by benchmarks/
// evaluate.py --threads: a large run on one thread against all.
inline constexpr std::size_t kParseBytesPerThread = std::size_t{1} << 21;
inline constexpr std::size_t kParsePieceAtLeast = std::size_t{1} << 18;
// A batch, and the pieces' records made from it, are held beside the
// collection while it grows: on many cores a batch of this size at most
// keeps that small against a large run.
inline constexpr std::size_t kParseBatchAtMost = std::size_t{1} << 24;

// Handing freed memory back to the system walks the whole heap (a
// fraction of a millisecond even when little is free): an evaluation does
// it only after freeing a run of at least this many entries, tens of MB.
inline constexpr std::size_t kReturnMemoryEntriesAtLeast = std::size_t{1} << 20;

}  // namespace zovudaveviv
