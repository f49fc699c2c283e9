// star-request.json as the star flows read it.
#include <cmath>

#include <fmt/format.h>

#include "stars.hpp"
#include "text.hpp"

namespace brevant::stars {
namespace {

// One member of the request: absent (or null) gives nothing; present, it must
// be of its type and in its range, else the answer names the key.
class Reader {
public:
    explicit Reader(const Json& r) : r_(r) {}

    const std::optional<std::string>& error() const { return error_; }

    std::optional<double> number(const char* key, double lo, double hi) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        const std::string range = fmt::format("a number in {}..{}", lo, hi);
        if (!v->is_number()) return wrong(key, range, *v);
        const double d = v->get<double>();
        if (!(d >= lo && d <= hi)) return wrong(key, range, *v);
        return d;
    }

    std::optional<std::string> string(const char* key) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return wrong(key, "a text", *v);
        return v->get<std::string>();
    }

    bool flag(const char* key) {
        const Json* v = find(key);
        if (!v) return false;
        if (!v->is_boolean()) {
            wrong(key, "true or false", *v);
            return false;
        }
        return v->get<bool>();
    }

    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }

private:
    const Json* find(const char* key) const {
        const auto it = r_.find(key);
        return it == r_.end() || it->is_null() ? nullptr : &*it;
    }

    std::nullopt_t wrong(const char* key, std::string_view what, const Json& got) {
        std::string shown = job::compact(got);
        if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
        fail(fmt::format("star-request.json: {} must be {} (got {})", key, what, shown));
        return std::nullopt;
    }

    const Json& r_;
    std::optional<std::string> error_;
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

std::expected<StarRequest, std::string> parse_star_request(const Json& request) {
    if (!request.is_object()) return std::unexpected(std::string("star-request.json: not a JSON object"));
    Reader r(request);
    StarRequest out;
    RemoveParams& p = out.params;
    const auto mode = r.string("mode");
    // "round" and "denoise" are compared exactly; a mode that differs from
    // them only by its capitals is a slip of the panel, not a Remove Stars.
    if (mode && *mode != "round" && *mode != "denoise") {
        const std::string lower = ascii_lower(text::trim(*mode));
        if (lower == "round" || lower == "denoise")
            r.fail(fmt::format("star-request.json: mode must be \"{}\" in small letters (got \"{}\")", lower,
                               text::utf8_lossy(*mode)));
    }
    if (mode == "round") p.round_strength = r.number("strength", 0.0, 1.0).value_or(1.0);
    out.denoise = mode == "denoise";
    p.blend_screen = r.string("blend") == "screen";
    p.quality = r.string("quality");
    if (p.quality && !known_round_quality(*p.quality))
        r.fail(fmt::format("star-request.json: quality must be low, medium, high or super (got \"{}\")",
                           text::utf8_lossy(*p.quality)));
    p.star_ramp = r.number("starRamp", 0.0, 100.0);
    p.field_uniformity = r.number("fieldUniformity", 0.0, 100.0);
    p.enhance_nebula = r.flag("enhanceNebula");
    p.nebula_strength = r.number("nebulaStrength", 0.0, 150.0);
    p.also_denoise = r.flag("denoise");
    p.doc_path = r.string("docPath");
    p.gpu_device = r.string("gpuDevice");
    if (r.error()) return std::unexpected(*r.error());
    return out;
}

std::expected<StarRequest, std::string> read_star_request(const Job& job) {
    // A request that is not there asks for nothing: the defaults.
    auto request = job::read_request(job.file("star-request.json"));
    if (!request) return std::unexpected(request.error());
    if (!*request) return StarRequest{};
    return parse_star_request(**request);
}

}  // namespace brevant::stars
