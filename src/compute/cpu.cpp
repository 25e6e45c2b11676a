// The instruction sets the kernels may use; see cpu.h.
//
// __builtin_cpu_supports checks the operating system saves the wide
// registers (XGETBV) as well as the CPUID bits, so a set it reports can be
// used as it is.
#include "cpu.h"

#include <cstdlib>
#include <iterator>
#include <string>

namespace zovudaveviv::cpu {
namespace {

constexpr bool families_in_order() {
  for (int f = 0; f < static_cast<int>(std::size(kFamilies)); ++f) {
    if (static_cast<int>(kFamilies[f].family) != f) return false;
  }
  return true;
}
static_assert(families_in_order(), "kFamilies is indexed by Family");

Simd detect() {
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Simd::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Simd::kAvx2;
#endif
  return Simd::kScalar;
}

Simd narrower(Simd a, Simd b) { return static_cast<int>(a) < static_cast<int>(b) ? a : b; }

SharedState g_own_state;

// The level ZOVUDAVEVIV_SIMD gives on this machine.
Simd from_environment() {
  const char* setting = std::getenv("ZOVUDAVEVIV_SIMD");
  Simd cap = Simd::kAvx512;
  if (setting != nullptr) {
    if (const std::optional<Simd> named = parse_setting(setting)) cap = *named;
  }
  return narrower(cap, supported());
}

}  // namespace

Simd supported() {
  static const Simd detected = detect();
  return detected;
}

namespace detail {

// Written only while a module is initialised, before any of its functions
// (and so any thread of this copy of the library) can run.
SharedState* g_state = &g_own_state;

bool has_avx512_vnni() {
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vnni") != 0;
  }();
  return present;
#else
  return false;
#endif
}

Simd resolve_level() {
  // Two threads asking first both read the same environment and machine;
  // whichever stores first, they agree (unless a test override came in
  // between, which then stands).
  int expected = -1;
  const int resolved = static_cast<int>(from_environment());
  if (g_state->level.compare_exchange_strong(expected, resolved, std::memory_order_relaxed)) {
    return static_cast<Simd>(resolved);
  }
  return static_cast<Simd>(expected);
}

}  // namespace detail

const char* path_name(Simd simd) {
  switch (simd) {
    case Simd::kAvx512: return "avx512";
    case Simd::kAvx2: return "avx2";
    case Simd::kScalar: break;
  }
  return "scalar";
}

const char* setting_name(Simd simd) { return simd == Simd::kScalar ? "off" : path_name(simd); }

std::optional<Simd> parse_setting(std::string_view text) {
  // In any case, and "scalar" as the paths are named: OFF or scalar pinning
  // nothing would leave a comparison of the paths silently comparing one.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "off" || lower == "scalar") return Simd::kScalar;
  if (lower == "avx2") return Simd::kAvx2;
  if (lower == "avx512") return Simd::kAvx512;
  return std::nullopt;
}

Simd set_level_for_tests(Simd cap) {
  const Simd previous = level();
  detail::g_state->level.store(static_cast<int>(narrower(cap, supported())),
                               std::memory_order_relaxed);
  return previous;
}

SharedState* shared_state() { return detail::g_state; }

void use_shared_state(SharedState* state) {
  if (state != nullptr) detail::g_state = state;
}

}  // namespace zovudaveviv::cpu
