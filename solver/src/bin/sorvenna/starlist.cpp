/*
 * Turns files into the solver's inputs: star-list text into detections, and a report JPEG into its
 * bytes and frame size. Both loaders go through read_file, which bounds the memory used, and then
 * hand the content to a parser that works on memory alone. The crowd filter is separate: it takes
 * detections already in memory and returns a new list, leaving the caller's untouched. No state is
 * shared between calls.
 */
#include "starlist.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/numbers.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace sorvenna {

std::expected<std::string, std::string> read_file(const std::string& path, std::size_t cap, std::string_view what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string data;
    char buf[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(e)));
        }
        if (got == 0) break;
        data.append(buf, std::size_t(got));
        // Checked while reading: an endless stream ends here too.
        if (data.size() > cap) {
            ::close(fd);
            // The shift turns bytes into MB: 64 << 20 gives 64. A file of exactly cap bytes is
            // still accepted.
            return std::unexpected(fmt::format("more than the {} MB read from {}", cap >> 20, what));
        }
    }
    ::close(fd);
    return data;
}

StarList parse_star_list(std::string_view text) {
    StarList list;
    for (std::string_view line : text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto fields = text::split(line, ',');
        if (fields.size() < 3) continue;
        std::array<double, 3> v{};
        bool parsed = true, finite = true;
        // Stops at the first field that is not a number, so a header row is skipped without being
        // counted; a row such as "1,nan,5" parses and counts as non-finite.
        for (std::size_t k = 0; k < 3 && parsed; ++k) {
            const auto n = numbers::parse_f64(text::trim(fields[k]));
            parsed = n.has_value();
            if (parsed) v[k] = *n;
            finite = finite && parsed && std::isfinite(v[k]);
        }
        if (!parsed) continue;
        if (finite) list.stars.push_back({v[0], v[1], v[2]});
        else ++list.non_finite;
    }
    return list;
}

std::expected<StarList, std::string> load_star_list(const std::string& path) {
    auto data = read_file(path, kMaxStarListBytes, "a star list");
    if (!data) return std::unexpected(path + ": " + data.error());
    if (!text::is_utf8(*data)) return std::unexpected(path + ": stream did not contain valid UTF-8");
    auto list = parse_star_list(*data);
    // Also reached when every parsed row was non-finite; the count is then lost with the list.
    if (list.stars.empty()) return std::unexpected(path + ": no stars parsed");
    return list;
}

std::vector<detect::DetectedStar> drop_crowded_patches(std::span<const detect::DetectedStar> stars,
                                                       std::uint64_t width, std::uint64_t height) {
    std::vector<detect::DetectedStar> list(stars.begin(), stars.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        // The swapped arguments make the order descending.
        return numeric::total_less(b.flux, a.flux);
    });
    constexpr int kCells = 16;
    auto cell_of = [&](const detect::DetectedStar& s) {
        auto index = [](double v, double extent) {
            // With a width of 1600, x = 250 gives 2.5 and so cell 2; x = 1600 gives 16 and is held
            // to 15. The range is checked before the cast, since converting an out-of-range double
            // to int is undefined.
            const double c = std::floor(v / extent * double(kCells));
            if (!(c >= 0)) return 0;  // negative or NaN
            if (c > kCells - 1) return kCells - 1;
            return int(c);
        };
        return std::pair{index(s.x, double(width)), index(s.y, double(height))};
    };
    // Removing a patch lets fainter stars move up into the counted 100, which may reveal another
    // crowd, so the count is repeated, at most four times.
    for (int cycle = 0; cycle < 4; ++cycle) {
        std::array<std::array<unsigned, kCells>, kCells> count{};
        std::array<std::array<bool, kCells>, kCells> mark{};
        // Only the brightest 100 decide which cells are crowded, but the erase below takes stars
        // of any brightness from them.
        const std::size_t n = std::min<std::size_t>(list.size(), 100);
        for (std::size_t i = 0; i < n; ++i) {
            const auto [cx, cy] = cell_of(list[i]);
            ++count[cy][cx];
        }
        bool any = false;
        for (int r = 0; r < kCells; ++r)
            for (int c = 0; c < kCells; ++c) {
                // Eight counted stars mark the cell and its neighbours: nine cells inside the
                // grid, four at a corner.
                if (count[r][c] < 8) continue;
                for (int rr = std::max(0, r - 1); rr <= std::min(kCells - 1, r + 1); ++rr)
                    for (int cc = std::max(0, c - 1); cc <= std::min(kCells - 1, c + 1); ++cc) {
                        mark[rr][cc] = true;
                        any = true;
                    }
            }
        if (!any) break;
        std::erase_if(list, [&](const detect::DetectedStar& s) {
            const auto [cx, cy] = cell_of(s);
            return mark[cy][cx];
        });
    }
    return list;
}

std::optional<html::JpegFrame> jpeg_frame_size_of(std::vector<std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    // Makes the loop's condition hold at the start: 2 + 9 < 12.
    if (n < 12) return std::nullopt;
    auto be16 = [&](std::size_t at) { return unsigned(bytes[at]) << 8 | unsigned(bytes[at + 1]); };
    std::size_t pos = 2;
    for (;;) {
        // pos + 9 < n holds here, so the marker, length and frame fields are inside the file.
        if (bytes[pos] != 0xFF) return std::nullopt;
        const unsigned code = bytes[pos + 1];
        const std::size_t len = be16(pos + 2);
        // C4, C8 and CC lie in this range but are not frame headers.
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            // Height comes before width, after the marker (2 bytes), length (2) and sample
            // precision (1).
            const unsigned h = be16(pos + 5), w = be16(pos + 7);
            if (w == 0 || h == 0) return std::nullopt;
            return html::JpegFrame{std::move(bytes), w, h};
        }
        // The length counts its own two bytes but not the marker's: a length of 16 at 2 leads to
        // 20. Even a zero length moves on by 2, so the loop ends.
        pos += len + 2;
        if (pos + 9 >= n) return std::nullopt;
    }
}

std::optional<html::JpegFrame> jpeg_frame_size(const std::string& path) {
    auto data = read_file(path, kMaxReportJpegBytes, "a JPEG for the report");
    if (!data) return std::nullopt;
    return jpeg_frame_size_of(std::vector<std::uint8_t>(data->begin(), data->end()));
}

}  // namespace sorvenna
