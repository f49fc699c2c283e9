// gantrix: the GPU worker. Prints its version or its adapter list, or picks
// its device (a GPU adapter, or the CPU pool alone), prints its hello line and
// serves JSON requests on standard input until "quit" or end of input.
// Standard output carries nothing but the protocol's lines.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu_ctx.hpp"
#include "loop.hpp"
#include "platform.hpp"
#include "text_util.hpp"

namespace {

using gantrix::Json;

void print_line(std::FILE* out, const Json& j) {
    const std::string s = gantrix::dump_line(j);
    std::fwrite(s.data(), 1, s.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

Json budget_hello(Json j, const gantrix::Budgets& b, uint64_t threads, const char* arch) {
    j["max_buf_bytes"] = b.max_buf_bytes;
    j["memory_arch"] = arch;
    j["sys_ram_bytes"] = b.sys_ram_bytes;
    j["work_bytes"] = b.work_bytes;
    j["tile_size"] = b.tile_size;
    j["strip_max_bytes"] = b.strip_max_bytes;
    j["cpu_threads"] = threads;
    return j;
}

int list_adapters(std::FILE* out) {
    WGPUInstance instance = gantrix::platform::create_instance();
    auto listed = gantrix::enumerate_sorted_adapters(instance);
    std::vector<gantrix::AdapterInfoOut> infos;
    for (auto& l : listed) {
        infos.push_back(l.info);
        wgpuAdapterRelease(l.handle);
    }
    if (instance) wgpuInstanceRelease(instance);
    print_line(out, gantrix::adapter_list_line(infos));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* const out = gantrix::platform::protocol_output();
    std::vector<std::string> args(argv, argv + argc);
    for (const auto& a : args)
        if (a == "--version") {
            std::fputs("gantrix 0.0.0\n", out);
            std::fflush(out);
            return 0;
        }
    for (const auto& a : args)
        if (a == "--list-adapters") return list_adapters(out);

    const char* env = std::getenv("GANTRIX_DEVICE");
    std::string device = env ? env : "auto";
    if (env && !gantrix::valid_utf8(device)) device = "auto";
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--device" && i + 1 < args.size()) device = args[++i];

    gantrix::platform::keep_freed_memory();
    gantrix::LoopState state;
    std::unique_ptr<gantrix::GpuCtx> gpu;
    if (gantrix::is_cpu_pool_device(device)) {
        state.cpu_only = true;
        const uint64_t threads = gantrix::pool_threads();
        gantrix::Budgets b;
        b.max_buf_bytes = 1073741824ull;
        b.sys_ram_bytes = gantrix::platform::physical_memory_bytes();
        b.work_bytes = gantrix::work_bytes_of(b.sys_ram_bytes);
        b.tile_size = 384;
        b.strip_max_bytes = 268435456ull;
        Json j;
        j["ok"] = true;
        j["id"] = gantrix::kCpuPoolId;
        j["index"] = -1;
        j["adapter"] = fmt::format("CPU parallel ({} threads)", threads);
        j["backend"] = gantrix::kCpuPoolBackend;
        j["device_type"] = "Cpu";
        print_line(out, budget_hello(std::move(j), b, threads, "cpu_host"));
    } else {
        auto ready = gantrix::GpuCtx::init(device);
        if (!ready) {
            Json j;
            j["ok"] = false;
            j["error"] = ready.error();
            print_line(out, j);
            return 0;
        }
        gpu = std::move(ready->ctx);
        const auto& a = ready->adapter;
        Json j;
        j["ok"] = true;
        j["id"] = a.id;
        j["index"] = a.index;
        j["adapter"] = a.name;
        j["backend"] = a.backend;
        j["device_type"] = a.device_type;
        print_line(out, budget_hello(std::move(j), gpu->budgets(), gpu->cpu_threads(),
                                gpu->budgets().unified ? "unified" : "discrete_vram"));
        state.gpu = gpu.get();
    }
    gantrix::run_loop(state, stdin, out);
    state.em = {};
    state.own_shm.reset();
    gpu.reset();
    return 0;
}
