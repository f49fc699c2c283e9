// align-tool: the layer alignment from the command line, for the checks and
// for review. Each command prints its result on standard output and exits 0,
// or one error line on standard error and exits 1. The commands are listed in
// kUsage, which the tool prints when run without arguments.
#include <filesystem>
#include <new>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "align.hpp"
#include "job.hpp"
#include "warp.hpp"
#include "suite_files.hpp"
#include "suite_values.hpp"

namespace {

namespace align = brevant::align;
using brevant::Json;

// The commands: a word in capitals is a value, a path where it names a file.
constexpr const char* kUsage =
    "usage: align-tool register --reference REF.html --reference-origin X,Y --layer LAYER.html --layer-origin X,Y "
    "--frame X,Y,W,H\n"
    "       align-tool render --layer PICTURE --result RESULT.json --size W,H --out OUT.tif\n"
    "       align-tool sure-pairs --reference REF.html --layer LAYER.html";

int fail(const std::string& msg) {
    std::fprintf(stderr, "align-tool: %s\n", msg.c_str());
    return 1;
}

std::optional<std::string> read_text(const std::string& path) {
    // A regular file only, to the cap of the app's other text readers.
    auto text = brevant::job::read_text_within(path, brevant::job::kMaxTextBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// "a,b,c" as exactly n numbers.
std::optional<std::vector<double>> numbers(const std::string& text, std::size_t n) {
    std::vector<double> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        double v = 0;
        const auto r = std::from_chars(text.data() + at, text.data() + end, v);
        if (r.ec != std::errc() || r.ptr != text.data() + end || !std::isfinite(v)) return std::nullopt;
        out.push_back(v);
        at = end + 1;
    }
    if (out.size() != n) return std::nullopt;
    return out;
}

}  // namespace

namespace {

int main_body(int argc, char** argv) {
    if (argc < 2) return fail(kUsage);
    const std::string command = argv[1];
    std::map<std::string, std::string> opt;
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) return fail("expected --option value, got " + name);
        opt[name.substr(2)] = argv[i + 1];
    }
    auto need = [&](const char* name) -> std::optional<std::string> {
        const auto it = opt.find(name);
        if (it == opt.end()) return std::nullopt;
        return it->second;
    };
    auto report = [&](const char* name) -> std::expected<std::string, std::string> {
        const auto path = need(name);
        if (!path) return std::unexpected(std::string("--") + name + " is missing");
        if (auto ok = suite_files::check_input(*path, std::string("--") + name); !ok)
            return std::unexpected(ok.error());
        auto text = read_text(*path);
        if (!text) return std::unexpected(*path + ": cannot be read");
        return std::move(*text);
    };

    if (command == "register") {
        const auto ref = report("reference");
        if (!ref) return fail(ref.error());
        const auto lay = report("layer");
        if (!lay) return fail(lay.error());
        const auto ro = numbers(need("reference-origin").value_or(""), 2);
        const auto lo = numbers(need("layer-origin").value_or(""), 2);
        const auto fr = numbers(need("frame").value_or(""), 4);
        if (!ro) return fail("--reference-origin needs X,Y");
        if (!lo) return fail("--layer-origin needs X,Y");
        if (!fr || !((*fr)[2] > 0) || !((*fr)[3] > 0)) return fail("--frame needs X,Y,W,H with W and H above 0");
        const auto result = align::register_layer(*ref, {(*ro)[0], (*ro)[1]}, *lay, {(*lo)[0], (*lo)[1]},
                                                  {(*fr)[0], (*fr)[1], (*fr)[2], (*fr)[3]});
        if (!result) return fail(result.error());
        std::cout << result->dump(2) << "\n";
        return 0;
    }
    if (command == "render") {
        const auto layer = need("layer"), result = need("result"), size = need("size"), out = need("out");
        if (!layer || !result || !size || !out) return fail("render needs --layer, --result, --size and --out");
        // Before any work: regular inputs, and an output that is none of them.
        for (const auto& [option, path] : {std::pair{"--layer", *layer}, {"--result", *result}})
            if (auto ok = suite_files::check_input(path, option); !ok) return fail(ok.error());
        if (auto ok = suite_files::check_outputs({{"--out", *out}}, {{"--layer", *layer}, {"--result", *result}}); !ok)
            return fail(ok.error());
        const auto value = brevant::job::read_json(*result);
        if (!value) return fail(*result + ": cannot be read as JSON");
        const auto wh = numbers(*size, 2);
        if (!wh || (*wh)[0] < 0 || (*wh)[1] < 0 || (*wh)[0] > 4294967295.0 || (*wh)[1] > 4294967295.0 ||
            (*wh)[0] != std::floor((*wh)[0]) || (*wh)[1] != std::floor((*wh)[1]))
            return fail("--size needs W,H as whole numbers");
        const auto done = brevant::warp::render(*layer, *value, static_cast<std::uint32_t>((*wh)[0]),
                                                static_cast<std::uint32_t>((*wh)[1]), *out);
        if (!done) return fail(done.error());
        return 0;
    }
    if (command == "sure-pairs") {
        const auto ref = report("reference");
        if (!ref) return fail(ref.error());
        const auto lay = report("layer");
        if (!lay) return fail(lay.error());
        std::cout << align::sure_pairs(*ref, *lay) << "\n";
        return 0;
    }
    return fail("unknown command " + command);
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("align-tool", 1, [&] { return main_body(argc, argv); });
}
