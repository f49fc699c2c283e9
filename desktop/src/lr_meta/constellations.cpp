// The constellations of a solved frame, from the figures and label positions
// that the field-catalogue run wrote into the job folder.
#include <algorithm>
#include <limits>

#include "lr_meta.hpp"
#include "lr_meta/common.hpp"

namespace brevant::lr_meta {

using namespace detail;

// Ranks constellations by angular distance from the frame centre, keeps the nearest and returns
// their names in alphabetical order. The names array is read first because it supplies both the
// code-to-name table for the figures and the label positions. Figure vertices and labels marked
// near feed one table of smallest distances; if that stays empty, the near labels serve as a
// fallback. A file that is absent or not a JSON object gives an empty list.
std::vector<std::string> extract_in_frame_constellations(const std::filesystem::path& job_dir, double ra0,
                                                         double dec0, double radius_deg) {
    const auto file = job::read_json(job_dir / "field-constellations.json");
    if (!file || !file->is_object()) return {};
    struct Label {
        std::string name;
        double ra, dec;
        bool near;
    };
    std::map<std::string, std::string> name_of;
    std::vector<Label> labels;
    std::map<std::string, double> best;
    // Several figure entries and a label can share a name, so the smallest distance decides its
    // rank.
    auto record = [&](const std::string& name, double d) {
        auto [it, fresh] = best.emplace(name, d);
        if (!fresh) it->second = std::min(it->second, d);
    };
    if (auto it = file->find("names"); it != file->end() && it->is_array())
        for (const auto& e : *it) {
            const auto c = string_at(e, "c"), n = string_at(e, "n");
            if (!c || !n) continue;
            name_of[*c] = *n;
            const auto ra = number_at(e, "ra"), de = number_at(e, "de");
            const auto near = e.find("near");
            if (ra && de) labels.push_back({*n, *ra, *de, near != e.end() && near->is_boolean() && near->get<bool>()});
        }
    if (auto it = file->find("lines"); it != file->end() && it->is_array())
        for (const auto& e : *it) {
            const auto c = string_at(e, "c");
            const auto p = e.is_object() ? e.find("p") : e.end();
            if (!c || p == e.end() || !p->is_array()) continue;
            // A figure without a usable vertex stays at infinity and so fails a finite radius
            // test.
            double d = std::numeric_limits<double>::infinity();
            for (const auto& pt : *p)
                if (pt.is_array() && pt.size() >= 2 && pt[0].is_number() && pt[1].is_number())
                    d = std::min(d, angular_distance_deg(ra0, dec0, pt[0].get<double>(), pt[1].get<double>()));
            if (d <= radius_deg) {
                const auto n = name_of.find(*c);
                record(n == name_of.end() ? *c : n->second, d);
            }
        }
    // Labels get 8 degrees of slack: with a radius of 2, a near label 9.5 degrees away counts,
    // while a figure vertex at 2.5 does not.
    for (const auto& l : labels)
        if (l.near)
            if (const double d = angular_distance_deg(ra0, dec0, l.ra, l.dec); d <= radius_deg + 8.0) record(l.name, d);

    std::vector<std::pair<double, std::string>> ranked;
    std::size_t keep = 8;
    if (!best.empty()) {
        for (const auto& [n, d] : best) ranked.push_back({d, n});
    } else {
        // The fallback has no distance limit, hence the tighter cut of 4 names.
        for (const auto& l : labels)
            if (l.near) ranked.push_back({angular_distance_deg(ra0, dec0, l.ra, l.dec), l.name});
        keep = 4;
    }
    // Pairs compare by distance, then name. The cut must come before the alphabetical sort, or it
    // would drop names by spelling.
    std::stable_sort(ranked.begin(), ranked.end());
    if (ranked.size() > keep) ranked.resize(keep);
    std::vector<std::string> out;
    for (auto& [d, n] : ranked) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace brevant::lr_meta
