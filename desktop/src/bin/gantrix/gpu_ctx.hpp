#pragma once
// The GPU context of gantrix: the chosen adapter's device and queue, the
// shared-file slot while a GPU is in use, and the size budgets reported in
// the hello line. Built once at start-up by `GpuCtx::init`.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters.hpp"
#include "hh_tiled/shm.hpp"
#include "webgpu.hpp"

namespace gantrix {

// Budgets of the hello line (bytes unless noted).
struct Budgets {
    uint64_t max_buf_bytes = 0;
    bool unified = false;
    uint64_t sys_ram_bytes = 0;
    uint64_t work_bytes = 0;
    uint64_t tile_size = 0;  // pixels
    uint64_t strip_max_bytes = 0;
};

// sys_ram / 4 clamped to 512 MiB .. 8 GiB.
uint64_t work_bytes_of(uint64_t sys_ram_bytes);
// The GPU budgets from the RAM size, the device's buffer limit and the
// memory architecture.
Budgets gpu_budgets(uint64_t sys_ram_bytes, uint64_t max_buf_bytes, bool unified);
// "unified" when the device type is IntegratedGpu or the backend Metal
// (ASCII case ignored).
bool is_unified(const AdapterInfoOut& a);

// What a device text asks for, given the sorted list's length: an index, or
// the default adapter when the list is empty, or an error text. Trims the
// text; "cpu" (any case) is "cpu_selected".
struct UseDefault {};
std::expected<std::variant<uint64_t, UseDefault>, std::string> choose_adapter(
    std::string_view device_text, const std::vector<AdapterInfoOut>& list);

class GpuCtx {
public:
    struct Ready;
    // Chooses the adapter named by the device text and requests its device.
    // Errors: "cpu_selected", "no GPU adapter found", "GPU index {} not
    // found", "GPU matching '{}' not found", "request_device failed: {}".
    static std::expected<Ready, std::string> init(std::string_view device_text);

    GpuCtx(const GpuCtx&) = delete;
    GpuCtx& operator=(const GpuCtx&) = delete;
    ~GpuCtx();

    const Budgets& budgets() const { return budgets_; }
    uint64_t cpu_threads() const { return cpu_threads_; }
    WGPUDevice device() const { return device_; }
    WGPUQueue queue() const { return queue_; }

    // The mapped shared file; empty until set_shm.
    std::optional<hh_tiled::MappedShm> shm;

private:
    GpuCtx() = default;
    WGPUInstance instance_ = nullptr;
    WGPUAdapter adapter_ = nullptr;
    WGPUDevice device_ = nullptr;
    WGPUQueue queue_ = nullptr;
    Budgets budgets_;
    uint64_t cpu_threads_ = 0;
};

struct GpuCtx::Ready {
    std::unique_ptr<GpuCtx> ctx;
    AdapterInfoOut adapter;
};

// The instance's adapters through the sorting rules, handles kept beside
// their records; the caller releases the handles.
struct ListedAdapter {
    WGPUAdapter handle;
    AdapterInfoOut info;
};
std::vector<ListedAdapter> enumerate_sorted_adapters(WGPUInstance instance);

// Worker count of the process-wide data-parallel pool.
uint64_t pool_threads();

}  // namespace gantrix
