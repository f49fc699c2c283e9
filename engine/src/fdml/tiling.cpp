#include "fdml/tiling.hpp"

#include <oneapi/tbb/blocked_range.h>
#include "fdml/parallel.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform.hpp"

namespace quillan::fdml::tiling {

namespace {

using Clock = std::chrono::steady_clock;

using output::seconds_since;

// Runs body(i) for i in [begin, end) on the pool; `cost` is the rough work of
// one index, so that small loops stay on the calling thread.
template <class F>
void parallel_rows(std::size_t begin, std::size_t end, F&& body, std::size_t cost = 1) {
    par::for_each(begin, end, par::grain_for(cost), body);
}

// A bounded first-in first-out channel between two threads. Either side may
// close its end: a closed receiver makes sends fail, a closed sender ends
// receiving once the queue is empty.
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    bool send(T value) {
        std::unique_lock lock(mutex_);
        can_send_.wait(lock, [&] { return queue_.size() < capacity_ || !receiver_open_; });
        if (!receiver_open_) return false;
        queue_.push_back(std::move(value));
        can_receive_.notify_one();
        return true;
    }

    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        can_receive_.wait(lock, [&] { return !queue_.empty() || !sender_open_; });
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        can_send_.notify_one();
        return value;
    }

    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_open_ = false;
        can_receive_.notify_all();
    }

    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_open_ = false;
        queue_.clear();
        can_send_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable can_send_;
    std::condition_variable can_receive_;
    std::deque<T> queue_;
    std::size_t capacity_;
    bool sender_open_ = true;
    bool receiver_open_ = true;
};

// Tensor buffers handed round within a run: the cutting fills one, the model
// loop hands it back after the run, the output goes the same way from the
// blending. A run thus allocates as many buffers
// as are in flight at once, not two per tile.
class BufferPool {
public:
    // A buffer of `size` values (contents unspecified).
    std::vector<float> take(std::size_t size) {
        std::vector<float> v;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                v = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (v.capacity() < size) v = platform::reserve_large<float>(size);
        v.resize(size);
        return v;
    }

    void give(std::vector<float> v) {
        if (v.capacity() == 0) return;
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(v));
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<float>> free_;
};

struct Batch {
    std::size_t band = 0;
    std::vector<std::int64_t> xs;
};

struct BatchMessage {
    std::size_t band = 0;
    std::vector<std::int64_t> xs;
    std::vector<float> tensor;
};

struct OutputMessage {
    std::size_t band = 0;
    std::vector<std::int64_t> xs;
    std::vector<float> output;
};

struct Plan {
    std::vector<std::int64_t> x_origins;
    std::vector<std::int64_t> y_origins;
    std::vector<std::vector<std::uint8_t>> run_flags;  // per band, per x origin
    std::vector<Batch> batches;                        // in band order
    std::vector<std::size_t> batches_per_band;
    std::size_t tiles_run = 0;
};

// Every value of the tensor is written.
std::vector<float> fill_batch_input(const Batch& batch, std::int64_t y0, const TileFrame& frame,
                                    std::size_t c_in, std::size_t tile, BufferPool& pool) {
    const std::size_t n = batch.xs.size();
    const std::size_t area = tile * tile;
    std::vector<float> tensor = pool.take(n * c_in * area);
    // Tasks of `rows` tile rows of one channel of one tile, so that even a single tile is cut on every
    // thread of the pool.
    constexpr std::size_t rows = 64;
    const std::size_t blocks = (tile + rows - 1) / rows;
    parallel_rows(0, n * c_in * blocks, [&](std::size_t q) {
        const std::size_t k = q / blocks;
        const std::size_t t = k / c_in;
        const ChannelSource& src = frame.sources[k % c_in];
        float* block = tensor.data() + k * area;
        const std::int64_t x0 = batch.xs[t];
        // A tile clear of the left and right edges reads its rows straight.
        const bool mirrored = x0 < 0 || static_cast<std::uint64_t>(x0) + tile > frame.width;
        std::vector<std::size_t> cols;
        if (mirrored || src.kind != ChannelSource::Kind::Plane) {
            cols.resize(tile);
            for (std::size_t c = 0; c < tile; ++c) cols[c] = reflect(x0 + static_cast<std::int64_t>(c), frame.width);
        }
        const std::size_t first = (q % blocks) * rows;
        for (std::size_t r = first; r < std::min(tile, first + rows); ++r) {
            const std::size_t y = reflect(y0 + static_cast<std::int64_t>(r), frame.height);
            float* dst = block + r * tile;
            if (src.kind == ChannelSource::Kind::Plane && !mirrored) {
                const float* row = src.plane.data() + y * frame.width + static_cast<std::size_t>(x0);
                for (std::size_t c = 0; c < tile; ++c) dst[c] = std::isfinite(row[c]) ? row[c] : 0.0f;
            } else if (src.kind == ChannelSource::Kind::Plane) {
                const float* row = src.plane.data() + y * frame.width;
                for (std::size_t c = 0; c < tile; ++c) {
                    const float v = row[cols[c]];
                    dst[c] = std::isfinite(v) ? v : 0.0f;
                }
            } else {
                for (std::size_t c = 0; c < tile; ++c) dst[c] = src.input_at(cols[c], y, frame.width);
            }
        }
    }, rows * tile);
    if (frame.tile_hook) {
        const std::size_t span_len = c_in * area;
        parallel_rows(0, n, [&](std::size_t t) {
            frame.tile_hook(std::span<float>(tensor.data() + t * span_len, span_len), tile);
        }, std::size_t{1} << 15);
    }
    return tensor;
}

// How many batches are cut at once: a tile hook's work per tile is large enough to spread a group of
// batches across the pool.
std::size_t cut_group(const TileFrame& frame) { return frame.tile_hook ? 12 : 1; }

// The input tensors of batches [first, last), cut side by side across the batches.
std::vector<std::vector<float>> cut_batches(const Plan& plan, std::size_t first, std::size_t last,
                                            const TileFrame& frame, std::size_t c_in, std::size_t tile,
                                            BufferPool& pool) {
    std::vector<std::vector<float>> tensors(last - first);
    if (first == last) return tensors;
    parallel_rows(first, last, [&](std::size_t i) {
        const Batch& b = plan.batches[i];
        tensors[i - first] = fill_batch_input(b, plan.y_origins[b.band], frame, c_in, tile, pool);
    }, c_in * tile * tile * plan.batches[first].xs.size());
    return tensors;
}

// Body of the tile assembler: fills and sends the batches in plan order.
double assemble_batches(const Plan& plan, const TileFrame& frame, std::size_t c_in,
                        std::size_t tile, BufferPool& pool, Channel<BatchMessage>& out) {
    double busy = 0.0;
    const std::size_t group = cut_group(frame);
    for (std::size_t first = 0; first < plan.batches.size(); first += group) {
        const std::size_t last = std::min(first + group, plan.batches.size());
        const auto start = Clock::now();
        std::vector<std::vector<float>> tensors = cut_batches(plan, first, last, frame, c_in, tile, pool);
        busy += seconds_since(start);
        for (std::size_t i = first; i < last; ++i) {
            const Batch& b = plan.batches[i];
            if (!out.send(BatchMessage{b.band, b.xs, std::move(tensors[i - first])})) return busy;
        }
    }
    return busy;
}

struct AccumulateArgs {
    const Plan& plan;
    std::size_t c_out;
    std::size_t tile;
    std::size_t width;
    std::size_t height;
    const std::vector<double>& window;
    const std::vector<double>& wx;
    const std::vector<double>& wy;
    // Per column and per row: 1 where exactly one tile reaches it, with its full weight. A pixel lone
    // on both axes takes one tile's value as it stands, so a run tile writes it straight to the output.
    const std::vector<std::uint8_t>& lone_x;
    const std::vector<std::uint8_t>& lone_y;
    const std::vector<ChannelSource>& sources;
    const std::vector<PassRule>& rules;
    const std::function<double(double)>& transform;
    std::span<const std::span<float>> out;  // one plane per output channel
    const std::function<void(std::size_t, std::size_t)>& rows_final;
};

// In-frame rows [r0, r1) of a tile at origin o on an axis of length n.
std::pair<std::size_t, std::size_t> inside(std::int64_t o, std::size_t tile, std::size_t n) {
    const std::int64_t lo = std::max<std::int64_t>(-o, 0);
    const std::int64_t hi = std::max<std::int64_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(tile), static_cast<std::int64_t>(n) - o), lo);
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

// Column runs [a, b) of [lo, hi) (relative to origin o) over which mask[o + c] stays the same.
struct Run {
    std::size_t a, b;
    bool set;
};
std::vector<Run> runs_of(const std::vector<std::uint8_t>& mask, std::int64_t o, std::size_t lo, std::size_t hi) {
    std::vector<Run> runs;
    for (std::size_t c = lo; c < hi;) {
        const bool set = mask[static_cast<std::size_t>(o + static_cast<std::int64_t>(c))] != 0;
        std::size_t e = c + 1;
        while (e < hi && (mask[static_cast<std::size_t>(o + static_cast<std::int64_t>(e))] != 0) == set) ++e;
        runs.push_back({c, e, set});
        c = e;
    }
    return runs;
}

// The tile accumulator: blends each band's outputs, fills the skipped tiles from their pass-through
// sources and writes the finished rows. Batches come in plan order; a band is closed once its last
// batch is in (a band with no batch to run as soon as it is reached).
//
// The accumulator holds `tile` rows per output channel as a ring: frame row y lives in slot
// y mod tile. A band's rows that no later band reaches are written out and cleared in one pass, and
// the next band's new rows fall on exactly those slots, so nothing is moved between bands.
class BandBlender {
public:
    BandBlender(const AccumulateArgs& a, std::size_t acc_len, std::size_t cover_len)
        : a_(a), acc_(cleared<double>(acc_len)), cover_(cleared<std::uint8_t>(cover_len)), shared_runs_(runs_of(a.lone_x, 0, 0, a.width)) {
        close_ready();
    }

    bool done() const { return band_ == a_.plan.y_origins.size(); }
    double busy() const { return busy_; }

    // One batch's outputs, the next in plan order.
    void add(const OutputMessage& msg) {
        const auto start = Clock::now();
        blend(msg);
        ++received_;
        busy_ += seconds_since(start);
        close_ready();
    }

private:
    void close_ready() {
        while (!done() && received_ == a_.plan.batches_per_band[band_]) {
            const auto start = Clock::now();
            close_band();
            busy_ += seconds_since(start);
            ++band_;
            received_ = 0;
        }
    }

    std::size_t slot(std::int64_t y) const {
        const auto t = static_cast<std::int64_t>(a_.tile);
        return static_cast<std::size_t>(((y % t) + t) % t);
    }
    double* acc_row(std::size_t k, std::int64_t y) const {
        return acc_.get() + (k * a_.tile + slot(y)) * a_.width;
    }
    std::uint8_t* cover_row(std::int64_t y) const { return cover_.get() + slot(y) * a_.width; }

    void blend(const OutputMessage& msg) {
        const std::size_t tile = a_.tile;
        const std::size_t width = a_.width;
        const std::vector<double>& w = a_.window;
        const std::int64_t y0 = a_.plan.y_origins[band_];
        const auto [r0, r1] = inside(y0, tile, a_.height);
        const std::size_t per_tile = a_.c_out * tile * tile;
        for (std::size_t t = 0; t < msg.xs.size(); ++t) {
            const std::int64_t x0 = msg.xs[t];
            const auto [c0, c1] = inside(x0, tile, width);
            const std::vector<Run> runs = runs_of(a_.lone_x, x0, c0, c1);
            const float* tile_out = msg.output.data() + t * per_tile;
            parallel_rows(r0, r1, [&](std::size_t r) {
                const std::int64_t y = y0 + static_cast<std::int64_t>(r);
                const bool lone_row = a_.lone_y[static_cast<std::size_t>(y)] != 0;
                const double wr = w[r];
                // Frame column x0 + c is index c - c0 from col0.
                const std::size_t col0 = static_cast<std::size_t>(x0 + static_cast<std::int64_t>(c0));
                for (std::size_t k = 0; k < a_.c_out; ++k) {
                    double* row = acc_row(k, y) + col0;
                    float* dst = a_.out[k].data() + static_cast<std::size_t>(y) * width + col0;
                    const float* src = tile_out + k * tile * tile + r * tile;
                    for (const Run& run : runs) {
                        if (lone_row && run.set) {
                            // One tile at full weight: what blending and normalising give, without the
                            // accumulator (0 + v turns -0 into +0 as the sum does).
                            if (a_.transform) {
                                for (std::size_t c = run.a; c < run.b; ++c)
                                    dst[c - c0] = static_cast<float>(a_.transform(0.0 + static_cast<double>(src[c])));
                            } else {
                                for (std::size_t c = run.a; c < run.b; ++c)
                                    dst[c - c0] = static_cast<float>(0.0 + static_cast<double>(src[c]));
                            }
                        } else {
                            for (std::size_t c = run.a; c < run.b; ++c)
                                row[c - c0] += wr * w[c] * static_cast<double>(src[c]);
                        }
                    }
                }
                std::uint8_t* cov = cover_row(y) + col0;
                std::fill(cov, cov + (c1 - c0), std::uint8_t{1});
            }, a_.c_out * (c1 - c0));
        }
    }

    void close_band() {
        const AccumulateArgs& a = a_;
        const std::size_t b = band_;
        const std::size_t tile = a.tile;
        const std::size_t width = a.width;
        const std::vector<double>& w = a.window;
        const std::size_t bands = a.plan.y_origins.size();
        const std::int64_t y0 = a.plan.y_origins[b];
        const std::int64_t next = b + 1 < bands ? a.plan.y_origins[b + 1] : static_cast<std::int64_t>(a.height);
        const auto [r0, r1] = inside(y0, tile, a.height);
        // Skipped tiles blend in their pass-through sources.
        const auto& flags = a.plan.run_flags[b];
        for (std::size_t j = 0; j < flags.size(); ++j) {
            if (flags[j] & 1) continue;
            const std::int64_t x0 = a.plan.x_origins[j];
            const auto [c0, c1] = inside(x0, tile, width);
            parallel_rows(r0, r1, [&](std::size_t r) {
                const std::int64_t yi = y0 + static_cast<std::int64_t>(r);
                const auto y = static_cast<std::size_t>(yi);
                for (std::size_t k = 0; k < a.c_out; ++k) {
                    if (!a.rules[k].pass_through) continue;
                    const ChannelSource& src = a.sources[a.rules[k].source];
                    double* row = acc_row(k, yi);
                    for (std::size_t c = c0; c < c1; ++c) {
                        const std::size_t x = static_cast<std::size_t>(x0 + static_cast<std::int64_t>(c));
                        float s = src.input_at(x, y, width);
                        if (!std::isfinite(s)) s = 0.0f;
                        row[x] += w[r] * w[c] * static_cast<double>(s);
                    }
                }
            }, a.c_out * (c1 - c0));
        }
        // Rows that no later band reaches are final: they are written out and their slots cleared for
        // the rows the next band brings.
        const std::int64_t emit_lo = std::max<std::int64_t>(y0, 0);
        const std::int64_t emit_hi =
            std::min<std::int64_t>(std::max<std::int64_t>(next, 0), static_cast<std::int64_t>(a.height));
        if (emit_hi <= emit_lo) return;
        parallel_rows(static_cast<std::size_t>(emit_lo), static_cast<std::size_t>(emit_hi), [&](std::size_t y) {
            const auto yi = static_cast<std::int64_t>(y);
            std::uint8_t* cov = cover_row(yi);
            const bool covered = std::memchr(cov, 0, width) == nullptr;
            const bool lone_row = a.lone_y[y] != 0;
            const double wy = a.wy[y];
            for (std::size_t k = 0; k < a.c_out; ++k) {
                double* row = acc_row(k, yi);
                float* dst = a.out[k].data() + y * width;
                if (covered && !a.transform) {
                    // Lone pixels of a lone row are written already; their slots were never touched.
                    const auto blended = [&](std::size_t x0, std::size_t x1) {
                        for (std::size_t x = x0; x < x1; ++x) {
                            const double v = row[x];
                            row[x] = 0.0;
                            dst[x] = static_cast<float>(v / (wy * a.wx[x]));
                        }
                    };
                    if (!lone_row) {
                        blended(0, width);
                    } else {
                        for (const Run& run : shared_runs_)
                            if (!run.set) blended(run.a, run.b);
                    }
                    continue;
                }
                const PassRule& rule = a.rules[k];
                for (std::size_t x = 0; x < width; ++x) {
                    if (cov[x]) {
                        if (lone_row && a.lone_x[x]) continue;
                        double v = row[x] / (wy * a.wx[x]);
                        if (a.transform) v = a.transform(v);
                        dst[x] = static_cast<float>(v);
                    } else if (rule.pass_through) {
                        dst[x] = a.sources[rule.source].raw_at(x, y, width);
                    } else {
                        dst[x] = 0.0f;
                    }
                }
                std::fill(row, row + width, 0.0);
            }
            std::fill(cov, cov + width, std::uint8_t{0});
        }, a.c_out * width);
        if (a.rows_final) a.rows_final(static_cast<std::size_t>(emit_lo), static_cast<std::size_t>(emit_hi));
    }

    const AccumulateArgs& a_;
    // Zeroed storage, first touched on every thread of the pool.
    template <class T>
    static std::unique_ptr<T[]> cleared(std::size_t n) {
        std::unique_ptr<T[]> p = platform::large_scratch<T>(n);
        constexpr std::size_t chunk = std::size_t{1} << 18;
        par::for_each(0, (n + chunk - 1) / chunk, 1, [&](std::size_t q) {
            std::fill(p.get() + q * chunk, p.get() + std::min(n, (q + 1) * chunk), T{});
        });
        return p;
    }

    // The band's sums and which of its pixels a run tile covered, zero where no row is held.
    std::unique_ptr<double[]> acc_;
    std::unique_ptr<std::uint8_t[]> cover_;
    const std::vector<Run> shared_runs_;  // the lone and shared column runs of a whole row
    std::size_t band_ = 0;
    std::size_t received_ = 0;
    double busy_ = 0.0;
};

// Body of the accumulator thread: blends the outputs as they come.
std::expected<double, std::string> accumulate_bands(const AccumulateArgs& a, Channel<OutputMessage>& in,
                                                    BufferPool& pool, std::size_t acc_len, std::size_t cover_len) {
    BandBlender blender(a, acc_len, cover_len);
    while (!blender.done()) {
        std::optional<OutputMessage> msg = in.receive();
        if (!msg) return std::unexpected(std::string("tiling pipeline stopped"));
        blender.add(*msg);
        pool.give(std::move(msg->output));
    }
    return blender.busy();
}

[[noreturn]] void fatal(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

ChannelSource ChannelSource::of_plane(std::span<const float> plane) {
    ChannelSource s;
    s.kind = Kind::Plane;
    s.plane = plane;
    return s;
}

ChannelSource ChannelSource::of_transformed(std::span<const float> plane,
                                            std::function<float(float)> transform) {
    ChannelSource s;
    s.kind = Kind::TransformedPlane;
    s.plane = plane;
    s.transform = std::move(transform);
    return s;
}

ChannelSource ChannelSource::of_constant(float value) {
    ChannelSource s;
    s.kind = Kind::Constant;
    s.constant = value;
    return s;
}

ChannelSource ChannelSource::of_map(const BlockMap& map) {
    ChannelSource s;
    s.kind = Kind::Map;
    s.map = &map;
    return s;
}

float ChannelSource::input_at(std::size_t x, std::size_t y, std::size_t width) const {
    float v = 0.0f;
    switch (kind) {
    case Kind::Plane: v = plane[y * width + x]; break;
    case Kind::TransformedPlane: {
        const float p = plane[y * width + x];
        v = std::isfinite(p) ? transform(p) : 0.0f;
        break;
    }
    case Kind::Constant: v = constant; break;
    case Kind::Map: v = map->sample(x, y); break;
    }
    return std::isfinite(v) ? v : 0.0f;
}

float ChannelSource::raw_at(std::size_t x, std::size_t y, std::size_t width) const {
    switch (kind) {
    case Kind::Plane:
    case Kind::TransformedPlane: return plane[y * width + x];
    case Kind::Constant: return constant;
    case Kind::Map: return map->sample(x, y);
    }
    return 0.0f;
}

bool MapSelector::wants_tile(std::int64_t x0, std::int64_t y0, std::size_t tile) const {
    const auto t = static_cast<std::int64_t>(tile);
    return grid_max_in_box(map_, x0, x0 + t, y0, y0 + t) >= threshold_;
}

std::vector<double> tile_window(std::size_t tile, std::size_t ov) {
    std::vector<double> w(tile, 1.0);
    constexpr double pi = 3.141592653589793;
    for (std::size_t j = 0; j < ov && j < tile; ++j) {
        const double v =
            0.5 - 0.5 * std::cos((static_cast<double>(j) + 0.5) * pi / static_cast<double>(ov));
        w[j] = v;
        w[tile - 1 - j] = v;
    }
    return w;
}

std::vector<std::int64_t> tile_origins(std::size_t tile, std::size_t ov, std::size_t length) {
    std::vector<std::int64_t> origins;
    const auto stride = static_cast<std::int64_t>(tile - ov);
    const auto len = static_cast<std::int64_t>(length);
    if (stride <= 0) return origins;
    for (std::int64_t o = -static_cast<std::int64_t>(ov); o < len; o += stride) origins.push_back(o);
    return origins;
}

std::vector<double> axis_weight_sum(std::size_t tile, std::size_t ov, std::size_t length) {
    const std::vector<double> w = tile_window(tile, ov);
    std::vector<double> sum(length, 0.0);
    const auto len = static_cast<std::int64_t>(length);
    for (const std::int64_t b : tile_origins(tile, ov, length)) {
        for (std::size_t k = 0; k < tile; ++k) {
            const std::int64_t p = b + static_cast<std::int64_t>(k);
            if (p >= 0 && p < len) sum[static_cast<std::size_t>(p)] += w[k];
        }
    }
    return sum;
}

std::vector<std::uint8_t> lone_positions(std::size_t tile, std::size_t ov, std::size_t length) {
    const std::vector<double> w = tile_window(tile, ov);
    std::vector<std::uint32_t> count(length, 0);
    std::vector<double> sum(length, 0.0);
    const auto len = static_cast<std::int64_t>(length);
    for (const std::int64_t b : tile_origins(tile, ov, length))
        for (std::size_t k = 0; k < tile; ++k) {
            const std::int64_t p = b + static_cast<std::int64_t>(k);
            if (p < 0 || p >= len) continue;
            ++count[static_cast<std::size_t>(p)];
            sum[static_cast<std::size_t>(p)] += w[k];
        }
    std::vector<std::uint8_t> lone(length, 0);
    for (std::size_t i = 0; i < length; ++i) lone[i] = count[i] == 1 && sum[i] == 1.0 ? 1 : 0;
    return lone;
}

std::size_t reflect(std::int64_t i, std::size_t n) {
    if (n <= 1) return 0;
    const auto period = static_cast<std::int64_t>(2 * n - 2);
    std::int64_t m = i % period;
    if (m < 0) m += period;
    return static_cast<std::size_t>(m < static_cast<std::int64_t>(n) ? m : period - m);
}

std::expected<TilingStats, std::string>
run_tiled(const TileFrame& frame, std::size_t tile, std::size_t overlap, const TileOutputSpec& spec,
          runtime::TileModel& model, const TileSelector& selector, std::span<float> out,
          const ProgressFn& progress) {
    // A buffer of the right length is cut into its channel planes; any other
    // is handed on whole, and the size check below refuses it.
    const std::size_t c_out = model.out_channels();
    const std::size_t plane_len = frame.width * frame.height;
    std::vector<std::span<float>> planes;
    const bool fits = frame.height == 0 || frame.width <= std::numeric_limits<std::size_t>::max() / frame.height;
    if (fits && (c_out == 0 ? out.empty()
                            : plane_len <= std::numeric_limits<std::size_t>::max() / c_out &&
                                  out.size() == c_out * plane_len)) {
        for (std::size_t k = 0; k < c_out; ++k) planes.push_back(out.subspan(k * plane_len, plane_len));
    } else {
        planes.push_back(out);
    }
    return run_tiled(frame, tile, overlap, spec, model, selector, std::span<const std::span<float>>(planes),
                     progress);
}

std::expected<TilingStats, std::string>
run_tiled(const TileFrame& frame, std::size_t tile, std::size_t overlap, const TileOutputSpec& spec,
          runtime::TileModel& model, const TileSelector& selector,
          std::span<const std::span<float>> out, const ProgressFn& progress) {
    const auto start = Clock::now();
    const std::size_t width = frame.width;
    const std::size_t height = frame.height;
    const std::size_t n_src = frame.sources.size();
    if (width == 0 || height == 0) return std::unexpected(std::string("empty frame"));
    const std::size_t c_in = model.in_channels();
    const std::size_t c_out = model.out_channels();
    if (c_in != n_src || c_out != spec.out_channels)
        return std::unexpected(fmt::format("model expects {}->{} channels, tile source provides {}->{}",
                                           c_in, c_out, n_src, spec.out_channels));
    if (spec.rules.size() != spec.out_channels)
        return std::unexpected(std::string("one pass-through rule per output channel is required"));
    for (const PassRule& rule : spec.rules)
        if (rule.pass_through && rule.source >= n_src)
            return std::unexpected(
                fmt::format("pass-through input {} out of range ({} inputs)", rule.source, n_src));
    if (width > std::numeric_limits<std::size_t>::max() / height ||
        width * height > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(c_out, 1))
        return std::unexpected(std::string("frame too large"));
    const std::size_t need = width * height * c_out;
    std::size_t held = 0;
    bool planes_fit = out.size() == c_out;
    for (const std::span<float> plane : out) {
        held += plane.size();
        planes_fit = planes_fit && plane.size() == width * height;
    }
    if (!planes_fit || held != need)
        return std::unexpected(fmt::format("output buffer holds {} samples, need {}", held, need));
    for (const ChannelSource& src : frame.sources) {
        const bool is_plane = src.kind == ChannelSource::Kind::Plane ||
                              src.kind == ChannelSource::Kind::TransformedPlane;
        if (is_plane && src.plane.size() != width * height)
            return std::unexpected(std::string("input plane size does not match the frame"));
        if (src.kind == ChannelSource::Kind::Map &&
            (src.map == nullptr || src.map->block == 0 ||
             src.map->values.size() != src.map->nx * src.map->ny))
            return std::unexpected(std::string("coarse map source is malformed"));
        if (src.kind == ChannelSource::Kind::TransformedPlane && !src.transform)
            return std::unexpected(std::string("transformed plane source without a transform"));
    }
    if (tile < 2 || 2 * overlap > tile)
        return std::unexpected(fmt::format(
            "invalid tile geometry tile={} overlap={} (need tile >= 2, 2*overlap <= tile)", tile, overlap));

    // The plan.
    Plan plan;
    plan.x_origins = tile_origins(tile, overlap, width);
    plan.y_origins = tile_origins(tile, overlap, height);
    const std::vector<double> window = tile_window(tile, overlap);
    const std::vector<double> wx = axis_weight_sum(tile, overlap, width);
    const std::vector<double> wy = axis_weight_sum(tile, overlap, height);
    const std::vector<std::uint8_t> lone_x = lone_positions(tile, overlap, width);
    const std::vector<std::uint8_t> lone_y = lone_positions(tile, overlap, height);
    plan.run_flags.assign(plan.y_origins.size(), std::vector<std::uint8_t>(plan.x_origins.size(), 0));
    parallel_rows(0, plan.y_origins.size(), [&](std::size_t b) {
        for (std::size_t j = 0; j < plan.x_origins.size(); ++j)
            plan.run_flags[b][j] = selector.wants_tile(plan.x_origins[j], plan.y_origins[b], tile) ? 1 : 0;
    }, 1 << 15);
    const std::size_t batch = std::max<std::size_t>(model.batch_size(), 1);
    plan.batches_per_band.assign(plan.y_origins.size(), 0);
    for (std::size_t b = 0; b < plan.y_origins.size(); ++b) {
        Batch current{b, {}};
        for (std::size_t j = 0; j < plan.x_origins.size(); ++j) {
            if (!(plan.run_flags[b][j] & 1)) continue;
            ++plan.tiles_run;
            current.xs.push_back(plan.x_origins[j]);
            if (current.xs.size() == batch) {
                plan.batches.push_back(std::move(current));
                current = Batch{b, {}};
                ++plan.batches_per_band[b];
            }
        }
        if (!current.xs.empty()) {
            plan.batches.push_back(std::move(current));
            ++plan.batches_per_band[b];
        }
    }

    // The band accumulator and its coverage mask are made by the blender: beside a device on the
    // accumulator thread, while the first tiles are cut and run.
    const std::size_t acc_len = c_out * tile * width;
    const std::size_t cover_len = tile * width;
    if (progress) progress(0, plan.tiles_run);

    BufferPool pool;
    const AccumulateArgs args{plan, c_out, tile, width, height, window, wx, wy, lone_x, lone_y,
                              frame.sources, spec.rules, spec.transform, out, frame.rows_final};
    double model_seconds = 0.0;
    double our_busy = 0.0;
    std::size_t done = 0;
    const std::size_t area = tile * tile;
    // One model run: the result, or why it failed.
    const auto run_batch = [&](std::span<const float> tensor, std::size_t n,
                               std::vector<float>& result) -> std::expected<void, std::string> {
        const std::size_t expected = c_out * n * area;
        result = pool.take(expected);
        const auto t0 = Clock::now();
        if (auto ran = model.run_tiles_into(tensor, n, tile, result); !ran) return ran;
        if (result.size() != expected)
            return std::unexpected(fmt::format("model returned {} samples for {} tiles, expected {}",
                                               result.size(), n, expected));
        model_seconds += seconds_since(t0);
        done += n;
        if (progress) progress(done, plan.tiles_run);
        return {};
    };

    if (model.runs_on_host_cores()) {
        // The model's own threads take every core while it runs, and they slow down sharply whenever
        // anything else runs beside them. So nothing of ours runs during a run: between runs the
        // pool cuts the next batch and blends the last one, side by side.
        BandBlender blender(args, acc_len, cover_len);
        std::deque<std::vector<float>> ready;
        std::size_t next_cut = 0;
        // Cuts the next group of batches.
        const auto cut_ahead = [&] {
            const std::size_t last = std::min(next_cut + cut_group(frame), plan.batches.size());
            const auto t0 = Clock::now();
            std::vector<std::vector<float>> tensors = cut_batches(plan, next_cut, last, frame, c_in, tile, pool);
            our_busy += seconds_since(t0);
            for (auto& t : tensors) ready.push_back(std::move(t));
            next_cut = last;
        };
        cut_ahead();
        for (std::size_t i = 0; i < plan.batches.size(); ++i) {
            std::vector<float> tensor = std::move(ready.front());
            ready.pop_front();
            const Batch& b = plan.batches[i];
            std::vector<float> result;
            if (auto ran = run_batch(tensor, b.xs.size(), result); !ran) return std::unexpected(std::move(ran.error()));
            pool.give(std::move(tensor));
            OutputMessage msg{b.band, b.xs, std::move(result)};
            par::invoke([&] { if (ready.empty()) cut_ahead(); }, [&] { blender.add(msg); });
            pool.give(std::move(msg.output));
        }
        our_busy += blender.busy();
    } else {
        // A model on a device of its own: the tiles are cut on one thread and blended on another while
        // it runs.
        Channel<BatchMessage> inputs(16);
        Channel<OutputMessage> outputs(2);
        double assemble_busy = 0.0;
        std::expected<double, std::string> accumulate_result = 0.0;
        std::exception_ptr assembler_fault;
        std::exception_ptr accumulator_fault;
        std::thread assembler([&] {
            try {
                assemble_busy = assemble_batches(plan, frame, c_in, tile, pool, inputs);
            } catch (...) {
                assembler_fault = std::current_exception();
            }
            inputs.close_sender();
        });
        std::thread accumulator([&] {
            try {
                accumulate_result = accumulate_bands(args, outputs, pool, acc_len, cover_len);
            } catch (...) {
                accumulator_fault = std::current_exception();
            }
            outputs.close_receiver();
        });

        std::optional<std::string> model_error;
        while (std::optional<BatchMessage> msg = inputs.receive()) {
            std::vector<float> result;
            if (auto ran = run_batch(msg->tensor, msg->xs.size(), result); !ran) {
                model_error = std::move(ran.error());
                break;
            }
            pool.give(std::move(msg->tensor));
            if (!outputs.send(OutputMessage{msg->band, std::move(msg->xs), std::move(result)})) break;
        }
        inputs.close_receiver();
        outputs.close_sender();
        assembler.join();
        if (assembler_fault) fatal("tile assembler");
        accumulator.join();
        if (accumulator_fault) fatal("tile accumulator");

        if (model_error) return std::unexpected(std::move(*model_error));
        if (!accumulate_result) return std::unexpected(std::move(accumulate_result.error()));
        our_busy = assemble_busy + *accumulate_result;
    }

    TilingStats stats;
    stats.tile = tile;
    stats.overlap = overlap;
    stats.tiles_total = plan.x_origins.size() * plan.y_origins.size();
    stats.tiles_run = plan.tiles_run;
    stats.model_seconds = model_seconds;
    stats.assemble_seconds = our_busy;
    stats.total_seconds = seconds_since(start);
    stats.band_bytes = cover_len + 8 * acc_len + 4 * (c_in + c_out) * batch * area;
    return stats;
}

float grid_max_in_box(const BlockMap& map, std::int64_t x0, std::int64_t x1, std::int64_t y0,
                      std::int64_t y1) {
    constexpr float neg_inf = -std::numeric_limits<float>::infinity();
    if (map.nx == 0 || map.ny == 0 || map.block == 0) return neg_inf;
    const auto f = static_cast<std::int64_t>(map.block);
    const auto last_col = static_cast<std::int64_t>(map.nx - 1);
    const auto last_row = static_cast<std::int64_t>(map.ny - 1);
    const std::int64_t cx0 = std::min(std::max<std::int64_t>(x0, 0) / f, last_col);
    const std::int64_t cx1u = (std::max<std::int64_t>(x1, 1) - 1) / f;
    const std::int64_t cy0 = std::min(std::max<std::int64_t>(y0, 0) / f, last_row);
    const std::int64_t cy1u = (std::max<std::int64_t>(y1, 1) - 1) / f;
    if (cx1u < cx0 || cy1u < cy0) return neg_inf;
    const std::int64_t cx1 = std::min(cx1u, last_col);
    const std::int64_t cy1 = std::min(cy1u, last_row);
    float best = neg_inf;
    for (std::int64_t r = cy0; r <= cy1; ++r)
        for (std::int64_t c = cx0; c <= cx1; ++c) {
            const float v = map.values[static_cast<std::size_t>(r) * map.nx + static_cast<std::size_t>(c)];
            if (!std::isnan(v) && v > best) best = v;
        }
    return best;
}

std::vector<std::uint8_t> sky_flags_from_plane(std::span<const float> plane) {
    std::vector<std::uint8_t> flags(plane.size(), 0);
    parallel_rows(0, plane.size(), [&](std::size_t i) { flags[i] = plane[i] > 0.5f ? 1 : 0; });
    return flags;
}

void sort_peak_candidates(std::vector<PeakCandidate>& peaks) {
    // IEEE total order as an unsigned key: negatives flipped, positives above them.
    const auto key = [](float v) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    };
    const auto higher = [&](const PeakCandidate& a, const PeakCandidate& b) { return key(a[2]) > key(b[2]); };
    if (peaks.size() < 21) {
        for (std::size_t i = 1; i < peaks.size(); ++i)
            for (std::size_t j = i; j > 0 && higher(peaks[j], peaks[j - 1]); --j) std::swap(peaks[j], peaks[j - 1]);
    } else {
        std::sort(peaks.begin(), peaks.end(), higher);
    }
}

}  // namespace quillan::fdml::tiling
