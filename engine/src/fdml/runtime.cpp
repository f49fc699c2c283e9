/*
 * Runs tile networks through the C interface of ONNX Runtime and settles which provider and which
 * model file to use. A device name is turned into a provider, which decides the precision and so
 * the file; build_session_from then makes a session with fixed input dimensions, and
 * run_tiles_into feeds it and checks the output before handing it on. Sessions share one
 * process-wide environment and keep a reference to it. Most failed runtime calls become text
 * through take_error and travel back in std::expected, while optional steps such as the CoreML
 * provider or its cache folder are dropped quietly.
 */
#include "fdml/runtime.hpp"
#include "fdml/parallel.hpp"

#include <onnxruntime_c_api.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fdml/manifest.hpp"
#include "text.hpp"

// g++ says __SANITIZE_ADDRESS__, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLAN_ASAN 1
#endif
#endif
#if defined(QUILLAN_ASAN)
// The runtime library keeps a few small allocations of its own until the
// process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif

namespace quillan::fdml::runtime {

namespace {

// The function table is fetched once. It is null when the loaded library does not offer the API
// version this code was built with.
const OrtApi* ort_api() {
    static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return api;
}

// Dereferences without a test, so code must first have passed a null check of ort_api(), as
// inference_environment and runtime_has_provider make.
const OrtApi& api() { return *ort_api(); }

// The runtime's message of a failed call; the status is released.
std::string take_error(OrtStatus* status) {
    // The text belongs to the status, so it is copied before the status is released.
    std::string message = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return message;
}

// Either env is set, or it is null and error says why.
struct Environment {
    OrtEnv* env = nullptr;
    std::string error;
};

// The one runtime environment of the process: created on first use, never
// released (sessions and the runtime's own statics may outlive any owner).
const std::shared_ptr<Environment>& inference_environment() {
    // The static is initialised once even when several threads arrive together. A failure is kept
    // as well, so later calls return the same error without a new attempt.
    static const std::shared_ptr<Environment> environment = [] {
        auto e = std::make_shared<Environment>();
        if (ort_api() == nullptr) {
            e->error = fmt::format("ONNX Runtime init: the runtime library does not offer API version {}",
                                   ORT_API_VERSION);
            return e;
        }
        // The runtime's usage telemetry stays off: on this platform it keeps session files
        // ("mat-debug-<pid>.log", ".ses") in TMPDIR from the environment's creation on, which no run
        // may leave behind; only its own switch, read when the environment is made, keeps them away.
        ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
        OrtEnv* env = nullptr;
        if (OrtStatus* s = api().CreateEnv(ORT_LOGGING_LEVEL_ERROR, "quillan-fdml", &env)) {
            e->error = "ONNX Runtime init: " + take_error(s);
            return e;
        }
        if (OrtStatus* s = api().DisableTelemetryEvents(env)) {
            // The environment is released here and env stays null in the result, so callers see a
            // plain failure.
            api().ReleaseEnv(env);
            e->error = "ONNX Runtime init: " + take_error(s);
            return e;
        }
        e->env = env;
        return e;
    }();
    return environment;
}

// Length of the Unicode white-space character that starts (or, with back set,
// ends) s, or 0.
std::size_t white_space_at(std::string_view s, bool back) {
    // The return value is a length in bytes, since these characters differ in UTF-8: a space takes
    // 1, U+00A0 takes 2 and U+3000 takes 3. Removing that many bytes keeps the text on character
    // borders.
    static constexpr std::string_view spaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
        "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
        "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (const std::string_view sp : spaces)
        if (back ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
    return 0;
}

// The result is a view into the argument and lives no longer than the argument's text. A text of
// nothing but white space ends as an empty view.
std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
    while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
    return s;
}

// An environment value as text: unset or not UTF-8 counts as empty; trimmed.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !quillan::text::valid_utf8(v)) return {};
    return std::string(trim_unicode(v));
}

// Size in bytes and modification time in whole seconds. Both are 0 when the file cannot be
// examined.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
};

FileStamp file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    FileStamp f;
    f.size = static_cast<std::uint64_t>(st.st_size);
    // A time before the epoch would wrap to a huge unsigned number, so it becomes 0.
    f.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    return f;
}

// The handles of the C interface are released through its function table, so std::unique_ptr needs
// a small deleter type for each kind. With these, the early error returns below release what was
// already made.
struct OptionsDeleter {
    void operator()(OrtSessionOptions* o) const { api().ReleaseSessionOptions(o); }
};
struct MemoryInfoDeleter {
    void operator()(OrtMemoryInfo* m) const { api().ReleaseMemoryInfo(m); }
};
struct ValueDeleter {
    void operator()(OrtValue* v) const { api().ReleaseValue(v); }
};
struct ShapeDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* s) const { api().ReleaseTensorTypeAndShapeInfo(s); }
};

// The name was allocated by the runtime, so it is copied and then given back to the same
// allocator. A null name becomes an empty string, and a failure to free is ignored.
std::string allocated_name(char* name, OrtAllocator* allocator) {
    std::string out = name ? name : "";
    if (name) {
        if (OrtStatus* s = api().AllocatorFree(allocator, name)) api().ReleaseStatus(s);
    }
    return out;
}

struct TypeInfoDeleter {
    void operator()(OrtTypeInfo* t) const { api().ReleaseTypeInfo(t); }
};

// The declared dimensions of a float tensor output (the free dimensions as overridden), or nothing when
// the output is not a float tensor or its shape cannot be read.
std::vector<std::int64_t> declared_shape(const OrtSession* session, std::size_t output) {
    OrtTypeInfo* raw = nullptr;
    if (OrtStatus* s = api().SessionGetOutputTypeInfo(session, output, &raw)) {
        api().ReleaseStatus(s);
        return {};
    }
    // The tensor description taken from it below is a view into this object, so info has to stay
    // alive until the dimensions are read.
    const std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> info(raw);
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    if (OrtStatus* s = api().CastTypeInfoToTensorInfo(info.get(), &tensor)) {
        api().ReleaseStatus(s);
        return {};
    }
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t rank = 0;
    if (tensor == nullptr || api().GetTensorElementType(tensor, &element) != nullptr ||
        element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || api().GetDimensionsCount(tensor, &rank) != nullptr)
        return {};
    // A dimension that is still free is reported as -1, so such a shape cannot equal the fixed one
    // that build_session_from compares it with.
    std::vector<std::int64_t> dims(rank, 0);
    if (OrtStatus* s = api().GetDimensions(tensor, dims.data(), rank)) {
        api().ReleaseStatus(s);
        return {};
    }
    return dims;
}

// Whether no value is an infinity or a NaN: the exponent bits of every value, tested without a branch
// per value so that the loop runs in vector registers.
bool all_finite(std::span<const float> values) {
    // An exponent with all bits set means infinity or NaN. For 1.0 (0x3F800000) the masked bits
    // differ from the mask, for +inf they equal it.
    constexpr std::uint32_t exponent = 0x7f800000u;
    constexpr std::size_t chunk = 4096;
    // The last chunk may be short: 10000 values make 3 chunks, the last from 8192 to 10000. An
    // empty span makes none and counts as finite.
    const std::size_t chunks = (values.size() + chunk - 1) / chunk;
    std::atomic<bool> bad{false};
    par::for_chunks(0, chunks, 16, [&](std::size_t first, std::size_t last) {
        // The flag is looked at between chunks only, which keeps the inner loop free of branches
        // but still ends the scan early after a bad value.
        for (std::size_t q = first; q < last && !bad.load(std::memory_order_relaxed); ++q) {
            const std::size_t hi = std::min(values.size(), (q + 1) * chunk);
            std::uint32_t found = 0;
            for (std::size_t i = q * chunk; i < hi; ++i)
                found |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(values[i]) & exponent) == exponent);
            if (found) bad.store(true, std::memory_order_relaxed);
        }
    });
    return !bad.load();
}

}  // namespace

// The first rule that asks for the CPU wins. Other device names and other override values do not
// select a provider of their own; they lead to CoreML where the runtime has it. The comparison
// with cpu is case-sensitive.
std::string provider_policy(std::string_view device, std::string_view ep_value, bool coreml_available) {
    if (device == "cpu") return "cpu";
    if (trim_unicode(ep_value) == "cpu") return "cpu";
    // Without a CoreML provider in this runtime a session can only run on the CPU.
    if (!coreml_available) return "cpu";
    return "coreml";
}

bool runtime_has_provider(std::string_view ort_provider_name) {
    // Asking for a provider must also work when the library could not offer its interface; the
    // answer is then no.
    if (ort_api() == nullptr) return false;
    char** names = nullptr;
    int count = 0;
    if (OrtStatus* s = api().GetAvailableProviders(&names, &count)) {
        api().ReleaseStatus(s);
        return false;
    }
    bool found = false;
    for (int i = 0; i < count; ++i)
        if (names[i] != nullptr && ort_provider_name == names[i]) found = true;
    // The list of names belongs to the runtime and is given back only after the comparisons.
    if (OrtStatus* s = api().ReleaseAvailableProviders(names, count)) api().ReleaseStatus(s);
    return found;
}

// A request for the CPU returns before the runtime library is asked for anything.
std::string provider_for_device(std::string_view device) {
    if (device == "cpu") return "cpu";
    // What the library offers is looked up once per process, whereas the environment override on
    // the next line is read on every call.
    static const bool coreml = runtime_has_provider("CoreMLExecutionProvider");
    return provider_policy(device, env_text("QUILLAN_FDML_EP"), coreml);
}

// Size and modification time are part of the name, so a replaced model file gets a new folder and
// does not meet the compiled form of the old one. A file net.onnx of 2048 bytes with time 500,
// batch 1 and tile 256 gives net-2048-500-b1-t256.
std::string coreml_cache_folder_name(const std::filesystem::path& model, std::size_t batch,
                                     std::size_t tile) {
    std::string stem = "model";
    if (model.has_filename()) {
        // A stem that is empty or not valid UTF-8 is replaced by the word model, so the name can
        // always be formatted as text.
        const std::string s = model.stem().string();
        if (!s.empty() && quillan::text::valid_utf8(s)) stem = s;
    }
    const FileStamp f = file_stamp(model);
    return fmt::format("{}-{}-{}-b{}-t{}", stem, f.size, f.mtime, batch, tile);
}

std::filesystem::path coreml_cache_root() {
    // An override is used as it stands, without trimming or a check.
    if (const char* root = std::getenv("QUILLAN_FDML_COREML_CACHE")) return std::filesystem::path(root);
    // Without a usable HOME or USERPROFILE the cache ends up below the current directory.
    std::filesystem::path home = ".";
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
        home = h;
    else if (const char* u = std::getenv("USERPROFILE"); u != nullptr && *u != '\0')
        home = u;
    return home / "Library" / "Caches" / "Farrowdeep" / "fdml-coreml";
}

std::vector<std::pair<std::string, std::string>>
coreml_provider_options(const std::filesystem::path& model, std::size_t tile) {
    // Static input shapes can be required because build_session_from fixes the n, h and w
    // dimensions of the model.
    std::vector<std::pair<std::string, std::string>> options = {
        {"ModelFormat", "MLProgram"},
        {"MLComputeUnits", "CPUAndGPU"},
        {"RequireStaticInputShapes", "true"},
        {"AllowLowPrecisionAccumulationOnGPU", "true"},
    };
    const std::filesystem::path folder = coreml_cache_root() / coreml_cache_folder_name(model, 1, tile);
    // The error-code forms do not throw for file system failures. The cache only saves work: if
    // the folder cannot be made, its option is left out and the session is built without it.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec && std::filesystem::is_directory(folder, ec))
        options.emplace_back("ModelCacheDirectory", folder.string());
    return options;
}

// The body runs before the members are destroyed, so the session is released while env_ still
// holds the environment.
OnnxTileModel::~OnnxTileModel() {
    if (session_ != nullptr) api().ReleaseSession(session_);
}

std::expected<std::unique_ptr<OnnxTileModel>, std::string>
build_session(const std::filesystem::path& model, std::size_t in_channels, std::size_t out_channels,
              std::size_t batch, std::size_t tile, std::string_view device) {
    // The empty byte span tells build_session_from to load the model from its path.
    return build_session_from(model, {}, in_channels, out_channels, batch, tile, device);
}

std::expected<std::unique_ptr<OnnxTileModel>, std::string>
build_session_from(const std::filesystem::path& model, std::span<const std::byte> bytes,
                   std::size_t in_channels, std::size_t out_channels, std::size_t /*batch*/,
                   std::size_t tile, std::string_view device) {
    const std::shared_ptr<Environment>& environment = inference_environment();
    // This test also guards the api() calls that follow, because a missing function table leaves
    // env null.
    if (environment->env == nullptr) return std::unexpected(environment->error);
    const std::string provider = provider_for_device(device);
    // Sessions are always built for batch 1 (see the "n" override below).
    std::vector<std::pair<std::string, std::string>> coreml_options;
    if (provider == "coreml") coreml_options = coreml_provider_options(model, tile);

    OrtSessionOptions* raw_options = nullptr;
    if (OrtStatus* s = api().CreateSessionOptions(&raw_options))
        return std::unexpected("ONNX session builder: " + take_error(s));
    // From here the options are released on every way out, after a success too, since the session
    // does not need them once it exists.
    const std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw_options);
    if (OrtStatus* s = api().SessionOptionsSetEpSelectionPolicy(options.get(),
                                                                OrtExecutionProviderDevicePolicy_PREFER_CPU))
        return std::unexpected("ONNX device policy: " + take_error(s));
    // The model's free dimensions are matched by name and fixed to one square tile. A session
    // therefore serves a single tile size, and run_tiles_into has to be called with the same one.
    const std::pair<const char*, std::int64_t> overrides[] = {
        {"n", 1}, {"h", static_cast<std::int64_t>(tile)}, {"w", static_cast<std::int64_t>(tile)}};
    for (const auto& [name, value] : overrides)
        if (OrtStatus* s = api().AddFreeDimensionOverrideByName(options.get(), name, value))
            return std::unexpected(fmt::format("ONNX dimension override {}: {}", name, take_error(s)));
    if (provider == "coreml") {
        // These arrays hold pointers into the strings of coreml_options, which must stay unchanged
        // until the provider has been appended.
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [k, v] : coreml_options) {
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
        // A provider that cannot be appended leaves the session on the CPU.
        if (OrtStatus* s = api().SessionOptionsAppendExecutionProvider(options.get(), "CoreMLExecutionProvider",
                                                                       keys.data(), values.data(), keys.size()))
            api().ReleaseStatus(s);
    }
    // The runtime gets as many threads as the current task arena allows, so a build inside a
    // limited arena keeps to that limit; the value is at least 1.
    const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
    if (OrtStatus* s = api().SetIntraOpNumThreads(options.get(), threads))
        return std::unexpected("ONNX threads: " + take_error(s));
    // The tiling cuts and blends on these cores between runs: the runtime's threads stop spinning as
    // soon as a run returns instead of holding the cores for a while after it.
    if (OrtStatus* s = api().AddSessionConfigEntry(options.get(), "session.force_spinning_stop", "1"))
        return std::unexpected("ONNX threads: " + take_error(s));

    OrtSession* session = nullptr;
    // Given bytes are used in place of the file, so the session runs exactly what the caller holds
    // in memory. The path then still serves the cache folder name and the error texts.
    OrtStatus* created = bytes.empty()
                             ? api().CreateSession(environment->env, model.c_str(), options.get(), &session)
                             : api().CreateSessionFromArray(environment->env, bytes.data(), bytes.size(),
                                                            options.get(), &session);
    if (created != nullptr) return std::unexpected(fmt::format("ONNX model {}: {}", model.string(), take_error(created)));

    // The model object takes over the session at once, so that the error returns below release it
    // through the destructor.
    std::unique_ptr<OnnxTileModel> m(new OnnxTileModel());
    m->env_ = environment;
    m->session_ = session;
    m->provider_ = provider;
    m->in_channels_ = in_channels;
    m->out_channels_ = out_channels;
    m->batch_size_ = 1;

    std::size_t n_inputs = 0;
    std::size_t n_outputs = 0;
    if (OrtStatus* s = api().SessionGetInputCount(session, &n_inputs))
        return std::unexpected(fmt::format("ONNX model {}: {}", model.string(), take_error(s)));
    if (OrtStatus* s = api().SessionGetOutputCount(session, &n_outputs))
        return std::unexpected(fmt::format("ONNX model {}: {}", model.string(), take_error(s)));
    if (n_inputs == 0) return std::unexpected(fmt::format("{} has no inputs", model.string()));
    if (n_outputs == 0) return std::unexpected(fmt::format("{} has no outputs", model.string()));
    // This is the runtime's own default allocator; it is borrowed and must not be released.
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* s = api().GetAllocatorWithDefaultOptions(&allocator))
        return std::unexpected(fmt::format("ONNX model {}: {}", model.string(), take_error(s)));
    char* name = nullptr;
    // Only the first input is named, since run_tiles_into feeds a single tensor.
    if (OrtStatus* s = api().SessionGetInputName(session, 0, allocator, &name))
        return std::unexpected(fmt::format("ONNX model {}: {}", model.string(), take_error(s)));
    m->input_name_ = allocated_name(name, allocator);
    // The names of all outputs are kept because each run requests them all, although only output 0
    // is read.
    for (std::size_t i = 0; i < n_outputs; ++i) {
        name = nullptr;
        if (OrtStatus* s = api().SessionGetOutputName(session, i, allocator, &name))
            return std::unexpected(fmt::format("ONNX model {}: {}", model.string(), take_error(s)));
        m->output_names_.push_back(allocated_name(name, allocator));
    }
    // Direct writing into the caller's buffer needs a layout known in advance: on the CPU, with
    // output 0 declared as exactly one tile. For 3 channels and tile 256 that is 1, 3, 256, 256.
    // Otherwise the runtime allocates the output and run_tiles_into copies it.
    m->bound_output_ = provider == "cpu" && declared_shape(session, 0) ==
                       std::vector<std::int64_t>{1, static_cast<std::int64_t>(out_channels),
                                                 static_cast<std::int64_t>(tile), static_cast<std::int64_t>(tile)};
    return m;
}

std::expected<std::vector<float>, std::string>
OnnxTileModel::run_tiles(std::span<const float> input, std::size_t n, std::size_t tile) {
    std::vector<float> result;
    if (auto ran = run_tiles_into(input, n, tile, result); !ran) return std::unexpected(std::move(ran.error()));
    return result;
}

std::expected<void, std::string>
OnnxTileModel::run_tiles_into(std::span<const float> input, std::size_t n, std::size_t tile,
                              std::vector<float>& result) {
    const std::size_t area = tile * tile;
    const std::size_t per_tile_in = in_channels_ * area;
    // Sizes are checked before a pointer reaches the runtime. With 3 input channels and tile 256
    // one tile has 196608 values; a longer input is accepted and its tail ignored.
    if (n == 0 || n > batch_size_ || input.size() < n * per_tile_in)
        return std::unexpected(fmt::format("ONNX input tensor: {} tiles of {} values do not fit a batch of {}",
                                           n, per_tile_in, batch_size_));
    // The batch is always full: a full batch is read where it lies (the runtime
    // does not write its inputs); a short one goes into the kept buffer, whose
    // slots beyond n are zero.
    std::span<float> buffer;
    if (n == batch_size_) {
        buffer = std::span<float>(const_cast<float*>(input.data()), batch_size_ * per_tile_in);
    } else {
        // assign also clears what an earlier run left in the buffer, so the unused slots hold
        // zeros and not old pixels.
        batch_input_.assign(batch_size_ * per_tile_in, 0.0f);
        std::copy_n(input.begin(), n * per_tile_in, batch_input_.begin());
        buffer = batch_input_;
    }

    OrtMemoryInfo* raw_info = nullptr;
    if (OrtStatus* s = api().CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault, &raw_info))
        return std::unexpected("ONNX input tensor: " + take_error(s));
    const std::unique_ptr<OrtMemoryInfo, MemoryInfoDeleter> info(raw_info);
    const std::int64_t shape[4] = {static_cast<std::int64_t>(batch_size_), static_cast<std::int64_t>(in_channels_),
                                   static_cast<std::int64_t>(tile), static_cast<std::int64_t>(tile)};
    OrtValue* raw_tensor = nullptr;
    // The tensor wraps the buffer without copying it, so the input has to stay in place until Run
    // has returned.
    if (OrtStatus* s = api().CreateTensorWithDataAsOrtValue(info.get(), buffer.data(), buffer.size() * sizeof(float),
                                                            shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                            &raw_tensor))
        return std::unexpected("ONNX input tensor: " + take_error(s));
    const std::unique_ptr<OrtValue, ValueDeleter> tensor(raw_tensor);

    std::vector<const char*> names;
    for (const std::string& o : output_names_) names.push_back(o.c_str());
    // A null entry asks the runtime to allocate that output, whereas an entry that is already set
    // is written in place.
    std::vector<OrtValue*> raw_outputs(names.size(), nullptr);
    const std::size_t need = n * out_channels_ * area;
    const bool bound = bound_output_ && n == batch_size_;
    if (bound) {
        // The size has to be set before the pointer is taken, because a later resize could move
        // the memory the runtime writes to.
        result.resize(need);
        const std::int64_t out_shape[4] = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(out_channels_),
                                           static_cast<std::int64_t>(tile), static_cast<std::int64_t>(tile)};
        if (OrtStatus* s = api().CreateTensorWithDataAsOrtValue(info.get(), result.data(), need * sizeof(float),
                                                                out_shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                                &raw_outputs[0]))
            return std::unexpected("ONNX output tensor: " + take_error(s));
    }
    const char* input_name = input_name_.c_str();
    const OrtValue* inputs[1] = {tensor.get()};
    OrtStatus* ran = api().Run(session_, nullptr, &input_name, inputs, 1, names.data(), names.size(),
                               raw_outputs.data());
    // The outputs get owners before the status is looked at, so they are released after a failed
    // run too. For a bound output this frees the wrapper only; the values belong to result.
    std::vector<std::unique_ptr<OrtValue, ValueDeleter>> outputs;
    for (OrtValue* v : raw_outputs) outputs.emplace_back(v);
    if (ran != nullptr) return std::unexpected("ONNX run: " + take_error(ran));
    if (outputs.empty() || outputs[0] == nullptr) return std::unexpected(std::string("ONNX run returned no output"));

    OrtValue* out = outputs[0].get();
    ONNXType type = ONNX_TYPE_UNKNOWN;
    if (OrtStatus* s = api().GetValueType(out, &type)) return std::unexpected("ONNX output: " + take_error(s));
    // Kind, element type and memory location are checked before the data pointer is read as
    // floats, since the pointer itself carries none of this.
    if (type != ONNX_TYPE_TENSOR) return std::unexpected(std::string("ONNX output: output 0 is not a tensor"));
    OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
    if (OrtStatus* s = api().GetTensorTypeAndShape(out, &raw_shape))
        return std::unexpected("ONNX output: " + take_error(s));
    const std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeDeleter> shape_info(raw_shape);
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (OrtStatus* s = api().GetTensorElementType(shape_info.get(), &element))
        return std::unexpected("ONNX output: " + take_error(s));
    if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return std::unexpected(std::string("ONNX output: output 0 is not a float tensor"));
    const OrtMemoryInfo* out_info = nullptr;
    if (OrtStatus* s = api().GetTensorMemoryInfo(out, &out_info))
        return std::unexpected("ONNX output: " + take_error(s));
    OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
    api().MemoryInfoGetDeviceType(out_info, &device);
    if (device != OrtMemoryInfoDeviceType_CPU)
        return std::unexpected(std::string("ONNX output: output 0 is not in CPU memory"));
    std::size_t rank = 0;
    if (OrtStatus* s = api().GetDimensionsCount(shape_info.get(), &rank))
        return std::unexpected("ONNX output: " + take_error(s));
    std::vector<std::int64_t> dims(rank, 0);
    if (OrtStatus* s = api().GetDimensions(shape_info.get(), dims.data(), rank))
        return std::unexpected("ONNX output: " + take_error(s));
    // The pointer is borrowed from output 0 and is valid as long as outputs holds it.
    void* raw_data = nullptr;
    if (OrtStatus* s = api().GetTensorMutableData(out, &raw_data))
        return std::unexpected("ONNX output: " + take_error(s));

    // The output must be a [batch, channels, tile, tile] tensor holding every
    // real tile with at least the expected channels; comparing only the element
    // count would accept a tensor of another layout and blend garbage.
    const bool fits = rank == 4 && dims[0] >= static_cast<std::int64_t>(n) &&
                      dims[1] >= static_cast<std::int64_t>(out_channels_) &&
                      dims[2] == static_cast<std::int64_t>(tile) && dims[3] == static_cast<std::int64_t>(tile);
    if (!fits)
        return std::unexpected(fmt::format("ONNX output shape [{}] does not fit {} tiles x {} ch of {}x{}",
                                           fmt::join(dims, ", "), n, out_channels_, tile, tile));
    if (!bound) {
        // The model may give more channels than wanted, so source and target advance by different
        // steps. With 4 channels given, 3 wanted and tile 256, the second tile would start at
        // value 262144 in the source and at 196608 in the result.
        const auto* data = static_cast<const float*>(raw_data);
        const std::size_t channels = static_cast<std::size_t>(dims[1]);
        result.resize(need);
        for (std::size_t t = 0; t < n; ++t)
            std::copy_n(data + t * channels * area, out_channels_ * area, result.data() + t * out_channels_ * area);
    }
    // The test runs on the final values, so after this error result already contains the rejected
    // output and must not be used.
    if (!all_finite(result)) return std::unexpected(std::string("non-finite model output"));
    return {};
}

// The default depends on the provider: CoreML takes fp16 when the entry has it and fp32 on
// request, the CPU takes fp32 and uses fp16 only when it is both requested and present. Other
// values of the variable count as no request. The fp32 answer is given without looking whether
// such a file exists; verified_choice reports a missing one.
std::string wanted_precision(const manifest::ModelEntry& entry, std::string_view provider) {
    const std::string e = env_text("QUILLAN_FDML_PRECISION");
    const bool has_fp16 = entry.files.contains("fp16");
    if (provider == "coreml") {
        if (e == "fp32") return "fp32";
        return has_fp16 ? "fp16" : "fp32";
    }
    return e == "fp16" && has_fp16 ? "fp16" : "fp32";
}

namespace {

std::expected<ModelChoice, std::string> verified_choice(const std::filesystem::path& models_dir,
                                                        const manifest::ModelEntry& entry,
                                                        const std::string& precision) {
    // Loading and checking come first, so a choice is returned only for a model that
    // load_verified_model accepted.
    auto verified = manifest::load_verified_model(models_dir, entry, precision);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto it = entry.files.find(precision);
    if (it == entry.files.end())
        return std::unexpected(fmt::format("model {} has no {} file", entry.version, precision));
    ModelChoice choice;
    choice.path = std::move(verified->path);
    choice.precision = precision;
    choice.sha256 = it->second.sha256;
    // The loaded bytes travel with the choice and can be given to build_session_from, which then
    // does not have to read the file again.
    choice.bytes = std::move(verified->bytes);
    return choice;
}

}  // namespace

std::expected<ModelChoice, std::string> choose_model_file(const std::filesystem::path& models_dir,
                                                          const manifest::ModelEntry& entry,
                                                          std::string_view device) {
    // The provider comes from the same function that build_session_from uses, so the same device
    // and environment lead to a matching precision.
    return verified_choice(models_dir, entry, wanted_precision(entry, provider_for_device(device)));
}

// Asks for fp32 whatever the provider or the environment variable says.
std::expected<ModelChoice, std::string> fp32_model_file(const std::filesystem::path& models_dir,
                                                        const manifest::ModelEntry& entry) {
    return verified_choice(models_dir, entry, "fp32");
}

}  // namespace quillan::fdml::runtime
