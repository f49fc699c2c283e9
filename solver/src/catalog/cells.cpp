/*
 * Divides the sky into numbered cells and finds the cells for a point or a cone. build_bands lays
 * out equal declination bands and numbers their cells consecutively from the south; cell_of and
 * cells_in_cone both derive numbers from that table. The two must keep the same rule, first_cell
 * plus the RA divided by the cell width and rounded down, or a search would miss stars that were
 * placed with cell_of.
 */
#include "catalog/cells.hpp"

#include <cmath>
#include <numbers>

#include "common/numeric.hpp"

namespace sorvenna::cells {

namespace {
constexpr double kPi = std::numbers::pi;

std::uint32_t round_cells(double v) {
    // Nearest integer, halves away from zero, saturated to u32.
    std::uint32_t n = numeric::saturating_cast<std::uint32_t>(std::round(v));
    return n < 1 ? 1 : n;
}
}  // namespace

std::expected<CellBands, std::string> build_bands(double cell_rad) {
    CellBands out;
    const double r = numeric::clamp(cell_rad, 1e-5, kPi);
    // Rounding up keeps the band height at or below r: for r = 0.1, pi / r is 31.4, giving 32
    // bands of about 0.098.
    std::uint32_t nb = numeric::saturating_cast<std::uint32_t>(std::ceil(kPi / r));
    if (nb == 0) nb = 1;
    const double h = kPi / nb;
    out.bands.reserve(nb);
    std::uint64_t running = 0;
    for (std::uint32_t i = 0; i < nb; ++i) {
        CellBand b;
        b.dec_lo = i * h - kPi / 2;
        b.dec_hi = b.dec_lo + h;
        const double c = (b.dec_lo + b.dec_hi) / 2;
        // The count follows the circle's length at mid-band, so cells stay about r wide. With r =
        // 0.1 a band beside the equator gets 63 cells and one at a pole 3.
        b.n_cells = round_cells(std::cos(c) * 2 * kPi / r);
        // Checked on the 64-bit sum before the narrowing casts below.
        if (running + b.n_cells > 0xFFFFFFFFull)
            return std::unexpected(std::string("sky cell count overflows u32; cell_rad too small"));
        b.first_cell = static_cast<std::uint32_t>(running);
        running += b.n_cells;
        out.bands.push_back(b);
    }
    out.cell_rad = r;
    out.total = static_cast<std::uint32_t>(running);
    return out;
}

std::vector<std::uint32_t> cells_in_cone(const std::vector<CellBand>& bands, const double direction[3],
                                         double radius) {
    const double x = direction[0], y = direction[1], z = direction[2];
    double ra0 = std::atan2(y, x);
    if (ra0 < 0) ra0 += 2 * kPi;
    const double s = x * x + y * y + z * z;
    // The division by the length allows for a direction that isn't exactly of unit length; a zero
    // vector is taken as declination 0.
    const double dec0 = s > 0 ? std::asin(numeric::clamp(z / std::sqrt(s), -1.0, 1.0)) : 0.0;
    const double r = std::min(radius, kPi);
    const double lo = dec0 - r, hi = dec0 + r;

    double w;
    // A cone that reaches a pole touches every RA. Otherwise its half-width in RA grows with
    // declination: radius 10 degrees at declination 60 gives asin(0.1736 / 0.5), about 20.3
    // degrees. The small margin keeps rounding from losing a cell at the edge.
    if (hi >= kPi / 2 - 1e-12 || lo <= -(kPi / 2 - 1e-12) || std::sin(r) >= std::cos(dec0))
        w = kPi;
    else
        w = std::asin(std::sin(r) / std::cos(dec0)) + 1e-9;

    std::vector<std::uint32_t> out;
    for (const CellBand& b : bands) {
        if (lo > b.dec_hi || b.dec_lo > hi) continue;
        const std::uint32_t n = b.n_cells;
        if (w >= kPi - 1e-9 || n < 3) {
            for (std::uint32_t k = 0; k < n; ++k) out.push_back(b.first_cell + k);
            continue;
        }
        const double q = 2 * kPi / n;
        const std::int64_t j0 = numeric::saturating_cast<std::int64_t>(std::floor((ra0 - w) / q));
        const std::int64_t j1 = numeric::saturating_cast<std::int64_t>(std::floor((ra0 + w) / q));
        // j1 - j0 + 1 < n, computed without overflow for saturated ends.
        if (j1 >= j0 && static_cast<std::uint64_t>(j1 - j0) < static_cast<std::uint64_t>(n) - 1) {
            for (std::int64_t j = j0; j <= j1; ++j) {
                std::int64_t m = j % static_cast<std::int64_t>(n);
                // The remainder keeps the sign of j, so cell -1, just west of RA 0, becomes n - 1.
                if (m < 0) m += n;
                out.push_back(b.first_cell + static_cast<std::uint32_t>(m));
            }
        } else if (j1 < j0) {
            // An empty range contributes nothing.
        } else {
            // The range spans the whole ring or more; wrapping it could list a cell twice.
            for (std::uint32_t k = 0; k < n; ++k) out.push_back(b.first_cell + k);
        }
    }
    return out;
}

std::uint32_t cell_of(const CellBands& cb, double ra, double dec) {
    const std::size_t nb = cb.bands.size();
    const double h = kPi / static_cast<double>(nb);
    // The division only gives a first guess at the band. The table must hold at least one band,
    // which build_bands ensures.
    std::size_t bi = static_cast<std::size_t>(
        numeric::clamp(std::floor((dec + kPi / 2) / h), 0.0, static_cast<double>(nb - 1)));
    // Keep the band whose [dec_lo, dec_hi] really holds dec despite rounding.
    while (bi > 0 && dec < cb.bands[bi].dec_lo) --bi;
    while (bi + 1 < nb && dec > cb.bands[bi].dec_hi) ++bi;
    const CellBand& b = cb.bands[bi];
    double a = std::fmod(ra, 2 * kPi);
    if (a < 0) a += 2 * kPi;
    const double q = 2 * kPi / b.n_cells;
    // A tiny negative RA plus 2 pi can round to exactly 2 pi, which would give cell n; the clamp
    // keeps it in the last one.
    std::uint32_t k = static_cast<std::uint32_t>(numeric::clamp(std::floor(a / q), 0.0, double(b.n_cells - 1)));
    return b.first_cell + k;
}

}  // namespace sorvenna::cells
