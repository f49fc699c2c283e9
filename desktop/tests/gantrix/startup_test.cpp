// gantrix start-up rules as pure functions: the adapter list, the device
// text, the budgets and the CPU-pool-only device value.
#include <gtest/gtest.h>

#include "adapters.hpp"
#include "gpu_ctx.hpp"
#include "loop.hpp"

namespace gantrix {
namespace {

// The default vendor and device numbers make two records alike in both, so a case that leaves them
// out tests names and backends alone.
AdapterRecord rec(std::string name, std::string backend, std::string type, uint32_t vendor = 1, uint32_t device = 2) {
    return AdapterRecord{std::move(name), std::move(backend), std::move(type), vendor, device};
}

// Flattens each entry to id, name and backend. The name goes in unchanged, so the blanks around "
// Card A " show up as double spaces in the expected text.
std::vector<std::string> names(const std::vector<SortedAdapter>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.info.id + " " + a.info.name + " " + a.info.backend);
    return out;
}

TEST(AdapterList, Rules) {
    struct Case {
        const char* why;
        std::vector<AdapterRecord> in;
        std::vector<std::string> want;
    } cases[] = {
        {"a CPU-only machine lists nothing", {rec("cpu", "Vulkan", "Cpu"), rec("null", "Empty", "Cpu")}, {}},
        {"equal keys by case and blanks appear once, the first kept",
         {rec(" Card A ", "Gl", "DiscreteGpu"), rec("card a", "Gl", "DiscreteGpu")},
         {"gpu:0  Card A  Gl"}},
        {"an equal key with a better backend replaces it",
         {rec("card", "Dx12", "DiscreteGpu"), rec("CARD", "Vulkan", "DiscreteGpu")},
         {"gpu:0 CARD Vulkan"}},
        {"equal preferences sort by name bytes: upper case first",
         {rec("beta", "Vulkan", "IntegratedGpu", 1, 1), rec("Beta", "Vulkan", "IntegratedGpu", 1, 2)},
         {"gpu:0 Beta Vulkan", "gpu:1 beta Vulkan"}},
        {"Gl adapters go when a real GPU exists",
         {rec("soft", "Gl", "Other", 0, 0), rec("real", "Vulkan", "IntegratedGpu")},
         {"gpu:0 real Vulkan"}},
        {"Gl alone is kept",
         {rec("llvmpipe", "Gl", "Other", 0, 0xffffffffu), rec("llvmpipe", "Gl", "Other", 0, 0xffffffffu)},
         {"gpu:0 llvmpipe Gl"}},
        {"device type first, then backend",
         {rec("i", "Vulkan", "IntegratedGpu", 1, 1), rec("o", "Metal", "Other", 1, 2), rec("d", "Dx12", "DiscreteGpu", 1, 3),
          rec("v", "Metal", "VirtualGpu", 1, 4), rec("d2", "Vulkan", "DiscreteGpu", 1, 5)},
         {"gpu:0 d2 Vulkan", "gpu:1 d Dx12", "gpu:2 i Vulkan", "gpu:3 v Metal", "gpu:4 o Metal"}},
    };
    // Ids are checked after merging, filtering and sorting, so gpu:0 is the first entry of the
    // result, not of the input. In the last case d2 on Vulkan precedes d on Dx12, and both precede
    // the integrated card although that one also uses Vulkan.
    for (const auto& c : cases) EXPECT_EQ(names(sort_adapters(c.in)), c.want) << c.why;
}

TEST(AdapterList, LineKeepsKeyOrder) {
    const auto sorted = sort_adapters({rec("gpu", "Vulkan", "DiscreteGpu", 4098, 7)});
    // The dumped text is compared, not the parsed value, because equality of parsed objects need
    // not notice a changed key order. An empty list still carries recommended_index 0.
    EXPECT_EQ(adapter_list_line({sorted[0].info}).dump(),
              R"({"ok":true,"recommended_index":0,"adapters":[{"id":"gpu:0","index":0,"name":"gpu","backend":"Vulkan","device_type":"DiscreteGpu","vendor":4098,"device":7}]})");
    EXPECT_EQ(adapter_list_line({}).dump(), R"({"ok":true,"recommended_index":0,"adapters":[]})");
}

TEST(DeviceText, ChoosesAnAdapter) {
    // The device numbers differ, so the two records are not merged; their names then decide the
    // order: Alpha is index 0 and Beta index 1.
    std::vector<AdapterInfoOut> two;
    for (const auto& s : sort_adapters({rec("Alpha Card", "Vulkan", "DiscreteGpu", 1, 1),
                                        rec("Beta Card", "Vulkan", "DiscreteGpu", 1, 2)}))
        two.push_back(s.info);
    struct Case {
        const char* text;
        std::string want;  // index, or the error text
    } cases[] = {
        {" CPU ", "cpu_selected"}, {"", "0"}, {" AuTo ", "0"}, {"gpu:1", "1"}, {"GPU:1", "1"}, {"gpu:", "0"},
        {"gpu:x", "0"}, {"gpu:-1", "0"}, {"Gpu:1", "GPU matching 'Gpu:1' not found"}, {"+1", "1"},
        {"5", "GPU index 5 not found"}, {"gpu:7", "GPU index 7 not found"},
        {"99999999999999999999", "GPU matching '99999999999999999999' not found"}, {"bEtA", "1"}, {"card", "0"},
    };
    // A gpu: prefix with no usable number falls back to 0, but a number out of range is an error.
    // "Gpu:1" is not taken as a prefix and is searched for as a name. The twenty-digit number
    // exceeds 64 bits, so it is searched for as a name too. "card" fits both names and the first
    // wins.
    for (const auto& c : cases) {
        auto got = choose_adapter(c.text, two);
        const std::string text = got ? std::to_string(std::get<uint64_t>(*got)) : got.error();
        EXPECT_EQ(text, c.want) << "'" << c.text << "'";
    }
    // With no adapters an index is not checked and the default is used, yet "cpu" is still
    // answered before the list matters.
    EXPECT_TRUE(std::holds_alternative<UseDefault>(*choose_adapter("gpu:3", {})));
    EXPECT_EQ(choose_adapter("cpu", {}).error(), "cpu_selected");
}

TEST(DeviceText, CpuPoolValue) {
    // Case is ignored and a hyphen equals an underscore, but blanks are not trimmed, unlike the "
    // CPU " accepted by choose_adapter.
    for (const char* t : {"cpu-cores", "CPU_Cores", "cpu_cores", "Cpu-CORES"}) EXPECT_TRUE(is_cpu_pool_device(t)) << t;
    for (const char* t : {" cpu-cores", "cpu-cores ", "cpu cores", "cpu-core", "cpu"}) EXPECT_FALSE(is_cpu_pool_device(t)) << t;
}

TEST(Budgets, FromMemoryAndBuffers) {
    const uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
    // A quarter of the memory, held between 512 MiB and 8 GiB: 8 GiB gives 2, 1 GiB would give 256
    // MiB and is raised, 64 GiB would give 16 and is cut.
    EXPECT_EQ(work_bytes_of(8 * GiB), 2 * GiB);
    EXPECT_EQ(work_bytes_of(1 * GiB), 512 * MiB);
    EXPECT_EQ(work_bytes_of(64 * GiB), 8 * GiB);
    auto unified = gpu_budgets(16 * GiB, 1 * GiB, true);
    EXPECT_EQ(unified.strip_max_bytes, 128 * MiB);
    EXPECT_EQ(unified.tile_size, 384u);
    // The same memory and buffer sizes give half the strip budget when memory is unified.
    EXPECT_EQ(gpu_budgets(16 * GiB, 4 * GiB, false).strip_max_bytes, 256 * MiB);
    EXPECT_EQ(gpu_budgets(16 * GiB, 4 * GiB, true).strip_max_bytes, 128 * MiB);
    auto soft = gpu_budgets(24 * GiB, 128 * MiB, false);
    EXPECT_EQ(soft.strip_max_bytes, 32 * MiB);  // raised to the floor
    EXPECT_EQ(soft.tile_size, 512u);
    // Either a Metal backend or an integrated type is enough, whatever the letter case.
    EXPECT_TRUE(is_unified(AdapterInfoOut{"gpu:0", "x", "metal", "DiscreteGpu"}));
    EXPECT_TRUE(is_unified(AdapterInfoOut{"gpu:0", "x", "Vulkan", "integratedgpu"}));
    EXPECT_FALSE(is_unified(AdapterInfoOut{"gpu:0", "x", "Gl", "Other"}));
}

}  // namespace
}  // namespace gantrix
