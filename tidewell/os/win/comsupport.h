#pragma once
// COM helpers shared by the replay buffer's Windows pieces (capture, sound,
// encoder), which all run on the recorder's capture thread: a scoped
// interface pointer, the thread's COM apartment, and the performance
// counter's times on the steady clock the recorder stamps frames with.
#include <chrono>
#include <cstdint>

#include <windows.h>

#include <objbase.h>

namespace tw::os::win {

// Releases a COM pointer at the end of its scope.
template <typename T> class Com {
public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset() {
    if (m_p)
      m_p->Release();
    m_p = nullptr;
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T** put() {
    reset();
    return &m_p;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return m_p != nullptr; }

private:
  T* m_p = nullptr;
};

// COM on the calling thread, in the multithreaded apartment when the thread
// has none yet; undone only when this call did it.
class ComApartment {
public:
  ComApartment() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    m_owned = SUCCEEDED(hr); // S_FALSE too: balanced by CoUninitialize
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (m_owned)
      ::CoUninitialize();
  }

private:
  bool m_owned = false;
};

inline std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A performance-counter time in 100-ns units (what captured frames and
// sound packets carry) on the steady clock: both clocks advance together,
// so the offset measured now holds for any recent instant.
inline std::int64_t qpc100nsToSteadyNs(std::int64_t qpc100ns) {
  LARGE_INTEGER now{}, freq{};
  ::QueryPerformanceFrequency(&freq);
  ::QueryPerformanceCounter(&now);
  const std::int64_t steady = steadyNowNs();
  const std::int64_t nowNs = static_cast<std::int64_t>(static_cast<long double>(now.QuadPart) * 1e9L /
                                                       static_cast<long double>(freq.QuadPart));
  return steady - (nowNs - qpc100ns * 100);
}

} // namespace tw::os::win
