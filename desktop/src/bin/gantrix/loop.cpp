#include "loop.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "filter_ops.hpp"
#include "gpu_ctx.hpp"
#include "ops.hpp"
#include "shm_guard.hpp"
#include "text_util.hpp"
#include "suite_values.hpp"

namespace gantrix {

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned c = b[i];
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::optional<hh_tiled::MappedShm>& LoopState::shm_slot() { return gpu ? gpu->shm : own_shm; }

namespace {

const Json* find_key(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

}  // namespace

uint64_t Request::u64(const char* key, uint64_t def) const {
    const Json* v = find_key(j, key);
    return v && v->is_number_unsigned() ? v->get<uint64_t>() : def;
}

bool Request::has_u64(const char* key) const {
    const Json* v = find_key(j, key);
    return v && v->is_number_unsigned();
}

double Request::num(const char* key, double def) const {
    const Json* v = find_key(j, key);
    return v && v->is_number() ? v->get<double>() : def;
}

bool Request::flag(const char* key, bool def) const {
    const Json* v = find_key(j, key);
    return v && v->is_boolean() ? v->get<bool>() : def;
}

std::string Request::text(const char* key, const std::string& def) const {
    const Json* v = find_key(j, key);
    return v && v->is_string() ? v->get<std::string>() : def;
}

int32_t Request::i32(const char* key, int32_t def) const {
    const Json* v = find_key(j, key);
    if (!v) return def;
    if (v->is_number_unsigned()) return static_cast<int32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
    if (v->is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(v->get<int64_t>()));
    return def;
}

std::expected<hh_tiled::MappedShm*, std::string> Request::shm() const {
    auto& slot = state.shm_slot();
    if (!slot) return std::unexpected(std::string("shm not initialized"));
    if (auto r = slot->refresh(); !r) return std::unexpected(r.error());
    return &*slot;
}

bool is_cpu_pool_device(std::string_view t) {
    return t.size() == 9 && iequals(t.substr(0, 3), "cpu") && (t[3] == '-' || t[3] == '_') &&
           iequals(t.substr(4), "cores");
}

std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

OpResult op_set_shm(Request& r) {
    // An empty path is refused as such, never opened (the name '' would be
    // tried against the working folder).
    const std::string path = r.text("path");
    if (path.empty()) return std::unexpected(std::string("open shm: no \"path\" file given (an empty path)"));
    auto m = hh_tiled::MappedShm::open(path);
    if (!m) return std::unexpected(m.error());
    r.state.shm_slot() = std::move(*m);
    return std::nullopt;
}

OpResult op_unmap_shm(Request& r) {
    r.state.shm_slot().reset();
    return std::nullopt;
}

using OpFn = OpResult (*)(Request&);

// The operations served in both modes.
const std::unordered_map<std::string, OpFn>& cpu_ops() {
    static const std::unordered_map<std::string, OpFn> table = {
        {"set_shm", op_set_shm},
        {"unmap_shm", op_unmap_shm},
        {"em_init", ops::em_init},
        {"em_step", ops::em_step},
        {"em_free", ops::em_free},
        {"binary_dilation_u8", ops::binary_dilation_u8},
        {"remnant_growth", ops::remnant_growth},
        {"plan_isolated_clones", ops::plan_isolated_clones},
        {"build_kernels_batch", ops::build_kernels_batch},
        {"eval_snr_eff_batch", ops::eval_snr_eff_batch},
        {"splat_kernels_rgb", ops::splat_kernels_rgb},
        {"phot_assemble_tiles", ops::phot_assemble_tiles},
        {"geom_filter_crowded", ops::geom_filter_crowded},
        {"bilinear_upsample", ops::bilinear_upsample},
        {"bilinear_upsample_add", ops::bilinear_upsample_add},
        {"block_median4_sub_bg", ops::block_median4_sub_bg},
        {"corr_sparse", ops::corr_sparse},
        {"render_stars_tiled", ops::render_stars_tiled},
    };
    return table;
}

// The keys whose values may be negative: the signed integers and the numbers
// of the operations. Every other key takes a non-negative integer (an offset,
// a size, a count), so a negative value is refused rather than read as its
// default.
bool may_be_negative(std::string_view key) {
    static constexpr std::string_view keys[] = {
        "half", "half_r", "r_val",                                         // signed integers
        "d0", "d1", "dm_allow", "eps_snr", "iso", "pct", "sig", "sig_cap_mul",  // numbers
        "sig_floor_cap", "sigma", "sigma_x", "sigma_y", "smooth", "srch"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// "{key} must not be negative (got {value})" for the first key that holds a
// negative number where the operations read a non-negative integer.
std::optional<std::string> negative_key(const Json& j) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Json& v = it.value();
        const bool negative = (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) ||
                              (v.is_number_float() && v.get<double>() < 0);
        if (negative && !may_be_negative(it.key()))
            return fmt::format("{} must not be negative (got {})", it.key(), dump_line(v));
    }
    return std::nullopt;
}

// The integer keys whose values the operations narrow or spend work on, each
// with its range, written once here and checked before any operation runs: a
// value outside it is refused naming the key and the range, never cut to 32
// bits or run for as long as it asks. Work counts end where more of them
// could change nothing on the request's image (h x w): a line half-length past
// h + w pixels, more line angles than the image's outline has pixels.
enum class Bound { Fixed, Side, Outline };
struct KeyRange {
    std::string_view key;
    int64_t lo;
    Bound bound;
    int64_t hi = 0;  // Bound::Fixed only
};
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min(), kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();
// A dilation radius past h + w gives what h + w gives, and an area bound past
// h x w what h x w gives: their operations spend no more work than that, so
// they are bounded by what the operations narrow them to.
constexpr KeyRange kKeyRanges[] = {
    {"iterations", 0, Bound::Fixed, kU32Max}, {"nang", 0, Bound::Outline},
    {"q", 0, Bound::Side},                    {"off", 0, Bound::Side},
    {"half", kI32Min, Bound::Side},           {"half_r", kI32Min, Bound::Fixed, kI32Max},
    {"r_val", kI32Min, Bound::Fixed, kI32Max}, {"amax", 0, Bound::Fixed, kU32Max},
    {"strip_y0", 0, Bound::Fixed, kI32Max},
};

int64_t upper_bound(const KeyRange& k, uint64_t h, uint64_t w) {
    // h and w were checked by nothing yet: the sums are taken in 128 bits, and
    // a bound of the image is never below 1 nor above what 32 bits hold.
    const auto cap = [](unsigned __int128 v) {
        return static_cast<int64_t>(std::clamp<unsigned __int128>(v, 1, kI32Max));
    };
    const unsigned __int128 side = static_cast<unsigned __int128>(h) + w;
    switch (k.bound) {
        case Bound::Fixed: return k.hi;
        case Bound::Side: return cap(side);
        case Bound::Outline: return cap(2 * side);
    }
    return k.hi;
}

// "{key} must be a whole number from {lo} to {hi} ... (got {value})" for the
// first ranged key whose value is not a whole number within its range.
std::optional<std::string> key_out_of_range(const Json& j, uint64_t h, uint64_t w) {
    for (const auto& k : kKeyRanges) {
        const auto it = j.find(std::string(k.key));
        if (it == j.end() || !it->is_number()) continue;
        const int64_t hi = upper_bound(k, h, w);
        bool inside = false;
        if (it->is_number_unsigned()) {
            const uint64_t v = it->get<uint64_t>();
            inside = (k.lo <= 0 || v >= static_cast<uint64_t>(k.lo)) && v <= static_cast<uint64_t>(hi);
        } else if (it->is_number_integer()) {
            inside = it->get<int64_t>() >= k.lo && it->get<int64_t>() <= hi;
        }
        if (inside) continue;
        const std::string of_image = k.bound == Bound::Fixed ? "" : fmt::format(" for a {} x {} image", h, w);
        return fmt::format("{} must be a whole number from {} to {}{} (got {})", k.key, k.lo, hi, of_image,
                           dump_line(*it));
    }
    return std::nullopt;
}

// The GPU filter requests' stand-in in the CPU-pool-only mode: a request
// whose keys were read without fault is answered with the CPU-pool-only text.
class CpuPoolOnly final : public FilterMethods {
public:
    Status run_separable(const SeparableArgs&) override { return refuse(); }
    Status run_median_or_pct(const RankArgs&) override { return refuse(); }
    Status run_full_edt(const MaskArgs&) override { return refuse(); }
    Status run_full_binary_dilation(const MaskArgs&) override { return refuse(); }
    Status run_block_stats32(const BlockArgs&) override { return refuse(); }
    Status run_block_median4(const BlockArgs&) override { return refuse(); }
    Status run_bg_stage1(const BgStage1Args&) override { return refuse(); }
    Status run_bg_stage2(const BgStage2Args&) override { return refuse(); }
    Status run_bg_stage3(const BgStage3Args&) override { return refuse(); }
    Status run_detect_lines(const DetectLinesArgs&) override { return refuse(); }
    Status run_stripe_line_1d(const StripeLineArgs&) override { return refuse(); }
    Status run_stripe_cross_bilat(const StripeCrossArgs&) override { return refuse(); }
    Status run_inpaint_sky_smooth(const InpaintArgs&) override { return refuse(); }

private:
    static Status refuse() { return std::unexpected(std::string(kCpuPoolOnly)); }
};

std::string error_line(const std::string& text) {
    Json j;
    j["ok"] = false;
    j["error"] = text;
    return dump_line(j);
}

}  // namespace

std::optional<std::string> serve_line(LoopState& state, std::string_view raw, bool& quit) {
    const std::string_view line = trim(raw);
    if (line.empty()) return std::nullopt;
    // The JSON reader ends its input at a NUL byte: a request line holding one
    // would be taken for the part before it.
    if (line.find('\0') != std::string_view::npos) return error_line("json: a NUL byte in the request line");
    if (auto deep = suite::values::json_too_deep(line)) return error_line("json: " + *deep);
    Json j;
    try {
        j = Json::parse(line.begin(), line.end());
    } catch (const Json::exception& e) {
        return error_line(std::string("json: ") + e.what());
    }
    if (!j.is_object()) return error_line("request is not a JSON object");
    Request r{j, state, {}, {}, {}, {}};
    r.op = r.text("op");
    if (r.op == "quit") {
        quit = true;
        return dump_line(Json{{"ok", true}});
    }
    if (auto bad = negative_key(j)) return error_line(*bad);
    r.in = r.text("in");
    r.out = r.text("out");
    r.in_offset = r.u64("in_offset");
    r.out_offset = r.u64("out_offset");
    r.h = r.u64("h");
    r.w = r.u64("w");
    r.mode = r.text("mode", "reflect");
    if (auto bad = key_out_of_range(j, r.h, r.w)) return error_line(*bad);
    OpResult res;
    // Past a SIGBUS of a shared file shortened under the request, the
    // request ran on zeroed bytes: its answer is that error, and the file is
    // mapped anew.
    ShmFaultWatch watch(state.shm_slot());
    const auto& table = cpu_ops();
    // A GPU request whose pipeline could not be made is answered with why.
    std::optional<std::string> unavailable;
    if (state.gpu && !state.cpu_only) unavailable = state.gpu->unavailable_for(r.op);
    // A request whose buffers cannot be had is answered so, and the loop
    // serves the next one.
    try {
        if (unavailable) {
            res = std::unexpected(*unavailable);
        } else if (auto it = table.find(r.op); it != table.end()) {
            res = it->second(r);
        } else if (ops::is_filter_op(r.op)) {
            static CpuPoolOnly cpu_pool_only;
            FilterMethods* m = state.cpu_only ? &cpu_pool_only : state.filters ? state.filters : state.gpu;
            res = m ? ops::serve_filter(r, *m) : std::unexpected(std::string(kCpuPoolOnly));
        } else {
            res = std::unexpected("unknown op: " + r.op);
        }
    } catch (const std::bad_alloc&) {
        res = std::unexpected(fmt::format("{}: not enough memory: the request did not fit in the memory this process "
                                          "may use", r.op));
    }
    if (watch.faulted()) {
        auto& slot = state.shm_slot();
        const std::string path = slot ? slot->path() : std::string();
        slot.reset();
        if (auto again = hh_tiled::MappedShm::open(path)) slot = std::move(*again);
        return error_line(fmt::format("shm {} was shortened during the request", path));
    }
    if (!res) return error_line(res.error());
    if (!*res) return dump_line(Json{{"ok", true}});
    Json reply = std::move(**res);
    reply["ok"] = true;
    return dump_line(reply);
}

namespace {

void write_reply(std::FILE* out, const std::string& reply) {
    std::fwrite(reply.data(), 1, reply.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

enum class Read { Line, LastLine, End, TooLong, Endless };

// One line without its newline into `line`, at most kMaxRequestLineBytes. A
// longer line is skipped to its end (TooLong, after `too_long` was called at
// the moment it passed the cap); one that runs on past a further cap's worth
// of bytes is given up (Endless).
template <class F>
Read read_line(std::FILE* in, std::string& line, F&& too_long) {
    line.clear();
    for (;;) {
        const int c = getc_unlocked(in);
        if (c == EOF) return line.empty() ? Read::End : Read::LastLine;
        if (c == '\n') return Read::Line;
        if (line.size() < kMaxRequestLineBytes) {
            line.push_back(char(c));
            continue;
        }
        too_long();
        line.clear();
        for (uint64_t skipped = 1;; ++skipped) {
            const int d = getc_unlocked(in);
            if (d == EOF || d == '\n') return Read::TooLong;
            if (skipped >= kMaxRequestLineBytes) return Read::Endless;
        }
    }
}

}  // namespace

bool run_loop(LoopState& state, std::FILE* in, std::FILE* out) {
    std::string buf;
    bool quit = false;
    const auto too_long = [&] {
        write_reply(out, error_line(fmt::format("request line longer than {} bytes", kMaxRequestLineBytes)));
    };
    while (!quit) {
        const Read got = read_line(in, buf, too_long);
        if (got == Read::End) break;
        if (got == Read::TooLong) continue;
        if (got == Read::Endless) {
            write_reply(out, error_line(fmt::format("request line has no end within {} bytes: stopped reading "
                                                    "requests",
                                                    2 * kMaxRequestLineBytes)));
            return false;
        }
        std::string_view line(buf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::optional<std::string> reply;
        if (valid_utf8(line))
            reply = serve_line(state, line, quit);
        else
            reply = error_line("request line is not valid UTF-8");
        if (reply) write_reply(out, *reply);
        if (got == Read::LastLine) break;
    }
    return true;
}

}  // namespace gantrix
