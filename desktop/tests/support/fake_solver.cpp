/*
 * Builds a shell script that plays the solver and is steered through small files in one folder,
 * each named after a run number. The script reads them when it runs, so a run has to be scripted
 * before it starts; runs() and args() read back what it left behind.
 */
#include "fake_solver.hpp"

#include <fmt/format.h>

#include <sstream>

namespace brevant::fixture {

namespace fs = std::filesystem;

FakeSolver::FakeSolver(const fs::path& dir) : dir_(dir), program_(dir / "sorvenna") {
    fs::create_directories(dir);
    // The text goes through fmt, so the single {} becomes the folder and any literal brace added
    // to the script must be doubled. The counter is stored before anything else, so a killed run
    // is counted too.
    write_script(program_, fmt::format(R"(#!/bin/sh
d='{}'
n=$(cat "$d/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$d/count"
out=""
prev=""
for a in "$@"; do
  printf '%s\n' "$a" >> "$d/args-$n"
  if [ "$prev" = "--json-out" ]; then out="$a"; fi
  prev="$a"
done
[ -f "$d/err-$n" ] && cat "$d/err-$n" >&2
[ -f "$d/out-$n" ] && cat "$d/out-$n"
[ -f "$d/json-$n" ] && [ -n "$out" ] && cat "$d/json-$n" > "$out"
code=$(cat "$d/code-$n" 2>/dev/null || echo 0)
if [ "$code" = kill ]; then kill -9 $$; fi
exit "$code"
)",
                                       dir.string()));
}

// Empty json or err writes no file, and one from an earlier call for the same run stays.
void FakeSolver::script(int n, int code, const std::string& json, const std::string& err) {
    write_file(dir_ / fmt::format("code-{}", n), std::to_string(code));
    if (!json.empty()) write_file(dir_ / fmt::format("json-{}", n), json);
    if (!err.empty()) write_file(dir_ / fmt::format("err-{}", n), err);
}

void FakeSolver::script_stdout(int n, const std::string& out) { write_file(dir_ / fmt::format("out-{}", n), out); }

// Uses the same file as the exit code, so the later of the two calls wins. The script kills itself
// last, after its output is written.
void FakeSolver::script_kill(int n) { write_file(dir_ / fmt::format("code-{}", n), "kill"); }

int FakeSolver::runs() const {
    const std::string s = read_file(dir_ / "count");
    // Before the first run there is no count file, which reads as empty text.
    return s.empty() ? 0 : std::stoi(s);
}

std::vector<std::string> FakeSolver::args(int n) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / fmt::format("args-{}", n)));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string solved_json(int matches, double rms, double ra, double dec) {
    // The block starts with its own comma and lands inside solution, so leaving it out keeps the
    // JSON valid.
    std::string adv = rms >= 0 ? fmt::format(",\"advanced\":{{\"shipped_rms_px\":{}}}", rms) : "";
    return fmt::format(
        "{{\"status\":\"solved\",\"solution\":{{\"ra_deg\":{},\"dec_deg\":{},\"scale_arcsec_px\":1.5,\"width\":64,"
        "\"height\":48,\"n_matches\":{}{}}}}}",
        ra, dec, matches, adv);
}

}  // namespace brevant::fixture
