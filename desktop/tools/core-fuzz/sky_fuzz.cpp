// The page view's requests of the sky scheme: any URL text is answered from
// a scratch job folder, and never with a file outside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "page.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevant;
    namespace fs = std::filesystem;
    static fuzz_support::ScratchFile inside("preview.html");
    static const fs::path job = fs::path(inside.path()).parent_path();
    static const bool written = [] {
        const char page[] = "<html></html>";
        inside.write(reinterpret_cast<const std::uint8_t*>(page), sizeof page - 1);
        return true;
    }();
    (void)written;
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    (void)page::percent_decode(url);
    (void)page::mime(url);
    const auto r = page::sky_response(job, url);
    // Only the one file of the folder can be served.
    if (r.status == 200 && r.body != "<html></html>") std::abort();
    return 0;
}
