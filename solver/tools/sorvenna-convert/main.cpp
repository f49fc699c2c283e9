// sorvenna-convert: the system image converter of this platform. It reads
// JPEG, PNG, TIFF and camera raw pictures (never FITS or XISF) and answers
// these command lines:
//
//   sorvenna-convert -s format tiff INPUT --out OUTPUT
//       an uncompressed 8- or 16-bit TIFF of the picture as it is;
//   sorvenna-convert -Z N -s format tiff INPUT --out OUTPUT
//       an 8-bit TIFF (RGB for colour input) whose longer side is at most N,
//       reduced by area averaging and never enlarged;
//   sorvenna-convert [-Z N] -s format jpeg -s formatOptions Q INPUT --out OUTPUT
//       a JPEG of quality Q (1..100) with the same size rule;
//   sorvenna-convert -g pixelWidth -g pixelHeight INPUT
//       prints INPUT, "  pixelWidth: W" and "  pixelHeight: H".
//
// Exit status 0 on success (the output exists); otherwise 1 and one line
// "Error: ..." on standard error, with no output file left behind (an older
// file at OUTPUT stays as it was).
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <tiffio.h>

#include "decode.hpp"
#include "common/platform.hpp"
#include "picture/image.hpp"

namespace {

using sorvenna_convert::Failure;
using sorvenna_convert::Picture;

std::string tiff_error;

// The picture with 8 bits a sample (16-bit samples rounded).
Picture to_8bit(Picture pic) {
    if (pic.bits == 8) return pic;
    const std::size_t n = pic.data.size() / 2;
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, pic.data.data() + 2 * i, 2);
        out[i] = std::uint8_t((std::uint32_t(v) * 255 + 32767) / 65535);
    }
    pic.data = std::move(out);
    pic.bits = 8;
    return pic;
}

// Per output position along one axis: the first source index and the
// weights of the source samples it covers (area averaging).
struct AxisWeights {
    std::vector<std::uint32_t> first;
    std::vector<std::vector<double>> w;
};

AxisWeights area_weights(std::uint32_t from, std::uint32_t to) {
    AxisWeights a;
    a.first.resize(to);
    a.w.resize(to);
    const double scale = double(from) / double(to);
    for (std::uint32_t o = 0; o < to; ++o) {
        const double lo = o * scale, hi = (o + 1) * scale;
        const std::uint32_t i0 = std::uint32_t(lo);
        const std::uint32_t i1 = std::min<std::uint32_t>(from, std::uint32_t(std::ceil(hi)));
        a.first[o] = i0;
        for (std::uint32_t i = i0; i < i1; ++i) {
            const double cover = std::min(hi, double(i + 1)) - std::max(lo, double(i));
            a.w[o].push_back(cover / scale);
        }
    }
    return a;
}

// 8-bit picture reduced so that its longer side is at most n (never enlarged).
Picture fit_within(const Picture& pic, std::uint64_t n) {
    const std::uint32_t longest = std::max(pic.width, pic.height);
    if (n == 0 || longest <= n) return pic;
    const double scale = double(n) / longest;
    const auto side = [&](std::uint32_t v) {
        return std::max<std::uint32_t>(1, std::min<std::uint32_t>(std::uint32_t(n), std::uint32_t(std::lround(v * scale))));
    };
    Picture out;
    out.width = side(pic.width);
    out.height = side(pic.height);
    out.channels = pic.channels;
    out.bits = 8;
    const std::size_t c = pic.channels;
    const AxisWeights ax = area_weights(pic.width, out.width), ay = area_weights(pic.height, out.height);
    // Rows first into floats, then columns.
    std::vector<float> rows(std::size_t(out.width) * pic.height * c);
    for (std::uint32_t y = 0; y < pic.height; ++y) {
        const std::uint8_t* src = pic.data.data() + std::size_t(y) * pic.width * c;
        float* dst = rows.data() + std::size_t(y) * out.width * c;
        for (std::uint32_t x = 0; x < out.width; ++x)
            for (std::size_t k = 0; k < c; ++k) {
                double acc = 0;
                for (std::size_t i = 0; i < ax.w[x].size(); ++i) acc += ax.w[x][i] * src[(ax.first[x] + i) * c + k];
                dst[x * c + k] = float(acc);
            }
    }
    out.data.resize(std::size_t(out.width) * out.height * c);
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::size_t xk = 0; xk < std::size_t(out.width) * c; ++xk) {
            double acc = 0;
            for (std::size_t j = 0; j < ay.w[y].size(); ++j)
                acc += ay.w[y][j] * rows[(ay.first[y] + j) * std::size_t(out.width) * c + xk];
            out.data[std::size_t(y) * out.width * c + xk] = std::uint8_t(std::clamp(std::lround(acc), 0L, 255L));
        }
    return out;
}

Picture grey_if_neutral(Picture pic) {
    if (pic.channels != 3) return pic;
    const std::size_t n = std::size_t(pic.width) * pic.height;
    for (std::size_t i = 0; i < n; ++i)
        if (pic.data[3 * i] != pic.data[3 * i + 1] || pic.data[3 * i] != pic.data[3 * i + 2]) return pic;
    for (std::size_t i = 0; i < n; ++i) pic.data[i] = pic.data[3 * i];
    pic.data.resize(n);
    pic.channels = 1;
    return pic;
}

// Why a write failed: the system's cause when a write left one (a full disk
// says so), else the TIFF library's own sentence.
std::string write_cause(int err) {
    if (err != 0) return std::strerror(err);
    return tiff_error.empty() ? "the write failed" : tiff_error;
}

// `path` is the temporary file; errors name `shown`, the file asked for.
void write_jpeg(const Picture& pic, int quality, const std::string& path, const std::string& shown) {
    const std::vector<std::uint8_t> bytes = sorvenna_convert::encode_jpeg(pic, quality);
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = ok ? 0 : errno;
    const bool closed = f && std::fclose(f) == 0;
    if (!closed && err == 0) err = errno;
    if (!ok || !closed) throw Failure{"cannot write " + shown + ": " + write_cause(err)};
}

// The TIFF library writes through write(2): the errno a failing write leaves
// is kept (the library's cleanup does not touch it) and carried out, so a
// full disk is named as such rather than as the library's "error writing".
void write_tiff(const Picture& pic, const std::string& path, const std::string& shown) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler([](const char*, const char* fmt, va_list ap) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        tiff_error = buf;
    });
    tiff_error.clear();
    const auto failed = [&](int err) { return Failure{"cannot write " + shown + ": " + write_cause(err)}; };
    errno = 0;
    TIFF* opened = TIFFOpen(path.c_str(), "w");
    if (!opened) throw failed(errno);
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(opened, [](TIFF* t) {
        if (t) TIFFClose(t);
    });
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, pic.width);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, pic.height);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, std::uint16_t(pic.bits));
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(pic.channels));
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, pic.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));
    const std::size_t row = std::size_t(pic.width) * pic.channels * (pic.bits / 8);
    for (std::uint32_t y = 0; y < pic.height; ++y) {
        errno = 0;
        if (TIFFWriteScanline(tif.get(), const_cast<std::uint8_t*>(pic.data.data() + y * row), y, 0) < 0)
            throw failed(errno);
    }
    // The directory is written here, not left to the close, whose failure
    // would go unseen.
    errno = 0;
    if (TIFFWriteDirectory(tif.get()) != 1) throw failed(errno);
}


// The whole input. A file that is not a regular file (a pipe, a device) is
// read only as far as the largest picture file the solver would take.
std::vector<std::uint8_t> read_input(const std::string& input) {
    auto bytes = sorvenna::image::read_whole_file(input);
    if (!bytes) throw Failure{"cannot read " + input + ": " + bytes.error()};
    return std::move(*bytes);
}

// A whole number in 1..limit, or a failure naming the option.
std::uint64_t number_arg(const std::string& text, const char* what, std::uint64_t limit) {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p != end || v == 0 || v > limit) throw Failure{std::string("bad ") + what + ": " + text};
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output, format, quality_text, size_text;
    std::vector<std::string> queries;
    const char* usage =
        "usage: sorvenna-convert [-Z N] -s format tiff|jpeg [-s formatOptions Q] INPUT --out OUTPUT, or "
        "-g pixelWidth -g pixelHeight INPUT";
    bool have_input = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-s" && i + 2 < argc) {
            const std::string key = argv[i + 1];
            if (key == "format") format = argv[i + 2];
            else if (key == "formatOptions") quality_text = argv[i + 2];
            else {
                std::fprintf(stderr, "Error: unknown property %s\n", key.c_str());
                return 1;
            }
            i += 2;
        } else if (a == "-Z" && i + 1 < argc) {
            size_text = argv[++i];
        } else if (a == "-g" && i + 1 < argc) {
            queries.push_back(argv[++i]);
        } else if (a == "--out" && i + 1 < argc) {
            output = argv[++i];
        } else if (!have_input) {
            input = a;
            have_input = true;
        } else {
            std::fprintf(stderr, "Error: unexpected argument %s\n", a.c_str());
            return 1;
        }
    }
    const bool query = !queries.empty();
    if (!have_input || (query ? !output.empty() || !format.empty()
                                : output.empty() || (format != "tiff" && format != "jpeg"))) {
        std::fprintf(stderr, "Error: %s\n", usage);
        return 1;
    }
    // A signal leaves no half-written output behind.
    sorvenna::platform::install_signal_cleanup("sorvenna-convert");
    // The output is written beside its final target and renamed onto it.
    try {
        // An empty INPUT is refused as such (not taken for a missing one).
        if (input.empty())
            if (auto ok = sorvenna::platform::check_input_file(input); !ok) throw Failure{ok.error()};
        if (!query) {
            if (auto ok = sorvenna::platform::check_output_target(output); !ok) throw Failure{ok.error()};
            if (sorvenna::platform::same_file(input, output))
                throw Failure{output + ": is the input picture, refusing to write over it"};
        }
        for (const std::string& q : queries)
            if (q != "pixelWidth" && q != "pixelHeight") throw Failure{"unknown property " + q};
        const std::uint64_t limit = size_text.empty() ? 0 : number_arg(size_text, "size", 1'000'000);
        const int quality = quality_text.empty() ? 75 : int(number_arg(quality_text, "quality", 100));
        if (format == "tiff" && !quality_text.empty()) throw Failure{"formatOptions needs format jpeg"};
        const std::vector<std::uint8_t> bytes = read_input(input);
        const bool raw_named = sorvenna_convert::raw_name(input);
        if (query) {
            // The size from the header: nothing is decoded.
            const auto [w, h] = sorvenna_convert::probe_size(bytes, raw_named);
            std::string text = input + "\n";
            for (const std::string& q : queries)
                text += "  " + q + ": " + std::to_string(q == "pixelWidth" ? w : h) + "\n";
            std::fputs(text.c_str(), stdout);
            return 0;
        }
        // A full-size TIFF is what the solver then reads whole: the picture
        // must leave room for that too. A reduced copy or a JPEG needs the
        // picture's 8-bit copy and the reduction's rows beside it.
        const bool full_size_tiff = format == "tiff" && limit == 0;
        const sorvenna_convert::Budget budget{full_size_tiff ? sorvenna::image::kLumaCost + 9 : 8, std::nullopt};
        Picture pic = sorvenna_convert::decode(bytes, raw_named, budget);
        if (format == "jpeg" || limit != 0) pic = fit_within(to_8bit(std::move(pic)), limit);
        // A colour picture that is grey throughout (such as the solver's
        // grey exports) is written as grey, which spares the JPEG the
        // colour-space round trip.
        if (format == "jpeg") pic = grey_if_neutral(std::move(pic));
        auto file = sorvenna::platform::OutputFile::create(output);
        if (!file) throw Failure{file.error()};
        if (format == "jpeg") write_jpeg(pic, quality, file->temp_path(), output);
        else write_tiff(pic, file->temp_path(), output);
        if (auto done = file->commit(); !done) throw Failure{"cannot write " + done.error()};
    } catch (const Failure& f) {
        std::fprintf(stderr, "Error: %s\n", f.text.c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Error: not enough memory: the picture did not fit in the memory this process may use\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
