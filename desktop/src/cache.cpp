/*
 * Turns a picture's pixels into a folder name, copies job files into and out of that folder, and
 * mines stored solutions for solver hints. The key names the folder that restore, store and the
 * edits functions work on. The modification time of used.txt is the record of recency: restore and
 * store refresh it, and entries_newest_first sorts by it, both for dropping old entries and for
 * choosing hints. Running stores are counted in one process-wide object, on which wait_for_stores
 * sleeps.
 */
#include "cache.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include "codecs.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "text.hpp"
#include "suite_values.hpp"

namespace brevant::cache {

namespace fs = std::filesystem;

const std::vector<std::string>& cached_files() {
    static const std::vector<std::string> files = {
        "camera-meta.json", "field-apass.json",  "field-constellations.json", "field-dsos.json",
        "field-gaia.json",  "field-online.json", "field-twomass.json",        "index-path.txt",
        "sorvenna.json",    "preview.html",      "preview.jpg",               "preview.json"};
    return files;
}

fs::path root() { return paths::support_dir() / "solves"; }
fs::path dir(const std::string& key) { return root() / key; }

bool caching_off() {
    if (!job::perf_trace_enabled()) return false;
    const char* cold = std::getenv("QY_PERF_COLD");
    return cold && std::string_view(cold) != "0";
}

// Output that is not UTF-8, has no lines or starts with a blank line also gives the fallback name.
// The text goes into the key, so solver builds that end up with the fallback share their entries.
std::string probe_solver_build(const fs::path& program) {
    auto r = platform::run_child({program, {"--version"}, {}});
    if (!r || !text::is_utf8(r->out)) return "sorvenna";
    const auto ls = text::lines(r->out);
    if (ls.empty()) return "sorvenna";
    const auto first = text::trim(ls.front());
    return first.empty() ? std::string("sorvenna") : std::string(first);
}

const std::string& solver_build() {
    // Initialised on first use, once even with several threads. A solver replaced while the app
    // runs keeps its old text, and so the old keys, until a restart.
    static const std::string build = probe_solver_build(paths::sorvenna());
    return build;
}

std::optional<std::string> key_of(const fs::path& picture, const std::string& build) {
    struct CtxFree {
        // Frees the context on every return path below.
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    // The build goes in first, so another solver build gives different keys and the earlier
    // entries are no longer matched.
    EVP_DigestUpdate(ctx.get(), build.data(), build.size());
    auto info = codecs::decode_rows(
        picture,
        [&](const codecs::PictureInfo& i) {
            // Written byte by byte so the key does not depend on the machine's byte order: width
            // 6000 is 0x1770 and gives 70 17 00 00. Hashing the size keeps a 6000x4000 picture
            // apart from a 4000x6000 one with the same samples.
            std::uint8_t le[8];
            for (int k = 0; k < 4; ++k) le[k] = std::uint8_t(i.width >> (8 * k)), le[4 + k] = std::uint8_t(i.height >> (8 * k));
            EVP_DigestUpdate(ctx.get(), le, 8);
            return true;
        },
        [&](std::span<const std::uint8_t> rows) { EVP_DigestUpdate(ctx.get(), rows.data(), rows.size()); });
    if (!info) return std::nullopt;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-256 gives 32 bytes; the length check protects the loop below, which reads 12.
    if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1 || n < 12) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    // High half first: byte 0xa7 becomes "a7".
    for (int i = 0; i < 12; ++i) key += kHex[md[i] >> 4], key += kHex[md[i] & 15];
    return key;
}

std::optional<std::string> key(const fs::path& job_dir) {
    if (caching_off()) return std::nullopt;
    return key_of(job_dir / "input.tif", solver_build());
}

namespace {

bool copy_over(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

// The content is irrelevant; rewriting the file moves its modification time.
void mark_used(const fs::path& entry) { job::write_direct(entry / "used.txt", "1"); }

// Cache folders, newest used.txt first (a missing one counts as oldest).
std::optional<std::vector<fs::path>> entries_newest_first() {
    std::error_code ec;
    fs::directory_iterator it(root(), ec);
    if (ec) return std::nullopt;
    std::vector<std::pair<fs::file_time_type, fs::path>> list;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!fs::is_directory(it->path(), e2)) continue;
        auto t = fs::last_write_time(it->path() / "used.txt", e2);
        // The earliest possible time puts the folder at the end of the list, where it is the first
        // to be dropped.
        if (e2) t = fs::file_time_type::min();
        list.emplace_back(t, it->path());
    }
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& [t, p] : list) out.push_back(std::move(p));
    return out;
}

}  // namespace

// False means the job folder is not fully restored: a copy that fails midway leaves the files
// copied before it in place.
bool restore(const fs::path& job_dir, const std::string& key) {
    const fs::path entry = dir(key);
    if (!job::is_file(entry / "preview.html")) return false;
    for (const auto& name : cached_files()) {
        if (job::is_file(entry / name)) {
            if (!copy_over(entry / name, job_dir / name)) return false;
        } else {
            std::error_code ec;
            // A file the entry lacks is deleted from the job too, so results of an earlier solve
            // do not mix with the restored ones.
            fs::remove(job_dir / name, ec);
        }
    }
    mark_used(entry);
    return true;
}

namespace {

// Copies through a temporary file beside the target and a rename, so a copy
// cut short never leaves a torn file under the real name.
bool copy_whole(const fs::path& from, const fs::path& to) {
    std::string temp;
    const int fd = job::create_temp_beside(to, temp);
    if (fd < 0) return false;
    ::close(fd);
    std::error_code ec;
    // Overwriting is required because the temporary file already exists, created empty to reserve
    // its name.
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, to, ec);
    if (ec) fs::remove(temp, ec);
    return !ec;
}

// The stores under way in this process, so the app's end can wait for them.
struct StoresUnderWay {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};

StoresUnderWay& under_way() {
    static StoresUnderWay s;
    return s;
}

}  // namespace

void store(const fs::path& job_dir, const std::string& key) {
    auto& u = under_way();
    {
        std::lock_guard lock(u.mutex);
        ++u.count;
    }
    // Lowers the count on every way out, including the early returns, so a failed store cannot
    // keep wait_for_stores waiting.
    struct Done {
        StoresUnderWay& u;
        ~Done() {
            {
                std::lock_guard lock(u.mutex);
                --u.count;
            }
            u.done.notify_all();
        }
    } done{u};
    const fs::path entry = dir(key);
    std::error_code ec;
    fs::create_directories(entry, ec);
    if (ec) return;
    // preview.html marks an entry usable, so it goes in last.
    for (const auto& name : cached_files())
        if (name != "preview.html" && job::is_file(job_dir / name)) copy_whole(job_dir / name, entry / name);
    if (job::is_file(job_dir / "preview.html")) copy_whole(job_dir / "preview.html", entry / "preview.html");
    mark_used(entry);
    auto list = entries_newest_first();
    if (!list) return;
    // Indices 0 to 7 stay: of ten folders the last two go, with any edits.json inside them.
    // mark_used ran just before, so the entry just stored normally sorts first and survives.
    for (std::size_t i = 8; i < list->size(); ++i) fs::remove_all((*list)[i], ec);
}

bool wait_for_stores(std::chrono::milliseconds limit) {
    auto& u = under_way();
    std::unique_lock lock(u.mutex);
    // The mutex is released while waiting, so stores can finish; on timeout the result is whether
    // the count is zero by then.
    return u.done.wait_for(lock, limit, [&] { return u.count == 0; });
}

std::vector<HintSet> hints(const fs::path& job_dir) {
    std::vector<HintSet> out;
    if (caching_off()) return out;
    auto size = codecs::read_size(job_dir / "input.tif", true);
    if (!size) return out;
    auto list = entries_newest_first();
    if (!list) return out;
    for (const auto& entry : *list) {
        auto v = job::read_json(entry / "sorvenna.json");
        if (!v || !v->is_object() || !v->contains("solution")) continue;
        const Json& s = (*v)["solution"];
        if (!s.is_object()) continue;
        // A missing field or one that is not a number gives nothing, and the entry is then
        // skipped.
        auto num = [&](const char* k) -> std::optional<double> {
            auto it = s.find(k);
            if (it == s.end() || !it->is_number()) return std::nullopt;
            return it->get<double>();
        };
        auto ra = num("ra_deg"), dec = num("dec_deg"), scale = num("scale_arcsec_px");
        auto w = num("width"), h = num("height");
        if (!ra || !dec || !scale || !w || !h) continue;
        // The stored size must equal this picture's exactly. Writing the scale test as a negated
        // comparison rejects NaN as well as zero and negative values.
        if (*w != double(size->first) || *h != double(size->second) || !(*scale > 0)) continue;
        auto idx_text = job::read_text(entry / "index-path.txt");
        if (!idx_text) continue;
        const fs::path idx{std::string(text::trim(*idx_text))};
        std::error_code ec;
        // The index may have been moved or deleted since that solve; a hint without it is no use.
        if (idx.empty() || !fs::exists(idx, ec)) continue;
        HintSet hs;
        // The scale window is five percent either way: 2.0 gives 1.9 to 2.1. The order matters,
        // since the repeat check below reads positions 1 and 3.
        hs.args = {"--hint-ra",   text::fixed(*ra, 6),           "--hint-dec",  text::fixed(*dec, 6),
                   "--hint-radius", "1.0",                       "--scale-min", text::fixed(*scale * 0.95, 4),
                   "--scale-max", text::fixed(*scale * 1.05, 4)};
        hs.index = idx;
        bool repeat = false;
        // Compares the formatted centre texts, so solutions that round to the same position count
        // as one, and the most recently used one is kept.
        for (const auto& o : out) repeat = repeat || (o.args[1] == hs.args[1] && o.args[3] == hs.args[3]);
        if (repeat) continue;
        out.push_back(std::move(hs));
        if (out.size() == 2) break;
    }
    return out;
}

std::optional<std::string> edits(const std::string& key) {
    auto t = job::read_text(dir(key) / "edits.json");
    if (!t) return std::nullopt;
    Json v = suite::values::parse_json<Json>(*t);
    // The parse is only a check; the caller gets the text exactly as stored.
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return t;
}

void save_edits(const std::string& key, const Json& value) {
    std::error_code ec;
    // May create a folder holding only edits. Without preview.html restore ignores it, and without
    // used.txt it ranks as the oldest.
    fs::create_directories(dir(key), ec);
    if (ec) return;
    job::write_direct(dir(key) / "edits.json", job::compact(value));
}

}  // namespace brevant::cache
