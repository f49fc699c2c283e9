#pragma once
// WCS header cards and the picture exports (FITS, XISF, TIFF, JPEG).
// The namespace is "exports" because "export" is a C++ keyword.
#include <cstdint>
#include <memory>
#include <utility>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picture/fits.hpp"
#include "picture/image.hpp"
#include "search/solver.hpp"

namespace sorvenna::exports {

// Header cards for the FITS and XISF outputs and the WCS copy: the fixed
// axis and frame cards, the solution's own cards in their order, the
// provenance cards, then the notice as HISTORY lines. Never fails.
std::vector<fits::FitsCard> wcs_header_cards(const solver::Solution& solution);

// The maker's texts that the header cards carry.
struct MakerTexts {
    std::string_view owner;       // VXOWNER
    std::string_view copyright;   // VXCOPYRT
    std::string_view rights;      // comment of VXCOPYRT
    std::string_view notices[4];  // joined into the HISTORY lines
};
const MakerTexts& maker_texts();

// A notice packed into HISTORY lines: split at line feeds, each line trimmed
// (empty ones skipped) and its words packed greedily into lines of at most
// 69 bytes; a single longer word stands alone on its line.
std::vector<std::string> history_lines(std::string_view notice);

// ---- full-model WCS ----

// The VXWCSFULL extension set of a solution with a distortion lookup: the
// header-only carrier (TAN-SIP repeated, with a Paper IV lookup correction
// per axis) and the two WCSDVARR float tables, whole 2880-byte blocks. The
// arrays' CRPIX and CRVAL are written so that astropy reads every sample at
// its own pixel. Empty without a lookup. Never fails.
std::vector<std::uint8_t> full_wcs_fits(const solver::Solution& solution);

// ---- FITS and XISF image exports ----

// Allocates without zero-filling on growth: the exports write every byte of
// their files themselves, and a picture-sized fill would cost another pass.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
        else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using FileBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// An 80-byte card with the logical value T right-justified in 20 columns.
std::string logical_card(std::string_view key, std::string_view comment);

// Text with & < > " ' replaced by their XML entities.
std::string xml_escape(std::string_view text);

// The FITS file of the luminance plane: the primary header (SIMPLE ... the
// version card and `cards`), big-endian floats with NaN and infinities as
// +0.0, then `full_wcs` unchanged. Fails with "extension block is not FITS
// block aligned" when `full_wcs` is not whole 2880-byte blocks.
std::expected<FileBytes, std::string> fits_image_bytes(const image::LumaImage& picture,
                                                                       std::span<const fits::FitsCard> cards,
                                                                       std::span<const std::uint8_t> full_wcs);
// The XISF file of the luminance plane: the one-line XML header with the
// cards as FITSKeyword elements and the little-endian floats at the first
// multiple of 4096 after it. Fails with "image too large for XISF export".
std::expected<FileBytes, std::string> xisf_image_bytes(const image::LumaImage& picture,
                                                                       std::span<const fits::FitsCard> cards);

// The exports: the parent folder chain is created, the file written in one
// piece (a failed write leaves no partial file). Errors read "{path}: {the
// system's text}" or the texts above.
std::expected<void, std::string> write_fits(const std::string& path, const image::LumaImage& picture,
                                            std::span<const fits::FitsCard> cards,
                                            std::span<const std::uint8_t> full_wcs);
std::expected<void, std::string> write_xisf(const std::string& path, const image::LumaImage& picture,
                                            std::span<const fits::FitsCard> cards);

// ---- TIFF and JPEG ----

// Creates the path's parent folder chain (mode 0777 less the umask); nothing
// for a bare file name. Errors read "{parent}: {the system's text}".
std::expected<void, std::string> ensure_parent_dir(const std::string& path);

// 8-bit grey of the luminance as RGB bytes (R = G = B): black at the 0.5 %
// and white at the 99.5 % point of a sample of at most about 400000 finite
// pixels, then a square root. NaN and infinite pixels are black.
std::vector<std::uint8_t> stretch_rgb8(const image::LumaImage& picture);

// The smallest uncompressed TIFF of interleaved 8-bit RGB (one strip, 152
// bytes before the pixels). Fails with "image too large for TIFF export"
// when a size does not fit its 32-bit field. `rgb` holds 3 width height bytes.
std::expected<std::vector<std::uint8_t>, std::string> tiff_rgb8_bytes(std::uint64_t width, std::uint64_t height,
                                                                      std::span<const std::uint8_t> rgb);

// The TIFF and the TIFF export of the grey stretch (whatever the extension).
std::expected<void, std::string> write_tiff(const std::string& path, const image::LumaImage& picture);

// The JPEG export of the grey stretch: through the system converter at
// quality 92 when the path ends in .jpg or .jpeg (any case), else a TIFF.
std::expected<void, std::string> write_jpeg(const std::string& path, const image::LumaImage& picture);

}  // namespace sorvenna::exports

namespace sorvenna {

// Appends one 12-byte TIFF directory entry (little-endian; a SHORT value
// sits in the first two bytes of the value field).
void write_tiff_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                      std::uint32_t value);

// tiff_rgb8_bytes written to `path` in one piece.
std::expected<void, std::string> write_tiff_rgb8(const std::string& path, std::uint64_t width, std::uint64_t height,
                                                 std::span<const std::uint8_t> rgb);

// An 8-bit RGB picture at `path`: a JPEG of quality 92 through the system
// converter when the path's extension is jpg or jpeg (any case), else the
// TIFF of write_tiff_rgb8. Converter errors read "{converter}: {system
// text}" or "{converter} jpeg write failed: {its error stream}".
std::expected<void, std::string> write_rgb8_picture(const std::string& path, std::uint64_t width,
                                                    std::uint64_t height, std::span<const std::uint8_t> rgb);

}  // namespace sorvenna
