// Runs a callable when the scope ends, on every return path.
#pragma once

#include <utility>

template <class F> class ScopeExit {
public:
  explicit ScopeExit(F f) noexcept : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_)
      f_();
  }
  void release() noexcept { active_ = false; }

private:
  F f_;
  bool active_ = true;
};

template <class F> ScopeExit<F> scope_exit(F f) { return ScopeExit<F>(std::move(f)); }
