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
#include <csetjmp>
#include <cstdint>
#include <cstdio>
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

#include <jpeglib.h>
#include <libraw/libraw.h>
#include <png.h>
#include <tiffio.h>

namespace {

// Pixels, interleaved, 8 or 16 bits a sample, 1 or 3 samples a pixel.
struct Picture {
    std::uint32_t width = 0, height = 0, channels = 0, bits = 8;
    std::vector<std::uint8_t> data;  // 16-bit samples in native byte order
};

struct Failure {
    std::string text;
};

constexpr std::uint64_t kMaxSide = 1'000'000;
constexpr std::uint64_t kMaxBytes = 4ull << 30;

void check_size(std::uint64_t w, std::uint64_t h, std::uint64_t channels, std::uint64_t bytes_per_sample) {
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || w * h * channels * bytes_per_sample > kMaxBytes)
        throw Failure{"picture dimensions out of range"};
}

// ---- JPEG ----

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    e->mgr.format_message(cinfo, e->text);
    std::longjmp(e->jump, 1);
}

Picture read_jpeg(const std::vector<std::uint8_t>& bytes) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = [](j_common_ptr) {};
    Picture pic;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw Failure{std::string("JPEG: ") + err.text};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    if (cmyk) cinfo.out_color_space = JCS_CMYK;
    else if (cinfo.num_components == 1) cinfo.out_color_space = JCS_GRAYSCALE;
    else cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    pic.width = cinfo.output_width;
    pic.height = cinfo.output_height;
    pic.channels = cmyk ? 3 : cinfo.output_components;
    check_size(pic.width, pic.height, cinfo.output_components, 1);
    pic.data.resize(std::size_t(pic.width) * pic.height * pic.channels);
    std::vector<std::uint8_t> row(std::size_t(pic.width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        std::size_t y = cinfo.output_scanline;
        JSAMPROW rp = row.data();
        jpeg_read_scanlines(&cinfo, &rp, 1);
        std::uint8_t* out = pic.data.data() + y * pic.width * pic.channels;
        if (cmyk) {
            // Adobe writes inverted CMYK; multiply out the black.
            const bool inverted = cinfo.saw_Adobe_marker;
            for (std::size_t x = 0; x < pic.width; ++x) {
                unsigned c = row[4 * x], m = row[4 * x + 1], ye = row[4 * x + 2], k = row[4 * x + 3];
                if (!inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
                out[3 * x] = std::uint8_t(c * k / 255);
                out[3 * x + 1] = std::uint8_t(m * k / 255);
                out[3 * x + 2] = std::uint8_t(ye * k / 255);
            }
        } else {
            std::memcpy(out, row.data(), row.size());
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return pic;
}

// ---- PNG ----

struct PngSource {
    const std::vector<std::uint8_t>* bytes;
    std::size_t pos = 8;
};

Picture read_png(const std::vector<std::uint8_t>& bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) throw Failure{"PNG: out of memory"};
    png_infop info = png_create_info_struct(png);
    Picture pic;
    static thread_local std::string error;
    png_set_error_fn(
        png, nullptr,
        [](png_structp p, png_const_charp msg) {
            error = msg;
            png_longjmp(p, 1);
        },
        [](png_structp, png_const_charp) {});
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw Failure{"PNG: " + error};
    }
    PngSource src{&bytes};
    png_set_read_fn(png, &src, [](png_structp p, png_bytep out, png_size_t n) {
        auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
        if (s->pos + n > s->bytes->size()) png_error(p, "truncated file");
        std::memcpy(out, s->bytes->data() + s->pos, n);
        s->pos += n;
    });
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    const int color = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (color & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png), png_set_strip_alpha(png);
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    pic.width = png_get_image_width(png, info);
    pic.height = png_get_image_height(png, info);
    pic.channels = png_get_channels(png, info);
    pic.bits = png_get_bit_depth(png, info) == 16 ? 16 : 8;
    check_size(pic.width, pic.height, pic.channels, pic.bits / 8);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    pic.data.resize(row_bytes * pic.height);
    std::vector<png_bytep> rows(pic.height);
    for (std::size_t y = 0; y < pic.height; ++y) rows[y] = pic.data.data() + y * row_bytes;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    if (pic.channels == 2 || pic.channels == 4) throw Failure{"PNG: unexpected channel layout"};
    return pic;
}

// ---- TIFF (the forms the solver's decoder refuses) ----

std::string tiff_error;

Picture read_tiff(const std::string& path) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler([](const char* module, const char* fmt, va_list ap) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        tiff_error = buf;
    });
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), [](TIFF* t) {
        if (t) TIFFClose(t);
    });
    if (!tif) throw Failure{"TIFF: " + (tiff_error.empty() ? std::string("cannot open") : tiff_error)};
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 1, spp = 1, photometric = 0, planar = 1, compression = 1, sample_format = 1;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    Picture pic;
    pic.width = w;
    pic.height = h;
    const bool plain = (bits == 8 || bits == 16) && sample_format == 1 && !TIFFIsTiled(tif.get()) &&
                       (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_RGB) &&
                       compression != COMPRESSION_JPEG && compression != COMPRESSION_OJPEG &&
                       (spp == 1 || spp >= 3);
    if (plain) {
        // Samples as stored, any codec libtiff has, contiguous or planar.
        pic.channels = spp >= 3 ? 3 : 1;
        pic.bits = bits;
        const std::size_t bps = bits / 8;
        check_size(w, h, spp, bps);
        pic.data.resize(std::size_t(w) * h * pic.channels * bps);
        std::vector<std::uint8_t> line(TIFFScanlineSize(tif.get()));
        if (planar == PLANARCONFIG_CONTIG) {
            for (std::uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) throw Failure{"TIFF: " + tiff_error};
                std::uint8_t* out = pic.data.data() + std::size_t(y) * w * pic.channels * bps;
                for (std::uint32_t x = 0; x < w; ++x)
                    std::memcpy(out + std::size_t(x) * pic.channels * bps, line.data() + std::size_t(x) * spp * bps,
                                pic.channels * bps);
            }
        } else {
            for (std::uint16_t s = 0; s < pic.channels; ++s) {
                for (std::uint32_t y = 0; y < h; ++y) {
                    if (TIFFReadScanline(tif.get(), line.data(), y, s) < 0) throw Failure{"TIFF: " + tiff_error};
                    std::uint8_t* out = pic.data.data() + std::size_t(y) * w * pic.channels * bps;
                    for (std::uint32_t x = 0; x < w; ++x)
                        std::memcpy(out + (std::size_t(x) * pic.channels + s) * bps, line.data() + std::size_t(x) * bps,
                                    bps);
                }
            }
        }
        return pic;
    }
    // Everything else through libtiff's RGBA reader (8 bits a sample).
    check_size(w, h, 4, 1);
    std::vector<std::uint32_t> rgba(std::size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0))
        throw Failure{"TIFF: " + (tiff_error.empty() ? std::string("unsupported layout") : tiff_error)};
    pic.channels = 3;
    pic.bits = 8;
    pic.data.resize(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        pic.data[3 * i] = TIFFGetR(rgba[i]);
        pic.data[3 * i + 1] = TIFFGetG(rgba[i]);
        pic.data[3 * i + 2] = TIFFGetB(rgba[i]);
    }
    return pic;
}

// ---- camera raw ----

Picture read_raw(const std::string& path) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->imgdata.params.output_bps = 16;
    raw->imgdata.params.use_camera_wb = 1;
    int rc = raw->open_file(path.c_str());
    if (rc == LIBRAW_SUCCESS) rc = raw->unpack();
    if (rc == LIBRAW_SUCCESS) rc = raw->dcraw_process();
    if (rc != LIBRAW_SUCCESS)
        throw Failure{rc == LIBRAW_FILE_UNSUPPORTED ? std::string("unsupported or unreadable file format")
                                                    : std::string("camera raw: ") + libraw_strerror(rc)};
    int err = 0;
    libraw_processed_image_t* img = raw->dcraw_make_mem_image(&err);
    if (!img) throw Failure{std::string("camera raw: ") + libraw_strerror(err)};
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(
        img, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
    if (img->type != LIBRAW_IMAGE_BITMAP || (img->colors != 1 && img->colors != 3) ||
        (img->bits != 8 && img->bits != 16))
        throw Failure{"camera raw: unexpected output layout"};
    Picture pic;
    pic.width = img->width;
    pic.height = img->height;
    pic.channels = img->colors;
    pic.bits = img->bits;
    check_size(pic.width, pic.height, pic.channels, pic.bits / 8);
    pic.data.assign(img->data, img->data + img->data_size);
    return pic;
}

bool raw_name(const std::string& path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    static const char* raw[] = {"arw", "cr2", "cr3", "nef", "nrw", "dng", "iiq", "orf", "raf",
                                "rw2", "srw", "pef", "erf", "kdc", "3fr", "fff", "raw"};
    return std::any_of(std::begin(raw), std::end(raw), [&](const char* r) { return ext == r; });
}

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

void write_jpeg(const Picture& pic, int quality, const std::string& path) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        throw Failure{std::string("JPEG: ") + err.text};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = pic.width;
    cinfo.image_height = pic.height;
    cinfo.input_components = int(pic.channels);
    cinfo.in_color_space = pic.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t row = std::size_t(pic.width) * pic.channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rp = const_cast<std::uint8_t*>(pic.data.data() + cinfo.next_scanline * row);
        jpeg_write_scanlines(&cinfo, &rp, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(mem, 1, size, f) == size;
    const bool closed = f && std::fclose(f) == 0;
    std::free(mem);
    if (!ok || !closed) throw Failure{"cannot write " + path + ": " + std::strerror(errno)};
}

void write_tiff(const Picture& pic, const std::string& path) {
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), [](TIFF* t) {
        if (t) TIFFClose(t);
    });
    if (!tif) throw Failure{"cannot write " + path + (tiff_error.empty() ? "" : ": " + tiff_error)};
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
        if (TIFFWriteScanline(tif.get(), const_cast<std::uint8_t*>(pic.data.data() + y * row), y, 0) < 0)
            throw Failure{"cannot write " + path};
    }
}


std::vector<std::uint8_t> read_input(const std::string& input) {
    std::ifstream in(input, std::ios::binary);
    if (!in) throw Failure{"cannot open " + input + ": " + std::strerror(errno)};
    // One read of the whole file (a byte-wise stream copy costs more than the decoding).
    std::vector<std::uint8_t> bytes;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        bytes.resize(std::size_t(size));
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
        bytes.resize(std::size_t(in.gcount()));
    }
    if (in.bad()) throw Failure{"cannot read " + input + ": " + std::strerror(errno)};
    return bytes;
}

Picture decode_input(const std::string& input) {
    const std::vector<std::uint8_t> bytes = read_input(input);
    auto starts = [&](std::string_view sig) {
        return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin(),
                                                        [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
    };
    if (starts("SIMPLE  =") || starts("XISF0100")) throw Failure{"unsupported or unreadable file format"};
    if (starts("\xFF\xD8\xFF")) return read_jpeg(bytes);
    if (starts("\x89PNG\r\n\x1A\n")) return read_png(bytes);
    if (starts(std::string_view("II\x2A\0", 4)) || starts(std::string_view("MM\0\x2A", 4))) {
        // TIFF-based camera raw (DNG, NEF, ...) goes to LibRaw first: its
        // first IFD is often only a thumbnail.
        if (raw_name(input)) {
            try {
                return read_raw(input);
            } catch (const Failure&) {
                return read_tiff(input);
            }
        }
        try {
            return read_tiff(input);
        } catch (const Failure&) {
            return read_raw(input);
        }
    }
    return read_raw(input);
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
        } else if (input.empty()) {
            input = a;
        } else {
            std::fprintf(stderr, "Error: unexpected argument %s\n", a.c_str());
            return 1;
        }
    }
    const bool query = !queries.empty();
    if (input.empty() || (query ? !output.empty() || !format.empty()
                                : output.empty() || (format != "tiff" && format != "jpeg"))) {
        std::fprintf(stderr, "Error: %s\n", usage);
        return 1;
    }
    // The output is written beside the target and renamed over it.
    std::string temp;
    try {
        for (const std::string& q : queries)
            if (q != "pixelWidth" && q != "pixelHeight") throw Failure{"unknown property " + q};
        const std::uint64_t limit = size_text.empty() ? 0 : number_arg(size_text, "size", 1'000'000);
        const int quality = quality_text.empty() ? 75 : int(number_arg(quality_text, "quality", 100));
        if (format == "tiff" && !quality_text.empty()) throw Failure{"formatOptions needs format jpeg"};
        Picture pic = decode_input(input);
        if (query) {
            std::string text = input + "\n";
            for (const std::string& q : queries)
                text += "  " + q + ": " + std::to_string(q == "pixelWidth" ? pic.width : pic.height) + "\n";
            std::fputs(text.c_str(), stdout);
            return 0;
        }
        if (format == "jpeg" || limit != 0) pic = fit_within(to_8bit(std::move(pic)), limit);
        // A colour picture that is grey throughout (such as the solver's
        // grey exports) is written as grey, which spares the JPEG the
        // colour-space round trip.
        if (format == "jpeg") pic = grey_if_neutral(std::move(pic));
        const auto slash = output.rfind('/');
        temp = (slash == std::string::npos ? std::string() : output.substr(0, slash + 1)) + ".sorvenna-convert-" +
               std::to_string(::getpid()) + ".tmp";
        if (format == "jpeg") write_jpeg(pic, quality, temp);
        else write_tiff(pic, temp);
        if (std::rename(temp.c_str(), output.c_str()) != 0)
            throw Failure{"cannot write " + output + ": " + std::strerror(errno)};
    } catch (const Failure& f) {
        if (!temp.empty()) std::remove(temp.c_str());
        std::fprintf(stderr, "Error: %s\n", f.text.c_str());
        return 1;
    } catch (const std::exception& e) {
        if (!temp.empty()) std::remove(temp.c_str());
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
