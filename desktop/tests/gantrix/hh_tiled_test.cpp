// hh_tiled: the shared-file mapping, the transform, components, tile bins and
// the kernel edge cases that the end-to-end tests do not reach.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "hh_tiled/components.hpp"
#include "hh_tiled/fft.hpp"
#include "hh_tiled/mask_dilation.hpp"
#include "hh_tiled/shm.hpp"
#include "hh_tiled/star_kernels.hpp"

namespace hh_tiled {
namespace {

// Owns an empty, uniquely named file in /tmp for one test and deletes it at scope end. The
// descriptor is closed at once because the tests work through the path, first by opening a mapping
// and then by changing the file's length behind it.
struct TempFile {
    std::string path;
    TempFile() {
        // mkstemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/hh-shm-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
    }
    ~TempFile() { std::filesystem::remove(path); }
    // A failed assertion here returns from resize alone; the calling test carries on with the old
    // length. Growing the file fills the new bytes with zeros.
    void resize(off_t n) const { ASSERT_EQ(truncate(path.c_str(), n), 0); }
};

TEST(MappedShm, GrowsShrinksAndChecksRanges) {
    TempFile f;
    auto m = MappedShm::open(f.path);
    ASSERT_TRUE(m) << m.error();
    std::vector<float> v;
    // Zero elements need zero bytes, so this read succeeds on an empty file, while one float
    // already asks for 4.
    EXPECT_TRUE(m->read_f32(0, 0, v));
    EXPECT_EQ(m->read_f32(0, 1, v).error(), "shm " + f.path + " too small: need 4 bytes, file has 0 bytes");
    f.resize(64);
    const double x = 3.25;
    // The file grew from 0 to 64 bytes after open, so the write has to pick up the new length by
    // itself. Bytes 13 to 20 are not aligned for a double, which rules out access through a plain
    // double pointer.
    ASSERT_TRUE(m->write_f64(13, std::span<const double>(&x, 1)));  // an odd offset
    std::vector<double> back;
    ASSERT_TRUE(m->read_f64(13, 1, back));
    EXPECT_EQ(back.at(0), 3.25);
    f.resize(128);
    // The read-only slice checks against what is mapped now: 64 + 8 = 72 exceeds the old 64
    // although the file already has 128. The writable slice after it accepts the same range by
    // mapping the file again, which is why length() then reports 128.
    EXPECT_EQ(m->slice_ro(64, 8).error(),
              "shm " + f.path + " slice_ro out of bounds: need 72 bytes, mapped 64 bytes");
    EXPECT_TRUE(m->slice(64, 8));
    EXPECT_EQ(m->length(), 128u);
    // UINT64_MAX - 2 + 4 wraps round to 1, which would pass a bare comparison with the file
    // length, so the sum needs its own check.
    EXPECT_EQ(m->ensure_range(UINT64_MAX - 2, 4).error(), "shm offset overflow");
    // Both counts multiply to exactly 2^64 bytes (2^62 times 4, 2^61 times 8), which wraps to 0
    // and would look like an empty read.
    EXPECT_EQ(m->read_f32(0, uint64_t(1) << 62, v).error(), "SHM read byte size overflow");
    EXPECT_EQ(m->read_f64(0, uint64_t(1) << 61, back).error(), "SHM read byte size overflow");
    v.assign(10, 1.0f);
    // Reserve comes before the pointer is taken, as it may move the storage. The read then has to
    // shrink the vector to 5 elements in place, so a caller can reuse one buffer without a new
    // allocation.
    v.reserve(100);
    const float* storage = v.data();
    ASSERT_TRUE(m->read_f32(0, 5, v));
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v.data(), storage);
    f.resize(32);
    // After the file shrinks, the mapping must be refreshed before it is used: touching mapped
    // pages past the end of the file raises SIGBUS.
    ASSERT_TRUE(m->refresh());
    EXPECT_EQ(m->length(), 32u);
    EXPECT_EQ(m->ensure_range(0, 40).error(), "shm " + f.path + " too small: need 40 bytes, file has 32 bytes");
    EXPECT_EQ(MappedShm::open("/no/such/shm").error(), "open shm /no/such/shm: No such file or directory");
}

TEST(Fft, KnownTransformsAndRoundTrips) {
    std::vector<Complex> a(8, Complex(0, 0));
    // A unit impulse spreads to 1 in each bin, and eight ones gather into 8 at bin 0, so the
    // forward transform applies no 1/n factor.
    a[0] = 1;
    fft_1d_inplace(a.data(), 8, false);
    for (auto v : a) EXPECT_NEAR(std::abs(v - Complex(1, 0)), 0, 1e-15);
    std::vector<Complex> ones(8, Complex(1, 0));
    fft_1d_inplace(ones.data(), 8, false);
    EXPECT_NEAR(ones[0].real(), 8, 1e-12);
    for (int i = 1; i < 8; ++i) EXPECT_NEAR(std::abs(ones[i]), 0, 1e-12);
    // One wide and one tall grid, so that swapped rows and columns would show. Forward then
    // inverse returns the input, so the pair carries the whole 1/32 scale. The scratch of 20 is
    // larger than either side and must keep its size.
    for (auto [rows, cols] : {std::pair<size_t, size_t>{4, 8}, {8, 4}}) {
        std::vector<Complex> g(rows * cols), orig;
        for (size_t i = 0; i < g.size(); ++i) g[i] = Complex(std::sin(double(i)), std::cos(3.0 * double(i)));
        orig = g;
        std::vector<Complex> scratch(20);
        fft_2d_inplace(g.data(), rows, cols, false, scratch);
        fft_2d_inplace(g.data(), rows, cols, true, scratch);
        EXPECT_EQ(scratch.size(), 20u);
        for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(std::abs(g[i] - orig[i]), 0, 1e-13);
    }
    // With length 1 there is no butterfly to run and the value stays exactly as it was, hence the
    // exact comparison.
    Complex one(5, 6);
    fft_1d_inplace(&one, 1, false);
    EXPECT_EQ(one, Complex(5, 6));
}

TEST(Components, FourConnectedInRasterOrder) {
    // A diagonal pair is two components; a U is one, numbered by its first pixel.
    const uint8_t mask[] = {
        1, 0, 0, 0, 1,  //
        0, 1, 0, 0, 1,  //
        0, 0, 0, 0, 1,  //
        1, 0, 1, 1, 1,  //
    };
    // First pixels sit at indices 0, 4, 6 and 15. The second component owns column 4 of four rows
    // plus two pixels to its left in the last row: area 6, rows 0 to 4 and columns 2 to 5, with
    // the end values exclusive.
    auto cc = label_cc_boxes(mask, 4, 5);
    ASSERT_EQ(cc.boxes.size(), 4u);
    EXPECT_EQ(cc.labels[0], 1u);
    EXPECT_EQ(cc.labels[4], 2u);
    EXPECT_EQ(cc.labels[6], 3u);
    EXPECT_EQ(cc.labels[15], 4u);
    const CcBox& u = cc.boxes[1];
    EXPECT_EQ((std::vector<uint64_t>{u.y0, u.y1, u.x0, u.x1, u.label, u.area}),
              (std::vector<uint64_t>{0, 4, 2, 5, 2, 6}));
    EXPECT_TRUE(label_cc_boxes({}, 0, 5).boxes.empty());
}

// 4-connected labels by flood fill, numbered in raster order of first pixels.
std::vector<uint32_t> flood_labels4(const std::vector<uint8_t>& m, uint64_t h, uint64_t w) {
    std::vector<uint32_t> lab(m.size(), 0);
    uint32_t next = 0;
    // The scan runs in raster order, so a set pixel without a label is the first of its component
    // and takes the next number. This gives the numbering that label_cc_boxes is held to.
    for (uint64_t s = 0; s < m.size(); ++s) {
        if (!m[s] || lab[s]) continue;
        lab[s] = ++next;
        std::vector<uint64_t> stack{s};
        while (!stack.empty()) {
            const uint64_t p = stack.back(), y = p / w, x = p % w;
            stack.pop_back();
            // At a border the neighbour is replaced by p itself, which is labelled already and so
            // gets skipped. With w = 5 and p = 5, p - 1 would be the last pixel of the row above,
            // which is no neighbour.
            const uint64_t near[4] = {x ? p - 1 : p, x + 1 < w ? p + 1 : p, y ? p - w : p, y + 1 < h ? p + w : p};
            for (uint64_t q : near)
                if (m[q] && !lab[q]) {
                    // Labelling on push, not on pop, keeps a pixel from entering the stack twice.
                    lab[q] = next;
                    stack.push_back(q);
                }
        }
    }
    return lab;
}

TEST(Components, LabelsBoxesAndRunsMatchAFloodFill) {
    // Sparse, even and dense masks of any non-zero bytes; the wide ones hold
    // long runs, read eight bytes at a time, ending at every offset in a word;
    // the large ones are labelled in bands of rows side by side, with
    // components (near the percolation density) that cross many seams.
    struct Case {
        uint64_t h, w;
        double density;
        unsigned seed;
    };
    for (const Case c : {Case{23, 31, 0.5, 1}, Case{19, 67, 0.1, 2}, Case{19, 67, 0.6, 3}, Case{17, 45, 0.95, 4},
                         Case{40, 1, 0.5, 5}, Case{1, 40, 0.5, 6}, Case{1024, 1024, 0.58, 7},
                         Case{1100, 700, 0.3, 8}}) {
        SCOPED_TRACE(::testing::Message() << c.h << " x " << c.w << " density " << c.density);
        std::mt19937 rng(c.seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<uint8_t> m(c.h * c.w);
        // The modulus gives 0 to 254 and the added 1 makes it 1 to 255, so a set pixel cannot come
        // out as zero.
        for (uint8_t& v : m) v = u(rng) < c.density ? uint8_t(1 + rng() % 255) : 0;
        const std::vector<uint32_t> want = flood_labels4(m, c.h, c.w);
        const CcLabels cc = label_cc_boxes(m, c.h, c.w);
        ASSERT_EQ(cc.labels, want);
        // Labels run from 1 without gaps, so the largest one is also the number of components.
        const uint32_t count = want.empty() ? 0 : *std::max_element(want.begin(), want.end());
        ASSERT_EQ(cc.boxes.size(), count);
        std::vector<CcBox> boxes(count);
        // Starting with the minima at h and w and the maxima at 0 lets the first pixel of a label
        // set all four sides.
        for (uint32_t l = 0; l < count; ++l) boxes[l] = CcBox{c.h, 0, c.w, 0, l + 1, 0};
        for (uint64_t i = 0; i < m.size(); ++i)
            if (const uint32_t l = want[i]) {
                CcBox& b = boxes[l - 1];
                const uint64_t y = i / c.w, x = i % c.w;
                b = CcBox{std::min(b.y0, y), std::max(b.y1, y + 1), std::min(b.x0, x), std::max(b.x1, x + 1), l,
                          b.area + 1};
            }
        for (uint32_t l = 0; l < count; ++l) {
            const CcBox &a = cc.boxes[l], &b = boxes[l];
            EXPECT_EQ((std::vector<uint64_t>{a.y0, a.y1, a.x0, a.x1, a.label, a.area}),
                      (std::vector<uint64_t>{b.y0, b.y1, b.x0, b.x1, b.label, b.area}));
        }
        // The runs cover the set pixels exactly once, in raster order, maximal.
        const CcRuns runs = label_cc_runs(m, c.h, c.w);
        std::vector<uint32_t> painted(m.size(), 0);
        uint64_t last = 0;
        for (const CcRun& r : runs.runs) {
            ASSERT_LT(r.x0, r.x1);
            // Equality is allowed because a run may end at the row's edge and the next start at
            // column 0 below it: with w = 31 both give 31. The order check rules out overlaps, and
            // the comparison of painted with want catches gaps and wrong labels.
            EXPECT_GE(r.y * c.w + r.x0, last);
            last = r.y * c.w + r.x1;
            EXPECT_TRUE(r.x0 == 0 || !m[r.y * c.w + r.x0 - 1]);
            EXPECT_TRUE(r.x1 == c.w || !m[r.y * c.w + r.x1]);
            for (uint64_t x = r.x0; x < r.x1; ++x) painted[r.y * c.w + x] = r.label;
        }
        EXPECT_EQ(painted, want);
    }
}

TEST(TileBins, SidesStarsAndMasks) {
    // One star record is 12 floats, 48 bytes, passed as raw bytes. A requested tile size of 8 is
    // raised to 16, so 100 pixels need 7 tiles, and 40 / 16 = 2 puts the star in row 2, column 2:
    // tile 16.
    float star[12] = {40.0f, 40.0f, 0.0f};
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(star), sizeof star);
    auto bins = build_star_tile_bins(bytes, 1, 100, 100, {}, 8);
    EXPECT_EQ(bins.tile_size, 16u);
    EXPECT_EQ(bins.tiles_x, 7u);
    EXPECT_EQ(bins.tile_star_ids, std::vector<uint32_t>{0});
    EXPECT_EQ(bins.active_tiles, std::vector<uint32_t>{2 * 7 + 2});
    // An empty mask leaves the star in, whereas a full-size mask of zeros drops it from both
    // lists.
    std::vector<uint8_t> zeros(100 * 100, 0);
    auto none = build_star_tile_bins(bytes, 1, 100, 100, zeros, 16);
    EXPECT_TRUE(none.active_tiles.empty());
    EXPECT_TRUE(none.tile_star_ids.empty());
    EXPECT_EQ(build_star_tile_bins(bytes, 1, 0, 100, {}, 16).tile_offsets, std::vector<uint32_t>{0});
}

TEST(Dilation, WideRadiusUsesThirtyTwoBitDistances) {
    const uint64_t w = 70010;
    // The output starts at 9 so that a cell left unwritten fails the check. The set pixel at 5
    // reaches 5 + 70000 = 70005, a distance beyond the 65535 of sixteen bits, and the last four
    // cells must be 0.
    std::vector<uint8_t> in(w, 0), out(w, 9);
    in[5] = 1;
    binary_dilation_l1_u8(in, out, 1, w, 70000);
    for (uint64_t x = 0; x < w; ++x) ASSERT_EQ(out[x], x <= 70005 ? 1 : 0) << x;
}

TEST(StarKernels, EdgeCases) {
    const double omega[] = {0.0}, ja[] = {0.0, 0.0}, one[] = {1.0}, zero[] = {0.0};
    const double px[] = {12.0}, py[] = {7.0};
    const int32_t m_idx[] = {0}, meta1[] = {0, 1, 1};
    auto b = build_kernels_batch(omega, 1, 1, px, py, ja, m_idx, one, meta1);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->meta, (std::vector<int32_t>{0, 1, 1, 12, 7}));
    EXPECT_NEAR(b->flat.at(0), 1.0f, 1e-6);
    // Replacing the single 1 by 0 gives the same meta and a kernel value of exactly 0, not a NaN
    // from dividing by a zero sum.
    auto z = build_kernels_batch(omega, 1, 1, px, py, ja, m_idx, zero, meta1);
    EXPECT_EQ(z->meta, (std::vector<int32_t>{0, 1, 1, 12, 7}));
    EXPECT_EQ(z->flat, std::vector<float>{0.0f});
    // One entry needs exactly three numbers, so four are refused for their length, and a last
    // number of 0 is refused as out of bounds.
    const int32_t four[] = {0, 1, 1, 0}, width0[] = {0, 1, 0};
    EXPECT_EQ(build_kernels_batch(omega, 1, 1, px, py, ja, m_idx, one, four).error(),
              "build_kernels_batch: moffat_meta length must be 3 * n_mof");
    EXPECT_EQ(build_kernels_batch(omega, 1, 1, px, py, ja, m_idx, one, width0).error(),
              "build_kernels_batch: moffat[0] out of bounds");
    const int32_t bad_idx[] = {1};
    EXPECT_EQ(build_kernels_batch(omega, 1, 1, px, py, ja, bad_idx, one, meta1).error(), "m_idx 1 >= n_mof 1");

    // eps 0 and sigma 1 everywhere: a·sqrt(S).
    const float kp[] = {0.5f, 1.0f, 0.25f, 0.0f}, my[] = {0, 0, 0, 0, 0, 0}, sg[] = {1, 1, 1, 1, 1, 1};
    // The last number is the star's first row: a 2 by 2 kernel at row 1 covers rows 1 to 3, end
    // exclusive, and fits the strip. The squares sum to 1.3125, so the result is 3 times 1.1456,
    // about 3.437. In the failing case below, row 2 makes the end 4, past the strip's 3.
    const int32_t d[] = {0, 2, 2, 0, 1};
    const double ay[] = {3.0};
    auto snr = eval_snr_eff_batch(0, 3, 3, 2, 0.0, my, sg, kp, d, ay);
    ASSERT_TRUE(snr) << snr.error();
    EXPECT_NEAR(snr->at(0), 3.0 * std::sqrt(0.25 + 1.0 + 0.0625), 1e-12);
    const int32_t outside[] = {0, 2, 2, 0, 2};
    EXPECT_EQ(eval_snr_eff_batch(0, 3, 5, 2, 0.0, my, sg, kp, outside, ay).error(),
              "eval_snr_eff_batch: star 0 [2..4] outside strip [0..3]");
}

}  // namespace
}  // namespace hh_tiled
