#pragma once
// Writing a catalogue folder in the published UCAC4 layout, for tests and
// benchmarks: zone files of 78-byte records, the zone / RA-bin index and the
// three text tables the reader needs. This code is independent of the
// solver's reader on purpose.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ucac4_build {

// One star of the folder: its J2000.0 position (what the zone record
// stores), proper motion in mas/yr (RA times cos Dec, multiples of 0.1),
// magnitude and Hipparcos number (0: none).
struct FolderStar {
    double ra_deg = 0;
    double dec_deg = 0;
    double mag = 0;
    std::uint32_t hip = 0;
    double pmra = 0;
    double pmdec = 0;
    bool hpm_road = false;    // zone fields 32767, motion in u4hpm.dat
    bool supplement = false;  // also listed in hipsupl.dat (as HIP hip, or hip 0)
    // The catalogue position the star reaches at the tool's epoch (its
    // J2000.0 position when it does not move).
    double table_ra_deg = 0;
    double table_dec_deg = 0;
};

// What the writer did, for the table and the provenance note.
struct WrittenStar {
    std::uint32_t zone = 0;
    std::uint64_t number = 0;  // running number in the zone file, 1-based
    std::uint32_t rnm = 0;
};

// Writes root/u4b/z001 .. z900 and root/u4i/{u4index.asc, u4hpm.dat,
// u4supl.dat, hipsupl.dat}. Stars are sorted by zone, RA bin and RA of
// their stored position; rnm is the star's position in `stars` + 1. Returns,
// per input star, where it went.
std::expected<std::vector<WrittenStar>, std::string> write_folder(const std::string& root,
                                                                  const std::vector<FolderStar>& stars);

// The position at J2000.0 from which a star with this motion reaches (ra,
// dec) after `years`, under the reader's rule (RA step divided by the cosine
// of the starting Dec).
void back_propagate(double& ra_deg, double& dec_deg, double pmra, double pmdec, double years);

// One star of the bundled catalogue (ra_deg,dec_deg,mag,hip lines).
struct SourceStar {
    double ra_deg = 0, dec_deg = 0, mag = 0;
    std::uint32_t hip = 0;
};
std::expected<std::vector<SourceStar>, std::string> read_catalog(const std::string& path);

struct Region {
    double ra_deg = 0, dec_deg = 0, radius_deg = 0;
};

struct MakeOptions {
    double pm_share = 0;          // share of stars given a synthetic proper motion
    double pm_epoch = 2016.0;     // at which those stars reach their catalogue position
    double hip_mag_limit = 9.3;   // Hipparcos stars to this magnitude go to the supplement
    std::size_t tycho_every = 40; // every n-th hip-0 star brighter than 9 goes to the supplement too
    std::uint64_t seed = 1;
    std::vector<Region> regions;  // empty: the whole sky
};

// The folder stars of a catalogue: regions applied, a Hipparcos number kept
// on the brightest entry of each number (a second entry within 1.1 arcsec
// is dropped), synthetic motions placed and the positions moved back.
std::vector<FolderStar> make_stars(const std::vector<SourceStar>& source, const MakeOptions& options);

// The label the identity stage should give each star of the folder.
std::string expected_label(const FolderStar& s, const WrittenStar& w);

}  // namespace ucac4_build
