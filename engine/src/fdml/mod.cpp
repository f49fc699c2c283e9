/*
 * Runs one model stage from an input FITS frame to an output FITS file and returns a report of the
 * run. The model choice comes first, then the frame is read while its session is built, then a
 * memory check decides whether the pipeline may start. Finished rows can be written by a second
 * thread during inference; if none were sent, the whole result is written at the end. Sessions,
 * catalogue positions and disc rows live in process-wide holders, each behind its own mutex, so
 * the catalogue slot must be reset for each frame.
 */
#include "fdml/mod.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include "fdml/pipeline.hpp"
#include "fits.hpp"
#include "options.hpp"
#include "outcome.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "progress.hpp"

namespace quillan::fdml {

namespace {

using Clock = std::chrono::steady_clock;

using output::seconds_since;

struct SessionKey {
    std::filesystem::path path;
    std::string device;
    std::size_t batch = 0;
    std::size_t tile = 0;
    // Compares path, device, batch and tile in that order, so two requests share a session only
    // when all four are equal; the same model with another tile size gets its own entry.
    bool operator<(const SessionKey& o) const {
        return std::tie(path, device, batch, tile) < std::tie(o.path, o.device, o.batch, o.tile);
    }
};

// Process-wide: sessions live until the process exits. The cache itself is
// never destroyed, but its sessions are released by an exit handler registered
// once the first session is built: exit handlers run in the reverse order of
// their registration, so the sessions (and the worker threads of their pools)
// end before the runtime library's own statics that building a session set up.
struct SessionCache {
    // Guards the map only. Sessions are shared pointers, so a caller goes on using one after the
    // lock is released.
    std::mutex lock;
    std::map<SessionKey, std::shared_ptr<SharedSession>> sessions;
};
SessionCache& session_cache() {
    static SessionCache* cache = new SessionCache();
    return *cache;
}

void release_sessions_at_exit() {
    SessionCache& cache = session_cache();
    // Declared outside the locked block so that the swapped-out sessions are destroyed when the
    // function returns, after the mutex is free. Their destructors therefore never run with the
    // cache locked.
    std::map<SessionKey, std::shared_ptr<SharedSession>> sessions;
    {
        const std::lock_guard lock(cache.lock);
        sessions.swap(cache.sessions);
    }
    // The cache's references end here: a session nobody else holds is
    // released with them, one still held elsewhere stays with its holder.
}

struct CatalogSlot {
    std::mutex lock;
    // Empty means that no catalogue stars are available for the current frame. run_fdml_stage
    // clears it before its catalogue gate and fills it only when the gate finds positions.
    std::optional<CatalogPositions> positions;
};
CatalogSlot& catalog_slot() {
    static CatalogSlot slot;
    return slot;
}

struct DiscDump {
    std::mutex lock;
    // append_disc_rows adds to the end, and the dump step of run_fdml_stage writes the rows out in
    // that order.
    std::vector<DiscRow> rows;
};
DiscDump& disc_dump() {
    static DiscDump dump;
    return dump;
}

// The product is formed in 128 bits, where two 64-bit factors cannot overflow, and is then clamped
// to the 64-bit maximum. A size too large to represent thus stays huge instead of wrapping to a
// small one that would pass the memory check.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(p);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the maximum minus b because a + b itself could wrap before it was tested.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Decimal gigabytes, so 11,200,000,000 bytes print as 11.2 GB.
double gb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// A FITS string value: quotes around, inner quotes doubled.
std::string fits_string(std::string_view text) {
    // For example, a'b becomes 'a''b' with its outer quotes.
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

// Returns a view into the caller's text, which must outlive it; text shorter than n comes back
// whole.
std::string_view prefix(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

// The stage's output file written while the tiles run: the rows the tiling finishes go to a thread of
// its own, which writes them (one core's kernel copy) while inference goes on, instead of the whole
// frame after it. Nothing is created unless the pipeline sends rows; close() tells whether the file
// is complete, and an output left incomplete is removed.
class StreamedOutput final : public pipeline::RowSink {
public:
    // The header is kept by reference, so it must outlive this object; the path and the card are
    // owned.
    StreamedOutput(std::filesystem::path path, std::size_t width, std::size_t height, const fits::FitsHeader& header,
                   fits::ExtraCard card)
        : path_(std::move(path)), width_(width), height_(height), header_(header), card_(std::move(card)) {}
    // The writer thread holds this object's address, so the object must stay where it was built.
    StreamedOutput(const StreamedOutput&) = delete;
    StreamedOutput& operator=(const StreamedOutput&) = delete;
    // The thread has to be joined before the members it uses are destroyed; destroying a joinable
    // std::thread would also end the process. After close() this second stop() finds nothing left
    // to join.
    ~StreamedOutput() override { stop(); }

    void rows(std::span<const std::span<float>> planes, std::size_t y0, std::size_t y1) override {
        const std::lock_guard lock(mutex_);
        // The first call starts the thread and records the planes; later calls add only a row
        // range, so they must refer to the same planes. The new thread waits for mutex_ in
        // write_loop until this call has queued its range.
        if (!thread_.joinable()) {
            planes_.assign(planes.begin(), planes.end());
            thread_ = std::thread([this] { write_loop(); });
        }
        queue_.emplace_back(y0, y1);
        wake_.notify_all();
    }

    void drain() override {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough: write_loop removes a range before writing it, so busy_
        // covers the one still being written. Once this returns, the writer is reading none of the
        // ranges queued so far.
        idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }

    // True when every row went out and the file is finished; false when no rows came (nothing written).
    std::expected<bool, std::string> close() {
        // Joining first lets the queued ranges go out and makes error_ and writer_ readable here
        // without the lock.
        stop();
        if (error_) return std::unexpected(*error_);
        if (!writer_) return false;
        if (auto done = writer_->finish(); !done) return std::unexpected(std::move(done.error()));
        return true;
    }

private:
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            // Set under the mutex so that the writer cannot miss it between testing its wait
            // condition and going to sleep.
            closing_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    void write_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
            // Reached with an empty queue only when closing_ is set. Ranges still queued at
            // closing time are written first, since a non-empty queue also satisfies the wait.
            if (queue_.empty()) return;
            const auto [y0, y1] = queue_.front();
            queue_.pop_front();
            busy_ = true;
            // The write runs unlocked so that rows() can queue more ranges without waiting for the
            // disk.
            lock.unlock();
            try {
                write(y0, y1);
            } catch (const std::bad_alloc&) {
                // An exception leaving a thread's function would end the process, so running out
                // of memory is stored as an error for close() to return. The first error is kept.
                if (!error_) error_ = fmt::format("{}: out of memory", path_.string());
            }
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    // On the writer thread; error_ and writer_ are its own until stop() has joined it.
    void write(std::size_t y0, std::size_t y1) {
        // After a failure the remaining ranges are still taken from the queue but not written, so
        // drain() and stop() finish instead of waiting forever.
        if (error_) return;
        if (!writer_) {
            // The file is opened at the first range, when planes_ gives the number of planes to
            // declare.
            auto opened = fits::FitsRowWriter::open(path_, width_, height_, planes_.size(), header_, card_);
            if (!opened) {
                error_ = std::move(opened.error());
                return;
            }
            writer_.emplace(std::move(*opened));
        }
        if (auto w = writer_->write_rows(planes_, y0, y1); !w) error_ = std::move(w.error());
    }

    std::filesystem::path path_;
    std::size_t width_, height_;
    const fits::FitsHeader& header_;
    fits::ExtraCard card_;
    // Views, not copies: the sample memory must stay valid until the queued rows are written. Set
    // before the thread starts and not changed afterwards, so the writer reads it without the
    // lock.
    std::vector<std::span<const float>> planes_;
    std::optional<fits::FitsRowWriter> writer_;
    std::optional<std::string> error_;
    std::mutex mutex_;
    // wake_ tells the writer of new ranges or closing; idle_ tells drain() that a range is done.
    std::condition_variable wake_, idle_;
    // Pairs of y0 and y1 as passed to rows(), written in the order they came.
    std::deque<std::pair<std::size_t, std::size_t>> queue_;
    bool busy_ = false;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace

std::expected<std::shared_ptr<SharedSession>, std::string>
session_for_model(const std::filesystem::path& model, std::span<const std::byte> bytes, std::size_t in_channels,
                  std::size_t out_channels, std::size_t batch, std::size_t tile, std::string_view device) {
    SessionKey key{model, std::string(device), batch, tile};
    SessionCache& cache = session_cache();
    {
        // The lock covers the lookup but not the build below, so a slow build does not hold up
        // callers whose session is already cached.
        const std::lock_guard lock(cache.lock);
        if (const auto it = cache.sessions.find(key); it != cache.sessions.end()) return it->second;
    }
    auto built = runtime::build_session_from(model, bytes, in_channels, out_channels, batch, tile, device);
    if (!built) return std::unexpected(std::move(built.error()));
    auto shared = std::make_shared<SharedSession>();
    shared->model = std::move(*built);
    {
        const std::lock_guard lock(cache.lock);
        // Two threads that miss on the same key both build, and the later one replaces the entry.
        // The earlier caller's session stays alive through its own shared pointer.
        cache.sessions.insert_or_assign(std::move(key), shared);
    }
    static std::once_flag exit_handler;
    // Reached only after a successful build, and call_once keeps later builds from registering the
    // handler again.
    std::call_once(exit_handler, [] { std::atexit(release_sessions_at_exit); });
    return shared;
}

void set_catalog_positions(std::optional<CatalogPositions> positions) {
    CatalogSlot& slot = catalog_slot();
    const std::lock_guard lock(slot.lock);
    slot.positions = std::move(positions);
}

std::optional<CatalogPositions> catalog_positions_copy() {
    CatalogSlot& slot = catalog_slot();
    const std::lock_guard lock(slot.lock);
    // Returns a copy made under the lock, so the reader is unaffected when the slot is replaced or
    // cleared.
    return slot.positions;
}

void append_disc_rows(std::span<const DiscRow> rows) {
    DiscDump& dump = disc_dump();
    const std::lock_guard lock(dump.lock);
    dump.rows.insert(dump.rows.end(), rows.begin(), rows.end());
}

// Projects resident memory plus a full copy of the frame as 4-byte samples and compares it with
// 70% of physical memory. Three 6000x4000 planes take 288 MB, or 576 MB for "starless". With 16 GB
// physical the ceiling is 11.2 GB: at 10.8 GB resident, "starless" projects 11.376 GB and is
// refused, while another stage projects 11.088 GB and proceeds.
MemoryBudget memory_budget(std::uint64_t physical, std::uint64_t resident, std::size_t planes, std::size_t width,
                           std::size_t height, std::string_view stage) {
    constexpr std::string_view phase = "fdml stage working set";
    MemoryBudget b;
    // Multiplying before dividing keeps the precision, and the 128-bit type keeps the
    // multiplication by 7 from overflowing.
    b.ceiling = static_cast<std::uint64_t>(static_cast<unsigned __int128>(physical) * 7 / 10);
    b.resident = resident;
    const std::uint64_t plane_bytes = saturating_mul(saturating_mul(width, height), 4);
    const std::uint64_t factor = stage == "starless" ? 2 : 1;
    b.alloc = saturating_mul(saturating_mul(planes, plane_bytes), factor);
    b.projected = saturating_add(resident, b.alloc);
    // A projection exactly at the ceiling still proceeds.
    b.proceed = b.projected <= b.ceiling;
    if (b.proceed) {
        b.message = fmt::format("memory budget: {:.1f} GB ceiling, {:.1f} GB resident, full-canvas copy {:.1f} GB "
                                "\u2192 proceeding ({})",
                                gb(b.ceiling), gb(b.resident), gb(b.alloc), phase);
    } else {
        // The 70 printed here is a separate constant from the 7/10 that sets the ceiling, as is
        // the rule name in report_verdict; a new limit means changing all three.
        b.message = fmt::format(
            "memory budget: {:.1f} GB ceiling, {:.1f} GB resident, full-canvas copy {:.1f} GB \u2192 REROUTE ({}): "
            "projected {:.1f} GB would breach {}% of physical RAM \u2014 drop a reloadable plane, free a consumed "
            "intermediate, or stream/band",
            gb(b.ceiling), gb(b.resident), gb(b.alloc), phase, gb(b.projected), 70);
    }
    return b;
}

void report_verdict(std::string_view verdict, std::string_view effect, std::string_view detail) {
    constexpr std::string_view rule = "70-percent-physical";
    std::string message = fmt::format("verdict: {}  rule: {}  cost: {}ms  effect: {}", verdict, rule, 0, effect);
    // Whitespace is trimmed from both ends through a view, without copying. The cast to unsigned
    // char is needed because std::isspace is undefined for negative char values.
    std::string_view trimmed = detail;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    if (!trimmed.empty()) message += fmt::format("  {}", trimmed);
    // Repeats the verdict, rule, cost and effect as separate fields, so a reader of the progress
    // stream need not parse the message text.
    const progress::ExtraFields extra = {
        {"verdict", std::string(verdict)}, {"rule", std::string(rule)}, {"cost_ms", 0}, {"effect", std::string(effect)}};
    progress::write_progress("stage", message, std::nullopt, "verdict", std::nullopt, std::nullopt, "complete", extra,
                             true);
}

std::expected<output::RunReport, std::string>
run_fdml_stage(const manifest::Manifest& manifest, std::string_view stage, std::string_view label,
               const std::filesystem::path& input, const std::filesystem::path& output,
               const std::optional<std::filesystem::path>& stars, std::string_view device) {
    const auto start = Clock::now();
    auto found = manifest::lookup_stage(manifest, stage);
    if (!found) return std::unexpected(std::move(found.error()));
    // These references point into the manifest, which must therefore outlive the run.
    const manifest::ModelEntry& model = *found->model;
    const std::string& model_name = *found->model_name;

    auto choice = runtime::choose_model_file(manifest.dir, model, device);
    if (!choice) return std::unexpected(std::move(choice.error()));

    // The session is built (or found in the cache) on the pool while the frame is read; the pipeline then
    // takes it from the cache. A failure here is met again, and reported, when the pipeline asks for it.
    tbb::task_group session_build;
    session_build.run([&] { (void)pipeline::session_for_choice(model, *choice, device); });
    const auto read_start = Clock::now();
    // The stages work on [0, 1]: integers relative to their full scale.
    auto image = fits::read_fits(input, fits::Scale::unit);
    // Taken before waiting for the session, so the reported read time leaves out any extra build
    // time.
    const double read_seconds = seconds_since(read_start);
    // Comes before the read error is checked, because the task refers to local variables by
    // reference and must end before any return.
    session_build.wait();
    if (!image) return std::unexpected(std::move(image.error()));
    const std::size_t width = image->width;
    const std::size_t height = image->height;

    // The stage's messages go to the progress stream; those that tell what became of the run (the
    // catalogue gate, a re-run at fp32) also follow the pipeline's notes in the report.
    std::vector<std::string> stage_notes;
    const auto say = [](const std::string& message) { outcome::report_stage_message(message); };
    const auto note = [&](std::string message) {
        // Sends the message out at once and also keeps it for the report; say() alone leaves no
        // trace there.
        say(message);
        stage_notes.push_back(std::move(message));
    };

    // The slot is process-wide, so positions left by an earlier frame would otherwise be applied
    // to this one.
    set_catalog_positions(std::nullopt);
    // The halo-law gate: where catalogue stars sit under the frame. It never stops the stage.
    if (stage == "starless" && options::HALO_LAW_ON.load() && options::STAR_FIX_ON.load()) {
        const auto gate_start = Clock::now();
        auto found_stars = catalog::catalog_positions(image->header, width, height);
        // There are three outcomes: an error, a lookup that succeeds but has nothing to offer, and
        // a list of positions. The first two leave the slot empty and the stage carries on.
        if (!found_stars) {
            note(
                fmt::format("FD-ML halo-law catalogue gate: off (v4) - {}", found_stars.error()));
        } else if (!*found_stars) {
            note("FD-ML halo-law catalogue gate: no TAN WCS or no UCAC4 u4b - off (v4)");
        } else {
            // The count is read before the next statement moves the positions into the slot.
            note(fmt::format("FD-ML halo-law catalogue gate: {} UCAC4 stars in the frame ({:.2f}s)",
                                                      (*found_stars)->size(), seconds_since(gate_start)));
            set_catalog_positions(std::move(**found_stars));
        }
    }

    // Measured after the frame has been read. If the resident size is unavailable it counts as 0,
    // and only the new allocation is weighed against the ceiling.
    const MemoryBudget budget = memory_budget(platform::physical_memory(), progress::process_resident_bytes().value_or(0),
                                              image->planes.size(), width, height, stage);
    say(budget.message);
    if (budget.proceed) {
        report_verdict("PROCEED", "ALLOC",
                       fmt::format("inputs: resident={:.1f}G alloc={:.1f}G ceiling={:.1f}G  phase={}", gb(budget.resident),
                                   gb(budget.alloc), gb(budget.ceiling), "fdml stage working set"));
    } else {
        report_verdict("REROUTE", "DROP-PLANE",
                       fmt::format("inputs: resident={:.1f}G alloc={:.1f}G ceiling={:.1f}G projected={:.1f}G  phase={}",
                                   gb(budget.resident), gb(budget.alloc), gb(budget.ceiling), gb(budget.projected),
                                   "fdml stage working set"));
        // Returns before the streamed output exists, so a refused run does not touch the output
        // path.
        return std::unexpected(fmt::format("FD-ML {} refused under resident-memory ceiling: {}", stage, budget.message));
    }

    say(fmt::format("FD-ML stage={} model={} version={} {} sha256={} input={} output={}",
                                              stage, model_name, model.version, choice->precision,
                                              prefix(choice->sha256, 12), input.string(), output.string()));

    // A lambda rather than a fixed value because choice may be replaced by the fp32 file; each
    // call then names the digest of the model in use.
    const auto output_card = [&] {
        return fits::ExtraCard{"FDML", fits_string(fmt::format("{} {}", model_name, prefix(choice->sha256, 16)))};
    };
    // Optional so that a failed first attempt can be discarded and replaced. It refers to
    // image->header, so image must stay alive until the output is closed.
    std::optional<StreamedOutput> streamed;
    streamed.emplace(output, width, height, image->header, output_card());
    const pipeline::PipelineContext ctx{model,  device, model_name,   *found->stage, image->planes,
                                        width,  height, Clock::now(), label,         &*streamed};
    auto result = pipeline::run_pipeline_locked(ctx, *choice);
    // Recognises the case by the error's text, so this phrase must stay in step with the message
    // the pipeline returns. The retry happens at most once and not for a model already at fp32;
    // other errors go straight to the return below.
    if (!result && result.error().find("non-finite model output") != std::string::npos &&
        choice->precision != "fp32") {
        note(fmt::format("FD-ML stage={}: {} model output not finite -> fp32", stage, choice->precision));
        auto fp32 = runtime::fp32_model_file(manifest.dir, model);
        if (!fp32) return std::unexpected(std::move(fp32.error()));
        *choice = std::move(*fp32);
        streamed.reset();  // the first attempt's rows and file go
        // output_card() runs again here, after choice was replaced, so the new file carries the
        // fp32 model's digest.
        streamed.emplace(output, width, height, image->header, output_card());
        // A second context with a fresh start time, so the retry is not timed from the start of
        // the failed attempt.
        const pipeline::PipelineContext again{model,  device, model_name,   *found->stage, image->planes,
                                              width,  height, Clock::now(), label,         &*streamed};
        result = pipeline::run_pipeline_locked(again, *choice);
    }
    if (!result) return std::unexpected(std::move(result.error()));
    // Saved for the closing message, since the next statement empties the list.
    const std::size_t input_planes = image->planes.size();
    // The input samples are no longer needed, so their memory goes before the dumps and output are
    // written. The header stays, as the writers below still use it.
    image->planes = {};
    choice->bytes.reset();

    // Intermediate results are written only when this variable is set. Unlike the catalogue gate,
    // a failure here ends the stage with an error.
    if (const char* dump = std::getenv("QUILLAN_FDML_DUMP")) {
        const std::filesystem::path folder = dump;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
        {
            DiscDump& discs = disc_dump();
            const std::lock_guard lock(discs.lock);
            std::string text;
            for (const DiscRow& r : discs.rows) text += fmt::format("{},{},{},{}\n", r.index, r.a, r.b, r.c);
            auto written = output::write_output(folder / fmt::format("{}_discs.csv", stage),
                                                [&](const std::filesystem::path& temp) -> std::expected<void, std::string> {
                                                    std::ofstream out(temp, std::ios::binary);
                                                    out << text;
                                                    // Closed before the check, because buffered text may
                                                    // fail to reach the disk only at this point.
                                                    out.close();
                                                    if (!out) return std::unexpected(fmt::format("{}: cannot write", temp.string()));
                                                    return {};
                                                });
            if (!written) return std::unexpected(std::move(written.error()));
        }
        for (const auto& [key, plane] : result->dumps) {
            // write_fits takes a list of planes, so each dump is wrapped as a one-plane frame and
            // gets its own file, named after the stage and its key.
            const std::vector<std::vector<float>> one{plane};
            auto written = output::write_output(folder / fmt::format("{}_{}.fits", stage, key),
                                                [&](const std::filesystem::path& temp) {
                                                    return fits::write_fits(temp, width, height, one, {});
                                                });
            if (!written) return std::unexpected(std::move(written.error()));
        }
    }

    const auto write_start = Clock::now();
    const fits::ExtraCard card = output_card();
    // Waits for the writer thread to finish. An error ends the stage, true means the file is
    // already complete, and false means no rows were streamed, so the whole frame is written
    // below.
    auto streamed_whole = streamed->close();
    if (!streamed_whole) return std::unexpected(std::move(streamed_whole.error()));
    if (!*streamed_whole)
        if (auto w = fits::write_fits(output, width, height, result->planes, image->header, card); !w)
            return std::unexpected(std::move(w.error()));
    // The stars file is written only if the caller gave a path and the pipeline produced star
    // planes; otherwise it is skipped without an error.
    if (stars && !result->stars.empty())
        if (auto w = fits::write_fits(*stars, width, height, result->stars, image->header, card); !w)
            return std::unexpected(std::move(w.error()));
    const double write_seconds = seconds_since(write_start);

    output::RunReport report;
    report.stage = std::string(stage);
    report.model = model_name;
    report.version = model.version;
    report.file = choice->path.string();
    report.sha256 = choice->sha256;
    report.precision = choice->precision;
    report.provider = result->provider;
    report.width = width;
    report.height = height;
    report.planes = result->planes.size();
    report.read_seconds = read_seconds;
    report.write_seconds = write_seconds;
    report.timings.pre = std::move(result->pre);
    // Not moved like its neighbours, because the totals at the end still read result->tiling.
    report.timings.tiling = result->tiling;
    report.timings.post = std::move(result->post);
    report.timings.post_seconds = result->post_seconds;
    report.timings.total_seconds = result->total_seconds;
    report.notes = std::move(result->notes);
    std::move(stage_notes.begin(), stage_notes.end(), std::back_inserter(report.notes));
    // Counts from entry into the function, so it includes reading, session building, any failed
    // first attempt, dumps and writing.
    report.wall_seconds = seconds_since(start);

    std::uint64_t run = 0, total = 0;
    double model_seconds = 0.0;
    // Adds up all tiling passes: passes of 48 out of 60 and 60 out of 60 tiles are reported as
    // 108/120.
    for (const output::TilingStats& t : result->tiling) {
        run += t.tiles_run;
        total += t.tiles_total;
        model_seconds += t.model_seconds;
    }
    outcome::report_stage_message(fmt::format("FD-ML stage={} done in {:.2f}s ({}x{}x{}, {}/{} tiles, model {:.2f}s, "
                                              "provider {})",
                                              stage, report.wall_seconds, width, height, input_planes, run, total,
                                              model_seconds, report.provider));
    return report;
}

}  // namespace quillan::fdml
