#include "run.hpp"

#include <array>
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

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include "fits.hpp"
#include "outputs.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "suite_values.hpp"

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

// Reads {"nebulae": [{"x": .., "y": .., "r": ..}, ...]} while the text is parsed, in one pass: the first
// entry that is not an object with numbers x, y and r ends the parse there, so a long list is refused at
// its first bad entry, in time proportional to the bytes before it. The document's other members, and an
// entry's other members, are passed over.
class NebulaReader final : public nlohmann::json::json_sax_t {
public:
  using json = nlohmann::json;
  std::vector<options::Nebula> list;
  std::optional<std::string> error;  // the refusal, whole
  bool found = false;                 // a "nebulae" list was read

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(json::number_integer_t v) override { return scalar(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) override { return scalar(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) override { return scalar(v); }
  bool string(json::string_t&) override { return scalar(std::nullopt); }
  bool binary(json::binary_t&) override { return scalar(std::nullopt); }

  bool start_object(std::size_t) override {
    ++depth_;
    if (in_list_ && depth_ == 3) {
      entry_ = {};
      key_ = -1;
    } else if (in_list_ && depth_ == 4) {
      member_is_not_a_number();
    }
    return true;
  }
  bool end_object() override {
    if (in_list_ && depth_ == 3 && !finish_entry()) return false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return refuse("--nebulae: no \"nebulae\" array");
    if (depth_ == 2 && nebulae_key_) {
      in_list_ = found = true;
      list.clear();  // a later "nebulae" member stands, as in a parsed document
    } else if (in_list_ && depth_ == 3) {
      return refuse("--nebulae: entry without x");
    } else if (in_list_ && depth_ == 4) {
      member_is_not_a_number();
    }
    return true;
  }
  bool end_array() override {
    if (in_list_ && depth_ == 2) in_list_ = false;
    --depth_;
    return true;
  }
  bool key(json::string_t& k) override {
    if (depth_ == 1) nebulae_key_ = k == "nebulae";
    if (in_list_ && depth_ == 3) key_ = k == "x" ? 0 : k == "y" ? 1 : k == "r" ? 2 : -1;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return refuse(fmt::format("--nebulae: {}", e.what()));
  }

private:
  int depth_ = 0;
  bool nebulae_key_ = false, in_list_ = false;
  int key_ = -1;                       // the entry member being read: x, y, r, or another
  std::array<std::optional<double>, 3> entry_;

  bool refuse(std::string why) {
    error = std::move(why);
    return false;
  }
  void member_is_not_a_number() {
    if (key_ >= 0) entry_[key_] = std::nullopt;
    key_ = -1;
  }
  bool scalar(std::optional<double> number) {
    if (depth_ == 0) return refuse("--nebulae: no \"nebulae\" array");
    if (depth_ == 1 && nebulae_key_) found = false;  // "nebulae" that is no list
    if (in_list_ && depth_ == 2) return refuse("--nebulae: entry without x");
    if (in_list_ && depth_ == 3 && key_ >= 0) entry_[key_] = number;
    return true;
  }
  bool finish_entry() {
    static constexpr const char* names[3] = {"x", "y", "r"};
    for (int k = 0; k < 3; ++k)
      if (!entry_[k]) return refuse(fmt::format("--nebulae: entry without {}", names[k]));
    list.push_back({static_cast<float>(*entry_[0]), static_cast<float>(*entry_[1]), static_cast<float>(*entry_[2])});
    return true;
  }
};

std::expected<void, std::string> read_nebulae_file(const std::string& path) {
  auto text = quillan::text::read_text_file(path, NEBULAE_MAX_BYTES, "nebula list");
  if (!text) return std::unexpected(fmt::format("--nebulae {}: {}", path, text.error()));
  if (!quillan::text::valid_utf8(*text))
    return std::unexpected(fmt::format("--nebulae {}: stream did not contain valid UTF-8", path));
  // The JSON reader ends its input at a NUL byte and would accept what follows.
  if (const auto nul = text->find('\0'); nul != std::string::npos)
    return std::unexpected(fmt::format("--nebulae {}: a NUL byte at byte {}, not JSON text", path, nul + 1));
  // The nesting is counted before the parse, in one pass, so that no reader works past a bounded depth.
  if (auto deep = suite::values::json_too_deep(*text, NEBULAE_MAX_DEPTH))
    return std::unexpected(fmt::format("--nebulae {}: {}", path, *deep));
  NebulaReader reader;
  (void)nlohmann::json::sax_parse(*text, &reader);
  if (reader.error) return std::unexpected(*reader.error);
  if (!reader.found) return std::unexpected("--nebulae: no \"nebulae\" array");
  options::set_nebulae(std::move(reader.list));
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

// The options that take a value; every other argument but the flags is refused.
constexpr std::string_view kValued[] = {"--models", "--stage",   "--input",    "--out-dir",   "--mask",
                                        "--crop",   "--device",  "--threads",  "--nebulae",   "--star-fix",
                                        "--halo-law", "--spike-fit", "--rim-fix"};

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
    if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued)) {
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
      o.nebulae = v;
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

// Refuses an input that is not a regular file before anything is made; a FIFO without a writer would
// otherwise hold the run, a device never end it.
std::expected<void, std::string> check_input(std::string_view option, const std::string& path) {
  auto fd = quillan::text::open_regular_file(path);
  if (!fd) return std::unexpected(fmt::format("{} {}: {}", option, path, fd.error()));
  ::close(*fd);
  return {};
}

// How many frame-sized float buffers a stage holds at once, at the least: its input, its result and a
// working copy.
constexpr std::uint64_t STAGE_FRAME_COPIES = 3;

// A frame whose float planes, with the stage's copies of them, cannot fit the address space the process
// may use (ulimit -v) is refused before it is read. A header that does not read is left to the stage.
std::expected<void, std::string> check_address_space(const std::string& input) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  auto header = fits::read_fits_header(input);
  if (!header) return {};
  const std::uint64_t w = card_size(*header, "NAXIS1"), h = card_size(*header, "NAXIS2");
  const std::uint64_t planes = card_size(*header, "NAXIS") == 3 ? card_size(*header, "NAXIS3") : 1;
  const unsigned __int128 need = static_cast<unsigned __int128>(w) * h * planes * 4 * STAGE_FRAME_COPIES;
  if (need <= limit.rlim_cur) return {};
  return std::unexpected(fmt::format(
      "--input {}: {}x{}x{} float planes and the stage's copies of them need at least {:.1f} GB, more than the "
      "{:.1f} GB of address space this process may use",
      input, w, h, planes, static_cast<double>(need) / 1e9, static_cast<double>(limit.rlim_cur) / 1e9));
}

// The files the run reads, which no output may replace.
std::vector<NamedFile> run_inputs(const RunOptions& o, const fdml::manifest::Manifest* manifest) {
  std::vector<NamedFile> inputs = {{"--input", *o.input}};
  if (o.mask) inputs.push_back({"--mask", *o.mask});
  if (o.nebulae) inputs.push_back({"--nebulae", *o.nebulae});
  inputs.push_back({"the manifest", fs::path(*o.models) / "manifest.json"});
  if (manifest)
    for (const auto& [name, model] : manifest->models)
      for (const auto& [precision, file] : model.files)
        inputs.push_back({fmt::format("the model file of {}", name), manifest->dir / file.file});
  return inputs;
}

std::expected<output::RunReport, std::string> run_body(const RunOptions& o, const StageServices& services,
                                                      std::ostream& out, std::ostream& err) {
  if (!o.models) return std::unexpected("--models is required: the folder of the models and their manifest.json");
  if (!o.stage) return std::unexpected("--stage is required: the stage to run (starless, denoise, deblur_v1 or deblur_v2)");
  if (!o.input) return std::unexpected("--input is required: the FITS image to run on");
  if (!o.out_dir) return std::unexpected("--out-dir is required: the folder the results go to");
  for (const auto& [option, value] : {std::pair{"--models", &o.models}, {"--input", &o.input}, {"--out-dir", &o.out_dir},
                                      {"--mask", &o.mask}, {"--stage", &o.stage}})
    if (*value && (*value)->empty()) return std::unexpected(fmt::format("{}: no value given (an empty text)", option));
  // The stage names its output files: a name with a folder in it is no stage.
  if (o.stage->find('/') != std::string::npos || *o.stage == "." || *o.stage == "..")
    return std::unexpected(fmt::format("--stage {}: not a stage name (starless, denoise, deblur_v1 or deblur_v2)", *o.stage));
  if (auto ok = check_input("--input", *o.input); !ok) return std::unexpected(ok.error());
  if (o.mask)
    if (auto ok = check_input("--mask", *o.mask); !ok) return std::unexpected(ok.error());

  // Every output is named and checked before any work; the run writes temporary files beside them,
  // renamed into place at the end, and a run that does not get there takes away what it made.
  const fs::path out_dir = *o.out_dir;
  RunOutputs outputs;
  if (auto made = outputs.create_folder(out_dir); !made) return std::unexpected("--out-dir " + made.error());
  const std::string stem = input_stem(*o.input);
  const std::string& stage = *o.stage;
  const auto add = [&](const fs::path& named) { return outputs.add(named); };
  std::optional<fs::path> crop_path;
  if (o.crop) {
    auto temp = add(out_dir / fmt::format("{}.crop.fits", stem));
    if (!temp) return std::unexpected(temp.error());
    crop_path = *temp;
  }
  auto output = add(out_dir / fmt::format("{}.{}.fits", stem, stage));
  if (!output) return std::unexpected(output.error());
  std::optional<fs::path> stars;
  if (stage == "starless") {
    auto temp = add(out_dir / fmt::format("{}.{}-stars.fits", stem, stage));
    if (!temp) return std::unexpected(temp.error());
    stars = *temp;
  }
  struct Preview {
    const char* kind;
    fs::path jpg;  // temporary
  };
  std::vector<Preview> previews;
  if (o.preview) {
    for (const char* kind : {"in", "out", "stars"}) {
      if (std::string_view(kind) == "stars" && !stars) continue;
      auto temp = add(out_dir / fmt::format("{}.{}.{}.jpg", stem, stage, kind));
      if (!temp) return std::unexpected(temp.error());
      previews.push_back({kind, *temp});
    }
  }
  if (auto ok = outputs.refuse_inputs(run_inputs(o, nullptr)); !ok) return std::unexpected(ok.error());

  auto manifest = fdml::manifest::load_manifest(*o.models);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto ok = outputs.refuse_inputs(run_inputs(o, &*manifest)); !ok) return std::unexpected(ok.error());
  if (auto ok = check_address_space(*o.input); !ok) return std::unexpected(ok.error());

  std::shared_ptr<options::SkyMask> mask;
  if (o.mask) {
    if (stage != "starless") return std::unexpected("--mask applies to --stage starless only");
    // The sizes are compared before the mask's samples are read.
    auto header = fits::read_fits_header(*o.input);
    if (!header) return std::unexpected(header.error());
    const auto w = card_size(*header, "NAXIS1"), h = card_size(*header, "NAXIS2");
    auto size = options::read_sky_mask_size(*o.mask);
    if (!size) return std::unexpected(size.error());
    if (size->width != w || size->height != h) {
      return std::unexpected(fmt::format("the sky mask is {}x{} but the input is {}x{}", size->width, size->height, w, h));
    }
    auto loaded = options::load_sky_mask(*o.mask);
    if (!loaded) return std::unexpected(loaded.error());
    mask = std::make_shared<options::SkyMask>(std::move(*loaded));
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
    // An empty rectangle is said as such, not left to fail on the cropped copy.
    if (c.w == 0 || c.h == 0) {
      return std::unexpected(fmt::format("--crop {},{},{},{}: the crop is {}x{} pixels, no picture to run on", c.x,
                                         c.y, c.w, c.h, c.w, c.h));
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
    if (auto ok = fits::write_fits(*crop_path, c.w, c.h, cut, image->header); !ok) {
      return std::unexpected(outputs.user_text(ok.error()));
    }
    input = *crop_path;
  }

  const std::string label = stage_label(stage);
  options::set_sky_mask(mask);

  // A stage that goes a while without a message still shows it is alive.
  const StageHeartbeat heartbeat(label, stage);
  auto report = services.run_stage(*manifest, stage, label, input, *output, stars, o.device);
  if (!report) {
    if (o.device == "cpu" || services.provider_for_device(o.device) == "cpu") {
      return std::unexpected(outputs.user_text(report.error()));
    }
    err << fmt::format("starhush: GPU run failed ({}); rerunning on the CPU\n", outputs.user_text(report.error()))
        << std::flush;
    report = services.run_stage(*manifest, stage, label, input, *output, stars, "cpu");
    if (!report) return std::unexpected(outputs.user_text(report.error()));
  }

  // The previews are made before anything is shown or renamed, so that a run whose preview fails reports
  // no success.
  for (const Preview& p : previews) {
    const bool input_frame = std::string_view(p.kind) == "in";
    const fs::path& from = input_frame ? input : std::string_view(p.kind) == "out" ? *output : *stars;
    auto image = fits::read_fits(from, input_frame ? fits::Scale::unit : fits::Scale::physical);
    if (!image) return std::unexpected(outputs.user_text(image.error()));
    if (auto ok = output::write_preview_jpeg(p.jpg, image->planes, image->width, image->height); !ok) {
      return std::unexpected(outputs.user_text(ok.error()));
    }
  }

  // A report that cannot be written is an error: a parent reading standard output must not take an
  // empty line for a finished run.
  auto text = output::run_report_json(*report);
  if (!text) return std::unexpected(fmt::format("run report: {}", text.error()));
  if (auto done = outputs.commit(); !done) return std::unexpected(done.error());
  out << *text << '\n' << std::flush;
  if (!out) return std::unexpected("standard output: the run report could not be written");
  for (const Preview& p : previews) err << fmt::format("preview {}\n", outputs.user_name(p.jpg)) << std::flush;
  outputs.keep();
  return report;
}

// An allocation that fails anywhere in the run, or any other exception, ends it as every other failure
// does, after the run's leftovers were taken away.
std::expected<output::RunReport, std::string> guarded_run_body(const RunOptions& o, const StageServices& services,
                                                              std::ostream& out, std::ostream& err) {
  try {
    return run_body(o, services, out, err);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("internal error: {}", e.what()));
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
    // The options that take a value, one a line, for the path tests.
    if (a == "--list-options" && args.size() == 1) {
      for (const auto name : kValued) out << name << '\n';
      out << std::flush;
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
  // (read from the calling arena) follow --threads. More threads than the processors the process may
  // run on gain nothing, and each costs its stack and allocator arena: such a count is lowered.
  std::uint64_t threads = o.threads;
  const auto available = static_cast<std::uint64_t>(std::max(tbb::info::default_concurrency(), 1));
  if (threads > available) {
    err << fmt::format("starhush: --threads {} is more than the {} processors this run may use; using {}\n",
                       threads, available, available)
        << std::flush;
    threads = available;
  }
  static std::unique_ptr<tbb::global_control> limit;
  limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(static_cast<int>(threads));
  std::expected<output::RunReport, std::string> r = std::unexpected(std::string());
  arena.execute([&] { r = guarded_run_body(o, services, out, err); });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace quillan::starhush
