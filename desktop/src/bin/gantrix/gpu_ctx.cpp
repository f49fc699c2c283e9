#include "gpu_ctx.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "platform.hpp"
#include "text_util.hpp"

namespace gantrix {

namespace {

// An unsigned decimal with an optional leading "+", fitting 64 bits.
std::optional<uint64_t> parse_index(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

void on_uncaptured_error(const WGPUDevice*, WGPUErrorType, WGPUStringView message, void*, void*) {
    const std::string text = message.data ? (message.length == WGPU_STRLEN ? std::string(message.data)
                                                                            : std::string(message.data, message.length))
                                          : std::string();
    std::fprintf(stderr, "[gantrix gpu] error %s\n", text.c_str());
}

void on_device_lost(const WGPUDevice*, WGPUDeviceLostReason, WGPUStringView, void*, void*) {}

struct DeviceAnswer {
    bool done = false;
    WGPUDevice device = nullptr;
    std::string message;
};

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* u1, void*) {
    auto* a = static_cast<DeviceAnswer*>(u1);
    a->device = status == WGPURequestDeviceStatus_Success ? device : nullptr;
    if (message.data)
        a->message = message.length == WGPU_STRLEN ? std::string(message.data) : std::string(message.data, message.length);
    a->done = true;
}

// Every limit "undefined": the device gets the library's defaults.
WGPULimits undefined_limits() {
    WGPULimits l;
    std::memset(&l, 0xff, sizeof l);
    l.nextInChain = nullptr;
    return l;
}

}  // namespace

uint64_t pool_threads() { return uint64_t(std::max(1, tbb::this_task_arena::max_concurrency())); }

uint64_t work_bytes_of(uint64_t ram) { return std::min<uint64_t>(std::max<uint64_t>(ram / 4, 536870912ull), 8589934592ull); }

Budgets gpu_budgets(uint64_t ram, uint64_t max_buf, bool unified) {
    Budgets b;
    b.max_buf_bytes = max_buf;
    b.unified = unified;
    b.sys_ram_bytes = ram;
    b.work_bytes = work_bytes_of(ram);
    b.tile_size = unified ? 384 : 512;
    uint64_t strip = std::min(b.work_bytes / 16, max_buf / 4);
    strip = std::max<uint64_t>(strip, 33554432ull);
    b.strip_max_bytes = std::min<uint64_t>(strip, unified ? 134217728ull : 268435456ull);
    return b;
}

bool is_unified(const AdapterInfoOut& a) { return iequals(a.device_type, "IntegratedGpu") || iequals(a.backend, "Metal"); }

std::expected<std::variant<uint64_t, UseDefault>, std::string> choose_adapter(
    std::string_view text, const std::vector<AdapterInfoOut>& list) {
    const std::string_view t = trim(text);
    if (iequals(t, "cpu")) return std::unexpected(std::string("cpu_selected"));
    if (list.empty()) return UseDefault{};
    if (t.empty() || iequals(t, "auto")) return uint64_t(0);
    std::optional<uint64_t> n;
    if (t.starts_with("gpu:") || t.starts_with("GPU:"))
        n = parse_index(t.substr(4)).value_or(0);
    else
        n = parse_index(t);
    if (!n) {
        const std::string needle = ascii_lower(t);
        for (const auto& a : list)
            if (ascii_lower(a.name).find(needle) != std::string::npos) return a.index;
        return std::unexpected(fmt::format("GPU matching '{}' not found", t));
    }
    if (*n >= list.size()) return std::unexpected(fmt::format("GPU index {} not found", *n));
    return *n;
}

std::vector<ListedAdapter> enumerate_sorted_adapters(WGPUInstance instance) {
    auto raw = platform::request_adapters(instance);
    std::vector<AdapterRecord> records;
    for (const auto& r : raw) records.push_back(r.record);
    std::vector<ListedAdapter> out;
    std::vector<bool> used(raw.size(), false);
    for (auto& s : sort_adapters(records)) {
        used[s.source] = true;
        out.push_back(ListedAdapter{raw[s.source].handle, std::move(s.info)});
    }
    for (size_t i = 0; i < raw.size(); ++i)
        if (!used[i]) wgpuAdapterRelease(raw[i].handle);
    return out;
}

std::expected<GpuCtx::Ready, std::string> GpuCtx::init(std::string_view device_text) {
    if (iequals(trim(device_text), "cpu")) return std::unexpected(std::string("cpu_selected"));
    std::unique_ptr<GpuCtx> ctx(new GpuCtx());
    ctx->instance_ = platform::create_instance();
    auto listed = enumerate_sorted_adapters(ctx->instance_);
    std::vector<AdapterInfoOut> infos;
    for (const auto& l : listed) infos.push_back(l.info);
    auto release_listed = [&](WGPUAdapter keep) {
        for (const auto& l : listed)
            if (l.handle != keep) wgpuAdapterRelease(l.handle);
    };
    auto choice = choose_adapter(device_text, infos);
    if (!choice) {
        release_listed(nullptr);
        return std::unexpected(choice.error());
    }
    AdapterInfoOut chosen;
    if (std::holds_alternative<UseDefault>(*choice)) {
        auto def = platform::request_default_adapter(ctx->instance_);
        if (!def) return std::unexpected(std::string("no GPU adapter found"));
        ctx->adapter_ = def->handle;
        chosen = AdapterInfoOut{"gpu:0", def->record.name, def->record.backend, def->record.device_type, 0,
                                def->record.vendor, def->record.device};
    } else {
        const uint64_t i = std::get<uint64_t>(*choice);
        ctx->adapter_ = listed[i].handle;
        chosen = listed[i].info;
        release_listed(ctx->adapter_);
    }

    WGPULimits have{};
    if (wgpuAdapterGetLimits(ctx->adapter_, &have) != WGPUStatus_Success)
        return std::unexpected(std::string("request_device failed: adapter limits unavailable"));
    WGPULimits want = undefined_limits();
    want.maxStorageBufferBindingSize = have.maxStorageBufferBindingSize;
    want.maxBufferSize = have.maxBufferSize;
    want.maxStorageBuffersPerShaderStage = std::min(8u, have.maxStorageBuffersPerShaderStage);
    want.maxComputeWorkgroupSizeX = std::min(256u, have.maxComputeWorkgroupSizeX);
    want.maxComputeWorkgroupSizeY = std::min(256u, have.maxComputeWorkgroupSizeY);
    want.maxComputeWorkgroupSizeZ = std::min(64u, have.maxComputeWorkgroupSizeZ);
    want.maxComputeInvocationsPerWorkgroup = std::min(256u, have.maxComputeInvocationsPerWorkgroup);
    want.maxComputeWorkgroupStorageSize = std::min(16384u, have.maxComputeWorkgroupStorageSize);
    want.maxComputeWorkgroupsPerDimension = std::min(65535u, have.maxComputeWorkgroupsPerDimension);
    std::vector<WGPUFeatureName> features;
    if (wgpuAdapterHasFeature(ctx->adapter_, WGPUFeatureName_ImplicitDeviceSynchronization))
        features.push_back(WGPUFeatureName_ImplicitDeviceSynchronization);

    static constexpr char kLabel[] = "gantrix";
    WGPUDeviceDescriptor desc{};
    desc.label = WGPUStringView{kLabel, sizeof kLabel - 1};
    desc.requiredFeatureCount = features.size();
    desc.requiredFeatures = features.empty() ? nullptr : features.data();
    desc.requiredLimits = &want;
    desc.defaultQueue.label = WGPUStringView{nullptr, WGPU_STRLEN};
    desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowProcessEvents;
    desc.deviceLostCallbackInfo.callback = on_device_lost;
    desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    DeviceAnswer answer;
    WGPURequestDeviceCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_device;
    cb.userdata1 = &answer;
    wgpuAdapterRequestDevice(ctx->adapter_, &desc, cb);
    platform::wait_for(ctx->instance_, answer.done);
    if (!answer.device) return std::unexpected(fmt::format("request_device failed: {}", answer.message));
    ctx->device_ = answer.device;
    ctx->queue_ = wgpuDeviceGetQueue(ctx->device_);

    WGPULimits got{};
    uint64_t max_buf = have.maxBufferSize < have.maxStorageBufferBindingSize ? have.maxBufferSize
                                                                            : have.maxStorageBufferBindingSize;
    if (wgpuDeviceGetLimits(ctx->device_, &got) == WGPUStatus_Success)
        max_buf = std::min(got.maxBufferSize, got.maxStorageBufferBindingSize);
    ctx->budgets_ = gpu_budgets(platform::physical_memory_bytes(), max_buf, is_unified(chosen));
    ctx->cpu_threads_ = pool_threads();
    return Ready{std::move(ctx), std::move(chosen)};
}

GpuCtx::~GpuCtx() {
    shm.reset();
    if (queue_) wgpuQueueRelease(queue_);
    if (device_) wgpuDeviceRelease(device_);
    if (adapter_) wgpuAdapterRelease(adapter_);
    if (instance_) {
        wgpuInstanceProcessEvents(instance_);
        wgpuInstanceRelease(instance_);
    }
}

}  // namespace gantrix
