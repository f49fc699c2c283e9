#include "run.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "fits.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace quillan::starhush {

namespace fs = std::filesystem;

namespace {

// Decimal digits with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::expected<void, std::string> read_nebulae_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("--nebulae {}: {}", path, std::generic_category().message(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("--nebulae {}: {}", path, std::generic_category().message(errno)));
  if (!quillan::text::valid_utf8(text)) return std::unexpected(fmt::format("--nebulae {}: stream did not contain valid UTF-8", path));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("--nebulae: {}", e.what()));
  }
  if (!doc.is_object() || !doc.contains("nebulae") || !doc["nebulae"].is_array()) {
    return std::unexpected("--nebulae: no \"nebulae\" array");
  }
  const auto& array = doc["nebulae"];
  std::vector<options::Nebula> list;
  std::optional<std::string> error;
  auto it = array.cbegin();
  while (auto n = options::next_nebula(it, array.cend(), error)) list.push_back(*n);
  if (error) return std::unexpected(*error);
  options::set_nebulae(std::move(list));
  return {};
}

std::uint64_t card_size(const fits::FitsHeader& header, const char* key) {
  auto it = header.find(key);
  if (it == header.end()) return 0;
  return parse_u64(trim(it->second)).value_or(0);
}

std::string mask_mismatch(const options::SkyMask& mask, std::uint64_t w, std::uint64_t h) {
  return fmt::format("the sky mask is {}x{} but the input is {}x{}", mask.width, mask.height, w, h);
}

// The parsed command line, with what it set on the way.
struct Parsed {
  RunOptions options;
};

std::expected<RunOptions, std::string> parse_arguments(std::span<const std::string> args) {
  RunOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!quillan::text::valid_utf8(a)) return std::unexpected("an argument is not valid UTF-8");
    if (a == "--capabilities") continue;
    if (a == "--preview") {
      o.preview = true;
      continue;
    }
    static constexpr std::string_view valued[] = {"--models", "--stage",    "--input",    "--out-dir",
                                                  "--mask",   "--crop",     "--device",   "--threads",
                                                  "--nebulae", "--star-fix", "--halo-law", "--spike-fit",
                                                  "--rim-fix"};
    if (std::find(std::begin(valued), std::end(valued), a) == std::end(valued)) {
      return std::unexpected(fmt::format("unknown argument {}", a));
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", a));
    const std::string& v = args[++i];
    if (!quillan::text::valid_utf8(v)) return std::unexpected("an argument is not valid UTF-8");
    if (a == "--models") o.models = v;
    else if (a == "--stage") o.stage = v;
    else if (a == "--input") o.input = v;
    else if (a == "--out-dir") o.out_dir = v;
    else if (a == "--mask") o.mask = v;
    else if (a == "--device") o.device = v;
    else if (a == "--crop") {
      auto c = parse_crop(v);
      if (!c) return std::unexpected(c.error());
      o.crop = *c;
    } else if (a == "--threads") {
      auto t = parse_threads(v);
      if (!t) return std::unexpected(t.error());
      o.threads = *t;
    } else if (a == "--nebulae") {
      if (auto ok = read_nebulae_file(v); !ok) return std::unexpected(ok.error());
    } else {
      auto on = options::parse_on_off(v);
      if (!on) return std::unexpected(replace_all(on.error(), "--star-fix", a));
      auto& sw = a == "--star-fix"   ? options::STAR_FIX_ON
                 : a == "--halo-law" ? options::HALO_LAW_ON
                 : a == "--spike-fit" ? options::SPIKE_FIT_ON
                                      : options::RIM_FIX_ON;
      sw = *on;
    }
  }
  return o;
}

// Moves CRPIXn by the crop origin when the card reads as a number.
void shift_reference_pixel(fits::FitsHeader& header, const char* key, std::uint64_t by) {
  auto it = header.find(key);
  if (it == header.end()) return;
  auto v = wcs::parse_decimal(trim(it->second));
  if (!v) return;
  it->second = plain_decimal(*v - static_cast<double>(by));
}

// What a failed run takes away again: the files it wrote that were not there before it, and the
// output folders it created (when they are empty again). A successful run keeps everything.
class Leftovers {
public:
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    if (kept_) return;
    std::error_code ec;
    for (const fs::path& f : files_) fs::remove(f, ec);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) fs::remove(*it, ec);  // only when empty
  }
  // Creates `dir` with its missing parents, noting each folder made.
  std::error_code create_folders(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    fs::create_directories(dir, ec);
    if (!ec) folders_.insert(folders_.end(), missing.rbegin(), missing.rend());
    return ec;
  }
  // Notes a file the run is about to write, unless it exists already.
  void will_write(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) files_.push_back(file);
  }
  void keep() { kept_ = true; }

private:
  std::vector<fs::path> files_;
  std::vector<fs::path> folders_;
  bool kept_ = false;
};

// Every few seconds while a stage runs, one progress event "{label}: running, {n} s" (the stage's own
// messages and tile counts come between).
class StageHeartbeat {
public:
  static constexpr std::chrono::seconds every{4};
  StageHeartbeat(std::string label, std::string stage)
      : thread_([label = std::move(label), stage = std::move(stage)](std::stop_token stop) {
          const auto start = std::chrono::steady_clock::now();
          std::mutex m;
          std::condition_variable_any wake;
          std::unique_lock lock(m);
          while (!wake.wait_for(lock, stop, every, [&stop] { return stop.stop_requested(); })) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            progress::write_progress("progress", fmt::format("{}: running, {} s", label, secs.count()), "processing",
                                     stage, std::nullopt, std::nullopt, "running", {}, false);
          }
        }) {}

private:
  std::jthread thread_;
};

std::expected<output::RunReport, std::string> run_body(const RunOptions& o, const StageServices& services,
                                                      std::ostream& out, std::ostream& err) {
  if (!o.models) return std::unexpected("--models");
  if (!o.stage) return std::unexpected("--stage");
  if (!o.input) return std::unexpected("--input");
  if (!o.out_dir) return std::unexpected("--out-dir");
  const fs::path out_dir = *o.out_dir;
  Leftovers leftovers;
  if (std::error_code ec = leftovers.create_folders(out_dir)) return std::unexpected(ec.message());
  auto manifest = fdml::manifest::load_manifest(*o.models);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string stem = input_stem(*o.input);
  const std::string& stage = *o.stage;

  std::shared_ptr<options::SkyMask> mask;
  if (o.mask) {
    if (stage != "starless") return std::unexpected("--mask applies to --stage starless only");
    auto loaded = options::load_sky_mask(*o.mask);
    if (!loaded) return std::unexpected(loaded.error());
    mask = std::make_shared<options::SkyMask>(std::move(*loaded));
    auto header = fits::read_fits_header(*o.input);
    if (!header) return std::unexpected(header.error());
    const auto w = card_size(*header, "NAXIS1"), h = card_size(*header, "NAXIS2");
    if (mask->width != w || mask->height != h) return std::unexpected(mask_mismatch(*mask, w, h));
  }

  fs::path input = *o.input;
  if (o.crop) {
    const Crop c = *o.crop;
    auto image = fits::read_fits(input, fits::Scale::unit);
    if (!image) return std::unexpected(image.error());
    shift_reference_pixel(image->header, "CRPIX1", c.x);
    shift_reference_pixel(image->header, "CRPIX2", c.y);
    const std::uint64_t w = image->width, h = image->height;
    if (c.x > w || c.w > w - c.x || c.y > h || c.h > h - c.y) {
      return std::unexpected(fmt::format("crop outside {}x{}", w, h));
    }
    std::vector<std::vector<float>> cut(image->planes.size());
    for (std::size_t k = 0; k < image->planes.size(); ++k) {
      cut[k].reserve(c.w * c.h);
      for (std::uint64_t y = c.y; y < c.y + c.h; ++y) {
        const float* row = image->planes[k].data() + y * w + c.x;
        cut[k].insert(cut[k].end(), row, row + c.w);
      }
    }
    if (mask) {
      if (mask->width != w || mask->height != h) return std::unexpected(mask_mismatch(*mask, w, h));
      std::vector<float> plane;
      plane.reserve(c.w * c.h);
      for (std::uint64_t y = c.y; y < c.y + c.h; ++y) {
        const float* row = mask->plane.data() + y * w + c.x;
        plane.insert(plane.end(), row, row + c.w);
      }
      mask->plane = std::move(plane);
      mask->width = c.w;
      mask->height = c.h;
    }
    const fs::path crop_path = out_dir / fmt::format("{}.crop.fits", stem);
    leftovers.will_write(crop_path);
    if (auto ok = fits::write_fits(crop_path, c.w, c.h, cut, image->header); !ok) {
      return std::unexpected(ok.error());
    }
    input = crop_path;
  }

  const fs::path output = out_dir / fmt::format("{}.{}.fits", stem, stage);
  std::optional<fs::path> stars;
  if (stage == "starless") stars = out_dir / fmt::format("{}.{}-stars.fits", stem, stage);
  const std::string label = stage_label(stage);
  options::set_sky_mask(mask);
  leftovers.will_write(output);
  if (stars) leftovers.will_write(*stars);

  // A stage that goes a while without a message still shows it is alive.
  const StageHeartbeat heartbeat(label, stage);
  auto report = services.run_stage(*manifest, stage, label, input, output, stars, o.device);
  if (!report) {
    if (o.device == "cpu" || services.provider_for_device(o.device) == "cpu") {
      return std::unexpected(report.error());
    }
    err << fmt::format("starhush: GPU run failed ({}); rerunning on the CPU\n", report.error()) << std::flush;
    report = services.run_stage(*manifest, stage, label, input, output, stars, "cpu");
    if (!report) return std::unexpected(report.error());
  }

  // A report that cannot be written is an error: a parent reading standard output must not take an
  // empty line for a finished run.
  auto text = output::run_report_json(*report);
  if (!text) return std::unexpected(fmt::format("run report: {}", text.error()));
  out << *text << '\n' << std::flush;

  if (o.preview) {
    std::vector<std::pair<fs::path, const char*>> previews = {{input, "in"}, {output, "out"}};
    if (stars) previews.emplace_back(*stars, "stars");
    for (const auto& [path, kind] : previews) {
      const bool input_frame = std::string_view(kind) == "in";
      auto image = fits::read_fits(path, input_frame ? fits::Scale::unit : fits::Scale::physical);
      if (!image) return std::unexpected(image.error());
      const fs::path jpg = out_dir / fmt::format("{}.{}.{}.jpg", stem, stage, kind);
      leftovers.will_write(jpg);
      if (auto ok = output::write_preview_jpeg(jpg, image->planes, image->width, image->height); !ok) {
        return std::unexpected(ok.error());
      }
      err << fmt::format("preview {}\n", jpg.string()) << std::flush;
    }
  }
  leftovers.keep();
  return report;
}

// An allocation that fails anywhere in the run ends it as every other failure does, after the run's
// leftovers were taken away.
std::expected<output::RunReport, std::string> guarded_run_body(const RunOptions& o, const StageServices& services,
                                                              std::ostream& out, std::ostream& err) {
  try {
    return run_body(o, services, out, err);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
}

}  // namespace

std::string input_stem(const fs::path& input) {
  std::string s = input.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !quillan::text::valid_utf8(name)) return "input";
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string stage_label(std::string_view stage) {
  if (stage == "deblur_v1") return "Deblur V1";
  if (stage == "deblur_v2") return "Deblur V2";
  if (stage == "denoise") return "Denoise";
  return "Starless";
}

std::expected<Crop, std::string> parse_crop(std::string_view value) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    const auto piece = trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto v = parse_u64(piece);
    if (!v) return std::unexpected("bad --crop");
    parts.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return std::unexpected("--crop x,y,w,h");
  return Crop{parts[0], parts[1], parts[2], parts[3]};
}

std::expected<std::uint64_t, std::string> parse_threads(std::string_view value) {
  auto v = parse_u64(value);
  if (!v) return std::unexpected("bad --threads");
  return *v;
}

std::string plain_decimal(double value) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, p);
}

std::expected<void, std::string> run(std::span<const std::string> args, const StageServices& services,
                                     std::ostream& out, std::ostream& err) {
  for (const auto& a : args) {
    if (a == "--capabilities") {
      out << CAPABILITIES << '\n' << std::flush;
      return {};
    }
  }
  auto parsed = parse_arguments(args);
  if (!parsed) return std::unexpected(parsed.error());
  const RunOptions& o = *parsed;

  if (o.threads == 0) {
    auto r = guarded_run_body(o, services, out, err);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // The data-parallel pool of the run: every parallel loop and the inference sessions' thread count
  // (read from the calling arena) follow --threads.
  if (o.threads > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(fmt::format("cannot create a pool of {} threads", o.threads));
  }
  static std::unique_ptr<tbb::global_control> limit;
  limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, o.threads);
  tbb::task_arena arena(static_cast<int>(o.threads));
  std::expected<output::RunReport, std::string> r = std::unexpected(std::string());
  arena.execute([&] { r = guarded_run_body(o, services, out, err); });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace quillan::starhush
