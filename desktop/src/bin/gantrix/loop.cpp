#include "loop.hpp"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "filter_ops.hpp"
#include "gpu_ctx.hpp"
#include "ops.hpp"
#include "text_util.hpp"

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
    auto m = hh_tiled::MappedShm::open(r.text("path"));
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
    Json j;
    try {
        j = Json::parse(line.begin(), line.end());
    } catch (const Json::exception& e) {
        return error_line(std::string("json: ") + e.what());
    }
    Request r{j, state, {}, {}, {}, {}};
    r.op = r.text("op");
    if (r.op == "quit") {
        quit = true;
        return dump_line(Json{{"ok", true}});
    }
    r.in = r.text("in");
    r.out = r.text("out");
    r.in_offset = r.u64("in_offset");
    r.out_offset = r.u64("out_offset");
    r.h = r.u64("h");
    r.w = r.u64("w");
    r.mode = r.text("mode", "reflect");
    OpResult res;
    const auto& table = cpu_ops();
    if (auto it = table.find(r.op); it != table.end()) {
        res = it->second(r);
    } else if (state.cpu_only) {
        res = std::unexpected(std::string(kCpuPoolOnly));
    } else if (ops::is_filter_op(r.op) && (state.filters || state.gpu)) {
        res = ops::serve_filter(r, state.filters ? *state.filters : static_cast<FilterMethods&>(*state.gpu));
    } else if (ops::is_filter_op(r.op)) {
        res = std::unexpected(std::string(kCpuPoolOnly));
    } else {
        res = std::unexpected("unknown op: " + r.op);
    }
    if (!res) return error_line(res.error());
    if (!*res) return dump_line(Json{{"ok", true}});
    Json reply = std::move(**res);
    reply["ok"] = true;
    return dump_line(reply);
}

void run_loop(LoopState& state, std::FILE* in, std::FILE* out) {
    char* buf = nullptr;
    size_t cap = 0;
    bool quit = false;
    while (!quit) {
        const ssize_t got = ::getline(&buf, &cap, in);
        if (got <= 0) break;
        std::string_view line(buf, size_t(got));
        const bool ended = line.back() == '\n';
        if (ended) line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!valid_utf8(line)) break;
        if (auto reply = serve_line(state, line, quit)) {
            std::fwrite(reply->data(), 1, reply->size(), out);
            std::fputc('\n', out);
            std::fflush(out);
        }
        if (!ended) break;
    }
    std::free(buf);
}

}  // namespace gantrix
