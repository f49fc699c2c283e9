// Profile lines of the classical stages: while QUILLAN_FDML_PROFILE is present (any value), each timed
// step prints "  prof ", its label left-aligned in 28 characters, a blank, the milliseconds since the
// previous line right-aligned in 8 characters with one decimal, and " ms" on standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace quillan::fdml {

class ProfLines {
public:
  ProfLines() : on_(std::getenv("QUILLAN_FDML_PROFILE") != nullptr), mark_(std::chrono::steady_clock::now()) {}
  bool on() const { return on_; }
  void line(std::string_view label) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - mark_).count();
    if (!(ms >= 0.0)) ms = 0.0;
    std::fputs(fmt::format("  prof {:<28} {:>8.1f} ms\n", label, ms).c_str(), stderr);
    mark_ = now;
  }

private:
  bool on_;
  std::chrono::steady_clock::time_point mark_;
};

}  // namespace quillan::fdml
