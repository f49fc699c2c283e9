// The job folder's file helpers: reading JSON, writing files whole, apply.json,
// the page's JSON texts and the lock line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>
#include <system_error>

#include "job.hpp"
#include "suite_files.hpp"
#include "text.hpp"
#include "suite_values.hpp"

namespace brevant {

namespace fs = std::filesystem;

namespace job {

// The file's text, or the reader's error made into valid UTF-8 so it can go into messages; limit
// is passed on to the reader.
std::expected<std::string, std::string> read_text_within(const fs::path& path, std::uint64_t limit) {
    auto t = suite_files::read_input(path.string(), limit);
    if (!t) return std::unexpected(text::utf8_lossy(t.error()));
    return t;
}

// The limit is the largest 64-bit number, so the size is in effect unbounded. The error text is
// dropped; use read_text_within where the reason matters.
std::optional<std::string> read_text(const fs::path& path) {
    auto t = read_text_within(path, ~std::uint64_t(0));
    if (!t) return std::nullopt;
    return std::move(*t);
}

std::expected<fs::path, std::string> output_target(const fs::path& path) {
    auto t = suite_files::resolve_output(path.string());
    if (!t) return std::unexpected(text::utf8_lossy(t.error()));
    return fs::path(t->file);
}

// Compares device and inode numbers. stat follows links, so a link and its target are the same
// file. If either path cannot be looked up the answer is false, even for two equal names.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool readable(const fs::path& path) {
    // A regular file that opens (a FIFO is never waited on).
    return suite_files::check_input(path.string()).has_value();
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A file that is missing, over kMaxTextBytes, not UTF-8 or not parsable gives nullopt, and the
// caller cannot tell which it was.
std::optional<Json> read_json(const fs::path& path) {
    auto text = read_text_within(path, kMaxTextBytes);
    // The JSON reader stops at a NUL byte as at the end of its input; JSON
    // text never holds one, so a file with one is no JSON.
    if (text && text->find('\0') != std::string::npos) return std::nullopt;
    if (!text || !text::is_utf8(*text)) return std::nullopt;
    Json v = suite::values::parse_json<Json>(*text);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Three outcomes: an empty optional when there is no such entry, an error when there is one that
// cannot be used, else the object. symlink_status looks at the link itself, so a dangling link
// counts as present and ends in "not valid JSON" instead of passing for no request.
std::expected<std::optional<Json>, std::string> read_request(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    const std::string name = text::utf8_lossy(path.filename().string());
    const auto v = read_json(path);
    if (!v) return std::unexpected(name + ": not valid JSON");
    if (!v->is_object()) return std::unexpected(name + ": not a JSON object");
    return v;
}

// The replace handler puts U+FFFD in place of bytes that are not UTF-8; with the default handler
// dump would throw on them.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

// On success the caller owns the open descriptor and the file named in temp, and must close the
// one and rename or unlink the other. On failure the result is -1 and temp is left as it was.
int create_temp_beside(const fs::path& path, std::string& temp) {
    suite_files::Target target;
    target.file = path.string();
    auto made = suite_files::create_temporary(target, path.string());
    if (!made) return -1;  // errno is the open's
    temp = std::move(made->path);
    return made->fd;
}

// Writes a temporary file in the same folder and renames it over path, so a reader finds either
// the old content or the whole new one. The rename replaces a link at path instead of following
// it, which is why write_output_file resolves links first.
bool write_atomic(const fs::path& path, std::string_view bytes) {
    std::string tmpl;
    const int fd = create_temp_beside(path, tmpl);
    if (fd < 0) return false;
    int err = 0;
    const bool written =
        suite_files::detail::write_all(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), err);
    // close can report a write error that was held back until then, so its result has to be known
    // before the rename.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

// An output the user named: the chain of links is followed first, so the
// rename lands on the file at its end.
std::expected<void, std::string> write_output_file(const fs::path& path, std::string_view bytes) {
    const auto target = output_target(path);
    if (!target) return std::unexpected(target.error());
    // Cleared so that a failure that sets no errno gets the plain text below and not the message
    // of some earlier error.
    errno = 0;
    if (!write_atomic(*target, bytes))
        return std::unexpected(text::utf8_lossy(path.string()) + ": " +
                               (errno ? std::strerror(errno) : "could not be written"));
    return {};
}

namespace {

// What remove_scratch does with one path: a non-empty restore_to means rename it back there, else
// only_empty means remove it only as an empty folder, else it is deleted with all it holds.
struct ScratchEntry {
    std::uint64_t id;
    fs::path path;
    fs::path restore_to;
    bool only_empty = false;
};

// The mutex guards both the list and the id counter. Ids are not used twice, so two guards on the
// same path stay apart.
struct ScratchRegistry {
    std::mutex mutex;
    std::vector<ScratchEntry> entries;
    std::uint64_t next = 1;
};

ScratchRegistry& scratch_registry() {
    static ScratchRegistry r;  // the process's one list, kept until it ends
    return r;
}

}  // namespace

ScratchGuard::ScratchGuard(fs::path path, fs::path restore_to) {
    ScratchRegistry& r = scratch_registry();
    std::lock_guard lock(r.mutex);
    id_ = r.next++;
    r.entries.push_back({id_, std::move(path), std::move(restore_to)});
}

ScratchGuard::ScratchGuard(fs::path path, bool only_empty) {
    ScratchRegistry& r = scratch_registry();
    std::lock_guard lock(r.mutex);
    id_ = r.next++;
    r.entries.push_back({id_, std::move(path), {}, only_empty});
}

ScratchGuard ScratchGuard::empty_folder(fs::path path) { return ScratchGuard(std::move(path), true); }

// Only takes the entry off the list, by id; the path on disk is not touched. From here on
// remove_scratch no longer deals with it.
ScratchGuard::~ScratchGuard() {
    ScratchRegistry& r = scratch_registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const ScratchEntry& e) { return e.id == id_; });
}

// Goes from the newest entry to the oldest, so a file registered after its folder is moved back or
// removed before the folder goes. Each entry has its own error code, and one failure does not stop
// the rest.
void remove_scratch() {
    ScratchRegistry& r = scratch_registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
        std::error_code ec;
        if (!it->restore_to.empty()) {
            if (fs::exists(fs::symlink_status(it->path, ec))) fs::rename(it->path, it->restore_to, ec);
        } else if (it->only_empty) {
            fs::remove(it->path, ec);  // a folder that holds anything stays
        } else {
            fs::remove_all(it->path, ec);
        }
    }
}

// Writes into the file in place: a link is followed, and a reader may see it empty or half
// written. Use write_atomic where that matters.
bool write_direct(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closed before the test, since the last buffered bytes are written here and a failure shows
    // only in the stream state afterwards.
    out.close();
    return bool(out);
}

// Makes the parent folders first, as the temporary file is created there. A failure is not
// reported to the caller.
void write_pretty(const fs::path& path, const Json& value) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    write_atomic(path, pretty(value));
}

}  // namespace job

Job Job::open(fs::path dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    Job j;
    j.data = job::read_json(dir / "job.json").value_or(Json());
    // Moved only now, because the line above still builds the job.json path from dir. Without a
    // usable job.json, data is JSON null.
    j.dir = std::move(dir);
    return j;
}

bool Job::has(std::string_view name) const { return job::readable(file(name)); }

std::optional<fs::path> Job::time_series_folder() const {
    if (!data.is_object()) return std::nullopt;
    const auto it = data.find("timeSeriesFolder");
    if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return fs::path(it->get<std::string>());
}

void Job::clear_outputs(const std::vector<std::string_view>& names) const {
    for (auto name : names) {
        std::error_code ec;
        fs::remove(file(name), ec);
    }
}

void Job::write_apply(ApplyStatus status) const {
    Json o = Json::object();
    o["status"] = status == ApplyStatus::Ok ? "ok" : "cancel";
    job::write_direct(file("apply.json"), job::compact(o) + "\n");
}

// An unreadable file gives "[]", so the page gets a valid value. An array over 2500 entries is cut
// to those with the smallest magnitudes: of 3000, the 500 largest are dropped and the rest come
// out sorted. An array of 2500 or fewer keeps its file order.
std::string Job::json_literal(const fs::path& dir, std::string_view name, const std::vector<std::string>& mag_keys) {
    auto v = job::read_json(dir / std::string(name));
    if (!v) return "[]";
    constexpr std::size_t kKeep = 2500;
    if (v->is_array() && v->size() > kKeep) {
        auto mag = [&](const Json& e) {
            if (!e.is_object()) return 99.0;
            // The first key that holds a number decides; an entry with none counts as 99.0 and so
            // sorts behind ordinary magnitudes.
            for (const auto& k : mag_keys) {
                auto it = e.find(k);
                if (it != e.end() && it->is_number()) return it->get<double>();
            }
            return 99.0;
        };
        // Sorts pairs of magnitude and index, not the JSON values, which are moved out once the
        // order is known. The stable sort leaves equal magnitudes in file order.
        std::vector<std::pair<double, std::size_t>> order;
        order.reserve(v->size());
        for (std::size_t i = 0; i < v->size(); ++i) order.emplace_back(mag((*v)[i]), i);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json kept = Json::array();
        for (std::size_t i = 0; i < kKeep; ++i) kept.push_back(std::move((*v)[order[i].second]));
        return job::compact(kept);
    }
    return job::compact(*v);
}

std::optional<std::string> Job::lock_line(const fs::path& dir) {
    auto v = job::read_json(dir / "sorvenna.json");
    if (!v) return std::nullopt;
    // The solution may sit under "solution" or be the top-level object itself.
    const Json* sol = &*v;
    if (v->is_object()) {
        auto it = v->find("solution");
        if (it != v->end() && it->is_object()) sol = &*it;
    }
    if (!sol->is_object()) return std::nullopt;
    // The second name is tried only when the first is absent. If the value found is no number, the
    // crval array serves, with RA at 0 and Dec at 1: {"crval": [10.5, 41.25]} gives RA 10.5 and
    // Dec 41.25.
    auto coord = [&](const char* primary, const char* second, std::size_t crval_at) -> std::optional<double> {
        auto it = sol->find(primary);
        if (it == sol->end()) it = sol->find(second);
        if (it != sol->end() && it->is_number()) return it->get<double>();
        auto c = sol->find("crval");
        if (c != sol->end() && c->is_array() && c->size() > crval_at && (*c)[crval_at].is_number())
            return (*c)[crval_at].get<double>();
        return std::nullopt;
    };
    auto ra = coord("ra_deg", "ra", 0);
    auto dec = coord("dec_deg", "dec", 1);
    if (!ra || !dec) return std::nullopt;
    return "Lock  RA " + text::fixed(*ra, 3) + "  Dec " + text::fixed(*dec, 3);
}

}  // namespace brevant
