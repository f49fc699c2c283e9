// The report's photometric calibration: catalogue stars measured in the
// picture, a curve from instrumental to catalogue V, and every detected
// star calibrated with it.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "output/html.hpp"
#include "common/json.hpp"

namespace sorvenna::html {

namespace {

// One catalogue star that could be measured. report_photometry skips targets with number 0 or a
// magnitude that is not finite before it fills this, so number can serve as a key and catalog_v
// can enter the fits.
struct MeasuredStar {
    std::uint64_t number = 0;
    double catalog_v = 0, flux = 0, inst_mag = 0, snr = 0, peak = 0, background = 0, fwhm = 0;
    bool saturated = false;
};

// Pixel distances shared by the catalogue and the detected stars of one report, which keeps their
// fluxes comparable. The defaults follow the rule in estimate_radii: a width of 3 gives r = 1.5 *
// 3 = 4.5, rin = 4 * 4.5 = 18 and rout = 6 * 4.5 = 27.
struct Radii {
    double fwhm = 3.0, r = 4.5, rin = 18, rout = 27;
};

std::string f(double v, int decimals) { return json::fixed(v, decimals); }

std::string radii_members(const Radii& R) {
    return ",\"r\":" + f(R.r, 2) + ",\"rin\":" + f(R.rin, 2) + ",\"rout\":" + f(R.rout, 2) + ",\"fwhm\":" +
           f(R.fwhm, 2);
}

std::string failure(std::string_view warn) { return "{\"ok\":false,\"warn\":\"" + report_escape(warn) + "\"}"; }

// Derives the aperture from the median width of unsaturated stars among the first 1600 targets.
// write_report passes targets sorted brightest first, so the cap keeps the bright end of the list.
Radii estimate_radii(const image::LumaImage& picture, std::span<const CatalogTarget> targets, double saturation) {
    std::vector<double> widths;
    for (std::size_t i = 0; i < std::min<std::size_t>(targets.size(), 1600); ++i) {
        const double v = targets[i].star->mag;
        // Written as a negated range so that a NaN magnitude is skipped too.
        if (!(v >= 5.0 && v <= 16.5)) continue;
        if (auto p = measure_profile(picture, targets[i].x, targets[i].y, saturation); p && !p->saturated)
            widths.push_back(p->fwhm);
    }
    Radii R;
    // With no usable width the median is replaced by 3.0. The limits keep odd pictures workable: a
    // median of 10 is cut to 8 and gives r = 12, rin = 48, rout = 72, while a median of 1 is
    // raised to 1.4, and its r of 2.1 to 2.2.
    R.fwhm = std::min(std::max(finite_median(std::move(widths)).value_or(3.0), 1.4), 8.0);
    R.r = std::min(std::max(1.5 * R.fwhm, 2.2), 12.0);
    R.rin = 4 * R.r;
    R.rout = 6 * R.r;
    return R;
}

struct Measured {
    ProfileMeasure profile;
    ApertureMeasure aperture;
    bool saturated() const { return profile.saturated || aperture.saturated; }
};

// Needs both the profile and the aperture; if either fails the star is dropped. Catalogue and
// detected stars go through this same function with the same radii, which is what lets a curve
// fitted on the first be applied to the second.
std::optional<Measured> measure(const image::LumaImage& picture, double x, double y, const Radii& R,
                                double saturation) {
    auto p = measure_profile(picture, x, y, saturation);
    if (!p) return std::nullopt;
    auto a = aperture_photometry(picture, x, y, R.r, R.rin, R.rout, saturation);
    if (!a) return std::nullopt;
    return Measured{*p, *a};
}

// Magnitudes fall as flux grows: 1000 gives -7.5 and 10000 gives -10. No zero point is added here;
// the calibration model has to supply it.
double inst_mag(double flux) { return -2.5 * std::log10(flux); }

// The primary model's value, or the saturated-star model's where a
// saturated star's two values part by more than 0.75 mag.
double calibrate(double mi, bool saturated, const CalibrationModel& primary, const CalibrationModel& sat_model) {
    // For a saturated star, values of 8.0 and 7.0 differ by 1.0 and the second is returned; with
    // 8.0 and 7.5 the first stays. If both arguments are the same model the difference is zero and
    // nothing changes.
    const double v = primary.eval(mi);
    if (!saturated) return v;
    const double s = sat_model.eval(mi);
    return std::abs(s - v) > 0.75 ? s : v;
}

std::string warning(const CalibrationModel& m) {
    // Tested before the slope, so a spline gets this text whatever its slope is.
    if (m.kind == "spline")
        return "Monotone nonlinear calibration selected; best for stretched/display images, still approximate for "
               "science photometry.";
    if (m.slope >= 0.85 && m.slope <= 1.15)
        return "catalog_v = APASS V via UCAC4 where available, else UCAC4 model magnitude.";
    return "Calibration slope is far from 1.0; image may be stretched, color-filtered, or non-linear.";
}

}  // namespace

ReportPhotometry report_photometry(const image::LumaImage& picture, std::span<const CatalogTarget> targets,
                                   std::span<const detect::DetectedStar> detected) {
    ReportPhotometry out;
    const std::size_t count = picture.data.size();
    if (targets.empty() || count == 0 || picture.width == 0 || picture.height == 0) {
        out.phot = failure("No catalog stars available for calibration.");
        return out;
    }

    // Saturation level: the largest of about 250,000 evenly spaced samples.
    const std::size_t stride = std::max<std::size_t>(count / 250000, 1);
    std::size_t finite = 0;
    // Starting at minus infinity lets a picture with only negative samples still yield its true
    // largest sample. Samples that are not finite are left out, since one +inf would put the level
    // out of reach of real pixels.
    double saturation = -INFINITY;
    for (std::size_t i = 0; i < count; i += stride) {
        const double v = picture.data[i];
        if (!std::isfinite(v)) continue;
        ++finite;
        saturation = std::max(saturation, v);
    }
    // Counts the samples taken, not the pixels, so a picture of fewer than 100 pixels ends here as
    // well.
    if (finite < 100) {
        out.phot = failure("No usable pixel data for photometry.");
        return out;
    }

    const Radii R = estimate_radii(picture, targets, saturation);

    std::vector<MeasuredStar> measured;
    for (std::size_t i = 0; i < std::min<std::size_t>(targets.size(), 8000); ++i) {
        const CatalogTarget& t = targets[i];
        // Number 0 marks a star without a usable key; it could not be stored in per_star.
        if (t.star->number == 0 || !std::isfinite(t.star->mag)) continue;
        auto m = measure(picture, t.x, t.y, R, saturation);
        if (!m) continue;
        measured.push_back({t.star->number, double(t.star->mag), m->aperture.flux, inst_mag(m->aperture.flux),
                            m->aperture.snr, m->aperture.peak, m->aperture.background, m->profile.fwhm,
                            m->saturated()});
    }

    std::vector<Pair> cal_set, wide_set;
    for (const MeasuredStar& s : measured) {
        // The strict set, for the preferred fit: good signal, no saturation and a width near the
        // typical one. With R.fwhm = 3 the width must lie between 1.35 and 7.2.
        if (!s.saturated && s.snr >= 25 && s.catalog_v >= 5.5 && s.catalog_v <= 17 && s.fwhm >= 0.45 * R.fwhm &&
            s.fwhm <= 2.4 * R.fwhm)
            cal_set.push_back({s.inst_mag, s.catalog_v});
        // The wide set admits saturated and fainter stars and, at R.fwhm = 3, widths from 1.2 to
        // 12. Its curve can therefore cover bright stars that the strict set lacks.
        if (s.snr >= 12 && s.catalog_v >= 4 && s.catalog_v <= 18 && s.fwhm >= 0.4 * R.fwhm && s.fwhm <= 4 * R.fwhm)
            wide_set.push_back({s.inst_mag, s.catalog_v});
    }

    const auto fit = clipped_line_fit(cal_set);
    std::optional<CalibrationModel> strict;
    if (fit) strict = line_or_spline(*fit, cal_set);
    const auto wide = wide_set.empty() ? std::nullopt : wide_range_curve(wide_set);

    CalibrationModel primary;
    const std::vector<Pair>* shown = &wide_set;
    // The strict model is preferred while fit->b reaches 0.6; below that the wide curve takes
    // over, and the strict one returns only if there is no wide curve. strict is read only in
    // branches where fit holds a value, because it is assigned only then.
    if (fit && fit->b >= 0.6) {
        primary = *strict;
        shown = &cal_set;
    } else if (wide) {
        primary = *wide;
    } else if (fit) {
        primary = *strict;
    } else {
        // n counts the measured stars here, whereas in the successful result it counts the entries
        // of per_star.
        out.phot = "{\"ok\":false,\"n\":" + std::to_string(measured.size()) + ",\"cal\":0" + radii_members(R) +
                   ",\"warn\":\"" + report_escape("Not enough catalog stars for calibration.") + "\"}";
        return out;
    }
    // A reference to a local, without a copy; wide and primary must stay unchanged from here on.
    const CalibrationModel& sat_model = wide ? *wide : primary;

    std::size_t saturated = 0;
    for (const MeasuredStar& s : measured) {
        if (s.snr < 5) continue;
        const double cv = calibrate(s.inst_mag, s.saturated, primary, sat_model);
        // The residual is calibrated minus catalogue magnitude, so a negative one means the star
        // measures brighter than catalogued. A repeated number overwrites the earlier entry.
        out.per_star[s.number] = {s.flux, s.inst_mag, cv, cv - s.catalog_v, s.snr, s.peak, s.background, s.fwhm,
                                  std::uint8_t(s.saturated)};
    }
    // Counted over the map rather than in the loop above, so a repeated number counts once and the
    // total agrees with n.
    for (const auto& [number, p] : out.per_star) saturated += p.saturated;

    std::string phot = "{\"ok\":true,\"n\":" + std::to_string(out.per_star.size()) + ",\"cal\":" +
                       std::to_string(primary.n) + ",\"sat\":" + std::to_string(saturated) + radii_members(R) +
                       ",\"model\":\"" + primary.kind + "\",\"zp\":" + f(primary.zp, 4) + ",\"slope\":" +
                       f(primary.slope, 4) + ",\"rms\":" + f(primary.rms, 3) + ",\"linear_zp\":" +
                       f(primary.linear_zp, 4) + ",\"linear_slope\":" + f(primary.linear_slope, 4) +
                       ",\"linear_rms\":" + f(primary.linear_rms, 3) + ",\"warn\":\"" +
                       report_escape(warning(primary)) + "\",\"pts\":[";
    for (std::size_t i = 0; i < std::min<std::size_t>(shown->size(), 600); ++i) {
        if (i) phot += ',';
        phot += "[" + f((*shown)[i].first, 4) + "," + f((*shown)[i].second, 4) + "]";
    }
    phot += "],\"knots\":[";
    for (std::size_t i = 0; i < primary.knots.size(); ++i) {
        if (i) phot += ',';
        phot += "[" + f(primary.knots[i].first, 5) + "," + f(primary.knots[i].second, 5) + "]";
    }
    phot += "],\"tangents\":[";
    for (std::size_t i = 0; i < primary.tangents.size(); ++i) {
        if (i) phot += ',';
        phot += f(primary.tangents[i], 6);
    }
    out.phot = phot + "]}";

    std::string meas = "[";
    const double w = double(picture.width), h = double(picture.height);
    for (std::size_t i = 0; i < std::min<std::size_t>(detected.size(), 8000); ++i) {
        const auto& d = detected[i];
        // The negated test also rejects NaN coordinates.
        if (!(d.x >= 0 && d.y >= 0 && d.x <= w && d.y <= h)) continue;
        auto m = measure(picture, d.x, d.y, R, saturation);
        if (!m || m->aperture.snr < 5) continue;
        const double mi = inst_mag(m->aperture.flux);
        const double cv = calibrate(mi, m->saturated(), primary, sat_model);
        // Checks the text rather than i, because skipped stars would otherwise leave a stray
        // comma; a size of 1 means only the opening bracket is there.
        if (meas.size() > 1) meas += ',';
        meas += "{\"x\":" + f(d.x, 1) + ",\"y\":" + f(d.y, 1) + ",\"cv\":" + f(cv, 4) + ",\"mi\":" + f(mi, 4) +
                ",\"f\":" + f(m->aperture.flux, 3) + ",\"snr\":" + f(m->aperture.snr, 1) + ",\"pk\":" +
                f(m->aperture.peak, 2) + ",\"bg\":" + f(m->aperture.background, 2) + ",\"fw\":" +
                f(m->profile.fwhm, 2) + ",\"sat\":" + (m->saturated() ? "1" : "0") + "}";
    }
    out.meas = meas + "]";
    return out;
}

}  // namespace sorvenna::html
