// FITS and XISF picture conversion: the automatic stretch, the 16-bit RGB
// buffer and the TIFF with its JSON summary.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "codecs.hpp"
#include "fitsopen.hpp"
#include "platform.hpp"
#include "tasks.hpp"
#include "text.hpp"
#include "suite_files.hpp"

namespace brevant::fitsopen {
namespace {

// Turns a decoded picture into 16-bit RGB, with an optional brightening step first. The load
// function checks the paths and the declared size, decodes, stretches the float planes in place,
// then gives the TIFF writer a callback that converts rows straight from those planes. The stretch
// has to finish before writing starts, because both work on the same memory. Its statistics come
// from a histogram, so no plane is sorted or copied. The rgb16_buffer function runs the same row
// conversion into one block in memory.
constexpr std::size_t kBins = 65536;
constexpr std::size_t kParallelMin = 16384;
constexpr std::size_t kChunk = 262144;

// clamp that lets a NaN pass.
float clampf(float x, float lo, float hi) { return x < lo ? lo : x > hi ? hi : x; }

// Counts of the positive samples by level; n equals the sum of the bins, and the median search
// relies on that.
struct Histogram {
    std::vector<std::uint64_t> bins = std::vector<std::uint64_t>(kBins, 0);
    std::uint64_t n = 0;
    void add(std::span<const float> v) {
        for (const float s : v) {
            // Written as a negation so that NaN is skipped along with zero and negative samples.
            if (!(s > 0.0f)) continue;
            const float b = std::floor(s * 65535.0f);
            // The cap comes before the cast, since an infinite or huge float has no valid integer
            // conversion. A sample of 0.5 lands in bin 32767, and 1.0 or more in bin 65535.
            bins[b >= 65535.0f ? 65535 : std::size_t(b)] += 1;
            ++n;
        }
    }
};

// Small planes are counted serially. Larger ones get partial histograms that are added up; the
// counts are integers, so the split cannot change the result.
Histogram histogram(std::span<const float> plane, bool parallel) {
    if (!parallel || plane.size() < kParallelMin) {
        Histogram h;
        h.add(plane);
        return h;
    }
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, plane.size(), kChunk), Histogram{},
        [&](const tbb::blocked_range<std::size_t>& r, Histogram acc) {
            acc.add(plane.subspan(r.begin(), r.size()));
            return acc;
        },
        [](Histogram a, const Histogram& b) {
            for (std::size_t i = 0; i < kBins; ++i) a.bins[i] += b.bins[i];
            a.n += b.n;
            return a;
        });
}

// Lowest index at which the running total reaches `half`.
std::size_t reach(const std::vector<std::uint64_t>& counts, std::uint64_t half) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        total += counts[i];
        if (total >= half) return i;
    }
    // Reached only if half exceeds the sum of the counts; stretch_plane passes n / 2, which never
    // does.
    return counts.size() - 1;
}

}  // namespace

void stretch_plane(std::span<float> plane, bool parallel) {
    const Histogram h = histogram(plane, parallel);
    // These zeros stay when the plane has no positive sample; the map below then sends every
    // number to 0.
    float median = 0.0f, mad = 0.0f;
    if (h.n > 0) {
        const std::uint64_t half = h.n / 2;
        const std::size_t k = reach(h.bins, half);
        std::vector<std::uint64_t> dev(kBins, 0);
        // Folds the histogram around the median bin, giving the distribution of absolute
        // deviations without a second pass over the samples. With k = 100, bins 98 and 102 both
        // add to dev[2].
        for (std::size_t i = 0; i < kBins; ++i) dev[i > k ? i - k : k - i] += h.bins[i];
        const std::size_t j = reach(dev, half);
        median = float(k) / 65535.0f;
        mad = float(j) / 65535.0f;
    }
    const float c0 = clampf(median - 4.15128f * mad, 0.0f, 1.0f);
    // The floor avoids a division by zero when the shadow point c0 is 1.
    const float range = std::max(1.0f - c0, 1e-6f);
    const float x = clampf((median - c0) / range, 1e-6f, 1.0f);
    // Solves the midtones curve for the balance that sends x to 0.2. For x = 0.05, m = 0.04 /
    // 0.23, about 0.174, and the map below turns 0.05 into 0.2.
    const float m = x >= 1.0f ? 1.0f : (-0.8f * x) / (-0.6f * x - 0.2f);
    auto map = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const float s = clampf((plane[i] - c0) / range, 0.0f, 1.0f);
            // The ends are pinned to exactly 0 and 1. A NaN fails both tests and stays NaN until
            // rgb16_rows writes it as 0.
            plane[i] = s <= 0.0f ? 0.0f : s >= 1.0f ? 1.0f : (m - 1.0f) * s / ((2.0f * m - 1.0f) * s - m);
        }
    };
    if (parallel && plane.size() >= kParallelMin) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, plane.size(), kChunk),
                          [&](const tbb::blocked_range<std::size_t>& r) { map(r.begin(), r.end()); });
    } else {
        map(0, plane.size());
    }
}

namespace {

// Output rows [r0, r1) of the 16-bit RGB buffer into `o` (row r0 first).
void rgb16_rows(const Picture& pic, std::size_t r0, std::size_t r1, std::uint16_t* o, bool parallel) {
    const std::size_t w = pic.width, h = pic.height;
    const bool grey = pic.planes.size() < 3;
    // Needs at least one plane, each holding width * height samples; nothing here checks bounds.
    const float* src[3] = {pic.planes[0].data(), pic.planes[grey ? 0 : 1].data(), pic.planes[grey ? 0 : 2].data()};
    auto rows = [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r) {
            // With four rows and flip_rows set, output row 0 reads stored row 3.
            const std::size_t y = pic.flip_rows ? h - 1 - r : r;
            std::uint16_t* line = o + (r - r0) * w * 3;
            for (std::size_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Adding 0.5 makes the truncating cast round to nearest: 0.5 becomes 32768.
                    // The clamp brings 1.0 back from 65535.5 to 65535.
                    const float v = clampf(src[c][y * w + x] * 65535.0f + 0.5f, 0.0f, 65535.0f);
                    line[3 * x + std::size_t(c)] = v >= 0.0f ? std::uint16_t(v) : 0;  // NaN gives 0
                }
        }
    };
    if (parallel && w > 0 && r1 > r0) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(r0, r1, 16),
                          [&](const tbb::blocked_range<std::size_t>& r) { rows(r.begin(), r.end()); });
    } else {
        rows(r0, r1);
    }
}

}  // namespace

std::vector<std::uint16_t> rgb16_buffer(const Picture& pic, bool parallel) {
    std::vector<std::uint16_t> out;
    platform::resize_on_huge_pages(out, pic.width * pic.height * 3);
    if (!pic.planes.empty()) rgb16_rows(pic, 0, pic.height, out.data(), parallel);
    return out;
}

std::expected<Json, std::string> load(const std::filesystem::path& path, bool stretch, std::string_view bayer_option,
                                      const std::filesystem::path& out) {
    // What the output cannot take is said before the picture is read.
    // The picture must be a regular file (a FIFO is never waited on, a
    // device never read), and the output none of it.
    if (auto ok = suite_files::check_input(path.string(), "the picture"); !ok)
        return std::unexpected(text::utf8_lossy(ok.error()));
    if (auto target = job::output_target(out); !target) return std::unexpected(target.error());
    if (auto ok = suite_files::check_outputs({{"OUT", out.string()}}, {{"IN", path.string()}}); !ok)
        return std::unexpected(text::utf8_lossy(ok.error()));
    if (const auto size = declared_size(path))
        if (auto no = codecs::classic_tiff_refusal(out, size->first, size->second, 6)) return std::unexpected(*no);
    auto read = read_picture_with_flags(path, bayer_option);
    if (!read) {
        // Every refusal names the file it is about.
        const std::string name = text::utf8_lossy(path.string());
        if (read.error().find(name) != std::string::npos) return std::unexpected(read.error());
        return std::unexpected(name + ": " + read.error());
    }
    Picture& pic = read->picture;
    // Repeated with the decoded size, because declared_size may have returned nothing.
    if (auto no = codecs::classic_tiff_refusal(out, pic.width, pic.height, 6)) return std::unexpected(*no);
    if (pic.planes.size() == 2)
        return std::unexpected("That picture has 2 planes; Loomstead opens mono and colour pictures.");
    const bool parallel = tasks::qy_perf_host_v2();
    if (stretch)
        for (auto& p : pic.planes) stretch_plane(p, parallel);
    constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // Both sides must fit the 32-bit arguments of the writer; this also keeps their product within
    // 64 bits.
    if (pic.planes.empty() || pic.width > kMax32 || pic.height > kMax32) return std::unexpected("could not build the picture");
    const std::size_t n = pic.width * pic.height;
    for (const auto& p : pic.planes)
        if (p.size() < n) return std::unexpected("could not build the picture");
    const auto fill = [&](std::uint32_t y0, std::uint32_t rows, std::uint16_t* dst) {
        // The row number is widened before the addition, so the sum cannot wrap at 32 bits.
        rgb16_rows(pic, y0, std::size_t(y0) + rows, dst, parallel);
    };
    if (auto w = codecs::write_rgb16_tiff_replacing(out, std::uint32_t(pic.width), std::uint32_t(pic.height), fill); !w)
        return std::unexpected(w.error());
    Json r = Json::object();
    r["status"] = "ok";
    r["mode"] = "fits";
    r["width"] = pic.width;
    r["height"] = pic.height;
    // Also true for a demosaiced picture, which has three planes by now.
    r["colour"] = pic.planes.size() >= 3;
    r["debayered"] = read->debayered;
    r["no_pattern"] = read->no_pattern;
    r["stretched"] = stretch;
    return r;
}

}  // namespace brevant::fitsopen
