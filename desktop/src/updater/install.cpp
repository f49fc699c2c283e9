// The update install: a fresh check, the archive downloaded (resuming), its
// signature and digest verified, unpacked, swapped in for the installed
// bundle, and the host plug-ins brought up to the new release.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform.hpp"
#include "setup.hpp"
#include "text.hpp"
#include "updater.hpp"

namespace brevant::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAgent = "Loomstead/0.9 (Updater)";
constexpr double kDownloadFrom = 0.05;
constexpr const char* kBadSignature = "Update signature verification failed; existing install kept untouched.";

std::string text_member(const Json& o, const char* key, std::string fallback = {}) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::uint64_t bytes_member(const Json& o) {
    const auto it = o.find("bytes");
    if (it == o.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
    return 0;
}

std::string file_safe(std::string s) {
    for (char& c : s)
        if (c == '/') c = '_';
    return s;
}

// Reports the download's figure, once for each text: a stalled transfer polled
// every 250 ms does not repeat the same line.
// The download's share of the figure lies between the check's 0.05 and 0.75;
// a transfer that starts again from 0 leaves the figure where it was.
struct ByteReport {
    const UpdateProgressFn& progress;
    std::string shown;
    double reached = kDownloadFrom;
    void operator()(std::uint64_t done, std::optional<std::uint64_t> total) {
        if (!progress) return;
        std::string text;
        double fraction = 0.375;
        if (total && *total > 0) {
            text = fmt::format("Downloading update {:.0f} / {:.0f} MB\u2026", double(done) / 1e6, double(*total) / 1e6);
            fraction = kDownloadFrom + std::min(double(done) / double(*total), 1.0) * (0.75 - kDownloadFrom);
            fraction = std::max(fraction, reached);
            reached = fraction;
        } else {
            text = fmt::format("Downloading update {:.0f} MB\u2026", double(done) / 1e6);
        }
        if (text == shown) return;
        shown = text;
        progress(text, fraction);
    }
};

std::uint64_t length_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// What the archive on disk was downloaded as. A partial or complete archive
// is used again only when it was fetched from the same address for the same
// digest, so a republished archive is never spliced onto an older one.
Json archive_source(const std::string& url, const std::string& sha, std::uint64_t bytes) {
    return Json{{"url", url}, {"sha256", sha}, {"bytes", bytes}};
}

fs::path source_file(const fs::path& archive) {
    fs::path p = archive;
    p += ".source";
    return p;
}

void discard_archive(const fs::path& archive) {
    std::error_code ec;
    fs::remove(archive, ec);
    fs::remove(source_file(archive), ec);
}

// Keeps an earlier archive only when it is known to be this one: its record
// names the same address and the same digest (without a digest nothing
// tells two archives of one size apart, so it starts afresh).
void keep_only_same_archive(const fs::path& archive, const Json& source) {
    const std::string sha = source.value("sha256", std::string());
    const auto recorded = job::read_json(source_file(archive));
    if (sha.size() != 64 || !recorded || *recorded != source) discard_archive(archive);
}

// The signature file beside the archive, fetched through the in-process
// client (at most a few bytes are accepted).
std::expected<std::string, std::string> fetch_signature(const std::string& url) {
    std::string body;
    long status = 0;
    bool head = false;
    auto got = setup::client_stream({signature_url(url), kAgent, 0, 120, 60, 10},
                                    [&](const setup::StreamHead& h) {
                                        status = h.status;
                                        return h.status == 200;
                                    },
                                    [&](std::string_view d) {
                                        body.append(d);
                                        return body.size() <= 4096;
                                    },
                                    head);
    if (!got && !head) return std::unexpected(got.error());
    if (status != 200) return std::unexpected(fmt::format("HTTP {}", status));
    if (!got) return std::unexpected(got.error());
    return body;
}

struct Flags {
    bool photoshop = false, lightroom = false, affinity = false;
};

std::vector<std::string> update_hosts(const fs::path& resources, const paths::Release& release) {
    setup::ensure_affinity_job_dir();
    const auto saved = setup::load_host_choices();
    const auto installed = setup::installed_hosts();
    Flags f;
    if (saved) {
        f = {saved->photoshop || installed.photoshop, saved->lightroom || installed.lightroom,
             saved->affinity || installed.affinity};
    } else {
        const auto detected = setup::detect_hosts();
        f = {installed.photoshop, installed.lightroom, detected.affinity || installed.affinity};
    }
    std::vector<std::string> done;
    const fs::path exe = paths::installed_bundle_exe();
    if (f.photoshop || (!f.lightroom && !f.affinity)) {
        const fs::path package = resources / setup::ccx_name(release);
        std::error_code ec;
        if (fs::is_regular_file(package, ec)) {
            if (setup::install_panel_from(package, release)) done.push_back("Photoshop");
            (void)setup::retire_old_panels(release.version);
        }
    }
    if (f.lightroom) {
        std::error_code ec;
        fs::path plugin = resources / "Loomstead.lrplugin";
        if (!fs::is_directory(plugin, ec)) {
            const auto dir = paths::resource_entry();
            plugin = dir ? *dir / "Loomstead.lrplugin" : fs::path();
        }
        if (!plugin.empty() && fs::is_directory(plugin, ec) &&
            setup::install_lightroom_plugin_to(plugin, paths::lightroom_modules_dir(),
                                               paths::lightroom_external_editors_dir(), exe))
            done.push_back("Lightroom Classic");
    }
    if (f.affinity && setup::install_affinity_from(resources, exe)) done.push_back("Affinity");
    return done;
}

}  // namespace

std::optional<fs::path> find_mac_app(const fs::path& folder, int depth) {
    if (depth > 3) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // Links are not followed: an archive cannot point the search outside.
        if (!fs::is_directory(it->symlink_status(e2)) || e2) continue;
        if (it->path().filename() == "Loomstead.app") return it->path();
        if (auto found = find_mac_app(it->path(), depth + 1)) return found;
    }
    return std::nullopt;
}

std::expected<void, std::string> download_zip(const std::string& url, const fs::path& archive,
                                              std::uint64_t expected, const UpdateProgressFn& progress) {
    std::error_code ec;
    fs::create_directories(archive.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::uint64_t have = length_of(archive);
    if (expected > 0 && have > expected) {
        fs::remove(archive, ec);
        have = 0;
    }
    // A complete archive left by a failed install is not asked for again
    // (a range from its end would be refused); the digest and signature decide.
    if (expected > 0 && have == expected) return {};
    const std::optional<std::uint64_t> known = expected > 0 ? std::optional(expected) : std::nullopt;
    ByteReport report_bytes{progress, {}};
    // No new byte for the stall limit ends the download, whichever transport
    // was receiving: a stalled server is not retried for minutes.
    setup::StallWatch watch{have};
    if (setup::curl_download_file(url, archive, kAgent, 600, [&](std::uint64_t n) {
            watch.saw(n);
            report_bytes(n, known);
        }))
        return {};
    std::uint64_t offset = length_of(archive);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        const long stall = watch.left_seconds();
        if (stall == 0)
            return std::unexpected(
                fmt::format("Update download interrupted: no data arrived for {} s", setup::kStallLimit.count()));
        setup::ArchiveFile file;
        std::optional<std::string> fatal;
        std::optional<std::uint64_t> total = known;
        bool head = false;
        auto got = setup::client_stream(
            {url, kAgent, offset, 120, stall, 10},
            [&](const setup::StreamHead& h) {
                if (h.status != 200 && h.status != 206) {
                    fatal = fmt::format("Update server returned HTTP {}.", h.status);
                    return false;
                }
                if (h.status == 200 && offset > 0) offset = 0;
                if (!total && h.content_length) total = *h.content_length + offset;
                if (const auto e = file.open(archive, offset > 0)) {
                    fatal = e->message();
                    return false;
                }
                return true;
            },
            [&](std::string_view block) {
                if (const auto e = file.write(block)) {
                    fatal = e->message();
                    return false;
                }
                offset += block.size();
                watch.saw(offset);
                report_bytes(offset, total);
                return true;
            },
            head);
        if (fatal) return std::unexpected(*fatal);
        if (got) return {};
        if (!head) {
            if (attempt == 4) return std::unexpected("Update download failed: " + got.error());
            std::this_thread::sleep_for(std::chrono::seconds(2));
        } else if (attempt == 4) {
            return std::unexpected("Update download interrupted: " + got.error());
        }
    }
    return std::unexpected("Update download failed");
}

std::expected<std::string, std::string> install_update(const paths::Release& running, const UpdateProgressFn& progress) {
    const auto report = [&](const std::string& t, double f) {
        if (progress) progress(t, f);
    };
    report("Checking for updates\u2026", kDownloadFrom);
    auto checked = check_for_updates(true, running);
    if (!checked) return std::unexpected(checked.error());
    const Json& st = *checked;
    const auto avail = st.find("update_available");
    if (avail == st.end() || !avail->is_boolean() || !avail->get<bool>())
        return fmt::format("Loomstead {} (build {}) is already up to date.", running.version, running.build);
    const std::string version = text_member(st, "latest_version"), build = text_member(st, "latest_build");
    const std::string url = text_member(st, "download_url");
    const std::string sha = text::lower_ascii(text_member(st, "sha256"));
    const std::uint64_t bytes = bytes_member(st);
    const std::string page = text_member(st, "download_page", site_address());
    const auto ready_at = [&](const std::string& address) -> std::expected<std::string, std::string> {
        if (auto opened = setup::open_url(address); !opened) return std::unexpected(opened.error());
        return fmt::format("Loomstead {} (build {}) is ready at {} (opened in your browser).", version, build, address);
    };
    if (url.empty()) return ready_at(page);
    const std::string path_part = url.substr(0, url.find_first_of("?#"));
    if (path_part.size() <= 3 || !text::lower_ascii(path_part).ends_with(".zip")) return ready_at(url);
    if (auto https = setup::check_https(url); !https) return std::unexpected(https.error());

    const fs::path downloads = paths::support_dir() / "downloads";
    const fs::path archive = downloads / fmt::format("update-{}-b{}.zip", file_safe(version), file_safe(build));
    const Json source = archive_source(url, sha, bytes);
    keep_only_same_archive(archive, source);
    std::error_code ec;
    fs::create_directories(downloads, ec);
    if (!job::write_atomic(source_file(archive), source.dump()))
        return std::unexpected(fmt::format("{}: cannot write", text::utf8_lossy(source_file(archive).string())));
    if (auto got = download_zip(url, archive, bytes, progress); !got) return std::unexpected(got.error());
    if (sha.size() == 64) {
        report("Verifying update package checksum\u2026", 0.78);
        const auto digest = setup::sha256_file_hex(archive);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != sha) {
            discard_archive(archive);
            return std::unexpected("Downloaded update failed SHA-256 verification and was removed.");
        }
    }
    // The signature is always required, before anything is unpacked. The key
    // or the signature file missing is said as such; an archive whose
    // signature is refused is removed, so the next install fetches it anew.
    report("Verifying update signature\u2026", 0.8);
    const auto key = platform::update_public_key_pem();
    if (!key) return std::unexpected(fmt::format("Update signature key missing ({}); existing install kept untouched.", key.error()));
    // A key that cannot check anything says nothing about the archive: it is
    // kept for the install once the key is mended.
    if (auto usable = check_update_key(*key); !usable) {
        const auto file = platform::update_key_file();
        return std::unexpected(fmt::format("Update signature key unusable ({}{}); existing install kept untouched.",
                                           file ? text::utf8_lossy(file->string()) + ": " : std::string(),
                                           usable.error()));
    }
    const auto sig = fetch_signature(url);
    if (!sig)
        return std::unexpected(fmt::format("Update signature file missing ({}: {}); existing install kept untouched.",
                                           signature_url(url), sig.error()));
    if (!verify_signature(archive, *sig, *key)) {
        discard_archive(archive);
        return std::unexpected(kBadSignature);
    }

    report("Unpacking update\u2026", 0.84);
    const fs::path unpack = downloads / "update-unpack";
    fs::remove_all(unpack, ec);
    fs::create_directories(unpack, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto got = setup::extract_archive(archive, unpack); !got)
        return std::unexpected("Could not unpack update: " + got.error());
    const auto found = find_mac_app(unpack, 0);
    if (!found) return std::unexpected("Update archive contained no Loomstead.app");

    paths::Release fresh{version, build};
    if (const auto t = job::read_text(*found / "Contents" / "Resources" / "RELEASE"); t && text::is_utf8(*t)) {
        const auto v = paths::parse_release(*t, "version"), b = paths::parse_release(*t, "build");
        if (v && b) fresh = {*v, *b};
    }

    const fs::path target = setup::installed_bundle(), staging = setup::staging_bundle();
    fs::remove_all(staging, ec);
    fs::create_directories(target.parent_path(), ec);
    if (ec || !catalogs::copy_tree_all(*found, staging)) return std::unexpected("Could not stage update into /Applications.");
    if (auto swapped = setup::swap_in(staging, target); !swapped) return std::unexpected(swapped.error());

    report("Updating host plugins\u2026", 0.95);
    const auto hosts = update_hosts(target / "Contents" / "Resources", fresh);
    setup::retire_old_install();
    fs::remove_all(unpack, ec);
    discard_archive(archive);
    (void)sync_cached_status(fresh);
    report("Update installed.", 1.0);
    const std::string list = hosts.empty() ? std::string() : fmt::format(" ({})", fmt::join(hosts, ", "));
    return fmt::format("Updated to Loomstead {} (build {}){}. Quit and reopen your host app(s) once to load the "
                       "updated plugin.",
                       fresh.version, fresh.build, list);
}

}  // namespace brevant::updater
