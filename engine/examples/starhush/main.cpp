// starhush: runs one FD-ML stage of the Quillan engine on a FITS image.
#include <csignal>
#include <expected>
#include <filesystem>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform.hpp"
#include "progress.hpp"
#include "outputs.hpp"
#include "run.hpp"

#if __has_include("fdml/mod.hpp") && __has_include("fdml/runtime.hpp")
#include "fdml/mod.hpp"
#include "fdml/runtime.hpp"
#include "suite_values.hpp"
#define STARHUSH_HAS_PIPELINE 1
#endif

// Builds with the address sanitizer look for leaks as the process exits.
#if defined(__SANITIZE_ADDRESS__)
#define STARHUSH_CHECKS_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STARHUSH_CHECKS_LEAKS 1
#endif
#endif

namespace {

// Ends the process once the run's report and messages are out, without tearing down what the run built:
// the inference sessions with their thread pools, the runtime library's own state and every buffer would
// otherwise be freed one by one at exit, work that only delays the exit a caller waits for. Builds that
// check for leaks at exit end the usual way.
[[nodiscard]] int end_run(int code) {
  quillan::progress::close_progress_sink();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#ifndef STARHUSH_CHECKS_LEAKS
  std::_Exit(code);
#endif
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  quillan::platform::keep_freed_memory();
  // SIGINT, SIGTERM and SIGHUP end a run as a failure does, its files taken away; set up before any
  // other thread starts, so that every thread leaves them to the one that waits for them.
  quillan::starhush::end_runs_on_signals();
  // A parent that stops reading must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The run's stage messages and tile progress, as "[quillan] ..." lines on standard error.
  quillan::progress::open_progress_sink({.echo = true});
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quillan::starhush::StageServices services;
#ifdef STARHUSH_HAS_PIPELINE
  services.run_stage = [](const auto& manifest, std::string_view stage, std::string_view label,
                          const auto& input, const auto& output, const auto& stars, std::string_view device) {
    return quillan::fdml::run_fdml_stage(manifest, stage, label, input, output, stars, device);
  };
  services.provider_for_device = [](std::string_view device) {
    return quillan::fdml::runtime::provider_for_device(device);
  };
#else
  services.run_stage = [](const auto&, std::string_view, std::string_view, const auto&, const auto&,
                          const auto&, std::string_view) -> std::expected<quillan::output::RunReport, std::string> {
    return std::unexpected("this build has no stage pipeline");
  };
  services.provider_for_device = [](std::string_view) { return std::string("cpu"); };
#endif
  // An allocation that fails ends the run as any failure does, with one line (the unwinding takes away
  // what the run had begun to write).
  const std::expected<void, std::string> result = suite::values::guarded(
      [&] { return quillan::starhush::run(args, services, std::cout, std::cerr); },
      [](suite::values::Refused, std::string_view cause) -> std::expected<void, std::string> {
        return std::unexpected(std::string(cause));
      },
      "not enough memory: the run did not fit in the memory this process may use");
  if (!result) {
    std::cerr << fmt::format("starhush: {}\n", result.error()) << std::flush;
    return end_run(1);
  }
  return end_run(0);
}
