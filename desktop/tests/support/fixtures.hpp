#pragma once
// Shared fixtures of the desktop tests: a private temporary folder, HOME and
// other environment variables set for the length of a test, small files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevant::fixture {

// A folder made with mkdtemp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable until it goes.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary folder with an empty HOME inside it ("home"), XDG_DATA_HOME
// unset and a job folder ("job"), for the length of a test.
struct HomeAndJob {
    TempDir tmp;
    ScopedEnv home{"HOME", (tmp / "home").string()};
    ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    std::filesystem::path job_dir = tmp / "job";
};

void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);
// An executable shell script with the given body.
void write_script(const std::filesystem::path& p, std::string_view body);

// An RGB TIFF (8 or 16 bits per sample) of a gradient, written with libtiff.
void write_test_tiff(const std::filesystem::path& p, std::uint32_t w, std::uint32_t h, int bits,
                     std::uint32_t seed = 0, int compression = 1);

}  // namespace brevant::fixture
