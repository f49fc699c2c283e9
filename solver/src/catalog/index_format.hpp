#pragma once
// The star-pattern index: .vxidx files and their tiers.
//
// catalog/ takes the index and catalogue files (and the compiled-in
// annotation table) and gives cone queries, pattern lookups and the named
// objects and stars of a field.
//
// A file holds a 64-byte header, one 128-byte descriptor per tier and, per
// tier, three blocks of little-endian records (stars grouped by sky cell,
// the cell table, the pattern records laid out as an implicit kd-tree).
// Files are mapped read-only and the records are read in place.
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "catalog/cells.hpp"

namespace sorvenna::index_format {

static_assert(std::endian::native == std::endian::little, "index records are read in place as little-endian");

using Vec3 = std::array<double, 3>;

inline constexpr char kMagic[8] = {'V', 'X', 'I', 'D', 'X', '0', '0', '1'};
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kDescriptorSize = 128;
inline constexpr double kMasToRad = 4.84813681109536e-9;
inline constexpr std::int16_t kNoMag2 = -32768;

// One catalogue star of a tier (16 bytes in the "stars" block).
struct IndexStarRecord {
    std::int32_t ra_mas;
    std::int32_t dec_mas;
    std::int16_t mag_mmag;
    std::int16_t mu_ra_mas_yr;   // already multiplied by cos dec
    std::int16_t mu_dec_mas_yr;
    std::int16_t mag2_mmag;      // meaningful when the file's flags bit 0 is set

    // Direction after `years` of proper motion (none when years is 0).
    Vec3 unit_vector(double years) const;
};
static_assert(sizeof(IndexStarRecord) == 16);

// Star range of one sky cell (8 bytes in the "cells" block).
struct CellRange {
    std::uint32_t first;
    std::uint32_t count;
};
static_assert(sizeof(CellRange) == 8);

// One catalogue pattern (48 bytes in the "patterns" block).
struct PatternRecord {
    float code[6];
    std::uint32_t stars[5];  // A, B, C, D, E as star numbers of the tier
    float baseline;          // angle between A and B, radians
};
static_assert(sizeof(PatternRecord) == 48);

// One star found by a cone query.
struct CatalogHit {
    double x = 0, y = 0, z = 0;  // unit vector after proper motion
    float mag = 0;               // mag_mmag / 1000
    std::uint32_t star = 0;      // record number in the tier's stars block
};

// The values of one tier descriptor.
struct TierDescriptor {
    double cell_rad = 0;
    std::uint64_t stars_offset = 0;
    std::uint64_t cells_offset = 0;
    std::uint64_t patterns_offset = 0;
    float fov_deg = 0;
    float fov_min_deg = 0;
    float fov_max_deg = 0;
    std::uint32_t n_cells = 0;
    std::uint32_t n_stars = 0;
    std::uint32_t n_patterns = 0;
    float code_tol = 0;
};

class StarIndex;
struct TierBlocks;
enum class PatternCheck { AtOpen, Later };

// The verdicts of record checks that passed, kept in `folder` (one small
// file per index file, named by its device and inode, holding the identity
// the check read and the check's version), so that the next open of the
// same unchanged file need not read its records again. A verdict is kept
// only for a file whose status changed at least `settled` before its check
// began: a write within the same tick of the file system's clock as the
// checked state could leave the times as they were. A folder that cannot be
// read or written only means the records are read in full.
struct CheckedRecords {
    std::filesystem::path folder;
    std::chrono::nanoseconds settled = std::chrono::seconds(2);
};
// Bumped whenever the record check reads more than before, so that verdicts
// of an earlier check count for nothing.
inline constexpr int kRecordCheckVersion = 1;

// One tier of an opened index.
struct IndexTier : TierDescriptor {
    cells::CellBands bands;
    std::size_t file = 0;     // position of its file in the index's image list
    double epoch = 0;         // of its file's header
    std::uint32_t flags = 0;  // of its file's header

    // The typed views of tier `tier` (a position in the sorted tier list,
    // below the tier count) of an opened index.
    static TierBlocks blocks(const StarIndex& index, std::size_t tier);

    // The directions of every star record after `years` of proper motion,
    // for TierBlocks::directions.
    static std::vector<Vec3> star_directions(const TierBlocks& blocks, double years);
    // Fills `table` with star_directions(blocks, years) and lets the blocks'
    // cone queries of those years read it; `table` must outlive that use.
    static void keep_directions(TierBlocks& blocks, double years, std::vector<Vec3>& table);
    // Appends every star of the tier within `radius` radians of `direction`
    // after `years` of proper motion, in cell order and within a cell in
    // record order. Does not clear `out`.
    static void cone_stars(const TierBlocks& blocks, const Vec3& direction, double radius, double years,
                           std::vector<CatalogHit>& out);
};

// The view of one tier that the search stages read; the slices point into
// the file image and live no longer than the index.
struct TierBlocks {
    const TierDescriptor& desc;
    const IndexTier& tier;
    std::span<const IndexStarRecord> stars;
    std::span<const CellRange> cells;
    std::span<const PatternRecord> patterns;
    double epoch = 0;
    std::uint32_t flags = 0;
    // The stars' directions after `directions_years` of proper motion, one
    // per star record, when a search stage has made them for its many cone
    // queries (empty otherwise). Cone queries of those years read them in
    // place of working them out again.
    std::span<const Vec3> directions{};
    double directions_years = 0;

    // The direction of star record i after `years`, as its record gives it.
    Vec3 direction(std::uint32_t i, double years) const {
        return directions.size() == stars.size() && years == directions_years ? directions[i]
                                                                              : stars[i].unit_vector(years);
    }
};

// What tells one state of a file from another without reading it: its
// device and inode, size, and modification and status-change times to the
// nanosecond. Any write, a cut or a replacement changes the status-change
// time, which no program can set back.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The bytes of one index file: a private read-only map, an 8-byte aligned
// heap copy, or nothing for an empty file.
class FileImage {
public:
    FileImage() = default;
    FileImage(const FileImage&) = delete;
    FileImage& operator=(const FileImage&) = delete;
    FileImage(FileImage&& o) noexcept { *this = std::move(o); }
    FileImage& operator=(FileImage&& o) noexcept;
    ~FileImage();

    // A mapped image is watched for the file shrinking under it (see
    // shrunk_file below); `path` names it in that message.
    static FileImage mapped(void* addr, std::size_t size, const std::string& path);
    static FileImage copied(std::vector<std::uint64_t> words, std::size_t size);

    const std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool is_mapped() const { return map_ != nullptr; }
    // The file as map_file found it when it read these bytes.
    const FileIdentity& identity() const { return identity_; }

private:
    friend std::expected<FileImage, std::string> map_file(const std::string& path);
    void reset();
    void* map_ = nullptr;
    std::vector<std::uint64_t> heap_;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    FileIdentity identity_{};
};

// Reads a whole file: mapped, or read into an aligned buffer when the map
// fails. The message is "{path}: {system error}".
std::expected<FileImage, std::string> map_file(const std::string& path);

// The opened pattern index: file images and their tiers, ascending by the
// tier's field of view (the last tier is the widest). Move-only; releasing
// it unmaps its files.
class StarIndex {
public:
    StarIndex() = default;
    StarIndex(StarIndex&&) noexcept = default;
    StarIndex& operator=(StarIndex&& o) noexcept {
        if (this != &o) {
            release();
            images_ = std::move(o.images_);
            tiers_ = std::move(o.tiers_);
            pending_ = std::move(o.pending_);
            checked_before_ = o.checked_before_;
        }
        return *this;
    }

    std::size_t tier_count() const { return tiers_.size(); }
    const IndexTier& tier(std::size_t k) const { return tiers_.at(k); }
    const std::vector<IndexTier>& tiers() const { return tiers_; }
    const std::vector<FileImage>& images() const { return images_; }
    // Ends the index's lifetime early (the destructor does the same).
    void release();
    // The verdict on the star and pattern records when open_index left their
    // check running (it waits for it); nothing to wait for otherwise.
    std::expected<void, std::string> patterns_checked() const;
    // Files whose star and pattern records were not read again at open
    // because a kept verdict says this very state of the file passed.
    std::size_t files_checked_before() const { return checked_before_; }

private:
    friend std::expected<StarIndex, std::string> open_index(const std::string& path, PatternCheck when,
                                                            const std::optional<CheckedRecords>& verdicts);
    struct PendingCheck {
        explicit PendingCheck(std::function<std::expected<void, std::string>(const std::atomic<bool>&)> check);
        ~PendingCheck();
        std::mutex lock;
        std::atomic<bool> stop{false};
        std::expected<void, std::string> verdict;
        std::thread worker;  // last: starts once the rest is made
    };
    std::vector<FileImage> images_;
    std::vector<IndexTier> tiers_;
    std::size_t checked_before_ = 0;
    std::unique_ptr<PendingCheck> pending_;  // last: ends before the images are released
};

// A mapped file that another program truncates would end this one with
// SIGBUS at the first read past its new end. Instead the whole image of that
// file turns to zero bytes at once (the reads go on and find zeros, which no
// stage takes for a match), the search stages give up, and the run reports
// the message below. image_shrunk is one atomic load, for the search loops.
bool image_shrunk();
// "{path}: the index file shrank while it was read (now {} of {} bytes)",
// once a mapped file has shrunk.
std::optional<std::string> shrunk_file();

// Opens one index file or a folder of them (entries whose extension is
// exactly "vxidx"; only regular files are opened). Never partially succeeds.
// Every record is checked; a damaged one fails the open with the record at
// fault ("{path}: tier {k}: index corrupt: ..."). With PatternCheck::Later
// the star and pattern records, nearly all of the bytes, are checked on a
// thread of their own while the caller goes on; it asks patterns_checked
// before any search. With `verdicts`, a file whose identity and check
// version match a kept verdict has its header, descriptors and cells checked
// as always and its star and pattern records taken as checked; the verdict
// of each file whose records are read and pass is kept (written under a
// temporary name and renamed), unless the file changed while it was read.
std::expected<StarIndex, std::string> open_index(const std::string& path, PatternCheck when = PatternCheck::AtOpen,
                                                 const std::optional<CheckedRecords>& verdicts = std::nullopt);

// The verdict file of an index file's identity under the verdict folder.
std::filesystem::path verdict_path(const std::filesystem::path& folder, const FileIdentity& id);

}  // namespace sorvenna::index_format
