#pragma once
// Building and checking .vxidx star-pattern indexes.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vxidx {

// One catalogue star; positions in radians at the catalogue epoch.
struct CatalogStar {
    double ra = 0, dec = 0;
    float mag = 0;
    std::uint32_t hip = 0;  // Hipparcos number, 0 when none (or not given)
};

struct BuildOptions {
    double min_fov_deg = 1.4;       // smallest field the narrowest tier serves
    double max_fov_deg = 180;       // the widest tier reaches at least this
    double fov_factor = 2;          // ratio of a tier's largest to smallest field
    unsigned stars_per_cell = 32;   // brightest stars kept per selection cell
    double deep_cell_deg = 0.5;     // cell radius of the whole-catalogue blocks
    // Depth per tier: the tiers whose smallest field lies below
    // deep_below_fov_deg read every star of the catalogue (a narrow field
    // needs the faint ones to hold a pattern); the others, the widest
    // included, read only the stars to shallow_mag (magnitudes), which fill
    // their fields already.
    double deep_below_fov_deg = 2.0;
    double shallow_mag = 10.45;
    double anchors_per_field = 24;  // anchors in one field of the tier's nominal size
    double pattern_budget = 3000000; // patterns a tier aims to stay within
    double min_anchors = 2000;      // wide tiers: anchors over the whole sky at least
    unsigned neighbours = 7;        // brightest neighbours per anchor (C(n, 4) sets)
    // Sparse tiers, whose nominal field holds few catalogue stars: fewer
    // brightest neighbours per anchor (so that every star can be an anchor),
    // plus sets of the nearest neighbours, which fit inside a frame of few stars.
    double sparse_field_stars = 150;  // mean catalogue stars per field below which a tier is sparse
    unsigned sparse_neighbours = 5;   // brightest neighbours per anchor on sparse tiers
    unsigned nearest_neighbours = 5;  // nearest neighbours per anchor on sparse tiers
    double noise_px = 1.2;          // centroid noise for the tolerance calibration
    unsigned threads = 0;           // 0: hardware concurrency
    std::uint64_t seed = 1;
    bool quiet = false;
};

// Reads "ra_deg,dec_deg,mag[,hip]" lines (gzip or plain, header line skipped).
std::expected<std::vector<CatalogStar>, std::string> read_catalog(const std::string& path);

// A seeded synthetic sky: stars spread evenly over the sphere, magnitudes
// following the usual rise of star counts towards faint stars.
std::vector<CatalogStar> synthetic_sky(std::size_t n, std::uint64_t seed, double mag_limit = 10.4);

// Builds the index of a catalogue and writes it to `out_path`.
std::expected<void, std::string> build_index(std::vector<CatalogStar> stars, const BuildOptions& opt,
                                             const std::string& out_path);

// Opens an index file with the reader and checks everything a writer
// promises: cell totals, star placement, star numbers, kd order, codes and
// block checksums. The message names the first fault.
std::expected<void, std::string> check_index(const std::string& path, bool quiet);

}  // namespace vxidx
