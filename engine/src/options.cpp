/*
 * Holds the process-wide nebula list and sky mask, each behind its own mutex, and turns option
 * text, JSON entries and mask files into the values they hold. A mask file is opened once to learn
 * its size and first bytes; a leading P5 sends it through the PGM path, anything else goes to
 * libtiff. Both paths give a row-by-row plane of floats divided by the full scale of the samples.
 * Loading returns the mask without storing it, so a caller must pass it to the setter before
 * readers can see it. Failures travel back as text, which the mask entry points prefix with the
 * option and the path.
 */
#include "options.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <tiffio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.hpp"

namespace quillan::options {

namespace {

// The mutexes and the values they guard are function-local statics, built at first use, so code
// running during static initialisation can already call the setters and getters.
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
// Null until a mask is set. Callers must hold mask_mutex() for as long as they use the returned
// reference.
std::shared_ptr<const SkyMask>& mask_slot() {
  static std::shared_ptr<const SkyMask> slot;
  return slot;
}

}  // namespace

void set_nebulae(std::vector<Nebula> list) {
  std::lock_guard lock(nebula_mutex());
  nebulae() = std::move(list);
}

// Returns a copy made under the lock, so a later set_nebulae cannot change a list that a caller is
// walking.
std::vector<Nebula> nebula_list() {
  std::lock_guard lock(nebula_mutex());
  return nebulae();
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for below
    // 0x20; the unsigned copy prevents that.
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

// The match is exact and case-sensitive, so "On" or an empty value is an error.
std::expected<bool, std::string> parse_on_off(std::string_view value) {
  if (value == "1" || value == "on" || value == "true") return true;
  if (value == "0" || value == "off" || value == "false") return false;
  return std::unexpected(fmt::format("--star-fix: expected on or off, got {}", quoted_literal(value)));
}

// An empty result has two meanings: the end of the list, with `error` left as it was, or a bad
// entry, with `error` set. Callers must start with an empty `error` and look at it when the loop
// stops.
std::optional<Nebula> next_nebula(nlohmann::json::const_iterator& it, nlohmann::json::const_iterator end,
                                  std::optional<std::string>& error) {
  if (it == end) return std::nullopt;
  const nlohmann::json& entry = *it;
  // Advanced before the checks, so a rejected entry is consumed too.
  ++it;
  float values[3] = {0, 0, 0};
  const char* names[3] = {"x", "y", "r"};
  for (int k = 0; k < 3; ++k) {
    const nlohmann::json* member = nullptr;
    // An entry that is not an object leaves `member` null and is reported as lacking x, the first
    // name tried.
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

// Converts n samples of one or two bytes (most significant first) into v / maxval, on the pool.
void convert_samples(const unsigned char* p, std::size_t bytes_per_sample, float maxval, std::span<float> out) {
  // out.size() sets the sample count, so `p` must hold that many times bytes_per_sample bytes.
  // Each task writes only its own range of `out`, so no locking is needed. With maxval 1023 the
  // bytes 0x01 0xFF give 511 / 1023, about 0.4995.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), std::size_t{1} << 15),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      if (bytes_per_sample == 2) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i)
                          out[i] = static_cast<float>((unsigned{p[2 * i]} << 8) | p[2 * i + 1]) / maxval;
                      } else {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = static_cast<float>(p[i]) / maxval;
                      }
                    });
}

struct PgmHeader {
  std::uint64_t width = 0, height = 0, maxval = 0;
  std::size_t data_at = 0;  // where the samples begin
  std::size_t data_bytes = 0;
};

// The header of a P5 file from its first bytes (which must hold all of it).
std::expected<PgmHeader, std::string> read_pgm_header(std::string_view bytes) {
  // Starts behind the two magic bytes, which the caller has already matched.
  std::size_t at = 2;
  const std::string invalid = "not a valid PGM header";
  // Separators and comments before a number; false when a comment runs to the end of the file.
  auto skip = [&] {
    while (at < bytes.size()) {
      const char c = bytes[at];
      if (c == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
        if (at == bytes.size()) return false;
        ++at;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++at;
      } else {
        break;
      }
    }
    return true;
  };
  auto number = [&]() -> std::expected<std::uint64_t, std::string> {
    // A number must begin with a digit, so a sign or the end of the bytes is an invalid header.
    if (!skip() || at >= bytes.size() || bytes[at] < '0' || bytes[at] > '9') return std::unexpected(invalid);
    std::uint64_t v = 0;
    bool overflow = false;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
      const auto d = static_cast<std::uint64_t>(bytes[at] - '0');
      // Tests before multiplying, so v never wraps. For v = 1844674407370955161 a next digit of 5
      // still fits, giving the largest 64-bit value, while 6 sets the flag. The remaining digits
      // are still consumed.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else v = v * 10 + d;
      ++at;
    }
    if (overflow) return std::unexpected("bad PGM number");
    return v;
  };
  const auto w = number();
  if (!w) return std::unexpected(w.error());
  const auto h = number();
  if (!h) return std::unexpected(h.error());
  const auto maxval = number();
  if (!maxval) return std::unexpected(maxval.error());
  // maxval later divides every sample, so zero must be refused here; 65535 is the most two bytes
  // can hold.
  if (*w == 0 || *h == 0 || *maxval == 0 || *maxval > 65535) return std::unexpected("PGM size or maxval out of range");
  const std::uint64_t bps = *maxval > 255 ? 2 : 1;
  // A raster larger than the address range cannot be held.
  const unsigned __int128 need128 = static_cast<unsigned __int128>(*w) * *h * bps;
  // The quarter leaves room for the plane, which needs a 4-byte float for each sample of one or
  // two bytes.
  if (need128 > std::numeric_limits<std::size_t>::max() / 4) return std::unexpected("PGM size or maxval out of range");
  // `at` stands on the byte after maxval's digits. In "P5\n4 2\n255\n" that is offset 10, so the
  // samples begin at 11 and take 8 bytes. Skipping further blanks here would eat samples that
  // happen to equal a space or newline. data_at can lie one past the end when the bytes stop at
  // maxval.
  return PgmHeader{*w, *h, *maxval, at + 1, static_cast<std::size_t>(need128)};  // one byte after maxval, whatever it is
}

std::expected<SkyMask, std::string> read_pgm(std::string_view bytes) {
  const auto header = read_pgm_header(bytes);
  if (!header) return std::unexpected(header.error());
  const std::size_t bps = header->maxval > 255 ? 2 : 1;
  const std::size_t at = header->data_at, need = header->data_bytes;
  // The comparison keeps the unsigned subtraction from wrapping when the samples would begin past
  // the end.
  const std::size_t present = at < bytes.size() ? bytes.size() - at : 0;
  if (present < need) return std::unexpected(fmt::format("PGM data too short ({} of {} bytes)", present, need));
  // The plane gets its full length first, because convert_samples takes its count from it. Bytes
  // after the raster are ignored.
  SkyMask mask{std::vector<float>(need / bps), static_cast<std::size_t>(header->width),
               static_cast<std::size_t>(header->height)};
  convert_samples(reinterpret_cast<const unsigned char*>(bytes.data()) + at, bps, static_cast<float>(header->maxval),
                  mask.plane);
  return mask;
}

// The last message of the TIFF decoder on this thread.
thread_local std::string tiff_message;

// libtiff keeps one handler for the whole process, but the text goes to a thread-local string, so
// threads reading different files do not mix their messages. Text beyond 511 characters is cut.
void keep_tiff_message(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_message = module && *module ? fmt::format("{}: {}", module, text) : std::string(text);
}

// The photometric tag decides first; the channel count matters only for the rest. RGB with 8 bits
// and 3 channels reads "RGB 8-bit, 3 channels".
std::string colour_type_name(std::uint16_t photometric, std::uint16_t spp, std::uint16_t bps) {
  const char* kind = photometric == PHOTOMETRIC_RGB       ? "RGB"
                     : photometric == PHOTOMETRIC_PALETTE ? "palette"
                     : photometric == PHOTOMETRIC_SEPARATED ? "CMYK"
                     : photometric == PHOTOMETRIC_YCBCR   ? "YCbCr"
                     : spp == 2                           ? "grey with alpha"
                                                          : "grey";
  return fmt::format("{} {}-bit, {} channel{}", kind, bps, spp, spp == 1 ? "" : "s");
}

// The most bytes one row of the file's picture can decode to: the file's size
// times 4096, beyond what any TIFF compression expands a byte to.
std::size_t row_limit(const std::filesystem::path& path) {
  // A 10,000-byte file allows rows of up to 40,960,000 bytes. The cap keeps the product within
  // size_t, and a failed size query gives 0, which refuses any row that is not empty.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  const std::uintmax_t cap = std::numeric_limits<std::size_t>::max() / 4096;
  return static_cast<std::size_t>(std::min(size, cap) * 4096);
}

std::expected<SkyMask, std::string> read_tiff(const std::filesystem::path& path) {
  TIFFSetErrorHandler(keep_tiff_message);
  TIFFSetWarningHandler(nullptr);
  // Set before opening, so a failure that reports nothing does not show a message left from an
  // earlier file.
  tiff_message = "cannot read the TIFF header";
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return std::unexpected(fmt::format("not a PGM (P5) or TIFF: {}", tiff_message));
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // The Defaulted calls fill in the TIFF default for an absent tag, whereas plain TIFFGetField
  // leaves the variable alone, so the initial values above stand in.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  // Refusals are stored here instead of returned, so that they still reach TIFFClose at the end.
  std::expected<SkyMask, std::string> result = std::unexpected(std::string());
  const bool grey = spp == 1 && (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
  if (!grey || (bps != 8 && bps != 16)) {
    result = std::unexpected(
        fmt::format("TIFF must be one-channel 8 or 16-bit grey, is {}", colour_type_name(photometric, spp, bps)));
  } else if (format != SAMPLEFORMAT_UINT) {
    result = std::unexpected("TIFF sample type not 8 / 16-bit unsigned");
  } else {
    // The plane grows with the rows actually read, so a header that claims a huge size without the data to
    // match fails before it costs the memory.
    SkyMask mask{{}, w, h};
    const auto line_size = static_cast<std::size_t>(std::max<tmsize_t>(TIFFScanlineSize(tif), 0));
    const float scale = bps == 16 ? 65535.0f : 255.0f;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * (bps / 8);
    bool ok = true;
    // Equal sizes guarantee that the conversions below, which read `w` samples from `line`, stay
    // inside the buffer libtiff fills. A 16-bit row 1000 wide must take 2000 bytes.
    if (line_size != row_bytes) {
      result = std::unexpected("TIFF data size does not match its dimensions");
      ok = false;
    } else if (row_bytes > row_limit(path)) {
      // Not even one row can be in the file: refused before the row buffer is made.
      result = std::unexpected("TIFF data size does not match its dimensions");
      ok = false;
    }
    std::vector<unsigned char> line(ok ? line_size : 0);
    for (std::uint32_t y = 0; y < h && ok; ++y) {
      // Rows are asked for in ascending order, as compressed strips are decoded in sequence.
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
        result = std::unexpected(tiff_message);
        ok = false;
        break;
      }
      // Growing can move the storage, so the span for this row is taken afterwards.
      mask.plane.resize(static_cast<std::size_t>(y + 1) * w);
      const std::span<float> row(mask.plane.data() + static_cast<std::size_t>(y) * w, w);
      if (bps == 16) {
        // libtiff hands 16-bit samples over in host order.
        for (std::uint32_t x = 0; x < w; ++x) {
          // Copied through memcpy because `line` is a byte buffer; convert_samples does not fit
          // here, as it expects the most significant byte first.
          std::uint16_t s;
          std::memcpy(&s, line.data() + 2 * x, 2);
          row[x] = static_cast<float>(s) / scale;
        }
      } else {
        convert_samples(line.data(), 1, scale, row);
      }
    }
    if (ok) result = std::move(mask);
  }
  TIFFClose(tif);
  return result;
}

}  // namespace

namespace {

// A PGM header must lie within the file's first bytes.
constexpr std::size_t PGM_HEADER_MAX = std::size_t{64} << 10;

// Up to n more bytes of the file, fewer at its end.
std::expected<void, std::string> append_bytes(int fd, std::size_t n, std::string& out) {
  // Reaching the end of the file early is not an error here; callers compare lengths themselves.
  // Reading continues from the descriptor's current position, so a second call picks up where the
  // first stopped.
  const std::size_t end = out.size() + n;
  while (out.size() < end) {
    char buf[1 << 16];
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, end - out.size()));
    if (got < 0) {
      // A signal can interrupt the read before any byte arrives; the read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(std::generic_category().message(errno));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return {};
}

// A mask file opened for reading, with its size and its first bytes (at most PGM_HEADER_MAX).
struct MaskFile {
  // Owns the descriptor, with -1 for none. Copying is deleted because two owners would close the
  // same descriptor twice.
  int fd = -1;
  std::uint64_t size = 0;
  std::string head;
  MaskFile() = default;
  MaskFile(const MaskFile&) = delete;
  MaskFile& operator=(const MaskFile&) = delete;
  ~MaskFile() {
    if (fd >= 0) ::close(fd);
  }
  bool pgm() const { return head.size() >= 2 && head[0] == 'P' && head[1] == '5'; }
};

std::expected<void, std::string> open_mask(const std::filesystem::path& path, MaskFile& file) {
  auto fd = text::open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  // Stored at once, so the early returns below leave the closing to MaskFile.
  file.fd = *fd;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(std::generic_category().message(errno));
  file.size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  return append_bytes(file.fd, static_cast<std::size_t>(std::min<std::uint64_t>(file.size, PGM_HEADER_MAX)),
                      file.head);
}

}  // namespace

// Gives the mask as values ready for set_sky_mask, or an error that begins with the option and the
// path.
std::expected<SkyMask, std::string> load_sky_mask(const std::filesystem::path& path) {
  auto fail = [&](std::string why) { return std::unexpected(fmt::format("--mask {}: {}", path.string(), why)); };
  MaskFile file;
  if (auto opened = open_mask(path, file); !opened) return fail(opened.error());
  if (file.pgm()) {
    const auto header = read_pgm_header(file.head);
    if (!header) return fail(header.error());
    // The samples must be in the file before the plane is made for them.
    const std::uint64_t end = static_cast<std::uint64_t>(header->data_at) + header->data_bytes;
    // With samples at 11 and 8 bytes needed, `end` is 19; a 15-byte file is refused with "4 of 8
    // bytes".
    if (file.size < end) {
      const std::uint64_t present = file.size > header->data_at ? file.size - header->data_at : 0;
      return fail(fmt::format("PGM data too short ({} of {} bytes)", present, header->data_bytes));
    }
    std::string bytes = std::move(file.head);
    // The descriptor stands just behind `head`, so only the rest up to `end` is appended. A small
    // file may already be complete, and the minimum then makes the request zero instead of
    // wrapping.
    if (auto read = append_bytes(file.fd, static_cast<std::size_t>(end - std::min<std::uint64_t>(end, bytes.size())), bytes);
        !read)
      return fail(read.error());
    // Parses the header again and checks the length against the bytes actually read, which catches
    // a file that shrank after its size was taken.
    auto m = read_pgm(bytes);
    if (!m) return fail(m.error());
    return m;
  }
  // libtiff opens the path itself; the descriptor in `file` only served to examine the first
  // bytes.
  auto m = read_tiff(path);
  if (!m) return fail(m.error());
  return m;
}

// Reads dimensions without decoding samples. Neither the presence of the PGM raster nor the TIFF
// sample format is checked, so a size returned here does not mean that load_sky_mask will succeed.
std::expected<SkyMaskSize, std::string> read_sky_mask_size(const std::filesystem::path& path) {
  auto fail = [&](std::string why) { return std::unexpected(fmt::format("--mask {}: {}", path.string(), why)); };
  MaskFile file;
  if (auto opened = open_mask(path, file); !opened) return fail(opened.error());
  if (file.pgm()) {
    const auto header = read_pgm_header(file.head);
    if (!header) return fail(header.error());
    return SkyMaskSize{static_cast<std::size_t>(header->width), static_cast<std::size_t>(header->height)};
  }
  TIFFSetErrorHandler(keep_tiff_message);
  TIFFSetWarningHandler(nullptr);
  tiff_message = "cannot read the TIFF header";
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return fail(fmt::format("not a PGM (P5) or TIFF: {}", tiff_message));
  // A dimension whose tag is absent is returned as 0.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFClose(tif);
  return SkyMaskSize{w, h};
}

// Readers that already hold the previous mask keep it alive through their own shared_ptr. Passing
// null clears the slot.
void set_sky_mask(std::shared_ptr<const SkyMask> mask) {
  std::lock_guard lock(mask_mutex());
  mask_slot() = std::move(mask);
}

// Copies the pointer, not the plane, under the lock; null means no mask is set.
std::shared_ptr<const SkyMask> loaded_sky_mask() {
  std::lock_guard lock(mask_mutex());
  return mask_slot();
}

// Gives 0.93 outside star-fix mode, and otherwise scales it by the clip level relative to 0.97,
// never above 0.93. A level of 0.485 halves it to about 0.465.
float saturation_threshold() {
  if (!starfix_mode()) return 0.93f;
  const float level = CLIP_LEVEL.load(std::memory_order_relaxed) / 0.97f;
  // Numeric minimum: a NaN level leaves 1.
  const float f = std::isnan(level) ? 1.0f : std::min(level, 1.0f);
  return 0.93f * f;
}

}  // namespace quillan::options
