// The GPU context of gantrix on the machine's device: the pipeline table
// with its parallel and lazy making, the buffer pool's growth rule, the
// transfers between files, the shared file and the GPU, and the
// pipeline-cache file's rules (with a fake cache provider).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buf_pool.hpp"
#include "gpu_ctx.hpp"
#include "loop.hpp"
#include "pipeline_cache.hpp"
#include "program.hpp"

namespace gantrix {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    // The old value is copied into a std::string because the pointer from getenv may no longer
    // hold once setenv or unsetenv runs. A null value removes the variable, while "" sets it to an
    // empty string; the tests rely on that difference.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // An empty old_ means the variable did not exist before, so it is removed again rather than
    // set to "". Nested objects for one name unwind correctly because scopes end in reverse order.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh folder under the build's temporary area, removed afterwards.
class TempDir {
public:
    // mkdtemp writes the final name over the X characters in place, so it needs the writable
    // buffer of a local string and not a literal.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "gantrix-gpu-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads through symlinks and gives an empty vector for a file that can't be opened, so a
// comparison with expected bytes also catches a missing file.
std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Opening truncates, so an existing file ends up with exactly size zero bytes.
void make_file(const fs::path& p, size_t size) {
    std::ofstream f(p, std::ios::binary);
    f.write(std::string(size, '\0').data(), std::streamsize(size));
}

// Checks the sizing decision alone, with no device. The size is the need raised to a power of two
// of at least 16, limited by the cap, but never below the need: 900,000 would become 1,048,576 and
// is held to the cap of 1,000,000, while a need of 2,000,000 under that same cap is granted
// exactly.
TEST(BufPool, GrowthRule) {
    constexpr WGPUFlags S = WGPUBufferUsage_Storage, D = WGPUBufferUsage_CopyDst, C = WGPUBufferUsage_CopySrc,
                        R = WGPUBufferUsage_MapRead;
    struct Case {
        const char* why;
        // Capacity in bytes and usages of the buffer already in the slot; nullopt stands for an
        // empty slot and reaches plan_growth as a null pointer.
        std::optional<std::pair<uint64_t, WGPUFlags>> have;
        uint64_t need, cap;
        WGPUFlags usage;
        // Remake flag, size and usages, in that order. Without a remake, the size and usages are
        // those of the buffer that stays.
        GrowthPlan want;
    } cases[] = {
        {"need 1 on an empty slot makes 16 bytes", {}, 1, 1 << 30, S, {true, 16, S}},
        {"need 17 rounds up to 32", {}, 17, 1 << 30, S, {true, 32, S}},
        {"need 1,000,000 rounds up to 1,048,576", {}, 1000000, 1 << 30, S, {true, 1048576, S}},
        {"the cap bounds the power of two", {}, 900000, 1000000, S, {true, 1000000, S}},
        {"the cap never goes below the need", {}, 2000000, 1000000, S, {true, 2000000, S}},
        {"a large enough slot with the usages stays", {{4096, S | D}}, 100, 1 << 30, S | D, {false, 4096, S | D}},
        {"a larger need grows by powers of two", {{4096, S | D}}, 5000, 1 << 30, S | D, {true, 8192, S | D}},
        {"an extra usage keeps the capacity and merges", {{4096, S | D}}, 100, 1 << 30, C, {true, 4096, S | D | C}},
        {"map-read takes only the requested usages", {{4096, S | D}}, 100, 1 << 30, R | D, {true, 4096, R | D}},
    };
    // The merge case turns S | D plus a request for C into S | D | C, so that users of one slot
    // with different needs do not keep remaking it. Map-read is the exception: WebGPU lets MapRead
    // combine only with CopyDst, so carrying over the old Storage usage would make the buffer
    // invalid.
    for (const auto& c : cases) {
        std::optional<PooledBuffer> have;
        // The GPU handle is left empty, as the plan depends only on size and usages.
        if (c.have) have = PooledBuffer{{}, c.have->first, c.have->second};
        const auto got = plan_growth(have ? &*have : nullptr, c.need, c.cap, c.usage);
        EXPECT_EQ(got.remake, c.want.remake) << c.why;
        EXPECT_EQ(got.size, c.want.size) << c.why;
        EXPECT_EQ(got.usage, c.want.usage) << c.why;
    }
}

// The match is exact: mixed case, a leading space, "no" and the empty string all leave the switch
// on, as does an unset variable. The value has to be read again on each call, since the cases
// change it between calls.
TEST(PerfSwitches, OnlyFiveSpellingsSwitchOff) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{nullptr, true}, {"0", false},  {"off", false}, {"OFF", false}, {"false", false}, {"FALSE", false},
                 {"Off", true},  {"no", true},  {" 0", true},   {"", true},     {"1", true}};
    for (const auto& c : cases) {
        ScopedEnv env("QY_PERF_HOST_V2", c.value);
        EXPECT_EQ(perf_switch_on("QY_PERF_HOST_V2"), c.on) << (c.value ? c.value : "unset");
    }
}

TEST(PipelineCache, FileNameAndHashes) {
    const std::string_view a[] = {"main", "util", "corr", "stars"};
    // Differs from a by one trailing space in the last source, which must be enough to change the
    // hash.
    const std::string_view b[] = {"main", "util", "corr", "stars "};
    const uint64_t h = shader_source_hash(a, "0.0.0");
    EXPECT_EQ(fnv1a(""), kFnvOffset);
    EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);  // the published FNV-1a test vector
    // The second argument of fnv1a is the running state, so the sources are hashed in order with
    // the version last. The result equals one hash over "mainutilcorrstars0.0.0", and reordering
    // the sources gives another cache file name.
    EXPECT_EQ(h, fnv1a("0.0.0", fnv1a("stars", fnv1a("corr", fnv1a("util", fnv1a("main"))))));
    EXPECT_NE(h, shader_source_hash(a, "0.0.1"));
    EXPECT_NE(h, shader_source_hash(b, "0.0.0"));
    // The name must be the same for the same inputs, or a later run would not find the file an
    // earlier one saved. The adapter name goes in as a hash, which keeps spaces and slashes out of
    // the file name.
    const std::string name = cache_file_name(0x10de, 0x2684, "Metal", "Card", h);
    EXPECT_EQ(name, cache_file_name(0x10de, 0x2684, "Metal", "Card", h));
    EXPECT_EQ(name, fmt::format("10de_2684_Metal_{:016x}_{:016x}.bin", fnv1a("Card"), h));
    // The ids are padded to four hex digits but not cut: 0x5 becomes 0005 and 0x12345 keeps its
    // five digits.
    EXPECT_EQ(cache_file_name(0x5, 0x12345, "Gl", "x", 1).substr(0, 14), "0005_12345_Gl_");
    // The process id in the temporary name keeps two processes that save at the same time from
    // using one temporary file.
    EXPECT_EQ(cache_temp_name("0005_0001_Gl_a_b.bin", 4242), "0005_0001_Gl_a_b.tmp.4242");
}

TEST(PipelineCache, FolderIsPerUserUnlessTheParentNamesOne) {
    {
        ScopedEnv root("QY_SUPPORT_ROOT", "/srv/app");
        EXPECT_EQ(cache_folder_from_env(), fs::path("/srv/app/gpu-cache"));
    }
    // An empty root counts as no root. It stays set to the end of the test, so both per-user cases
    // below run without a parent's folder, whatever the outer environment holds.
    ScopedEnv root("QY_SUPPORT_ROOT", "");
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/home/u/.xdg");
        EXPECT_EQ(cache_folder_from_env(), fs::path("/home/u/.xdg/loomstead/qy-gpu-cache"));
    }
    // With XDG_CACHE_HOME removed, the folder falls back to .cache under HOME.
    ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(cache_folder_from_env(), fs::path("/home/u/.cache/loomstead/qy-gpu-cache"));
}

TEST(PipelineCache, SavesOnceThroughAnExclusiveTemporaryFile) {
    TempDir dir;
    // None of these levels exists yet, so the first successful save also has to create the parent
    // folders.
    const fs::path folder = dir.path() / "cache/loomstead/qy-gpu-cache";
    const std::vector<uint8_t> blob = {1, 2, 3}, other = {4, 5};
    // The second argument asks for the per-user folder checks, and the last one is the data the
    // file is known to hold, empty when there is none. The result is true only when a file was
    // written.
    EXPECT_FALSE(save_cache_file(folder, true, "f.bin", {}, {})) << "empty data is not stored";
    EXPECT_TRUE(save_cache_file(folder, true, "f.bin", blob, {}));
    EXPECT_EQ(read_cache_file(folder / "f.bin"), blob);
    // The mask drops bits such as setgid that a parent folder may pass on; what remains must be
    // 0700.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(save_cache_file(folder, true, "f.bin", blob, blob)) << "unchanged data is not rewritten";
    EXPECT_TRUE(save_cache_file(folder, true, "f.bin", other, blob));
    EXPECT_EQ(read_cache_file(folder / "f.bin"), other);
    // A leftover temporary file would show up here as a second name.
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().filename(), "f.bin");

    // A symlink planted at the temporary name is neither followed nor replaced.
    const fs::path victim = dir.path() / "victim";
    make_file(victim, 4);
    // The name uses this process's own id because save_cache_file will pick exactly that temporary
    // name. Creating it must fail, which leaves the four bytes of victim untouched and no g.bin
    // behind.
    fs::create_symlink(victim, folder / cache_temp_name("g.bin", long(::getpid())));
    EXPECT_FALSE(save_cache_file(folder, true, "g.bin", blob, {}));
    EXPECT_EQ(fs::file_size(victim), 4u);
    EXPECT_FALSE(fs::exists(folder / "g.bin"));

    // A symlink at the cache name is not read through.
    fs::create_symlink(victim, folder / "h.bin");
    // The link's target holds four bytes, so an empty result proves the link was not followed.
    EXPECT_TRUE(read_cache_file(folder / "h.bin").empty());

    // A per-user folder that others can enter is refused.
    const fs::path open_folder = dir.path() / "open";
    fs::create_directories(open_folder);
    // Set explicitly because the mode given at creation is narrowed by the umask. The two saves
    // below use the same folder and differ only in the per-user flag.
    fs::permissions(open_folder, fs::perms::all);
    EXPECT_FALSE(save_cache_file(open_folder, true, "f.bin", blob, {}));
    EXPECT_TRUE(save_cache_file(open_folder, false, "f.bin", blob, {})) << "a folder the parent chose is used";
}

// A cache provider that records what it was offered and hands out a set blob.
class FakeCache : public PipelineCacheProvider {
public:
    // out is what data() will return, which decides whether the context finds something new to
    // save.
    explicit FakeCache(std::vector<uint8_t> out) : out_(std::move(out)) {}
    // An empty blob still fills the optional, so a test can tell "offered nothing" from "never
    // called".
    void seed(std::span<const uint8_t> blob) override { seeded.emplace(blob.begin(), blob.end()); }
    std::vector<uint8_t> data() override { return out_; }
    std::optional<std::vector<uint8_t>> seeded;

private:
    std::vector<uint8_t> out_;
};

// Drops the adapter details that init also returns and turns a failed init into null, so callers
// must check the pointer before use.
std::unique_ptr<GpuCtx> make_ctx(PipelineCacheProvider* cache = nullptr) {
    auto ready = GpuCtx::init("auto", cache);
    if (!ready) return nullptr;
    return std::move(ready->ctx);
}

// Keeps table order, which matters because the set-up test compares whole lists. A plain function
// pointer is enough as the filters capture nothing.
std::vector<std::string> labels_where(bool (*keep)(const PipelineSpec&)) {
    std::vector<std::string> out;
    for (const auto& s : pipeline_table())
        if (keep(s)) out.emplace_back(s.label);
    return out;
}

TEST(GpuSetUp, SequentialWithoutHostSwitchParallelAndLazyWithIt) {
    std::vector<std::string> util_first = labels_where([](const PipelineSpec& s) { return s.when == MadeWhen::Util; });
    std::vector<std::string> all = util_first, set_up = util_first;
    // The expected order is the Util pipelines first and then the rest in table order. all takes
    // the whole table, while set_up takes only the entries marked SetUp and so leaves out the lazy
    // ones.
    for (auto l : labels_where([](const PipelineSpec& s) { return s.when != MadeWhen::Util; })) all.push_back(l);
    for (auto l : labels_where([](const PipelineSpec& s) { return s.when == MadeWhen::SetUp; })) set_up.push_back(l);
    {
        ScopedEnv off("QY_PERF_HOST_V2", "FALSE");
        auto ctx = make_ctx();
        ASSERT_TRUE(ctx);
        // A vector comparison, so the order of making is checked as well as the set.
        EXPECT_EQ(ctx->made_at_setup(), all);
        EXPECT_TRUE(ctx->pipeline_made("median3"));
    }
    {
        ScopedEnv env("QY_PERF_HOST_V2", nullptr);
        auto ctx = make_ctx();
        ASSERT_TRUE(ctx);
        // The reported order must stay that of the table even when pipelines are made in parallel.
        EXPECT_EQ(ctx->made_at_setup(), set_up);
        EXPECT_FALSE(ctx->pipeline_made("median3"));
        // The first request for a lazy pipeline makes it, which is why pipeline_made changes from
        // false to true around this call.
        EXPECT_TRUE(ctx->pipeline("median3"));
        EXPECT_TRUE(ctx->pipeline_made("median3"));
        // An unknown label gives null and must not be taken for a lazy entry still to be made.
        EXPECT_EQ(ctx->pipeline("no_such_entry"), nullptr);
    }
}

// A main shader that does not compile: every request that needs one of its
// pipelines is answered with the pipeline and the compiler's message, the
// hello line and the adapter list name them, and the other shaders' requests
// still run.
TEST(GpuSetUp, AShaderThatDoesNotCompileMakesItsRequestsUnavailable) {
    ShaderSources broken = ShaderSources::builtin();
    broken.main = "fn pass_h( { this is not WGSL";
    // A shader that does not compile is not a failed set-up: init still returns a context, and the
    // failure is kept per pipeline for the requests that need it.
    auto ready = GpuCtx::init("auto", nullptr, broken);
    ASSERT_TRUE(ready) << ready.error();
    GpuCtx& ctx = *ready->ctx;
    const auto why = ctx.unavailable_for("gaussian");
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("gaussian: pipeline pass_h unavailable: shader gantrix_shader does not compile: "))
        << *why;
    EXPECT_NE(why->find("error"), std::string::npos) << *why;  // the compiler's own message follows
    // These two requests use pipelines of other shaders, and set_shm uses none, so the broken main
    // shader must not affect them.
    EXPECT_FALSE(ctx.unavailable_for("corr_sparse"));
    EXPECT_FALSE(ctx.unavailable_for("render_stars_tiled"));
    EXPECT_FALSE(ctx.unavailable_for("set_shm"));

    std::vector<std::string> unavailable;
    for (const auto& [op, text] : ctx.unavailable_requests()) unavailable.push_back(op);
    std::vector<std::string> main_shader_requests;
    // Follows the order of gpu_requests, as the comparison below expects unavailable_requests to
    // list the operations in that same order.
    for (const std::string_view op : gpu_requests())
        if (op != "corr_sparse" && op != "render_stars_tiled") main_shader_requests.emplace_back(op);
    EXPECT_EQ(unavailable, main_shader_requests);

    // Through the request loop: one error line, nothing run.
    LoopState state;
    state.gpu = &ctx;
    bool quit = false;
    // No shared file is mapped in this context, yet the reply must name the pipeline and not the
    // shared file. That holds only if availability is checked before the inputs are opened.
    const auto reply = serve_line(state, R"({"op":"median","in":"__shm__","out":"__shm__","h":4,"w":4})", quit);
    ASSERT_TRUE(reply);
    const Json j = Json::parse(*reply);
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("median: pipeline median3 unavailable: shader "
                                                          "gantrix_shader does not compile: "))
        << *reply;

    const Json hello = gpu_hello_line(ctx, ready->adapter);
    ASSERT_TRUE(hello.contains("unavailable")) << hello.dump();
    EXPECT_EQ(hello["unavailable"].size(), main_shader_requests.size());
    EXPECT_EQ(hello["unavailable"]["gaussian"], *why);
    // Takes shader sources instead of a context, so the listing has to find the unavailable
    // requests by itself.
    const Json list = adapter_list_with_unavailable(broken);
    ASSERT_FALSE(list["adapters"].empty()) << list.dump();
    EXPECT_EQ(list["adapters"][0]["unavailable"].size(), main_shader_requests.size()) << list.dump();

    // The program's own shaders: nothing is unavailable, and the lines say nothing of it.
    auto good = GpuCtx::init("auto");
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->ctx->unavailable_requests().empty());
    // The key is left out altogether rather than sent as an empty object.
    EXPECT_FALSE(gpu_hello_line(*good->ctx, good->adapter).contains("unavailable"));
    EXPECT_FALSE(adapter_list_with_unavailable(ShaderSources::builtin())["adapters"][0].contains("unavailable"));
}

// Every GPU request names the pipelines its method dispatches, and only
// pipelines of the table.
TEST(GpuSetUp, EveryGpuRequestNamesItsPipelines) {
    std::vector<std::string_view> labels;
    for (const auto& s : pipeline_table()) labels.push_back(s.label);
    for (const std::string_view op : gpu_requests()) {
        // An empty list would leave nothing to check for the request, so a broken shader would go
        // unreported until dispatch.
        EXPECT_FALSE(pipelines_of(op).empty()) << op;
        for (const std::string_view l : pipelines_of(op))
            EXPECT_NE(std::find(labels.begin(), labels.end(), l), labels.end()) << op << " " << l;
    }
    EXPECT_TRUE(pipelines_of("set_shm").empty());
}

TEST(GpuSetUp, PipelineCacheFileWithAFakeProvider) {
    TempDir dir;
    // The root must be removed, since it would win over XDG_CACHE_HOME and the cache would land
    // outside the temporary folder.
    ScopedEnv root("QY_SUPPORT_ROOT", nullptr);
    ScopedEnv xdg("XDG_CACHE_HOME", dir.path().c_str());
    const fs::path folder = dir.path() / "loomstead/qy-gpu-cache";
    FakeCache first({9, 8, 7});
    // The context is destroyed at the end of this statement, so the file must be on disk by then.
    ASSERT_TRUE(make_ctx(&first));
    ASSERT_TRUE(first.seeded);
    EXPECT_TRUE(first.seeded->empty()) << "no file yet";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    // Exactly one entry also shows that no temporary file was left beside the cache.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].string().ends_with(".bin"));
    EXPECT_EQ(file_bytes(files[0]), (std::vector<uint8_t>{9, 8, 7}));

    FakeCache same({9, 8, 7});
    auto ctx = make_ctx(&same);
    ASSERT_TRUE(ctx);
    // The second context must offer the provider the bytes the first one saved. The provider then
    // returns the same bytes, so there is nothing to write.
    EXPECT_EQ(same.seeded, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_FALSE(ctx->cache_saved()) << "unchanged data writes nothing";

    FakeCache changed({1});
    ctx = make_ctx(&changed);
    EXPECT_TRUE(ctx->cache_saved());
    // Written under the same name, because neither the adapter nor the shaders changed between the
    // runs.
    EXPECT_EQ(file_bytes(files[0]), std::vector<uint8_t>{1});
}

// One context for the transfer tests, with a mapped shared file.
class GpuTransfers : public ::testing::Test {
protected:
    // One context serves the whole suite, so the pool and its slots carry over from test to test;
    // the tests use slot names of their own where sizes or counts matter.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        shm_path_ = dir_->path() / "shm.bin";
        make_file(shm_path_, 1 << 16);
        ctx_ = make_ctx().release();
    }
    static void TearDownTestSuite() {
        // The context goes first because it holds the mapping of a file inside the folder.
        delete ctx_;
        delete dir_;
    }
    // Maps the shared file afresh for each test, since one test drops the mapping, and clears it
    // so no bytes of an earlier test can satisfy a check. A context that could not be made shows
    // up here as null.
    void SetUp() override {
        ASSERT_TRUE(ctx_);
        auto m = hh_tiled::MappedShm::open(shm_path_.string());
        ASSERT_TRUE(m);
        ctx_->shm = std::move(*m);
        std::memset(ctx_->shm->base(), 0, size_t(ctx_->shm->length()));
    }

    // The first n floats of a storage buffer, through the "read" slot.
    std::vector<float> read_floats(WGPUBuffer b, size_t n) {
        // MapRead may be paired only with CopyDst, so a storage buffer can't be mapped directly
        // and its contents go through this staging buffer.
        ensure_buf(ctx_->dev(), ctx_->pool.read, 4 * n, ctx_->budgets().max_buf_bytes,
                   WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, "read");
        auto enc = gpu::begin(ctx_->dev());
        gpu::copy(enc.get(), b, ctx_->pool.read->buf.get(), 4 * n);
        // The copy must be submitted before the buffer is mapped, or the read would see the old
        // contents.
        gpu::submit(ctx_->dev(), std::move(enc));
        std::vector<float> out(n);
        auto r = read_back(*ctx_, ctx_->pool.read->buf.get(), 4 * n, [&](const uint8_t* v) {
            // Copied out within the callback because the pointer belongs to the mapping, which
            // does not last beyond the read-back.
            std::memcpy(out.data(), v, 4 * n);
            return std::expected<void, std::string>();
        });
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(r) << r.error();
        return out;
    }

    // Storage for the shaders, CopyDst for uploads and CopySrc so that read_floats can copy the
    // buffer out.
    static constexpr WGPUFlags kPlane = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
    static inline TempDir* dir_ = nullptr;
    static inline fs::path shm_path_;
    static inline GpuCtx* ctx_ = nullptr;
};

TEST_F(GpuTransfers, RepeatedRequestsOfOneSizeMakeNoNewBuffer) {
    auto& d = ctx_->dev();
    const uint64_t cap = ctx_->budgets().max_buf_bytes;
    // 1000 bytes are rounded up to 1024, which is why the later request for 1024 still fits and
    // 1025 is the first to need a new buffer, of 2048.
    ensure_slot_buf(d, ctx_->pool, "t_pool", 1000, cap, kPlane);
    const uint64_t made = d.buffers_made;
    for (int i = 0; i < 5; ++i) ensure_slot_buf(d, ctx_->pool, "t_pool", 1000, cap, kPlane);
    ensure_slot_buf(d, ctx_->pool, "t_pool", 1024, cap, kPlane);
    EXPECT_EQ(d.buffers_made, made);
    ensure_slot_buf(d, ctx_->pool, "t_pool", 1025, cap, kPlane);
    EXPECT_EQ(d.buffers_made, made + 1);
    EXPECT_EQ(ctx_->pool.slots.find("t_pool")->second.size, 2048u);
}

TEST_F(GpuTransfers, ByteMaskArrivesAsZerosAndOnes) {
    // Values such as 255, 7 and 128 check that any nonzero byte becomes 1.0 and is neither scaled
    // nor passed on as it is.
    const uint8_t mask[9] = {0, 1, 255, 7, 0, 0, 128, 0, 1};
    const std::vector<float> want = {0, 1, 1, 1, 0, 0, 1, 0, 1};
    std::memcpy(ctx_->shm->base() + 5, mask, 9);  // an odd offset
    const fs::path file = dir_->path() / "mask.u8";
    {
        std::ofstream f(file, std::ios::binary);
        // Two leading bytes make the mask start at offset 2, which is no multiple of four either.
        f.write("xx", 2);
        f.write(reinterpret_cast<const char*>(mask), 9);
    }
    // Room for nine floats. The handle is fetched once and stays good over the loop because the
    // uploads need no more than these 36 bytes, so the slot is not remade.
    WGPUBuffer dst = ensure_slot_buf(ctx_->dev(), ctx_->pool, "t_mask", 36, ctx_->budgets().max_buf_bytes, kPlane);
    struct Case {
        const char* why;
        const char* name;
        uint64_t offset;
        const char* gpu_v2;
    } cases[] = {
        {"from the mapping", "__shm__", 5, nullptr},
        {"through a host copy", "__shm__", 5, "0"},
        {"from a file", nullptr, 2, nullptr},
    };
    for (const auto& c : cases) {
        ScopedEnv v2("QY_PERF_GPU_V2", c.gpu_v2);
        const std::string name = c.name ? c.name : file.string();
        auto in = open_in(*ctx_, name);
        ASSERT_TRUE(in) << in.error();
        ASSERT_TRUE(upload_u8_mask_as_f32(*ctx_, std::string_view("t_mask"), nullptr, *in, name, c.offset, 3, 3))
            << c.why;
        EXPECT_EQ(read_floats(dst, 9), want) << c.why;
        // Nine mask bytes are padded to 12, a multiple of four as buffer copies require, and the
        // pool's smallest size then makes it 16.
        EXPECT_EQ(ctx_->pool.slots.find("mask_pack_u8")->second.size, 16u) << "12 bytes, raised to 16";
    }
    auto in = open_in(*ctx_, "__shm__");
    // The upload does not create a missing destination slot; the caller must have made it.
    EXPECT_EQ(upload_u8_mask_as_f32(*ctx_, std::string_view("no_slot"), nullptr, *in, "__shm__", 5, 3, 3).error(),
              "upload_u8_mask_as_f32: missing dst buffer");
}

TEST_F(GpuTransfers, ReadBackLandsAtTheOutputOffsetOneAfterTheOther) {
    std::vector<float> plane(200);
    // The values are distinct, exact in a float and never zero, so swapped halves or unwritten
    // bytes can't pass the comparison.
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(i) * 0.5f + 1.0f;
    auto& d = ctx_->dev();
    WGPUBuffer src = ensure_slot_buf(d, ctx_->pool, "t_src", 800, ctx_->budgets().max_buf_bytes, kPlane);
    ensure_buf(d, ctx_->pool.read, 800, ctx_->budgets().max_buf_bytes,
               WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, "read");
    gpu::write(d, src, 0, plane.data(), 800);
    // Puts 400 bytes of src at the start of the staging buffer. It must run before each read-back
    // and only while that buffer is unmapped, since WebGPU rejects a submit that uses a mapped
    // buffer.
    auto stage = [&](uint64_t from) {
        auto enc = gpu::begin(d);
        wgpuCommandEncoderCopyBufferToBuffer(enc.get(), src, from, ctx_->pool.read->buf.get(), 0, 400);
        gpu::submit(d, std::move(enc));
    };
    const fs::path file = dir_->path() / "out.bin";
    make_file(file, 2000);  // an existing file is replaced once the output is put in place
    for (const std::string& name : {std::string("__shm__"), file.string()}) {
        auto out = open_out(*ctx_, name, 64);
        ASSERT_TRUE(out) << out.error();
        // Each read-back writes at the cursor and moves it on: 64 + 400 + 400 = 864. Offsets
        // within the output are therefore not passed again.
        for (uint64_t half : {0u, 400u}) {
            stage(half);
            auto r = readback_opt(*ctx_, ctx_->pool.read->buf.get(), 400, *out, name);
            ASSERT_TRUE(r) << r.error();
        }
        EXPECT_EQ(out->cursor, 864u);
        if (name != "__shm__") {
            EXPECT_EQ(file_bytes(file).size(), 2000u) << "the file is as it was until the output is put in place";
            // File outputs wait in pending_outputs until this call puts them in place, whereas
            // shared-file outputs are written straight into the mapping.
            ASSERT_TRUE(finish_outputs(ctx_->pending_outputs, true));
        }
        std::vector<uint8_t> got = name == "__shm__"
                                       ? std::vector<uint8_t>(ctx_->shm->base(), ctx_->shm->base() + 1000)
                                       : file_bytes(file);
        ASSERT_GE(got.size(), 864u) << name;
        if (name != "__shm__") EXPECT_EQ(got.size(), 864u) << "the file was truncated";
        // Nothing is written below the output offset: the mapping was cleared in SetUp, and the
        // skipped start of a new file reads as zeros.
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 64), std::vector<uint8_t>(64, 0)) << name;
        EXPECT_EQ(std::memcmp(got.data() + 64, plane.data(), 800), 0) << name;
    }
    // A failed write leaves the staging buffer unmapped for the next read-back.
    OutTarget closed{Fd(::open("/dev/null", O_RDONLY)), 0};
    // The target's descriptor is read-only, so the write fails after the staging buffer was
    // mapped. The second stage and read-back below work only if the error path unmapped it.
    stage(0);
    EXPECT_TRUE(readback_opt(*ctx_, ctx_->pool.read->buf.get(), 400, closed, "ro").error().starts_with("write ro: "));
    auto out = open_out(*ctx_, "__shm__", 0);
    stage(0);
    EXPECT_TRUE(readback_opt(*ctx_, ctx_->pool.read->buf.get(), 400, *out, "__shm__"));
    EXPECT_EQ(std::memcmp(ctx_->shm->base(), plane.data(), 400), 0);
}

TEST_F(GpuTransfers, InputsAndOutputsAndTheirFailures) {
    // Affects only this test, as SetUp maps the file again before the next one.
    ctx_->shm.reset();
    EXPECT_EQ(open_in(*ctx_, "__shm__").error(), "shm not initialized");
    EXPECT_EQ(open_out(*ctx_, "__shm__", 0).error(), "shm not initialized");
    EXPECT_TRUE(open_in(*ctx_, "/no/such/file").error().starts_with("open /no/such/file: "));
    const fs::path file = dir_->path() / "short.bin";
    make_file(file, 10);
    auto in = open_in(*ctx_, file.string());
    ASSERT_TRUE(in);
    std::vector<uint8_t> buf(16);
    // Ten bytes can't fill a buffer of 16; a short read is an error and not a partial result.
    EXPECT_EQ(read_at(*ctx_, *in, "short", 0, buf).error(), "read short: failed to fill whole buffer");
    std::vector<float> ones(64, 1.0f);
    // Rewrites the same file in place, so the descriptor already open in in sees the new 256
    // bytes. The temporary stream closes at the end of the statement, which flushes the data
    // before the upload reads it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ones.data()), 256);
    auto& d = ctx_->dev();
    WGPUBuffer src = ensure_slot_buf(d, ctx_->pool, "t_src2", 256, ctx_->budgets().max_buf_bytes, kPlane);
    WGPUBuffer dst = ensure_slot_buf(d, ctx_->pool, "t_dst2", 256, ctx_->budgets().max_buf_bytes, kPlane);
    ASSERT_TRUE(upload_from_in(*ctx_, src, 0, *in, "f", 0, 256));
    // encode_2d with the row pass of one unit tap: a plane copy.
    Params p{};
    p.h = 8;
    p.w = 8;
    p.k_len = 1;
    auto enc = gpu::begin(d);
    // src is passed twice, as the input plane and as the taps; it holds only 1.0, so its first
    // float is the unit tap.
    ctx_->encode_2d(enc.get(), ctx_->pipeline("pass_h"), p, src, dst, src, 8, 8);
    gpu::submit(d, std::move(enc));
    // dst was never written by the host, so the 64 ones, 8 by 8, must come from the pass.
    EXPECT_EQ(read_floats(dst, 64), ones);
}

}  // namespace
}  // namespace gantrix
