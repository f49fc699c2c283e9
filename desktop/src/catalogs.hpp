#pragma once
// Catalogue packs and index folders: which folders are catalogue roots, which
// index folders the solve flows try and in which order, where a UCAC4
// catalogue lies, whether catalogues must be installed, where a downloaded
// pack lies, and how to copy and measure one.
//
// A catalogue root holds a readable annotation/NamedStars.csv. An index
// candidate is a folder with at least one entry whose extension is exactly
// "vxidx" (the solver's own rule), or such a file. A pack is a root that also
// holds an entry "ucac4-min". Every answer is worked out afresh from the file
// system; nothing is cached.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job.hpp"

namespace brevant::catalogs {

using ProgressFn = std::function<void(std::uint64_t)>;

std::vector<std::filesystem::path> catalog_root_candidates(const Job& job);
std::filesystem::path catalog_root(const Job& job);
std::vector<std::filesystem::path> index_candidates(const Job& job);
std::optional<std::filesystem::path> ucac4_source(const Job& job);
bool needs_catalogs(const Job& job);
bool is_catalog_pack(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_catalog_pack(const std::optional<std::filesystem::path>& hint);

// Copies the tree (names beginning with "." skipped; a target file of the same
// size is not copied again), adding each file's size to `total` and calling
// `progress` with the new total. Stops at the first error (its text).
std::expected<void, std::string> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                           std::uint64_t& total, const ProgressFn& progress);
// Copies everything, always.
std::expected<void, std::string> copy_tree_all(const std::filesystem::path& source,
                                               const std::filesystem::path& target);
std::uint64_t folder_bytes(const std::filesystem::path& folder);
// The bytes of an installed catalogue folder as the solver meets them: a
// link among its entries counts as what it leads to (a folder's files, a
// file's size), followed once; dot entries are left out.
std::uint64_t installed_bytes(const std::filesystem::path& folder);
// What the set-up pages show as the catalogues' size: the installed
// catalogues' bytes when the job finds them, else the download's.
std::uint64_t shown_bytes(const Job& job, std::uint64_t download_bytes);

// "Gaia", "UCAC4", "Tycho-2" or the last component of the path.
std::string index_label(const std::filesystem::path& path);
// The catalogue an index was built from, as the user knows it: named by its
// index files ("sorvenna-tycho2.vxidx" is Tycho-2) when they agree on one,
// else by index_label. A folder named "ucac4-min" may hold another
// catalogue's index.
std::string catalog_name(const std::filesystem::path& index);
// The names of the candidates' catalogues, each once, joined with " and ".
std::string catalog_names(const std::vector<std::filesystem::path>& candidates);

// The path rebuilt without "." and with ".." applied, without touching the
// file system.
std::filesystem::path std_path(const std::filesystem::path& p);

// The part of the path that names a Gaia-based catalogue: its components below
// HOME when the path lies inside HOME, else all of them, lower-cased and
// joined. A home folder named after Gaia is thus not taken for a catalogue.
std::string gaia_test_text(const std::filesystem::path& p);

}  // namespace brevant::catalogs
