#pragma once
// The annotate solve road of brevant, without a window: the steps of the solve
// thread, reporting through callbacks. The window's solve thread posts its
// events from these callbacks; brevant-tool prints them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "job.hpp"

namespace brevant {

// What the solve road reports, in the order it can happen.
struct SolveEvents {
    std::function<void(const std::optional<std::string>& key)> cache_key;
    std::function<void()> reused;                          // restored from the cache; the road ends
    std::function<void(const std::string& text)> status;   // a status text
    std::function<void(const std::string& text)> fail;     // the road ends without a solve
    std::function<void(int code)> solved;                  // 0 solved, else the last run's code
};

// The output mode of the annotate and align solves: 1 with QY_PERF_SOLVE_V2
// on, 0 with it off.
std::uint8_t annotate_output_mode();

// The hinted re-solve over the cache's hints of same-size pictures; true when
// one solved (index-path.txt is then written).
bool solve_hinted_mode(const Job& job, std::uint8_t mode, const std::function<void(const std::string&)>& progress);

// The whole road: cache key, restore, camera facts, hinted attempt, the
// candidate loop, index-path.txt, the local field catalogue. Storing the
// solution in the cache is the caller's step after a solve (keep_solution).
void run_annotate_solve(const Job& job, const SolveEvents& events);

// Stores the job's solve outputs under the key (the window's keep_solution).
void keep_solution(const Job& job, const std::optional<std::string>& key);

}  // namespace brevant
