// The plate metadata of a solved job, as `lr-metadata.json` for Lightroom.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "lr_meta.hpp"
#include "lr_meta/common.hpp"

namespace brevant::lr_meta {

using namespace detail;

namespace {

// Negative and NaN input fails r > 0 and gives 0, and values from 2^64 up saturate, because
// casting a double outside the target range is undefined.
std::uint64_t round_to_u64(double v) {
    const double r = std::round(v);
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(r);
}

// Stores the value pretty-printed through a temporary file and a rename, the folder created first.
void store(const std::filesystem::path& path, Written& w) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Cleared so that a stale errno is not reported. A folder error takes precedence in the
    // message, but counts only if the write itself fails.
    errno = 0;
    w.written = job::write_atomic(path, job::pretty(w.value));
    if (!w.written) w.error = ec ? ec.message() : std::strerror(errno ? errno : EIO);
}

double round6(double v) { return std::round(v * 1e6) / 1e6; }

}  // namespace

// Counts in whole tenths of a second (36000 an hour) before splitting, so rounding carries and
// "60.0s" cannot appear. 83.8221° gives 201173, shown as 05h 35m 17.3s; 359.9999° rounds to 864000
// and wraps to 00h.
std::string format_ra_hms(double ra) {
    double r = std::fmod(ra, 360.0);
    if (r < 0) r += 360.0;
    const std::uint64_t t = round_to_u64(r / 15.0 * 36000.0);
    return fmt::format("{:02}h {:02}m {:04.1f}s", (t / 36000) % 24, (t / 600) % 60, double(t % 600) / 10.0);
}

// The sign comes from `dec`, not from the degrees, so -0.5 keeps its minus: "-00° 30′ 00″".
std::string format_dec_dms(double dec) {
    const std::uint64_t t = round_to_u64(std::fabs(dec) * 3600.0);
    return fmt::format("{}{:02}° {:02}′ {:02}″", dec < 0 ? "-" : "+", t / 3600, (t / 60) % 60, t % 60);
}

std::string format_fov(std::string_view projection, std::optional<double> theta, double width, double height,
                       double scale) {
    // `theta` is the half diagonal, so 90 gives "180.0° diagonal (fisheye)". A fisheye without a
    // usable one falls through to the side lengths.
    if (lower_ascii(projection) == "fisheye" && theta && std::isfinite(*theta) && *theta > 0)
        return fmt::format("{:.1f}° diagonal (fisheye)", 2.0 * *theta);
    if (width > 0 && height > 0 && scale > 0) {
        auto side = [&](double px) {
            // Each side picks its own unit: at 2″/px, 6000 px gives 3.33° and 1200 px gives 40.0′.
            const double deg = px * scale / 3600.0;
            return deg >= 1.0 ? fmt::format("{:.2f}°", deg) : fmt::format("{:.1f}′", deg * 60.0);
        };
        return side(width) + " × " + side(height);
    }
    return "";
}

// The result stays within 480 bytes. While more items follow, an item is added only if the 5
// marker bytes still fit: at 470 bytes, a 5-byte item makes 477, accepted if last, otherwise
// replaced by the marker.
std::string join_capped_items(std::span<const std::string> items) {
    constexpr std::size_t kMax = 480, kReserve = 5;  // the bytes of ", …"
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool more = i + 1 < items.size();
        const std::string& item = items[i];
        if (i == 0) {
            if (item.size() + (more ? kReserve : 0) <= kMax) {
                out = item;
                continue;
            }
            if (item.size() <= kMax) return item;
            std::size_t cut = kMax - 3;  // "…" is three bytes
            while (cut > 0 && (static_cast<unsigned char>(item[cut]) & 0xC0) == 0x80) --cut;
            return item.substr(0, cut) + "…";
        }
        if (out.size() + 2 + item.size() + (more ? kReserve : 0) <= kMax) {
            out += ", " + item;
        } else {
            out += ", …";
            break;
        }
    }
    return out;
}

// Gives none unless the solution is marked solved and has both coordinates. A failed write still
// returns the value, with `written` false and `error` set.
std::optional<Written> extract_plate_metadata(const std::filesystem::path& job_dir, std::string_view tool) {
    std::optional<Json> result;
    for (const char* name : {"sorvenna.json", "hh_work/solve/layer_sorvenna.json"}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(job_dir / name, ec)) continue;
        result = job::read_json(job_dir / name);
        break;  // the first file that exists decides, readable or not
    }
    if (!result || !result->is_object() || string_at(*result, "status") != "solved") return std::nullopt;
    const auto sol_it = result->find("solution");
    if (sol_it == result->end() || !sol_it->is_object()) return std::nullopt;
    const Json& sol = *sol_it;
    const auto ra = number_at(sol, "ra_deg"), dec = number_at(sol, "dec_deg");
    if (!ra || !dec) return std::nullopt;
    // From here on 0 stands for unknown: it empties `fov` and `pixel_scale` and keeps the default
    // radius.
    const double scale = number_at(sol, "scale_arcsec_px").value_or(0.0);
    const double rotation = number_at(sol, "rotation_deg").value_or(0.0);
    const double width = number_at(sol, "width").value_or(0.0), height = number_at(sol, "height").value_or(0.0);
    const std::string projection = string_at(sol, "projection").value_or("tan");
    const auto theta = number_at(sol, "theta_corner_deg");
    std::uint64_t matches = 0;
    if (auto m = sol.find("n_matches"); m != sol.end()) {
        // Unsigned counts are read at full width; negative ones become 0, as does anything that is
        // not an integer.
        if (m->is_number_unsigned()) matches = m->get<std::uint64_t>();
        else if (m->is_number_integer()) matches = std::uint64_t(std::max<std::int64_t>(0, m->get<std::int64_t>()));
    }

    const bool fisheye = lower_ascii(projection) == "fisheye";
    const std::string fov = format_fov(projection, theta, width, height, scale);
    // Search radius in degrees: for flat pictures half the diagonal, at least 0.5. 6000 × 4000 px
    // at 2″/px is 3.33° × 2.22°, so about 2.0.
    double radius = 10.0;
    if (fisheye) radius = theta ? std::max(*theta, 5.0) : 45.0;
    else if (width > 0 && height > 0 && scale > 0)
        radius = std::max(0.5 * std::hypot(width * scale / 3600.0, height * scale / 3600.0), 0.5);
    const auto constellations = extract_in_frame_constellations(job_dir, *ra, *dec, radius);
    auto [objects, keywords] = extract_in_frame_dsos(job_dir, width, height, *ra, *dec, radius);

    Json v;
    v["plate_solved"] = true;
    v["tool"] = std::string(tool);
    v["ra_deg"] = round6(*ra);
    v["dec_deg"] = round6(*dec);
    v["ra_hms"] = format_ra_hms(*ra);
    v["dec_dms"] = format_dec_dms(*dec);
    v["fov"] = fov;
    v["pixel_scale"] = scale > 0 ? fmt::format("{:.2f}″/px", scale) : std::string();
    v["rotation"] = fmt::format("{:.1f}°", rotation);
    v["projection"] = fisheye ? std::string("Fisheye") : "Rectilinear (" + upper_ascii(projection) + ")";
    v["n_matches"] = matches;
    v["constellations"] = constellations;
    v["objects"] = objects;
    v["object_keywords"] = keywords;
    // Just these two joined strings are capped; the arrays above keep the full lists.
    v["constellations_str"] = join_capped_items(constellations);
    v["objects_str"] = join_capped_items(objects);
    Written w{std::move(v), false, {}};
    store(job_dir / "lr-metadata.json", w);
    return w;
}

// Writes to the same file name as a solved plate, so it replaces any metadata left there by an
// earlier run.
Written write_tool_metadata(const std::filesystem::path& job_dir, std::string_view tool) {
    Written w{Json{{"plate_solved", false}, {"tool", std::string(tool)}}, false, {}};
    store(job_dir / "lr-metadata.json", w);
    return w;
}

}  // namespace brevant::lr_meta
