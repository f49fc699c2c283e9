/*
 * Reduces the platform's raw adapter records to a numbered list and renders it as JSON.
 * sort_adapters works on indices into its input: it filters, merges duplicates, sorts, and only
 * then hands out index and id, so both follow the sorted position. The fixed recommended index of
 * 0 relies on that order putting the preferred adapter first.
 */
#include "adapters.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "text_util.hpp"

namespace gantrix {

namespace {

int backend_pref(const std::string& b) { return b == "Metal" ? 0 : b == "Vulkan" ? 1 : 2; }

int type_pref(const std::string& t) {
    if (t == "DiscreteGpu") return 0;
    if (t == "IntegratedGpu") return 1;
    if (t == "VirtualGpu") return 2;
    if (t == "Other") return 3;
    return 4;
}

}  // namespace

std::vector<SortedAdapter> sort_adapters(const std::vector<AdapterRecord>& all) {
    bool real_gpu = false;
    for (const auto& a : all)
        if (a.device_type != "Cpu" && a.backend != "Gl") real_gpu = true;
    using Key = std::tuple<uint32_t, uint32_t, std::string>;
    std::vector<size_t> kept;  // in first-seen order of their keys
    // Maps a key to its position in kept, not to an index into all, so a better duplicate can
    // replace the entry it finds.
    std::map<Key, size_t> slot_of;
    for (size_t i = 0; i < all.size(); ++i) {
        const AdapterRecord& a = all[i];
        if (a.device_type == "Cpu") continue;
        if (a.backend == "Gl" && real_gpu) continue;
        Key key{a.vendor, a.device, ascii_lower(trim(a.name))};
        auto it = slot_of.find(key);
        if (it == slot_of.end()) {
            slot_of.emplace(key, kept.size());
            kept.push_back(i);
        } else if (backend_pref(a.backend) < backend_pref(all[kept[it->second]].backend)) {
            // The replacement takes over the earlier entry's position. With Gl dropped, a Dx12
            // record followed by the same card under Vulkan leaves one entry, the Vulkan one.
            kept[it->second] = i;
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [&](size_t x, size_t y) {
        const AdapterRecord &a = all[x], &b = all[y];
        return std::make_tuple(type_pref(a.device_type), backend_pref(a.backend), std::string_view(a.name)) <
               std::make_tuple(type_pref(b.device_type), backend_pref(b.backend), std::string_view(b.name));
    });
    std::vector<SortedAdapter> out;
    for (size_t i = 0; i < kept.size(); ++i) {
        const AdapterRecord& a = all[kept[i]];
        // kept[i] is the position in the platform's order, i the sorted one; the two usually
        // differ and must not be swapped.
        out.push_back(SortedAdapter{kept[i], AdapterInfoOut{"gpu:" + std::to_string(i), a.name, a.backend,
                                                            a.device_type, i, a.vendor, a.device}});
    }
    return out;
}

nlohmann::ordered_json adapter_json(const AdapterInfoOut& a) {
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["index"] = a.index;
    j["name"] = a.name;
    j["backend"] = a.backend;
    j["device_type"] = a.device_type;
    j["vendor"] = a.vendor;
    j["device"] = a.device;
    return j;
}

nlohmann::ordered_json adapter_list_line(const std::vector<AdapterInfoOut>& adapters) {
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["recommended_index"] = 0;
    j["adapters"] = nlohmann::ordered_json::array();
    for (const auto& a : adapters) j["adapters"].push_back(adapter_json(a));
    return j;
}

}  // namespace gantrix
