/*
 * Runs one timed repair stage on a frame, its starless planes and its star table, then writes the
 * result planes and a JSON line. main asks is_repair_stage_command first, and run_repair_stage
 * then does the work in order: parse, read and cross-check the inputs, set the thread limit and
 * global switches, run the stage inside a task arena, write the files, print the timings. The
 * branches share result, second, ms and extra, which the code after the arena turns into files and
 * JSON. Inputs are checked before the switches change, and SwitchGuard puts those back on return.
 */
#include "repair_stage.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "fdml/crowd.hpp"
#include "fdml/ridge.hpp"
#include "fdml/rimfix.hpp"
#include "fdml/starfix_floor.hpp"
#include "fdml/v10z.hpp"
#include "fits.hpp"
#include "options.hpp"
#include "star_table.hpp"

namespace quillan::lab {

namespace {

using Plane = std::vector<float>;

// A name added here also needs its own branch in usage, parse and run_repair_stage, since each of
// them ends in a plain else or fallback that takes whatever name is left.
const std::set<std::string> kStages = {"between_floor", "rim_fix", "ridge_bg"};

std::string usage(const std::string& stage) {
  if (stage == "rim_fix")
    return "usage: quillan_lab [--threads N] stage rim_fix --in IN.fits --starless S.fits --stars STARS.json "
           "--out OUT.fits [--changed-out C.fits] [--repeat K]";
  if (stage == "ridge_bg")
    return "usage: quillan_lab [--threads N] stage ridge_bg --in IN.fits --starless S.fits --stars STARS.json "
           "--out RIDGE.fits [--weights-out W.fits] [--repeat K]";
  return "usage: quillan_lab [--threads N] stage between_floor --in IN.fits --starless S.fits --stars STARS.json "
         "--out OUT.fits [--bright-mask MASK.fits] [--star-fix on|off] [--starfix-mode on|off] [--halo-law on|off] "
         "[--ridge-cap on|off] [--repeat K]";
}

// What parse hands over. The files map holds the four required flags after a successful parse, so
// at() on them cannot throw; optional flags must be tested with contains first. A threads value of
// 0 means none was given.
struct Args {
  std::size_t threads = 0;
  std::string stage;
  std::map<std::string, std::string> files;  // --in, --starless, --stars, --out, and the optional ones
  std::map<std::string, bool> switches;
  std::size_t repeat = 1;
};

// Accepts a whole positive decimal number only. from_chars must consume the full text, so "4x"
// fails on the leftover "x", and "-1", an empty value, 0 and a number too large for size_t are
// refused as well.
std::expected<std::size_t, std::string> count(const std::string& what, const std::string& v) {
  std::size_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || n == 0)
    return std::unexpected(fmt::format("quillan_lab: bad {} '{}'", what, v));
  return n;
}

// Takes two passes, because the flags that the second one accepts depend on the stage name found
// by the first.
std::expected<Args, std::string> parse(const std::vector<std::string>& args) {
  Args a;
  std::set<std::string> file_flags = {"--in", "--starless", "--stars", "--out"};
  std::set<std::string> switch_flags;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "stage" && i + 1 < args.size()) a.stage = args[i + 1];
  if (a.stage == "between_floor") {
    file_flags.insert("--bright-mask");
    switch_flags = {"--star-fix", "--starfix-mode", "--halo-law", "--ridge-cap"};
  } else if (a.stage == "rim_fix") {
    file_flags.insert("--changed-out");
  } else {
    file_flags.insert("--weights-out");
  }
  // Arguments are read strictly in pairs: s is the flag, and the inner ++i steps onto its value. A
  // flag at the end of the line therefore has no value and is refused.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("quillan_lab: {} needs a value", s));
    const std::string& v = args[++i];
    if (s == "stage") continue;
    if (s == "--threads" || s == "--repeat") {
      auto n = count(s, v);
      if (!n) return std::unexpected(n.error());
      if (s == "--repeat" && *n > 10000) return std::unexpected(std::string("quillan_lab: --repeat above 10000"));
      (s == "--threads" ? a.threads : a.repeat) = *n;
    } else if (file_flags.contains(s)) {
      if (v.empty()) return std::unexpected(fmt::format("quillan_lab: {} needs a file name", s));
      // emplace leaves an existing entry alone and reports false, which is how a repeated file
      // flag is caught. A repeated switch or count simply overwrites the earlier one.
      if (!a.files.emplace(s, v).second) return std::unexpected(fmt::format("quillan_lab: {} given twice", s));
    } else if (switch_flags.contains(s)) {
      if (v != "on" && v != "off") return std::unexpected(fmt::format("quillan_lab: {} takes on or off, not '{}'", s, v));
      a.switches[s] = v == "on";
    } else {
      return std::unexpected(fmt::format("quillan_lab: unexpected argument '{}'; {}", s, usage(a.stage)));
    }
  }
  for (const char* need : {"--in", "--starless", "--stars", "--out"})
    if (!a.files.contains(need)) return std::unexpected(usage(a.stage));
  return a;
}

// The crowding weight of the pre stage: three working planes from the frame's planes, their mean, peaks at
// k = 5 and the weight map.
crowd::CrowdWeight pre_stage_crowding(const std::vector<Plane>& planes, std::size_t w, std::size_t h, float fwhm) {
  const std::size_t n = planes.size();
  // min clamps the plane index to the last plane: one plane gives 0, 0, 0 and three give 0, 1, 2.
  // The spans only view the planes, so these must outlive the list, and there must be at least
  // one.
  const std::vector<std::span<const float>> three = {planes[0], planes[std::min<std::size_t>(1, n - 1)],
                                                      planes[std::min<std::size_t>(2, n - 1)]};
  const Plane lum = v10z::mean_of_planes(three, w * h, 3.0f);
  crowd::CrowdWeight cw;
  cw.peaks = crowd::star_peak_map(lum, w, h, 5.0f);
  cw.weight = crowd::crowd_weight_map(cw.peaks, w, h, fwhm);
  return cw;
}

// Saves the two process-wide options when built and restores them when destroyed, so a run leaves
// them as it found them on each return path. It must be built before the options are stored to.
struct SwitchGuard {
  std::uint8_t mode = options::STARFIX_MODE.load();
  bool halo = options::HALO_LAW_ON.load();
  ~SwitchGuard() {
    options::STARFIX_MODE.store(mode);
    options::HALO_LAW_ON.store(halo);
  }
};

}  // namespace

// The first word that is not --threads or its value decides. For "--threads 4 stage rim_fix" the
// loop skips two words and tests "stage" and "rim_fix" at index 2.
bool is_repair_stage_command(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--threads") {
      ++i;
      continue;
    }
    return args[i] == "stage" && kStages.contains(args[i + 1]);
  }
  return false;
}

int run_repair_stage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse(args);
  if (!parsed) {
    err << parsed.error() << '\n';
    return 2;
  }
  const Args& a = *parsed;
  auto image = fits::read_fits(a.files.at("--in"));
  if (!image) {
    err << "quillan_lab: " << image.error() << '\n';
    return 1;
  }
  auto starless = fits::read_fits(a.files.at("--starless"));
  if (!starless) {
    err << "quillan_lab: " << starless.error() << '\n';
    return 1;
  }
  const std::size_t w = image->width, h = image->height, np = image->planes.size();
  // The stages pair the starless planes with the frame's by index and use one w, h and np for
  // both, so a difference in size or plane count ends the run here.
  if (starless->width != w || starless->height != h || starless->planes.size() != np) {
    err << fmt::format("quillan_lab: {}: {}x{} with {} planes, the frame is {}x{} with {}\n", a.files.at("--starless"),
                       starless->width, starless->height, starless->planes.size(), w, h, np);
    return 1;
  }
  auto table = read_star_table(a.files.at("--stars"));
  if (!table) {
    err << "quillan_lab: " << table.error() << '\n';
    return 1;
  }
  // Spikes refer to stars by index, so with 10 stars only 0 to 9 pass.
  for (const auto& s : table->stars.spikes)
    if (s.star >= table->stars.y.size()) {
      err << fmt::format("quillan_lab: {}: a spike of star {} of {}\n", a.files.at("--stars"), s.star, table->stars.y.size());
      return 1;
    }
  std::optional<std::vector<std::uint8_t>> bright;
  if (a.files.contains("--bright-mask")) {
    auto m = fits::read_fits(a.files.at("--bright-mask"));
    if (!m) {
      err << "quillan_lab: " << m.error() << '\n';
      return 1;
    }
    if (m->width != w || m->height != h || m->planes.empty()) {
      err << fmt::format("quillan_lab: {}: the mask is {}x{} but the frame is {}x{}\n", a.files.at("--bright-mask"),
                         m->width, m->height, w, h);
      return 1;
    }
    bright.emplace(w * h);
    // The comparison is strict: exactly 0.5 gives 0, and so does NaN. Only the mask's first plane
    // is used.
    for (std::size_t i = 0; i < w * h; ++i) (*bright)[i] = m->planes[0][i] > 0.5f ? 1 : 0;
  }
  auto on = [&](const char* k) { return a.switches.contains(k) && a.switches.at(k); };

  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const std::size_t threads = a.threads ? a.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(static_cast<int>(threads));
  const SwitchGuard guard;
  options::STARFIX_MODE = on("--starfix-mode") ? 1 : 0;
  options::HALO_LAW_ON = on("--halo-law");

  const std::vector<std::span<const float>> input(image->planes.begin(), image->planes.end());
  // Starts as a copy of the starless planes, which is what gets written when rim_fix returns
  // nothing.
  std::vector<Plane> result = starless->planes;
  std::vector<double> ms;
  std::string extra;
  std::vector<Plane> second;  // --changed-out / --weights-out
  int status = 0;
  // execute returns only when the lambda is done, so capturing locals by reference is sound, and
  // parallel work started inside runs in this arena.
  arena.execute([&] {
    if (a.stage == "between_floor") {
      const crowd::CrowdWeight cw = pre_stage_crowding(image->planes, w, h, table->fwhm);
      std::optional<ridge::RidgeBackground> rb;
      // Built once, ahead of the repeats and outside the timing. Without the switch rb stays empty
      // and fi.ridge becomes null.
      if (on("--ridge-cap")) {
        std::vector<output::StageTiming> t;
        rb = ridge::ridge_background(t, starless->planes, input, w, h, &table->stars, table->fwhm, cw.weight);
      }
      // fi keeps pointers to table, cw, bright and rb, so these must stay alive and in place until
      // the last repeat.
      starfix::FloorInputs fi;
      fi.input = input;
      fi.width = w;
      fi.height = h;
      fi.stars = &table->stars;
      fi.clusters = table->clusters;
      fi.sigma = table->sigma;
      fi.fwhm = table->fwhm;
      fi.crowding = &cw;
      fi.bright_mask = bright ? &*bright : nullptr;
      fi.star_fix = on("--star-fix");
      fi.ridge = rb ? &*rb : nullptr;
      for (std::size_t k = 0; k < a.repeat; ++k) {
        // star_fix_floor works on result in place, so without this reset a second repeat would
        // start from already repaired planes. The copy is made before the clock starts.
        result = starless->planes;
        const auto t0 = std::chrono::steady_clock::now();
        starfix::star_fix_floor(fi, result);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    } else if (a.stage == "rim_fix") {
      std::optional<rimfix::RimFixResult> r;
      for (std::size_t k = 0; k < a.repeat; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        r = rimfix::rim_fix(starless->planes, input, w, h, table->fwhm);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      std::size_t lifted = 0;
      second.assign(np, Plane(w * h, 0.0f));
      if (r) {
        // Only the planes are moved out of r; its changed flags are still read in the loop below.
        result = std::move(r->planes);
        for (std::size_t i = 0; i < w * h; ++i) {
          bool any = false;
          for (std::size_t c = 0; c < np; ++c) {
            second[c][i] = r->changed[c][i];
            any = any || r->changed[c][i];
          }
          // Adds 1 per pixel, not per plane: a pixel changed in all three planes counts once.
          lifted += any;
        }
      }
      extra = fmt::format(",\"lifted\":{}", lifted);
    } else {
      ridge::RidgeBackground rb;
      for (std::size_t k = 0; k < a.repeat; ++k) {
        std::vector<output::StageTiming> t;
        const auto t0 = std::chrono::steady_clock::now();
        // The crowding argument is left empty here, whereas between_floor passes its weight map.
        rb = ridge::ridge_background(t, starless->planes, input, w, h, &table->stars, table->fwhm, {});
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      result = rb.ridge;
      second = {rb.weights};
      extra = fmt::format(",\"scale\":{}", rb.scale);
    }
  });
  if (auto ok = fits::write_fits(a.files.at("--out"), w, h, result, fits::FitsHeader{}); !ok) {
    err << "quillan_lab: " << ok.error() << '\n';
    return 1;
  }
  // parse admits --changed-out only for rim_fix and --weights-out only for ridge_bg, so at most
  // one file is written here, and second has been filled by that stage.
  for (const char* flag : {"--changed-out", "--weights-out"})
    if (a.files.contains(flag))
      if (auto ok = fits::write_fits(a.files.at(flag), w, h, second, fits::FitsHeader{}); !ok) {
        err << "quillan_lab: " << ok.error() << '\n';
        return 1;
      }
  // Sorting a copy keeps ms in run order for the printed list.
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (std::size_t i = 0; i < ms.size(); ++i) list += fmt::format("{}{:.3f}", i ? "," : "", ms[i]);
  // The median is the lower middle value, not an average: 4 repeats take index 1, 5 take index 2.
  // ms is never empty, as repeat is at least 1.
  out << fmt::format("{{\"stage\":\"{}\",\"width\":{},\"height\":{},\"planes\":{},\"threads\":{},\"ms\":[{}],\"median_ms\":{:.3f}{}}}\n",
                     a.stage, w, h, np, threads, list, sorted[(sorted.size() - 1) / 2], extra);
  return status;
}

}  // namespace quillan::lab
