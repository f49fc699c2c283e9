// The engine's one data-parallel loop.
//
// Every task of these loops writes only the outputs of its own indices, so a result never depends on how
// the pool splits the range or on the number of threads. Loops with fewer indices than one task's grain
// run on the calling thread. Nothing here reduces: code that needs a fixed summation order computes each
// partial result per index (or per fixed chunk) into its own slot and joins the slots in index order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

namespace quillan::par {

// body(lo, hi) over sub-ranges of [begin, end) of about `grain` indices (at least 1).
template <class F>
void for_chunks(std::size_t begin, std::size_t end, std::size_t grain, F&& body) {
  if (end <= begin) return;
  grain = std::max<std::size_t>(grain, 1);
  if (end - begin <= grain) {
    body(begin, end);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// body(i) for every i in [begin, end), chunks of about `grain` indices on the pool.
template <class F>
void for_each(std::size_t begin, std::size_t end, std::size_t grain, F&& body) {
  for_chunks(begin, end, grain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i != hi; ++i) body(i);
  });
}

// a() and b() side by side on the pool (each may run its own loops on it); returns when both are done.
template <class A, class B>
void invoke(A&& a, B&& b) {
  tbb::parallel_invoke(a, b);
}

// The indices i in [0, n) with keep(i), ascending: fixed chunks scanned on the pool, each into its own
// list, joined in chunk order (the same list as one scan from 0).
template <class F>
std::vector<std::size_t> indices_where(std::size_t n, F&& keep) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<std::size_t>> parts(chunks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c)
      for (std::size_t i = c * chunk; i < std::min(n, c * chunk + chunk); ++i)
        if (keep(i)) parts[c].push_back(i);
  });
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<std::size_t> out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The grain for loops whose index costs about `cost` elementary steps: tasks of about 32k steps.
inline std::size_t grain_for(std::size_t cost) {
  constexpr std::size_t task_work = std::size_t{1} << 15;
  return std::max<std::size_t>(1, task_work / std::max<std::size_t>(cost, 1));
}

}  // namespace quillan::par
