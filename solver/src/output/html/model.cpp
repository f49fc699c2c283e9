/*
 * Writes a solved camera model as one JSON object whose "kind" tells the reader which set of
 * fields to expect: cylinder, fisheye or tan. The first model present in that order is written,
 * and tan is the fallback. Optional parts are built as strings that start with a comma, or are
 * empty, and are appended just before the closing brace. Angles of the tan model are converted
 * from degrees to radians on the way out.
 */
#include "output/html.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/json.hpp"

namespace sorvenna::html {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

std::string list(std::initializer_list<double> values) {
    std::string out = "[";
    bool first = true;
    for (double v : values) {
        if (!first) out += ',';
        first = false;
        out += json::shortest(v);
    }
    return out + "]";
}

std::string vec3(const std::array<double, 3>& v) { return list({v[0], v[1], v[2]}); }

// The leading comma lets the result follow other fields directly, and an empty string leaves the
// object valid when there is no warp. Doubled braces in the format string print as single ones.
std::string warp_block(const solver::Solution& s) {
    if (!s.warp) return {};
    const auto& w = *s.warp;
    return fmt::format(",\"warp\":{{\"nx\":{},\"ny\":{},\"w\":{},\"h\":{},\"dx\":{},\"dy\":{}}}", w.nx, w.ny,
                       json::fixed(w.w, 1), json::fixed(w.h, 1), warp_table_json(w.dx),
                       warp_table_json(w.dy));
}

}  // namespace

std::string sip_table_json(const std::array<std::array<double, 6>, 6>& table, std::uint64_t order) {
    // The tables are 6 by 6, so indices stop at 5 whatever the order says. Order 2 writes 3 rows
    // of 3, including the terms where p + q exceeds the order.
    const std::uint64_t n = std::min<std::uint64_t>(order, 5);
    std::string out = "[";
    for (std::uint64_t p = 0; p <= n; ++p) {
        if (p) out += ',';
        out += '[';
        for (std::uint64_t q = 0; q <= n; ++q) {
            if (q) out += ',';
            out += json::exponent12(table[p][q]);
        }
        out += ']';
    }
    return out + "]";
}

std::string warp_table_json(std::span<const float> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += json::fixed(double(values[i]), 3);
    }
    return out + "]";
}

// Numbers are joined as text, so each field must bring its own comma, and key names must stay in
// step with whatever reads the object.
std::string model_json(const solver::Solution& s) {
    const std::string warp = warp_block(s);
    if (s.cylinder) {
        const auto& c = *s.cylinder;
        return "{\"kind\":\"cylinder\",\"crpix\":" + list({c.crpix[0], c.crpix[1]}) + ",\"pole\":" + vec3(c.pole) +
               ",\"n\":" + vec3(c.n) + ",\"e\":" + vec3(c.e) + ",\"s_az\":" + json::shortest(c.s_az) +
               ",\"s_alt\":" + json::shortest(c.s_alt) + ",\"c3\":" + json::shortest(c.c3) +
               ",\"c5\":" + json::shortest(c.c5) + ",\"az_min\":" + json::shortest(c.az_min) +
               ",\"az_max\":" + json::shortest(c.az_max) + ",\"alt_min\":" + json::shortest(c.alt_min) +
               ",\"alt_max\":" + json::shortest(c.alt_max) + warp + "}";
    }
    if (s.fisheye) {
        const auto& f = *s.fisheye;
        return "{\"kind\":\"fisheye\",\"crpix\":" + list({f.crpix[0], f.crpix[1]}) + ",\"axis\":" + vec3(f.axis) +
               ",\"e1\":" + vec3(f.e1) + ",\"e2\":" + vec3(f.e2) + ",\"f\":" + json::shortest(f.f) +
               ",\"tm\":" + json::shortest(f.tm) + ",\"a3\":" + json::shortest(f.a3) +
               ",\"a5\":" + json::shortest(f.a5) + warp + "}";
    }
    std::string sip;
    // A warp replaces the SIP polynomials: when both are present, only the warp is written.
    if (!s.warp && s.sip) {
        sip = fmt::format(",\"sip\":{{\"order\":{},\"a\":{},\"b\":{},\"ap\":{},\"bp\":{}}}", s.sip->order,
                          sip_table_json(s.sip->a, s.sip->order), sip_table_json(s.sip->b, s.sip->order),
                          sip_table_json(s.sip->ap, s.sip->order), sip_table_json(s.sip->bp, s.sip->order));
    }
    const std::uint64_t w = s.width, h = s.height;
    // Half the frame's diagonal in pixels: 6000 by 4000 gives 0.5 * sqrt(52000000), about 3605.6.
    const double rmax = 0.5 * std::sqrt(double(w * w + h * h));
    return "{\"kind\":\"tan\",\"crpix\":" + list({s.crpix[0], s.crpix[1]}) + ",\"crval\":" +
           list({s.crval[0] * kDegToRad, s.crval[1] * kDegToRad}) + ",\"cd\":" +
           list({s.cd[0][0] * kDegToRad, s.cd[0][1] * kDegToRad, s.cd[1][0] * kDegToRad, s.cd[1][1] * kDegToRad}) +
           ",\"k\":" + list({s.k1, s.k2, s.k3}) + ",\"rmax\":" + json::shortest(rmax) + sip + warp + "}";
}

}  // namespace sorvenna::html
