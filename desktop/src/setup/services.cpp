// The catalogue install shared by the setup runs: a pack found on disk copied,
// else the manifest's missing parts installed; and the system's services.
#include "setup.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;

namespace {

// Decimal gigabytes: 1,500,000,000 bytes show as 1.5.
constexpr double kGb = 1e9;

}  // namespace

// Binds each service to the real function behind it. install_catalogs and run_setup reach the
// system through this struct, so a caller can pass other functions instead.
Services system_services() {
    Services s;
    s.needs_catalogs = [](const Job& job) { return catalogs::needs_catalogs(job); };
    s.catalog_folder = [] { return paths::support_catalogs(); };
    s.find_pack = [](const std::optional<fs::path>& hint) { return catalogs::find_catalog_pack(hint); };
    s.copy_tree = [](const fs::path& from, const fs::path& to, const catalogs::ProgressFn& progress) {
        std::uint64_t total = 0;
        return catalogs::copy_tree(from, to, total, progress);
    };
    s.manifest = [] { return manifest(); };
    s.part_installed = [](const fs::path& folder, const Part& part) { return part_installed(folder, part); };
    s.install_part = [](const fs::path& folder, const Part& part, const catalogs::ProgressFn& progress) {
        return install_part(folder, part, progress);
    };
    s.install_lightroom_plugin = [] { return install_lightroom_plugin(); };
    return s;
}

// A pack on disk is copied whole; without one the manifest's parts are installed one by one. On
// both roads the catalogue root is written only after the target passes is_catalog_pack, so an
// incomplete folder is never recorded.
std::expected<std::string, std::string> install_catalogs(const Services& sv, const CatalogWording& w,
                                                         const std::optional<fs::path>& chosen,
                                                         const std::optional<fs::path>& hint,
                                                         const std::function<void(double, std::string)>& progress) {
    using Clock = std::chrono::steady_clock;
    const fs::path target = sv.catalog_folder();
    // Reports closer than the throttle to the previous one (the first: to
    // the start) are dropped.
    Clock::time_point last = Clock::now();
    // With a throttle of 400 ms, reports at 100, 450 and 700 ms after the start let only the
    // second through: the third comes 250 ms after it. A throttle of zero passes everything.
    const auto paced = [&](double fraction, std::string text) {
        if (w.throttle.count() > 0) {
            const auto now = Clock::now();
            if (now - last < w.throttle) return;
            last = now;
        }
        progress(fraction, std::move(text));
    };
    // A chosen folder wins outright; the search runs only without one.
    const std::optional<fs::path> pack = chosen ? chosen : sv.find_pack(hint);
    if (pack) {
        // At least 1, so that an empty folder does not lead to a division by zero below.
        const std::uint64_t total = std::max<std::uint64_t>(catalogs::folder_bytes(*pack), 1);
        if (!w.copy_start.empty()) progress(w.copy_start_fraction, w.copy_start);
        auto copied = sv.copy_tree(*pack, target, [&](std::uint64_t done) {
            paced(std::min(1.0, double(done) / double(total)), w.copy(double(done) / kGb, double(total) / kGb));
        });
        if (!copied) return std::unexpected(w.copy_error_prefix + copied.error());
        if (!catalogs::is_catalog_pack(target)) return std::unexpected(w.incomplete_copy);
        write_catalog_root(target);
        return w.copied;
    }
    const auto parts = sv.manifest();
    if (parts.empty()) return std::unexpected(w.no_manifest);
    std::uint64_t total = 0, done = 0;
    for (const auto& p : parts) total += p.bytes;
    total = std::max<std::uint64_t>(total, 1);
    // Parts already in place count as done, so a resumed install starts partway. With parts of 4,
    // 6 and 10 GB and the first present, the bar starts from 0.2 and stands at 0.5 once the second
    // is in.
    for (const auto& p : parts)
        if (sv.part_installed(target, p)) done += p.bytes;
    for (const auto& p : parts) {
        if (sv.part_installed(target, p)) continue;
        // The callback's bytes are added to the finished parts' sum, so they must count from the
        // start of this part alone. The sum itself grows only after the part has succeeded.
        auto got = sv.install_part(target, p, [&](std::uint64_t bytes) {
            const double at = double(done + bytes);
            paced(std::min(w.download_cap, at / double(total)), w.download(p, at / kGb, double(total) / kGb));
        });
        if (!got) return std::unexpected(got.error());
        done += p.bytes;
        // Calls progress directly, past the throttle, so the end of a part is not dropped.
        if (w.part_done) progress(std::min(1.0, double(done) / double(total)), w.part_done(double(done) / kGb, double(total) / kGb));
    }
    if (!catalogs::is_catalog_pack(target)) return std::unexpected(w.incomplete_download);
    write_catalog_root(target);
    return w.installed;
}

}  // namespace brevant::setup
