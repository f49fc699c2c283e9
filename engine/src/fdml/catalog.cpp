/*
 * Returns the pixel positions of catalogue stars in a frame, either read from a file of ready-made
 * pairs or worked out from the catalogue's zone files. In the second case control runs from the
 * header cards through a sky footprint to a range of zones, whose records pass cheap sky cuts
 * before they are projected back to pixels. An empty optional means that the header or the folder
 * rules the look-up out, while a failed read or a bad coordinate system comes back as an error.
 * Both routes share the same file reader and the same final frame test.
 */
#include "fdml/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <unistd.h>

#include "text.hpp"
#include "wcs.hpp"

namespace quillan::fdml::catalog {

namespace {

// Bytes in one star record. Only whole records are read: an 800-byte file gives 10, and its last
// 20 bytes are ignored.
constexpr std::size_t kRecord = 78;

// The largest catalogue file read: a UCAC4 zone file holds some 10 MB.
constexpr std::uint64_t CATALOG_FILE_MAX_BYTES = std::uint64_t{256} << 20;

// A regular file of at most CATALOG_FILE_MAX_BYTES, whole; anything else is refused without blocking.
std::expected<std::vector<unsigned char>, std::string> read_whole(const std::filesystem::path& path) {
  auto fd = text::open_regular_file(path);
  if (!fd) return std::unexpected(fmt::format("{}: {}", path.string(), fd.error()));
  // Once fdopen succeeds the stream owns the descriptor, so fclose releases both on every return
  // below. If it fails, the descriptor is still held here and has to be closed by hand.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(*fd, "rb"), &std::fclose);
  if (!f) {
    ::close(*fd);
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  std::vector<unsigned char> bytes;
  unsigned char buf[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, f.get());
    // Tested before the append, so the vector never holds more than the cap; a file of exactly the
    // cap passes.
    if (bytes.size() + got > CATALOG_FILE_MAX_BYTES)
      return std::unexpected(fmt::format("{}: more than the {} a catalogue file may hold", path.string(),
                                         text::byte_size_text(CATALOG_FILE_MAX_BYTES)));
    bytes.insert(bytes.end(), buf, buf + got);
    // A short read means either end of file or an error, which ferror tells apart after the loop.
    if (got < sizeof buf) break;
  }
  if (std::ferror(f.get())) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return bytes;
}

// Built byte by byte, so neither the record's alignment nor the host's byte order matters. The
// shifts are done unsigned, and FF FF FF FF gives -1.
std::int32_t le32(const unsigned char* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

std::int16_t le16(const unsigned char* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
}

float lef32(const unsigned char* p) {
  const auto bits = static_cast<std::uint32_t>(le32(p));
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The right-ascension offset from ra0 in [-180, 180).
double ra_offset(double ra, double ra0) {
  // Keeps a frame that straddles right ascension 0 in one piece: 359.9 against 0.1 gives -0.2, and
  // 0.1 against 359.9 gives 0.2. The second case needs the added 360, because fmod keeps the sign
  // of its argument.
  double d = std::fmod(ra - ra0 + 180.0, 360.0);
  if (d < 0.0) d += 360.0;
  return d - 180.0;
}

// The upper limits are exclusive, so an accepted position truncates to a valid pixel index. NaN
// fails the comparisons and is rejected.
bool in_frame(double x, double y, std::size_t width, std::size_t height) {
  return x >= 0.0 && x < static_cast<double>(width) && y >= 0.0 && y < static_cast<double>(height);
}

std::expected<std::optional<CatalogPositions>, std::string> positions_file(const char* path, std::size_t width,
                                                                           std::size_t height) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::size_t floats = bytes->size() / 4;
  CatalogPositions out;
  // The k + 1 bound drops a float without a partner: 20 bytes hold five floats and give two pairs.
  for (std::size_t k = 0; k + 1 < floats; k += 2) {
    const float x = lef32(bytes->data() + 4 * k), y = lef32(bytes->data() + 4 * k + 4);
    // Only positions inside the frame: later steps turn them into pixel cells.
    if (std::isfinite(x) && std::isfinite(y) && in_frame(x, y, width, height)) out.push_back({x, y});
  }
  return out;
}

}  // namespace

std::filesystem::path u4b_folder() {
  if (const char* v = std::getenv("QUILLAN_UCAC4_U4B")) return v;
  const std::filesystem::path rel = std::filesystem::path("Documents") / "UCAC4" / "u4b";
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / rel;
  return rel;
}

std::filesystem::path zone_path(const std::filesystem::path& folder, unsigned zone) {
  return folder / fmt::format("z{:03}", zone);
}

std::expected<std::optional<CatalogPositions>, std::string> catalog_positions(const fits::FitsHeader& header,
                                                                              std::size_t width,
                                                                              std::size_t height) {
  // Comes before the header tests, so the file also serves frames whose header has no coordinate
  // system.
  if (const char* xy = std::getenv("QUILLAN_FDML_CAT_XY")) return positions_file(xy, width, height);

  const auto ctype = header.find("CTYPE1");
  if (ctype == header.end() || header.find("CRVAL1") == header.end()) return std::nullopt;
  // Takes off outer blanks, then the quotes of a FITS string. Blanks left inside the quotes do no
  // harm, as TAN is searched for anywhere in the text; RA---TAN-SIP passes too.
  std::string_view t = ctype->second;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  std::string upper(t);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find("TAN") == std::string::npos) return std::nullopt;

  const std::filesystem::path folder = u4b_folder();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;

  // From here on a failure is an error rather than an empty optional.
  auto built = wcs::wcs_from_cards(header, "<header cards>");
  if (!built) return std::unexpected(std::move(built.error()));
  const wcs::Wcs& w = *built;

  // The sky footprint from a 9 x 9 grid of pixels.
  double ra0 = 0.0, dec_lo = 90.0, dec_hi = -90.0, off_lo = 180.0, off_hi = -180.0;
  std::vector<std::pair<double, double>> sky;
  for (int j = 0; j <= 8; ++j)
    for (int k = 0; k <= 8; ++k) {
      // Spans the first to the last pixel centre: a width of 100 gives 0, 12.375 and so on up to
      // 99. Both sizes must be at least 1, since the subtraction is unsigned.
      const double x = static_cast<double>(width - 1) * k * 0.125, y = static_cast<double>(height - 1) * j * 0.125;
      const auto p = wcs::pixel_to_sky(w, x, y);
      if (!p) return std::unexpected(std::string("catalogue gate: pixel off the sky"));
      sky.push_back(*p);
    }
  // The sky position of pixel (0, 0) is the reference for all offsets, so the limits stay narrow
  // across the 360 to 0 step.
  ra0 = sky[0].first;
  for (const auto& [ra, dec] : sky) {
    dec_lo = std::min(dec_lo, dec);
    dec_hi = std::max(dec_hi, dec);
    const double d = ra_offset(ra, ra0);
    off_lo = std::min(off_lo, d);
    off_hi = std::max(off_hi, d);
  }
  // A celestial pole inside the frame: the window reaches the pole and takes every right ascension.
  bool full_circle = false;
  // The grid can miss a pole that lies between its points, which would leave the declination limit
  // short of it.
  for (const double pole : {90.0, -90.0}) {
    const auto p = wcs::sky_to_pixel(w, ra0, pole);
    if (p && in_frame(p->first, p->second, width, height)) {
      full_circle = true;
      (pole > 0 ? dec_hi : dec_lo) = pole;
    }
  }
  // The margin covers sky that bulges past the outermost grid points.
  dec_lo -= 0.05;
  dec_hi += 0.05;
  constexpr double deg2rad = 0.017453292519943295;
  // Meridians converge towards the poles, so the same margin needs more degrees of right
  // ascension: 0.1 when the larger limit is 60 degrees. The floor on the cosine holds it to 1
  // degree at most.
  const double m = 0.05 / std::max(std::cos(std::max(std::fabs(dec_lo), std::fabs(dec_hi)) * deg2rad), 0.05);
  off_lo -= m;
  off_hi += m;

  // Zones are 0.2 degrees high and counted from the south pole: 20.1 gives 110.1 / 0.2 = 550.5,
  // hence zone 551. A limit pushed beyond a pole by the margin is brought back to 1 or 900.
  const auto zone_of = [](double dec) { return static_cast<long>(std::trunc((dec + 90.0) / 0.2)) + 1; };
  const long first = std::max(zone_of(dec_lo), 1L);
  const long last = std::min(zone_of(dec_hi), 900L);

  CatalogPositions out;
  for (long z = first; z <= last; ++z) {
    const std::filesystem::path path = zone_path(folder, static_cast<unsigned>(z));
    auto bytes = read_whole(path);
    // One unreadable zone fails the whole call, and the stars gathered so far are dropped.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::size_t records = bytes->size() / kRecord;
    for (std::size_t r = 0; r < records; ++r) {
      const unsigned char* rec = bytes->data() + r * kRecord;
      // Angles are stored in milliarcseconds, declination as the distance from the south pole:
      // 396360000 becomes 110.1 - 90 = 20.1 degrees.
      const double ra = static_cast<double>(le32(rec)) / 3600000.0;
      const double dec = static_cast<double>(le32(rec + 4)) / 3600000.0 - 90.0;
      const double mag = static_cast<double>(le16(rec + 8)) / 1000.0;
      // Magnitudes are stored in thousandths, so 12500 is 12.5 and passes, while 20000 reads 20.0
      // and is dropped. These cuts spare most of a zone the projection.
      if (!(mag > -5.0 && mag < 16.0) || dec < dec_lo || dec > dec_hi) continue;
      if (!full_circle) {
        const double d = ra_offset(ra, ra0);
        if (d < off_lo || d > off_hi) continue;
      }
      const auto p = wcs::sky_to_pixel(w, ra, dec);
      if (!p || !in_frame(p->first, p->second, width, height)) continue;
      // Narrowing can round 99.9999999 up to 100, so a frame 100 wide needs the test again on the
      // floats.
      const float x = static_cast<float>(p->first), y = static_cast<float>(p->second);
      if (in_frame(x, y, width, height)) out.push_back({x, y});  // rounding may reach the edge
    }
  }
  return out;
}

}  // namespace quillan::fdml::catalog
