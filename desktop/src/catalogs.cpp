/*
 * Finds catalogue roots, solver index folders and installable catalogue packs on disk, copies
 * them, and works out their sizes and display names. Each search builds a list of proposed paths
 * and then filters it by probing for marker files, so the order of the proposals is the order of
 * preference. catalog_root_candidates feeds index_candidates, and the two together decide
 * catalog_root and needs_catalogs. Nothing is remembered between calls: the disk is read again
 * each time. Look-ups treat a file system error as nothing found, while the copy functions return
 * a message.
 */
#include "catalogs.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "paths.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace brevant::catalogs {

namespace fs = std::filesystem;

namespace {

// Opens the file instead of testing that it exists, so one the user may not read counts as absent.
bool readable(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bool(in);
}

// This one file is the mark of a catalogue root; the index folders are not looked at.
bool is_root(const fs::path& p) { return readable(p / "annotation" / "NamedStars.csv"); }

bool exists_followed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string name_text(const fs::path& p) { return text::utf8_lossy(p.filename().string()); }

// The solver's extension rule: the text after the last '.', where a name
// whose only '.' is its first character has none.
bool has_index_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    // "a.vxidx" passes, while ".vxidx" and "a.vxidx.tmp" do not. The comparison is case-sensitive.
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "vxidx") == 0;
}

// Compares part by part, without touching the disk or resolving links. A trailing slash adds an
// empty last part and would make a difference, so callers pass results of std_path.
bool same_path(const fs::path& a, const fs::path& b) {
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end() && bi != b.end(); ++ai, ++bi)
        if (*ai != *bi) return false;
    return ai == a.end() && bi == b.end();
}

// Accepts a single index file or a folder with at least one directly inside; subfolders are not
// searched. Links are followed.
bool holds_index(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return false;
    if (fs::is_directory(st)) {
        fs::directory_iterator it(p, ec);
        if (ec) return false;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            if (has_index_extension(name_text(it->path()))) return true;
        }
        return false;
    }
    return has_index_extension(name_text(p));
}

}  // namespace

// Works on the text alone: "/a/./b/../c/" becomes "/a/c". Unlike a canonical path it needs nothing
// to exist, and ".." removes the part before it even if that part is a link. An empty path stays
// empty.
fs::path std_path(const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& c : p.relative_path()) {
        if (c == "." || c.empty()) continue;
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    fs::path out = p.root_path();
    for (const auto& c : parts) out /= c;
    return out;
}

// The home folder is cut off first, so a home folder whose own name contains "gaia" does not mark
// everything below it: with home /Users/gaia, /Users/gaia/idx gives "idx".
std::string gaia_test_text(const fs::path& p) {
    const fs::path home = platform::home_dir();
    fs::path rest = p;
    if (!home.empty() && home.is_absolute() && paths::is_within(p, home)) rest = p.lexically_relative(home);
    return text::lower_ascii(text::utf8_lossy(rest.string()));
}

std::vector<fs::path> catalog_root_candidates(const Job& job) {
    const fs::path support = paths::support_dir();
    const fs::path home = platform::home_dir();
    std::vector<fs::path> raw;
    // A root written in the support folder comes before the job's own, and both come before the
    // built-in places.
    if (auto t = job::read_text(support / "catalog-root.txt")) {
        const auto v = text::trim(*t);
        if (!v.empty()) raw.emplace_back(std::string(v));
    }
    if (job.data.is_object()) {
        auto it = job.data.find("catalogRoot");
        if (it != job.data.end() && it->is_string() && !it->get<std::string>().empty())
            raw.emplace_back(it->get<std::string>());
    }
    raw.push_back(support / "catalogs");
    raw.push_back(home / "Documents" / "Ondrelle-catalogs");
    raw.push_back(paths::resources_dir() / "catalogs");
    raw.push_back(paths::beside_app() / "catalogs");
    {
        const fs::path ext = home / "Library/Application Support/Adobe/UXP/Plugins/External";
        std::error_code ec;
        // A missing folder sets ec, which ends the loop before its first step; a read error later
        // ends it the same way.
        for (fs::directory_iterator it(ext, ec), end; !ec && it != end; it.increment(ec))
            if (name_text(it->path()).starts_with("com.harrowick.ondrelle")) raw.push_back(it->path() / "catalogs");
    }
    std::vector<fs::path> out;
    for (const auto& c : raw) {
        // Guarded places are probed only while no root has been found. The test comes before
        // is_root, so once there is a root nothing in them is opened.
        if (!out.empty() && paths::is_guarded(c)) continue;
        if (is_root(c)) out.push_back(c);
    }
    return out;
}

fs::path catalog_root(const Job& job) {
    auto roots = catalog_root_candidates(job);
    if (!roots.empty()) return roots.front();
    auto idx = index_candidates(job);
    if (!idx.empty()) {
        const fs::path parent = idx.front().parent_path();
        const std::string name = parent.filename().string();
        // Handles an index path that lies inside one of these folders: /r/ucac4-min/part.vxidx has
        // the parent /r/ucac4-min, so the root is /r, provided the marker file is there.
        if ((name == "ucac4-min" || name == "gaia-wide") && is_root(parent.parent_path()))
            return parent.parent_path();
    }
    // Last resort, returned whether or not the folder exists, so callers get a path but must not
    // take it as proof of an installation.
    return paths::support_dir() / "catalogs";
}

std::vector<fs::path> index_candidates(const Job& job) {
    const fs::path support = paths::support_dir();
    const fs::path home = platform::home_dir();
    std::vector<fs::path> proposals;
    // A blank file gives an empty path, which the loop below drops.
    if (auto t = job::read_text(job.file("index-path.txt"))) proposals.emplace_back(std::string(text::trim(*t)));
    if (job.data.is_object()) {
        auto it = job.data.find("index");
        if (it != job.data.end() && it->is_string()) proposals.emplace_back(it->get<std::string>());
    }
    for (const auto& r : catalog_root_candidates(job)) proposals.push_back(r / "ucac4-min");
    proposals.push_back(support / "catalogs" / "ucac4-min");
    proposals.push_back(home / "Documents" / "Ondrelle-catalogs" / "ucac4-min");
    proposals.push_back(paths::resources_dir() / "catalogs" / "ucac4-min");
    proposals.push_back(paths::beside_app() / "catalogs" / "ucac4-min");
    proposals.push_back(support / "catalogs" / "ucac4-min");

    std::vector<fs::path> out;
    for (const auto& raw : proposals) {
        // Normalised first, so that different spellings of one folder are recognised as repeats.
        const fs::path p = std_path(raw);
        if (p.empty()) continue;
        bool repeat = false;
        for (const auto& a : out) repeat = repeat || same_path(a, p);
        if (repeat) continue;
        // As for the roots, guarded places are left alone once an index has been found;
        // holds_index, which reads the folder, therefore has to come after this test.
        if (!out.empty() && paths::is_guarded(p)) continue;
        if (!holds_index(p)) continue;
        // Leaves out a path that speaks of Gaia outside the home part, even though it holds index
        // files.
        if (gaia_test_text(p).find("gaia") != std::string::npos) continue;
        out.push_back(p);
    }
    return out;
}

// Returns the first folder that has all the listed files. Of the zone files only z001 and z900 are
// probed, so a gap between them goes unnoticed.
std::optional<fs::path> ucac4_source(const Job& job) {
    std::vector<fs::path> proposals;
    proposals.push_back(platform::home_dir() / "Documents" / "UCAC4");
    for (const auto& r : catalog_root_candidates(job)) {
        proposals.push_back(r / "ucac4-source");
        proposals.push_back(r);
    }
    proposals.push_back(paths::support_dir() / "catalogs" / "ucac4-source");
    std::vector<fs::path> seen;
    for (const auto& raw : proposals) {
        const fs::path p = std_path(raw);
        bool repeat = false;
        for (const auto& s : seen) repeat = repeat || same_path(s, p);
        if (repeat) continue;
        // Rejected folders are recorded too, so a path proposed twice is probed once.
        seen.push_back(p);
        bool all = true;
        for (const char* f : {"u4i/u4index.asc", "u4i/u4hpm.dat", "u4i/u4supl.dat", "u4i/hipsupl.dat", "u4b/z001",
                              "u4b/z900"})
            all = all && readable(p / f);
        if (all) return p;
    }
    return std::nullopt;
}

std::uint64_t shown_bytes(const Job& job, std::uint64_t download_bytes) {
    // With a root and an index both present this is the size on disk; if either is missing it is
    // the size of the download.
    return needs_catalogs(job) ? download_bytes : installed_bytes(catalog_root(job));
}

bool needs_catalogs(const Job& job) { return catalog_root_candidates(job).empty() || index_candidates(job).empty(); }

bool is_catalog_pack(const fs::path& folder) { return is_root(folder) && exists_followed(folder / "ucac4-min"); }

// The search goes from the hint through the app's own places and the mounted volumes to Downloads
// and Desktop. In those two a pack is found one or two folders down, as in Downloads/X/catalogs or
// Downloads/X/Y/catalogs. The first match wins.
std::optional<fs::path> find_catalog_pack(const std::optional<fs::path>& hint) {
    std::vector<fs::path> proposals;
    if (hint) proposals.push_back(*hint / "catalogs");
    proposals.push_back(paths::beside_app() / "catalogs");
    proposals.push_back(paths::resources_dir() / "catalogs");
    for (const auto& v : platform::mounted_volumes()) proposals.push_back(v / "catalogs");
    const fs::path home = platform::home_dir();
    for (const char* d : {"Downloads", "Desktop"}) {
        std::error_code ec;
        for (fs::directory_iterator it(home / d, ec), end; !ec && it != end; it.increment(ec)) {
            // Skips hidden entries.
            if (name_text(it->path()).starts_with('.')) continue;
            proposals.push_back(it->path() / "catalogs");
            std::error_code ec2;
            if (!fs::is_directory(it->path(), ec2)) continue;
            for (fs::directory_iterator jt(it->path(), ec2), end2; !ec2 && jt != end2; jt.increment(ec2))
                if (!name_text(jt->path()).starts_with('.')) proposals.push_back(jt->path() / "catalogs");
        }
    }
    for (const auto& p : proposals)
        if (is_catalog_pack(p)) return p;
    return std::nullopt;
}

namespace {

// One total runs through the whole recursion, so progress reports bytes for the entire tree. The
// first error stops the copy and leaves what was already written.
std::expected<void, std::string> copy_rec(const fs::path& source, const fs::path& target, bool all,
                                          std::uint64_t& total, const ProgressFn* progress) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(target.string() + ": " + ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(source.string() + ": " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(source.string() + ": " + ec.message());
        const fs::path from = it->path();
        const fs::path name = from.filename();
        if (!all && name_text(from).starts_with('.')) continue;
        const fs::path to = target / name;
        const auto st = fs::symlink_status(from, ec);
        if (ec) return std::unexpected(from.string() + ": " + ec.message());
        // status follows links, so a link to a folder is copied as a real folder with its
        // contents.
        if (fs::is_directory(fs::status(from, ec)) && !ec) {
            auto r = copy_rec(from, to, all, total, progress);
            if (!r) return r;
            continue;
        }
        std::uint64_t size = 0;
        if (fs::is_symlink(st)) {
            // A link's own size is that of its target text.
            std::error_code e2;
            size = fs::read_symlink(from, e2).string().size();
        } else {
            size = fs::file_size(from, ec);
            if (ec) return std::unexpected(from.string() + ": " + ec.message());
        }
        std::error_code e3;
        // A file already there with the same size is taken as copied, without comparing contents,
        // which lets an interrupted copy resume: a shorter partial file is written again. With all
        // set, every file is copied afresh.
        const bool same = !all && fs::exists(to, e3) && fs::file_size(to, e3) == size && !e3;
        if (!same) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(to.string() + ": " + ec.message());
        }
        // Skipped files count too, so a resumed copy reaches the same total as a full one.
        total += size;
        if (progress && *progress) (*progress)(total);
    }
    return {};
}

}  // namespace

// Adds to the total it is given and never resets it, so the caller sets the starting value and can
// sum several trees. Names starting with a dot are left out.
std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& target, std::uint64_t& total,
                                           const ProgressFn& progress) {
    return copy_rec(source, target, false, total, &progress);
}

// Includes dot names and reports no progress.
std::expected<void, std::string> copy_tree_all(const fs::path& source, const fs::path& target) {
    std::uint64_t total = 0;
    return copy_rec(source, target, true, total, nullptr);
}

// Links are not followed here: each counts as the length of its target text, so a link back to a
// parent cannot cause endless recursion. Entries that cannot be read add nothing.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t sum = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (name_text(it->path()).starts_with('.')) continue;
        std::error_code e2;
        const auto st = it->symlink_status(e2);
        if (e2) continue;
        if (fs::is_directory(st)) {
            sum += folder_bytes(it->path());
        } else if (fs::is_symlink(st)) {
            sum += fs::read_symlink(it->path(), e2).string().size();
        } else {
            const auto s = fs::file_size(it->path(), e2);
            if (!e2) sum += s;
        }
    }
    return sum;
}

// Differs from folder_bytes at the top level only, where links are followed: if ucac4-min is a
// link to a folder on another disk, that folder's files are counted.
std::uint64_t installed_bytes(const fs::path& folder) {
    std::uint64_t sum = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (name_text(it->path()).starts_with('.')) continue;
        std::error_code e2;
        const auto st = it->status(e2);  // through a link
        if (e2) continue;
        if (fs::is_directory(st)) {
            sum += folder_bytes(fs::canonical(it->path(), e2));
        } else if (fs::is_regular_file(st)) {
            const auto s = fs::file_size(it->path(), e2);
            if (!e2) sum += s;
        }
    }
    return sum;
}

namespace {

// The catalogue a name speaks of, or nothing.
std::optional<std::string> named_catalog(const std::string& name) {
    // The order decides when a name contains several: "gaia-ucac4" is Gaia.
    const std::string lower = text::lower_ascii(name);
    if (lower.find("gaia") != std::string::npos) return "Gaia";
    if (lower.find("ucac4") != std::string::npos) return "UCAC4";
    if (lower.find("tycho") != std::string::npos) return "Tycho-2";
    return std::nullopt;
}

}  // namespace

// File names decide as long as those that name a catalogue agree. Names that say nothing are
// ignored; two different catalogues, or none at all, hand the decision to the path through
// index_label.
std::string catalog_name(const fs::path& index) {
    std::vector<std::string> names;
    std::error_code ec;
    if (fs::is_directory(index, ec)) {
        fs::directory_iterator it(index, ec);
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
            if (has_index_extension(name_text(it->path()))) names.push_back(name_text(it->path()));
    } else if (has_index_extension(name_text(index))) {
        names.push_back(name_text(index));
    }
    std::optional<std::string> found;
    for (const auto& n : names) {
        const auto c = named_catalog(n);
        if (!c) continue;
        if (found && *found != *c) return index_label(index);
        found = c;
    }
    return found ? *found : index_label(index);
}

std::string catalog_names(const std::vector<fs::path>& candidates) {
    std::vector<std::string> names;
    for (const auto& c : candidates) {
        std::string n = catalog_name(c);
        // Each name appears once, in the order of its first candidate, so UCAC4, UCAC4, Tycho-2
        // gives "UCAC4 and Tycho-2".
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " and ") + n;
    return out;
}

std::string index_label(const fs::path& path) {
    const std::string whole = text::lower_ascii(text::utf8_lossy(path.string()));
    if (gaia_test_text(path).find("gaia") != std::string::npos) return "Gaia";
    // Only the Gaia test leaves out the home folder; this one and the next look at the whole path.
    if (whole.find("ucac4") != std::string::npos) return "UCAC4";
    if (whole.find("tycho") != std::string::npos) return "Tycho-2";
    fs::path last = path.filename();
    // A path ending in a slash has an empty file name, so "/x/idx/" takes "idx" from its parent
    // path.
    if (last.empty() && path.has_parent_path()) last = path.parent_path().filename();
    return text::utf8_lossy(last.string());
}

}  // namespace brevant::catalogs
