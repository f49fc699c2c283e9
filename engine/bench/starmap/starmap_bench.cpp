// The star maps and the PSF cleanup on rendered frames, for bench/starmap/benchmark.py:
//
//   quillan_starmap_bench make DIR WIDTH HEIGHT STARS [colour]
//                                                          frame.fits, background.fits and truth.json in DIR
//   quillan_starmap_bench maps DIR REPEAT [OUT [model]]    build_star_maps: median seconds, FWHM, recall; with
//                                                          OUT, the maps (disc_mask.fits, sat_dilated.fits) and
//                                                          the star lists (maps.json) of the last run, to compare
//                                                          two builds byte for byte; "model" sets the model's
//                                                          star option
//   quillan_starmap_bench cleanup DIR X0 Y0 SIDE REPEAT    psf_cleanup on a crop: median seconds; writes
//                                                          crop.fits, crop_bg.fits and cleaned.fits in DIR
//
// "--threads N" first limits the pool. One JSON object on standard output per command.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/global_control.h>

#include "fdml/starmap/builder.hpp"
#include "fdml/starmap/psf_cleanup.hpp"
#include "fits.hpp"
#include "platform.hpp"
#include "support/render.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillan;
using Plane = std::vector<float>;

// Takes a copy, so the caller's samples keep their order. It needs at least one sample, so REPEAT
// must be 1 or more. With an even count it gives the upper of the two middle values: 4 samples
// give index 2 after sorting.
double median_seconds(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

template <class F>
double timed(F&& f) {
  // A steady clock never steps back, so a change of the system time during a run cannot distort a
  // sample.
  const auto s = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
}

// The seed and the other options set here are constants; between calls only the size, the star
// count and colour vary, which keeps results comparable.
int make(const fs::path& dir, std::size_t w, std::size_t h, std::size_t stars, bool colour) {
  render::Options o;
  o.width = w;
  o.height = h;
  o.seed = 17;
  o.stars = stars;
  o.fwhm = 3.2f;
  o.psf = render::Psf::Moffat;
  o.noise = 0.004f;
  o.sky = 0.08f;
  o.gradient = 0.03f;
  o.peak_min = 0.02f;
  o.saturated = 0.02f;
  o.clip = 0.98f;
  o.colour = colour;
  const render::Frame f = render::render(o);
  fs::create_directories(dir);
  if (auto ok = fits::write_fits(dir / "frame.fits", w, h, f.planes, {}); !ok) return std::fputs(ok.error().c_str(), stderr), 1;
  // write_fits takes a list of planes, so the single background plane is wrapped in one.
  const std::vector<Plane> bg{f.background};
  if (auto ok = fits::write_fits(dir / "background.fits", w, h, bg, {}); !ok) return 1;
  nlohmann::json t;
  t["noise"] = f.noise;
  t["fwhm"] = o.fwhm;
  t["stars"] = nlohmann::json::array();
  // The order of the four numbers is a contract with maps, which reads the position from 0 and 1
  // and the amplitude from 2.
  for (const render::Star& s : f.stars) t["stars"].push_back({s.x, s.y, s.amplitude, s.sat_radius});
  std::ofstream(dir / "truth.json") << t.dump();
  std::printf("%s\n", nlohmann::json{{"width", w}, {"height", h}, {"stars", f.stars.size()}}.dump().c_str());
  return 0;
}

// Step timings are left out of maps.json because they differ from run to run and would spoil a
// byte for byte comparison. The JSON library sorts object keys, so the order of the assignments
// below does not affect the text.
int dump_maps(const fs::path& out, const fdml::starmap::StarMaps& m, std::size_t w, std::size_t h) {
  fs::create_directories(out);
  const std::vector<Plane> disc{m.disc_mask}, sat{m.sat_dilated};
  if (!fits::write_fits(out / "disc_mask.fits", w, h, disc, {}) || !fits::write_fits(out / "sat_dilated.fits", w, h, sat, {}))
    return std::fputs("cannot write the maps\n", stderr), 1;
  nlohmann::json j;
  j["star_count"] = m.star_count;
  j["measured_count"] = m.measured_count;
  j["fwhm"] = m.fwhm;
  j["sigma"] = m.sigma;
  j["clip_level"] = m.clip_level;
  j["fw_boot"] = m.fw_boot;
  j["fragment_discs"] = m.fragment_discs;
  j["guard_discs"] = m.guard_discs;
  j["nebula_members"] = m.nebula_members;
  j["note"] = m.note.value_or("");
  if (m.bright) {
    const auto& b = *m.bright;
    j["bright"] = {{"y", b.y}, {"x", b.x}, {"radius", b.radius}, {"wide", b.wide}, {"scale", b.scale},
                   {"spike_radius", b.spike_radius}, {"class", b.star_class}};
    // The first push_back creates the "spikes" array, so the key is absent when there are none,
    // just as "bright" is absent when the maps hold no bright list.
    for (const auto& s : b.spikes) j["bright"]["spikes"].push_back({s.star, s.angle, s.length});
  }
  std::ofstream(out / "maps.json") << j.dump();
  return 0;
}

// Recall is the share of sufficiently bright stars in truth.json whose rounded centre lies on the
// disc mask, so DIR must hold the output of make.
int maps(const fs::path& dir, int repeat, const fs::path& out, bool model_option) {
  auto f = fits::read_fits(dir / "frame.fits");
  if (!f) return std::fputs(f.error().c_str(), stderr), 1;
  // last is the index of the final plane, used to fill three channels from fewer: one plane gives
  // 0, 0, 0, two give 0, 1, 1 and three give 0, 1, 2.
  const std::size_t w = f->width, h = f->height, last = f->planes.size() - 1;
  std::vector<double> t;
  fdml::starmap::StarMaps m;
  for (int k = 0; k < repeat; ++k)
    t.push_back(timed([&] {
      // Each run overwrites m, so the maps, step times and recall reported later come from the
      // last run, while the seconds are the median of all runs.
      m = fdml::starmap::build_star_maps({f->planes[0], f->planes[std::min<std::size_t>(1, last)],
                                          f->planes[std::min<std::size_t>(2, last)], w, h},
                                         4000, false, model_option);
    }));
  if (!out.empty())
    if (const int rc = dump_maps(out, m, w, h); rc != 0) return rc;
  nlohmann::json truth;
  std::ifstream(dir / "truth.json") >> truth;
  const float noise = truth["noise"].get<float>();
  std::size_t bright = 0, found = 0;
  for (const auto& s : truth["stars"]) {
    // Fainter stars count neither for nor against recall. With a noise of 0.004 the limit is an
    // amplitude of 0.04.
    if (s[2].get<float>() < 10.0f * noise) continue;
    ++bright;
    // A negative coordinate turns into a huge unsigned value, so the one upper bound check below
    // rejects it too. A star at x = 99.6 in a frame 100 wide rounds to 100 and is also rejected,
    // yet it has already been counted as bright and so lowers recall.
    const auto x = static_cast<std::size_t>(std::lround(s[0].get<float>()));
    const auto y = static_cast<std::size_t>(std::lround(s[1].get<float>()));
    if (x < w && y < h && m.disc_mask[y * w + x] >= 0.5f) ++found;
  }
  nlohmann::json steps = nlohmann::json::object();
  // Steps that share a label overwrite one another, leaving the last one's seconds.
  for (const auto& st : m.timings) steps[st.label] = st.seconds;
  // The divisor is at least 1, so a frame with no bright star reports a recall of 0 instead of
  // dividing by zero.
  std::printf("%s\n", nlohmann::json{{"seconds", median_seconds(t)},
                                     {"steps", steps},
                                     {"fwhm", m.fwhm},
                                     {"sigma", m.sigma},
                                     {"recall", static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(bright, 1))},
                                     {"stars_10sigma", bright}}
                          .dump()
                          .c_str());
  return 0;
}

// The square must lie inside the frame, with x0 + side at most the width and y0 + side at most the
// height. Both files must have the same size, because the crop of the background also steps by the
// frame's width.
int cleanup(const fs::path& dir, std::size_t x0, std::size_t y0, std::size_t side, int repeat) {
  auto f = fits::read_fits(dir / "frame.fits");
  auto b = fits::read_fits(dir / "background.fits");
  if (!f || !b) return std::fputs("cannot read the frame\n", stderr), 1;
  const auto crop = [&](const Plane& p) {
    Plane out(side * side);
    // Copies row by row. With a width of 100, x0 = 10 and y0 = 20, row 1 starts at 21 * 100 + 10 =
    // 2110 and lands at offset side in the crop.
    for (std::size_t r = 0; r < side; ++r)
      std::copy_n(p.begin() + static_cast<std::ptrdiff_t>((y0 + r) * f->width + x0), side, out.begin() + static_cast<std::ptrdiff_t>(r * side));
    return out;
  };
  // Only the first plane is used, so a colour frame is cleaned in one channel.
  const std::vector<Plane> in{crop(f->planes[0])}, bg{crop(b->planes[0])};
  std::vector<double> t;
  std::vector<Plane> out;
  // Every run starts from the same untouched crop. The 3.2f matches the fwhm that make renders
  // with, so a change there belongs here too.
  for (int k = 0; k < repeat; ++k)
    t.push_back(timed([&] { out = fdml::starmap::psf_cleanup(in, side, side, std::nullopt, std::nullopt, nullptr, 3.2f); }));
  // The background crop takes no part in the cleanup; it is written so that the cleaned result can
  // be compared with it.
  if (!fits::write_fits(dir / "crop.fits", side, side, in, {}) || !fits::write_fits(dir / "crop_bg.fits", side, side, bg, {}) ||
      !fits::write_fits(dir / "cleaned.fits", side, side, out, {}))
    return 1;
  std::printf("%s\n", nlohmann::json{{"seconds", median_seconds(t)}}.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::keep_freed_memory();  // as the runner does
  std::vector<std::string> a(argv + 1, argv + argc);
  std::optional<tbb::global_control> threads;
  // The limit holds only while the global_control object lives, which is why the optional is
  // declared outside this block and lasts until main returns.
  if (a.size() >= 2 && a[0] == "--threads") {
    threads.emplace(tbb::global_control::max_allowed_parallelism, std::stoul(a[1]));
    // Removing the two words puts the command at a[0], so the checks below work the same with or
    // without the option.
    a.erase(a.begin(), a.begin() + 2);
  }
  if ((a.size() == 5 || (a.size() == 6 && a[5] == "colour")) && a[0] == "make")
    return make(a[1], std::stoul(a[2]), std::stoul(a[3]), std::stoul(a[4]), a.size() == 6);
  // A fourth word is OUT. A fifth other than "model" is accepted and leaves the option off.
  if (a.size() >= 3 && a.size() <= 5 && a[0] == "maps")
    return maps(a[1], std::stoi(a[2]), a.size() >= 4 ? fs::path(a[3]) : fs::path(), a.size() == 5 && a[4] == "model");
  if (a.size() == 6 && a[0] == "cleanup")
    return cleanup(a[1], std::stoul(a[2]), std::stoul(a[3]), std::stoul(a[4]), std::stoi(a[5]));
  // Wrong usage exits with 2, while a command that fails returns 1.
  std::fputs("usage: quillan_starmap_bench [--threads N] make DIR W H STARS [colour] | maps DIR REPEAT [OUT [model]] | cleanup DIR X0 Y0 SIDE REPEAT\n", stderr);
  return 2;
}
