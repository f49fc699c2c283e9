#pragma once
// A scripted stand-in for sorvenna: run N (counted from 1 in a counter file)
// records its arguments in args-N, prints err-N on standard error, writes
// json-N to the --json-out file when it exists, and exits with code-N (0 when
// missing). A code of "kill" makes it end by SIGKILL.
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace brevant::fixture {

class FakeSolver {
public:
    explicit FakeSolver(const std::filesystem::path& dir);
    const std::filesystem::path& program() const { return program_; }
    // Scripts run n (1-based).
    void script(int n, int code, const std::string& json = "", const std::string& err = "");
    // What run n prints on standard output (its result line).
    void script_stdout(int n, const std::string& out);
    void script_kill(int n);
    int runs() const;
    std::vector<std::string> args(int n) const;

private:
    std::filesystem::path dir_, program_;
};

// A solved result with the given quality (advanced block only when rms >= 0).
std::string solved_json(int matches, double rms, double ra = 83.82, double dec = -5.39);

}  // namespace brevant::fixture
