#pragma once
// The update status of brevant: whether a newer release exists, kept as one
// JSON object in update-status.json of the support folder (copied into the
// Photoshop and Affinity job folders).
//
// This build has no update service configured: a check that has to ask the
// network fails with the cause "no update service is set", and the stored
// status is judged anew against the running release.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "job.hpp"
#include "paths.hpp"

namespace brevant::updater {

// The values an update status is built from; an empty text is "not given".
struct StatusInputs {
    std::int64_t checked_at = 0;  // Unix seconds
    std::string latest_version;
    std::string latest_build;
    std::string notes;
    std::string download_url;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::string download_page;
    bool checked_ok = false;
};

// The maker's site address: the base of the default download page and the
// address named in a failed check's message. No default yet.
std::string site_address();

// (major, minor, patch) of "v1.10.2-beta"; a piece without leading digits is 0.
struct Semver {
    std::uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Semver&) const = default;
};
Semver parse_semver(std::string_view text);
// The digits of the text read as one number: "b123" and "1.2.3" give 123;
// 0 without digits or past 32 bits.
std::uint32_t parse_build(std::string_view text);

// The status object in its fixed key order, with "update_available" and
// "badge_text" judged against the running release.
Json build_status_value(const paths::Release& release, const StatusInputs& in);

std::filesystem::path update_status_path();
// Writes the status to the support folder and the two job folders; errors
// are ignored.
void save_update_status(const Json& status);

// The stored status judged anew against the running release (no network),
// saved again.
Json sync_cached_status(const paths::Release& release);

// Without force, a fresh stored status of this release (at most a day old)
// is answered unchanged; otherwise the service is asked. With force a failed
// check is the error "Could not check for updates right now ({cause}). Visit
// {site} to check manually."; without force it answers sync_cached_status.
std::expected<Json, std::string> check_for_updates(bool forced, const paths::Release& release);

// Under BREVANT_AUTOTEST: notify(sync_cached_status) at once on this thread.
// Otherwise refreshes the stored status and checks on a detached thread,
// handing a successful result to notify.
void maybe_background_check_notify(const paths::Release& release, std::function<void(Json)> notify);
void maybe_background_check(const paths::Release& release);

}  // namespace brevant::updater
