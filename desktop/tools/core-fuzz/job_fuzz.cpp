// The job folder's JSON files: one input is used as job.json, as the settings
// files, as the solver's result and as the field results at once.
#include <cstdint>

#include "fuzz_files.hpp"
#include "job.hpp"
#include "tasks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevant;
    const auto& d = fuzz_dir();
    setenv("HOME", (d / "home").c_str(), 1);
    for (const char* name : {"job.json", "sorvenna.json", "online-catalogs.json", "catalog-ui.json", "field-online.json",
                             "field-gaia.json", "exif-scale.json"})
        put(d / name, data, size);
    const Job job = Job::open(d);
    (void)Job::lock_line(d);
    (void)Job::json_literal(d, "field-gaia.json", {"g", "v"});
    (void)job.online_counts_line();
    (void)job.catalog_ui_js();
    (void)job.any_online_enabled();
    (void)tasks::solve_quality(d);
    (void)tasks::star_lookup_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
