/*
 * Writes a rendered frame to disk as FITS floats or 16-bit grayscale PNG, and pairs it with a CSV
 * of grid points for a numbered frame. Both image writers check the dimensions against the pixel
 * span, stream row by row through a TempFile and call its commit as the last step. An earlier
 * return drops the TempFile uncommitted, so a failed write does not reach the rename. The writers
 * hand error text back to the caller, while write_grid_frame prints it and returns nothing.
 */
#include "frame_io.hpp"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/platform.hpp"

namespace synth {

namespace {

// FITS files are made of 2880-byte blocks, so header and data are each padded to a multiple of
// this.
constexpr std::size_t kBlock = 2880;

// A frame being written: a stdio stream on the solver's output file, which
// is renamed onto the target only when whole (links written through).
class TempFile {
public:
    // Failure shows only as a null get(), which callers must test before writing or committing.
    // The descriptor is duplicated because fclose closes the one it owns, and out_ still needs its
    // own for the commit.
    explicit TempFile(const std::string& target) : target_(target) {
        auto made = sorvenna::platform::OutputFile::create(target);
        if (!made) return;
        out_.emplace(std::move(*made));
        const int fd = ::dup(out_->fd());
        if (fd >= 0) file_ = fdopen(fd, "wb");
    }
    // Still open here means commit was not reached; only the stream is closed and nothing is
    // renamed.
    ~TempFile() {
        if (file_) std::fclose(file_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::FILE* get() const { return file_; }
    std::expected<void, std::string> commit() {
        // Flushing first brings out errors from data still in the buffer, such as a full disk,
        // before the rename can happen.
        const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
        const bool closed = std::fclose(file_) == 0;
        // fclose releases the stream even when it fails, so the destructor must not close it
        // again.
        file_ = nullptr;
        if (!flushed || !closed) return std::unexpected("cannot write " + target_);
        return out_->commit();
    }

private:
    std::string target_;
    std::optional<sorvenna::platform::OutputFile> out_;
    std::FILE* file_ = nullptr;
};

// Lays out one 80-character header card: key cut or padded to 8, "= ", then the value
// right-aligned to column 30. A longer value runs on to the right and is cut at column 80.
std::string card_text(const std::string& key, const std::string& value) {
    std::string c = fmt::format("{:<8}= {:>20}", key.substr(0, 8), value);
    c.resize(80, ' ');
    return c;
}

// Dividing instead of multiplying keeps a huge width * height from wrapping round. Spare pixels
// are accepted: with 10 pixels and height 3, width 3 passes and width 4 fails.
bool sizes_ok(std::span<const float> pixels, std::size_t width, std::size_t height) {
    return width > 0 && height > 0 && width <= pixels.size() / height;
}

}  // namespace

// Doubles embedded quotes and pads to at least 8 characters between the outer ones, so M31 becomes
// 'M31     '. The loop's limit of 9 counts the opening quote.
std::string fits_string(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        q += c;
        if (c == '\'') q += '\'';
    }
    while (q.size() < 9) q += ' ';
    return q + "'";
}

std::expected<void, std::string> write_fits(const std::string& path, std::span<const float> pixels,
                                            std::size_t width, std::size_t height,
                                            std::span<const Card> cards) {
    if (!sizes_ok(pixels, width, height)) return std::unexpected("frame size does not match its pixels");
    std::string header;
    header += card_text("SIMPLE", "T");
    header += card_text("BITPIX", "-32");
    header += card_text("NAXIS", "2");
    header += card_text("NAXIS1", std::to_string(width));
    header += card_text("NAXIS2", std::to_string(height));
    for (const Card& c : cards) header += card_text(c.key, c.value);
    std::string end = "END";
    end.resize(80, ' ');
    header += end;
    // Rounds up to whole blocks with spaces: 36 cards, END included, stay at 2880 bytes, and a
    // 37th makes it 5760.
    header.resize((header.size() + kBlock - 1) / kBlock * kBlock, ' ');

    TempFile out(path);
    if (!out.get()) return std::unexpected("cannot create a file next to " + path);
    bool ok = std::fwrite(header.data(), 1, header.size(), out.get()) == header.size();
    std::vector<std::uint32_t> row(width);
    for (std::size_t y = 0; y < height && ok; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::uint32_t bits;
            std::memcpy(&bits, &pixels[y * width + x], sizeof bits);
            row[x] = std::byteswap(bits);  // FITS is big-endian
        }
        ok = std::fwrite(row.data(), sizeof(std::uint32_t), width, out.get()) == width;
    }
    const std::size_t data_bytes = width * height * 4;
    // The outer remainder turns a full block of padding into none when the data already fits. A
    // 2048 x 1536 frame leaves 192 bytes in its last block and gets 2688 zeros.
    const std::size_t pad = (kBlock - data_bytes % kBlock) % kBlock;
    const std::vector<char> zeros(pad, 0);
    if (ok && pad) ok = std::fwrite(zeros.data(), 1, pad, out.get()) == pad;
    if (!ok) return std::unexpected("cannot write " + path);
    return out.commit();
}

std::expected<void, std::string> write_png16(const std::string& path, std::span<const float> pixels,
                                             std::size_t width, std::size_t height, double white) {
    if (!sizes_ok(pixels, width, height)) return std::unexpected("frame size does not match its pixels");
    // Written as a negated comparison so that NaN is refused along with zero and negatives.
    if (!(white > 0) || !std::isfinite(white)) return std::unexpected("bad white level");
    TempFile out(path);
    if (!out.get()) return std::unexpected("cannot create a file next to " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::unexpected("libpng: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected("libpng: out of memory");
    }
    // Allocated ahead of setjmp, so a jump back from libpng skips no destructor and the buffer is
    // freed on return.
    std::vector<std::uint8_t> row(width * 2);
    // libpng reports errors from the calls below by jumping back here with a nonzero result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected("cannot write " + path);
    }
    png_init_io(png, out.get());
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 16, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const double v = double(pixels[y * width + x]) / white * 65535.0;
            // NaN would pass through min and max unchanged and has no defined rounding, so it
            // becomes black. Infinities clamp to the ends. With white 1000, a pixel of 250 gives
            // 16383.75 and is stored as 16384.
            const double c = std::isnan(v) ? 0.0 : std::min(std::max(v, 0.0), 65535.0);
            const auto u = std::uint16_t(std::lround(c));
            row[2 * x] = std::uint8_t(u >> 8);  // PNG is big-endian
            row[2 * x + 1] = std::uint8_t(u & 0xff);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.commit();
}

std::string json_string(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

bool write_text(const std::string& path, const std::string& text) {
    return sorvenna::platform::replace_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})
        .has_value();
}

// Returns file names relative to out_dir. Any format other than "fits" selects the PNG encoder but
// still becomes the extension; saturation matters only there, as the white level. If the grid
// fails to write, the image already committed stays.
std::optional<GridFrameFiles> write_grid_frame(const std::string& out_dir, std::size_t n, const std::string& format,
                                               const sorvenna::testing::Frame& frame, double saturation) {
    // Three digits is a minimum: 7 gives frame-007, 1000 gives frame-1000.
    const std::string stem = fmt::format("frame-{:03d}", n);
    GridFrameFiles out{stem + "." + format, stem + ".grid.csv", 0};
    const std::string path = (std::filesystem::path(out_dir) / out.file).string();
    const auto written = format == "fits" ? write_fits(path, frame.pixels, frame.width, frame.height, {})
                                          : write_png16(path, frame.pixels, frame.width, frame.height, saturation);
    if (!written) {
        fmt::print(stderr, "synth-frame: {}\n", written.error());
        return std::nullopt;
    }
    std::string grid = "x,y,ra_deg,dec_deg\n";
    for (const auto& g : frame.grid) grid += fmt::format("{:.3f},{:.3f},{:.8f},{:.8f}\n", g.x, g.y, g.ra_deg, g.dec_deg);
    if (!write_text((std::filesystem::path(out_dir) / out.grid_file).string(), grid)) {
        fmt::print(stderr, "synth-frame: cannot write {}\n", out.grid_file);
        return std::nullopt;
    }
    for (const auto& st : frame.stars) out.stars_inside += st.inside ? 1 : 0;
    return out;
}

}  // namespace synth
