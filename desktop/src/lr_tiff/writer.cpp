// 16-bit RGB TIFF files for Lightroom: our own little-endian writer (classic
// and BigTIFF), strips compressed in parallel and written in order, the
// overflow ladder, the temporary file and its rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "codecs.hpp"
#include "lr_tiff/encoder.hpp"
#include "job.hpp"
#include "tasks.hpp"
#include "suite_files.hpp"

namespace brevant::lr_tiff {

namespace fs = std::filesystem;

// ---- buffered file -----------------------------------------------------------------------------------

BufWriter::BufWriter(int fd, fs::path path, std::size_t capacity)
    : fd_(fd), path_(std::move(path)), capacity_(capacity) {
    // Reserving up front means buffering normally doesn't reallocate; write() flushes before the
    // buffer would pass this capacity.
    buf_.reserve(capacity);
}

// The source is left with fd_ at -1, so its destructor closes nothing and its write() reports a
// closed file. The unflushed bytes and the file offset move along, so writing carries on where it
// stopped.
BufWriter::BufWriter(BufWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      buf_(std::move(o.buf_)),
      capacity_(o.capacity_),
      flushed_(o.flushed_) {}

// Closes the descriptor without flushing, so bytes still in the buffer are dropped. A file that is
// to be kept must go through finish().
BufWriter::~BufWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// The error number comes in as an argument because building the path string may itself change
// errno.
std::string BufWriter::error(int err) const { return path_.string() + ": " + std::strerror(err); }

// Writes the whole buffer at explicit offsets starting from flushed_, so the descriptor's own file
// position plays no part. That is what lets patch() and restart() work without seeking.
std::expected<void, std::string> BufWriter::flush() {
    std::size_t done = 0;
    while (done < buf_.size()) {
        const ssize_t n = ::pwrite(fd_, buf_.data() + done, buf_.size() - done, off_t(flushed_ + done));
        if (n < 0) {
            // A signal that interrupts the call before anything is written isn't an error; the
            // same range is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(error(errno));
        }
        // pwrite may accept fewer bytes than asked, so the loop goes on from the first byte not
        // yet written.
        done += std::size_t(n);
    }
    // The offset advances and the buffer empties only once all bytes are out. After a failure both
    // keep their old values, so another flush would write the same bytes to the same places.
    flushed_ += buf_.size();
    buf_.clear();
    return {};
}

// Small pieces collect in the buffer, which is flushed first when the next piece wouldn't fit.
// With a capacity of 8,192 and 8,000 bytes held, a piece of 300 causes a flush and is then
// buffered alone.
std::expected<void, std::string> BufWriter::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return std::unexpected(path_.string() + ": the file is closed");
    if (buf_.size() + bytes.size() > capacity_) {
        if (auto ok = flush(); !ok) return ok;
        // A piece at least as large as the capacity is put in the buffer by itself and flushed at
        // once. The earlier bytes went out just above, so the order in the file holds.
        if (bytes.size() >= capacity_) {
            buf_.assign(bytes.begin(), bytes.end());
            return flush();
        }
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
}

// Adds zeros until the position is a multiple of the argument: at position 13 with multiple 4 the
// remainder is 1, so 3 zeros follow and the position becomes 16. The zero array limits the padding
// to 8 bytes; the callers here pass 2 and 4.
std::expected<void, std::string> BufWriter::pad_to(std::uint64_t multiple) {
    static constexpr std::uint8_t zeros[8] = {};
    const std::uint64_t r = position() % multiple;
    if (r == 0) return {};
    return write({zeros, std::size_t(multiple - r)});
}

// Overwrites bytes at an offset already passed, without moving the append position. Flushing first
// matters: if the old bytes for that range were still buffered, a later flush would write them
// over the patch.
std::expected<void, std::string> BufWriter::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (auto ok = flush(); !ok) return ok;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error(errno));
        }
        done += std::size_t(n);
    }
    return {};
}

// Empties the file for another attempt on the same descriptor. Buffered bytes from the earlier
// attempt are discarded, not written, and the next flush starts at offset 0.
std::expected<void, std::string> BufWriter::restart() {
    buf_.clear();
    flushed_ = 0;
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(error(errno));
    return {};
}

// Flushes, measures and closes, which ends the object's use for writing. The size is taken after
// the flush so that it covers the buffered tail; it is 0 if fstat fails.
std::expected<std::uint64_t, std::string> BufWriter::finish() {
    if (auto ok = flush(); !ok) return std::unexpected(ok.error());
    struct stat st {};
    const std::uint64_t size = ::fstat(fd_, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    // fd_ is cleared before the close, so the destructor can't close the same number again, even
    // when close reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(error(errno));
    return size;
}

std::expected<BufWriter, std::string> make_tiff_bufwriter(const fs::path& path, int* error_number) {
    // O_EXCL makes the open fail with EEXIST when the name is taken, and write_with relies on that
    // exact error to move on to the next name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // errno is saved at once, because building the message could overwrite it. The caller's
        // error number is set only on failure.
        const int err = errno;
        if (error_number) *error_number = err;
        return std::unexpected(path.string() + ": " + std::strerror(err));
    }
    return BufWriter(fd, path, tasks::qy_perf_host_io() ? 4'194'304 : 8'192);
}

// ---- directory entries ---------------------------------------------------------------------------------

namespace {

constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kLong8 = 16;

// A directory entry with its value bytes (little-endian).
struct Tag {
    // In a directory the entries must stand in ascending order of this number; sort_tags sees to
    // that.
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    // Counts elements of the type, not bytes: three 16-bit values give a count of 3 and 6 bytes.
    std::uint64_t count = 0;
    std::vector<std::uint8_t> bytes;
};

// Appends the low n bytes of v, lowest first, whatever the host's byte order: 0x1234 with n = 2
// gives 34 12. Higher bytes are cut off silently, so callers check ranges beforehand.
void put(std::vector<std::uint8_t>& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

Tag shorts(std::uint16_t tag, std::initializer_list<std::uint16_t> v) {
    Tag t{tag, kShort, v.size(), {}};
    for (auto x : v) put(t.bytes, x, 2);
    return t;
}
Tag one_long(std::uint16_t tag, std::uint32_t v) {
    Tag t{tag, kLong, 1, {}};
    put(t.bytes, v, 4);
    return t;
}
Tag rational(std::uint16_t tag, std::pair<std::uint32_t, std::uint32_t> r) {
    Tag t{tag, kRational, 1, {}};
    put(t.bytes, r.first, 4);
    // A zero denominator would make the fraction meaningless to a reader, so it becomes 1.
    put(t.bytes, r.second == 0 ? 1 : r.second, 4);
    return t;
}
// Gives no tag when the text is absent or sanitize_ascii_tag rejects it. The count includes the
// closing NUL, as TIFF requires: "abc" has a count of 4 and just fits a classic entry's field.
std::optional<Tag> ascii(std::uint16_t tag, const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto clean = sanitize_ascii_tag(*text);
    if (!clean) return std::nullopt;
    Tag t{tag, kAscii, clean->size() + 1, std::vector<std::uint8_t>(clean->begin(), clean->end())};
    t.bytes.push_back(0);
    return t;
}
Tag bytes_tag(std::uint16_t tag, std::uint16_t type, std::span<const std::uint8_t> b) {
    // The division needs a type with a non-zero element size and drops a remainder from the count,
    // so the bytes must be a whole number of elements.
    return Tag{tag, type, b.size() / element_size(type), std::vector<std::uint8_t>(b.begin(), b.end())};
}

// Writes the values that do not fit their entries' fields (each at an even offset); their offsets by
// entry index, 0 for values in the field.
std::expected<std::vector<std::uint64_t>, std::string> write_values(Encoder& e, const std::vector<Tag>& tags) {
    // An entry's value field holds 8 bytes in BigTIFF and 4 in classic. Three 16-bit values (6
    // bytes) are therefore written outside the entry in classic but stay inside it in BigTIFF.
    const std::size_t field = e.big ? 8 : 4;
    std::vector<std::uint64_t> where(tags.size(), 0);
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].bytes.size() <= field) continue;
        if (auto ok = e.out.pad_to(2); !ok) return std::unexpected(ok.error());
        where[i] = e.out.position();
        if (auto ok = e.out.write(tags[i].bytes); !ok) return std::unexpected(ok.error());
    }
    // Offset 0 can stand for "in the field" because the file header occupies the start of the
    // file, so no value is ever placed there.
    return where;
}

// Writes the directory of the (ascending) entries with next offset 0; returns its offset.
std::expected<std::uint64_t, std::string> write_entries(Encoder& e, const std::vector<Tag>& tags,
                                                        const std::vector<std::uint64_t>& where) {
    // The directory is assembled in memory and written in one go after its values. A classic entry
    // takes 2 + 2 + 4 + 4 = 12 bytes, a BigTIFF entry 2 + 2 + 8 + 8 = 20.
    const std::size_t field = e.big ? 8 : 4;
    if (auto ok = e.out.pad_to(4); !ok) return std::unexpected(ok.error());
    const std::uint64_t at = e.out.position();
    std::vector<std::uint8_t> d;
    put(d, tags.size(), e.big ? 8 : 2);
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const Tag& t = tags[i];
        // Classic fields are 32 bits wide and put() would cut larger numbers short. The words
        // "size limits exceeded" in the message are what is_classic_tiff_overflow_err looks for,
        // so this error leads write_with to its next step.
        if (!e.big && (t.count > 0xFFFFFFFFu || where[i] > 0xFFFFFFFFu || at > 0xFFFFFFFFu))
            return std::unexpected(fmt::format("TIFF size limits exceeded: tag {} does not fit classic TIFF", t.tag));
        put(d, t.tag, 2);
        put(d, t.type, 2);
        put(d, t.count, e.big ? 8 : 4);
        if (t.bytes.size() <= field) {
            d.insert(d.end(), t.bytes.begin(), t.bytes.end());
            // Short values sit at the start of the field and zeros fill the rest, which keeps each
            // entry the same length.
            d.insert(d.end(), field - t.bytes.size(), 0);
        } else {
            put(d, where[i], int(field));
        }
    }
    // A next-directory offset of 0 ends the chain, so a reader finds no further directory after
    // this one.
    put(d, 0, e.big ? 8 : 4);
    if (auto ok = e.out.write(d); !ok) return std::unexpected(ok.error());
    return at;
}

void sort_tags(std::vector<Tag>& tags) {
    // The sort is stable, so entries with equal numbers keep the order in which they were given.
    std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
}

}  // namespace

// Writes one metadata directory and returns its offset for a pointer tag in the main directory.
// With no usable entries, or on a failure, it returns nothing and encode_image leaves the pointer
// out.
std::optional<std::uint32_t> write_sub_ifd(Encoder& e, std::span<const RawTag> raw) {
    if (raw.empty()) return std::nullopt;
    if (!e.out.pad_to(4)) return std::nullopt;
    std::vector<Tag> tags;
    for (const RawTag& r : raw) {
        const std::uint64_t size = element_size(r.field_type);
        // An entry of unknown element size, or whose bytes aren't a whole number of elements, is
        // skipped so that it can't spoil the rest. Five bytes of a 2-byte type are dropped, for
        // example.
        if (size == 0 || r.bytes.size() % size != 0) continue;
        const std::uint64_t count = r.bytes.size() / size;
        if (!e.big && count > 0xFFFFFFFFu) continue;
        tags.push_back(Tag{r.tag, r.field_type, count, r.bytes});
    }
    if (tags.empty()) return std::nullopt;
    sort_tags(tags);
    const auto where = write_values(e, tags);
    if (!where) return std::nullopt;
    const auto at = write_entries(e, tags, *where);
    // The pointer tag is a 32-bit value in BigTIFF too, so a directory beyond that range can't be
    // referred to.
    if (!at || *at > 0xFFFFFFFFu) return std::nullopt;
    return std::uint32_t(*at);
}

// ---- strips ---------------------------------------------------------------------------------------------

namespace detail {

// TIFF's LZW: codes are packed from the high bit down, beginning at 9 bits and growing to 12. For
// the bytes 7 7 7 7 it emits clear, 7, 258, 7, end: 258 stands for "7 7", added after the first 7.
// Five codes of 9 bits make 45 bits, so 6 bytes. Empty input gives just clear and end.
std::vector<std::uint8_t> lzw_encode(std::span<const std::uint8_t> in) {
    constexpr std::uint32_t kClear = 256, kEnd = 257, kFirst = 258, kFull = 4094;
    // At most 3,836 entries (codes 258 to 4093) are added before a clear, so the 16,384 slots
    // never fill up and each probe ends at a match or an empty slot.
    constexpr std::size_t kSlots = 1 << 14;
    std::vector<std::uint32_t> keys(kSlots);  // (prefix << 8 | byte) + 1; 0 is an empty slot
    std::vector<std::uint16_t> codes(kSlots);
    std::vector<std::uint8_t> out;
    out.reserve(in.size() / 2 + 16);
    std::uint64_t acc = 0;
    int bits = 0, nbits = 9;
    std::uint32_t maxcode = 511, next = kFirst;
    auto emit = [&](std::uint32_t code) {
        // Only the lowest `bits` bits of the accumulator are still pending. Bytes already output
        // remain above them and are cut off by the cast to 8 bits.
        acc = acc << nbits | code;
        bits += nbits;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
        }
    };
    // Runs after the emit, so the code that completed an entry still has the old width. When next
    // reaches 512 the following code has 10 bits; this point must agree with the decoder's count
    // or the rest of the strip is misread.
    auto added = [&] {
        if (++next == kFull) {
            // The clear code goes out at the current 12 bits, before the width drops to 9, because
            // the decoder still reads 12 bits here.
            emit(kClear);
            std::fill(keys.begin(), keys.end(), 0);
            next = kFirst, nbits = 9, maxcode = 511;
        } else if (next > maxcode) {
            ++nbits;
            maxcode = (1u << nbits) - 1;
        }
    };
    emit(kClear);
    if (!in.empty()) {
        std::uint32_t prefix = in[0];
        for (std::size_t i = 1; i < in.size(); ++i) {
            // Adding 1 keeps the pair of prefix 0 and byte 0 distinct from an empty slot.
            const std::uint32_t key = (prefix << 8 | in[i]) + 1;
            // The product wraps at 32 bits; its top 14 bits give an index from 0 to 16,383,
            // matching the table size.
            std::size_t h = (key * 2654435761u) >> 18;
            bool found = false;
            while (keys[h] != 0) {
                if (keys[h] == key) {
                    found = true;
                    break;
                }
                h = (h + 1) & (kSlots - 1);
            }
            if (found) {
                // The longer string is already known, so its code becomes the prefix and nothing
                // is emitted yet.
                prefix = codes[h];
                continue;
            }
            emit(prefix);
            keys[h] = key;
            codes[h] = std::uint16_t(next);
            added();
            prefix = in[i];
        }
        emit(prefix);
        // No entry is stored here, but the count must still advance: the decoder adds one for this
        // code too, and the end code has to use the width it then expects.
        added();
    }
    emit(kEnd);
    // The last bits are moved to the top of a final byte: with 5 left over they shift by 3 and the
    // low 3 bits are zero.
    if (bits > 0) out.push_back(std::uint8_t(acc << (8 - bits)));
    return out;
}

}  // namespace detail

namespace {

struct Compression {
    std::uint16_t tiff = 1;       // Compression tag
    std::uint16_t predictor = 1;  // Predictor tag
    int level = 0;                // Deflate level
};

// 1 selects LZW, 2 fast Deflate and 3 the strongest Deflate, each with horizontal differencing;
// any other number gives uncompressed strips without it.
Compression compression_of(std::uint8_t selector) {
    switch (selector) {
        case 1: return {5, 2, 0};
        case 2: return {8, 2, 1};
        case 3: return {8, 2, 9};
        default: return {1, 1, 0};
    }
}

// The fewest rows that reach 1,000,000 bytes before compression, and at least one. A width of
// 6,000 gives 36,000 bytes a row and so 28 rows. The width must not be 0; encode_image refuses
// that first.
std::uint32_t rows_per_strip(std::uint32_t width) {
    const std::uint64_t row = std::uint64_t(width) * 6;
    return std::uint32_t(std::max<std::uint64_t>(1, (1'000'000 + row - 1) / row));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_strip(std::span<const std::uint16_t> samples,
                                                                  std::uint32_t width, const Compression& c) {
    // Works on a copy, since differencing changes the samples and the caller's picture may be
    // encoded again with other settings.
    std::vector<std::uint16_t> s(samples.begin(), samples.end());
    if (c.predictor == 2) {
        const std::size_t row = std::size_t(width) * 3;
        for (std::size_t r = 0; r < s.size() / row; ++r) {
            std::uint16_t* p = s.data() + r * row;
            // Each sample becomes its difference from the same channel one pixel to the left,
            // modulo 65,536: 100, 110, 105 turn into 100, 10, 65531. Going from right to left
            // keeps the left neighbour unchanged until it has been used, and the row's first pixel
            // stays as it is.
            for (std::size_t i = row - 1; i >= 3; --i) p[i] = std::uint16_t(p[i] - p[i - 3]);
        }
    }
    std::vector<std::uint8_t> raw(s.size() * 2);
    // The file declares little-endian order, so a little-endian host can copy the samples as they
    // lie and others split each one by hand.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(raw.data(), s.data(), raw.size());
    } else {
        for (std::size_t i = 0; i < s.size(); ++i) {
            raw[2 * i] = std::uint8_t(s[i]);
            raw[2 * i + 1] = std::uint8_t(s[i] >> 8);
        }
    }
    if (c.tiff == 1) return raw;
    if (c.tiff == 5) return detail::lzw_encode(raw);
    // n first carries the room available and compress2 replaces it with the length used, to which
    // the output is then trimmed.
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<std::uint8_t> out(n);
    if (compress2(out.data(), &n, raw.data(), uLong(raw.size()), c.level) != Z_OK)
        return std::unexpected("Deflate compression failed");
    out.resize(n);
    return out;
}

// Steps 2 to 8 of an encoding: sub-directories, image values, strips, the directory; returns the
// directory's offset.
std::expected<std::uint64_t, std::string> encode_image(Encoder& e, std::span<const std::uint16_t> samples,
                                                       std::uint32_t width, std::uint32_t height,
                                                       const TiffMeta& meta, std::string_view software,
                                                       const Compression& c) {
    // The header must already be written. The metadata directories come first because their
    // offsets go into the main directory, which is written last.
    const auto exif = write_sub_ifd(e, meta.exif_tags);
    const auto gps = write_sub_ifd(e, meta.gps_tags);
    if (width == 0 || height == 0) return std::unexpected("TIFF image must have a width and a height of at least 1");

    const std::uint32_t rows = rows_per_strip(width);
    // Rounds up, so the last strip may be shorter: 4,000 rows at 28 a strip make 143 strips, the
    // last with 24 rows.
    const std::uint64_t strips = (std::uint64_t(height) + rows - 1) / rows;
    const std::uint16_t offset_type = e.big ? kLong8 : kLong;
    const std::size_t offset_bytes = e.big ? 8 : 4;

    std::vector<Tag> tags;
    tags.push_back(one_long(256, width));
    tags.push_back(one_long(257, height));
    tags.push_back(shorts(258, {16, 16, 16}));
    tags.push_back(shorts(259, {c.tiff}));
    tags.push_back(shorts(262, {2}));
    // The zeros reserve the table at its final size. write_values places it now, ahead of the
    // strips, and the real offsets are patched in later; the byte counts in 279 work the same way.
    tags.push_back(Tag{273, offset_type, strips, std::vector<std::uint8_t>(std::size_t(strips) * offset_bytes)});
    tags.push_back(shorts(277, {3}));
    tags.push_back(one_long(278, rows));
    tags.push_back(Tag{279, offset_type, strips, std::vector<std::uint8_t>(std::size_t(strips) * offset_bytes)});
    if (exif) tags.push_back(one_long(34665, *exif));
    if (gps) tags.push_back(one_long(34853, *gps));
    tags.push_back(rational(282, meta.x_resolution.value_or(std::pair{1u, 1u})));
    tags.push_back(rational(283, meta.y_resolution.value_or(std::pair{1u, 1u})));
    // Units other than 2 and 3, or a missing one, become 1, which in TIFF means no absolute unit.
    const std::uint16_t unit = meta.resolution_unit == 2 ? 2 : meta.resolution_unit == 3 ? 3 : 1;
    tags.push_back(shorts(296, {unit}));
    if (meta.icc_profile) tags.push_back(bytes_tag(34675, kUndefined, *meta.icc_profile));
    if (meta.xmp) {
        if (!e.big && meta.xmp->size() > 0xFFFFFFFFu)
            return std::unexpected("failed to write XMP metadata: TIFF size limits exceeded (the packet needs 4 GB)");
        tags.push_back(bytes_tag(700, kByte, *meta.xmp));
    }
    if (meta.iptc) {
        const auto& [type, b] = *meta.iptc;
        // The 32-bit type is kept only when the length divides by four; otherwise the count would
        // lose the odd bytes, so the block is stored as undefined bytes with its full length.
        tags.push_back(type == kLong && b.size() % 4 == 0 ? bytes_tag(33723, kLong, b) : bytes_tag(33723, kUndefined, b));
    }
    if (meta.photoshop_resources) tags.push_back(bytes_tag(34377, kUndefined, *meta.photoshop_resources));
    for (auto t : {ascii(271, meta.make), ascii(272, meta.model), ascii(306, meta.date_time), ascii(315, meta.artist),
                   ascii(33432, meta.copyright), ascii(270, meta.description),
                   ascii(305, software.empty() ? std::nullopt : std::optional<std::string>(software))})
        if (t) tags.push_back(std::move(*t));
    tags.push_back(shorts(317, {c.predictor}));
    tags.push_back(shorts(339, {1, 1, 1}));
    // Must come before write_values, whose offsets are matched to the entries by index; sorting
    // later would pair them with the wrong tags.
    sort_tags(tags);

    // The image's out-of-line values first; the strip tables are filled in once the strips are written.
    const auto where = write_values(e, tags);
    if (!where) return std::unexpected(where.error());

    // Strips: compressed on the pool while earlier ones are written, in order, with a bounded number in
    // flight; the bytes do not depend on the thread count.
    std::vector<std::uint64_t> offsets(static_cast<std::size_t>(strips)), counts(static_cast<std::size_t>(strips));
    const std::size_t per_row = std::size_t(width) * 3;
    // The limit bounds how many strips are held in memory at once. hardware_concurrency may return
    // 0, and the minimum of 4 covers that.
    const std::size_t in_flight = std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
    std::optional<std::string> failure;
    std::size_t next = 0;
    struct Strip {
        std::size_t index = 0;
        std::expected<std::vector<std::uint8_t>, std::string> bytes;
    };
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& fc) -> std::size_t {
                                                if (next >= strips || failure) {
                                                    fc.stop();
                                                    return 0;
                                                }
                                                return next++;
                                            }) &
            tbb::make_filter<std::size_t, std::shared_ptr<Strip>>(
                tbb::filter_mode::parallel,
                [&](std::size_t k) {
                    // The last strip ends at the picture's height instead of a full strip's rows,
                    // which keeps the subspan inside the samples.
                    const std::size_t y0 = k * rows, y1 = std::min<std::size_t>(height, y0 + rows);
                    return std::make_shared<Strip>(
                        Strip{k, encode_strip(samples.subspan(y0 * per_row, (y1 - y0) * per_row), width, c)});
                }) &
            tbb::make_filter<std::shared_ptr<Strip>, void>(
                tbb::filter_mode::serial_in_order, [&](const std::shared_ptr<Strip>& st) {
                    if (failure) return;
                    if (!st->bytes) {
                        failure = st->bytes.error();
                        return;
                    }
                    // The position is read before the strip is written, so it is the strip's first
                    // byte. This stage runs serially in strip order, so strips follow one another
                    // as in the picture.
                    offsets[st->index] = e.out.position();
                    counts[st->index] = st->bytes->size();
                    // Checked before writing, so a classic file that grows too large stops here
                    // rather than storing cut-off offsets.
                    if (!e.big && offsets[st->index] + counts[st->index] > 0xFFFFFFFFu) {
                        failure = "TIFF size limits exceeded: the strips pass the 4 GB of classic TIFF";
                        return;
                    }
                    if (auto ok = e.out.write(*st->bytes); !ok) failure = ok.error();
                }));
    if (failure) return std::unexpected(*failure);
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].tag != 273 && tags[i].tag != 279) continue;
        const auto& v = tags[i].tag == 273 ? offsets : counts;
        std::vector<std::uint8_t> b;
        for (auto x : v) put(b, x, int(offset_bytes));
        tags[i].bytes = b;
        // A table outside its entry is overwritten in its reserved place. A table small enough for
        // the field, such as one strip's, has offset 0 and reaches the file through the entry's
        // bytes in write_entries.
        if ((*where)[i] != 0)
            if (auto ok = e.out.patch((*where)[i], b); !ok) return std::unexpected(ok.error());
    }

    return write_entries(e, tags, *where);
}

// The directory offset is left 0 here, since the directory's place is known only at the end;
// link_directory fills it in. The header takes 16 bytes in BigTIFF and 8 in classic.
std::expected<void, std::string> write_header(Encoder& e) {
    std::vector<std::uint8_t> h = {'I', 'I'};
    if (e.big) {
        put(h, 43, 2), put(h, 8, 2), put(h, 0, 2), put(h, 0, 8);
    } else {
        put(h, 42, 2), put(h, 0, 4);
    }
    return e.out.write(h);
}

std::expected<void, std::string> link_directory(Encoder& e, std::uint64_t at) {
    std::vector<std::uint8_t> b;
    put(b, at, e.big ? 8 : 4);
    // The offset field starts at byte 8 in BigTIFF and byte 4 in classic, matching write_header.
    return e.out.patch(e.big ? 8 : 4, b);
}

}  // namespace

// Expects the header to be in place already and links the directory itself. The compression is
// fixed at selector 2, fast Deflate.
std::expected<void, std::string> encode_rgb16_tiff_stream(Encoder& e, std::span<const std::uint16_t> samples,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const TiffMeta& meta, std::string_view software) {
    const auto at = encode_image(e, samples, width, height, meta, software, compression_of(2));
    if (!at) return std::unexpected(at.error());
    return link_directory(e, *at);
}

namespace detail {

std::expected<std::uint64_t, std::string> encode_classic(BufWriter& out, std::span<const std::uint16_t> samples,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const TiffMeta& meta, std::string_view software,
                                                         std::uint8_t selector) {
    // A previous attempt may have left data in the same file, so each attempt begins by emptying
    // it.
    if (auto ok = out.restart(); !ok) return std::unexpected(ok.error());
    Encoder e{out, false};
    if (auto ok = write_header(e); !ok) return std::unexpected(ok.error());
    const auto at = encode_image(e, samples, width, height, meta, software, compression_of(selector));
    if (!at) return std::unexpected(at.error());
    if (auto ok = link_directory(e, *at); !ok) return std::unexpected(ok.error());
    if (auto ok = out.flush(); !ok) return std::unexpected(ok.error());
    const std::uint64_t size = out.position();
    // Metadata and the directory can carry the file past the limit even when the strips fit. The
    // "4 GB" in the text marks this as an overflow for write_with.
    if (size > 0xFFFFFFFFu) return std::unexpected(fmt::format("TIFF file size ({} bytes) exceeds 4 GB Classic TIFF limit", size));
    return size;
}

std::expected<std::uint64_t, std::string> encode_bigtiff(BufWriter& out, std::span<const std::uint16_t> samples,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const TiffMeta& meta, std::string_view software) {
    if (auto ok = out.restart(); !ok) return std::unexpected(ok.error());
    Encoder e{out, true};
    if (auto ok = write_header(e); !ok) return std::unexpected(ok.error());
    if (auto ok = encode_rgb16_tiff_stream(e, samples, width, height, meta, software); !ok)
        return std::unexpected(ok.error());
    if (auto ok = out.flush(); !ok) return std::unexpected(ok.error());
    return out.position();
}

fs::path temporary_name(const fs::path& target, unsigned attempt) {
    return suite_files::temporary_name(target.string(), attempt);
}

// Tries the chosen compression, then the strongest Deflate, then BigTIFF if allowed, all into one
// temporary file that takes the target's name only when complete. An existing target keeps its
// content if any step fails.
std::expected<WriteResult, std::string> write_with(const EncodeClassic& classic, const EncodeBig& big,
                                                   const fs::path& named, std::span<const std::uint16_t> samples,
                                                   std::uint32_t width, std::uint32_t height, const TiffMeta& meta,
                                                   std::string_view software, std::uint8_t selector,
                                                   bool bigtiff_allowed) {
    // If the first product overflows, its substitute of all ones makes the multiplication by 3
    // overflow too, so a wrong size can't pass the check.
    const auto n = codecs::mul_u64(codecs::mul_u64(width, height).value_or(~0ull), 3);
    if (!codecs::mul_u64(width, height) || !n) return std::unexpected("TIFF dimensions overflow");
    // The strips are cut from the samples by width and height alone, so a shorter buffer would be
    // read past its end.
    if (samples.size() != *n)
        return std::unexpected(fmt::format("RGB16 buffer size mismatch: got {}, expected {}", samples.size(), *n));
    if (named.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(named.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    // A link is written through to the file at its end and stays a link; a
    // folder, FIFO, device or socket under the name is refused.
    const auto resolved = job::output_target(named);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path& target = *resolved;
    // The temporary file is claimed exclusively: a file or link already at the name is never touched.
    std::optional<BufWriter> out;
    for (unsigned attempt = 0; !out; ++attempt) {
        int err = 0;
        auto w = make_tiff_bufwriter(temporary_name(target, attempt), &err);
        if (w) out.emplace(std::move(*w));
        else if (err != EEXIST || attempt >= 1000) return std::unexpected(w.error());
    }
    const fs::path tmp = out->path();
    // Closes the temporary file, then removes it. An error from the removal is ignored so that the
    // caller sees the original cause.
    auto fail = [&](std::string text) -> std::expected<WriteResult, std::string> {
        out.reset();
        std::error_code ec;
        fs::remove(tmp, ec);
        return std::unexpected(std::move(text));
    };
    WriteResult result;
    auto size = classic(*out, samples, width, height, meta, software, selector);
    if (!size) {
        // Only size overflows move on to the next step. An error such as a full disk would not be
        // cured by another format and is returned as it is.
        if (!is_classic_tiff_overflow_err(size.error())) return fail(size.error());
        size = classic(*out, samples, width, height, meta, software, 3);
        if (!size) {
            if (!is_classic_tiff_overflow_err(size.error())) return fail(size.error());
            if (!bigtiff_allowed)
                return fail(fmt::format(
                    "Cannot save {}x{} px ({:.1f} MP) 16-bit TIFF for Lightroom Classic: even with ZIP compression it "
                    "exceeds the 4 GB Classic TIFF / Lightroom import limit. Crop/resize before exporting, or use "
                    "Save As to export a BigTIFF.",
                    width, height, double(width) * double(height) / 1'000'000.0));
            size = big(*out, samples, width, height, meta, software);
            if (!size) return fail(size.error());
            result.bigtiff = true;
        }
    }
    // The file is flushed and closed before the rename, so a late write error is still reported
    // while the old target is in place.
    const auto closed = out->finish();
    if (!closed) return fail(closed.error());
    result.bytes = *closed;
    // The rename replaces an existing file in a single step, so other programs see either the old
    // file or the new one.
    if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail(target.string() + ": " + std::strerror(errno));
    return result;
}

}  // namespace detail

std::expected<WriteResult, std::string> write_rgb16_tiff_with_compression(const fs::path& target,
                                                                         std::span<const std::uint16_t> samples,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         const TiffMeta& meta,
                                                                         std::string_view software,
                                                                         std::uint8_t selector, bool bigtiff_allowed) {
    return detail::write_with(detail::encode_classic, detail::encode_bigtiff, target, samples, width, height, meta,
                              software, selector, bigtiff_allowed);
}

bool is_classic_tiff_overflow_err(std::string_view t) {
    // Overflows are recognised by message text, case-sensitively. The messages in write_entries,
    // encode_image and encode_classic must keep one of these phrases, or write_with would stop
    // instead of trying the next step.
    for (const char* k : {"size limits exceeded", "LimitsExceeded", "IntSizeError", "4 GB"})
        if (t.find(k) != std::string_view::npos) return true;
    return false;
}

// Needs at least three planes of width times height values each; further planes are ignored. Pixel
// i goes to positions 3i to 3i + 2.
std::vector<std::uint16_t> planes_to_interleaved_u16(std::span<const std::vector<float>> planes, std::size_t width,
                                                     std::size_t height) {
    const std::size_t n = width * height;
    std::vector<std::uint16_t> out(n * 3);
    // Each call takes a block of 16,384 pixels and writes only its own part of the output, so no
    // locking is needed. For 40,000 pixels the blocks start at 0, 16,384 and 32,768, and the last
    // ends at 40,000.
    tbb::parallel_for(std::size_t(0), n, std::size_t(1) << 14, [&](std::size_t i0) {
        const std::size_t i1 = std::min(n, i0 + (std::size_t(1) << 14));
        for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t c = 0; c < 3; ++c) {
                const float v = planes[c][i];
                // Adding 0.5 before the cast cuts off the fraction rounds to nearest: 0.5 gives
                // 32,767.5 + 0.5 = 32,768. NaN becomes 0 because clamp would let it through and
                // its conversion to an integer is undefined.
                const float s = std::isnan(v) ? 0.0f : std::clamp(std::clamp(v, 0.0f, 1.0f) * 65535.0f + 0.5f, 0.0f, 65535.0f);
                out[3 * i + c] = std::uint16_t(s);
            }
    });
    return out;
}

// Returns the first limit passed, in the order side length, pixel count, file size; a picture over
// several limits gets one message.
std::optional<std::string> lightroom_import_warning(std::uint32_t width, std::uint32_t height, std::uint64_t bytes) {
    constexpr const char* kTail = " Lightroom may refuse to re-import it; the output TIFF was kept on disk.";
    if (width >= 65001 || height >= 65001)
        return fmt::format("Saved TIFF is {}x{} px, which exceeds Adobe Lightroom Classic's {} px maximum dimension "
                           "limit.{}",
                           width, height, 65000, kTail);
    // Widened to 64 bits first, as the product of two sides can exceed 32 bits: 65,000 x 65,000
    // almost fills them, but larger inputs need not fit.
    const std::uint64_t px = std::uint64_t(width) * height;
    if (px > 512'000'000)
        return fmt::format("Saved TIFF is {}x{} px ({:.1f} MP), which exceeds Adobe Lightroom Classic's 512 MP limit.{}",
                           width, height, double(px) / 1'000'000.0, kTail);
    // The limit is 2^32 bytes, and the size shown is in units of 2^30, so a file exactly at the
    // limit reads 4.00 GB.
    if (bytes >= (std::uint64_t(1) << 32))
        return fmt::format("Saved TIFF is {:.2f} GB ({}x{} px), which exceeds Adobe Lightroom Classic's 4 GB TIFF "
                           "limit.{}",
                           double(bytes) / double(std::uint64_t(1) << 30), width, height, kTail);
    return std::nullopt;
}

}  // namespace brevant::lr_tiff
