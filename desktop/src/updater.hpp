#pragma once
// Updates of brevant: the update check against the maker's manifest (over
// HTTPS, falling back to the store's version query), the update status kept
// as one JSON object in update-status.json of the support folder (copied into
// the Photoshop and Affinity job folders), and the verified update install.
//
// An update archive is installed only when its detached Ed25519 signature
// (the file at the download address with ".sig" appended before any query)
// verifies against the maker's key (platform::update_public_key_pem) and, when
// the status carries a digest, its SHA-256 matches. The files by role live in
// updater/.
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

// The maker's site address (platform::site_url): the base of the fallback
// query, the default download page and the address named in a failed
// check's message.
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

// GET of the address (10 s, the updater's user agent) as JSON: a challenge
// page is "Cloudflare challenge (HTTP {})" (tested only when the status is
// not 200 or the body is not a JSON object), another status or a body that
// is not an object "HTTP {}", bad JSON "invalid JSON: {}".
std::expected<Json, std::string> fetch_json(const std::string& address);
// The status of a maker's manifest ("version", "build", "notes",
// "download_page", "mac": {"url", "sha256", "bytes"}) or of a store answer
// ("new_version", "build", "download_link", "homepage"); nothing without a
// version.
std::optional<Json> parse_manifest_json(const Json& value, const paths::Release& release, std::int64_t now);

// Whether a stored status answers a check without the network: a successful
// check of this very release at most 86399 s before `now`.
bool reusable(const Json& stored, const paths::Release& release, std::int64_t now);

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

// --- The update install ---

// Progress of an install: the text for the status line and the fraction of
// the whole install (0 to 1).
using UpdateProgressFn = std::function<void(const std::string& text, double fraction)>;

// Asks the service afresh and, when a newer release has a direct download,
// downloads it (resuming), verifies its signature and digest, unpacks it,
// swaps it in for the bundle in the applications folder and brings the host
// plug-ins up to it. The message for the user, or the failure text.
std::expected<std::string, std::string> install_update(const paths::Release& running,
                                                       const UpdateProgressFn& progress);
// The archive download: curl first, then the in-process client (4 attempts,
// resuming). A file that already has the expected size is not fetched again.
std::expected<void, std::string> download_zip(const std::string& url, const std::filesystem::path& archive,
                                              std::uint64_t expected_bytes, const UpdateProgressFn& progress);
// The first folder "Loomstead.app" at or below the folder (depth at most 3
// below the first call's 0; links not followed).
std::optional<std::filesystem::path> find_mac_app(const std::filesystem::path& folder, int depth);
// The address of an archive's signature: ".sig" appended to the path, before
// any query or fragment.
std::string signature_url(const std::string& url);
// Whether the PEM text holds an Ed25519 public key; what is wrong when not.
std::expected<void, std::string> check_update_key(const std::string& public_key_pem);
// Whether the signature (raw 64 bytes) of the file verifies with the PEM
// Ed25519 public key; the error text when it does not.
std::expected<void, std::string> verify_signature(const std::filesystem::path& file, std::string_view signature,
                                                  const std::string& public_key_pem);

}  // namespace brevant::updater
