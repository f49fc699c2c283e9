#pragma once
// The gantrix program as a function of its arguments and its shader texts:
// the version line, the adapter list, or the hello line and the request loop.
// main() runs it with the built-in shaders; a test program runs it with a
// shader that does not compile.
#include <cstdio>
#include <span>
#include <string>

#include "gpu_ctx.hpp"
#include "loop.hpp"

namespace gantrix {

// The hello line of GPU mode. When some GPU requests cannot run (a shader
// that did not compile, a pipeline the library could not make), the line
// ends with "unavailable": {op: why, ...}.
Json gpu_hello_line(GpuCtx& ctx, const AdapterInfoOut& adapter);

// The adapter list line; an adapter on which some GPU requests cannot run
// (its shaders do not compile there) carries "unavailable": [op, ...].
Json adapter_list_with_unavailable(const ShaderSources& sources);

// Runs the program: `args` with the program path first, the protocol on
// `in` and `out`. Returns the exit status.
int run_program(std::span<const std::string> args, std::FILE* in, std::FILE* out, const ShaderSources& sources);

}  // namespace gantrix
