#pragma once
// What gantrix needs of the machine: the GPU instance and its adapters (the
// WebGPU library, asked backend by backend in place of a Metal-only
// instance), and the physical memory size.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "adapters.hpp"
#include "webgpu.hpp"

namespace gantrix::platform {

// Sets EGL_PLATFORM to "surfaceless" when unset (the OpenGL ES backend then
// needs no display), and makes the library's instance; null when it cannot.
WGPUInstance create_instance();

struct PlatformAdapter {
    WGPUAdapter handle = nullptr;
    AdapterRecord record;
};

// The instance's adapters in platform order: Vulkan at the core feature
// level, then OpenGL ES and OpenGL at the compatibility level, each asked
// with the high- and then the low-power preference. Never asks without a
// backend (that would hand out the library's Null adapter). The caller
// releases the handles.
std::vector<PlatformAdapter> request_adapters(WGPUInstance instance);

// The first adapter of the same backends in the same order with the
// high-performance preference, for a machine whose list came out empty.
std::optional<PlatformAdapter> request_default_adapter(WGPUInstance instance);

// Whether pipelines made on the work pool's threads work on this backend. Not
// on the OpenGL ES and OpenGL backends ("Gl"): their objects belong to the
// thread's GL context, and a pipeline made on another thread fails when used.
bool pipelines_from_any_thread(std::string_view backend);

// The stream for the protocol's lines: standard output as the process got
// it, moved to a descriptor of its own, with descriptor 1 then pointing at
// standard error, so that what the GPU library prints on its own never
// reaches the client. Standard output itself when that cannot be done.
std::FILE* protocol_output();

// Keeps the memory of freed large buffers in the process for the next
// request instead of handing it back at once: a fresh mapping costs a page
// fault per page, which on a virtual machine outweighs the work of many
// operations on full planes.
void keep_freed_memory();

// Physical memory in bytes; 16 GiB when it cannot be read or reads 0.
uint64_t physical_memory_bytes();

// Waits for a callback of the AllowProcessEvents mode by processing the
// instance's events until `done` is set.
void wait_for(WGPUInstance instance, const bool& done);

}  // namespace gantrix::platform
