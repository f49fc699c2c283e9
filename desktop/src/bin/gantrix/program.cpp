/*
 * Decides from the arguments what one run does and prints its JSON lines. The informational
 * options answer and return at once; otherwise a device is chosen, a hello line reports it with
 * its budgets, and run_loop serves requests until it returns. Hello lines for CPU and GPU share
 * one helper for the budget keys. The GPU context is owned by run_program, while the loop state
 * only borrows a pointer to it.
 */
#include "program.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform.hpp"
#include "request.hpp"
#include "scratch.hpp"
#include "text_util.hpp"

namespace gantrix {

namespace {

void print_line(std::FILE* out, const Json& j) {
    const std::string s = dump_line(j);
    std::fwrite(s.data(), 1, s.size(), out);
    std::fputc('\n', out);
    // Flushed per line, since a client on a pipe would otherwise wait for text still sitting in
    // the buffer.
    std::fflush(out);
}

// Json keeps insertion order, so these keys follow the ones the caller has already set.
Json budget_hello(Json j, const Budgets& b, uint64_t threads, const char* arch) {
    j["max_buf_bytes"] = b.max_buf_bytes;
    j["memory_arch"] = arch;
    j["sys_ram_bytes"] = b.sys_ram_bytes;
    j["work_bytes"] = b.work_bytes;
    j["tile_size"] = b.tile_size;
    j["strip_max_bytes"] = b.strip_max_bytes;
    j["cpu_threads"] = threads;
    return j;
}

Json cpu_pool_hello() {
    const uint64_t threads = pool_threads();
    Budgets b;
    b.max_buf_bytes = 1073741824ull;
    b.sys_ram_bytes = platform::physical_memory_bytes();
    b.work_bytes = work_bytes_of(b.sys_ram_bytes);
    b.tile_size = 384;
    b.strip_max_bytes = 268435456ull;
    Json j;
    j["ok"] = true;
    j["id"] = kCpuPoolId;
    j["index"] = -1;
    j["adapter"] = fmt::format("CPU parallel ({} threads)", threads);
    j["backend"] = kCpuPoolBackend;
    j["device_type"] = "Cpu";
    return budget_hello(std::move(j), b, threads, "cpu_host");
}

}  // namespace

Json gpu_hello_line(GpuCtx& ctx, const AdapterInfoOut& a) {
    Json j;
    j["ok"] = true;
    j["id"] = a.id;
    j["index"] = a.index;
    j["adapter"] = a.name;
    j["backend"] = a.backend;
    j["device_type"] = a.device_type;
    j = budget_hello(std::move(j), ctx.budgets(), ctx.cpu_threads(),
                     ctx.budgets().unified ? "unified" : "discrete_vram");
    // Added after the budget keys so that it ends the line; left out altogether when every request
    // can run.
    const auto unavailable = ctx.unavailable_requests();
    if (!unavailable.empty()) {
        Json u = Json::object();
        for (const auto& [op, why] : unavailable) u[op] = why;
        j["unavailable"] = std::move(u);
    }
    return j;
}

Json adapter_list_with_unavailable(const ShaderSources& sources) {
    WGPUInstance instance = platform::create_instance();
    auto listed = enumerate_sorted_adapters(instance);
    std::vector<AdapterInfoOut> infos;
    for (auto& l : listed) {
        infos.push_back(l.info);
        // Only the copied info is needed from here on. The handles go before the instance, and
        // GpuCtx::init is later given an id, not a handle.
        wgpuAdapterRelease(l.handle);
    }
    if (instance) wgpuInstanceRelease(instance);
    Json line = adapter_list_line(infos);
    // Which requests each adapter could not run: its shader modules compiled
    // on a device of its own (no pipelines are made).
    for (size_t i = 0; i < infos.size(); ++i) {
        // An adapter with index 2 is opened as "gpu:2". If that fails, its entry stays without the
        // "unavailable" key. The context lives for one pass of the loop, so devices are not held
        // side by side.
        auto ready = GpuCtx::init(fmt::format("gpu:{}", infos[i].index), nullptr, sources, SetUp::ModulesOnly);
        if (!ready) continue;
        const auto unavailable = ready->ctx->unavailable_requests();
        if (unavailable.empty()) continue;
        Json ops = Json::array();
        for (const auto& u : unavailable) ops.push_back(u.first);
        // Relies on the line's "adapters" array having the same order as `infos`.
        line["adapters"][i]["unavailable"] = std::move(ops);
    }
    return line;
}

int run_program(std::span<const std::string> args, std::FILE* in, std::FILE* out, const ShaderSources& sources) {
    // Each option has its own pass over the arguments, so --version wins over --list-adapters
    // whichever comes first.
    for (const auto& a : args)
        if (a == "--version") {
            std::fputs("gantrix 0.0.0\n", out);
            std::fflush(out);
            return 0;
        }
    for (const auto& a : args)
        if (a == "--list-file-keys") {
            // A string_view need not end in a null, so the length is passed along with the
            // pointer.
            for (const auto key : kFileKeys) std::fprintf(out, "%.*s\n", int(key.size()), key.data());
            std::fflush(out);
            return 0;
        }
    for (const auto& a : args)
        if (a == "--list-adapters") {
            print_line(out, adapter_list_with_unavailable(sources));
            return 0;
        }

    const char* env = std::getenv("GANTRIX_DEVICE");
    std::string device = env ? env : "auto";
    // Text from the environment that is not valid UTF-8 is replaced by "auto"; a --device argument
    // can still override it below.
    if (env && !valid_utf8(device)) device = "auto";
    // Starts past the program path. The last pair wins, so "--device a --device b" picks b, and a
    // trailing --device without a value is ignored.
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--device" && i + 1 < args.size()) device = args[++i];

    platform::keep_freed_memory();
    scratch::remove_on_signal();
    LoopState state;
    std::unique_ptr<GpuCtx> gpu;
    if (is_cpu_pool_device(device)) {
        state.cpu_only = true;
        print_line(out, cpu_pool_hello());
    } else {
        auto ready = GpuCtx::init(device, nullptr, sources);
        if (!ready) {
            Json j;
            j["ok"] = false;
            j["error"] = ready.error();
            print_line(out, j);
            // The failure is told by "ok": false in the line; the exit status stays 0.
            return 0;
        }
        gpu = std::move(ready->ctx);
        print_line(out, gpu_hello_line(*gpu, ready->adapter));
        state.gpu = gpu.get();
    }
    const bool whole = run_loop(state, in, out);
    // Locals are destroyed in reverse order, which would end `gpu` before `state`. Clearing these
    // by hand first drops the state's data while the context still exists.
    state.em = {};
    state.own_shm.reset();
    gpu.reset();
    return whole ? 0 : 1;
}

}  // namespace gantrix
