/*
 * Gives the tests temporary folders, environment overrides that undo themselves, plain file access
 * and generated TIFF pictures. The environment belongs to the whole process, so overrides must end
 * in reverse order, as nested scopes do.
 */
#include "fixtures.hpp"

#include <sys/stat.h>
#include <tiffio.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace brevant::fixture {

namespace fs = std::filesystem;

namespace {

// No test reaches the maker's servers: unless a test sets its own, the update
// service's addresses are a closed local port.
[[maybe_unused]] const bool kOffline = [] {
    ::setenv("BREVANT_UPDATE_URL", "https://127.0.0.1:9/updates/loomstead.json", 0);
    ::setenv("BREVANT_SITE_URL", "https://127.0.0.1:9", 0);
    // The lambda runs while globals are initialized, before main. The final 0 in the setenv calls
    // keeps a value that is already set.
    return true;
}();

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real path.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brevant-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied now, because setenv may invalidate the pointer from getenv. An unset
    // variable leaves old_ empty and is unset again later.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void write_file(const fs::path& p, std::string_view bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string read_file(const fs::path& p) {
    // A missing file yields an empty string and no error; FakeSolver::runs relies on this.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_script(const fs::path& p, std::string_view body) {
    write_file(p, body);
    chmod(p.c_str(), 0755);
}

void write_test_tiff(const fs::path& p, std::uint32_t w, std::uint32_t h, int bits, std::uint32_t seed,
                     int compression) {
    TIFF* t = TIFFOpen(p.c_str(), "w");
    if (!t) throw std::runtime_error("cannot write " + p.string());
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    // bits has to be a multiple of 8: 16 gives 2 bytes per sample.
    const std::size_t bps = std::size_t(bits / 8);
    std::vector<std::uint8_t> row(std::size_t(w) * 3 * bps);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < 3; ++c) {
                // The product wraps at 32 bits and the shift drops its lowest 8, so equal
                // arguments give equal pictures. For x = 1 and the rest 0, 7 * 2654435761 wraps to
                // 1401181143 and v is 5473363; an 8-bit sample is its low byte, 83. Wider samples
                // are stored low byte first.
                const std::uint32_t v = (x * 7 + y * 13 + c * 101 + seed * 37) * 2654435761u >> 8;
                for (std::size_t b = 0; b < bps; ++b) row[(std::size_t(x) * 3 + c) * bps + b] = std::uint8_t(v >> (8 * b));
            }
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
}

}  // namespace brevant::fixture
