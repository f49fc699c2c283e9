#pragma once
// The adapter list of gantrix: what --list-adapters prints and what device
// selection indexes. The rules are a pure function over adapter records, so
// they are tested on tables without a GPU.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gantrix {

// One adapter as the platform reports it. backend: "Empty", "Vulkan",
// "Metal", "Dx12", "Gl", "BrowserWebGpu"; device_type: "Other",
// "IntegratedGpu", "DiscreteGpu", "VirtualGpu", "Cpu".
struct AdapterRecord {
    std::string name;
    std::string backend;
    std::string device_type;
    uint32_t vendor = 0;
    uint32_t device = 0;
};

// One entry of the sorted list; id is "gpu:" and the index.
struct AdapterInfoOut {
    std::string id;
    std::string name;
    std::string backend;
    std::string device_type;
    uint64_t index = 0;
    uint32_t vendor = 0;
    uint32_t device = 0;
};

struct SortedAdapter {
    size_t source = 0;  // position in the platform's order
    AdapterInfoOut info;
};

// Drops CPU-type adapters (and Gl adapters when a real GPU exists),
// de-duplicates by (vendor, device, trimmed lower-cased name) preferring
// Metal over Vulkan over the rest and else the first seen, then sorts stably
// by device-type preference, backend preference and name (byte order).
std::vector<SortedAdapter> sort_adapters(const std::vector<AdapterRecord>& platform_order);

nlohmann::ordered_json adapter_json(const AdapterInfoOut& a);
// {"ok":true,"recommended_index":0,"adapters":[…]}
nlohmann::ordered_json adapter_list_line(const std::vector<AdapterInfoOut>& adapters);

}  // namespace gantrix
