// The full-model WCS extension set: a header-only carrier that repeats the
// TAN-SIP and names a Paper IV lookup correction per axis, and the two
// WCSDVARR tables.
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "output/export.hpp"

namespace sorvenna::exports {

namespace {

constexpr std::size_t kBlock = 2880;

// Writes cards straight to the end of the shared output. It holds a reference, so the vector must
// outlive it, and end_header can be called on the same vector once the last card is in.
struct Header {
    std::vector<std::uint8_t>& out;
    void card(std::string_view key, std::string_view value, std::string_view comment = {}) {
        const std::string c = fits::card(key, value, comment);
        out.insert(out.end(), c.begin(), c.end());
    }
    void integer(std::string_view key, std::int64_t v, std::string_view comment = {}) {
        card(key, fmt::format("{:>20}", v), comment);
    }
    void comment(std::string_view text) { card("COMMENT", text); }
};

// END: the three letters and 77 blanks, then blanks to the block.
void end_header(std::vector<std::uint8_t>& out) {
    static const std::string kEnd = std::string("END") + std::string(77, ' ');
    out.insert(out.end(), kEnd.begin(), kEnd.end());
    // Rounds the length of the whole output, not of this header alone. That works because each HDU
    // here starts on a block boundary, which this padding and the one after the samples in array
    // keep up.
    out.resize((out.size() + kBlock - 1) / kBlock * kBlock, ' ');
}

std::string real(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// Extension 1 of the set. It has NAXIS = 0 and so no data; the corrections it names are found
// through the EXTVER numbers that array writes.
void carrier(std::vector<std::uint8_t>& out, const solver::Solution& s, const solver::DistortionLookup& lut) {
    Header h{out};
    h.card("XTENSION", "'IMAGE   '", "Image extension");
    h.integer("BITPIX", 8, "No data in this HDU");
    h.integer("NAXIS", 0, "Header-only WCS carrier");
    h.integer("PCOUNT", 0);
    h.integer("GCOUNT", 1);
    h.card("EXTNAME", "'VXWCSFULL'", "Faithful Sorvenna model");
    h.integer("EXTVER", 1);
    h.integer("VXNAXIS1", std::int64_t(s.width), "Image width this WCS describes [px]");
    h.integer("VXNAXIS2", std::int64_t(s.height), "Image height this WCS describes [px]");
    h.integer("WCSAXES", 2, "Number of WCS axes");
    h.card("RADESYS", "'ICRS    '", "Reference frame");
    // The solution's own cards are repeated so that this header is complete by itself; their
    // HISTORY and COMMENT lines are left out.
    for (const fits::FitsCard& c : s.cards)
        if (c.key != "HISTORY" && c.key != "COMMENT") h.card(c.key, c.value, c.comment);
    for (int axis = 1; axis <= 2; ++axis) {
        const std::string n = std::to_string(axis);
        // The DP cards share one key and differ in the field name inside the quoted value, as
        // Paper IV records do, so they must not be merged as duplicates. EXTVER links image axis 1
        // to table 1 and axis 2 to table 2; the AXIS entries say that table axis 1 runs along
        // image X and table axis 2 along Y.
        h.card("CPDIS" + n, "'LOOKUP  '", "Prior distortion: Paper IV lookup table");
        h.card("DP" + n, fmt::format("'EXTVER: {}'", axis), "WCSDVARR extension version");
        h.card("DP" + n, "'NAXES: 2'");
        h.card("DP" + n, "'AXIS.1: 1'");
        h.card("DP" + n, "'AXIS.2: 2'");
        h.card("CPERR" + n, real(lut.cperr[std::size_t(axis - 1)], 6), "Max prior distortion [px]");
    }
    h.card("VXLUTRMS", real(lut.rms_px, 6), "SIP-only residual on lookup grid, RMS [px]");
    h.card("VXLUTMAX", real(lut.max_px, 6), "SIP-only residual on lookup grid, max [px]");
    h.card("VXLUTTIE", lut.advanced ? "'ADVANCED'" : "'FAST    '", "Lookup sampling tier");
    h.comment("VXWCSFULL repeats the primary TAN-SIP and adds the residual as a");
    h.comment("Paper IV prior-distortion lookup (CPDIS1/2 -> WCSDVARR 1 and 2).");
    h.comment("Read with astropy: WCS(hdul['VXWCSFULL'].header, hdul).");
    h.comment("The primary HDU remains a plain, self-consistent RA---TAN-SIP.");
    end_header(out);
}

// Writes one table as a complete image extension. The axis picks both the EXTVER and the samples,
// dx for 1 and dy for 2, so it has to match the number given in the carrier's DP card.
void array(std::vector<std::uint8_t>& out, const solver::DistortionLookup& lut, int axis) {
    Header h{out};
    h.card("XTENSION", "'IMAGE   '", "Image extension");
    h.integer("BITPIX", -32, "32-bit floating point");
    h.integer("NAXIS", 2);
    h.integer("NAXIS1", std::int64_t(lut.nx), "Samples along image X");
    h.integer("NAXIS2", std::int64_t(lut.ny), "Samples along image Y");
    h.integer("PCOUNT", 0);
    h.integer("GCOUNT", 1);
    h.card("EXTNAME", "'WCSDVARR'", "Paper IV distortion array");
    h.integer("EXTVER", axis, "Image axis corrected");
    for (std::size_t k = 0; k < 2; ++k) {
        // The lookup's relation is image pixel (1-based) = ref_pixel +
        // (sample - ref_sample) x step. astropy maps a 0-based pixel p to
        // the 0-based sample (p - CRVAL) / CDELT + CRPIX, so CRVAL is the
        // 0-based pixel of the sample whose 0-based index is ref_sample.
        const std::string n = std::to_string(k + 1);
        // With ref_sample 1, ref_pixel 1 and step 32 the cards become CRPIX 1 and CRVAL 1 - 1 + 32
        // = 32. The 0-based pixel 0 then maps to (0 - 32) / 32 + 1 = 0, the first sample, and
        // pixel 32 maps to sample 1.
        h.card("CRPIX" + n, real(lut.ref_sample[k], 6), "Reference sample (1-based)");
        h.card("CRVAL" + n, real(lut.ref_pixel[k] - 1 + lut.step[k], 6), "Image pixel at reference sample");
        h.card("CDELT" + n, real(lut.step[k], 9), "Image pixels per sample");
    }
    h.card("BUNIT", "'pixel   '", "Correction added to the SIP result");
    h.comment("Includes a guard ring one step outside the image on every side.");
    end_header(out);
    const std::vector<float>& t = axis == 1 ? lut.dx : lut.dy;
    const std::size_t n = std::size_t(lut.nx * lut.ny);
    const std::size_t at = out.size();
    // The new bytes start as zero, which serves both as FITS data padding and as the value of
    // samples that a table shorter than nx x ny does not supply.
    out.resize(at + (4 * n + kBlock - 1) / kBlock * kBlock, 0);
    // The second bound stops at the end of a short table; entries beyond nx x ny are ignored, so
    // the data always matches NAXIS1 and NAXIS2.
    for (std::size_t i = 0; i < n && i < t.size(); ++i) {
        std::uint32_t be = std::bit_cast<std::uint32_t>(t[i]);
        // FITS stores floats big-endian; the swap acts on the integer bits, so no float with a
        // scrambled pattern is ever formed.
        if constexpr (std::endian::native == std::endian::little) be = std::byteswap(be);
        std::memcpy(out.data() + at + 4 * i, &be, 4);
    }
}

}  // namespace

std::vector<std::uint8_t> full_wcs_fits(const solver::Solution& s) {
    if (!s.lookup) return {};
    const solver::DistortionLookup& lut = *s.lookup;
    std::vector<std::uint8_t> out;
    // Only a capacity estimate with one header block per HDU. A carrier of more than 36 cards
    // takes more and lets the vector grow.
    out.reserve(3 * kBlock + 2 * ((4 * lut.nx * lut.ny + kBlock - 1) / kBlock * kBlock));
    carrier(out, s, lut);
    array(out, lut, 1);
    array(out, lut, 2);
    return out;
}

}  // namespace sorvenna::exports
