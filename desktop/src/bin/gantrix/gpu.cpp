/*
 * Turns the layer's GPU requests into WebGPU calls and wraps the objects it makes in owning
 * handles. Data goes in through make_uniform and write, work is recorded between begin and submit,
 * and results come back through map_read, whose view lasts until unmap. The Device is the shared
 * state: creation raises its counters, and its lost flag ends the loops in capture_errors and
 * map_read. Those two loops also drive the instance's callbacks.
 */
#include "gpu.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace gantrix::gpu {

namespace {

// An empty view becomes null data with length 0, which WebGPU reads as an empty string, not as an
// absent one. The result borrows the characters, so they must outlive the call that takes it.
WGPUStringView sv(std::string_view s) { return WGPUStringView{s.empty() ? nullptr : s.data(), s.size()}; }

std::string text_of(WGPUStringView v) {
    if (!v.data) return {};
    // WGPU_STRLEN marks a null-terminated string. With a real length no terminator is promised, so
    // exactly that many bytes are copied.
    return v.length == WGPU_STRLEN ? std::string(v.data) : std::string(v.data, v.length);
}

}  // namespace

std::optional<std::string> capture_errors(Device& d, const std::function<void()>& make) {
    struct Popped {
        bool done = false;
        std::optional<std::string> error;
    };
    // Scopes form a stack. Validation is pushed last and so popped first: inner receives the
    // validation error and outer the internal one.
    wgpuDevicePushErrorScope(d.device, WGPUErrorFilter_Internal);
    wgpuDevicePushErrorScope(d.device, WGPUErrorFilter_Validation);
    make();
    Popped inner, outer;
    for (Popped* p : {&inner, &outer}) {
        WGPUPopErrorScopeCallbackInfo info{};
        info.mode = WGPUCallbackMode_AllowProcessEvents;
        info.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u1,
                           void*) {
            auto* popped = static_cast<Popped*>(u1);
            // A failed pop leaves the error empty but still sets done, so it cannot stall the wait
            // below.
            if (status == WGPUPopErrorScopeStatus_Success && type != WGPUErrorType_NoError)
                popped->error = text_of(message);
            popped->done = true;
        };
        info.userdata1 = p;
        wgpuDevicePopErrorScope(d.device, info);
    }
    while (!(inner.done && outer.done) && !d.lost) {
        // AllowProcessEvents callbacks run inside this call, so without it neither done flag would
        // be set.
        wgpuInstanceProcessEvents(d.instance);
        if (!(inner.done && outer.done)) std::this_thread::yield();
    }
    // A validation error wins over an internal one. The loss reason is given when neither scope
    // caught anything, so a lost device does not look like success.
    if (inner.error) return inner.error;
    if (outer.error) return outer.error;
    if (d.lost) return d.lost_reason;
    return std::nullopt;
}

ShaderModule make_module(Device& d, std::string_view label, std::string_view wgsl) {
    WGPUShaderSourceWGSL src{};
    // The WGSL text travels in a struct chained to the descriptor, and the library recognises that
    // struct by its sType.
    src.chain.sType = WGPUSType_ShaderSourceWGSL;
    src.code = sv(wgsl);
    WGPUShaderModuleDescriptor desc{};
    desc.nextInChain = &src.chain;
    desc.label = sv(label);
    return ShaderModule(wgpuDeviceCreateShaderModule(d.device, &desc));
}

BindGroupLayout make_bind_group_layout(Device& d, std::string_view label,
                                       std::span<const WGPUBufferBindingType> bindings) {
    std::vector<WGPUBindGroupLayoutEntry> entries(bindings.size());
    for (size_t i = 0; i < bindings.size(); ++i) {
        // Zeroed fields mean no sampler, no texture and no dynamic offset, so the buffer type
        // alone defines the binding.
        entries[i] = WGPUBindGroupLayoutEntry{};
        entries[i].binding = uint32_t(i);
        entries[i].visibility = WGPUShaderStage_Compute;
        entries[i].buffer.type = bindings[i];
    }
    WGPUBindGroupLayoutDescriptor desc{};
    desc.label = sv(label);
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    return BindGroupLayout(wgpuDeviceCreateBindGroupLayout(d.device, &desc));
}

PipelineLayout make_pipeline_layout(Device& d, std::string_view label, WGPUBindGroupLayout bgl) {
    WGPUPipelineLayoutDescriptor desc{};
    desc.label = sv(label);
    desc.bindGroupLayoutCount = 1;
    desc.bindGroupLayouts = &bgl;
    return PipelineLayout(wgpuDeviceCreatePipelineLayout(d.device, &desc));
}

ComputePipeline make_pipeline(Device& d, std::string_view label, WGPUShaderModule module, std::string_view entry,
                              WGPUPipelineLayout layout) {
    WGPUComputePipelineDescriptor desc{};
    desc.label = sv(label);
    desc.layout = layout;
    desc.compute.module = module;
    desc.compute.entryPoint = sv(entry);
    return ComputePipeline(wgpuDeviceCreateComputePipeline(d.device, &desc));
}

Buffer make_buffer(Device& d, std::string_view label, uint64_t size, WGPUFlags usage) {
    WGPUBufferDescriptor desc{};
    desc.label = sv(label);
    desc.usage = usage;
    desc.size = size;
    // Counted before the call, so an attempt that fails counts too.
    ++d.buffers_made;
    return Buffer(wgpuDeviceCreateBuffer(d.device, &desc));
}

Buffer make_uniform(Device& d, std::span<const uint8_t> bytes) {
    WGPUBufferDescriptor desc{};
    // CopyDst is needed because the bytes arrive by a queue write. That write takes effect before
    // any command buffer submitted later, so a uniform can be filled while its dispatch is still
    // being recorded.
    desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    desc.size = bytes.size();
    ++d.uniforms_made;
    Buffer b(wgpuDeviceCreateBuffer(d.device, &desc));
    wgpuQueueWriteBuffer(d.queue, b.get(), 0, bytes.data(), bytes.size());
    return b;
}

void write(Device& d, WGPUBuffer b, uint64_t offset, const void* data, size_t size) {
    if (size) wgpuQueueWriteBuffer(d.queue, b, offset, data, size);
}

BindGroup make_bind_group(Device& d, WGPUBindGroupLayout bgl, std::span<const WGPUBuffer> buffers) {
    std::vector<WGPUBindGroupEntry> entries(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        entries[i] = WGPUBindGroupEntry{};
        entries[i].binding = uint32_t(i);
        entries[i].buffer = buffers[i];
        // The range runs from offset 0 to the buffer's end, so a shader's runtime-sized array
        // spans the whole buffer even when the image fills less of it.
        entries[i].size = WGPU_WHOLE_SIZE;
    }
    WGPUBindGroupDescriptor desc{};
    desc.layout = bgl;
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    return BindGroup(wgpuDeviceCreateBindGroup(d.device, &desc));
}

Encoder begin(Device& d) {
    WGPUCommandEncoderDescriptor desc{};
    return Encoder(wgpuDeviceCreateCommandEncoder(d.device, &desc));
}

// A later dispatch on the same encoder sees the storage this one wrote, which lets callers chain
// stages without submitting in between.
void dispatch(WGPUCommandEncoder e, WGPUComputePipeline p, WGPUBindGroup bg, uint32_t x, uint32_t y, uint32_t z) {
    WGPUComputePassDescriptor desc{};
    WGPUComputePassEncoder pass = wgpuCommandEncoderBeginComputePass(e, &desc);
    wgpuComputePassEncoderSetPipeline(pass, p);
    wgpuComputePassEncoderSetBindGroup(pass, 0, bg, 0, nullptr);
    // With a zero count the pass is still opened and ended, just without work.
    if (x && y && z) wgpuComputePassEncoderDispatchWorkgroups(pass, x, y, z);
    wgpuComputePassEncoderEnd(pass);
    wgpuComputePassEncoderRelease(pass);
}

void copy(WGPUCommandEncoder e, WGPUBuffer src, WGPUBuffer dst, uint64_t size) {
    // Both ranges start at byte 0, and WebGPU wants the size to be a multiple of 4.
    if (size) wgpuCommandEncoderCopyBufferToBuffer(e, src, 0, dst, 0, size);
}

void clear(WGPUCommandEncoder e, WGPUBuffer b, uint64_t size) {
    if (size) wgpuCommandEncoderClearBuffer(e, b, 0, size);
}

// Taking the encoder by value ends its use: after Finish it can record nothing more, and its
// handle is released on return.
void submit(Device& d, Encoder e) {
    WGPUCommandBufferDescriptor desc{};
    WGPUCommandBuffer cb = wgpuCommandEncoderFinish(e.get(), &desc);
    wgpuQueueSubmit(d.queue, 1, &cb);
    wgpuCommandBufferRelease(cb);
}

namespace {

struct MapAnswer {
    bool done = false;
    bool ok = false;
    std::string text;
};

void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) {
    auto* a = static_cast<MapAnswer*>(u1);
    a->ok = status == WGPUMapAsyncStatus_Success;
    // The text is filled for failures only and keeps the numeric status, as the message may be
    // empty.
    if (!a->ok) a->text = "status " + std::to_string(uint32_t(status)) + ": " + text_of(message);
    a->done = true;
}

}  // namespace

std::expected<const uint8_t*, MapError> map_read(Device& d, WGPUBuffer b, size_t size) {
    // The answer lives on the heap: a callback that fires after a lost
    // device ended the wait must still find it.
    auto* answer = new MapAnswer();
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_mapped;
    cb.userdata1 = answer;
    wgpuBufferMapAsync(b, WGPUMapMode_Read, 0, size, cb);
    // Poll with short sleeps: a busy loop would take a core from a device
    // that runs on the same cores.
    auto pause = std::chrono::microseconds(20);
    while (!answer->done && !d.lost) {
        wgpuInstanceProcessEvents(d.instance);
        if (answer->done) break;
        std::this_thread::sleep_for(pause);
        // The pauses grow 20, 40, 80, 160, 320 and then stay at 500 microseconds: quick maps are
        // noticed early and long ones cost few wake-ups.
        pause = std::min(pause * 2, std::chrono::microseconds(500));
    }
    if (!answer->done) {
        // Left to the library's later callback; a lost device is rare and final.
        return std::unexpected(MapError{true, d.lost_reason});
    }
    // Moved to the stack first, so that the heap answer is freed once for both outcomes below.
    const MapAnswer got = std::move(*answer);
    delete answer;
    if (!got.ok) return std::unexpected(MapError{false, got.text});
    const void* p = wgpuBufferGetConstMappedRange(b, 0, size);
    if (!p) return std::unexpected(MapError{false, "mapped range unavailable"});
    return static_cast<const uint8_t*>(p);
}

// Ends the life of the pointer map_read gave. WebGPU refuses a submit that uses a buffer still
// mapped.
void unmap(WGPUBuffer b) { wgpuBufferUnmap(b); }

}  // namespace gantrix::gpu
