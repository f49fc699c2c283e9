/*
 * Opaque handles, plain structs and C functions through which compute work reaches the GPU. Calls
 * build on each other: an instance yields an adapter, the adapter a device, and the device a
 * queue, shader modules, layouts, pipelines, buffers and bind groups. An encoder records compute
 * passes and buffer copies, finishing it gives a command buffer, and the queue runs that. Results
 * are read by copying them to a mappable buffer, mapping it, reading its range and unmapping it.
 * Adapter, device, mapping and error-scope answers arrive through callbacks rather than return
 * values.
 */
#pragma once
// The part of the standard WebGPU C interface that gantrix calls, declared by
// the project for the prebuilt library in third_party/webgpu (which ships no
// header). Only what is used is declared; the sizes and offsets of every
// struct are pinned below, so a layout slip fails the build, not the device.
#include <cstddef>
#include <cstdint>

extern "C" {

// Handles point to types that are never defined here, so each kind is distinct and passing a
// layout where a pipeline is wanted does not compile. A handle obtained from a create call is
// owned by the caller until the matching Release.
typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUAdapterImpl* WGPUAdapter;
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUQueueImpl* WGPUQueue;
typedef struct WGPUBufferImpl* WGPUBuffer;
typedef struct WGPUShaderModuleImpl* WGPUShaderModule;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
typedef struct WGPUPipelineLayoutImpl* WGPUPipelineLayout;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUComputePassEncoderImpl* WGPUComputePassEncoder;
typedef struct WGPUCommandBufferImpl* WGPUCommandBuffer;
// Samplers and texture views matter here only as pointer slots in WGPUBindGroupEntry, which has to
// keep its full size.
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUTextureViewImpl* WGPUTextureView;

// Four bytes wide on purpose: a C++ bool would fill one byte and leave the other three, which the
// library reads, as undefined padding.
typedef uint32_t WGPUBool;
typedef uint64_t WGPUFlags;

// Given as a length, this says the data ends in a zero byte and the library should measure it.
// With null data it means no text at all, which differs from an empty text of length 0.
constexpr size_t WGPU_STRLEN = SIZE_MAX;

// A text that need not end in a zero byte; the data must outlive the call.
struct WGPUStringView {
    const char* data;
    size_t length;
};

// The fixed uint32_t base keeps the field four bytes wide and lets it hold a value from the
// library that has no name here.
enum WGPUBackendType : uint32_t {
    WGPUBackendType_Undefined = 0,
    WGPUBackendType_Null = 1,
    WGPUBackendType_WebGPU = 2,
    WGPUBackendType_D3D11 = 3,
    WGPUBackendType_D3D12 = 4,
    WGPUBackendType_Metal = 5,
    WGPUBackendType_Vulkan = 6,
    WGPUBackendType_OpenGL = 7,
    WGPUBackendType_OpenGLES = 8,
};

// Numbering starts at 1, so a zero-filled WGPUAdapterInfo does not look like a discrete GPU.
enum WGPUAdapterType : uint32_t {
    WGPUAdapterType_DiscreteGPU = 1,
    WGPUAdapterType_IntegratedGPU = 2,
    WGPUAdapterType_CPU = 3,
    WGPUAdapterType_Unknown = 4,
};

enum WGPUFeatureLevel : uint32_t {
    WGPUFeatureLevel_Undefined = 0,
    WGPUFeatureLevel_Compatibility = 1,
    WGPUFeatureLevel_Core = 2,
};

// A hint only: the library may still return the other kind of adapter.
enum WGPUPowerPreference : uint32_t {
    WGPUPowerPreference_Undefined = 0,
    WGPUPowerPreference_LowPower = 1,
    WGPUPowerPreference_HighPerformance = 2,
};

// Decides when a callback may run. AllowProcessEvents holds it until a thread calls
// wgpuInstanceProcessEvents, so it runs inside that call; AllowSpontaneous lets it run at any
// moment, perhaps on another thread, so what its userdata points to then needs synchronising.
enum WGPUCallbackMode : uint32_t {
    WGPUCallbackMode_WaitAnyOnly = 1,
    WGPUCallbackMode_AllowProcessEvents = 2,
    WGPUCallbackMode_AllowSpontaneous = 3,
};

// Success is 1 and Error is 2, so both are true in a plain condition; compare with
// WGPUStatus_Success by name.
enum WGPUStatus : uint32_t { WGPUStatus_Success = 1, WGPUStatus_Error = 2 };

// Any value other than Success is a failure, and the callback's message carries the detail.
enum WGPURequestAdapterStatus : uint32_t { WGPURequestAdapterStatus_Success = 1 };
enum WGPURequestDeviceStatus : uint32_t { WGPURequestDeviceStatus_Success = 1 };

typedef uint32_t WGPUErrorType;
typedef uint32_t WGPUDeviceLostReason;

// Lets the library be used from several threads at once.
enum WGPUFeatureName : uint32_t { WGPUFeatureName_ImplicitDeviceSynchronization = 327684 };

enum WGPUSType : uint32_t { WGPUSType_ShaderSourceWGSL = 2 };

// Header of an extension struct. The library follows next and uses sType to decide which full
// struct the link belongs to, so a wrong tag makes it read the wrong fields.
struct WGPUChainedStruct {
    const WGPUChainedStruct* next;
    WGPUSType sType;
};

// Buffer usages, shader stages and map modes.
constexpr WGPUFlags WGPUBufferUsage_MapRead = 0x1;
// Usages are bits to be or-ed. In WebGPU MapWrite combines only with CopySrc, and MapRead only
// with CopyDst, which is why a storage buffer's results go through a second buffer before they can
// be mapped.
constexpr WGPUFlags WGPUBufferUsage_MapWrite = 0x2;
constexpr WGPUFlags WGPUBufferUsage_CopySrc = 0x4;
constexpr WGPUFlags WGPUBufferUsage_CopyDst = 0x8;
constexpr WGPUFlags WGPUBufferUsage_Uniform = 0x40;
constexpr WGPUFlags WGPUBufferUsage_Storage = 0x80;
// Has the same value, 0x4, as WGPUBufferUsage_CopySrc, and both are plain WGPUFlags, so the
// compiler does not notice a stage given as a usage.
constexpr WGPUFlags WGPUShaderStage_Compute = 0x4;
constexpr WGPUFlags WGPUMapMode_Read = 0x1;
// As a size it means everything from the offset to the end of the buffer.
constexpr uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;

// Zero marks a layout entry that is not a buffer, so a zero-filled buffer member stays out of the
// way when another kind of binding is described. Uniform therefore has to be set explicitly.
enum WGPUBufferBindingType : uint32_t {
    WGPUBufferBindingType_BindingNotUsed = 0,
    WGPUBufferBindingType_Uniform = 2,
    WGPUBufferBindingType_Storage = 3,
    WGPUBufferBindingType_ReadOnlyStorage = 4,
};

enum WGPUMapAsyncStatus : uint32_t { WGPUMapAsyncStatus_Success = 1 };

struct WGPURequestAdapterOptions {
    const WGPUChainedStruct* nextInChain;
    WGPUFeatureLevel featureLevel;
    WGPUPowerPreference powerPreference;
    WGPUBool forceFallbackAdapter;
    WGPUBackendType backendType;
    // Null when nothing is to be drawn to a window, as in compute-only use.
    void* compatibleSurface;
};

// The library allocates the texts. Copy what is needed, then pass the struct to
// wgpuAdapterInfoFreeMembers; the views dangle after that.
struct WGPUAdapterInfo {
    WGPUChainedStruct* nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    WGPUAdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
};

// Set nextInChain to null before a query, because the library follows it even when it is filling
// the struct.
struct WGPULimits {
    WGPUChainedStruct* nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    uint32_t maxVertexBuffers;
    // The three 32-bit fields before this one end at byte 92, so four padding bytes put it at 96.
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
    uint32_t maxStorageBuffersInVertexStage;
    uint32_t maxStorageTexturesInVertexStage;
    uint32_t maxStorageBuffersInFragmentStage;
    uint32_t maxStorageTexturesInFragmentStage;
};

// The message is valid only during the callback and must be copied to be kept. On success the
// receiver owns the adapter handle and must release it. The two userdata pointers come back
// exactly as given in the callback info.
typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message,
                                          void* userdata1, void* userdata2);
// The device comes by pointer, and the handle behind it can be null, for instance when the loss
// reports a device that was never created.
typedef void (*WGPUDeviceLostCallback)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice* device, WGPUErrorType type, WGPUStringView message,
                                            void* userdata1, void* userdata2);

// The four-byte mode is followed by four padding bytes, so callback sits at 16 and the whole takes
// 40.
struct WGPURequestAdapterCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestAdapterCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPURequestDeviceCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestDeviceCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPUDeviceLostCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUDeviceLostCallback callback;
    void* userdata1;
    void* userdata2;
};

// Has no mode field, so there is no say in when the callback runs. That also makes it 32 bytes
// instead of 40.
struct WGPUUncapturedErrorCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUUncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPUQueueDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

// The request fails if the adapter lacks a listed feature or cannot meet a required limit, so both
// are worth checking on the adapter first. The two callbacks stay in use for the device's life, so
// their userdata must live that long.
struct WGPUDeviceDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    const WGPUFeatureName* requiredFeatures;
    const WGPULimits* requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

struct WGPUFuture {
    uint64_t id;
};

// chain must stay the first member: the module descriptor's nextInChain points at it, and the
// library casts that pointer back to this struct once it has seen WGPUSType_ShaderSourceWGSL.
struct WGPUShaderSourceWGSL {
    WGPUChainedStruct chain;
    WGPUStringView code;
};

struct WGPUShaderModuleDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

struct WGPUBufferBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUBufferBindingType type;
    WGPUBool hasDynamicOffset;
    // Zero postpones the size check from pipeline creation to each dispatch.
    uint64_t minBindingSize;
};

struct WGPUSamplerBindingLayout {
    const WGPUChainedStruct* nextInChain;
    uint32_t type;
};

struct WGPUTextureBindingLayout {
    const WGPUChainedStruct* nextInChain;
    uint32_t sampleType;
    uint32_t viewDimension;
    WGPUBool multisampled;
};

struct WGPUStorageTextureBindingLayout {
    const WGPUChainedStruct* nextInChain;
    uint32_t access;
    uint32_t format;
    uint32_t viewDimension;
};

// One entry describes one binding: fill exactly one of buffer, sampler, texture and storageTexture
// and leave the others zero.
struct WGPUBindGroupLayoutEntry {
    const WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUFlags visibility;
    uint32_t bindingArraySize;
    WGPUBufferBindingLayout buffer;
    WGPUSamplerBindingLayout sampler;
    WGPUTextureBindingLayout texture;
    WGPUStorageTextureBindingLayout storageTexture;
};

struct WGPUBindGroupLayoutDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t entryCount;
    const WGPUBindGroupLayoutEntry* entries;
};

struct WGPUPipelineLayoutDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t bindGroupLayoutCount;
    // The position in this array is the group number, the same one used by @group in the shader
    // and by groupIndex when the bind group is set.
    const WGPUBindGroupLayout* bindGroupLayouts;
    uint32_t immediateSize;
};

// Declared by name only, since it is used just through a pointer; with constantCount 0 the pointer
// can be null.
struct WGPUConstantEntry;

struct WGPUComputeState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
};

struct WGPUComputePipelineDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
};

struct WGPUBufferDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUFlags usage;
    uint64_t size;
    WGPUBool mappedAtCreation;
};

// One of buffer, sampler and textureView is set. A buffer offset must be a multiple of the
// device's minimum alignment for that binding type: with 256, offsets 0, 256 and 512 are valid and
// 128 is not.
struct WGPUBindGroupEntry {
    const WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
};

struct WGPUBindGroupDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    size_t entryCount;
    const WGPUBindGroupEntry* entries;
};

struct WGPUCommandEncoderDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

struct WGPUPassTimestampWrites;

struct WGPUComputePassDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    // Null when the pass is not timed.
    const WGPUPassTimestampWrites* timestampWrites;
};

struct WGPUCommandBufferDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1,
                                      void* userdata2);

struct WGPUBufferMapCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUBufferMapCallback callback;
    void* userdata1;
    void* userdata2;
};

// A null descriptor gives the library's default instance.
WGPUInstance wgpuCreateInstance(const void* descriptor);
// Returns before the adapter is known; the answer comes through the callback, so the userdata has
// to stay alive until then.
WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance, const WGPURequestAdapterOptions* options,
                                      WGPURequestAdapterCallbackInfo callbackInfo);
// Runs callbacks that are ready and does not wait for pending ones, so a caller that needs an
// answer has to call it repeatedly.
void wgpuInstanceProcessEvents(WGPUInstance instance);
void wgpuInstanceRelease(WGPUInstance instance);

WGPUStatus wgpuAdapterGetInfo(WGPUAdapter adapter, WGPUAdapterInfo* info);
void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo info);
WGPUStatus wgpuAdapterGetLimits(WGPUAdapter adapter, WGPULimits* limits);
WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature);
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter, const WGPUDeviceDescriptor* descriptor,
                                    WGPURequestDeviceCallbackInfo callbackInfo);
void wgpuAdapterRelease(WGPUAdapter adapter);

WGPUStatus wgpuDeviceGetLimits(WGPUDevice device, WGPULimits* limits);
// Returns a reference of its own, to be given back with wgpuQueueRelease separately from the
// device.
WGPUQueue wgpuDeviceGetQueue(WGPUDevice device);
void wgpuDeviceRelease(WGPUDevice device);
void wgpuQueueRelease(WGPUQueue queue);

// Error scopes: the errors of the calls between a push and its pop go to the
// pop's callback instead of the uncaptured-error handler.
enum WGPUErrorFilter : uint32_t { WGPUErrorFilter_Validation = 1, WGPUErrorFilter_OutOfMemory = 2, WGPUErrorFilter_Internal = 3 };
enum WGPUPopErrorScopeStatus : uint32_t { WGPUPopErrorScopeStatus_Success = 1 };
// A successful pop status only says that the scope was popped. Whether an error was caught is told
// by the type, which is this value when there was none.
inline constexpr WGPUErrorType WGPUErrorType_NoError = 1;
typedef void (*WGPUPopErrorScopeCallback)(WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message,
                                          void* userdata1, void* userdata2);
struct WGPUPopErrorScopeCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUPopErrorScopeCallback callback;
    void* userdata1;
    void* userdata2;
};
// Scopes form a stack and each catches one class of error. To catch both validation and memory
// errors, push two and pop two; the last pushed is answered first.
void wgpuDevicePushErrorScope(WGPUDevice device, WGPUErrorFilter filter);
WGPUFuture wgpuDevicePopErrorScope(WGPUDevice device, WGPUPopErrorScopeCallbackInfo callbackInfo);

// Create calls report bad input through the error scope or the uncaptured-error callback, not
// through the return value, so a non-null handle is no proof of success.
WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice device, const WGPUShaderModuleDescriptor* descriptor);
void wgpuShaderModuleRelease(WGPUShaderModule module);
WGPUBindGroupLayout wgpuDeviceCreateBindGroupLayout(WGPUDevice device, const WGPUBindGroupLayoutDescriptor* descriptor);
void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout layout);
WGPUPipelineLayout wgpuDeviceCreatePipelineLayout(WGPUDevice device, const WGPUPipelineLayoutDescriptor* descriptor);
void wgpuPipelineLayoutRelease(WGPUPipelineLayout layout);
WGPUComputePipeline wgpuDeviceCreateComputePipeline(WGPUDevice device, const WGPUComputePipelineDescriptor* descriptor);
void wgpuComputePipelineRelease(WGPUComputePipeline pipeline);
WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice device, const WGPUBufferDescriptor* descriptor);
void wgpuBufferRelease(WGPUBuffer buffer);
WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice device, const WGPUBindGroupDescriptor* descriptor);
void wgpuBindGroupRelease(WGPUBindGroup group);

WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice device, const WGPUCommandEncoderDescriptor* descriptor);
void wgpuCommandEncoderRelease(WGPUCommandEncoder encoder);
WGPUComputePassEncoder wgpuCommandEncoderBeginComputePass(WGPUCommandEncoder encoder,
                                                          const WGPUComputePassDescriptor* descriptor);
void wgpuComputePassEncoderSetPipeline(WGPUComputePassEncoder pass, WGPUComputePipeline pipeline);
// dynamicOffsetCount must equal the number of entries in the group's layout that have
// hasDynamicOffset set.
void wgpuComputePassEncoderSetBindGroup(WGPUComputePassEncoder pass, uint32_t groupIndex, WGPUBindGroup group,
                                        size_t dynamicOffsetCount, const uint32_t* dynamicOffsets);
// The counts are workgroups, not items: with a workgroup size of 64, 1000 items need 16 groups,
// which run 1024 invocations, so the shader must ignore the last 24. Each count is bounded by
// maxComputeWorkgroupsPerDimension.
void wgpuComputePassEncoderDispatchWorkgroups(WGPUComputePassEncoder pass, uint32_t x, uint32_t y, uint32_t z);
// Needed before the encoder can copy or finish; releasing the pass only drops the reference.
void wgpuComputePassEncoderEnd(WGPUComputePassEncoder pass);
void wgpuComputePassEncoderRelease(WGPUComputePassEncoder pass);
// Offsets and size must be multiples of 4, and the call belongs outside an open pass.
void wgpuCommandEncoderCopyBufferToBuffer(WGPUCommandEncoder encoder, WGPUBuffer source, uint64_t sourceOffset,
                                          WGPUBuffer destination, uint64_t destinationOffset, uint64_t size);
void wgpuCommandEncoderClearBuffer(WGPUCommandEncoder encoder, WGPUBuffer buffer, uint64_t offset, uint64_t size);
// Ends recording; the encoder cannot be used afterwards except to be released.
WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder encoder, const WGPUCommandBufferDescriptor* descriptor);
void wgpuCommandBufferRelease(WGPUCommandBuffer buffer);
void wgpuQueueSubmit(WGPUQueue queue, size_t commandCount, const WGPUCommandBuffer* commands);
// The data is copied before the call returns, so the caller may reuse it at once. The write takes
// effect ahead of command buffers submitted later.
void wgpuQueueWriteBuffer(WGPUQueue queue, WGPUBuffer buffer, uint64_t bufferOffset, const void* data, size_t size);

// The callback fires once earlier submitted work on the buffer is done. The offset must be a
// multiple of 8 and the size a multiple of 4.
WGPUFuture wgpuBufferMapAsync(WGPUBuffer buffer, WGPUFlags mode, size_t offset, size_t size,
                              WGPUBufferMapCallbackInfo callbackInfo);
// The pointer is valid until wgpuBufferUnmap.
const void* wgpuBufferGetConstMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
// Must come before the buffer is used in another submit, since a mapped buffer belongs to the CPU.
void wgpuBufferUnmap(WGPUBuffer buffer);

}  // extern "C"

// Eight bytes of pointer and eight of length: these checks hold for 64-bit targets only.
static_assert(sizeof(WGPUStringView) == 16);
static_assert(sizeof(WGPURequestAdapterOptions) == 32 && offsetof(WGPURequestAdapterOptions, backendType) == 20);
static_assert(sizeof(WGPUAdapterInfo) == 96 && offsetof(WGPUAdapterInfo, backendType) == 72 &&
              offsetof(WGPUAdapterInfo, vendorID) == 80);
// After the 8-byte pointer come fourteen 32-bit limits, 8 + 14 * 4 = 64, where the first 64-bit
// limit starts. A field added, dropped or resized shifts one of these offsets.
static_assert(sizeof(WGPULimits) == 168 && offsetof(WGPULimits, maxUniformBufferBindingSize) == 64 &&
              offsetof(WGPULimits, maxBufferSize) == 96 && offsetof(WGPULimits, maxComputeWorkgroupStorageSize) == 124 &&
              offsetof(WGPULimits, maxComputeWorkgroupsPerDimension) == 144 &&
              offsetof(WGPULimits, maxImmediateSize) == 148);
static_assert(sizeof(WGPURequestAdapterCallbackInfo) == 40 && offsetof(WGPURequestAdapterCallbackInfo, callback) == 16);
static_assert(sizeof(WGPURequestDeviceCallbackInfo) == 40);
static_assert(sizeof(WGPUUncapturedErrorCallbackInfo) == 32);
// The queue descriptor takes 24 bytes from 48, the lost-device callback 40 from 72, and the error
// callback 32 from 112, which ends at 144.
static_assert(sizeof(WGPUDeviceDescriptor) == 144 && offsetof(WGPUDeviceDescriptor, requiredLimits) == 40 &&
              offsetof(WGPUDeviceDescriptor, defaultQueue) == 48 &&
              offsetof(WGPUDeviceDescriptor, deviceLostCallbackInfo) == 72 &&
              offsetof(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo) == 112);

static_assert(sizeof(WGPUShaderSourceWGSL) == 32 && sizeof(WGPUShaderModuleDescriptor) == 24);
// The members follow as buffer 32 to 56, sampler to 72, texture to 96 and storageTexture to 120.
static_assert(sizeof(WGPUBindGroupLayoutEntry) == 120 && offsetof(WGPUBindGroupLayoutEntry, buffer) == 32 &&
              offsetof(WGPUBindGroupLayoutEntry, storageTexture) == 96);
static_assert(sizeof(WGPUPipelineLayoutDescriptor) == 48 && sizeof(WGPUComputePipelineDescriptor) == 80);
static_assert(sizeof(WGPUBufferDescriptor) == 48 && offsetof(WGPUBufferDescriptor, size) == 32);
static_assert(sizeof(WGPUBindGroupEntry) == 56 && sizeof(WGPUBindGroupDescriptor) == 48);
static_assert(sizeof(WGPUComputePassDescriptor) == 32 && sizeof(WGPUBufferMapCallbackInfo) == 40);
