#include "gpu_ctx.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "platform.hpp"
#include "shaders.hpp"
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

// Ends every wait on the device with the library's reason.
void on_device_lost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message, void* u1, void*) {
    auto* d = static_cast<gpu::Device*>(u1);
    if (!d) return;
    d->lost_reason = message.data ? (message.length == WGPU_STRLEN ? std::string(message.data)
                                                                   : std::string(message.data, message.length))
                                  : fmt::format("device lost (reason {})", reason);
    d->lost = true;
}

constexpr PipelineSpec main_row(std::string_view entry, MadeWhen when) {
    return {entry, entry, ShaderId::Main, LayoutId::Main, when};
}

constexpr PipelineSpec kPipelines[] = {
    main_row("pass_h", MadeWhen::SetUp),
    main_row("pass_v", MadeWhen::SetUp),
    main_row("median3", MadeWhen::Lazy),
    main_row("median_or_pct5", MadeWhen::SetUp),
    main_row("l1_edt_v", MadeWhen::Lazy),
    main_row("l1_edt_h", MadeWhen::Lazy),
    main_row("jfa_init", MadeWhen::Lazy),
    main_row("jfa_step", MadeWhen::Lazy),
    main_row("jfa_finish", MadeWhen::Lazy),
    main_row("block_median4", MadeWhen::SetUp),
    main_row("block_stats32", MadeWhen::SetUp),
    main_row("detect_lines", MadeWhen::SetUp),
    main_row("ds2", MadeWhen::SetUp),
    main_row("norm_blend", MadeWhen::SetUp),
    main_row("elem_op", MadeWhen::SetUp),
    main_row("stripe_cross_bilat", MadeWhen::SetUp),
    main_row("stripe_line_1d", MadeWhen::SetUp),
    {"unpack_u8_mask", "unpack_u8_mask", ShaderId::Util, LayoutId::Main, MadeWhen::Util},
    {"gather_idx", "gather_idx", ShaderId::Util, LayoutId::Main, MadeWhen::Util},
    {"corr_sparse", "main", ShaderId::CorrSparse, LayoutId::CorrSparse, MadeWhen::SetUp},
    {"render_stars_tiled", "main", ShaderId::RenderStars, LayoutId::RenderStars, MadeWhen::SetUp},
};

constexpr std::string_view kVersion = "0.0.0";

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

std::span<const PipelineSpec> pipeline_table() { return kPipelines; }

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

std::expected<GpuCtx::Ready, std::string> GpuCtx::init(std::string_view device_text, PipelineCacheProvider* cache) {
    if (iequals(trim(device_text), "cpu")) return std::unexpected(std::string("cpu_selected"));
    std::unique_ptr<GpuCtx> ctx(new GpuCtx());
    ctx->dev_.instance = platform::create_instance();
    auto listed = enumerate_sorted_adapters(ctx->dev_.instance);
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
        auto def = platform::request_default_adapter(ctx->dev_.instance);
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
    if (wgpuAdapterHasFeature(ctx->adapter_, WGPUFeatureName_ImplicitDeviceSynchronization)) {
        features.push_back(WGPUFeatureName_ImplicitDeviceSynchronization);
        ctx->parallel_ok_ = platform::pipelines_from_any_thread(chosen.backend);
    }

    static constexpr char kLabel[] = "gantrix";
    WGPUDeviceDescriptor desc{};
    desc.label = WGPUStringView{kLabel, sizeof kLabel - 1};
    desc.requiredFeatureCount = features.size();
    desc.requiredFeatures = features.empty() ? nullptr : features.data();
    desc.requiredLimits = &want;
    desc.defaultQueue.label = WGPUStringView{nullptr, WGPU_STRLEN};
    desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowProcessEvents;
    desc.deviceLostCallbackInfo.callback = on_device_lost;
    desc.deviceLostCallbackInfo.userdata1 = &ctx->dev_;
    desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    DeviceAnswer answer;
    WGPURequestDeviceCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_device;
    cb.userdata1 = &answer;
    wgpuAdapterRequestDevice(ctx->adapter_, &desc, cb);
    platform::wait_for(ctx->dev_.instance, answer.done);
    if (!answer.device) return std::unexpected(fmt::format("request_device failed: {}", answer.message));
    ctx->dev_.device = answer.device;
    ctx->dev_.queue = wgpuDeviceGetQueue(ctx->dev_.device);

    WGPULimits got{};
    uint64_t max_buf = have.maxBufferSize < have.maxStorageBufferBindingSize ? have.maxBufferSize
                                                                            : have.maxStorageBufferBindingSize;
    if (wgpuDeviceGetLimits(ctx->dev_.device, &got) == WGPUStatus_Success)
        max_buf = std::min(got.maxBufferSize, got.maxStorageBufferBindingSize);
    ctx->budgets_ = gpu_budgets(platform::physical_memory_bytes(), max_buf, is_unified(chosen));
    ctx->cpu_threads_ = pool_threads();

    ctx->make_modules();
    std::optional<PipelineCacheFile> cache_file;
    if (cache) {
        const std::string_view texts[] = {shaders::kMain, shaders::kUtil, shaders::kCorrSparse, shaders::kRenderStars};
        cache_file = pipeline_cache_file_for(chosen.vendor, chosen.device, chosen.backend, chosen.name,
                                             shader_source_hash(texts, kVersion));
        if (cache_file) cache_file->load(*cache);
    }
    ctx->make_pipelines(perf_switch_on("QY_PERF_HOST_V2"));
    if (cache && cache_file) ctx->cache_saved_ = cache_file->store(*cache);
    return Ready{std::move(ctx), std::move(chosen)};
}

void GpuCtx::make_modules() {
    main_module_ = gpu::make_module(dev_, "gantrix_shader", shaders::kMain);
    util_module_ = gpu::make_module(dev_, "gantrix_util_shader", shaders::kUtil);
    using B = WGPUBufferBindingType;
    constexpr B U = WGPUBufferBindingType_Uniform, R = WGPUBufferBindingType_ReadOnlyStorage,
                W = WGPUBufferBindingType_Storage;
    const B main[] = {U, R, W, R};
    main_bgl_ = gpu::make_bind_group_layout(dev_, "gantrix_bgl", main);
    main_layout_ = gpu::make_pipeline_layout(dev_, "gantrix_pl", main_bgl_.get());
    corr_module_ = gpu::make_module(dev_, "hh_corr_sparse_shader", shaders::kCorrSparse);
    const B corr[] = {U, R, R, R, R, R, W, W};
    corr_bgl_ = gpu::make_bind_group_layout(dev_, "hh_corr_sparse_bgl", corr);
    corr_layout_ = gpu::make_pipeline_layout(dev_, "hh_corr_sparse_pl", corr_bgl_.get());
    stars_module_ = gpu::make_module(dev_, "hh_render_stars_shader", shaders::kRenderStars);
    const B stars[] = {U, R, R, R, R, R, W};
    stars_bgl_ = gpu::make_bind_group_layout(dev_, "hh_render_stars_bgl", stars);
    stars_layout_ = gpu::make_pipeline_layout(dev_, "hh_render_stars_pl", stars_bgl_.get());
}

WGPUShaderModule GpuCtx::module_of(ShaderId s) const {
    switch (s) {
        case ShaderId::Main: return main_module_.get();
        case ShaderId::Util: return util_module_.get();
        case ShaderId::CorrSparse: return corr_module_.get();
        case ShaderId::RenderStars: return stars_module_.get();
    }
    return nullptr;
}

WGPUPipelineLayout GpuCtx::layout_of(LayoutId l) const {
    switch (l) {
        case LayoutId::Main: return main_layout_.get();
        case LayoutId::CorrSparse: return corr_layout_.get();
        case LayoutId::RenderStars: return stars_layout_.get();
    }
    return nullptr;
}

WGPUComputePipeline GpuCtx::made(std::size_t i) {
    const auto& s = pipeline_table()[i];
    std::call_once(cells_[i].once, [&] {
        cells_[i].pipeline = gpu::make_pipeline(dev_, s.label, module_of(s.shader), s.entry, layout_of(s.layout));
    });
    return cells_[i].pipeline.get();
}

void GpuCtx::make_pipelines(bool host_v2) {
    const auto table = pipeline_table();
    cells_ = std::make_unique<Cell[]>(table.size());
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].when == MadeWhen::Util) {
            made(i);
            made_at_setup_.emplace_back(table[i].label);
        }
    if (host_v2) {
        std::vector<size_t> setup;
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].when == MadeWhen::SetUp) setup.push_back(i);
        if (parallel_ok_)
            tbb::parallel_for(size_t(0), setup.size(), [&](size_t k) { made(setup[k]); });
        else
            for (size_t i : setup) made(i);
        for (size_t i : setup) made_at_setup_.emplace_back(table[i].label);
    } else {
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].when != MadeWhen::Util) {
                made(i);
                made_at_setup_.emplace_back(table[i].label);
            }
    }
}

WGPUComputePipeline GpuCtx::pipeline(std::string_view label) {
    const auto table = pipeline_table();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].label == label) return made(i);
    return nullptr;
}

bool GpuCtx::pipeline_made(std::string_view label) const {
    const auto table = pipeline_table();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].label == label) return bool(cells_[i].pipeline);
    return false;
}

gpu::BindGroup GpuCtx::mk_bg(WGPUBuffer params, WGPUBuffer src, WGPUBuffer dst, WGPUBuffer weights) {
    const WGPUBuffer bufs[] = {params, src, dst, weights};
    return gpu::make_bind_group(dev_, main_bgl_.get(), bufs);
}

void GpuCtx::encode_2d(WGPUCommandEncoder enc, WGPUComputePipeline pipeline, const Params& p, WGPUBuffer src,
                       WGPUBuffer dst, WGPUBuffer weights, uint32_t w, uint32_t h) {
    auto uniform = gpu::make_uniform(dev_, std::span(reinterpret_cast<const uint8_t*>(&p), sizeof p));
    auto bg = mk_bg(uniform.get(), src, dst, weights);
    gpu::dispatch(enc, pipeline, bg.get(), (w + 15) / 16, (h + 15) / 16, 1);
}

uint64_t GpuCtx::single_buffer_limit() const {
    const uint64_t m = budgets_.max_buf_bytes;
    return m > 1048576 ? m - 1048576 : 0;
}

GpuCtx::~GpuCtx() {
    shm.reset();
    pool = BufPool{};
    cells_.reset();
    stars_layout_.reset(), corr_layout_.reset(), main_layout_.reset();
    stars_bgl_.reset(), corr_bgl_.reset(), main_bgl_.reset();
    stars_module_.reset(), corr_module_.reset(), util_module_.reset(), main_module_.reset();
    if (dev_.queue) wgpuQueueRelease(dev_.queue);
    if (dev_.device) wgpuDeviceRelease(dev_.device);
    if (adapter_) wgpuAdapterRelease(adapter_);
    if (dev_.instance) {
        wgpuInstanceProcessEvents(dev_.instance);
        wgpuInstanceRelease(dev_.instance);
    }
}

}  // namespace gantrix
