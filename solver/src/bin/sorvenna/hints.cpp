/*
 * Turns command-line values and picture metadata into hints for the solver. Records are gathered
 * into a list, the list is merged into one record, and that record fills the solver parameters
 * still left open. A number of zero or below means "not given" throughout: the radius stands for
 * the whole position, the lower scale for the scale pair. List order is priority order, so the
 * order of the pushes decides which source wins.
 */
#include "hints.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace sorvenna {

std::optional<solver::SolveHints> advisory_hints(const Args& args) {
    // Both ends are needed: a minimum of 1.0 with a maximum of 0 gives no scale hint.
    const bool scale = args.advisory_scale_min > 0 && args.advisory_scale_max > 0;
    const bool epoch = args.advisory_epoch > 0;
    if (!scale && !epoch) return std::nullopt;
    solver::SolveHints h;
    if (scale) {
        h.scale_min_aspp = args.advisory_scale_min;
        h.scale_max_aspp = args.advisory_scale_max;
        h.used.push_back(
            fmt::format("advisory scale {:.3f}-{:.3f} arcsec/px", args.advisory_scale_min, args.advisory_scale_max));
    }
    if (epoch) {
        h.epoch_jyear = args.advisory_epoch;
        h.used.push_back(fmt::format("advisory epoch {:.4f}", args.advisory_epoch));
    }
    return h;
}

std::expected<GatheredHints, std::string> gather_hints(const Args& args, const std::optional<std::string>& picture,
                                                       std::size_t width, std::size_t height,
                                                       HintSources& sources) {
    GatheredHints out;
    if (args.force_blind) return out;
    if (args.solver2) {
        if (args.target && !text::trim(*args.target).empty()) {
            solver::SolveHints t = sources.target_hint(*args.target, args.target_radius);
            // A record without notes is how a failed lookup shows; a found target therefore has to
            // carry at least one entry in used.
            if (t.used.empty())
                return std::unexpected(fmt::format(
                    "Target object '{}' was not found. Correct the hint, use a catalog name such as M20 or "
                    "Trifid, or enable Force blind solve.",
                    *args.target));
            // The copy has to come before the move below, which leaves t without its contents.
            if (t.has_position()) out.target = t;
            out.records.push_back(std::move(t));
        }
        if (picture) out.records.push_back(sources.file_hints(*picture, width, height));
    } else if (args.exif_hints && picture) {
        out.records.push_back(sources.exif_hints(*picture, width, height));
    }
    // Pushed last, so a scale or epoch from the target or the metadata wins over the advisory one.
    if (auto a = advisory_hints(args)) out.records.push_back(std::move(*a));
    return out;
}

solver::SolveHints merge_hints(std::vector<solver::SolveHints> records) {
    solver::SolveHints m;
    for (auto& r : records) {
        // The four position fields move together, so the coordinates of one record are not paired
        // with the radius of another.
        if (m.radius_deg <= 0 && r.radius_deg > 0) {
            m.ra_deg = r.ra_deg;
            m.dec_deg = r.dec_deg;
            m.radius_deg = r.radius_deg;
            m.strict_pos_hint = r.strict_pos_hint;
        }
        // The pair is taken whole: records with 1-2 and 3-4 arcsec/px merge to 1-2, not to a mix
        // or an intersection.
        if (m.scale_min_aspp <= 0 && r.scale_min_aspp > 0) {
            m.scale_min_aspp = r.scale_min_aspp;
            m.scale_max_aspp = r.scale_max_aspp;
        }
        if (m.epoch_jyear <= 0 && r.epoch_jyear > 0) m.epoch_jyear = r.epoch_jyear;
        for (auto& u : r.used) m.used.push_back(std::move(u));
        for (auto& w : r.warnings) m.warnings.push_back(std::move(w));
    }
    return m;
}

AppliedParams apply_hints(solver::SolveParams p, const solver::SolveHints& m) {
    bool took = false;
    if (p.hint_radius_deg <= 0 && m.radius_deg > 0) {
        p.hint_ra_deg = m.ra_deg;
        p.hint_dec_deg = m.dec_deg;
        p.hint_radius_deg = m.radius_deg;
        p.strict_pos_hint = m.strict_pos_hint;
        took = true;
    }
    if (p.scale_min_aspp <= 0 && m.scale_min_aspp > 0) {
        p.scale_min_aspp = m.scale_min_aspp;
        p.scale_max_aspp = m.scale_max_aspp;
        took = true;
    }
    if (p.epoch_jyear <= 0 && m.epoch_jyear > 0) {
        p.epoch_jyear = m.epoch_jyear;
        took = true;
    }
    // Taking only an epoch from a record that has neither position nor scale does not count as
    // applied metadata.
    return {p, took && (m.has_position() || m.has_scale())};
}

solver::SolveParams target_only_params(const solver::SolveParams& blind, const solver::SolveHints& target) {
    return apply_hints(blind, target).params;
}

void report_hints(const Args& args, const std::optional<solver::SolveHints>& merged, std::ostream& err) {
    if (!args.verbose || !args.solver2) return;
    if (args.force_blind) {
        err << "solver2: force blind solve; metadata ignored\n";
        return;
    }
    if (!merged) return;
    if (merged->used.empty()) err << "solver2: no useful metadata hints found\n";
    for (const auto& u : merged->used) err << "solver2 metadata: " << u << "\n";
    for (const auto& w : merged->warnings) err << "solver2 metadata warning: " << w << "\n";
}

}  // namespace sorvenna
