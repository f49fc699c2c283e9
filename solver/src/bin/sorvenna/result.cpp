/*
 * Builds the JSON objects that report how a run ended and delivers them to a file and to standard
 * output. The objects are put together as text, so each helper has to keep to a comma rule: the
 * projection block ends with a comma, while output members and the advanced block begin with one.
 * solved_result joins these pieces in a fixed order, and emit_result takes the finished object and
 * writes it out. Write failures come back as an error text or as false, so that the caller can
 * still choose the exit code.
 */
#include "result.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "models/fisheye.hpp"
#include "output/html.hpp"
#include "common/json.hpp"
#include "common/numeric.hpp"
#include "common/platform.hpp"

namespace sorvenna {

namespace {

using json::boolean;
using json::fixed;

constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// A cylinder is tested before a fisheye, and a solution with neither is reported as "tan". Each
// form ends with a comma because the "model" member follows directly.
std::string projection_block(const solver::Solution& s) {
    if (s.cylinder) {
        const auto& c = *s.cylinder;
        const auto [pra, pdec] = numeric::vec_to_radec(c.pole[0], c.pole[1], c.pole[2]);
        // The model's angles are in radians. The factor 206264.806 turns radians into arcseconds,
        // so 0.001 rad per pixel is printed as 206.2648; the spans use degrees per radian.
        return "\"projection\":\"cylinder\",\"pole_ra_deg\":" + fixed(pra * kRadToDeg, 5) +
               ",\"pole_dec_deg\":" + fixed(pdec * kRadToDeg, 5) + ",\"s_az_aspp\":" + fixed(c.s_az * 206264.806, 4) +
               ",\"s_alt_aspp\":" + fixed(c.s_alt * 206264.806, 4) +
               ",\"az_span_deg\":" + fixed((c.az_max - c.az_min) * 57.29577951308232, 3) +
               ",\"alt_span_deg\":" + fixed((c.alt_max - c.alt_min) * 57.29577951308232, 3) +
               ",\"log_odds_null\":" + fixed(s.log_odds_null, 2) + ",\"log_odds_margin\":" + fixed(s.log_odds_margin, 2) +
               ",";
    }
    if (s.fisheye) {
        const auto& f = *s.fisheye;
        const double w = double(s.width), h = double(s.height);
        // The corner lies half a diagonal from the centre: for 6000 x 4000 pixels that is 0.5 *
        // 7211.1 = 3605.6 pixels. The sides become double first, so squaring them cannot overflow
        // an integer.
        const double theta = fisheye::theta_at_radius(f, 0.5 * std::sqrt(w * w + h * h));
        return "\"projection\":\"fisheye\",\"f_px\":" + fixed(f.f, 3) + ",\"a3\":" + fixed(f.a3, 6) +
               ",\"a5\":" + fixed(f.a5, 6) + ",\"theta_corner_deg\":" + fixed(theta, 2) + ",";
    }
    return "\"projection\":\"tan\",";
}

// Begins with a comma, since it is appended after the finished "wcs" object and the output
// members, still inside "solution".
std::string advanced_block(const advanced::AdvancedReport& a) {
    std::string passes;
    for (std::size_t i = 0; i < a.passes.size(); ++i) {
        const auto& p = a.passes[i];
        if (i) passes += ',';
        passes += fmt::format("{{\"pass\":{},\"gate_px\":{},\"catalog\":{},\"matches\":{},\"sigma_px\":{}}}", p.pass,
                              fixed(p.gate_px, 2), p.catalog, p.matches, fixed(p.sigma_px, 3));
    }
    return ",\"advanced\":{\"selected\":\"" + a.selected + "\",\"note\":" + json::quote(a.note) +
           ",\"centroids\":" + json::quote(a.centroids) + ",\"capture\":" + json::quote(a.capture) +
           ",\"n_matches\":" + std::to_string(a.n_matches) + ",\"shipped_rms_px\":" + fixed(a.shipped_rms_px, 4) +
           ",\"shipped_rms_arcsec\":" + fixed(a.shipped_rms_arcsec, 4) +
           ",\"holdout_rms_px\":" + fixed(a.holdout_rms_px, 4) +
           ",\"holdout_rms_arcsec\":" + fixed(a.holdout_rms_arcsec, 4) +
           ",\"holdout_p90_px\":" + fixed(a.holdout_p90_px, 4) + ",\"holdout_max_px\":" + fixed(a.holdout_max_px, 4) +
           ",\"n_holdout\":" + std::to_string(a.n_holdout) +
           ",\"n_holdout_unsupported\":" + std::to_string(a.n_holdout_unsupported) +
           ",\"entry_rms_px\":" + fixed(a.entry_rms_px, 4) + ",\"elapsed_ms\":" + fixed(a.elapsed_ms, 1) +
           ",\"passes\":[" + passes + "]}";
}

}  // namespace

// Returns nullopt on success and the error text on failure, so a result that tests true means
// trouble. Without O_APPEND the file is replaced through the platform helper and the other flags
// have no effect; with it the data is added to the existing file.
std::optional<std::string> write_text_file(const std::string& path, std::string_view data, int flags) {
    if (!(flags & O_APPEND)) {
        auto r = platform::replace_file(path, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        return r ? std::nullopt : std::optional<std::string>(r.error());
    }
    // Appending goes on in place; a FIFO or a device is never opened.
    if (auto ok = platform::check_output_target(path); !ok) return ok.error();
    // O_CLOEXEC keeps the descriptor from programs started meanwhile. The mode 0666 is narrowed by
    // the umask and applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0) return std::string(std::strerror(errno));
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data. With 100 bytes to go and 60 written, done
        // becomes 60 and the next turn sends the last 40.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // Interrupted by a signal before anything was written: done is unchanged, so the same
            // piece is tried again.
            if (errno == EINTR) continue;
            // Saved first because close may set errno itself and hide the real cause.
            const int e = errno;
            ::close(fd);
            return std::string(std::strerror(e));
        }
        done += std::size_t(n);
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

// The order of the tests matters. Without solver2 the answer is "classic-blind" even if
// force_blind is set. The fallback only shows when metadata was applied: a blind fallback without
// it still gives "metadata-unavailable-blind".
std::string strategy_mode(const StrategyReport& s) {
    if (s.force_blind || !s.solver2) return s.solver2 ? "force-blind" : "classic-blind";
    if (s.metadata_applied && s.fallback_mode == "target-only") return "metadata-assisted-fallback-target";
    if (s.metadata_applied && s.fallback_mode == "blind") return "metadata-assisted-fallback-blind";
    return s.metadata_applied ? "metadata-assisted" : "metadata-unavailable-blind";
}

std::string hints_json(const std::optional<solver::SolveHints>& hints) {
    // Without a record only the two empty lists are written, so a reader cannot count on the
    // numeric members being there.
    if (!hints) return "{\"used\":[],\"warnings\":[]}";
    const auto& h = *hints;
    return "{\"used\":" + json::string_array(h.used) + ",\"warnings\":" + json::string_array(h.warnings) +
           ",\"ra_deg\":" + json::number(h.ra_deg) + ",\"dec_deg\":" + json::number(h.dec_deg) +
           ",\"radius_deg\":" + json::number(h.radius_deg) + ",\"strict_pos_hint\":" + boolean(h.strict_pos_hint) +
           ",\"scale_min_aspp\":" + json::number(h.scale_min_aspp) +
           ",\"scale_max_aspp\":" + json::number(h.scale_max_aspp) + ",\"epoch_jyear\":" + json::number(h.epoch_jyear) +
           "}";
}

// Starts with a comma and quotes only the path; the key goes in as it is and must need no
// escaping. solved_result appends such members unchanged, so other strings put in its list must
// have the same form.
std::string output_member(std::string_view key, std::string_view path) {
    return ",\"" + std::string(key) + "\":" + json::quote(path);
}

std::string solved_result(const solver::Solution& s, const StrategyReport& st, const selfcheck::WcsSelfCheck& check,
                          const std::vector<std::string>& output_members,
                          const std::optional<advanced::AdvancedReport>& adv) {
    std::string o = "{\"status\":\"solved\",\"solution\":{";
    o += projection_block(s);
    o += "\"model\":" + html::model_json(s) + ",";

    // Taken from the first column of the CD matrix: equal positive entries give 45 degrees. The
    // "rotation_deg" member further down comes from the solution's own field instead, so the two
    // are separate values.
    const double rotation = std::atan2(s.cd[1][0], s.cd[0][0]) * kRadToDeg;
    // The same scale in several units: 3.6 arcsec/px is 0.001 degrees per pixel. The focal length
    // is for one micron of pixel size, so at 2 arcsec/px it is 103.1325 mm, and 4 micron pixels
    // would mean about 412.5 mm.
    o += "\"metadata\":{\"ra\":" + fixed(s.crval[0], 9) + ",\"dec\":" + fixed(s.crval[1], 9) +
         ",\"resolution\":" + fixed(s.scale_arcsec_px / 3600.0, 10) +
         ",\"resolution_arcsec_px\":" + fixed(s.scale_arcsec_px, 6) + ",\"rotation\":" + fixed(rotation, 4) +
         ",\"focal_mm_per_micron_pixel\":" + fixed(206.265 / s.scale_arcsec_px, 6) + "},";

    const bool fallback_blind = st.fallback_mode == "blind";
    // A retry is counted as blind only in "blind" mode. With 120 ms for the first attempt and 80
    // ms for a target-only retry, retry_ms is 80, blind_retry_ms is 0 and the total is 200.
    o += std::string("\"solver2\":{\"enabled\":") + boolean(st.solver2) + ",\"force_blind\":" + boolean(st.force_blind) +
         ",\"metadata_applied\":" + boolean(st.metadata_applied) + ",\"fallback_blind\":" + boolean(fallback_blind) +
         ",\"fallback_mode\":" + json::quote(st.fallback_mode) + ",\"mode\":\"" + strategy_mode(st) +
         "\",\"first_attempt_ms\":" + fixed(st.first_attempt_ms, 3) + ",\"retry_ms\":" + fixed(st.retry_ms, 3) +
         ",\"blind_retry_ms\":" + fixed(fallback_blind ? st.retry_ms : 0.0, 3) +
         ",\"core_ms_total\":" + fixed(st.first_attempt_ms + st.retry_ms, 3) + ",\"metadata\":" + hints_json(st.hints) +
         "},";

    o += "\"wcs_family\":" + json::quote(check.family) + ",\"wcs_det_sign\":" + std::to_string(check.det_sign) +
         ",\"wcs_adp_bottomup\":" + boolean(check.adp_bottomup) +
         ",\"wcs_adp_repair_expected\":" + boolean(check.adp_repair_expected) +
         ",\"wcs_selfcheck\":" + json::quote(check.status) + ",";

    o += "\"ra_deg\":" + fixed(s.crval[0], 9) + ",\"dec_deg\":" + fixed(s.crval[1], 9) +
         ",\"scale_arcsec_px\":" + fixed(s.scale_arcsec_px, 6) + ",\"rotation_deg\":" + fixed(s.rotation_deg, 4) +
         ",\"parity\":" + std::to_string(s.parity) + ",\"width\":" + std::to_string(s.width) +
         ",\"height\":" + std::to_string(s.height) + ",\"n_matches\":" + std::to_string(s.n_matches) +
         ",\"n_predicted\":" + std::to_string(s.n_predicted) + ",\"rms_arcsec\":" + fixed(s.rms_arcsec, 4) +
         ",\"log_odds\":" + fixed(s.log_odds, 2) + ",\"tier_fov_deg\":" + json::shortest(s.tier_fov_deg) +
         ",\"solve_ms\":" + fixed(s.solve_ms, 1) + ",\"k1\":" + fixed(s.k1, 6) + ",\"k2\":" + fixed(s.k2, 6) +
         ",\"k3\":" + fixed(s.k3, 6) + ",";

    o += "\"wcs\":{";
    // Cards keep their order, and each value is written as a JSON string, numbers included.
    for (std::size_t i = 0; i < s.cards.size(); ++i) {
        if (i) o += ',';
        o += json::quote(s.cards[i].key) + ":" + json::quote(s.cards[i].value);
    }
    o += "}";
    for (const auto& m : output_members) o += m;
    if (adv) o += advanced_block(*adv);
    // Closes "solution" and then the outer object, which is why output members and the advanced
    // block end up inside "solution".
    return o + "}}";
}

std::string nosolution_result() { return "{\"status\":\"nosolution\"}"; }

std::string refused_result(std::string_view reason) {
    return "{\"status\":\"refused\",\"reason\":" + json::quote(reason) + "}";
}

std::string error_result(std::string_view message) {
    return "{\"status\":\"error\",\"error\":" + json::quote(message) + "}";
}

// Returns true only if each requested output was written. A failed file does not stop the line on
// standard output, which then carries the error object instead.
bool emit_result(const std::string& object, const std::optional<std::string>& json_out, std::ostream& out,
                 std::ostream& err) {
    // The file first: when it cannot be written, standard output says so
    // instead of a result that the caller reading the file never gets.
    bool ok = true;
    std::string line = object;
    if (json_out) {
        // The file receives the object without a line end, while standard output gets one line.
        if (auto e = write_text_file(*json_out, object, O_TRUNC)) {
            err << "json-out write failed: " << *e << "\n";
            line = error_result("--json-out not written: " + *e);
            ok = false;
        }
    }
    out << line << '\n';
    // Flushed before the test, because a full disk or a closed pipe may show only when the
    // buffered text is really written.
    out.flush();
    if (!out) {
        err << "sorvenna: cannot write the result to standard output\n";
        ok = false;
    }
    return ok;
}

// For failures where no output file is involved: the error goes to standard output alone.
bool print_error_only(std::string_view message, std::ostream& out, std::ostream& err) {
    return emit_result(error_result(message), std::nullopt, out, err);
}

bool emit_error(std::string_view message, const std::optional<std::string>& json_out, std::ostream& out,
                std::ostream& err) {
    return emit_result(error_result(message), json_out, out, err);
}

}  // namespace sorvenna
