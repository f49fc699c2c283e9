// The Lightroom window's requests of the sky scheme: any URL text is
// answered from the page table, the icon or a scratch job folder, and never
// with a file outside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "lr_app/pages.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevant;
    namespace fs = std::filesystem;
    static fuzz_support::ScratchFile inside("preview.html");
    static const std::uint8_t icon[] = {0x89, 'P', 'N', 'G'};
    static lr_app::UiShared* ui = [] {
        const char page[] = "<html></html>";
        inside.write(reinterpret_cast<const std::uint8_t*>(page), sizeof page - 1);
        auto* u = new lr_app::UiShared(fs::path(inside.path()).parent_path(), icon);
        u->pages.put("panel.html", "<p>panel</p>");
        return u;
    }();
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto r = lr_app::serve_ui_or_job(url, *ui);
    if (r.status == 200 && r.body != "<html></html>" && r.body != "<p>panel</p>" && r.body != "\x89PNG") std::abort();
    if (r.status != 200 && (!r.body.empty() || !r.headers.empty())) std::abort();
    return 0;
}
