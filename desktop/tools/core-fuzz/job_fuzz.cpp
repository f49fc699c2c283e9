// The job folder's JSON files: one input is read as job.json, as the settings
// files, as the solver's result and as the field results.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "job.hpp"
#include "scratch_file.hpp"
#include "tasks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevant;
    namespace fs = std::filesystem;
    static fuzz_support::ScratchFile job_json("job.json"), result("sorvenna.json"), ticks("online-catalogs.json"),
        ui("catalog-ui.json"), online("field-online.json"), stars("field-gaia.json");
    static const bool home = [] {
        // The support folder's copies are looked for below a HOME that holds nothing.
        setenv("HOME", fs::path(job_json.path()).parent_path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        return true;
    }();
    (void)home;
    auto dir = [](const fuzz_support::ScratchFile& f) {
        return fs::path(f.path()).parent_path();
    };
    for (auto* f : {&job_json, &result, &ticks, &ui, &online, &stars}) f->write(data, size);
    (void)Job::open(dir(job_json));
    (void)Job::lock_line(dir(result));
    (void)tasks::solve_quality(dir(result));
    (void)Job::json_literal(dir(stars), "field-gaia.json", {"g", "v"});
    (void)Job::open(dir(online)).online_counts_line();
    (void)Job::open(dir(ui)).catalog_ui_js();
    (void)Job::open(dir(ticks)).any_online_enabled();
    (void)tasks::star_lookup_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
