#pragma once
// The GPU context of gantrix: the chosen adapter's device and queue, the
// shader modules, bind-group layouts and the pipeline table, the buffer pool,
// the shared-file slot while a GPU is in use, and the size budgets reported
// in the hello line. Built once at start-up by `GpuCtx::init`; used only on
// the request loop's thread, one operation at a time.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adapters.hpp"
#include "buf_pool.hpp"
#include "filters.hpp"
#include "gpu.hpp"
#include "hh_tiled/shm.hpp"
#include "pipeline_cache.hpp"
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

// The uniform record of the main and util shaders (48 bytes).
struct Params {
    uint32_t h = 0, w = 0;
    int32_t k_start = 0;
    uint32_t k_len = 0, mode = 0, op = 0, y_start = 0, buf_y0 = 0, out_h = 0, full_h = 0, extra0 = 0, extra1 = 0;
};
static_assert(sizeof(Params) == 48);

// The shader modules, and the layouts their pipelines use.
enum class ShaderId { Main, Util, CorrSparse, RenderStars };
enum class LayoutId { Main, CorrSparse, RenderStars };
// When a pipeline is made: with the util pipelines before the others, with
// the set-up pipelines (in parallel when QY_PERF_HOST_V2 is on), or at its
// first use (at set-up as well when QY_PERF_HOST_V2 is off).
enum class MadeWhen { Util, SetUp, Lazy };

struct PipelineSpec {
    std::string_view label;  // the name it is reached by
    std::string_view entry;
    ShaderId shader;
    LayoutId layout;
    MadeWhen when;
};
// The pipeline table, in the order of making on the sequential path.
std::span<const PipelineSpec> pipeline_table();

// The requests that run on the GPU in GPU mode (the nineteen filters, the
// sparse correlation and the star rendering), and the pipelines each needs.
std::span<const std::string_view> gpu_requests();
std::span<const std::string_view> pipelines_of(std::string_view op);

// The WGSL texts a context compiles: the program's own, or others in their
// place (the tests hand it a shader that does not compile).
struct ShaderSources {
    std::string_view main, util, corr_sparse, render_stars;
    static ShaderSources builtin();
};

// What set-up makes: everything, or only the shader modules (enough to tell
// which requests cannot run, for the adapter list).
enum class SetUp { Full, ModulesOnly };

// The image, size and mask flag that the last successful "bg_stage1" (and
// "bg_stage2") left in the pool's bg_ slots; the later stages refuse an image
// that does not match.
struct BgStages {
    bool stage1 = false, stage2 = false;
    uint64_t h = 0, w = 0;
    bool has_mask = false;
};

class GpuCtx : public FilterMethods {
public:
    struct Ready;
    // Chooses the adapter named by the device text, requests its device and
    // makes the modules, layouts and pipelines. With a cache provider the
    // pipeline-cache file is read before and stored after the pipelines.
    // Errors: "cpu_selected", "no GPU adapter found", "GPU index {} not
    // found", "GPU matching '{}' not found", "request_device failed: {}".
    // A shader module that does not compile, or a pipeline that cannot be
    // made, is no set-up failure: the requests that need it are answered
    // with why (unavailable_for).
    static std::expected<Ready, std::string> init(std::string_view device_text,
                                                  PipelineCacheProvider* cache = nullptr,
                                                  const ShaderSources& sources = ShaderSources::builtin(),
                                                  SetUp what = SetUp::Full);

    GpuCtx(const GpuCtx&) = delete;
    GpuCtx& operator=(const GpuCtx&) = delete;
    ~GpuCtx() override;

    const Budgets& budgets() const { return budgets_; }
    uint64_t cpu_threads() const { return cpu_threads_; }
    WGPUDevice device() const { return dev_.device; }
    WGPUQueue queue() const { return dev_.queue; }
    gpu::Device& dev() { return dev_; }

    // A pipeline by its label; a lazy one is made at its first use. Null for
    // a label the table does not hold.
    WGPUComputePipeline pipeline(std::string_view label);
    // Whether the pipeline has been made (lazy cells start empty).
    bool pipeline_made(std::string_view label) const;
    // Why the pipeline cannot be made (its shader's compiler message, or the
    // library's), or nothing when it can; a lazy one is made here.
    std::optional<std::string> pipeline_error(std::string_view label);
    // "{op}: pipeline {label} unavailable: {why}" for the first pipeline the
    // GPU request `op` needs that cannot be made; nothing for a request that
    // can run or that needs no pipeline.
    std::optional<std::string> unavailable_for(std::string_view op);
    // Every GPU request that cannot run, with its unavailable_for text, in the
    // order of gpu_requests().
    std::vector<std::pair<std::string, std::string>> unavailable_requests();
    // Labels in the order their pipelines were made during set-up.
    const std::vector<std::string>& made_at_setup() const { return made_at_setup_; }
    // True when set-up stored the pipeline-cache file.
    bool cache_saved() const { return cache_saved_; }

    WGPUBindGroupLayout main_bgl() const { return main_bgl_.get(); }
    WGPUBindGroupLayout corr_bgl() const { return corr_bgl_.get(); }
    WGPUBindGroupLayout stars_bgl() const { return stars_bgl_.get(); }

    // A bind group of the main layout: the four buffers whole at 0 to 3.
    gpu::BindGroup mk_bg(WGPUBuffer params, WGPUBuffer src, WGPUBuffer dst, WGPUBuffer weights);
    // Records one dispatch of a main- or util-shader pipeline over a w × h
    // area in 16 × 16 groups, with a fresh uniform holding `p`.
    void encode_2d(WGPUCommandEncoder enc, WGPUComputePipeline pipeline, const Params& p, WGPUBuffer src,
                   WGPUBuffer dst, WGPUBuffer weights, uint32_t w, uint32_t h);

    // The filters (filters.hpp). Images above the single-buffer limit,
    // max(max_buf_bytes − 1 MiB, 0), are refused with "image exceeds single
    // buffer limit for {op}"; an empty image with "empty image".
    Status run_separable(const SeparableArgs& a) override;
    Status run_median_or_pct(const RankArgs& a) override;
    Status run_full_edt(const MaskArgs& a) override;
    Status run_full_binary_dilation(const MaskArgs& a) override;
    Status run_block_stats32(const BlockArgs& a) override;
    Status run_block_median4(const BlockArgs& a) override;
    Status run_bg_stage1(const BgStage1Args& a) override;
    Status run_bg_stage2(const BgStage2Args& a) override;
    Status run_bg_stage3(const BgStage3Args& a) override;
    Status run_detect_lines(const DetectLinesArgs& a) override;
    Status run_stripe_line_1d(const StripeLineArgs& a) override;
    Status run_stripe_cross_bilat(const StripeCrossArgs& a) override;
    Status run_inpaint_sky_smooth(const InpaintArgs& a) override;
    Status finish_outputs(bool ok) override { return gantrix::finish_outputs(pending_outputs, ok); }

    // Records a reflecting Gaussian blur of the h × w plane in `src` into
    // `dst` (rows into `tmp` first) into `enc`; submits nothing. The three
    // buffers are distinct and hold h·w floats.
    void encode_gaussian_vram(WGPUCommandEncoder enc, WGPUBuffer src, WGPUBuffer dst, WGPUBuffer tmp, uint32_t h,
                              double sigma, uint32_t w);
    // max(max_buf_bytes − 1 MiB, 0).
    uint64_t single_buffer_limit() const;

    BufPool pool;
    BgStages bg;
    // The mapped shared file; empty until set_shm.
    std::optional<hh_tiled::MappedShm> shm;
    // The file outputs of the running filter (open_out).
    std::vector<PendingOutput> pending_outputs;

private:
    GpuCtx() = default;
    void make_modules(const ShaderSources& sources);
    void make_pipelines(bool host_v2);
    // Makes the pipeline of table row i once; later calls return it. With
    // `capture` (on the request loop's thread only) the library's error while
    // making it is kept as the cell's error.
    WGPUComputePipeline made(std::size_t i, bool capture = true);
    WGPUShaderModule module_of(ShaderId s) const;
    WGPUPipelineLayout layout_of(LayoutId l) const;

    struct Cell {
        std::once_flag once;
        gpu::ComputePipeline pipeline;
        std::string error;  // why it could not be made; empty when it was
    };

    gpu::Device dev_;
    WGPUAdapter adapter_ = nullptr;
    gpu::ShaderModule main_module_, util_module_, corr_module_, stars_module_;
    std::string module_errors_[4];  // by ShaderId: "shader {label} does not compile: {message}", or empty
    gpu::BindGroupLayout main_bgl_, corr_bgl_, stars_bgl_;
    gpu::PipelineLayout main_layout_, corr_layout_, stars_layout_;
    std::unique_ptr<Cell[]> cells_;  // one per pipeline_table() row
    std::vector<std::string> made_at_setup_;
    bool parallel_ok_ = false;
    bool cache_saved_ = false;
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
