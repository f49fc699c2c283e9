/*
 * Turns the WebGPU library's callback-style adapter requests into plain blocking calls and adapts
 * the process to its host. Both adapter functions walk the same table of backends through one
 * helper, which sends a request, pumps the instance's events until the callback has run, and
 * copies the adapter's details into a record. The remaining functions stand alone: they redirect
 * standard output, tune the allocator and read the memory size.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace gantrix::platform {

namespace {

// Several backends share a text: both OpenGL kinds give "Gl", the value pipelines_from_any_thread
// compares with, and D3D11 gives "Dx12".
const char* backend_text(WGPUBackendType b) {
    switch (b) {
        case WGPUBackendType_Metal: return "Metal";
        case WGPUBackendType_Vulkan: return "Vulkan";
        case WGPUBackendType_OpenGL:
        case WGPUBackendType_OpenGLES: return "Gl";
        case WGPUBackendType_D3D12:
        case WGPUBackendType_D3D11: return "Dx12";
        case WGPUBackendType_WebGPU: return "BrowserWebGpu";
        default: return "Empty";
    }
}

const char* device_type_text(WGPUAdapterType t) {
    switch (t) {
        case WGPUAdapterType_DiscreteGPU: return "DiscreteGpu";
        case WGPUAdapterType_IntegratedGPU: return "IntegratedGpu";
        case WGPUAdapterType_CPU: return "Cpu";
        default: return "Other";
    }
}

std::string text_of(WGPUStringView v) {
    if (!v.data) return {};
    // WGPU_STRLEN marks a null-terminated text, so the length must not be used as a count.
    if (v.length == WGPU_STRLEN) return std::string(v.data);
    return std::string(v.data, v.length);
}

struct Ask {
    WGPUBackendType backend;
    WGPUFeatureLevel level;
};
constexpr Ask kAsks[] = {
    {WGPUBackendType_Vulkan, WGPUFeatureLevel_Core},
    {WGPUBackendType_OpenGLES, WGPUFeatureLevel_Compatibility},
    {WGPUBackendType_OpenGL, WGPUFeatureLevel_Compatibility},
};

struct AdapterAnswer {
    bool done = false;
    WGPUAdapter adapter = nullptr;
};

void on_adapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* u1, void*) {
    auto* a = static_cast<AdapterAnswer*>(u1);
    a->adapter = status == WGPURequestAdapterStatus_Success ? adapter : nullptr;
    a->done = true;
}

std::optional<PlatformAdapter> ask(WGPUInstance instance, const Ask& what, WGPUPowerPreference power) {
    WGPURequestAdapterOptions opts{};
    opts.featureLevel = what.level;
    opts.powerPreference = power;
    opts.forceFallbackAdapter = 0;
    opts.backendType = what.backend;
    // The callback writes into this local through userdata1, so the function must not return
    // before wait_for has seen `done`.
    AdapterAnswer answer;
    WGPURequestAdapterCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_adapter;
    cb.userdata1 = &answer;
    wgpuInstanceRequestAdapter(instance, &opts, cb);
    wait_for(instance, answer.done);
    if (!answer.adapter) return std::nullopt;
    WGPUAdapterInfo info{};
    PlatformAdapter out;
    out.handle = answer.adapter;
    if (wgpuAdapterGetInfo(answer.adapter, &info) == WGPUStatus_Success) {
        out.record.name = text_of(info.device);
        out.record.backend = backend_text(info.backendType);
        out.record.device_type = device_type_text(info.adapterType);
        out.record.vendor = info.vendorID;
        out.record.device = info.deviceID;
        // Frees the strings the library allocated for the info; text_of has already copied the
        // name out.
        wgpuAdapterInfoFreeMembers(info);
    } else {
        // Without adapter info the record falls back on the backend that was asked for, and name
        // and ids keep their defaults.
        out.record.backend = backend_text(what.backend);
        out.record.device_type = "Other";
    }
    return out;
}

}  // namespace

void wait_for(WGPUInstance instance, const bool& done) {
    while (!done) {
        wgpuInstanceProcessEvents(instance);
        if (!done) std::this_thread::yield();
    }
}

WGPUInstance create_instance() {
    // The last argument 0 keeps a value the user has set. It runs before the instance is made so
    // that the library finds it.
    setenv("EGL_PLATFORM", "surfaceless", 0);
    return wgpuCreateInstance(nullptr);
}

std::vector<PlatformAdapter> request_adapters(WGPUInstance instance) {
    std::vector<PlatformAdapter> out;
    if (!instance) return out;
    // Three backends times two preferences give up to six entries. The same GPU can appear more
    // than once, as nothing is merged here.
    for (const Ask& a : kAsks)
        for (WGPUPowerPreference p : {WGPUPowerPreference_HighPerformance, WGPUPowerPreference_LowPower})
            if (auto got = ask(instance, a, p)) out.push_back(std::move(*got));
    return out;
}

std::optional<PlatformAdapter> request_default_adapter(WGPUInstance instance) {
    if (!instance) return std::nullopt;
    for (const Ask& a : kAsks)
        if (auto got = ask(instance, a, WGPUPowerPreference_HighPerformance)) return got;
    return std::nullopt;
}

std::FILE* protocol_output() {
    // Text already buffered must leave through the original descriptor before descriptor 1 is
    // pointed elsewhere.
    std::fflush(stdout);
    // The copy gets number 3 or higher, clear of the standard streams, and is closed on exec so
    // that child programs do not inherit it.
    const int proto = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (proto < 0) return stdout;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(proto);
        return stdout;
    }
    std::FILE* f = ::fdopen(proto, "w");
    return f ? f : stdout;
}

bool pipelines_from_any_thread(std::string_view backend) { return backend != "Gl"; }

void keep_freed_memory() {
    // With no mmap blocks allowed, large allocations come from the heap, where freed space can be
    // reused.
    mallopt(M_MMAP_MAX, 0);
    // Free memory at the top of the heap goes back to the system only once it exceeds 1 GiB.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1, which would turn into a huge number in the unsigned product
    // below. Normally 4194304 pages of 4096 bytes give 17179869184, the same 16 GiB as the
    // fallback.
    if (pages <= 0 || page <= 0) return 17179869184ull;
    uint64_t bytes;
    if (__builtin_mul_overflow(uint64_t(pages), uint64_t(page), &bytes) || bytes == 0) return 17179869184ull;
    return bytes;
}

}  // namespace gantrix::platform
