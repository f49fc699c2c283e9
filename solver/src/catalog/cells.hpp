#pragma once
// Sky cells of an index tier: declination bands split into equal right
// ascension cells, all derived from the tier's cell radius.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sorvenna::cells {

// One band of declination (radians); its cells split RA evenly from RA 0.
struct CellBand {
    double dec_lo = 0;
    double dec_hi = 0;
    std::uint32_t n_cells = 1;
    std::uint32_t first_cell = 0;  // global number of the band's first cell
};

// The band table of one tier, south to north.
struct CellBands {
    std::vector<CellBand> bands;
    double cell_rad = 0;        // clamped cell radius
    std::uint32_t total = 0;    // number of cells over all bands
};

// Builds the band table of a cell radius. Fails only when the total cell
// count does not fit in 32 bits.
std::expected<CellBands, std::string> build_bands(double cell_rad);

// Global numbers of the cells that may hold points within `radius` radians
// of `direction` (a unit vector), south to north and within a band in RA
// order from the cone's western edge (wrapping through RA 0).
std::vector<std::uint32_t> cells_in_cone(const std::vector<CellBand>& bands, const double direction[3],
                                         double radius);

// Global number of the cell holding (ra, dec) in radians; ra may be any
// angle, dec is clamped to the poles. Index writers place stars with it.
std::uint32_t cell_of(const CellBands& bands, double ra, double dec);

}  // namespace sorvenna::cells
