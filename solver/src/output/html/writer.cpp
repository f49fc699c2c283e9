// The report writer: the META and CATALOG blocks, the background picture,
// and the page, data file and picture written side by side.
#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "output/html.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace sorvenna::html {

namespace {

// True when `path` names the regular file that standard output goes to (as
// with "sorvenna ... > path"): replacing it would take the result away.
bool is_standard_output(const std::string& path) {
    // Compares device and inode instead of path text, so a symbolic or hard link to the same file
    // is recognised. A path that does not exist yet gives false, and so does output to a pipe or
    // terminal, which is not a regular file.
    struct stat out{}, st{};
    return ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && ::stat(path.c_str(), &st) == 0 &&
           out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// The page template, embedded at build time.
constexpr std::string_view kPage =
#include "html_page.inc"
    ;

// The names fill_template looks for. None is a prefix of another, so at most one can match at a
// given position; a new name must keep that property.
constexpr std::string_view kPlaceholders[] = {"__TITLE__", "__META__",  "__INPUT_META__", "__PHOT__",
                                              "__MEAS__",  "__MODEL__", "__DSO__",        "__CATALOG__"};

// A catalogue star with its projected pixel position. star points into the field vector of
// write_report, which must outlive this and must not grow or be reordered meanwhile.
struct Selected {
    double x = 0, y = 0;
    const FieldStar* star = nullptr;
};

// The position of the detection paired with a star, and its distance in pixels from the star's
// projected position.
struct Match {
    double x = 0, y = 0, distance = 0;
};

// A view without a copy: the text must live until the bytes have been used.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The file name without the part from its last "." on (the whole name when
// it has none or its only "." leads).
std::string stem_of(const std::string& path) {
    // "m31.new.fits" gives "m31.new", and ".hidden" stays whole.
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The path with its extension replaced (or added).
std::string beside(const std::string& path, std::string_view ext) {
    // "out/m31.html" with "json" gives "out/m31.json". The extension is passed without its dot.
    return (std::filesystem::path(path).parent_path() / (stem_of(path) + "." + std::string(ext))).string();
}

// Projects the catalogue into the picture and returns the stars inside it, brightest first. Later
// steps rely on that order: report_photometry looks at only the first 8000 targets, and
// cross_match settles equal distances in favour of the earlier star.
std::vector<Selected> select_field_stars(std::span<const FieldStar> field, const solver::Solution& s, double w,
                                         double h) {
    std::vector<Selected> out;
    for (const FieldStar& f : field) {
        if (!std::isfinite(f.mag) || f.mag > 18.5f) continue;
        const auto p = s.sky_to_pixel(f.ra_deg, f.dec_deg);
        // A star with no projection is dropped, and so is one whose coordinates are NaN, since the
        // inner test is negated as a whole.
        if (!p || !((*p)[0] >= 0 && (*p)[0] <= w && (*p)[1] >= 0 && (*p)[1] <= h)) continue;
        out.push_back({(*p)[0], (*p)[1], &f});
    }
    // Equal magnitudes keep their catalogue order, so the same input gives the same report.
    // strong_order defines a total order on floats.
    std::stable_sort(out.begin(), out.end(), [](const Selected& a, const Selected& b) {
        return std::strong_order(a.star->mag, b.star->mag) < 0;
    });
    // Must follow the sort, so that the faintest stars are the ones cut off.
    if (out.size() > 60000) out.resize(60000);
    return out;
}

// Mutual nearest pairs of bright stars (V <= 11.5) and detections, keyed by
// the star's number.
std::unordered_map<std::uint64_t, Match> cross_match(std::span<const Selected> selected,
                                                     std::span<const detect::DetectedStar> stars) {
    struct Bright {
        std::size_t index;
        double radius;
    };
    std::vector<Bright> bright;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const FieldStar& f = *selected[i].star;
        // Number 0 is excluded because the result is keyed by number, and unnumbered stars would
        // overwrite one another.
        if (f.number != 0 && std::isfinite(f.mag) && f.mag <= 11.5f)
            bright.push_back({i, snap_radius(double(f.mag))});  // the same radii
    }
    // Marks an entry with no partner yet. The distance beside it means nothing until the index is
    // set, which is why the index is tested first below.
    constexpr std::size_t kNone = std::size_t(-1);
    std::vector<std::size_t> nearest_det(bright.size(), kNone);
    std::vector<double> nearest_det_d(bright.size(), 0);
    std::vector<std::size_t> nearest_bright(stars.size(), kNone);
    std::vector<double> nearest_bright_d(stars.size(), 0);
    for (std::size_t b = 0; b < bright.size(); ++b) {
        const Selected& s = selected[bright[b].index];
        for (std::size_t d = 0; d < stars.size(); ++d) {
            const double dist = std::hypot(stars[d].x - s.x, stars[d].y - s.y);
            // The radius belongs to the star, so both directions of the search use the same limit.
            // A NaN distance fails the test and is skipped.
            if (!(dist <= bright[b].radius)) continue;
            // The strict comparison keeps the earlier detection when two are equally far; the test
            // on nearest_bright below does the same for stars.
            if (nearest_det[b] == kNone || dist < nearest_det_d[b]) {
                nearest_det[b] = d;
                nearest_det_d[b] = dist;
            }
            if (nearest_bright[d] == kNone || dist < nearest_bright_d[d]) {
                nearest_bright[d] = b;
                nearest_bright_d[d] = dist;
            }
        }
    }
    std::unordered_map<std::uint64_t, Match> matches;
    for (std::size_t b = 0; b < bright.size(); ++b) {
        const std::size_t d = nearest_det[b];
        // Drops a star whose nearest detection lies closer to another bright star.
        if (d == kNone || nearest_bright[d] != b) continue;
        matches[selected[bright[b].index].star->number] = {stars[d].x, stars[d].y, nearest_det_d[b]};
    }
    return matches;
}

// Writes one JSON object per target, in order. targets and selected must have the same length and
// order, because selected[i] supplies the projected position of targets[i]; write_report builds
// them that way.
std::string catalog_block(std::span<const CatalogTarget> targets,
                          const std::unordered_map<std::uint64_t, Match>& matches, std::span<const Selected> selected,
                          std::span<const InFrameStar> named, const ReportPhotometry& phot, double scale) {
    std::string out = "[";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const CatalogTarget& t = targets[i];
        const FieldStar& f = *t.star;
        if (i) out += ',';
        out += "{\"x\":" + json::fixed(t.x, 1) + ",\"y\":" + json::fixed(t.y, 1);
        if (f.number != 0) {
            // For a matched star x and y hold the detection's position, so the projected one is
            // added as wx and wy, with the pixel distance between the two as snap.
            if (auto m = matches.find(f.number); m != matches.end())
                out += ",\"wx\":" + json::fixed(selected[i].x, 1) + ",\"wy\":" + json::fixed(selected[i].y, 1) +
                       ",\"snap\":" + json::fixed(m->second.distance, 2);
        }
        std::string_view name;
        for (const InFrameStar& s : named) {
            // The pixel distance times the scale is in arcseconds. At 2 arcsec per pixel a named
            // star 3.9 px away (7.8) matches and one 4 px away (8.0) does not. The first match in
            // the list is taken, not the nearest.
            if (std::hypot(s.x - t.x, s.y - t.y) * scale < 8.0) {
                name = s.name;
                break;
            }
        }
        out += ",\"v\":" + json::fixed(double(f.mag), 2) + ",\"id\":\"" + report_escape(f.key) + "\",\"n\":\"" +
               report_escape(name) + "\",\"ra\":" + json::fixed(f.ra_deg, 6) + ",\"de\":" + json::fixed(f.dec_deg, 6);
        // The ph member appears only for numbered stars that report_photometry kept, which takes a
        // signal-to-noise ratio of at least 5.
        if (auto p = phot.per_star.find(f.number); f.number != 0 && p != phot.per_star.end()) {
            const StarPhotometry& s = p->second;
            // bl is 1 when the star measures more than 2 mag brighter than its catalogue value: a
            // residual of -2.3 gives 1 and -2.0 gives 0.
            out += ",\"ph\":{\"f\":" + json::fixed(s.flux, 3) + ",\"mi\":" + json::fixed(s.inst_mag, 4) + ",\"cv\":" +
                   json::fixed(s.cal_mag, 4) + ",\"r\":" + json::fixed(s.residual, 4) + ",\"snr\":" +
                   json::fixed(s.snr, 1) + ",\"pk\":" + json::fixed(s.peak, 2) + ",\"bg\":" +
                   json::fixed(s.background, 2) + ",\"fw\":" + json::fixed(s.fwhm, 2) + ",\"sat\":" +
                   (s.saturated ? "1" : "0") + ",\"bl\":" + (s.residual < -2.0 ? "1" : "0") + "}";
        }
        out += "}";
    }
    return out + "]";
}

// The observation date of the input: from its header rows for FITS and XISF,
// else exiftool's DateTimeOriginal.
std::optional<std::string> observation_date(const std::string& path) {
    // Picks the reader by extension. FITS and XISF files without a Date row give no date; they do
    // not fall back to exiftool.
    const std::string ext = lower_extension(path);
    std::optional<std::string> value;
    auto from_rows = [&](const std::vector<MetaRow>& rows) {
        for (const MetaRow& r : rows)
            if (r.label == "Date") return std::optional<std::string>(r.value);
        return std::optional<std::string>();
    };
    if (ext == "fit" || ext == "fts" || ext == "fits") {
        value = from_rows(fits_header_summary(path));
    } else if (ext == "xisf") {
        value = from_rows(xisf_header_summary(path));
    } else if (auto r = platform::run_tool(
                   {"exiftool", "-f", "-s3", "-DateTimeOriginal", platform::absolute_path(path)}, kMetaToolLimit);
               r && !r->timed_out) {
        // With -f exiftool prints "-" for a missing tag, which is treated as no date. Empty output
        // gets past this test but is then refused by normalise_date for its length.
        std::string v(text::trim(image::utf8_lossy(r->out)));
        if (v != "-") value = std::move(v);
    }
    if (!value) return std::nullopt;
    return normalise_date(*value);
}

std::string source_path(const std::string& path) {
    std::error_code ec;
    // Resolves links and relative parts; if that fails, for example because the file is gone, the
    // path is used as given. The lossy conversion keeps bytes that are not UTF-8 out of the JSON.
    const auto canonical = std::filesystem::canonical(path, ec);
    return image::utf8_lossy(ec ? path : canonical.string());
}

// The background in the order of preference; the grey PNG last.
std::expected<JpegFrame, std::string> background(const image::LumaImage& picture, const std::string& input,
                                                 const std::optional<JpegFrame>& jpeg) {
    // Only the variable's presence counts, so setting it to "0" or to nothing also forces the grey
    // picture.
    if (std::getenv("SORVENNA_HTML_GREY")) return grey_background_png(picture);
    if (jpeg) return *jpeg;
    if (!input.empty()) {
        if (auto j = jpeg_via_sips(input)) return j;
        // Reached when the input itself could not be converted. The embedded JPEG goes through a
        // temporary file because jpeg_via_sips takes a path; a failure at any of these steps falls
        // through to the grey picture.
        if (auto embedded = image::largest_embedded_jpeg(input)) {
            if (auto dir = platform::TempDir::create()) {
                const std::string tmp =
                    (dir->path() / fmt::format("sorvenna_preview_src_{}.jpg", platform::time_stamp_ns())).string();
                if (platform::replace_file(tmp, *embedded))
                    if (auto j = jpeg_via_sips(tmp)) return j;
            }
        }
    }
    auto grey = grey_background_jpeg(picture);
    if (grey) return grey;
    // Goes to standard error because standard output may carry the solver's result.
    std::cerr << "html background: " << grey.error() << "; grey picture instead\n";
    return grey_background_png(picture);
}

}  // namespace

std::string_view page_template() { return kPage; }

// Uses the same beside calls as write_report, so the two must change together or these names will
// no longer be the files written.
std::array<std::string, 2> report_companions(const std::string& report_path) {
    return {beside(report_path, "json"), beside(report_path, "jpg")};
}

// Fills the page in a single pass from left to right. Inserted values are not scanned again, so a
// title or header text that happens to contain "__META__" stays as it is. A known placeholder
// without an entry in values is removed.
std::string fill_template(std::string_view page, const std::map<std::string, std::string, std::less<>>& values) {
    std::string out;
    out.reserve(page.size());
    std::size_t i = 0;
    while (i < page.size()) {
        const auto at = page.find("__", i);
        if (at == std::string_view::npos) break;
        std::string_view hit;
        for (std::string_view p : kPlaceholders)
            if (page.substr(at, p.size()) == p) hit = p;
        if (hit.empty()) {
            // Not a placeholder: copies the text up to and including the two underscores and moves
            // past them, so that the search advances.
            out.append(page.substr(i, at + 2 - i));
            i = at + 2;
            continue;
        }
        out.append(page.substr(i, at - i));
        if (auto v = values.find(hit); v != values.end()) out += v->second;
        i = at + hit.size();
    }
    // Appends what follows the last placeholder or double underscore, or the whole page if it has
    // neither.
    out.append(page.substr(std::min(i, page.size())));
    return out;
}

// Strips blanks and surrounding single quotes, then turns the first two colons of the date part
// into hyphens: "'2024:03:05 21:10:00 '" becomes "2024-03-05 21:10:00".
std::optional<std::string> normalise_date(std::string_view value) {
    std::string v(text::trim(value));
    // For a value of nothing but quotes, find_last_not_of returns npos, and adding 1 wraps it to
    // 0. The result is an empty string, which the length test below rejects.
    v = std::string(text::trim(std::string_view(v).substr(0, v.find_last_not_of('\'') + 1)));
    const auto first = v.find_first_not_of('\'');
    v = first == std::string::npos ? std::string() : std::string(text::trim(std::string_view(v).substr(first)));
    // The date ends at the first "T" or space. The rest is kept apart so that the colons of the
    // time survive.
    const auto split = v.find_first_of("T ");
    std::string date = v.substr(0, split);
    const std::string rest = split == std::string::npos ? std::string() : v.substr(split);
    for (int n = 0; n < 2; ++n)
        if (auto c = date.find(':'); c != std::string::npos) date[c] = '-';
    std::string result = date + rest;
    // "2024-03" has 7 characters and is refused; "20240305" has 8 and passes.
    if (result.size() < 8) return std::nullopt;
    return result;
}

// Computes all the JSON blocks first, then checks the output paths, then writes. An error before
// the first write leaves the three files untouched; a failed write leaves those already replaced
// in place.
std::expected<void, std::string> write_report(const image::LumaImage& picture, const solver::Solution& solution,
                                              std::span<const detect::DetectedStar> stars, std::uint64_t max_stars,
                                              std::span<const ucac4::CatalogIdentity> rows,
                                              const std::string& picture_path, const std::string& report_path,
                                              const std::optional<JpegFrame>& jpeg) {
    // selected and targets keep pointers to these elements, so field must not change once it is
    // filled.
    std::vector<FieldStar> field;
    field.reserve(rows.size());
    for (const auto& r : rows) field.push_back({r.label, r.ra_deg, r.dec_deg, r.star, r.magnitude});

    // Made early: without a background there is no report, and the remaining work would be wasted.
    auto bg = background(picture, picture_path, jpeg);
    if (!bg) return std::unexpected(bg.error());

    const double w = double(picture.width), h = double(picture.height);
    const std::string model = model_json(solution);
    const ObjectsInFrame objects = objects_in_frame(picture.width, picture.height, solution, stars);

    const std::vector<Selected> selected = select_field_stars(field, solution, w, h);
    const auto matches = cross_match(selected, stars);
    std::vector<CatalogTarget> targets;
    targets.reserve(selected.size());
    for (const Selected& s : selected) {
        // Matched stars are measured at the detected position, because the projected one may be
        // off by the error of the solution; the others keep the projection. Exactly one target is
        // pushed per selected star, as catalog_block requires.
        auto m = s.star->number ? matches.find(s.star->number) : matches.end();
        if (m != matches.end()) targets.push_back({m->second.x, m->second.y, s.star});
        else targets.push_back({s.x, s.y, s.star});
    }
    const ReportPhotometry phot = report_photometry(picture, targets, stars);
    const double scale = solution.scale_arcsec_px;
    const std::string catalog = catalog_block(targets, matches, selected, objects.stars, phot, scale);

    // An rms of 1.2 arcsec at 2 arcsec per pixel is 0.6 px. A scale near zero or an rms that is
    // not finite gives 0, which avoids dividing by almost nothing.
    const double rms_px = scale > 1e-9 && std::isfinite(solution.rms_arcsec) ? solution.rms_arcsec / scale : 0.0;
    // Doubled braces print as single ones. The object stays open here because src and date_obs may
    // follow; the closing brace is added after them. jw and jh are the size of the background,
    // which may differ from that of the picture.
    std::string meta = fmt::format(
        "{{\"w\":{},\"h\":{},\"jw\":{},\"jh\":{},\"scale\":{},\"ra\":{},\"dec\":{},\"proj\":\"{}\",\"rmsPx\":{},"
        "\"logOdds\":{},\"logOddsMargin\":{},\"detected\":{},\"detectCap\":{}",
        picture.width, picture.height, bg->width, bg->height, json::fixed(scale, 5), json::fixed(solution.crval[0], 5),
        json::fixed(solution.crval[1], 5), solution.cylinder ? "cylinder" : solution.fisheye ? "fisheye" : "tan",
        json::fixed(rms_px, 3), json::fixed(solution.log_odds, 2), json::fixed(solution.log_odds_margin, 2),
        stars.size(), max_stars);
    if (!picture_path.empty()) {
        meta += ",\"src\":\"" + report_escape(source_path(picture_path)) + "\"";
        if (auto date = observation_date(picture_path)) meta += ",\"date_obs\":\"" + report_escape(*date) + "\"";
    }
    meta += "}";
    const std::string input = picture_path.empty() ? "[]" : input_meta(picture_path);

    // Built from the same strings that fill the page below, so the data file and the page agree.
    const std::string data = "{\"meta\":" + meta + ",\"model\":" + model + ",\"input_meta\":" + input +
                             ",\"phot\":" + phot.phot + ",\"meas\":" + phot.meas + ",\"dso\":" + objects.dso +
                             ",\"catalog\":" + catalog + "}";
    // None of the three files may be the one standard output goes to: the
    // result printed there would be replaced by the page or its data.
    const std::string data_path = beside(report_path, "json"), picture_out = beside(report_path, "jpg");
    // The three paths are checked before the first write, so a refusal does not leave a partly
    // replaced report.
    for (const std::string* p : {&data_path, &picture_out, &report_path})
        if (is_standard_output(*p))
            return std::unexpected(*p + ": is the file standard output goes to; the result stays there");
    // The page is written last: it is useless without its data and picture.
    if (auto r = platform::replace_file(data_path, bytes_of(data)); !r) return r;
    if (auto r = platform::replace_file(picture_out, bg->bytes); !r) return r;

    // The title is placed in the page as text and so is escaped for HTML, unlike the other values,
    // which are JSON.
    const std::string title = html_escape(image::utf8_lossy(stem_of(report_path)));
    const std::string page = fill_template(kPage, {{"__TITLE__", title},
                                                   {"__META__", meta},
                                                   {"__INPUT_META__", input},
                                                   {"__PHOT__", phot.phot},
                                                   {"__MEAS__", phot.meas},
                                                   {"__MODEL__", model},
                                                   {"__DSO__", objects.dso},
                                                   {"__CATALOG__", catalog}});
    return platform::replace_file(report_path, bytes_of(page));
}

}  // namespace sorvenna::html
