// The Moffat tile hook on one 512-px tile against its four bare FFTW transforms of the padded size (two
// forward, two inverse), each the median of repeated runs on this thread.
//
//   cmake -S . -B build/release -DLOOMSTEAD_BENCHMARKS=ON && cmake --build build/release -j3 --target quillan_deblur_hook_bench
//   build/release/engine/bench/quillan_deblur_hook_bench [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <fftw3.h>

#include "fdml/moffat.hpp"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::size_t a = 512, t = a * a;
  const float fwhm = 4.0f, d = 1.0f;
  // The tile: stretched noise with stars, strength d, the FWHM guide.
  std::mt19937 gen(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::uniform_real_distribution<float> u(0.0f, static_cast<float>(a));
  std::vector<float> lin(t);
  for (float& v : lin) v = nd(gen);
  const float alpha2 = (fwhm / 0.935978f) * (fwhm / 0.935978f);
  for (int s = 0; s < 200; ++s) {
    const float cx = u(gen), cy = u(gen), amp = 20.0f + 500.0f * u(gen) / a;
    for (std::size_t y = 0; y < a; ++y)
      for (std::size_t x = 0; x < a; ++x) {
        const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
        const float r2 = dx * dx + dy * dy;
        if (r2 < 400.0f) lin[y * a + x] += amp * std::pow(1.0f + r2 / alpha2, -3.5f);
      }
  }
  std::vector<float> block(9 * t, 0.0f);
  for (std::size_t i = 0; i < t; ++i) block[i] = std::asinh(lin[i] / 3.0f);
  std::fill_n(block.begin() + t, t, d);
  std::fill_n(block.begin() + 5 * t, t, fwhm / 5.0f);

  const float k = quillan::dbpipe::moffat_kernel_width(fwhm, d);
  const std::size_t pad = std::min(a - 1, static_cast<std::size_t>(std::floor(3.0f * k)) + 8), n = a + 2 * pad;

  quillan::dbpipe::moffat_deconvolve(block, a);  // makes the plans
  std::vector<double> hook;
  for (int r = 0; r < repeats; ++r) hook.push_back(time_of([&] { quillan::dbpipe::moffat_deconvolve(block, a); }));

  fftwf_complex* g = fftwf_alloc_complex(n * n);
  for (std::size_t i = 0; i < n * n; ++i) g[i][0] = g[i][1] = 0.0f;
  const int ni = static_cast<int>(n);
  fftwf_plan fwd = fftwf_plan_dft_2d(ni, ni, g, g, FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_plan inv = fftwf_plan_dft_2d(ni, ni, g, g, FFTW_BACKWARD, FFTW_ESTIMATE);
  std::vector<double> bare;
  for (int r = 0; r < repeats; ++r)
    bare.push_back(time_of([&] {
      fftwf_execute(fwd);
      fftwf_execute(fwd);
      fftwf_execute(inv);
      fftwf_execute(inv);
    }));
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(g);

  const double h = median(hook), b = median(bare);
  std::printf("tile %zu px, kernel FWHM %.2f px, padded grid %zu: hook %.2f ms, four bare FFTW transforms %.2f ms, "
              "ratio %.2f (goal <= 1.5)\n",
              a, k, n, 1e3 * h, 1e3 * b, h / b);
  return 0;
}
