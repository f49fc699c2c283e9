#pragma once
// The thin GPU layer of gantrix over the WebGPU library: owned handles, and
// one call each for what the GPU context does with the device (modules,
// layouts, pipelines, buffers, bind groups, command recording, submission
// and the blocking read-back map). Used only by the GPU context and its
// operations, on the request loop's thread (pipelines may be made from the
// work pool at set-up).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "webgpu.hpp"

namespace gantrix::gpu {

// A move-only owner of one library handle, released when dropped.
template <class T, void (*Release)(T)>
class Owned {
public:
    Owned() = default;
    explicit Owned(T h) : h_(h) {}
    Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }
    T get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) Release(h_);
        h_ = nullptr;
    }

private:
    T h_ = nullptr;
};

using Buffer = Owned<WGPUBuffer, wgpuBufferRelease>;
using ShaderModule = Owned<WGPUShaderModule, wgpuShaderModuleRelease>;
using BindGroupLayout = Owned<WGPUBindGroupLayout, wgpuBindGroupLayoutRelease>;
using PipelineLayout = Owned<WGPUPipelineLayout, wgpuPipelineLayoutRelease>;
using ComputePipeline = Owned<WGPUComputePipeline, wgpuComputePipelineRelease>;
using BindGroup = Owned<WGPUBindGroup, wgpuBindGroupRelease>;
using Encoder = Owned<WGPUCommandEncoder, wgpuCommandEncoderRelease>;

// The device with what the layer tracks about it. `lost` is set by the
// device-lost callback (with the library's reason) and ends every wait.
struct Device {
    WGPUInstance instance = nullptr;
    WGPUDevice device = nullptr;
    WGPUQueue queue = nullptr;
    bool lost = false;
    std::string lost_reason;
    uint64_t buffers_made = 0;   // storage and staging buffers (not the per-dispatch uniforms)
    uint64_t uniforms_made = 0;  // per-dispatch uniform buffers
};

// Runs `make` inside a validation and an internal error scope on the calling
// thread, waits for the scopes, and gives the first error's text, or nothing.
std::optional<std::string> capture_errors(Device& d, const std::function<void()>& make);

ShaderModule make_module(Device& d, std::string_view label, std::string_view wgsl);
// One binding per entry, numbered from 0, every one visible to compute.
BindGroupLayout make_bind_group_layout(Device& d, std::string_view label,
                                       std::span<const WGPUBufferBindingType> bindings);
PipelineLayout make_pipeline_layout(Device& d, std::string_view label, WGPUBindGroupLayout bgl);
// Default compilation options; may be called from several threads at once
// when the device synchronises itself.
ComputePipeline make_pipeline(Device& d, std::string_view label, WGPUShaderModule module, std::string_view entry,
                              WGPUPipelineLayout layout);

// A buffer of `size` bytes, not mapped at creation.
Buffer make_buffer(Device& d, std::string_view label, uint64_t size, WGPUFlags usage);
// A uniform buffer holding the `bytes` (a multiple of 16 bytes).
Buffer make_uniform(Device& d, std::span<const uint8_t> bytes);
// Queue write; offset and size must be multiples of 4.
void write(Device& d, WGPUBuffer b, uint64_t offset, const void* data, size_t size);
// Each buffer whole at bindings 0, 1, ….
BindGroup make_bind_group(Device& d, WGPUBindGroupLayout bgl, std::span<const WGPUBuffer> buffers);

Encoder begin(Device& d);
// One compute pass with one dispatch of x × y × z workgroups.
void dispatch(WGPUCommandEncoder e, WGPUComputePipeline p, WGPUBindGroup bg, uint32_t x, uint32_t y, uint32_t z);
void copy(WGPUCommandEncoder e, WGPUBuffer src, WGPUBuffer dst, uint64_t size);
void clear(WGPUCommandEncoder e, WGPUBuffer b, uint64_t size);
void submit(Device& d, Encoder e);

// Why a read-back map failed: the wait ended without an answer (the device
// was lost), or the library answered with an error.
struct MapError {
    bool no_answer = false;
    std::string text;
};
// Maps the first `size` bytes of a map-read buffer after all submitted
// work, and gives a view of them; the caller calls `unmap` on every path.
std::expected<const uint8_t*, MapError> map_read(Device& d, WGPUBuffer b, size_t size);
void unmap(WGPUBuffer b);

}  // namespace gantrix::gpu
