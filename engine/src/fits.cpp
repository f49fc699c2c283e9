#include "fits.hpp"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include "fdml/parallel.hpp"
#include "suite_files.hpp"
#include "text.hpp"
#include "platform.hpp"

namespace quillan::fits {

namespace {

constexpr std::size_t BLOCK = 2880;
constexpr std::size_t CARD = 80;

std::string sys_error(int err) { return std::generic_category().message(err); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

struct Structural {
  std::int64_t bitpix = 0, naxis = 0, naxis1 = 0, naxis2 = 0, naxis3 = 0;
  double bzero = 0.0, bscale = 1.0;
  std::string fault;  // the first size card whose value is no whole number
};

std::int64_t truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The stored text of a trimmed value field. A quoted string loses its enclosing apostrophes and has its
// doubled apostrophes read back as one (the writer doubles them again); a field cut short by a comment
// slash keeps what it holds. Any other text only loses leading and trailing apostrophes.
std::string stored_value(std::string_view numeric) {
  if (numeric.empty() || numeric.front() != '\'') {
    while (!numeric.empty() && numeric.back() == '\'') numeric.remove_suffix(1);
    return std::string(numeric);
  }
  std::string out;
  for (std::size_t i = 1; i < numeric.size(); ++i) {
    if (numeric[i] != '\'') {
      out += numeric[i];
    } else if (i + 1 < numeric.size() && numeric[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else {
      break;  // the closing apostrophe
    }
  }
  return out;
}

// Parses the cards of one block; returns true when the END card was found.
bool parse_block(const char* block, FitsHeader& header, Structural* st) {
  for (std::size_t c = 0; c < BLOCK / CARD; ++c) {
    std::string_view card(block + c * CARD, CARD);
    std::string_view key_raw = card.substr(0, 8);
    std::string_view key = quillan::text::valid_utf8(key_raw) ? trim_end(key_raw) : std::string_view{};
    if (key == "END") return true;
    if (card[8] != '=') continue;
    std::string_view raw = card.substr(10);
    if (!quillan::text::valid_utf8(raw)) raw = {};
    if (auto slash = raw.find('/'); slash != std::string_view::npos) raw = raw.substr(0, slash);
    std::string_view numeric = trim(raw);
    header.insert_or_assign(std::string(key), stored_value(numeric));
    if (!numeric.empty() && numeric.front() == '\'') header.strings.insert(std::string(key));
    else header.strings.erase(std::string(key));
    if (st) {
      auto num = wcs::parse_decimal(numeric);
      // The size cards take whole numbers only: a fraction is no size to round.
      const bool size_card = key == "BITPIX" || key == "NAXIS" || key == "NAXIS1" || key == "NAXIS2" || key == "NAXIS3";
      if (size_card && st->fault.empty() && (!num || *num != std::floor(*num)))
        st->fault = fmt::format("{} = {}: not a whole number", key, numeric);
      if (key == "BITPIX") st->bitpix = num ? truncate_saturating(*num) : 0;
      else if (key == "NAXIS") st->naxis = num ? truncate_saturating(*num) : 0;
      else if (key == "NAXIS1") st->naxis1 = num ? truncate_saturating(*num) : 0;
      else if (key == "NAXIS2") st->naxis2 = num ? truncate_saturating(*num) : 0;
      else if (key == "NAXIS3") st->naxis3 = num ? truncate_saturating(*num) : 0;
      else if (key == "BZERO") st->bzero = num ? *num : 0.0;
      else if (key == "BSCALE") st->bscale = num ? *num : 1.0;
    }
  }
  return false;
}

// Big-endian sample loads: one unaligned load and a byte swap.
inline double sample_i16(const unsigned char* q) {
  std::uint16_t u;
  std::memcpy(&u, q, 2);
  return static_cast<double>(static_cast<std::int16_t>(__builtin_bswap16(u)));
}
inline double sample_i32(const unsigned char* q) {
  std::uint32_t u;
  std::memcpy(&u, q, 4);
  return static_cast<double>(static_cast<std::int32_t>(__builtin_bswap32(u)));
}
inline double sample_f32(const unsigned char* q) {
  std::uint32_t u;
  std::memcpy(&u, q, 4);
  return static_cast<double>(std::bit_cast<float>(__builtin_bswap32(u)));
}
inline double sample_f64(const unsigned char* q) {
  std::uint64_t u;
  std::memcpy(&u, q, 8);
  return std::bit_cast<double>(__builtin_bswap64(u));
}

// A physical value (BZERO + BSCALE x stored, rounded to float) on the unit scale: divided by the
// image's full scale when that is above 0, else as it is. The one rounding of scale_to_unit.
inline float on_unit_scale(float physical, double full) {
  return full > 0.0 ? static_cast<float>(static_cast<double>(physical) / full) : physical;
}

// How the stored samples of one image become floats: BZERO + BSCALE x v rounded to float, then put
// on the unit scale when `full` is above 0. An 8-bit image has every stored value's float in a table.
struct SampleMap {
  std::int64_t bitpix = 0;
  double bzero = 0.0, bscale = 1.0, full = 0.0;
  std::array<float, 256> table{};
};

SampleMap sample_map(std::int64_t bitpix, double bzero, double bscale, double full) {
  SampleMap map{bitpix, bzero, bscale, full, {}};
  if (bitpix == 8)
    for (std::size_t u = 0; u < 256; ++u)
      map.table[u] = on_unit_scale(static_cast<float>(bzero + bscale * static_cast<double>(u)), full);
  return map;
}

__attribute__((target_clones("avx2", "default"))) void convert_u8(const unsigned char* __restrict src,
                                                                  float* __restrict dst, std::size_t n,
                                                                  const float* __restrict table) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = table[src[i]];
}

// The wider samples, computed as they come (vectorised), with the roundings of the 8-bit table.
template <double (*Load)(const unsigned char*), std::size_t Step>
[[gnu::always_inline]] inline void convert_wide(const unsigned char* __restrict src, float* __restrict dst,
                                                std::size_t n, double bzero, double bscale, double full) {
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = on_unit_scale(static_cast<float>(bzero + bscale * Load(src + i * Step)), full);
}

// n stored samples of 16, 32, -32 or -64 BITPIX at src into dst.
__attribute__((target_clones("avx2", "default"))) void convert_wider(std::int64_t bitpix, const unsigned char* src,
                                                                     float* dst, std::size_t n, double bzero,
                                                                     double bscale, double full) {
  switch (bitpix) {
    case 16: convert_wide<sample_i16, 2>(src, dst, n, bzero, bscale, full); break;
    case 32: convert_wide<sample_i32, 4>(src, dst, n, bzero, bscale, full); break;
    case -32: convert_wide<sample_f32, 4>(src, dst, n, bzero, bscale, full); break;
    default: convert_wide<sample_f64, 8>(src, dst, n, bzero, bscale, full); break;
  }
}

// n stored samples at src into dst (one task's chunk).
void convert_samples(const SampleMap& map, const unsigned char* src, float* dst, std::size_t n) {
  if (map.bitpix == 8) convert_u8(src, dst, n, map.table.data());
  else convert_wider(map.bitpix, src, dst, n, map.bzero, map.bscale, map.full);
}

// A whole file in one buffer.
struct FileBytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
};

// Reads the rest of an open file of unknown size (the caller closes it).
std::expected<FileBytes, int> read_whole_file(int fd) {
  FileBytes file;
  std::size_t capacity = std::size_t{1} << 16;
  file.data.reset(new unsigned char[capacity]);
  const auto read_some = [&](unsigned char* at, std::size_t room) -> ssize_t {
    for (;;) {
      const ssize_t n = ::read(fd, at, room);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  for (;;) {
    if (file.size == capacity) {
      // Full: a short probe tells the end of the file from a file that grew or had no known size.
      unsigned char probe[4096];
      const ssize_t n = read_some(probe, sizeof probe);
      if (n < 0) break;
      if (n == 0) return file;
      std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity * 2]);
      std::memcpy(grown.get(), file.data.get(), file.size);
      std::memcpy(grown.get() + file.size, probe, static_cast<std::size_t>(n));
      file.data = std::move(grown);
      capacity *= 2;
      file.size += static_cast<std::size_t>(n);
      continue;
    }
    const ssize_t n = read_some(file.data.get() + file.size, capacity - file.size);
    if (n < 0) break;
    if (n == 0) return file;
    file.size += static_cast<std::size_t>(n);
  }
  return std::unexpected(errno);
}

std::string display(const std::filesystem::path& p) { return p.string(); }

}  // namespace

namespace {

// Where read_fits takes its bytes from, front to back: a regular file is read
// as it goes (its size is known beforehand), anything else was read whole.
class ByteSource {
public:
  ByteSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  explicit ByteSource(FileBytes whole) : whole_(std::move(whole)), size_(whole_.size) {}

  std::uint64_t size() const { return size_; }
  // The open regular file, -1 for bytes read whole.
  int file() const { return fd_; }
  // The whole file's bytes when it was read whole, else null.
  const unsigned char* whole() const { return fd_ < 0 ? whole_.data.get() : nullptr; }

  // Fills dst with the next dst.size() bytes; a short count means the end
  // came first. An error gives the system's error number.
  std::expected<std::size_t, int> next(std::span<unsigned char> dst) {
    if (fd_ < 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), whole_.size - at_));
      std::memcpy(dst.data(), whole_.data.get() + at_, n);
      at_ += n;
      return n;
    }
    std::size_t got = 0;
    while (got < dst.size()) {
      const ssize_t n = ::read(fd_, dst.data() + got, dst.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

private:
  int fd_ = -1;
  FileBytes whole_;
  std::size_t at_ = 0;
  std::uint64_t size_ = 0;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<FitsImage, std::string> read_fits(const std::filesystem::path& path, Scale scale) {
  auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("{}: {}", display(path), why)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error(errno));
  const FdCloser closer{fd};
  struct stat info {};
  std::optional<ByteSource> source;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    source.emplace(fd, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)));
  } else {
    auto file = read_whole_file(fd);
    if (!file) return fail(sys_error(file.error()));
    source.emplace(std::move(*file));
  }
  const std::uint64_t size = source->size();
  if (size < BLOCK) return fail("file too small for FITS");

  FitsImage image;
  Structural st;
  std::uint64_t data_start = 0;
  bool found_end = false;
  std::array<char, BLOCK> block{};
  for (std::uint64_t off = 0; off + BLOCK <= size; off += BLOCK) {
    auto got = source->next(std::span<unsigned char>(reinterpret_cast<unsigned char*>(block.data()), BLOCK));
    if (!got) return fail(sys_error(got.error()));
    if (*got < BLOCK) break;  // the file ended early
    if (parse_block(block.data(), image.header, &st)) {
      data_start = off + BLOCK;
      found_end = true;
      break;
    }
  }
  if (!found_end) return fail("no END card");

  const bool shape_ok = (st.naxis == 2 || (st.naxis == 3 && st.naxis3 == 3)) && st.naxis1 >= 1 &&
                        st.naxis1 <= 1'000'000 && st.naxis2 >= 1 && st.naxis2 <= 1'000'000;
  if (!st.fault.empty()) return fail(st.fault);
  if (!shape_ok)
    return fail(fmt::format("not a plausible 2-D or three-plane image (NAXIS = {}, NAXIS1 = {}, NAXIS2 = {}{})", st.naxis,
                            st.naxis1, st.naxis2, st.naxis == 3 ? fmt::format(", NAXIS3 = {}", st.naxis3) : ""));
  const std::size_t planes = st.naxis == 3 ? 3 : 1;
  const std::size_t width = static_cast<std::size_t>(st.naxis1);
  const std::size_t height = static_cast<std::size_t>(st.naxis2);
  const std::uint64_t abs_bitpix = st.bitpix < 0 ? static_cast<std::uint64_t>(-(st.bitpix + 1)) + 1
                                                 : static_cast<std::uint64_t>(st.bitpix);
  const std::uint64_t bytes_per = abs_bitpix / 8;
  const std::size_t plane_len = width * height;
  const std::size_t count = plane_len * planes;
  // count <= 3e12; the product with bytes_per can overflow only for absurd BITPIX values.
  if (bytes_per > 0 && count > (std::numeric_limits<std::uint64_t>::max() - data_start) / bytes_per) {
    return fail("truncated pixel data");
  }
  if (size < data_start + count * bytes_per) return fail("truncated pixel data");

  if (st.bitpix != 8 && st.bitpix != 16 && st.bitpix != 32 && st.bitpix != -32 && st.bitpix != -64)
    return fail("unsupported BITPIX");
  const double full = scale == Scale::unit ? integer_full_scale(image.header) : 0.0;
  const SampleMap map = sample_map(st.bitpix, st.bzero, st.bscale, full);
  // A declared size the machine cannot hold is refused before anything is allocated.
  const double physical = static_cast<double>(platform::physical_memory());
  const double needed = static_cast<double>(count) * 4.0;
  if (physical > 0.0 && needed > physical) {
    return fail(fmt::format("{}x{}x{} float planes ({:.1f} GB) exceed the machine's memory ({:.1f} GB)", width,
                            height, planes, needed / 1e9, physical / 1e9));
  }
  // The samples are converted in chunks of 256 KiB of stored bytes: from the bytes in memory when the
  // file was read whole, else each chunk read by its own task at its own offset into a buffer that stays
  // in the core's cache, so that the copies out of the file and the conversions run side by side and
  // each sample is stored once, with its final value.
  const std::size_t chunk_samples = std::max<std::size_t>((std::size_t{1} << 18) / bytes_per, 1);
  const std::size_t chunks_per_plane = (plane_len + chunk_samples - 1) / chunk_samples;
  std::atomic<int> read_error{0};
  std::atomic<bool> truncated{false};
  const unsigned char* whole = source->whole();
  const auto convert_chunks = [&](std::size_t k, std::size_t c0, std::size_t c1) {
    std::vector<unsigned char> bytes(whole ? 0 : std::min(chunk_samples, plane_len) * bytes_per);
    for (std::size_t c = c0; c < c1 && read_error.load() == 0 && !truncated.load(); ++c) {
      const std::size_t i = c * chunk_samples;
      const std::size_t n = std::min(chunk_samples, plane_len - i);
      const std::uint64_t at = data_start + (static_cast<std::uint64_t>(k) * plane_len + i) * bytes_per;
      const unsigned char* from = whole ? whole + at : bytes.data();
      if (!whole) {
        std::size_t got = 0;
        while (got < n * bytes_per) {
          const ssize_t r = ::pread(source->file(), bytes.data() + got, n * bytes_per - got,
                                    static_cast<off_t>(at + got));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) {
            int none = 0;
            read_error.compare_exchange_strong(none, errno);
            return;
          }
          if (r == 0) {
            truncated = true;  // the file shrank meanwhile
            return;
          }
          got += static_cast<std::size_t>(r);
        }
      }
      convert_samples(map, from, image.planes[k].data() + i, n);
    }
  };
  try {
    // Each plane is allocated by a task of its own, and its chunks are converted as soon as it is there by
    // whichever threads are free: the first touch of the planes (the kernel clearing fresh pages, then the
    // vector clearing them again) is most of the cost of reading a frame from the page cache.
    image.planes.assign(planes, std::vector<float>());
    par::for_each(0, planes, 1, [&](std::size_t k) {
      platform::resize_large(image.planes[k], plane_len);
      par::for_chunks(0, chunks_per_plane, 1, [&](std::size_t c0, std::size_t c1) { convert_chunks(k, c0, c1); });
    });
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("{}x{}x{} float planes ({:.1f} GB) do not fit in memory", width, height, planes,
                            needed / 1e9));
  }
  if (read_error.load() != 0) return fail(sys_error(read_error.load()));
  if (truncated.load()) return fail("truncated pixel data");
  image.width = width;
  image.height = height;
  return image;
}

std::expected<FitsHeader, std::string> read_fits_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", display(path), sys_error(errno ? errno : ENOENT)));
  std::vector<char> buffer(8192);
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  FitsHeader header;
  std::vector<char> block(BLOCK);
  for (;;) {
    in.read(block.data(), BLOCK);
    if (in.gcount() != static_cast<std::streamsize>(BLOCK)) {
      std::string cause = in.bad() ? sys_error(errno ? errno : EIO) : "failed to fill whole buffer";
      return std::unexpected(fmt::format("{}: truncated FITS header: {}", display(path), cause));
    }
    if (parse_block(block.data(), header, nullptr)) return header;
  }
}

namespace {

// The header of a float output of `planes` planes: the structural cards, `extra`, then the header's
// own cards (celestial ones completed), padded to whole blocks.
std::string output_head(std::size_t width, std::size_t height, std::size_t planes, const FitsHeader& header,
                        const std::optional<ExtraCard>& extra) {
  std::vector<std::string> copied;
  if (extra) copied.push_back(wcs::fits_card(extra->key, extra->value));
  // Celestial cards are completed on a copy; the caller's map stays as it was.
  FitsHeader cards = header;
  wcs::complete_celestial_cards(cards);
  static const char* const skip[] = {"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "NAXIS3",
                                     "EXTEND", "BSCALE", "BZERO", "END", "COMMENT"};
  for (const auto& [key, value] : cards) {
    if (key.size() > 8) continue;
    bool skipped = extra && key == extra->key;
    for (const char* s : skip) skipped = skipped || key == s;
    if (skipped) continue;
    const bool was_string = cards.strings.contains(key);
    copied.push_back(wcs::fits_card(key, was_string ? wcs::fits_quote(value) : wcs::fits_value_text(key, value)));
  }
  std::string head;
  head += wcs::fits_card("SIMPLE", "T");
  head += wcs::fits_card("BITPIX", "-32");
  head += wcs::fits_card("NAXIS", planes == 3 ? "3" : "2");
  head += wcs::fits_card("NAXIS1", fmt::format("{}", width));
  head += wcs::fits_card("NAXIS2", fmt::format("{}", height));
  if (planes == 3) head += wcs::fits_card("NAXIS3", "3");
  head += wcs::fits_card("EXTEND", "T");
  head += wcs::fits_card("BSCALE", "1.0");
  head += wcs::fits_card("BZERO", "0.0");
  for (const auto& c : copied) head += c;
  head += "END";
  head.resize(head.size() + 77, ' ');
  head.resize((head.size() + BLOCK - 1) / BLOCK * BLOCK, ' ');
  return head;
}

std::expected<void, std::string> make_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", display(parent), ec.message()));
  return {};
}

// Opens `path` to be written from its first byte, never through a link (suite_files::open_fresh).
int open_output(const std::filesystem::path& path) { return suite_files::open_fresh(path.string()); }

// Writes all of `bytes` at `at` (a regular file) or at the current position (anything else); 0 or errno.
int put_bytes(int fd, bool regular, const unsigned char* bytes, std::size_t size, std::uint64_t at) {
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = regular ? ::pwrite(fd, bytes + off, size - off, static_cast<off_t>(at + off))
                              : ::write(fd, bytes + off, size - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// n samples big-endian into dst.
__attribute__((target_clones("avx2", "default"))) void to_big_endian(const float* __restrict src, std::size_t n,
                                                                     std::uint32_t* __restrict dst) {
  for (std::size_t q = 0; q < n; ++q) dst[q] = __builtin_bswap32(std::bit_cast<std::uint32_t>(src[q]));
}

// Samples go out in chunks of this many values (256 KiB of bytes): a chunk swapped into its buffer is
// still in the core's cache when the kernel copies it into the file.
constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 16;

// A buffer of WRITE_CHUNK big-endian samples.
struct SwapBuffer {
  std::unique_ptr<std::uint32_t[]> words{new std::uint32_t[WRITE_CHUNK]};
  const unsigned char* fill(const float* src, std::size_t n) {
    to_big_endian(src, n, words.get());
    return reinterpret_cast<const unsigned char*>(words.get());
  }
};

// Writes samples [i0, i1) of every plane, big-endian, where they lie in a file whose data starts at
// `head` (planes of plane_len samples one after another); 0 or the first errno. With `parallel` (a
// regular file only) the chunks are swapped and written side by side on the pool, else one after
// another in file order.
int put_samples(int fd, bool regular, bool parallel, std::span<const std::span<const float>> planes,
                std::size_t plane_len, std::uint64_t head, std::size_t i0, std::size_t i1) {
  if (i1 <= i0) return 0;
  const std::size_t per_plane = (i1 - i0 + WRITE_CHUNK - 1) / WRITE_CHUNK;
  const auto put_chunk = [&](std::size_t c, SwapBuffer& buf) {
    const std::size_t k = c / per_plane, i = i0 + (c % per_plane) * WRITE_CHUNK;
    const std::size_t n = std::min(WRITE_CHUNK, i1 - i);
    const std::uint64_t at = head + (static_cast<std::uint64_t>(k) * plane_len + i) * 4;
    return put_bytes(fd, regular, buf.fill(planes[k].data() + i, n), n * 4, at);
  };
  const std::size_t chunks = planes.size() * per_plane;
  if (!parallel) {
    SwapBuffer buf;
    for (std::size_t c = 0; c < chunks; ++c)
      if (const int e = put_chunk(c, buf)) return e;
    return 0;
  }
  std::atomic<int> first{0};
  par::for_chunks(0, chunks, 1, [&](std::size_t c0, std::size_t c1) {
    SwapBuffer buf;
    for (std::size_t c = c0; c < c1 && first.load() == 0; ++c)
      if (const int e = put_chunk(c, buf)) {
        int none = 0;
        first.compare_exchange_strong(none, e);
      }
  });
  return first.load();
}

// The zero bytes that end the data of `data_bytes` bytes on a block boundary.
int put_padding(int fd, bool regular, std::uint64_t head, std::uint64_t data_bytes) {
  const std::vector<unsigned char> pad(static_cast<std::size_t>((BLOCK - data_bytes % BLOCK) % BLOCK), 0);
  return put_bytes(fd, regular, pad.data(), pad.size(), head + data_bytes);
}

}  // namespace

std::expected<void, std::string> write_fits(const std::filesystem::path& path, std::size_t width,
                                            std::size_t height, std::span<const std::span<const float>> planes,
                                            const FitsHeader& header, const std::optional<ExtraCard>& extra) {
  if (planes.size() != 1 && planes.size() != 3) return std::unexpected("FITS output requires one or three planes");
  if (height != 0 && width > std::numeric_limits<std::size_t>::max() / height) {
    return std::unexpected("output dimensions overflow");
  }
  const std::size_t plane_len = width * height;
  for (const auto& plane : planes) {
    if (plane.size() != plane_len) return std::unexpected("output data length does not match dimensions");
  }
  if (auto made = make_parent(path); !made) return made;
  const std::string head = output_head(width, height, planes.size(), header, extra);

  auto fail = [&](int err) { return std::unexpected(fmt::format("{}: {}", display(path), sys_error(err))); };
  const int fd = open_output(path);
  if (fd < 0) return fail(errno);
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  int err = put_bytes(fd, regular, reinterpret_cast<const unsigned char*>(head.data()), head.size(), 0);
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(planes.size()) * plane_len * 4;
  if (!err) err = put_samples(fd, regular, regular, planes, plane_len, head.size(), 0, plane_len);
  if (!err) err = put_padding(fd, regular, head.size(), data_bytes);
  if (::close(fd) != 0 && !err) err = errno;
  if (err) return fail(err);
  return {};
}

std::expected<FitsRowWriter, std::string> FitsRowWriter::open(const std::filesystem::path& path, std::size_t width,
                                                              std::size_t height, std::size_t planes,
                                                              const FitsHeader& header,
                                                              const std::optional<ExtraCard>& extra) {
  if (planes != 1 && planes != 3) return std::unexpected("FITS output requires one or three planes");
  if (height != 0 && width > std::numeric_limits<std::size_t>::max() / height / planes) {
    return std::unexpected("output dimensions overflow");
  }
  // Only a regular file (or none yet) takes rows at their offsets.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
    return std::unexpected(fmt::format("{}: not a regular file", display(path)));
  if (auto made = make_parent(path); !made) return std::unexpected(made.error());
  const std::string head = output_head(width, height, planes, header, extra);
  const int fd = open_output(path);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", display(path), sys_error(errno)));
  FitsRowWriter w;
  w.path_ = path;
  w.fd_ = fd;
  w.width_ = width;
  w.height_ = height;
  w.planes_ = planes;
  w.head_ = head.size();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(fmt::format("{}: not a regular file", display(path)));
  if (const int e = put_bytes(fd, true, reinterpret_cast<const unsigned char*>(head.data()), head.size(), 0))
    return std::unexpected(fmt::format("{}: {}", display(path), sys_error(e)));
  return w;
}

FitsRowWriter::FitsRowWriter(FitsRowWriter&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), width_(o.width_), height_(o.height_),
      planes_(o.planes_), head_(o.head_), rows_(o.rows_), finished_(o.finished_) {}

FitsRowWriter::~FitsRowWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  if (!finished_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

std::expected<void, std::string> FitsRowWriter::write_rows(std::span<const std::span<const float>> planes,
                                                           std::size_t y0, std::size_t y1) {
  if (fd_ < 0 || finished_) return std::unexpected(fmt::format("{}: the file is closed", display(path_)));
  if (planes.size() != planes_ || y0 > y1 || y1 > height_)
    return std::unexpected(fmt::format("{}: rows {}..{} do not fit the image", display(path_), y0, y1));
  const std::size_t plane_len = width_ * height_;
  for (const auto& plane : planes)
    if (plane.size() != plane_len) return std::unexpected("output data length does not match dimensions");
  if (const int e = put_samples(fd_, true, false, planes, plane_len, head_, y0 * width_, y1 * width_))
    return std::unexpected(fmt::format("{}: {}", display(path_), sys_error(e)));
  rows_ += y1 - y0;
  return {};
}

std::expected<void, std::string> FitsRowWriter::finish() {
  if (fd_ < 0 || finished_) return std::unexpected(fmt::format("{}: the file is closed", display(path_)));
  if (rows_ != height_)
    return std::unexpected(fmt::format("{}: {} of {} rows written", display(path_), rows_, height_));
  int err = put_padding(fd_, true, head_, static_cast<std::uint64_t>(planes_) * width_ * height_ * 4);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    return std::unexpected(fmt::format("{}: {}", display(path_), sys_error(err)));
  }
  finished_ = true;
  return {};
}

std::expected<void, std::string> write_fits(const std::filesystem::path& path, std::size_t width,
                                            std::size_t height, const std::vector<std::vector<float>>& planes,
                                            const FitsHeader& header, const std::optional<ExtraCard>& extra) {
  std::vector<std::span<const float>> views(planes.begin(), planes.end());
  return write_fits(path, width, height, std::span<const std::span<const float>>(views), header, extra);
}

double integer_full_scale(const FitsHeader& header) {
  const auto number = [&](const char* key, double fallback) {
    const auto it = header.find(key);
    if (it == header.end()) return fallback;
    const auto v = wcs::parse_decimal(it->second);
    return v && std::isfinite(*v) ? *v : fallback;
  };
  const double bitpix = number("BITPIX", 0.0);
  double stored = 0.0;
  if (bitpix == 8.0) stored = 255.0;
  else if (bitpix == 16.0) stored = 32767.0;
  else if (bitpix == 32.0) stored = 2147483647.0;
  else return 0.0;
  return number("BZERO", 0.0) + number("BSCALE", 1.0) * stored;
}

void scale_to_unit(FitsImage& image) {
  const double full = integer_full_scale(image.header);
  if (!(full > 0.0)) return;
  for (std::vector<float>& plane : image.planes)
    par::for_chunks(0, plane.size(), std::size_t{1} << 16, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) plane[i] = on_unit_scale(plane[i], full);
    });
}

}  // namespace quillan::fits
