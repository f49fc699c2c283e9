// The picture readers against their peers, each pair in the same run:
//   FitsLoad          6000 x 4000 16-bit RGB FITS to a 16-bit TIFF, no stretch,
//   FitsPeer          cfitsio reading the same data as floats plus libtiff
//                     writing the same TIFF                (goal: at most 0.8x)
//   XisfZstdShuffle   a 6000 x 4000 UInt16 RGB XISF with zstd and byte
//                     shuffling into planes,
//   XisfPeer          the bare Zstandard decompression and unshuffle of its
//                     block                                (goal: at most 1.3x)
//   Demosaic          a 6000 x 4000 mosaic,
//   DemosaicPeer      OpenCV's bilinear demosaicing of the same 16-bit mosaic
//                     (goal: at most 1.0x; built when OpenCV is installed)
//   RawRead           three 24-megapixel raw float planes,
//   RawPeer           one read of the same file             (goal: at most 1.1x)
//   WriteTiff16       24 megapixels as a 16-bit RGB TIFF,
//   WriteTiffPeer     bare libtiff writing the same buffer  (goal: at most 1.1x)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fitsio.h>
#include <tiffio.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <fstream>

#include "fitsopen.hpp"
#include "fixtures.hpp"
#include "hh_tiled/raw_f32.hpp"
#include "stars.hpp"
#include "xisfopen.hpp"

#ifdef BREVANT_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

using namespace brevant;
namespace fs = std::filesystem;

namespace {

// The FITS cards (NAXIS1, NAXIS2) and the XISF geometry below spell this size out as text, so a
// change here has to be made there too, or the headers no longer describe the data behind them.
constexpr std::uint32_t W = 6000, H = 4000;

// One folder for the whole run. The inputs and outputs share it, so each keeps its own file name.
const fixture::TempDir& scratch() {
    static fixture::TempDir d;
    return d;
}

// Bits 16 to 31 of a multiplicative hash of the index: sample(0) is 0, sample(1) is 0x9E37 =
// 40503. It depends on the index alone, so both sides of a pair can build the same picture
// separately, without a random generator's state.
std::uint16_t sample(std::size_t i) { return std::uint16_t((i * 2654435761u) >> 16); }

// A FITS header is a run of 80-character records without line ends. Shorter text is filled with
// spaces; longer text would be cut.
std::string card(const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    return c;
}

const fs::path& big_fits() {
    // Built on the first call and kept, as in the other input builders here. The benchmarks call
    // these before their timed loop, so generating the picture is never part of a measurement.
    static const fs::path p = [] {
        fs::path f = scratch() / "big.fits";
        std::string h;
        for (const char* c : {"SIMPLE  =                    T", "BITPIX  =                   16",
                              "NAXIS   =                    3", "NAXIS1  =                 6000",
                              "NAXIS2  =                 4000", "NAXIS3  =                    3",
                              "BZERO   =                32768", "END"})
            h += card(c);
        // FITS headers and data come in blocks of 2880 bytes. The eight cards take 640, and spaces
        // fill the rest so that the data starts on a block boundary.
        h.resize(2880, ' ');
        std::vector<char> data(std::size_t(W) * H * 3 * 2);
        for (std::size_t i = 0; i < data.size() / 2; ++i) {
            // 16-bit FITS data is signed and big-endian, and BZERO adds 32768 back on reading.
            // Sample 40503 is stored as 7735, bytes 1E 37; sample 0 becomes -32768.
            const std::uint16_t v = std::uint16_t(sample(i) - 32768);
            data[2 * i] = char(v >> 8);
            data[2 * i + 1] = char(v);
        }
        std::ofstream o(f, std::ios::binary);
        o << h;
        o.write(data.data(), std::streamsize(data.size()));
        // The outer remainder makes an exact fit add nothing instead of a whole block. That is the
        // case here: 144,000,000 bytes are exactly 50,000 blocks.
        o << std::string((2880 - data.size() % 2880) % 2880, '\0');
        return f;
    }();
    return p;
}

// Groups the first bytes of all 16-bit samples, then the second bytes, before compressing: 1 2 3 4
// becomes 1 3 2 4. The input needs an even length, since only whole pairs are moved.
std::vector<std::uint8_t> shuffled_block(std::vector<std::uint8_t>& raw) {
    const std::size_t n = raw.size() / 2;
    std::vector<std::uint8_t> sh(raw.size());
    for (std::size_t j = 0; j < n; ++j) {
        sh[j] = raw[2 * j];
        sh[n + j] = raw[2 * j + 1];
    }
    // Sized for the worst case so that compression cannot run out of room, then cut to the length
    // actually produced.
    std::vector<std::uint8_t> z(ZSTD_compressBound(sh.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), sh.data(), sh.size(), 3));
    return z;
}

struct Xisf {
    fs::path path;
    // The compressed bytes as they stand in the file, kept in memory so that the peer can
    // decompress them without reading the file.
    std::vector<std::uint8_t> block;
    // Bytes after decompression; the peer sizes its output buffer with it.
    std::size_t size = 0;
};

const Xisf& big_xisf() {
    static const Xisf x = [] {
        Xisf r;
        r.path = scratch() / "big.xisf";
        std::vector<std::uint8_t> raw(std::size_t(W) * H * 3 * 2);
        for (std::size_t i = 0; i < raw.size() / 2; ++i) {
            // At most 16383 + 5999 = 22382, so the sum never wraps. The high byte therefore stays
            // at or below 87, which gives the compressor something to gain from the shuffled
            // layout.
            const std::uint16_t v = sample(i) / 4 + std::uint16_t(i % 6000);
            raw[2 * i] = std::uint8_t(v);
            raw[2 * i + 1] = std::uint8_t(v >> 8);
        }
        r.size = raw.size();
        r.block = shuffled_block(raw);
        // The location gives the block's byte offset and compressed length, and the compression
        // entry gives the unpacked length and the item size of 2. The offset 4096 must equal the
        // length the header is padded to below.
        const std::string xml = "<xisf><Image geometry=\"6000:4000:3\" sampleFormat=\"UInt16\" colorSpace=\"RGB\" "
                                "location=\"attachment:4096:" + std::to_string(r.block.size()) +
                                "\" compression=\"zstd+sh:" + std::to_string(r.size) + ":2\"/></xisf>";
        // Signature, XML length in four bytes, four reserved zero bytes, then the XML. The XML has
        // to fit in the remaining 4080 bytes, or the padding step would cut it.
        std::string head = "XISF0100";
        const std::uint32_t len = std::uint32_t(xml.size());
        head.append(reinterpret_cast<const char*>(&len), 4);
        head.append(4, '\0');
        head += xml;
        head.resize(4096, '\0');
        std::ofstream o(r.path, std::ios::binary);
        o << head;
        o.write(reinterpret_cast<const char*>(r.block.data()), std::streamsize(r.block.size()));
        return r;
    }();
    return x;
}

const std::vector<float>& mosaic() {
    static const std::vector<float> m = [] {
        std::vector<float> v(std::size_t(W) * H);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(sample(i)) / 65535.0f;
        return v;
    }();
    return m;
}

constexpr std::uint32_t RW = 6000, RH = 4000;  // 24 megapixels

const fs::path& raw_file() {
    static const fs::path p = [] {
        fs::path f = scratch() / "planes.f32";
        std::ofstream o(f, std::ios::binary);
        const std::uint32_t head[4] = {hh_tiled::kRawF32Magic, 3, RW, RH};
        o.write(reinterpret_cast<const char*>(head), 16);
        // One plane is built and written three times, so the file holds 16 + 3 x 96,000,000 =
        // 288,000,016 bytes with identical planes.
        std::vector<float> plane(std::size_t(RW) * RH);
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = float(sample(i)) / 65535.0f;
        for (int k = 0; k < 3; ++k) o.write(reinterpret_cast<const char*>(plane.data()), std::streamsize(plane.size() * 4));
        return f;
    }();
    return p;
}

const stars::Planes& tiff_planes() {
    static const stars::Planes p = [] {
        stars::Planes planes(3, stars::Plane(std::size_t(RW) * RH));
        // Shifting the index by the plane number gives three different planes, so the interleaved
        // pixels are not plain grey.
        for (int k = 0; k < 3; ++k)
            for (std::size_t i = 0; i < planes[k].size(); ++i) planes[k][i] = float(sample(i + k)) / 65535.0f;
        return planes;
    }();
    return p;
}

// Expects w x h x 3 interleaved samples. No compression tag is set, so libtiff stores the rows
// uncompressed.
void write_tiff_bare(const fs::path& out, const std::vector<std::uint16_t>& rgb, std::uint32_t w, std::uint32_t h) {
    TIFF* t = TIFFOpen(out.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Has to follow the size and sample tags, because libtiff derives its default strip height
    // from the length of a row.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    for (std::uint32_t y = 0; y < h; ++y)
        TIFFWriteScanline(t, const_cast<std::uint16_t*>(rgb.data() + std::size_t(y) * w * 3), y, 0);
    TIFFClose(t);
}

void FitsLoad(benchmark::State& st) {
    const fs::path in = big_fits(), out = scratch() / "fits-ours.tif";
    for (auto _ : st) {
        auto r = fitsopen::load(in, false, "auto", out);
        if (!r) st.SkipWithError(r.error().c_str());
    }
}
// Wall time, because the default measure is the main thread's CPU time, which leaves out work on
// other threads and waiting for the disk.
BENCHMARK(FitsLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void FitsPeer(benchmark::State& st) {
    const fs::path in = big_fits(), out = scratch() / "fits-peer.tif";
    for (auto _ : st) {
        fitsfile* f = nullptr;
        int status = 0;
        fits_open_file(&f, in.c_str(), READONLY, &status);
        std::vector<float> v(std::size_t(W) * H * 3);
        // cfitsio counts pixels from 1. Reading 72,000,000 values from here runs through all three
        // planes in one call.
        long first[3] = {1, 1, 1};
        fits_read_pix(f, TFLOAT, first, long(v.size()), nullptr, v.data(), nullptr, &status);
        fits_close_file(f, &status);
        std::vector<std::uint16_t> rgb(v.size());
        const std::size_t n = std::size_t(W) * H;
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) rgb[3 * i + c] = std::uint16_t(std::clamp(v[c * n + i] + 0.5f, 0.0f, 65535.0f));
        write_tiff_bare(out, rgb, W, H);
        benchmark::DoNotOptimize(rgb.data());
    }
}
BENCHMARK(FitsPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void XisfZstdShuffle(benchmark::State& st) {
    const Xisf& x = big_xisf();
    for (auto _ : st) {
        auto r = fitsopen::read_picture_with_flags(x.path, "none");
        if (!r) st.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r->picture.planes.data());
    }
}
BENCHMARK(XisfZstdShuffle)->Unit(benchmark::kMillisecond)->UseRealTime();

void XisfPeer(benchmark::State& st) {
    const Xisf& x = big_xisf();
    for (auto _ : st) {
        // Allocated anew in every pass, so the cost of a fresh output buffer counts for the peer
        // as well.
        std::vector<std::uint8_t> out(x.size);
        ZSTD_decompress(out.data(), out.size(), x.block.data(), x.block.size());
        benchmark::DoNotOptimize(xisfopen::unshuffle(out, 2).data());
    }
}
BENCHMARK(XisfPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void Demosaic(benchmark::State& st) {
    const auto& m = mosaic();
    for (auto _ : st) benchmark::DoNotOptimize(fitsopen::demosaic(m, W, H, "RGGB", 0, 0, true).data());
}
BENCHMARK(Demosaic)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef BREVANT_BENCH_OPENCV
void DemosaicPeer(benchmark::State& st) {
    cv::Mat in(int(H), int(W), CV_16UC1);
    // A single index can run over all rows because a newly created Mat stores them without gaps.
    // The integers are the ones mosaic() scales to 0..1.
    for (std::size_t i = 0; i < std::size_t(W) * H; ++i) in.ptr<std::uint16_t>()[i] = sample(i);
    for (auto _ : st) {
        cv::Mat out;  // a new picture each time, as the reader makes
        cv::cvtColor(in, out, cv::COLOR_BayerRG2RGB);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(DemosaicPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void RawRead(benchmark::State& st) {
    const fs::path p = raw_file();
    for (auto _ : st) {
        auto r = hh_tiled::read_raw_f32_planes(p);
        if (!r) st.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r->planes.data());
    }
}
BENCHMARK(RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawPeer(benchmark::State& st) {
    const fs::path p = raw_file();
    for (auto _ : st) {
        std::vector<std::uint8_t> buf(fs::file_size(p));
        const int fd = ::open(p.c_str(), O_RDONLY);
        std::size_t got = 0;
        // read may deliver less than asked for, so the loop continues from what has arrived and
        // stops at the end of the file or on an error.
        while (got < buf.size()) {
            const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
            if (r <= 0) break;
            got += std::size_t(r);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(RawPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void WriteTiff16(benchmark::State& st) {
    const auto& planes = tiff_planes();
    const fs::path out = scratch() / "ours16.tif";
    for (auto _ : st) {
        auto r = stars::write_tiff16(out, planes, RW, RH);
        if (!r) st.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(WriteTiff16)->Unit(benchmark::kMillisecond)->UseRealTime();

void WriteTiffPeer(benchmark::State& st) {
    // Interleaved before the loop, so the peer is timed on writing alone, while WriteTiff16 starts
    // from float planes in every pass.
    const std::vector<std::uint16_t> rgb = stars::interleave16(tiff_planes(), std::size_t(RW) * RH);
    const fs::path out = scratch() / "peer16.tif";
    for (auto _ : st) write_tiff_bare(out, rgb, RW, RH);
}
BENCHMARK(WriteTiffPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
