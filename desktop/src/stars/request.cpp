// star-request.json as the star flows read it.
#include <algorithm>
#include <cmath>

#include "stars.hpp"

namespace brevant::stars {
namespace {

// A missing key and a value of another type both give nothing, so a quoted "5" counts as unset and
// the caller picks the fallback.
std::optional<double> number(const Json& r, const char* key) {
    const auto it = r.find(key);
    if (it == r.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> string(const Json& r, const char* key) {
    const auto it = r.find(key);
    if (it == r.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool flag(const Json& r, const char* key) {
    const auto it = r.find(key);
    // Only a JSON true sets the flag; 1 and "true" leave it off.
    return it != r.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

StarRequest parse_star_request(const Json& request) {
    static const Json empty = Json::object();
    // An array, null or other non-object reads as an empty object, so the lookups below all find
    // nothing. Both branches are lvalues, so no copy is made.
    const Json& r = request.is_object() ? request : empty;
    StarRequest out;
    const auto mode = string(r, "mode");
    RemoveParams& p = out.params;
    if (mode == std::optional<std::string>("round")) {
        // A missing strength means full strength; 1.7 becomes 1.0 and -0.2 becomes 0.0. NaN passes
        // through and is dealt with by clamp_nan in the run.
        const double s = number(r, "strength").value_or(1.0);
        p.round_strength = std::isnan(s) ? s : std::clamp(s, 0.0, 1.0);
    }
    out.denoise = mode == std::optional<std::string>("denoise");
    p.blend_screen = string(r, "blend") == std::optional<std::string>("screen");
    p.quality = string(r, "quality");
    p.star_ramp = number(r, "starRamp");
    p.field_uniformity = number(r, "fieldUniformity");
    p.enhance_nebula = flag(r, "enhanceNebula");
    p.nebula_strength = number(r, "nebulaStrength");
    p.also_denoise = flag(r, "denoise");
    p.doc_path = string(r, "docPath");
    p.gpu_device = string(r, "gpuDevice");
    return out;
}

StarRequest read_star_request(const Job& job) {
    return parse_star_request(job::read_json(job.file("star-request.json")).value_or(Json::object()));
}

}  // namespace brevant::stars
