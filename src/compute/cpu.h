// The instruction sets the kernels may use on this machine.
//
// Owns: detecting what the processor and the operating system support (once
// per process), reading ZOVUDAVEVIV_SIMD (once, when a kernel is first
// chosen), and answering every kernel family's question "which of my
// compiled kernels do I run?".  The families themselves (pair kernel,
// coverage's column sums, quantization) keep their kernels and map the
// answer to them; none reads the environment or the CPU on its own.
//
// ZOVUDAVEVIV_SIMD narrows the choice: "off" keeps every family on its
// portable loops, "avx2" caps them at AVX2, "avx512" (or anything else, or
// nothing) lets each use the widest set it has a kernel for.  Results are
// the same bits whatever the choice; the setting exists so that the paths
// can be compared and timed.
//
// The level is one value per process even though each extension module
// links its own copy of this library: the bindings hand the first module's
// state to the others when they are initialised (see use_shared_state).
// Only portable code includes this header, never a kernel file compiled
// for one instruction set (its inline functions must not be built with
// those flags).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zovudaveviv::cpu {

// Ordered: a wider set includes every narrower one.
enum class Simd : int { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };

// The kernel families, each with the widest set it has a kernel for.
enum class Family : int { kPairs = 0, kColumns = 1, kQuantization = 2, kIntegerDots = 3 };

struct FamilyInfo {
  Family family;
  const char* name;  // as _engine.kernel_paths() reports it
  Simd widest;
};

inline constexpr FamilyInfo kFamilies[] = {
    {Family::kPairs, "pairs", Simd::kAvx512},
    {Family::kColumns, "columns", Simd::kAvx2},
    {Family::kQuantization, "quantization", Simd::kAvx512},
    // AVX-512 with VNNI only: there is no AVX2 kernel of the integer dots.
    {Family::kIntegerDots, "integer_dots", Simd::kAvx512},
};

// The widest set the processor and the operating system run (and this
// build has kernels for), detected once.
Simd supported();

// The state behind level(): one per process.  The first module initialised
// publishes its own; each module initialised later adopts it, before any of
// its functions can run.
struct SharedState {
  std::atomic<int> level{-1};  // a Simd, or -1 until first asked
};

SharedState* shared_state();
void use_shared_state(SharedState* state);

namespace detail {
extern SharedState* g_state;
Simd resolve_level();    // the first ask: reads the environment
bool has_avx512_vnni();  // detected once
}  // namespace detail

// The widest set any kernel may use: supported(), capped by
// ZOVUDAVEVIV_SIMD (read on the first call) or by set_level_for_tests.
// Inline, since the column sums ask once per row: one relaxed load.
inline Simd level() {
  const int current = detail::g_state->level.load(std::memory_order_relaxed);
  return current >= 0 ? static_cast<Simd>(current) : detail::resolve_level();
}

// The set `family` runs: level(), capped by the family's widest kernel.
inline Simd chosen(Family family) {
  const Simd widest = kFamilies[static_cast<int>(family)].widest;
  const Simd current = level();
  const Simd capped = static_cast<int>(current) < static_cast<int>(widest) ? current : widest;
  if (family == Family::kIntegerDots) {
    return capped == Simd::kAvx512 && detail::has_avx512_vnni() ? capped : Simd::kScalar;
  }
  return capped;
}

// "scalar", "avx2" or "avx512": how kernel_path() reports a choice.
const char* path_name(Simd simd);

// "off", "avx2" or "avx512": the setting that gives `simd`.
const char* setting_name(Simd simd);

// The set a ZOVUDAVEVIV_SIMD value names ("off" or "scalar", "avx2",
// "avx512", in any case), or nothing for any other text.
std::optional<Simd> parse_setting(std::string_view text);

// For tests only: makes every family choose as if ZOVUDAVEVIV_SIMD had said
// `cap` (capped by supported()), in every module of the process, from the
// next kernel choice on; returns the level in force before.  Calls already
// running keep the kernels they chose.
Simd set_level_for_tests(Simd cap);

}  // namespace zovudaveviv::cpu
