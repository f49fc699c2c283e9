#pragma once
// The UCAC4 catalogue folder, its reader and the identity stage that names
// the index stars of a solved field.
//
// A catalogue folder R holds the 900 declination zone files "u4b/z001" ..
// "u4b/z900" (78-byte little-endian records, ordered by RA bin), the zone /
// RA-bin index "u4i/u4index.asc" and three text tables: "u4i/u4hpm.dat"
// (high proper motions), "u4i/u4supl.dat" (links from star numbers to
// Hipparcos numbers) and "u4i/hipsupl.dat" (the bright Hipparcos supplement).
// Zone z (1 .. 900) covers Dec -90 + 0.2 (z - 1) .. -90 + 0.2 z degrees; bin b
// (1 .. 1440) covers RA 0.25 (b - 1) .. 0.25 b degrees.
//
// Typical use (one run of the identity stage):
//   std::optional<Ucac4Catalog> cat;
//   if (auto root = ucac4::find_root(args.ucac4))
//       if (auto c = Ucac4Catalog::open(*root)) cat.emplace(std::move(*c));
//   auto rows = ucac4::ucac4_identities(index, solution, w, h, options, cat ? &*cat : nullptr);
//   // drop cat here: its caches live no longer than the stage.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "catalog/index_format.hpp"
#include "search/solver.hpp"

namespace sorvenna::ucac4 {

inline constexpr std::uint32_t kZones = 900;
inline constexpr std::uint32_t kBinsPerZone = 1440;
inline constexpr std::uint64_t kIndexRows = std::uint64_t{kZones} * kBinsPerZone;  // 1,296,000
inline constexpr std::uint64_t kRecordSize = 78;
inline constexpr std::size_t kMaxOpenZones = 128;
inline constexpr std::size_t kMaxCachedBins = 4096;
inline constexpr std::size_t kBrightCells = 180 * 360;
// Supplement stars at this magnitude or fainter are not kept.
inline constexpr double kBrightLimit = 9.0;

// Reads a text table line by line through a 1 MiB buffer. A line ends at
// "\n"; a "\r" in front of it is dropped; a last line without "\n" counts.
// Every line must be valid UTF-8.
class LineReader {
public:
    // Opens `path`; the error is "{path}: {system error}".
    static std::expected<LineReader, std::string> open(const std::string& path);
    LineReader(LineReader&& o) noexcept;
    LineReader& operator=(LineReader&& o) noexcept;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

    // The next line (valid until the next call), nothing at the end of the
    // file, or "{path}:{line}: {system error}" when the file cannot be read
    // or the line is not UTF-8; a file that goes on past 256 MB ends in
    // "{path}: more than the 256 MB read from a catalogue table".
    std::expected<std::optional<std::string_view>, std::string> next();
    // 1-based number of the line last returned.
    std::uint64_t line_number() const { return line_; }
    const std::string& path() const { return path_; }

private:
    LineReader(int fd, std::string path);
    bool fill();
    int fd_ = -1;
    std::string path_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::string carry_;  // a line that crosses the buffer's end
    bool eof_ = false;
    bool ascii_ = false;  // the buffer holds no byte above 0x7f
    int error_ = 0;
    std::uint64_t line_ = 0;
    std::uint64_t read_ = 0;  // bytes read so far
};

// The whitespace-separated fields of a line, empty pieces skipped.
std::vector<std::string_view> fields(std::string_view line);

// One decoded zone record: ra and spd in mas at J2000.0 (Dec = spd / 3.6e6 -
// 90 degrees), proper motions in 0.1 mas/yr (32767: look the star up in
// u4hpm.dat), the unique star number.
struct ZoneStar {
    std::int32_t ra = 0;
    std::int32_t spd = 0;
    std::int16_t pmrac = 0;
    std::int16_t pmdc = 0;
    std::uint32_t rnm = 0;
};

// Decodes one 78-byte little-endian record.
ZoneStar decode_record(const std::uint8_t* record);

// Proper motion in mas/yr, RA times cos Dec.
struct ProperMotion {
    double ra = 0;
    double dec = 0;
};

// A position in radians.
struct Position {
    double ra = 0;
    double dec = 0;
};

// A kept supplement star: J2000.0 position in radians, proper motion in
// mas/yr (RA times cos Dec), Hipparcos number (0 when the file gives none).
struct BrightStar {
    double ra = 0;
    double dec = 0;
    double pmra = 0;
    double pmdec = 0;
    std::uint32_t hip = 0;
};

// One row of the zone index: records of the zone before the bin, records in
// the bin.
struct BinEntry {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

// "u4index.asc": exactly kIndexRows rows, row k for zone k / 1440 + 1 and bin
// k % 1440 + 1, each start the sum of the counts before it in its zone; at
// least 4 fields a row. The error names the file and line at fault.
std::expected<std::vector<BinEntry>, std::string> read_zone_index(const std::string& path);

using HpmTable = std::unordered_map<std::uint32_t, ProperMotion>;
using SupplementLinks = std::unordered_map<std::uint32_t, std::uint32_t>;

// "u4hpm.dat": rnm -> proper motion (fields 4 and 5 divided by 10). Errors
// carry the path and line number; an empty file is an error.
std::expected<HpmTable, std::string> read_hpm(const std::string& path);
// "u4supl.dat": rnm -> Hipparcos number (fields 1 and 3). An empty file is an
// error.
std::expected<SupplementLinks, std::string> read_supl_links(const std::string& path);
// "hipsupl.dat": the supplement stars brighter than 9.0, moved from epoch
// 1991.25 to 2000.0, in file order. Every line's rnm must be linked to the
// same Hipparcos number in `links`. An empty file is an error; a file whose
// stars are all too faint gives an empty list.
std::expected<std::vector<BrightStar>, std::string> read_hip_supplement(const std::string& path,
                                                                        const SupplementLinks& links);

// The 1-degree grid of the supplement: kBrightCells lists (band * 360 + cell,
// band = floor(Dec + 90), cell = floor(RA), degrees, clamped) of indices into
// `bright`, in list order.
std::vector<std::vector<std::uint32_t>> bright_grid(std::span<const BrightStar> bright);

// A position (radians) moved by a proper motion (mas/yr, RA times cos Dec)
// over `years`. Unchanged when years is 0 or both motions are 0. The RA step
// is divided by the cosine of the starting Dec (skipped where |cos Dec| <=
// 1e-6); RA is reduced into [0, 2 pi), Dec clamped to +-pi/2.
Position propagate(double ra, double dec, double pmra, double pmdec, double years);

// root/"u4b"/"z{:03}".
std::string zone_file_path(const std::string& root, std::uint32_t zone);

// The folder a candidate stands for: the candidate itself when it holds
// "u4b" and "u4i"; else its only such subfolder; else (none, or two or more)
// the candidate.
std::string resolve_candidate(const std::string& path);
// path/"u4b" and path/"u4i" are both directories.
bool is_root(const std::string& path);
// The six files the reader needs exist as regular files (z001, z900, the
// index and the three tables).
bool is_complete(const std::string& root);
// The candidate folders, in search order: the explicit --ucac4 value, then
// $HOME/Documents/UCAC4, the per-user state folder's "catalogs/ucac4-source",
// $HOME/Documents/Ondrelle-catalogs/ucac4-source, then
// "Z5-EZU/Ondrelle-catalogs/sources/ucac4-full" under each mount root.
std::vector<std::string> root_candidates(const std::optional<std::string>& explicit_path);
// The first candidate that resolves to a complete catalogue, or nothing.
// Prints nothing.
std::optional<std::string> find_root(const std::optional<std::string>& explicit_path);

// The outcome of resolving one star.
struct Designation {
    std::uint16_t zone = 0;
    std::uint32_t number = 0;  // running number within the zone file, 1-based
};
struct Supplement {
    std::uint32_t hip = 0;  // 0: a supplement star without Hipparcos number
};
struct Unavailable {};
struct NotUnique {};
using Ucac4Match = std::variant<Designation, Supplement, Unavailable, NotUnique>;

// "UCAC4 007-000044", "HIP 32349", "UCAC4 supplement star",
// "unavailable (UCAC4 catalog not found)", "unavailable (no unique UCAC4 match)".
std::string label(const Ucac4Match& match);

using BinStars = std::shared_ptr<const std::vector<ZoneStar>>;

// An opened catalogue. Move-only; it holds open zone files, decoded bins and
// the outcomes of resolved stars, all dropped with it.
class Ucac4Catalog {
public:
    // Opens the catalogue under root: the completeness check, the zone index
    // (exactly kIndexRows rows in zone/bin order, each start the sum of the
    // counts before it in its zone), then the three tables. The error names
    // the file and line at fault; nothing of a partly read catalogue remains.
    // Prints nothing (the caller reports the outcome).
    static std::expected<Ucac4Catalog, std::string> open(const std::string& root);

    Ucac4Catalog(Ucac4Catalog&&) noexcept;
    Ucac4Catalog& operator=(Ucac4Catalog&&) noexcept;
    ~Ucac4Catalog();

    const std::string& root() const { return root_; }

    // First and last zone (1 .. 900) that the band dec +- radius touches
    // (degrees).
    static std::pair<std::uint32_t, std::uint32_t> zone_range(double dec_deg, double radius_deg);
    // Sorted, duplicate-free 0-based RA bins (0 .. 1439) covering the circle
    // (ra, dec in degrees, radius in radians); all bins where the circle
    // reaches a pole.
    static std::vector<std::uint32_t> ra_bins(double ra_deg, double dec_deg, double radius_rad);
    // Sorted, duplicate-free indices into bright() of the grid cells covering
    // the circle.
    std::vector<std::uint32_t> bright_candidates(double ra_deg, double dec_deg, double radius_rad) const;

    // The records of zone (1 .. 900), 0-based bin (0 .. 1439), in file
    // order; shared with the bin cache. Errors (not cached; the next call
    // tries again): "{zone file}: {system error}" when it cannot be opened,
    // "{zone file}: seek RA bin {b+1}: …", "{zone file}: RA-bin byte count
    // overflow", "{zone file}: read RA bin {b+1}: …" (also when the index
    // names records past the end of the file; nothing is allocated then).
    std::expected<BinStars, std::string> bin_stars(std::uint32_t zone, std::uint32_t bin);

    // Start and count of a bin as the index gives them.
    std::pair<std::uint64_t, std::uint64_t> bin_entry(std::uint32_t zone, std::uint32_t bin) const {
        const auto& e = bins_[std::size_t(zone - 1) * kBinsPerZone + bin];
        return {e.start, e.count};
    }

    // Proper motion of a zone star in mas/yr (the 32767 road through
    // u4hpm.dat; none there: no motion).
    ProperMotion proper_motion(const ZoneStar& s) const;

    // Resolves one star (RA, Dec in degrees, display magnitude, observation
    // epoch as a Julian year, search radius in radians): the bright
    // supplement first for stars of magnitude 9.0 or brighter, then the zone
    // files. A match lies within 1 arcsec after proper motion from J2000.0 to
    // the epoch. The error is a bin_stars error.
    std::expected<Ucac4Match, std::string> identify(double ra_deg, double dec_deg, float magnitude, double epoch,
                                                    double radius_rad);

    const std::vector<BrightStar>& bright() const { return bright_; }
    const HpmTable& hpm() const { return hpm_; }
    std::size_t open_zone_count() const { return open_zones_.size(); }
    std::size_t cached_bin_count() const { return bin_cache_.size(); }

private:
    Ucac4Catalog() = default;
    struct ZoneFile {
        int fd = -1;
        std::uint64_t size = 0;
    };
    struct MemoKey {
        std::uint64_t ra, dec, epoch;
        bool bright;
        bool operator==(const MemoKey&) const = default;
    };
    struct MemoHash {
        std::size_t operator()(const MemoKey& k) const;
    };
    void close_zones();
    std::expected<ZoneFile, std::string> zone_file(std::uint32_t zone);

    std::string root_;
    std::vector<BinEntry> bins_;
    HpmTable hpm_;
    std::vector<BrightStar> bright_;
    std::vector<std::vector<std::uint32_t>> grid_;
    std::unordered_map<std::uint32_t, ZoneFile> open_zones_;
    std::unordered_map<std::uint32_t, BinStars> bin_cache_;
    std::unordered_map<MemoKey, Ucac4Match, MemoHash> memo_;
};

// One named star of the solved field.
struct CatalogIdentity {
    std::string label;
    double ra_deg = 0;
    double dec_deg = 0;
    std::uint64_t star = 0;   // 1-based number in the tier's star block
    float magnitude = 0;
};

// How the identity stage selects and searches (passed by name on purpose).
struct IdentityOptions {
    bool magnitude_filter = false;  // --stars-catalog-out given and --html not given
    double epoch = 0;               // --epoch, 0 when absent
    double margin = 1.0;            // pixels around the frame
    double magnitude_limit = 11.5;  // --stars-catalog-mag
};

// At most this many stars are resolved per run, the brightest.
inline constexpr std::size_t kResolveCap = 5000;

// The in-frame filter switch QY_PERF_SOLVE_V2: on when unset or not UTF-8;
// off exactly when its value, blanks trimmed, is "0", "off" or "false"
// (compared as written).
bool in_frame_filter_on();

// The observation epoch (Julian year): the --epoch value when positive, else
// the tier's catalogue epoch when positive, else 2000.0.
double observation_epoch(double epoch, double catalog_epoch);
// The search radius in radians at an observation epoch: 20 arcsec per year
// from J2000.0 plus 1 arcsec.
double search_radius_rad(double observation_epoch);

// Per star (display magnitude, 0-based star number, in cone order): 1 for
// those left out by the cap, which keeps the kResolveCap brightest. With the
// filter on, ties go to the lower star number; off, to the earlier star.
std::vector<char> left_out_by_cap(std::span<const float> mags, std::span<const std::uint32_t> stars,
                                  bool filter_on);

// Rows for the index stars around the solved frame (the widest tier's cone
// of 0.6 times the field diagonal), in cone-query order. Without a catalogue
// every row says "unavailable (UCAC4 catalog not found)". With one, the 5000
// brightest are resolved and the others get an empty label; with neither
// --epoch nor a tier epoch the stars are taken at J2000.0. The first
// resolution error is written once to standard error as "UCAC4 identity
// resolution failed: {}" and the stars it touches are unavailable.
std::vector<CatalogIdentity> ucac4_identities(const index_format::StarIndex& index,
                                              const solver::Solution& solution, std::size_t width,
                                              std::size_t height, const IdentityOptions& options,
                                              Ucac4Catalog* catalog);

}  // namespace sorvenna::ucac4
