/*
 * Turns a picture file into a luma plane by testing its first eight bytes and its extension, then
 * handing the path to the FITS, XISF or TIFF reader or to a chain of outside converters.
 * load_image wraps the whole choice so that a failed allocation becomes an error text. The
 * converter chain works inside one temporary folder and tries the platform's converter, then a
 * JPEG cut out of the input, then dcraw_emu, each leaving a file that is read back into memory
 * before it is deleted. The image's route text records which way succeeded. The two whole-file
 * readers share ReadSource, which owns the descriptor and sets how many bytes may be read.
 */
#include "picture/image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "picture/fits.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "picture/tiff.hpp"
#include "picture/xisf.hpp"
#include "suite_files.hpp"

namespace sorvenna::image {

namespace fs = std::filesystem;

namespace {

// Text of nothing but white space comes back empty, which dcraw_in relies on to decide that
// standard error said nothing.
std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The route is stored as given, so a caller can name the tool that wrote the TIFF rather than the
// format. Pixels are moved out of the reader's result, not copied.
std::expected<LumaImage, std::string> from_tiff(const std::string& path, std::string route) {
    auto t = tiff::read_file(path);
    if (!t) return std::unexpected(t.error());
    LumaImage img;
    img.data = std::move(t->luma);
    img.width = t->width;
    img.height = t->height;
    img.route = std::move(route);
    return img;
}

// The error_code overload does not throw on a file system failure, and a missing file is no error
// to it, so this can be called whether or not a tool wrote its output.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}


// Runs dcraw_emu on a link inside the temporary folder, so that its output lands there and not
// beside the input. The caller owns the folder and supplies the stamp that keeps the file names
// apart.
std::expected<LumaImage, std::string> dcraw_in(const std::string& path, const fs::path& dir,
                                               std::uint64_t stamp) {
    std::string program;
    for (const auto& candidate : platform::dcraw_emu_candidates()) {
        // A candidate counts as found when it could be run at all; its exit status is not looked
        // at. The first one that runs is used.
        if (platform::run_tool({candidate, "-h"}, platform::kProbeTimeLimit)) {
            program = candidate;
            break;
        }
    }
    if (program.empty()) return std::unexpected(std::string("dcraw_emu not found"));
    // The input's extension is kept on the link, in its original case. With stamp 17 and input
    // a.NEF the link is sorvenna_17_raw.NEF, and the result is expected at
    // sorvenna_17_raw.NEF.tiff.
    const fs::path link = dir / fmt::format("sorvenna_{}_raw.{}", stamp, extension_of(path));
    // The link points at the absolute input, so it resolves from the temporary folder.
    const std::string target = platform::absolute_path(path);
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) {
        // Where a link cannot be made, a full copy of the input takes its place; the rest of the
        // function treats both alike.
        ec.clear();
        fs::copy_file(target, link, ec);
        if (ec) return std::unexpected("temp copy: " + ec.message());
    }
    auto run = platform::run_tool({program, "-h", "-T", link.string()}, platform::kConvertTimeLimit);
    // Removed before the outcome is examined, so none of the returns below has to do it.
    remove_quietly(link);
    if (!run) return std::unexpected("dcraw_emu: " + run.error());
    const fs::path out = link.string() + ".tiff";
    // A zero status alone is not proof of success, so the output must exist as well.
    if (run->exit_status == 0 && fs::exists(out, ec)) {
        auto img = from_tiff(out.string(), "dcraw_emu");
        // The pixels are already in memory here, so the file can go even when reading it failed.
        remove_quietly(out);
        return img;
    }
    remove_quietly(out);
    // dcraw_emu reports some failures on standard output with status 0.
    std::string why = run->timed_out ? "timed out" : trim(utf8_lossy(run->err));
    if (why.empty()) why = trim(utf8_lossy(run->out));
    return std::unexpected("dcraw_emu failed: " + why);
}

// True when the file starts like a JPEG (FF D8 FF) or a PNG file.
bool is_jpeg_or_png(const std::string& path) {
    std::uint8_t head[8] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head), 8);
    // A file that cannot be opened also gives a count of zero and ends here as false.
    if (in.gcount() < 8) return false;
    static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) || std::memcmp(head, kPng, 8) == 0;
}

// The chain; `depth` 1 is the conversion of a JPEG taken out of the input,
// which never looks for a JPEG inside itself again.
std::expected<LumaImage, std::string> convert_in(const std::string& path, const fs::path& dir, int depth) {
    // Adding the depth keeps the nested conversion's names apart from the outer one's even if the
    // clock gives the same reading twice: 100 at depth 0, 101 at depth 1.
    const std::uint64_t stamp = platform::time_stamp_ns() + std::uint64_t(depth);
    const fs::path tiff_out = dir / fmt::format("sorvenna_{}.tiff", stamp);
    const std::string name = platform::image_converter_name();
    auto run = platform::run_tool({platform::image_converter_program(), "-s", "format", "tiff",
                                   platform::absolute_path(path), "--out", tiff_out.string()},
                                  platform::kConvertTimeLimit);
    // A converter that could not be run ends the chain here. The fallbacks below are for one that
    // ran and returned a non-zero status.
    if (!run) return std::unexpected(fmt::format("{}: {}", name, run.error()));
    if (run->exit_status == 0) {
        auto img = from_tiff(tiff_out.string(), name);
        remove_quietly(tiff_out);
        return img;
    }
    remove_quietly(tiff_out);
    const std::string converter_error = run->timed_out ? "timed out" : trim(utf8_lossy(run->err));
    if (depth == 0) {
        if (auto jpeg = largest_embedded_jpeg(path)) {
            const fs::path prev = dir / fmt::format("sorvenna_{}_prev.jpg", stamp);
            std::ofstream o(prev, std::ios::binary);
            o.write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
            // Closing flushes the buffered bytes, and a write error may show up only then. It must
            // come before the stream is tested and before the converter opens the file by its
            // path.
            o.close();
            if (o) {
                auto img = convert_in(prev.string(), dir, depth + 1);
                remove_quietly(prev);
                // If the extracted JPEG fails too, its error is dropped and the chain goes on with
                // dcraw_emu on the original input.
                if (img) {
                    img->route = "embedded JPEG via " + name;
                    return img;
                }
            } else {
                remove_quietly(prev);
            }
        }
    }
    // The decoder's own error is dropped; the messages below carry the converter's error instead,
    // which was saved before the fallbacks ran.
    if (auto raw = dcraw_in(path, dir, stamp)) return raw;
    // A JPEG or PNG file is the converter's own format: its refusal is the
    // whole answer, and no raw decoder would read it.
    if (depth == 0 && is_jpeg_or_png(path))
        return std::unexpected(fmt::format("{}: {} could not convert it ({})", path, name, converter_error));
    return std::unexpected(fmt::format(
        "{}: not FITS/XISF/TIFF; {} could not convert it ({}) and no dcraw_emu fallback succeeded ({})", path,
        name, converter_error, platform::dcraw_emu_install_hint()));
}

}  // namespace

namespace {

const char* const kTooLarge = "file too large for the memory this process can use";

// How far a file may be read: a regular file as far as its size, when that
// fits the memory room; anything else up to kMaxStreamBytes (and the room).
// `expected` is the regular file's size, 0 otherwise.
std::expected<std::uint64_t, std::string> read_limit(int fd, std::uint64_t& expected) {
    struct stat st{};
    expected = 0;
    const auto room = platform::memory_room();
    std::uint64_t limit = room.value_or(UINT64_MAX);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Set even when the file is then refused; on success it is never above the limit, so a
        // reader may allocate this much at once.
        expected = std::uint64_t(std::max<off_t>(st.st_size, 0));
        if (expected > limit) return std::unexpected(std::string(kTooLarge));
        // A file that grows while it is read may take twice its size.
        const std::uint64_t grown = expected > UINT64_MAX / 2 ? UINT64_MAX : 2 * expected;
        // A small file still gets the allowance of a stream: with a size of 10 bytes, twice the
        // size is 20 and kMaxStreamBytes wins if larger. The memory room caps the result in both
        // cases.
        return std::min(limit, std::max(grown, kMaxStreamBytes));
    }
    return std::min(limit, kMaxStreamBytes);
}

// An open file and how far it may be read.
struct ReadSource {
    // Owned by this object; -1 means there is nothing to close.
    int fd = -1;
    std::uint64_t expected = 0, limit = 0;

    static std::expected<ReadSource, std::string> open(const std::string& path) {
        ReadSource src;
        // A regular file only, opened without waiting on a FIFO (the
        // suite's rule); the callers name the path.
        auto fd = suite_files::open_input(path);
        if (!fd) {
            const std::string& e = fd.error();
            // Strips a leading path and its colon, so that "a.fit: no access" becomes "no access"
            // and the path does not appear twice once a caller adds it.
            return std::unexpected(e.starts_with(path + ": ") ? e.substr(path.size() + 2) : e);
        }
        src.fd = *fd;
        auto limit = read_limit(src.fd, src.expected);
        // The descriptor is already stored in src, so this early return closes it through the
        // destructor.
        if (!limit) return std::unexpected(limit.error());
        src.limit = *limit;
        return src;
    }
    ReadSource() = default;
    // Clearing the source's descriptor is what keeps it from being closed twice; open moves src
    // into its result, and the emptied local is then destroyed.
    ReadSource(ReadSource&& o) noexcept : fd(o.fd), expected(o.expected), limit(o.limit) { o.fd = -1; }
    // Assignment would have to close the descriptor already held, so it is ruled out.
    ReadSource& operator=(ReadSource&&) = delete;
    ~ReadSource() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Reads into a raw array that is not zeroed first, unlike the vector in read_whole_file. The size
// field holds the bytes read, and the allocation behind it may be larger.
std::expected<FileBuffer, std::string> read_file_buffer(const std::string& path) {
    auto src = ReadSource::open(path);
    if (!src) return std::unexpected(src.error());
    const int fd = src->fd;
    const std::uint64_t expected = src->expected;
    const std::uint64_t* limit = &src->limit;
    FileBuffer buf;
    // The floor of 4096 gives a file of size zero or unknown size a buffer to start with; doubling
    // from zero would never grow.
    std::size_t cap = std::max<std::size_t>(std::size_t(expected), 4096);
    try {
        buf.data.reset(new std::uint8_t[cap]);
        for (;;) {
            if (buf.size == cap) {
                // The file grew, or its size was unknown: double the room.
                if (cap >= *limit) return std::unexpected(std::string(kTooLarge));
                // The last step is cut to the limit: a capacity of 4096 under a limit of 6000
                // grows to 6000, not 8192, and the next time the buffer is full the read is
                // refused.
                const std::size_t bigger = std::size_t(std::min<std::uint64_t>(std::uint64_t(cap) * 2, *limit));
                std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[bigger]);
                std::memcpy(next.get(), buf.data.get(), buf.size);
                buf.data = std::move(next);
                cap = bigger;
            }
            ssize_t n = ::read(fd, buf.data.get() + buf.size, cap - buf.size);
            if (n < 0) {
                // An interrupted call has transferred nothing, so the same read is simply made
                // again.
                if (errno == EINTR) continue;
                return std::unexpected(std::string(std::strerror(errno)));
            }
            if (n == 0) break;
            buf.size += std::size_t(n);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kTooLarge));
    }
    return buf;
}

// Sizes the vector from the file's stated length and collects what lies beyond it through a stack
// buffer, so the read that finds the end of the file needs no growth of the vector.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
    auto src = ReadSource::open(path);
    if (!src) return std::unexpected(src.error());
    const int fd = src->fd;
    const std::uint64_t expected = src->expected;
    const std::uint64_t* limit = &src->limit;
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(std::size_t(expected));
        std::size_t have = 0;
        std::uint8_t extra[65536];
        for (;;) {
            // Fill the room the file's size promised, then read on in chunks (a
            // file that grows, or one whose size is unknown).
            std::uint8_t* dst = have < bytes.size() ? bytes.data() + have : extra;
            std::size_t want = have < bytes.size() ? bytes.size() - have : sizeof extra;
            ssize_t n = ::read(fd, dst, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(std::string(std::strerror(errno)));
            }
            if (n == 0) break;
            if (dst == extra) {
                // Tested before the append, so the vector never passes the limit. Bytes within the
                // stated size need no such test, since read_limit has already refused a size above
                // it.
                if (have + std::size_t(n) > *limit) return std::unexpected(std::string(kTooLarge));
                bytes.insert(bytes.end(), extra, extra + n);
            }
            have += std::size_t(n);
        }
        // Cuts off the zeroed tail when the file turned out shorter than its stated size.
        bytes.resize(have);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kTooLarge));
    }
    return bytes;
}

// Works from declared dimensions alone, so a reader can call it before it allocates. Without a
// room only the pixel bound applies; a cost exactly equal to the room passes.
std::expected<void, std::string> check_picture_cost(std::uint64_t width, std::uint64_t height,
                                                    std::uint64_t bytes_per_pixel, std::optional<std::uint64_t> room) {
    std::uint64_t pixels = 0, bytes = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || pixels > kMaxPixels)
        return std::unexpected(fmt::format("picture of {} x {} pixels is beyond the {} megapixels read here", width,
                                           height, kMaxPixels / 1'000'000));
    // An overflowing product is held at the largest value instead of wrapping to a small one that
    // would pass. For scale, 6000 x 4000 pixels at 4 bytes each come to 96,000,000 bytes.
    if (__builtin_mul_overflow(pixels, bytes_per_pixel, &bytes)) bytes = UINT64_MAX;
    if (room && bytes > *room)
        return std::unexpected(fmt::format(
            "picture of {} x {} pixels needs {:.1f} GB of memory, more than the {:.1f} GB this process can use", width,
            height, double(bytes) / 1e9, double(*room) / 1e9));
    return {};
}

std::expected<void, std::string> check_picture_cost_within(std::uint64_t width, std::uint64_t height,
                                                           std::uint64_t bytes_per_pixel,
                                                           std::optional<std::uint64_t> room) {
    // The caller's room wins; otherwise the process's memory room is asked for at this moment. If
    // that is unknown as well, only the pixel bound is left.
    return check_picture_cost(width, height, bytes_per_pixel, room ? room : platform::memory_room());
}

std::string out_of_memory(std::uint64_t width, std::uint64_t height) {
    return fmt::format("picture of {} x {} pixels: not enough memory to read it", width, height);
}

// A sequence length of zero marks a malformed sequence. Empty text counts as valid.
bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = text::utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Makes tool output fit for an error message. Good sequences are copied whole and the result can
// be longer than the input, since one bad byte becomes three.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = text::utf8_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves one byte only, so good text after a bad byte is kept: 'a', FF, 'b' becomes
            // 'a', U+FFFD, 'b'.
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Looks at the last path component only, so a dot in a folder name does not count. "a.tar.gz"
// gives "gz", while ".nef" and "name." give an empty text. The case is kept, and callers that
// compare must lower it themselves.
std::string extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return {};
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(last.substr(dot + 1));
}

// Compares exactly against lower-case names without a dot, so "NEF" is not recognised until it has
// been lowered.
bool is_camera_raw_extension(std::string_view e) {
    static constexpr std::string_view raw[] = {"arw", "cr2", "cr3", "nef", "nrw", "dng", "iiq", "orf", "raf",
                                               "rw2", "srw", "pef", "erf", "kdc", "3fr", "fff", "raw"};
    return std::find(std::begin(raw), std::end(raw), e) != std::end(raw);
}

namespace {

std::expected<LumaImage, std::string> load_image_unguarded(const std::string& path) {
    // A pipe or a device cannot be read twice (the readers and the
    // converters open the file again by its path): refused before a read.
    if (auto ok = platform::check_input_file(path); !ok) return std::unexpected(ok.error());
    std::uint8_t head[8];
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
        in.read(reinterpret_cast<char*>(head), 8);
        // Reaching the end early sets the fail and end flags but not the bad flag, so a real read
        // error is told apart from a short file by the count below.
        if (in.bad()) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
        if (in.gcount() < 8) return std::unexpected(fmt::format("{}: file too small", path));
    }
    if (std::memcmp(head, "SIMPLE", 6) == 0) return fits::read_image(path);
    if (std::memcmp(head, "XISF0100", 8) == 0) return xisf::read_image(path);
    std::string ext = extension_of(path);
    // Lowers ASCII letters only, which keeps the result independent of the locale.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
    });
    const bool raw = is_camera_raw_extension(ext);
    // Several camera raw formats are built on TIFF and begin with the same II or MM, so the
    // extension decides; those files go to the converters instead of the TIFF reader.
    if (((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M')) && !raw) {
        auto t = from_tiff(path, "TIFF");
        if (t) return t;
        auto c = convert_with_sips(path);
        if (c) {
            // Prefixes the converter's route, so a picture rescued from its embedded JPEG reads
            // "TIFF via embedded JPEG via ...".
            c->route = "TIFF via " + c->route;
            return c;
        }
        // When both ways fail, the TIFF reader's error is reported and the converter's is dropped.
        return std::unexpected(t.error());
    }
    return convert_with_sips(path);
}

}  // namespace

std::expected<LumaImage, std::string> load_image(const std::string& path) {
    // The readers check a picture's declared size against the memory room
    // before they allocate for it; an allocation that fails anyway ends here,
    // after every temporary file and folder of the conversions has gone.
    try {
        return load_image_unguarded(path);
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("{}: not enough memory to read the picture", path));
    }
}

// The folder lives until this returns, and the image is held in memory by then, so nothing in the
// result refers to a temporary file.
std::expected<LumaImage, std::string> convert_with_sips(const std::string& path) {
    auto dir = platform::TempDir::create();
    if (!dir) return std::unexpected(fmt::format("{}: temporary folder: {}", path, dir.error()));
    return convert_in(path, dir->path(), 0);
}

// Goes straight to dcraw_emu, without the platform's converter or the search for an embedded JPEG.
std::expected<LumaImage, std::string> decode_raw_with_dcraw(const std::string& path) {
    auto dir = platform::TempDir::create();
    if (!dir) return std::unexpected("temp copy: " + dir.error());
    return dcraw_in(path, dir->path(), platform::time_stamp_ns());
}

// Tries each FF D8 FF as a start and follows the marker segments until an end marker is found,
// keeping the longest complete run. Returns a copy of those bytes, or nothing when the best is
// shorter than min_size.
std::optional<std::vector<std::uint8_t>> largest_embedded_jpeg_in(const std::vector<std::uint8_t>& b,
                                                                  std::size_t min_size) {
    const std::size_t n = b.size();
    // Where the last FF D9 pair starts: a scan segment that begins after it
    // can end nowhere, so its search is not run.
    std::size_t last_eoi = SIZE_MAX;
    for (std::size_t s = n; s >= 2; --s)
        if (b[s - 2] == 0xFF && b[s - 1] == 0xD9) {
            last_eoi = s - 2;
            break;
        }
    // A marker walk depends only on where it stands, so a position that one
    // failed walk passed fails every later walk that reaches it: each
    // position is walked at most once, and a hostile file of nested starts
    // costs a pass, not a pass per start.
    std::vector<bool> dead;
    // The positions passed by the current walk, marked dead only if it fails.
    std::vector<std::size_t> path;
    std::size_t best_start = 0, best_len = 0;
    std::size_t p = 0;
    while (p + 3 <= n) {
        if (!(b[p] == 0xFF && b[p + 1] == 0xD8 && b[p + 2] == 0xFF)) {
            // Jump to the next FF quickly.
            auto it = std::find(b.begin() + std::ptrdiff_t(p + 1), b.end(), std::uint8_t(0xFF));
            // With no FF left this becomes n and ends the outer loop.
            p = std::size_t(it - b.begin());
            continue;
        }
        // Begins on the FF after the two-byte start marker. An end of zero means that no end has
        // been found, since a real one lies beyond p.
        std::size_t q = p + 2, end = 0;
        path.clear();
        for (;;) {
            // The length bytes at q + 2 and q + 3 are read below, so both must lie inside the
            // data.
            if (q + 3 >= n || b[q] != 0xFF) break;
            if (!dead.empty() && dead[q]) break;
            path.push_back(q);
            const std::uint8_t m = b[q + 1];
            // These markers stand alone with no length field, so only their own two bytes are
            // skipped.
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
                q += 2;
            } else if (m == 0xD9) {
                end = q + 2;
                break;
            } else if (m == 0xDA) {
                // After a scan header comes coded data without segment lengths, so the end is
                // searched byte by byte. The test ensures that this search finds a pair; JPEG
                // writes an FF in coded data as FF 00, so the data does not imitate the end
                // marker.
                if (last_eoi != SIZE_MAX && last_eoi >= q + 2) {
                    for (std::size_t s = q + 2; s + 1 < n; ++s) {
                        if (b[s] == 0xFF && b[s + 1] == 0xD9) {
                            end = s + 2;
                            break;
                        }
                    }
                }
                break;
            } else {
                // The big-endian length counts its own two bytes but not the marker: FF E0 00 10
                // moves q by 2 + 16 = 18. Even a length of zero moves it by 2, so the walk always
                // advances.
                q += 2 + ((std::size_t(b[q + 2]) << 8) | b[q + 3]);
            }
        }
        if (end == 0) {
            if (!path.empty()) {
                // Allocated on the first failure, so data whose walks all succeed never pays for
                // the table.
                if (dead.empty()) dead.assign(n, false);
                for (std::size_t at : path) dead[at] = true;
            }
            // One byte only, because a complete JPEG may begin inside a segment that the failed
            // walk jumped over.
            ++p;
            continue;
        }
        // A strict comparison, so the earlier of two equal lengths stays.
        if (end - p > best_len) {
            best_len = end - p;
            best_start = p;
        }
        // Continues after the finished JPEG; a thumbnail inside it is shorter than the whole and
        // could not win.
        p = end;
    }
    // The separate test for zero matters when min_size is zero: finding nothing must not come back
    // as an empty picture.
    if (best_len < min_size || best_len == 0) return std::nullopt;
    return std::vector<std::uint8_t>(b.begin() + std::ptrdiff_t(best_start),
                                     b.begin() + std::ptrdiff_t(best_start + best_len));
}

std::optional<std::vector<std::uint8_t>> largest_embedded_jpeg(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    // The smallest accepted JPEG is 200,000 bytes long. An unreadable file and one without such a
    // JPEG look the same to convert_in, which then goes on to dcraw_emu.
    return largest_embedded_jpeg_in(*bytes, 200'000);
}

}  // namespace sorvenna::image
