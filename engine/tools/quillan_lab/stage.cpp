/*
 * Runs one bright-star removal on a frame from the command line and reports how long it took.
 * parse_stage_args turns the words into a StageArgs, and run_stage then reads and checks every
 * input before it touches shared state. The work runs inside a TBB arena: it builds three planes,
 * fills in crowded flags if needed, sets the process-wide switches and catalogue slot, and calls
 * the stage once per repeat. The last result is written to disk, and the timings go out as one
 * JSON line. Errors travel up as strings in std::expected, and run_stage alone prints them and
 * picks the exit status.
 */
#include "stage.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "fdml/crowd.hpp"
#include "fdml/halolaw/stage.hpp"
#include "fdml/imgops.hpp"
#include "fdml/mod.hpp"
#include "fdml/v10z.hpp"
#include "fits.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "star_table.hpp"
#include "suite_values.hpp"

namespace quillan::lab {

namespace {

constexpr const char* kStageUsage =
    "usage: quillan_lab [--threads N] stage remove_bright --in IN.fits --stars STARS.json --out OUT.fits "
    "[--bright-mask MASK.fits] [--profile PROFILE.json] [--catalog CAT.json] [--starfix-mode on|off] "
    "[--halo-law on|off] [--spike-fit on|off] [--repeat K]";

// from_chars takes neither a sign nor leading blanks for an unsigned type, and the end-pointer
// test refuses trailing text: "8" gives 8, while "-8", " 8" and "8x" are refused. Zero is refused
// too, so a zero in StageArgs::threads can only mean that the option was not given.
std::expected<std::size_t, std::string> count_value(const std::string& what, const std::string& v) {
  std::size_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || n == 0)
    return std::unexpected(fmt::format("quillan_lab: bad {} '{}'", what, v));
  return n;
}

std::expected<nlohmann::json, std::string> read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot open", path));
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json doc = suite::values::parse_json<nlohmann::json>(text.str());
  if (doc.is_discarded()) return std::unexpected(fmt::format("{}: not valid JSON", path));
  return doc;
}

std::expected<std::vector<float>, std::string> read_profile(const std::string& path) {
  auto doc = read_json(path);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array() || doc->size() != 41) return std::unexpected(fmt::format("{}: needs a list of 41 numbers", path));
  std::vector<float> p;
  for (const auto& v : *doc) {
    // A null is refused here, unlike in the catalogue, so the profile has no gaps.
    if (!v.is_number()) return std::unexpected(fmt::format("{}: needs a list of 41 numbers", path));
    p.push_back(static_cast<float>(v.get<double>()));
  }
  return p;
}

std::expected<fdml::CatalogPositions, std::string> read_catalog(const std::string& path) {
  auto doc = read_json(path);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return std::unexpected(fmt::format("{}: needs a list of [x, y] pairs", path));
  fdml::CatalogPositions list;
  for (std::size_t i = 0; i < doc->size(); ++i) {
    const auto& e = (*doc)[i];
    // Null becomes NaN rather than being skipped, so later entries keep their positions in the
    // list: [null, 5] is stored as (NaN, 5).
    const auto num = [](const nlohmann::json& v, float& out) {
      if (v.is_null()) {
        out = NAN;
        return true;
      }
      if (!v.is_number()) return false;
      out = static_cast<float>(v.get<double>());
      return true;
    };
    std::array<float, 2> xy{};
    // The array and size tests must come first, because e[0] and e[1] may only be indexed on an
    // array of two.
    if (!e.is_array() || e.size() != 2 || !num(e[0], xy[0]) || !num(e[1], xy[1]))
      return std::unexpected(fmt::format("{}: entry {} is not an [x, y] pair", path, i));
    list.push_back(xy);
  }
  return list;
}

// Restores the run switches and the catalogue slot when the command ends.
struct SwitchGuard {
  // The old values are read when the guard is constructed, so it has to exist before the first
  // store to any of the switches.
  std::uint8_t mode = options::STARFIX_MODE.load();
  bool halo = options::HALO_LAW_ON.load(), spike = options::SPIKE_FIT_ON.load();
  ~SwitchGuard() {
    options::STARFIX_MODE.store(mode);
    options::HALO_LAW_ON.store(halo);
    options::SPIKE_FIT_ON.store(spike);
    // The slot is emptied, not put back to an earlier value.
    fdml::set_catalog_positions(std::nullopt);
  }
};

// The messages of the "stage" records in a record file.
std::vector<std::string> stage_messages_of(std::FILE* records) {
  std::vector<std::string> out;
  // The records were written through the descriptor this stream shares, so reading has to start
  // again from the beginning.
  std::rewind(records);
  std::string text;
  char buf[4096];
  // The whole file is gathered before it is split, since a record may straddle two 4096-byte
  // chunks.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, records)) > 0;) text.append(buf, n);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto j = suite::values::parse_json<nlohmann::json>(line);
    // The object test guards value(), which throws on other JSON types. Lines that are not objects
    // are skipped.
    if (j.is_object() && j.value("event", "") == "stage") out.push_back(j.value("message", ""));
  }
  return out;
}

}  // namespace

// Steps over --threads with its value and lets the first other word decide: "--threads 8 stage" is
// a stage command, "--in a.fits stage" is not. An empty line gives false.
bool is_stage_command(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--threads") {
      ++i;
      continue;
    }
    return args[i] == "stage";
  }
  return false;
}

std::expected<StageArgs, std::string> parse_stage_args(const std::vector<std::string>& args) {
  StageArgs a;
  bool have_stage = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Moves i onto the value, so the loop's own increment then lands on the next option. The name
    // s is a reference bound before that move and still names the option in messages.
    const auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("quillan_lab: {} needs a value", s));
      return args[++i];
    };
    // Tested before a value is fetched, so a second "stage" at the end of the line gets this
    // message and not the one about a missing value.
    if (s == "stage" && have_stage) return std::unexpected(std::string("quillan_lab: stage given twice"));
    auto v = value();
    if (!v) return std::unexpected(v.error());
    const auto on_off = [&](bool& dst) -> std::expected<void, std::string> {
      if (*v == "on") dst = true;
      else if (*v == "off") dst = false;
      else return std::unexpected(fmt::format("quillan_lab: {} takes on or off, not '{}'", s, *v));
      return {};
    };
    // Starts out as success, so branches that never assign it pass the check after the chain.
    std::expected<void, std::string> ok;
    if (s == "--threads") {
      auto n = count_value("--threads", *v);
      if (!n) return std::unexpected(n.error());
      a.threads = *n;
    } else if (s == "--repeat") {
      auto n = count_value("--repeat", *v);
      if (!n) return std::unexpected(n.error());
      if (*n > 10000) return std::unexpected(std::string("quillan_lab: --repeat above 10000"));
      a.repeat = *n;
    } else if (s == "stage") {
      a.stage = *v;
      have_stage = true;
    } else if (s == "--in" || s == "--out" || s == "--stars" || s == "--bright-mask" || s == "--profile" ||
               s == "--catalog") {
      // An empty string in StageArgs marks a file that was not given, so an empty name cannot be
      // accepted as a value. If an option is repeated, the last one wins.
      if (v->empty()) return std::unexpected(fmt::format("quillan_lab: {} needs a file name", s));
      std::string& dst = s == "--in" ? a.in : s == "--out" ? a.out : s == "--stars" ? a.stars
                       : s == "--bright-mask" ? a.bright_mask : s == "--profile" ? a.profile : a.catalog;
      dst = *v;
    } else if (s == "--starfix-mode") {
      ok = on_off(a.starfix_mode);
    } else if (s == "--halo-law") {
      ok = on_off(a.halo_law);
    } else if (s == "--spike-fit") {
      ok = on_off(a.spike_fit);
    } else {
      return std::unexpected(fmt::format("quillan_lab: unexpected argument '{}'; {}", s, kStageUsage));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // Required files can only be checked after the loop, because the options may come in any order.
  if (!have_stage || a.in.empty() || a.out.empty() || a.stars.empty()) return std::unexpected(std::string(kStageUsage));
  if (a.stage != "remove_bright") return std::unexpected(fmt::format("quillan_lab: unknown stage '{}'", a.stage));
  return a;
}

int run_stage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_stage_args(args);
  if (!parsed) {
    err << parsed.error() << '\n';
    return 2;
  }
  const StageArgs& a = *parsed;
  const auto fail = [&](const std::string& message) {
    err << "quillan_lab: " << message << '\n';
    return 1;
  };
  auto image = fits::read_fits(a.in);
  if (!image) return fail(image.error());
  const std::size_t w = image->width, h = image->height, np = image->planes.size();
  // The plane count is limited to what the spreading over three working planes below and the final
  // resize handle.
  if (np != 1 && np != 3) return fail(fmt::format("{}: remove_bright needs 1 or 3 planes, not {}", a.in, np));
  auto table = read_star_table(a.stars);
  if (!table) return fail(table.error());
  std::optional<std::vector<std::uint8_t>> mask;
  if (!a.bright_mask.empty()) {
    auto m = fits::read_fits(a.bright_mask);
    if (!m) return fail(m.error());
    // The test for no planes protects the read of planes[0] below, and the size match lets one
    // index serve both mask and frame.
    if (m->width != w || m->height != h || m->planes.empty())
      return fail(fmt::format("{}: the mask is {}x{} but the frame is {}x{}", a.bright_mask, m->width, m->height, w, h));
    mask.emplace(w * h);
    // Only the mask's first plane counts. A pixel of exactly 0.5 or NaN gives 0.
    for (std::size_t i = 0; i < mask->size(); ++i) (*mask)[i] = m->planes[0][i] > 0.5f ? 1 : 0;
  }
  std::optional<std::vector<float>> profile;
  if (!a.profile.empty()) {
    auto p = read_profile(a.profile);
    if (!p) return fail(p.error());
    profile = std::move(*p);
  }
  std::optional<fdml::CatalogPositions> catalogue;
  if (!a.catalog.empty()) {
    auto c = read_catalog(a.catalog);
    if (!c) return fail(c.error());
    catalogue = std::move(*c);
  }

  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const std::size_t threads = a.threads ? a.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // The cap holds as long as this object lives, so it must stay in scope until the arena's work is
  // done.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(static_cast<int>(threads));
  // Built before the stores in the arena, and it undoes them on each return below, including a
  // failed write.
  SwitchGuard guard;
  std::vector<double> ms;
  fdml::halolaw::Planes result;
  std::vector<std::string> messages;
  arena.execute([&] {
    // The working planes and the crowded flags, as the pre-stage runner makes them.
    std::vector<std::vector<float>> work;
    // One plane is used three times (indices 0, 0, 0); three planes map to 0, 1, 2.
    for (std::size_t k = 0; k < 3; ++k) work.push_back(image->planes[std::min(k, np - 1)]);
    // The views point into work, which must not be resized or moved while they are in use.
    const std::vector<std::span<const float>> views(work.begin(), work.end());
    // A copy, so flags can be filled in while the table stays as read.
    fdml::starmap::BrightStars stars = table->stars;
    // Depends on whether the key was in the file, not on its length: an empty "crowded" list
    // counts as given and nothing is computed.
    if (!table->has_crowded) {
      const std::vector<float> lum = v10z::mean_of_planes(views, w * h, 3.0f);
      const auto peaks = crowd::star_peak_map(lum, w, h, 5.0f);
      const auto weight = crowd::crowd_weight_map(peaks, w, h, table->fwhm);
      stars.crowded.assign(stars.y.size(), 0);
      for (std::size_t k = 0; k < stars.y.size(); ++k) {
        // The cap keeps the lookup inside the frame: with 1000 rows, y = 1000.4 is cut to 1000 and
        // then limited to row 999. Rows come from y and columns from x.
        const std::size_t r = std::min(imgops::to_size_saturating(std::trunc(stars.y[k])), h - 1);
        const std::size_t c = std::min(imgops::to_size_saturating(std::trunc(stars.x[k])), w - 1);
        stars.crowded[k] = weight[r * w + c] > 0.5f ? 1 : 0;
      }
    }
    options::STARFIX_MODE.store(a.starfix_mode ? 1 : 0);
    options::HALO_LAW_ON.store(a.halo_law);
    options::SPIKE_FIT_ON.store(a.spike_fit);
    const std::optional<std::span<const std::uint8_t>> mask_view =
        mask ? std::optional<std::span<const std::uint8_t>>(*mask) : std::nullopt;
    const std::optional<std::span<const float>> profile_view =
        profile ? std::optional<std::span<const float>>(*profile) : std::nullopt;
    for (std::size_t k = 0; k < a.repeat; ++k) {
      // Set again before each call, so every repeat starts from the same catalogue. It is passed
      // without a move because the next round needs it.
      fdml::set_catalog_positions(catalogue);
      // The first call's stage messages are caught through a progress sink on a temporary file.
      std::FILE* records = k == 0 ? std::tmpfile() : nullptr;
      if (records) {
        progress::SinkOptions sink;
        sink.record_fd = ::fileno(records);
        progress::open_progress_sink(sink);
      }
      // The clock starts after the sink is opened and stops before it is closed, which keeps that
      // setup and the reading of records out of the times.
      const auto t0 = std::chrono::steady_clock::now();
      result = fdml::halolaw::remove_bright(views, w, h, table->fwhm, stars, mask_view, profile_view);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (records) {
        // The sink is closed before the file is read, and the file is closed last because that
        // also ends the descriptor the sink was given.
        progress::close_progress_sink();
        messages = stage_messages_of(records);
        std::fclose(records);
      }
    }
  });
  // Cuts the planes back to the input's count, so a one-plane frame keeps just the first.
  result.resize(np);
  if (auto ok = fits::write_fits(a.out, w, h, result, fits::FitsHeader{}); !ok) return fail(ok.error());
  // Sorts a copy, because the printed list keeps the order of the calls. The median is the lower
  // middle value: 4 times take index (4 - 1) / 2 = 1, 5 take index 2. Repeat is at least 1, so the
  // list is never empty.
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (std::size_t i = 0; i < ms.size(); ++i) list += fmt::format("{}{:.3f}", i ? "," : "", ms[i]);
  // Doubled braces print as single ones. The messages go through the JSON library so that quotes
  // and control characters are escaped.
  out << fmt::format(
      "{{\"stage\":\"{}\",\"width\":{},\"height\":{},\"planes\":{},\"threads\":{},\"stars\":{},\"spikes\":{},"
      "\"ms\":[{}],\"median_ms\":{:.3f},\"messages\":{}}}\n",
      a.stage, w, h, np, threads, table->stars.y.size(), table->stars.spikes.size(), list,
      sorted[(sorted.size() - 1) / 2], nlohmann::json(messages).dump());
  return 0;
}

}  // namespace quillan::lab
