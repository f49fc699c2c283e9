// The Round Stars run: the interpreter search, the script's command line and
// environment, the raw float plane hand-over, watching the script (progress
// from round-log.txt, cancel from apply.json), reading and blending its
// results, and the 16-bit outputs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "catalogs.hpp"
#include "hh_tiled/raw_f32.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "stars.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::stars {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kFailed = "Round Stars failed; see round-log.txt in the job folder.";
// Ends in a space because the noise reducer's error is appended to it.
const std::string kRoundedNotDenoised = "Stars rounded: starless.tif and stars.tif are written, without noise reduction. ";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Errors are dropped, so names that may not exist can be listed freely and a failed removal does
// not change the run's answer.
void remove_files(const Job& job, std::initializer_list<const char*> names) {
    std::error_code ec;
    for (const char* n : names) fs::remove(job.file(n), ec);
}

std::string sys_error(int e) { return std::strerror(e); }

// A single write may take fewer bytes than asked, so the loop advances by what was accepted and
// retries when a signal interrupts it. Each call is capped at 1 GiB, below the largest count one
// write accepts on Linux and macOS.
bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min<std::size_t>(n, std::size_t(1) << 30));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// round-in.f32: three planes of width x height.
std::expected<void, std::string> write_raw_input(const fs::path& path, const Layer& layer) {
    // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which does not fit in 32 bits.
    const std::size_t n = std::size_t(layer.width) * layer.height;
    // Checked before the file is opened, because the header promises three planes of exactly this
    // size and the reader has no other way to find where each one starts.
    for (const Plane& p : layer.planes)
        if (p.size() != n) return std::unexpected(fmt::format("plane size mismatch: expected {}, got {}", n, p.size()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(fmt::format("create {}: {}", path.string(), sys_error(errno)));
    std::uint8_t head[16];
    // The four header fields are written low byte first whatever the machine's byte order; a width
    // of 6000 (0x1770) becomes 70 17 00 00. The planes follow as the floats lie in memory.
    const std::uint32_t fields[4] = {hh_tiled::kRawF32Magic, 3, layer.width, layer.height};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) head[4 * i + b] = std::uint8_t(fields[i] >> (8 * b));
    if (!write_all(fd, head, sizeof head)) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return std::unexpected(fmt::format("write raw header {}: {}", path.string(), sys_error(e)));
    }
    for (const Plane& p : layer.planes) {
        if (!write_all(fd, p.data(), p.size() * sizeof(float))) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("write raw plane {}: {}", path.string(), sys_error(e)));
        }
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // input file counts as written.
    if (::close(fd) != 0) return std::unexpected(fmt::format("write raw plane {}: {}", path.string(), sys_error(errno)));
    return {};
}

// What apply.json was just before the script started: a "cancel" counts only
// in a file that differs from it, so a cancel left over from an earlier run
// in a shared job folder does not stop this one.
struct FileIdentity {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A file that cannot be examined gives the default identity, so absent before and absent now
// compare equal and no cancel is seen.
FileIdentity identity_of(const fs::path& p) {
    struct stat st {};
    FileIdentity id;
    if (::stat(p.c_str(), &st) != 0) return id;
    id.present = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return id;
}

// The identity test comes first, so an unchanged apply.json costs one stat per check and is not
// read. A changed file is searched for the quoted word instead of being parsed, so it does not
// matter which key holds it. A file that has been deleted since then differs too, but gives no
// text and so no cancel.
bool cancel_requested(const Job& job, const FileIdentity& before) {
    const fs::path apply = job.file("apply.json");
    if (identity_of(apply) == before) return false;
    const auto t = job::read_text(apply);
    return t && t->find("\"cancel\"") != std::string::npos;
}

std::string one_decimal(double v) { return text::fixed(v, 1); }

// Unset, NaN and infinite values take the fallback; finite ones are limited to 0..hi. With hi 100,
// -5 gives 0 and 130 gives 100.
double clamped_or(const std::optional<double>& v, double fallback, double hi) {
    const double x = v && std::isfinite(*v) ? *v : fallback;
    return std::clamp(x, 0.0, hi);
}

// A result file read back as planes.
std::expected<hh_tiled::RawPlanes, std::string> read_result(const Job& job, const char* f32, const char* fits) {
    // The FITS file is used only when the raw file is absent. A raw file that exists but cannot be
    // read is an error, not a reason to fall back.
    if (job::is_file(job.file(f32))) return hh_tiled::read_raw_f32_planes(job.file(f32));
    auto r = read_fits(job.file(fits));
    if (!r) return std::unexpected(r.error());
    hh_tiled::RawPlanes out;
    out.planes = std::move(r->planes);
    // FITS sizes are 64-bit and RawPlanes holds 32-bit ones. A side that does not fit turns the
    // size into 0 x 0, which cannot match a layer with pixels and so fails the run's size check.
    out.width = std::uint32_t(std::min<std::uint64_t>(r->width, UINT32_MAX));
    out.height = std::uint32_t(std::min<std::uint64_t>(r->height, UINT32_MAX));
    if (r->width > UINT32_MAX || r->height > UINT32_MAX) out.width = out.height = 0;
    return out;
}

// The report used when round-report.json cannot be read as JSON.
Json fallback_report() {
    // Before and after are equal, so rounding_made_worse finds nothing to object to and a missing
    // report alone does not discard the result.
    Json r = Json::object();
    r["stars"] = 0;
    r["rounded"] = 0;
    r["before"] = 1.0;
    r["after"] = 1.0;
    return r;
}

// Resolves a bare command name through PATH.
std::optional<fs::path> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        // An empty PATH entry stands for the current folder: "/a::/b" is tried as /a, then ".",
        // then /b. At the last entry colon is npos, so substr takes the rest, and the loop ends
        // after testing it.
        const std::string_view dir = rest.substr(0, colon);
        const fs::path c = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        if (job::is_file(c) && ::access(c.c_str(), X_OK) == 0) return c;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

// Gives the user's sentence only when the report holds both figures and the second is strictly
// larger: 1.20 -> 1.25 is refused, 1.20 -> 1.20 passes. Anything missing or not a number gives no
// verdict, and the result is kept.
std::optional<std::string> rounding_made_worse(const Json& report) {
    if (!report.is_object()) return std::nullopt;
    const auto before = report.find("before"), after = report.find("after");
    if (before == report.end() || after == report.end() || !before->is_number() || !after->is_number())
        return std::nullopt;
    const double b = before->get<double>(), a = after->get<double>();
    if (!(a > b)) return std::nullopt;
    return fmt::format("Round Stars left the picture as it was: its stars came out more elongated "
                       "(elongation {:.2f} -> {:.2f}).",
                       b, a);
}

// Case and surrounding blanks do not matter, so " High " gives "high". Unset or unknown text gives
// "medium", so the script and quality_label only ever receive one of four keys.
std::string normalize_round_quality(const std::optional<std::string>& quality) {
    const std::string q = quality ? text::lower_ascii(text::trim(*quality)) : std::string();
    if (q == "low" || q == "high" || q == "super") return q;
    return "medium";
}

std::string quality_label(std::string_view key) {
    if (key == "low") return "Low";
    if (key == "high") return "High";
    if (key == "super") return "Super High";
    return "Medium";
}

fs::path speeds_path() { return paths::support_dir() / "tool-speed.json"; }

// Being an executable file is not enough: the interpreter must also import the packages the script
// needs. Each call starts a process, so callers test for the file first.
bool import_probe(const fs::path& python) {
    auto r = platform::run_child({python, {"-B", "-c", "import numpy, scipy, PIL"}, {{"PYTHONDONTWRITEBYTECODE", "1"}}});
    return r && !r->signalled && r->status == 0;
}

// The first interpreter that passes the probe wins, so the order of the list is the order of
// preference, with the app's own copy ahead of installed ones. A SKY_HANDHELD_PYTHON that is
// empty, missing on disk or fails the probe is passed over and the search goes on. Nothing is
// remembered between calls.
std::optional<fs::path> handheld_python() {
    if (const char* v = std::getenv("SKY_HANDHELD_PYTHON"); v && *v) {
        const fs::path p(v);
        if (job::is_file(p) && import_probe(p)) return p;
    }
    std::vector<fs::path> candidates = {
        paths::resources_dir() / ("python-" + platform::arch_name()) / "bin" / "python3",
        "/opt/homebrew/bin/python3",
        "/usr/local/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/Current/bin/python3",
        // Debian's interpreter, where numpy, scipy and PIL are packaged, before
        // whatever python3 comes first on PATH.
        "/usr/bin/python3",
    };
    for (const auto& c : candidates)
        if (job::is_file(c) && import_probe(c)) return c;
    if (auto bare = on_path("python3"); bare && import_probe(*bare)) return bare;
    return std::nullopt;
}

// The result depends on the disk as well as on the parameters: the solver, the catalogue folder
// and the sky mask are named only when found now. Both raw and FITS outputs are named, and
// read_result later picks between them.
ScriptCommand round_command(const Job& job, const RemoveParams& p, const fs::path& script,
                            const std::string& quality_key, bool sky_mask) {
    ScriptCommand c;
    auto& a = c.args;
    a = {"-B",
         "-u",
         script.string(),
         "--input-f32",
         job.file("round-in.f32").string(),
         "--output-starless-f32",
         job.file("round-starless.f32").string(),
         "--output-stars-f32",
         job.file("round-stars.f32").string(),
         "--output-starless-fits",
         job.file("round-starless.fits").string(),
         "--output-stars-fits",
         job.file("round-stars.fits").string(),
         "--report-json",
         job.file("round-report.json").string()};
    if (p.doc_path && !p.doc_path->empty()) a.insert(a.end(), {"--doc-path", *p.doc_path});
    if (const fs::path s = paths::sorvenna(); job::is_file(s)) a.insert(a.end(), {"--sorvenna", s.string()});
    if (const auto idx = catalogs::index_candidates(job); !idx.empty())
        a.insert(a.end(), {"--catalog-dir", idx.front().string()});
    // Needs both the caller's finding that the sky was readable and the file itself, so the script
    // is not sent to a mask that is not there.
    if (sky_mask && job::is_file(job.file("sky.pgm"))) a.insert(a.end(), {"--sky-mask", job.file("sky.pgm").string()});
    a.insert(a.end(), {"--quality", quality_key});
    // Unset gives 50.0 here and for the field uniformity.
    a.insert(a.end(), {"--star-ramp", one_decimal(clamped_or(p.star_ramp, 50, 100))});
    a.insert(a.end(), {"--field-uniformity", one_decimal(clamped_or(p.field_uniformity, 50, 100))});
    if (p.enhance_nebula) a.push_back("--enhance-nebula");
    const double nebula = clamped_or(p.nebula_strength, 100, 150);
    // Kept as text because HH_NEBULA_STRENGTH below is worked out from it, so argument and
    // environment describe the same strength: 87.26 prints as 87.3 and gives 0.873.
    const std::string nebula_text = one_decimal(nebula);
    a.insert(a.end(), {"--nebula-strength", nebula_text});

    auto& e = c.env;
    // The script learns of hh-perf.json only while tracing is on; the run then merges that file
    // into perf-timings.json.
    if (job::perf_trace_enabled()) {
        e.emplace_back("QY_PERF_TRACE", "1");
        e.emplace_back("QY_PERF_HH_FILE", job.file("hh-perf.json").string());
    }
    e.emplace_back("QY_SUPPORT_ROOT", paths::support_dir().string());
    e.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
    e.emplace_back("PYTHONIOENCODING", "utf-8");
    e.emplace_back("PYTHONUTF8", "1");
    e.emplace_back("PYTHONNOUSERSITE", "1");
    e.emplace_back("HH_NEBULA_RECON", p.enhance_nebula ? "hybrid" : "0");
    // The command line's value (one decimal) divided by 100.
    e.emplace_back("HH_NEBULA_STRENGTH", text::fixed(text::parse_double(nebula_text).value_or(nebula) / 100.0, 3));
    // Blank text leaves the variable unset instead of passing an empty device name.
    if (p.gpu_device) {
        const std::string_view d = text::trim(*p.gpu_device);
        if (!d.empty()) e.emplace_back("GANTRIX_DEVICE", std::string(d));
    }
    return c;
}

// Loads the picture and finds out whether the run can be done, then hands over to
// remove_round_handheld. An unreadable input.tif is reported before anything else. A request
// without a strength, a missing interpreter and a missing script all get the same answer,
// kStarRemovalAnswer.
std::expected<Json, std::string> remove(const Job& job, const Progress& progress, const RemoveParams& p) {
    const auto t0 = Clock::now();
    auto layer = read_rgb(job.file("input.tif"));
    if (!layer) return std::unexpected(layer.error());
    job::perf_record_ms(job, "remove_read_rgb_ms", ms_since(t0));
    const auto t1 = Clock::now();
    // Only whether the sky can be read matters here; the weights used for blending are loaded
    // later through sky_weight.
    const bool sky_mask = read_sky(job.dir, layer->width, layer->height).has_value();
    // Placed before the interpreter search, which may start several processes. It also guarantees
    // the strength that remove_round_handheld dereferences without a test.
    if (!p.round_strength) return std::unexpected(kStarRemovalAnswer);
    job::perf_record_ms(job, "remove_sky_detect_ms", ms_since(t1));
    const auto t2 = Clock::now();
    const auto python = handheld_python();
    job::perf_record_ms(job, "handheld_python_probe_ms", ms_since(t2));
    const auto script = paths::resource("handheld/handheld_round.py");
    if (!python || !script) return std::unexpected(kStarRemovalAnswer);
    // The layer is moved, so its planes are not copied; it must not be used here afterwards.
    return remove_round_handheld(job, progress, p, *python, *script, std::move(*layer), sky_mask);
}

// The caller must have set p.round_strength. The script works on the whole picture at full
// strength; the strength and the sky are applied here afterwards by blending its planes with the
// input layer, which is why the layer stays in memory during the run.
std::expected<Json, std::string> remove_round_handheld(const Job& job, const Progress& progress,
                                                       const RemoveParams& p, const fs::path& python,
                                                       const fs::path& script, Layer layer, bool sky_mask) {
    const auto t_total = Clock::now();
    // Cancel and close ask this run to stop and wait for it: the work files go
    // on every way out (before the run counts as ended), round-log.txt stays.
    const RunGuard run;
    // Locals are destroyed in reverse order, so this has to stay declared after run.
    struct WorkFiles {
        const Job& job;
        ~WorkFiles() {
            remove_files(job, {"round-in.f32", "round-starless.f32", "round-stars.f32", "round-starless.fits",
                               "round-stars.fits", "round-report.json", "hh-perf.json"});
        }
    } const work_files{job};
    const std::string quality = normalize_round_quality(p.quality);
    progress("[init] Selected quality: " + quality_label(quality) + " — Processing started…", 3);

    auto t = Clock::now();
    const std::optional<Plane> weight = sky_weight(job.dir, layer.width, layer.height);
    job::perf_record_ms(job, "round_hh_read_sky_weight_ms", ms_since(t));

    // Results left by an earlier run in the same folder would otherwise be taken for this one's if
    // the script ended without writing its own.
    remove_files(job, {"round-in.f32", "round-starless.f32", "round-stars.f32", "round-starless.fits",
                       "round-stars.fits", "round-report.json", "hh-perf.json"});
    t = Clock::now();
    if (auto w = write_raw_input(job.file("round-in.f32"), layer); !w) return std::unexpected(w.error());
    job::perf_record_ms(job, "round_hh_write_raw_f32_ms", ms_since(t));

    const ScriptCommand cmd = round_command(job, p, script, quality, sky_mask);
    const auto t_python = Clock::now();
    // Truncated before the watch begins, so progress lines of an earlier run are not forwarded
    // again.
    const int log = ::open(job.file("round-log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log < 0) return std::unexpected("Round Stars engine did not start (" + sys_error(errno) + ").");

    // The whole object is kept and written back later, so entries under other keys survive the
    // update of "round_hh".
    Json speeds = job::read_json(speeds_path()).value_or(Json::object());
    if (!speeds.is_object()) speeds = Json::object();
    const double megapixels = double(layer.width) * layer.height / 1e6;
    {
        // Worked out as the run expects it to take; not shown.
        const double speed = speeds.contains("round_hh") && speeds["round_hh"].is_number()
                                 ? speeds["round_hh"].get<double>()
                                 : 0.5;
        [[maybe_unused]] const double expected_s = std::max(megapixels * speed + 3.0, 0.1);
    }

    const FileIdentity apply_before = identity_of(job.file("apply.json"));
    // Writing the input can take a while; a stop asked in that time ends the run here, before a
    // process exists.
    if (run.stop_asked()) {
        ::close(log);
        return std::unexpected(kFailed);
    }
    const auto started = Clock::now();
    auto pid = platform::spawn_child({python, cmd.args, cmd.env, true}, log);
    ::close(log);
    if (!pid) return std::unexpected("Round Stars engine did not start (" + pid.error() + ").");

    platform::ChildOutcome outcome;
    {
        // The block limits the guard's life. Once reap_child below releases the process id, the
        // system may give it to another process, so nothing may signal it after that.
        ChildGuard guard(*pid);
        const bool host_io = tasks::qy_perf_host_io();
        // With the switch on, the loop wakes every 50 ms but reads files at most every 200 ms;
        // with it off, both happen on each 400 ms turn.
        const auto poll = std::chrono::milliseconds(host_io ? 50 : 400);
        const auto check_every = std::chrono::milliseconds(host_io ? 200 : 0);
        auto next_check = Clock::now();
        // The log is read whole each time; this count of lines already passed on keeps them from
        // being reported twice.
        std::size_t forwarded = 0;
        bool started_reported = false;
        std::optional<std::string> watch_error;
        for (;;) {
            // Three answers: an error when the child cannot be watched, an empty value while it
            // runs, and its outcome once it has ended.
            auto ended = platform::child_ended(*pid);
            if (!ended) {
                watch_error = ended.error();
                break;
            }
            const bool done = ended->has_value();
            // Tested on each turn, ahead of the file interval, so a closing app does not wait for
            // the next log check.
            if (!done && run.stop_asked()) {
                // The wait after the loop confirms the end. The later stop_asked test still
                // answers kFailed if the script had just finished with status 0.
                terminate_pid_tree(std::uint32_t(*pid));
                platform::signal_process(*pid, SIGKILL);
                break;
            }
            // Skipped once the child has ended, so its last lines are read without delay.
            if (!done && Clock::now() < next_check) {
                std::this_thread::sleep_for(poll);
                continue;
            }
            next_check = Clock::now() + check_every;
            if (!done && cancel_requested(job, apply_before)) {
                terminate_pid_tree(std::uint32_t(*pid));
                platform::signal_process(*pid, SIGKILL);
                break;
            }
            // The end was sampled before this read, so on the final turn the text holds whatever
            // the script wrote up to its exit. Lossy decoding is needed because a read can fall in
            // the middle of a multi-byte character.
            const auto text = job::read_text(job.file("round-log.txt"));
            const auto lines = progress_lines(text ? text::utf8_lossy(*text) : std::string());
            // The script's 0..100 is mapped to 15..85, so 50 shows as 50. The rest of the bar
            // belongs to the steps before and after it.
            for (; forwarded < lines.size(); ++forwarded)
                progress(lines[forwarded].text, 15.0 + 0.7 * lines[forwarded].percent);
            // Shown once, while the script has started but not yet logged any progress.
            if (lines.empty() && !done && !started_reported) {
                progress("[init] Processing started…", 5);
                started_reported = true;
            }
            if (done) break;
            std::this_thread::sleep_for(poll);
        }
        // Learnt without reaping; the guard goes before the id is released.
        if (watch_error) return std::unexpected("Round Stars engine did not start (" + *watch_error + ").");
        auto end = platform::child_ended(*pid);
        // After a kill the process may need a moment to go; after a normal end the first answer
        // already holds the outcome and the loop is skipped.
        while (end && !end->has_value()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            end = platform::child_ended(*pid);
        }
        if (!end) return std::unexpected("Round Stars engine did not start (" + end.error() + ").");
        outcome = **end;
        const bool ok = !outcome.signalled && outcome.status == 0;
        // Small pictures are left out, since start-up time would dominate their figure, and so are
        // failed or killed runs, whose time says nothing about speed.
        if (ok && megapixels > 0.5) {
            const double secs = std::chrono::duration<double>(Clock::now() - started).count();
            // Seconds per megapixel after a fixed 3 s for start-up: 24 megapixels in 15 s give (15
            // - 3) / 24 = 0.5. The floor keeps a run shorter than 3 s from storing a negative
            // speed.
            speeds["round_hh"] = std::max((secs - 3.0) / megapixels, 0.02);
            std::error_code ec;
            fs::create_directories(speeds_path().parent_path(), ec);
            job::write_atomic(speeds_path(), job::compact(speeds));
        }
    }
    (void)platform::reap_child(*pid);
    job::perf_record_ms(job, "round_hh_python_ms", ms_since(t_python));

    if (job::perf_trace_enabled()) {
        if (auto hh = job::read_json(job.file("hh-perf.json"))) {
            // Held across both the read and the write, so a timing recorded under the same mutex
            // in between is not lost.
            std::lock_guard lock(job::perf_mutex());
            Json perf = job::read_json(job.file("perf-timings.json")).value_or(Json::object());
            if (!perf.is_object()) perf = Json::object();
            perf["hh_stages"] = *hh;
            job::write_pretty(job.file("perf-timings.json"), perf);
        }
    }
    // Removed as soon as the script is done with it, because it is large: 24 megapixels in three
    // float planes take 288 MB.
    remove_files(job, {"round-in.f32"});
    if (outcome.signalled || outcome.status != 0 || run.stop_asked()) return std::unexpected(kFailed);

    progress("[save] Finishing touches…", 95);
    t = Clock::now();
    auto starless = read_result(job, "round-starless.f32", "round-starless.fits");
    if (!starless) return std::unexpected(starless.error());
    auto stars = read_result(job, "round-stars.f32", "round-stars.fits");
    if (!stars) return std::unexpected(stars.error());
    job::perf_record_ms(job, "round_hh_read_raw_ms", ms_since(t));
    // The blends below pair each result pixel with the input pixel at the same index, so all sizes
    // must agree first.
    if (starless->width != layer.width || starless->height != layer.height || stars->width != layer.width ||
        stars->height != layer.height)
        return std::unexpected(fmt::format("Round Stars size mismatch: got ({}x{}, {}x{}), expected {}x{}",
                                           starless->width, starless->height, stars->width, stars->height,
                                           layer.width, layer.height));
    for (auto* r : {&*starless, &*stars}) {
        // From here on exactly three planes are needed. A single grey plane is copied to all
        // three, planes past the third are dropped, and none or two cannot be read as a colour
        // picture.
        const std::size_t n = r->planes.size();
        if (n == 0 || n == 2)
            return std::unexpected(fmt::format("Round Stars gave a result with {} planes; see round-log.txt in the job folder.", n));
        if (n == 1) r->planes = {r->planes[0], r->planes[0], r->planes[0]};
        r->planes.resize(3);
    }

    // The script's own figure of how elongated the stars were and came out:
    // a result it says is worse is not handed back as a success.
    Json report = job::read_json(job.file("round-report.json")).value_or(Json());
    // Covers an unreadable report and one that holds a plain null.
    if (report.is_null()) report = fallback_report();
    // Decided before any TIFF is written, so starless.tif and stars.tif from an earlier run stay
    // as they were.
    if (auto worse = rounding_made_worse(report)) {
        remove_files(job, {"round-starless.f32", "round-stars.f32", "round-starless.fits", "round-stars.fits",
                           "round-report.json", "hh-perf.json"});
        return std::unexpected(*worse);
    }

    t = Clock::now();
    Planes& S = starless->planes;
    Planes& T = stars->planes;
    // The NaN-aware clamp is needed because parse_star_request lets NaN through.
    const float s = clamp_nan(float(*p.round_strength), 0.0f, 1.0f);
    // At full strength the script's planes are used as they are. Below it, the starless planes are
    // blended with the input planes, while the star planes need only the factor.
    if (s < 1.0f)
        for (int c = 0; c < 3; ++c) {
            blend_strength_starless(S[c], layer.planes[c], s);
            blend_strength_stars(T[c], s);
        }
    if (weight)
        for (int c = 0; c < 3; ++c) {
            blend_sky_starless(S[c], layer.planes[c], *weight);
            blend_sky_stars(T[c], *weight);
        }
    // Follows both blends and comes before is_linear and to_screen, so these work on values
    // already limited to the range.
    for (int c = 0; c < 3; ++c) {
        clamp_unit_plane(S[c]);
        clamp_unit_plane(T[c]);
    }
    bool screen = false;
    // Screen blending is a wish, not a promise: linear data stay additive even when it was asked
    // for, and the answer's "blend" reports what was really used.
    if (p.blend_screen && !is_linear(T, S)) {
        to_screen(T, S);
        screen = true;
    }
    job::perf_record_ms(job, "round_hh_blend_clamp_ms", ms_since(t));

    t = Clock::now();
    // The last stop check here: a stop seen now leaves the old output pair untouched, while a
    // later one no longer prevents the new layers from being written.
    if (run.stop_asked()) return std::unexpected(kFailed);
    if (auto w = write_tiff16(job.file("starless.tif"), S, layer.width, layer.height); !w)
        return std::unexpected(w.error());
    if (auto w = write_tiff16(job.file("stars.tif"), T, layer.width, layer.height); !w)
        return std::unexpected(w.error());
    job::perf_record_ms(job, "round_hh_write_tiffs_ms", ms_since(t));

    if (p.also_denoise) {
        progress("Reducing the noise…", 94);
        // The noise reducer's answer ends the run; the rounded layers stay
        // written, and the answer says so.
        auto d = run_denoiser(std::move(S));
        // Only a failure is taken from d; on success the answer below is still the rounding's. S
        // has been moved from, so nothing after this may read it.
        if (!d) return std::unexpected(kRoundedNotDenoised + d.error());
    }

    job::perf_record_ms(job, "round_hh_total_ms", ms_since(t_total));
    progress("[save] ✓ Processing complete", 100);

    Json r = Json::object();
    r["status"] = "ok";
    r["mode"] = "round";
    r["width"] = layer.width;
    r["height"] = layer.height;
    // Passed on whole; when no report could be read, this is the fallback with 0 stars.
    r["rounding"] = report;
    // Says that the sky could be read, not that the weights changed any pixel.
    r["sky"] = sky_mask;
    r["noise"] = p.also_denoise;
    r["blend"] = screen ? "screen" : "add";
    return r;
}

}  // namespace brevant::stars
