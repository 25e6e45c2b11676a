// Releasing the interpreter lock around native work; see lock.h.
#include "lock.h"

#include <thread>

namespace zovudaveviv::py {

LookIn LockReleased::look_in(PyObject* progress, const std::atomic<std::uint64_t>* done,
                             std::uint64_t total) {
  return [this, progress, done, total] {
    take();
    bool go_on = PyErr_CheckSignals() == 0;
    const auto now = std::chrono::steady_clock::now();
    if (go_on && progress != nullptr && now - last_report_ >= kProgressInterval) {
      last_report_ = now;
      go_on = report_progress(progress, done->load(std::memory_order_relaxed), total);
    }
    give();
    return go_on;
  };
}

void LockReleased::park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool report_progress(PyObject* progress, std::uint64_t done, std::uint64_t total) {
  Owned result =
      Owned::steal(PyObject_CallFunction(progress, "KK", static_cast<unsigned long long>(done),
                                         static_cast<unsigned long long>(total)));
  return static_cast<bool>(result);
}

}  // namespace zovudaveviv::py
