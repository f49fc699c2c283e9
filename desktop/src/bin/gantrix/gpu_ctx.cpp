/*
 * Brings up a GPU device and keeps what requests share: shader modules, layouts, pipelines and
 * memory budgets. init picks an adapter, requests the device, then makes the modules and after
 * them the pipelines. A shader or pipeline that fails does not fail init; its message is stored,
 * and unavailable_for reports it for the requests that depend on it. Pipelines sit in cells
 * indexed like the pipeline table and are made at most once by made(), at set-up or on first use.
 * Operations then record work through encode_2d and mk_bg.
 */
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
    // The whole text must be digits: "+3" gives 3, while "+", "-1", "3x" and a number beyond 64
    // bits give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Receives the errors that no error scope caught. It only logs them; nothing is stored for a
// request to look up.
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
    // The reason is stored before the flag, so whoever sees lost set finds the text in place.
    d->lost_reason = message.data ? (message.length == WGPU_STRLEN ? std::string(message.data)
                                                                   : std::string(message.data, message.length))
                                  : fmt::format("device lost (reason {})", reason);
    d->lost = true;
}

// Shorthand for rows of the main module whose label is also the entry point. The rows with the
// entry "main" are written out, because pipelines are looked up by label and two equal labels
// would hide one of them.
constexpr PipelineSpec main_row(std::string_view entry, MadeWhen when) {
    return {entry, entry, ShaderId::Main, LayoutId::Main, when};
}

// A row's index is also the index of its cell in cells_, so the order may change but labels must
// stay unique. Lazy rows wait for their first use only when make_pipelines runs with host_v2;
// otherwise they are made at set-up too.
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

// The labels must match kPipelines exactly. A misspelt one makes pipeline_error answer "no
// pipeline", and the request is then reported as unavailable.
struct RequestPipelines {
    std::string_view op;
    std::vector<std::string_view> labels;
};

// What each GPU method dispatches (gpu_*.cpp, ops_corr.cpp, ops_stars.cpp).
const std::vector<RequestPipelines>& request_pipelines() {
    static const std::vector<RequestPipelines> table = {
    {"gaussian", {"pass_h", "pass_v"}},
    {"uniform", {"pass_h", "pass_v"}},
    {"maximum", {"pass_h", "pass_v"}},
    {"minimum", {"pass_h", "pass_v"}},
    {"grey_opening", {"pass_h", "pass_v"}},
    {"grey_closing", {"pass_h", "pass_v"}},
    {"median", {"median3", "median_or_pct5"}},
    {"percentile5", {"median_or_pct5"}},
    {"binary_dilation", {"l1_edt_v", "l1_edt_h"}},
    {"edt", {"jfa_init", "jfa_step", "jfa_finish"}},
    {"block_median4", {"block_median4"}},
    {"block_stats32", {"block_stats32", "unpack_u8_mask"}},
    {"detect_lines", {"detect_lines"}},
    {"stripe_cross_bilat", {"stripe_cross_bilat"}},
    {"stripe_line_1d", {"stripe_line_1d"}},
    {"bg_stage1", {"block_stats32", "unpack_u8_mask"}},
    {"bg_stage2", {"elem_op", "block_median4"}},
    {"bg_stage3", {"median_or_pct5", "pass_h", "pass_v", "elem_op"}},
    {"inpaint_sky_smooth", {"unpack_u8_mask", "pass_h", "pass_v", "ds2", "norm_blend", "elem_op", "gather_idx"}},
    {"corr_sparse", {"corr_sparse"}},
    {"render_stars_tiled", {"render_stars_tiled"}},
    };
    return table;
}

// Hashed together with the shader texts for the pipeline cache, so a new version gives a new hash
// even when no shader changed.
constexpr std::string_view kVersion = "0.0.0";

const char* module_label(ShaderId s) {
    switch (s) {
        case ShaderId::Main: return "gantrix_shader";
        case ShaderId::Util: return "gantrix_util_shader";
        case ShaderId::CorrSparse: return "hh_corr_sparse_shader";
        case ShaderId::RenderStars: return "hh_render_stars_shader";
    }
    return "";
}

struct DeviceAnswer {
    bool done = false;
    WGPUDevice device = nullptr;
    std::string message;
};

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* u1, void*) {
    auto* a = static_cast<DeviceAnswer*>(u1);
    // Any status but success leaves the handle null, so init needs to test only this field; the
    // message then explains the failure.
    a->device = status == WGPURequestDeviceStatus_Success ? device : nullptr;
    if (message.data)
        a->message = message.length == WGPU_STRLEN ? std::string(message.data) : std::string(message.data, message.length);
    a->done = true;
}

// Every limit "undefined": the device gets the library's defaults.
WGPULimits undefined_limits() {
    WGPULimits l;
    // All bits set is the library's "undefined" value for both its 32-bit and 64-bit limits. The
    // fill also turns nextInChain into an invalid pointer, so it has to be nulled afterwards.
    std::memset(&l, 0xff, sizeof l);
    l.nextInChain = nullptr;
    return l;
}

}  // namespace

std::span<const PipelineSpec> pipeline_table() { return kPipelines; }

std::span<const std::string_view> gpu_requests() {
    // Built on the first call and kept for the life of the program, so the returned span stays
    // valid.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        for (const auto& r : request_pipelines()) v.push_back(r.op);
        return v;
    }();
    return names;
}

std::span<const std::string_view> pipelines_of(std::string_view op) {
    for (const auto& r : request_pipelines())
        if (r.op == op) return r.labels;
    // An unknown op gives an empty list, so unavailable_for finds nothing to object to.
    return {};
}

ShaderSources ShaderSources::builtin() {
    return {shaders::kMain, shaders::kUtil, shaders::kCorrSparse, shaders::kRenderStars};
}

uint64_t pool_threads() { return uint64_t(std::max(1, tbb::this_task_arena::max_concurrency())); }

// A quarter of the RAM, held between 512 MiB and 8 GiB: 1 GiB gives 512 MiB, 16 GiB gives 4 GiB,
// and 64 GiB gives 8 GiB.
uint64_t work_bytes_of(uint64_t ram) { return std::min<uint64_t>(std::max<uint64_t>(ram / 4, 536870912ull), 8589934592ull); }

Budgets gpu_budgets(uint64_t ram, uint64_t max_buf, bool unified) {
    Budgets b;
    b.max_buf_bytes = max_buf;
    b.unified = unified;
    b.sys_ram_bytes = ram;
    b.work_bytes = work_bytes_of(ram);
    b.tile_size = unified ? 384 : 512;
    // The smaller of a sixteenth of the work budget and a quarter of the largest buffer, raised to
    // at least 32 MiB and then capped. With 16 GiB of RAM and 2 GiB buffers that is min(256, 512)
    // = 256 MiB, which stays 256 on a discrete GPU and becomes 128 on a unified one.
    uint64_t strip = std::min(b.work_bytes / 16, max_buf / 4);
    strip = std::max<uint64_t>(strip, 33554432ull);
    b.strip_max_bytes = std::min<uint64_t>(strip, unified ? 134217728ull : 268435456ull);
    return b;
}

// The Metal backend counts as unified whatever device type the adapter reports.
bool is_unified(const AdapterInfoOut& a) { return iequals(a.device_type, "IntegratedGpu") || iequals(a.backend, "Metal"); }

std::expected<std::variant<uint64_t, UseDefault>, std::string> choose_adapter(
    std::string_view text, const std::vector<AdapterInfoOut>& list) {
    const std::string_view t = trim(text);
    if (iequals(t, "cpu")) return std::unexpected(std::string("cpu_selected"));
    // Nothing was listed, so init asks the platform for its default adapter. This comes before the
    // text is parsed, so with an empty list even a name or an index leads to the default.
    if (list.empty()) return UseDefault{};
    // Index 0 is the first adapter in the order sort_adapters gave.
    if (t.empty() || iequals(t, "auto")) return uint64_t(0);
    std::optional<uint64_t> n;
    // After the prefix, text that is not an index counts as 0: "gpu:1" gives 1 and "gpu:" gives 0.
    // Without the prefix, text that is not a number goes on to the name search.
    if (t.starts_with("gpu:") || t.starts_with("GPU:"))
        n = parse_index(t.substr(4)).value_or(0);
    else
        n = parse_index(t);
    if (!n) {
        const std::string needle = ascii_lower(t);
        // The first adapter whose name contains the text wins, ignoring case. init uses the
        // returned index as a position in its list, so an adapter's index must equal its place
        // there. Text of digits alone was already taken as an index and does not get here.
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
    // source is the position in raw, which ties a sorted entry back to its handle. Adapters that
    // the sort left out are released below; the handles in the result belong to the caller.
    for (auto& s : sort_adapters(records)) {
        used[s.source] = true;
        out.push_back(ListedAdapter{raw[s.source].handle, std::move(s.info)});
    }
    for (size_t i = 0; i < raw.size(); ++i)
        if (!used[i]) wgpuAdapterRelease(raw[i].handle);
    return out;
}

std::expected<GpuCtx::Ready, std::string> GpuCtx::init(std::string_view device_text, PipelineCacheProvider* cache,
                                                       const ShaderSources& sources, SetUp what) {
    // Checked before an instance exists, so choosing the CPU does not touch the GPU library at
    // all.
    if (iequals(trim(device_text), "cpu")) return std::unexpected(std::string("cpu_selected"));
    // Owned from the start: every early return below runs the destructor, which releases what has
    // been acquired so far and skips handles that are still null.
    std::unique_ptr<GpuCtx> ctx(new GpuCtx());
    ctx->dev_.instance = platform::create_instance();
    auto listed = enumerate_sorted_adapters(ctx->dev_.instance);
    std::vector<AdapterInfoOut> infos;
    for (const auto& l : listed) infos.push_back(l.info);
    // Drops each listed adapter except the one to keep; null drops them all. The kept handle
    // passes to adapter_ and is released by the destructor.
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
    // This case arises only for an empty list, so there are no listed handles to release here.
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
    // Asking for more than the adapter offers would make the device request fail, so each compute
    // limit is the smaller of the wanted value and the adapter's. The two buffer limits are taken
    // in full, and the rest stay at the library's defaults.
    WGPULimits want = undefined_limits();
    want.maxStorageBufferBindingSize = have.maxStorageBufferBindingSize;
    want.maxBufferSize = have.maxBufferSize;
    // The largest layout, corr_sparse, binds seven storage buffers, so an adapter that offers
    // fewer cannot run it.
    want.maxStorageBuffersPerShaderStage = std::min(8u, have.maxStorageBuffersPerShaderStage);
    want.maxComputeWorkgroupSizeX = std::min(256u, have.maxComputeWorkgroupSizeX);
    want.maxComputeWorkgroupSizeY = std::min(256u, have.maxComputeWorkgroupSizeY);
    want.maxComputeWorkgroupSizeZ = std::min(64u, have.maxComputeWorkgroupSizeZ);
    want.maxComputeInvocationsPerWorkgroup = std::min(256u, have.maxComputeInvocationsPerWorkgroup);
    want.maxComputeWorkgroupStorageSize = std::min(16384u, have.maxComputeWorkgroupStorageSize);
    want.maxComputeWorkgroupsPerDimension = std::min(65535u, have.maxComputeWorkgroupsPerDimension);
    std::vector<WGPUFeatureName> features;
    // Implicit synchronisation lets several threads use one device. Making pipelines in parallel
    // also needs the backend's consent, so parallel_ok_ is set only when both hold.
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
    // Null data with WGPU_STRLEN means "no label"; with length 0 it would mean an empty one.
    desc.defaultQueue.label = WGPUStringView{nullptr, WGPU_STRLEN};
    desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowProcessEvents;
    desc.deviceLostCallbackInfo.callback = on_device_lost;
    // The callback keeps this address for the life of the device. It holds because the GpuCtx
    // lives on the heap, so moving the unique_ptr into Ready does not move dev_.
    desc.deviceLostCallbackInfo.userdata1 = &ctx->dev_;
    desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    DeviceAnswer answer;
    WGPURequestDeviceCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_device;
    cb.userdata1 = &answer;
    wgpuAdapterRequestDevice(ctx->adapter_, &desc, cb);
    // answer is on this stack frame, so the wait has to last until the callback has written to it.
    platform::wait_for(ctx->dev_.instance, answer.done);
    if (!answer.device) return std::unexpected(fmt::format("request_device failed: {}", answer.message));
    ctx->dev_.device = answer.device;
    ctx->dev_.queue = wgpuDeviceGetQueue(ctx->dev_.device);

    WGPULimits got{};
    // Buffers are bound whole as storage, so the smaller limit is the real ceiling: 4 GiB buffers
    // with 2 GiB bindings give 2 GiB. The device's own limits replace the adapter's when they can
    // be read.
    uint64_t max_buf = have.maxBufferSize < have.maxStorageBufferBindingSize ? have.maxBufferSize
                                                                            : have.maxStorageBufferBindingSize;
    if (wgpuDeviceGetLimits(ctx->dev_.device, &got) == WGPUStatus_Success)
        max_buf = std::min(got.maxBufferSize, got.maxStorageBufferBindingSize);
    ctx->budgets_ = gpu_budgets(platform::physical_memory_bytes(), max_buf, is_unified(chosen));
    ctx->cpu_threads_ = pool_threads();

    ctx->make_modules(sources);
    // Stops with cells_ still null: pipeline() then gives null, and pipeline_error answers from
    // the module errors alone.
    if (what == SetUp::ModulesOnly) return Ready{std::move(ctx), std::move(chosen)};
    std::optional<PipelineCacheFile> cache_file;
    if (cache) {
        const std::string_view texts[] = {sources.main, sources.util, sources.corr_sparse, sources.render_stars};
        cache_file = pipeline_cache_file_for(chosen.vendor, chosen.device, chosen.backend, chosen.name,
                                             shader_source_hash(texts, kVersion));
        // Loaded before the pipelines are made, since only then can their creation draw on the
        // cache. The store comes after, when the new entries exist.
        if (cache_file) cache_file->load(*cache);
    }
    ctx->make_pipelines(perf_switch_on("QY_PERF_HOST_V2"));
    if (cache && cache_file) ctx->cache_saved_ = cache_file->store(*cache);
    return Ready{std::move(ctx), std::move(chosen)};
}

void GpuCtx::make_modules(const ShaderSources& sources) {
    // Each module in its own error scope: a shader that does not compile
    // keeps its compiler's message for the requests that need it.
    const auto module = [&](gpu::ShaderModule& m, ShaderId id, std::string_view text) {
        const auto error = gpu::capture_errors(dev_, [&] { m = gpu::make_module(dev_, module_label(id), text); });
        // A module that failed to compile can still have a handle, so the captured error counts as
        // well as a null handle.
        if (error || !m)
            module_errors_[int(id)] = fmt::format("shader {} does not compile: {}", module_label(id),
                                                  error.value_or("no module"));
    };
    module(main_module_, ShaderId::Main, sources.main);
    module(util_module_, ShaderId::Util, sources.util);
    using B = WGPUBufferBindingType;
    constexpr B U = WGPUBufferBindingType_Uniform, R = WGPUBufferBindingType_ReadOnlyStorage,
                W = WGPUBufferBindingType_Storage;
    // The order is the binding order that mk_bg fills: params, source, destination, weights. The
    // destination is the only writable one. Layout, mk_bg and shaders must change together.
    const B main[] = {U, R, W, R};
    main_bgl_ = gpu::make_bind_group_layout(dev_, "gantrix_bgl", main);
    main_layout_ = gpu::make_pipeline_layout(dev_, "gantrix_pl", main_bgl_.get());
    module(corr_module_, ShaderId::CorrSparse, sources.corr_sparse);
    const B corr[] = {U, R, R, R, R, R, W, W};
    corr_bgl_ = gpu::make_bind_group_layout(dev_, "hh_corr_sparse_bgl", corr);
    corr_layout_ = gpu::make_pipeline_layout(dev_, "hh_corr_sparse_pl", corr_bgl_.get());
    module(stars_module_, ShaderId::RenderStars, sources.render_stars);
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

// call_once lets set-up threads and later requests ask for the same pipeline: one builds it, the
// others wait and then share the result. A failure is remembered too and is not tried again.
WGPUComputePipeline GpuCtx::made(std::size_t i, bool capture) {
    const auto& s = pipeline_table()[i];
    std::call_once(cells_[i].once, [&] {
        Cell& cell = cells_[i];
        // A pipeline of a module that did not compile is not made: it could only be an error object.
        if (!module_errors_[int(s.shader)].empty()) {
            cell.error = module_errors_[int(s.shader)];
            return;
        }
        const auto make = [&] {
            cell.pipeline = gpu::make_pipeline(dev_, s.label, module_of(s.shader), s.entry, layout_of(s.layout));
        };
        // The parallel set-up passes capture = false. No error scope is pushed then, and a
        // creation error goes to on_uncaptured_error instead of into the cell.
        if (!capture) {
            make();
        } else if (auto error = gpu::capture_errors(dev_, make)) {
            cell.error = *error;
        }
        if (cell.error.empty() && !cell.pipeline) cell.error = "the library made no pipeline";
    });
    // Null if nothing was made. A captured error can also leave a handle here that is of no use,
    // so requests should consult unavailable_for before they dispatch.
    return cells_[i].pipeline.get();
}

std::optional<std::string> GpuCtx::pipeline_error(std::string_view label) {
    const auto table = pipeline_table();
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].label != label) continue;
        if (!cells_) return module_errors_[int(table[i].shader)].empty()
                                ? std::nullopt
                                : std::optional<std::string>(module_errors_[int(table[i].shader)]);
        // Asking for the error builds the pipeline if it does not exist yet, so the first question
        // about a Lazy one can take as long as its compilation.
        made(i);
        if (cells_[i].error.empty()) return std::nullopt;
        return cells_[i].error;
    }
    return fmt::format("no pipeline {}", label);
}

std::optional<std::string> GpuCtx::unavailable_for(std::string_view op) {
    // Stops at the first pipeline that fails, so the text names one cause even if there are
    // several.
    for (const std::string_view label : pipelines_of(op))
        if (auto why = pipeline_error(label)) return fmt::format("{}: pipeline {} unavailable: {}", op, label, *why);
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> GpuCtx::unavailable_requests() {
    std::vector<std::pair<std::string, std::string>> out;
    // Goes through the labels of every request, so Lazy pipelines get built along the way.
    for (const std::string_view op : gpu_requests())
        if (auto why = unavailable_for(op)) out.emplace_back(op, std::move(*why));
    return out;
}

void GpuCtx::make_pipelines(bool host_v2) {
    const auto table = pipeline_table();
    cells_ = std::make_unique<Cell[]>(table.size());
    // The Util rows come first and are made one by one on this thread, with their errors captured,
    // in both modes.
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
            tbb::parallel_for(size_t(0), setup.size(), [&](size_t k) { made(setup[k], false); });
        else
            for (size_t i : setup) made(i);
        // Noted after the loop and on this thread, because appending to the vector from the
        // parallel bodies would be a data race.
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
    if (!cells_) return nullptr;
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].label == label) return made(i);
    return nullptr;
}

bool GpuCtx::pipeline_made(std::string_view label) const {
    const auto table = pipeline_table();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].label == label) return cells_ && bool(cells_[i].pipeline);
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
    // Workgroups cover 16 × 16 items and the counts round up, so 1920 × 1080 takes 120 × 68
    // groups, the last row reaching 8 lines past the edge. A zero size gives zero groups, which
    // dispatch skips.
    gpu::dispatch(enc, pipeline, bg.get(), (w + 15) / 16, (h + 15) / 16, 1);
}

uint64_t GpuCtx::single_buffer_limit() const {
    const uint64_t m = budgets_.max_buf_bytes;
    // Keeps 1 MiB of headroom, so 2048 MiB becomes 2047. The test avoids an unsigned wrap-around:
    // a limit of 1 MiB or less gives 0.
    return m > 1048576 ? m - 1048576 : 0;
}

GpuCtx::~GpuCtx() {
    (void)gantrix::finish_outputs(pending_outputs, false);
    shm.reset();
    pool = BufPool{};
    // Objects made from the device go first, each before what it was built from: pipelines, then
    // pipeline layouts, bind group layouts and modules. Queue, device, adapter and instance
    // follow.
    cells_.reset();
    stars_layout_.reset(), corr_layout_.reset(), main_layout_.reset();
    stars_bgl_.reset(), corr_bgl_.reset(), main_bgl_.reset();
    stars_module_.reset(), corr_module_.reset(), util_module_.reset(), main_module_.reset();
    if (dev_.queue) wgpuQueueRelease(dev_.queue);
    if (dev_.device) wgpuDeviceRelease(dev_.device);
    if (adapter_) wgpuAdapterRelease(adapter_);
    if (dev_.instance) {
        // One last turn for pending callbacks, such as the device-lost one, which writes to dev_.
        // It has to run here, while dev_ and the instance still exist.
        wgpuInstanceProcessEvents(dev_.instance);
        wgpuInstanceRelease(dev_.instance);
    }
}

}  // namespace gantrix
