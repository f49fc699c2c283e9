#include "options.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <tiffio.h>

namespace quillan::options {

namespace {

std::mutex& nebula_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Nebula>& nebulae() {
  static std::vector<Nebula> list;
  return list;
}

std::mutex& mask_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const SkyMask>& mask_slot() {
  static std::shared_ptr<const SkyMask> slot;
  return slot;
}

}  // namespace

void set_nebulae(std::vector<Nebula> list) {
  std::lock_guard lock(nebula_mutex());
  nebulae() = std::move(list);
}

std::vector<Nebula> nebula_list() {
  std::lock_guard lock(nebula_mutex());
  return nebulae();
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

std::expected<bool, std::string> parse_on_off(std::string_view value) {
  if (value == "1" || value == "on" || value == "true") return true;
  if (value == "0" || value == "off" || value == "false") return false;
  return std::unexpected(fmt::format("--star-fix: expected on or off, got {}", quoted_literal(value)));
}

std::optional<Nebula> next_nebula(nlohmann::json::const_iterator& it, nlohmann::json::const_iterator end,
                                  std::optional<std::string>& error) {
  if (it == end) return std::nullopt;
  const nlohmann::json& entry = *it;
  ++it;
  float values[3] = {0, 0, 0};
  const char* names[3] = {"x", "y", "r"};
  for (int k = 0; k < 3; ++k) {
    const nlohmann::json* member = nullptr;
    if (entry.is_object()) {
      auto m = entry.find(names[k]);
      if (m != entry.end()) member = &*m;
    }
    if (member == nullptr || !member->is_number()) {
      error = fmt::format("--nebulae: entry without {}", names[k]);
      return std::nullopt;
    }
    values[k] = static_cast<float>(member->get<double>());
  }
  return Nebula{values[0], values[1], values[2]};
}

namespace {

std::expected<SkyMask, std::string> read_pgm(const std::string& bytes) {
  std::size_t at = 2;
  auto skip = [&] {
    while (at < bytes.size()) {
      const char c = bytes[at];
      if (c == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++at;
      } else {
        break;
      }
    }
  };
  auto number = [&]() -> std::optional<std::uint64_t> {
    skip();
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
      if (v > 1'000'000'000) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(bytes[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return v;
  };
  const auto w = number(), h = number(), maxval = number();
  if (!w || !h || !maxval) return std::unexpected("bad PGM number");
  if (*w == 0 || *h == 0 || *w > 1'000'000 || *h > 1'000'000 || *maxval == 0 || *maxval > 65535) {
    return std::unexpected("PGM size or maxval out of range");
  }
  if (at >= bytes.size()) return std::unexpected("not a valid PGM header");
  ++at;  // the single white-space character before the samples
  const std::size_t bps = *maxval > 255 ? 2 : 1;
  const std::size_t count = static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h);
  if (bytes.size() - at < count * bps) return std::unexpected("truncated PGM data");
  SkyMask mask{std::vector<float>(count), static_cast<std::size_t>(*w), static_cast<std::size_t>(*h)};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned v = bps == 2 ? (unsigned{p[2 * i]} << 8) | p[2 * i + 1] : p[i];
    mask.plane[i] = std::min(1.0f, static_cast<float>(v) / static_cast<float>(*maxval));
  }
  return mask;
}

std::expected<SkyMask, std::string> read_tiff(const std::filesystem::path& path) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return std::unexpected("not a PGM (P5) or TIFF: cannot open as TIFF");
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 8, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  std::expected<SkyMask, std::string> result = std::unexpected("unsupported TIFF mask");
  if (w == 0 || h == 0 || w > 1'000'000 || h > 1'000'000) {
    result = std::unexpected("TIFF size out of range");
  } else if (spp != 1 || (bps != 8 && bps != 16) || format != SAMPLEFORMAT_UINT) {
    result = std::unexpected("TIFF mask must be one 8- or 16-bit unsigned channel");
  } else {
    // The plane grows with the rows actually read, so a header that claims a
    // huge size without the data to match fails before it costs the memory.
    SkyMask mask{{}, w, h};
    std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    const float scale = bps == 16 ? 65535.0f : 255.0f;
    bool ok = line.size() >= static_cast<std::size_t>(w) * (bps / 8);
    for (std::uint32_t y = 0; y < h && ok; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0) ok = false;
      else mask.plane.resize(static_cast<std::size_t>(y + 1) * w);
      for (std::uint32_t x = 0; x < w && ok; ++x) {
        unsigned v = line[x];
        if (bps == 16) {
          std::uint16_t s;
          std::memcpy(&s, line.data() + 2 * x, 2);
          v = s;  // libtiff hands samples over in host order
        }
        mask.plane[static_cast<std::size_t>(y) * w + x] = static_cast<float>(v) / scale;
      }
    }
    if (ok) result = std::move(mask);
    else result = std::unexpected("TIFF data could not be read");
  }
  TIFFClose(tif);
  return result;
}

}  // namespace

std::expected<SkyMask, std::string> load_sky_mask(const std::filesystem::path& path) {
  auto fail = [&](std::string why) { return std::unexpected(fmt::format("--mask {}: {}", path.string(), why)); };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::generic_category().message(errno ? errno : ENOENT));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '5') {
    auto m = read_pgm(bytes);
    if (!m) return fail(m.error());
    return m;
  }
  const bool tiff = bytes.size() >= 4 && ((bytes.compare(0, 4, "II*\0", 4) == 0) ||
                                          (bytes.compare(0, 4, "MM\0*", 4) == 0));
  if (!tiff) return fail("not a PGM (P5) or TIFF: unknown file signature");
  auto m = read_tiff(path);
  if (!m) return fail(m.error());
  return m;
}

void set_sky_mask(std::shared_ptr<const SkyMask> mask) {
  std::lock_guard lock(mask_mutex());
  mask_slot() = std::move(mask);
}

std::shared_ptr<const SkyMask> loaded_sky_mask() {
  std::lock_guard lock(mask_mutex());
  return mask_slot();
}

float saturation_threshold() {
  if (!starfix_mode()) return 0.93f;
  const float level = CLIP_LEVEL.load(std::memory_order_relaxed) / 0.97f;
  // Numeric minimum: a NaN level leaves 1.
  const float f = std::isnan(level) ? 1.0f : std::min(level, 1.0f);
  return 0.93f * f;
}

}  // namespace quillan::options
