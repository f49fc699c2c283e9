/*
 * Runs one image operation on a FITS frame, times it, writes the result as FITS and prints a JSON
 * report line. Arguments are parsed first, then checked against the table of keys, and only then
 * turned into a closure with its parameters and input files already loaded, so that the clock
 * covers the operation alone. Most operations run plane by plane and a few take all planes
 * together; the two kinds have their own result types and factories. Stage commands are handed on
 * before any of this.
 */
#include "lab.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "fdml/crowd.hpp"
#include "fdml/dbpipe.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/ridge.hpp"
#include "fdml/starmap/fill.hpp"
#include "fdml/starmap/graphic.hpp"
#include "fdml/starmap/kernels.hpp"
#include "fdml/starmap/profile.hpp"
#include "fdml/v10z.hpp"
#include "fits.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "stage.hpp"

namespace quillan::lab {

namespace {

constexpr const char* kUsage =
    "usage: quillan_lab [--threads N] op NAME --in IN.fits --out OUT.fits [KEY=VALUE ...] [--repeat K]";

// The whole text must be digits: from_chars takes no sign or leading space for an unsigned type,
// and the end pointer check refuses "12x". A value too large for size_t fails through the error
// code.
std::expected<std::size_t, std::string> parse_count(const std::string& what, const std::string& v, bool zero_ok) {
  std::size_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || (!zero_ok && n == 0))
    return std::unexpected(fmt::format("quillan_lab: bad {} '{}'", what, v));
  return n;
}

// from_chars also accepts "inf" and "nan", so finiteness is tested separately.
std::expected<float, std::string> parse_float(const std::string& key, const std::string& v) {
  float f = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || !std::isfinite(f))
    return std::unexpected(fmt::format("quillan_lab: bad value for {}: '{}'", key, v));
  return f;
}

// The keys each operation takes, all required.
const std::map<std::string, std::vector<std::string>>& op_keys() {
  // check_op refuses keys outside this table and demands those in it, while the factories fetch
  // them with at(). An operation added there needs its keys listed here too.
  static const std::map<std::string, std::vector<std::string>> k = {
      {"gaussian_blur", {"sigma"}},
      {"gaussian_blur_decimated", {"sigma", "min_coarse_sigma"}},
      {"box_mean", {"side"}},
      {"max_filter", {"side"}},
      {"resize_bilinear", {"width", "height"}},
      {"distance_transform", {}},
      {"label_components", {}},
      {"footprint_rank_filter", {"fwhm"}},
      {"local_sky_background", {"q"}},
      {"block_noise_map", {"block", "exact"}},
      {"fill_masked_multiscale", {"mask"}},
      {"graphic_mask", {}},
      {"median_star_profile", {"stars"}},
      {"detect_at_scale", {"fwhm"}},
      {"ridge_scale", {"B"}},
  };
  return k;
}

// These are parsed as whole numbers from 1 to 65536. Keys that are neither here, nor paths, nor
// "exact" are parsed as floats.
const std::set<std::string> kCountKeys = {"side", "width", "height", "block"};
// Keys that name files.
const std::set<std::string> kPathKeys = {"mask", "stars"};

// Operations on all planes of the frame together (the others run plane by plane).
bool frame_op(const std::string& op) {
  // Keep this list in step with make_frame_op, whose last branch takes whatever name is left
  // without testing it.
  return op == "fill_masked_multiscale" || op == "graphic_mask" || op == "median_star_profile";
}

// The star pixels of a CSV file with a header line and the columns x, y (rounded to the nearest pixel).
std::expected<std::vector<std::size_t>, std::string> read_star_csv(const std::string& path, std::size_t w,
                                                                   std::size_t h) {
  std::ifstream in(path);
  if (!in) return std::unexpected(fmt::format("{}: cannot open", path));
  std::string line;
  std::getline(in, line);
  // SIZE_MAX marks a column that has not been found. The columns may stand in any order and among
  // others.
  std::size_t xcol = SIZE_MAX, ycol = SIZE_MAX, col = 0;
  for (std::size_t at = 0;; ++col) {
    const std::size_t comma = line.find(',', at);
    std::string name = line.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Quotes, blanks and the carriage return of a CRLF file are removed so that a header such as
    // "x", "y" still matches.
    std::erase_if(name, [](char c) { return c == ' ' || c == '\r' || c == '"'; });
    if (name == "x") xcol = col;
    if (name == "y") ycol = col;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (xcol == SIZE_MAX || ycol == SIZE_MAX) return std::unexpected(fmt::format("{}: needs the columns x and y", path));
  std::vector<std::size_t> stars;
  for (std::size_t row = 2; std::getline(in, line); ++row) {
    if (line.empty() || line == "\r") continue;
    double x = NAN, y = NAN;
    std::size_t c = 0, at = 0;
    for (;; ++c) {
      const std::size_t comma = line.find(',', at);
      const std::string cell = line.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (c == xcol || c == ycol) {
        double v = 0;
        const char* b = cell.data() + cell.find_first_not_of(' ');
        const auto [p, ec] = std::from_chars(b, cell.data() + cell.size(), v);
        // Only the error code is checked, not where the number ended, so a carriage return after
        // the last cell is accepted.
        if (ec != std::errc()) return std::unexpected(fmt::format("{}: line {}: bad number '{}'", path, row, cell));
        (c == xcol ? x : y) = v;
      }
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    const double xr = std::round(x), yr = std::round(y);
    // The test is written as a negated "inside" so that NaN fails it too. A row too short to reach
    // x or y leaves NaN there and is reported here.
    if (!(xr >= 0 && yr >= 0 && xr < static_cast<double>(w) && yr < static_cast<double>(h)))
      return std::unexpected(fmt::format("{}: line {}: star outside the {}x{} frame", path, row, w, h));
    // Pixels are row-major indices: in a frame 100 wide, x = 3.4 and y = 2.6 round to 3 and 3 and
    // give 3 * 100 + 3 = 303.
    stars.push_back(static_cast<std::size_t>(yr) * w + static_cast<std::size_t>(xr));
  }
  return stars;
}

// The size is that of the output planes, which need not match the frame. The JSON text starts with
// its own comma because it is appended after other members.
struct FrameResult {
  std::vector<std::vector<float>> planes;
  std::size_t width = 0, height = 0;
  std::string json;  // members added to the report line
};

using FrameOp = std::function<FrameResult(const std::vector<std::vector<float>>&, std::size_t, std::size_t)>;

// The frame operation with its file inputs read; errors name the file.
std::expected<FrameOp, std::string> make_frame_op(const LabArgs& a, std::size_t w, std::size_t h) {
  if (a.op == "fill_masked_multiscale") {
    // The mask is read while the closure is built, so file access stays out of the timings.
    auto m = fits::read_fits(a.keys.at("mask"));
    if (!m) return std::unexpected(m.error());
    if (m->width != w || m->height != h || m->planes.empty())
      return std::unexpected(fmt::format("{}: the mask is {}x{} but the frame is {}x{}", a.keys.at("mask"), m->width,
                                         m->height, w, h));
    // A std::function must be copyable; the shared pointer lets its copies use one mask instead of
    // duplicating it.
    auto mask = std::make_shared<std::vector<std::uint8_t>>(w * h);
    for (std::size_t i = 0; i < mask->size(); ++i) (*mask)[i] = m->planes[0][i] > 0.5f ? 1 : 0;
    return [mask](auto& planes, auto w, auto h) {
      // The spans only refer to the planes, which must stay alive during the call.
      const std::vector<std::span<const float>> views(planes.begin(), planes.end());
      return FrameResult{fdml::starmap::fill_masked_multiscale(views, w, h, *mask), w, h, {}};
    };
  }
  if (a.op == "graphic_mask")
    return [](auto& planes, auto w, auto h) {
      const std::vector<std::span<const float>> views(planes.begin(), planes.end());
      std::vector<output::StageTiming> timings;
      const auto mask = fdml::starmap::graphic_mask(views, w, h, timings, "post:graphic");
      // When no mask comes back, the plane stays zero and mask_px is 0.
      FrameResult r{{std::vector<float>(w * h, 0.0f)}, w, h, {}};
      std::size_t px = 0;
      if (mask)
        for (std::size_t i = 0; i < mask->size(); ++i) {
          r.planes[0][i] = static_cast<float>((*mask)[i]);
          px += (*mask)[i];
        }
      r.json = fmt::format(",\"mask_px\":{}", px);
      return r;
    };
  // Only median_star_profile is left here, as run_lab calls this function just for the names in
  // frame_op.
  auto stars = read_star_csv(a.keys.at("stars"), w, h);
  if (!stars) return std::unexpected(stars.error());
  auto list = std::make_shared<std::vector<std::size_t>>(std::move(*stars));
  return [list](auto& planes, auto w, auto h) {
    const std::vector<std::span<const float>> views(planes.begin(), planes.end());
    // A single plane serves as its own mean; several are averaged into one first.
    const std::vector<float> mean = planes.size() == 1 ? planes[0] : v10z::mean_of_planes(views, w * h, static_cast<float>(planes.size()));
    const auto profile = fdml::starmap::median_star_profile(mean, w, h, *list);
    // The profile is written as an image 41 wide and 1 high. Without a profile it stays zero and
    // the report says null.
    FrameResult r{{std::vector<float>(41, 0.0f)}, 41, 1, ",\"profile\":null"};
    if (profile) {
      std::copy(profile->begin(), profile->end(), r.planes[0].begin());
      std::string values;
      for (std::size_t k = 0; k < 41; ++k) values += fmt::format("{}{}", k ? "," : "", (*profile)[k]);
      r.json = fmt::format(",\"profile\":[{}]", values);
    }
    return r;
  };
}

// The outcome for one plane. The component count carries the labels found by label_components or
// the peaks of detect_at_scale, and stays 0 for the other operations.
struct Result {
  std::vector<float> plane;
  std::size_t width = 0, height = 0;
  std::size_t components = 0;
  // An operation that writes every output value may leave them here instead, in storage that was never
  // cleared (as a peer's fresh output array is); they become `plane` after the clock stops.
  std::unique_ptr<float[]> fresh;
};

using Op = std::function<Result(const std::vector<float>&, std::size_t, std::size_t)>;

// Relies on check_op having passed: the helpers dereference the parsed values without a test.
// Parameters are captured by value because the closure outlives the helpers and is called again
// for each plane and repeat.
Op make_op(const LabArgs& a) {
  auto f = [&](const char* k) { return *parse_float(k, a.keys.at(k)); };
  auto n = [&](const char* k) { return *parse_count(k, a.keys.at(k), false); };
  const std::string& op = a.op;
  if (op == "gaussian_blur") {
    const float s = f("sigma");
    return [s](auto& p, auto w, auto h) { return Result{imgops::gaussian_blur(p, w, h, s), w, h}; };
  }
  if (op == "gaussian_blur_decimated") {
    const float s = f("sigma"), m = f("min_coarse_sigma");
    return [s, m](auto& p, auto w, auto h) { return Result{imgops::gaussian_blur_decimated(p, w, h, s, m), w, h}; };
  }
  if (op == "box_mean") {
    const std::size_t side = n("side");
    return [side](auto& p, auto w, auto h) { return Result{imgops::box_mean(p, w, h, side), w, h}; };
  }
  if (op == "max_filter") {
    const std::size_t side = n("side");
    return [side](auto& p, auto w, auto h) { return Result{imgops::max_filter(p, w, h, side), w, h}; };
  }
  if (op == "resize_bilinear") {
    const std::size_t dw = n("width"), dh = n("height");
    return [dw, dh](auto& p, auto w, auto h) {
      Result r{{}, dw, dh};
      // Filling a vector with zeros first would add to the measured time, so the values go into
      // uncleared storage that run_lab copies later.
      r.fresh = platform::large_scratch<float>(dw * dh);
      imgops::resize_bilinear_into(p, w, h, dw, dh, std::span<float>(r.fresh.get(), dw * dh));
      return r;
    };
  }
  if (op == "detect_at_scale") {
    const float fwhm = f("fwhm");
    return [fwhm](auto& p, auto w, auto h) {
      // The detection reads a background-free frame: the plane minus its
      // level, the median of every 4th pixel of every 4th row (as the noise
      // map takes its level on large frames).
      const std::size_t sw = (w + 3) / 4, sh = (h + 3) / 4;
      std::vector<float> sample(sw * sh);
      par::for_each(0, sh, 64, [&](std::size_t j) {
        for (std::size_t i = 0; i < sw; ++i) sample[j * sw + i] = p[4 * j * w + 4 * i];
      });
      const float level = imgops::median_large(sample);
      std::vector<float> image(p.size());
      par::for_each(0, image.size(), std::size_t{1} << 16, [&](std::size_t i) { image[i] = p[i] - level; });
      fdml::starmap::DetectionContext ctx;
      ctx.image = image;
      ctx.width = w;
      ctx.height = h;
      const fdml::starmap::Detection d = fdml::starmap::detect_at_scale(ctx, fwhm);
      Result r{std::vector<float>(d.flags.size()), w, h};
      par::for_each(0, d.flags.size(), std::size_t{1} << 16, [&](std::size_t i) { r.plane[i] = d.flags[i]; });
      // Counts the flags equal to 1, which the report prints as "peaks".
      r.components = static_cast<std::size_t>(std::count(d.flags.begin(), d.flags.end(), std::uint8_t{1}));
      return r;
    };
  }
  if (op == "ridge_scale") {
    // The text is parsed as a float and then widened, so 0.1 arrives as the nearest float and not
    // the nearest double.
    const double B = f("B");
    return [B](auto& p, auto w, auto h) { return Result{ridge::ridge_scale(p, w, h, B), w, h}; };
  }
  if (op == "distance_transform")
    return [](auto& p, auto w, auto h) { return Result{dbpipe::distance_transform(p, w, h), w, h}; };
  if (op == "label_components")
    return [](auto& p, auto w, auto h) {
      std::vector<std::uint8_t> mask(w * h);
      // Anything above 0.5 belongs to the mask; NaN fails the comparison and counts as background.
      for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = p[i] > 0.5f ? 1 : 0;
      const auto comps = imgops::label_components(mask, w, h);
      // Component j is written as j + 1, so 0 stays free for the background and the third
      // component reads 3. A float holds such labels exactly up to 16777216.
      Result r{std::vector<float>(w * h, 0.0f), w, h, comps.size()};
      for (std::size_t j = 0; j < comps.size(); ++j)
        for (std::size_t i : comps[j]) r.plane[i] = static_cast<float>(j + 1);
      return r;
    };
  if (op == "footprint_rank_filter") {
    // The footprint depends only on fwhm, so it is built once, outside the clock, and shared by
    // the calls.
    const auto fp = std::make_shared<crowd::RankFootprint>(crowd::cluster_rank_footprint(f("fwhm")));
    return [fp](auto& p, auto w, auto h) {
      return Result{crowd::footprint_rank_filter(p, w, h, fp->offsets, fp->rank), w, h};
    };
  }
  if (op == "local_sky_background") {
    const float q = f("q");
    return [q](auto& p, auto w, auto h) { return Result{crowd::local_sky_background(p, w, h, q), w, h}; };
  }
  // What remains is block_noise_map. An operation missing from the branches above would end up
  // here and throw at the lookup of "block", unless it has that key too.
  const std::size_t b = n("block");
  const bool exact = a.keys.at("exact") == "1" || a.keys.at("exact") == "true";
  return [b, exact](auto& p, auto w, auto h) { return Result{imgops::block_noise_map(p, w, h, b, exact), w, h}; };
}

}  // namespace

// Options may come in any order, but KEY=VALUE pairs count only after the operation is named. A
// repeated option such as --in overrides the earlier one, while a repeated key is an error.
std::expected<LabArgs, std::string> parse_lab_args(const std::vector<std::string>& args) {
  LabArgs a;
  bool have_op = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Taking a value moves the loop index forward, so the loop does not read that value as an
    // argument of its own.
    auto value = [&](const char* name) -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("quillan_lab: {} needs a value", name));
      return args[++i];
    };
    if (s == "--threads") {
      auto v = value("--threads");
      if (!v) return std::unexpected(v.error());
      auto n = parse_count("--threads", *v, false);
      if (!n) return std::unexpected(n.error());
      a.threads = *n;
    } else if (s == "--repeat") {
      auto v = value("--repeat");
      if (!v) return std::unexpected(v.error());
      auto n = parse_count("--repeat", *v, false);
      if (!n) return std::unexpected(n.error());
      if (*n > 10000) return std::unexpected("quillan_lab: --repeat above 10000");
      a.repeat = *n;
    } else if (s == "--in" || s == "--out") {
      auto v = value(s.c_str());
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected(fmt::format("quillan_lab: {} needs a file name", s));
      (s == "--in" ? a.in : a.out) = *v;
    } else if (s == "op" && !have_op) {
      auto v = value("op");
      if (!v) return std::unexpected(v.error());
      a.op = *v;
      have_op = true;
    } else if (const auto eq = s.find('='); have_op && eq != std::string::npos && eq > 0 && s[0] != '-') {
      if (!a.keys.emplace(s.substr(0, eq), s.substr(eq + 1)).second)
        return std::unexpected(fmt::format("quillan_lab: key {} given twice", s.substr(0, eq)));
    } else {
      return std::unexpected(fmt::format("quillan_lab: unexpected argument '{}'; {}", s, kUsage));
    }
  }
  if (!have_op || a.in.empty() || a.out.empty()) return std::unexpected(std::string(kUsage));
  return a;
}

// Establishes what the factories assume: a known operation, no extra keys, none missing, and
// values that parse and lie in range. It looks at the text alone; files are opened later.
std::expected<void, std::string> check_op(const LabArgs& a) {
  const auto it = op_keys().find(a.op);
  if (it == op_keys().end()) return std::unexpected(fmt::format("quillan_lab: unknown operation '{}'", a.op));
  for (const auto& [k, v] : a.keys)
    if (std::find(it->second.begin(), it->second.end(), k) == it->second.end())
      return std::unexpected(fmt::format("quillan_lab: {} takes no key {}", a.op, k));
  for (const std::string& k : it->second) {
    const auto kv = a.keys.find(k);
    if (kv == a.keys.end()) return std::unexpected(fmt::format("quillan_lab: {} needs {}=", a.op, k));
    if (kPathKeys.contains(k)) {
      if (kv->second.empty()) return std::unexpected(fmt::format("quillan_lab: {}= needs a file name", k));
    } else if (k == "exact") {
      if (!(kv->second == "0" || kv->second == "1" || kv->second == "true" || kv->second == "false"))
        return std::unexpected(fmt::format("quillan_lab: bad value for exact: '{}'", kv->second));
    } else if (kCountKeys.contains(k)) {
      auto n = parse_count(k, kv->second, false);
      if (!n) return std::unexpected(n.error());
      // The limit holds for each key by itself, so a resize can still ask for 65536 by 65536.
      if (*n > (std::size_t{1} << 16)) return std::unexpected(fmt::format("quillan_lab: {} above 65536", k));
    } else {
      auto f = parse_float(k, kv->second);
      if (!f) return std::unexpected(f.error());
      if (k == "q" && !(*f >= 0.0f && *f <= 1.0f)) return std::unexpected("quillan_lab: q must lie within [0, 1]");
      if ((k == "sigma" || k == "fwhm" || k == "min_coarse_sigma" || k == "B") && !(*f >= 0.0f && *f <= 1000.0f))
        return std::unexpected(fmt::format("quillan_lab: {} must lie within [0, 1000]", k));
    }
  }
  return {};
}

// Returns 2 for bad arguments, 1 when a file cannot be read or written, and 0 after a report.
// Nothing goes to the output stream until the result is written.
int run_lab(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (is_stage_command(args)) return run_stage(args, out, err);
  auto parsed = parse_lab_args(args);
  if (!parsed) {
    err << parsed.error() << '\n';
    return 2;
  }
  const LabArgs& a = *parsed;
  if (auto ok = check_op(a); !ok) {
    err << ok.error() << '\n';
    return 2;
  }
  auto image = fits::read_fits(a.in);
  if (!image) {
    err << "quillan_lab: " << image.error() << '\n';
    return 1;
  }
  // Zero threads means the hardware count, which the standard library may report as 0 when
  // unknown; at least one is then used.
  const std::size_t threads =
      a.threads ? a.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // The limit holds only while this object lives, so it must stay in scope around the runs. It
  // caps TBB as a whole, and the arena gets the same number of slots.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(static_cast<int>(threads));
  std::vector<double> ms;
  std::vector<std::vector<float>> results(image->planes.size());
  std::size_t ow = image->width, oh = image->height, components = 0;
  std::string extra;
  if (frame_op(a.op)) {
    auto fop = make_frame_op(a, image->width, image->height);
    if (!fop) {
      err << "quillan_lab: " << fop.error() << '\n';
      return 1;
    }
    arena.execute([&] {
      for (std::size_t k = 0; k < a.repeat; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        FrameResult r = (*fop)(image->planes, image->width, image->height);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // Each repeat replaces the previous result, so the file holds the last run while the
        // timings cover them all.
        results = std::move(r.planes);
        ow = r.width;
        oh = r.height;
        extra = std::move(r.json);
      }
    });
  } else {
    const Op op = make_op(a);
    // Holds the uncleared outputs until the clock has stopped.
    std::vector<std::unique_ptr<float[]>> pending(image->planes.size());
    arena.execute([&] {
      for (std::size_t k = 0; k < a.repeat; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t p = 0; p < image->planes.size(); ++p) {
          Result r = op(image->planes[p], image->width, image->height);
          ow = r.width;
          oh = r.height;
          // The report carries one count, taken from the first plane, even when the frame has
          // several.
          if (p == 0) components = r.components;
          results[p] = std::move(r.plane);
          if (r.fresh) pending[p] = std::move(r.fresh);
        }
        // One timing covers all planes of a repeat. It is taken before the loop below, whose
        // copies into vectors must not be measured.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        for (std::size_t p = 0; p < pending.size(); ++p)
          if (pending[p]) {
            results[p].assign(pending[p].get(), pending[p].get() + ow * oh);
            pending[p].reset();
          }
      }
    });
  }
  if (auto ok = fits::write_fits(a.out, ow, oh, results, fits::FitsHeader{}); !ok) {
    err << "quillan_lab: " << ok.error() << '\n';
    return 1;
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // With an even count this takes the lower of the two middle values: four timings give index 1,
  // the second smallest. It needs at least one timing, and --repeat 0 is refused when parsing.
  const double median = sorted[(sorted.size() - 1) / 2];
  std::string list;
  for (std::size_t i = 0; i < ms.size(); ++i) list += fmt::format("{}{:.3f}", i ? "," : "", ms[i]);
  // Width and height here are those of the input frame, not of the written result. Doubled braces
  // print as single ones.
  out << fmt::format("{{\"op\":\"{}\",\"width\":{},\"height\":{},\"planes\":{},\"threads\":{},\"ms\":[{}],\"median_ms\":{:.3f}",
                     a.op, image->width, image->height, image->planes.size(), threads, list, median);
  // Both lines print the same counter, under the name that fits the operation.
  if (a.op == "label_components") out << fmt::format(",\"components\":{}", components);
  if (a.op == "detect_at_scale") out << fmt::format(",\"peaks\":{}", components);
  // Empty for plane operations; otherwise it brings its own leading comma, so it must come before
  // the closing brace.
  out << extra;
  out << "}\n";
  return 0;
}

}  // namespace quillan::lab
