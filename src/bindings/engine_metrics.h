// What the entry points of _engine that run native threads share.
//
// Owns: nothing of its own any more: the lock holder and the look-in live in
// the shared boundary library (lock.h), the thresholds and the worker cap in
// compute/thresholds.h.  Kept so that the engine files that include it
// still find them.  May not touch: the computations (compute/pair_sums.h)
// and the shared boundary code.
#pragma once

#include "lock.h"

#include "compute/embedding.h"
#include "compute/thread_pool.h"
#include "compute/thresholds.h"
