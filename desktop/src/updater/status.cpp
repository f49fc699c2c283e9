// The update check and the update status files.
#include "updater.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform.hpp"
#include "setup.hpp"
#include "text.hpp"
#include "suite_values.hpp"

namespace brevant::updater {

namespace fs = std::filesystem;

namespace {

// Finds out whether a newer release exists and keeps the answer in status files. A check fetches
// the manifest, then a store address if that gives nothing usable; parse_manifest_json reads
// either answer and build_status_value compares it with the running release to make one status
// record. save_update_status writes that record to the support folder and two job folders, and
// only the support copy is read back. sync_cached_status rebuilds the record from that copy
// without the network, which also serves as the result when an unforced check fails.
std::int64_t now_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : s;
}

std::string trimmed(std::string_view t) {
    std::size_t a = 0, b = t.size();
    while (a < b && std::isspace(static_cast<unsigned char>(t[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(t[b - 1]))) --b;
    return std::string(t.substr(a, b - a));
}

// The leading run of digits as a 32-bit number; 0 when empty or too large.
std::uint32_t leading_number(std::string_view piece) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        v = v * 10 + std::uint64_t(piece[i] - '0');
        // Tested after each digit, so v stays far below the 64-bit limit however long the run is.
        if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
    }
    return std::uint32_t(v);
}

std::string text_of(const Json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative numbers, fractions and numbers written as text give nullopt, so a caller can tell a
// missing value from a real 0.
std::optional<std::uint64_t> unsigned_of(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

constexpr const char* kUpdaterAgent = "Loomstead/0.9 (Updater)";

std::string site_address() { return platform::site_url(); }

// Returns a value only for status 200 with a JSON object as the body. Anything else becomes a
// short reason, which check_for_updates can show to the user when it comes from the manifest
// address.
std::expected<Json, std::string> fetch_json(const std::string& address) {
    auto got = setup::http_get_text(address, kUpdaterAgent, 10);
    if (!got) return std::unexpected(got.error());
    const std::string body = trimmed(got->body);
    std::optional<Json> value;
    std::string parse_error;
    if (body.starts_with('{')) {
        try {
            // The nesting is checked before the parser sees the text; a body that is too deep is
            // thrown into the same catch as a syntax error and reported as invalid JSON.
            if (auto deep = suite::values::json_too_deep(body)) throw std::length_error(*deep);
            value = Json::parse(body);
        } catch (const std::exception& e) {
            parse_error = e.what();
        }
    }
    if (got->status == 200 && value && value->is_object()) return *value;
    // Only what is not a real manifest is looked at for a challenge page.
    const std::string low = text::lower_ascii(body);
    for (const char* mark : {"just a moment", "cf-mitigated", "challenge-platform"})
        if (low.find(mark) != std::string::npos)
            return std::unexpected(fmt::format("Cloudflare challenge (HTTP {})", got->status));
    if (got->status != 200 || !body.starts_with('{')) return std::unexpected(fmt::format("HTTP {}", got->status));
    // Reached only with status 200 and a body that starts with a brace but did not parse, so
    // parse_error has been set.
    return std::unexpected(fmt::format("invalid JSON: {}", parse_error));
}

// Decides whether a stored status can stand in for a new check: it must come from a successful
// check made for this same version and build, less than a day ago.
bool reusable(const Json& o, const paths::Release& release, std::int64_t now) {
    if (!o.is_object()) return false;
    const auto ok = o.find("checked_ok");
    const auto cv = o.find("current_version"), cb = o.find("current_build");
    const bool same = ok != o.end() && ok->is_boolean() && ok->get<bool>() && cv != o.end() && cv->is_string() &&
                      *cv == release.version && cb != o.end() && cb->is_string() && *cb == release.build;
    const auto at = unsigned_of(o, "checked_at");
    // A time ahead of the clock counts as age 0. Without a time the age is now itself, which is
    // far beyond the limit. With now at 1000000, a check at 913601 has age 86399 and is reused;
    // one at 913600 is not.
    const std::int64_t age = at ? std::max<std::int64_t>(0, now - std::int64_t(*at)) : now;
    return same && age <= 86399;
}

// Accepts two shapes, told apart by their version member: version with a mac object for the
// download, or new_version as the store answers. If version is present as text, new_version is not
// looked at. With neither, nullopt makes the caller try its next source.
std::optional<Json> parse_manifest_json(const Json& v, const paths::Release& release, std::int64_t now) {
    if (!v.is_object()) return std::nullopt;
    StatusInputs in;
    in.checked_at = now;
    in.checked_ok = true;
    if (const auto it = v.find("version"); it != v.end() && it->is_string()) {
        in.latest_version = it->get<std::string>();
        in.latest_build = text_of(v, "build");
        in.notes = text_of(v, "notes");
        in.download_page = text_of(v, "download_page");
        if (const auto mac = v.find("mac"); mac != v.end() && mac->is_object()) {
            // A mac object without a text url leaves this empty, and install_update then opens the
            // download page in the browser.
            in.download_url = text_of(*mac, "url");
            in.sha256 = text_of(*mac, "sha256");
            in.bytes = unsigned_of(*mac, "bytes").value_or(0);
        }
        return build_status_value(release, in);
    }
    if (const auto it = v.find("new_version"); it != v.end() && it->is_string()) {
        in.latest_version = it->get<std::string>();
        in.latest_build = text_of(v, "build");
        // No digest or size is read from this shape.
        in.download_url = text_of(v, "download_link");
        in.download_page = text_of(v, "homepage");
        return build_status_value(release, in);
    }
    return std::nullopt;
}

// Reads up to three dotted numbers and takes missing ones as 0: " v1.4" gives 1, 4, 0. Text after
// the digits of a part is dropped, so 1.4.0-rc2 equals 1.4.0 and the build number has to separate
// them.
Semver parse_semver(std::string_view text) {
    std::string t = trimmed(text);
    std::size_t start = 0;
    while (start < t.size() && (t[start] == 'v' || t[start] == 'V')) ++start;
    // rest points into t, so t must live as long as the loop uses it.
    std::string_view rest = std::string_view(t).substr(start);
    std::uint32_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        parts[i] = leading_number(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

// Joins all the digits in the text, unlike leading_number: b45 gives 45, but 1.20 gives 120. No
// digits, or a number above 32 bits, gives 0, which never counts as newer.
std::uint32_t parse_build(std::string_view text) {
    std::string digits;
    for (char c : trimmed(text))
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : digits) {
        v = v * 10 + std::uint64_t(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
    }
    return std::uint32_t(v);
}

// Both fresh answers and stored records pass through here, so update_available and the badge are
// worked out anew for the given release and not copied from an old record.
Json build_status_value(const paths::Release& release, const StatusInputs& in) {
    bool update = false;
    if (!in.latest_version.empty()) {
        const Semver latest = parse_semver(in.latest_version), running = parse_semver(release.version);
        if (latest != running) {
            update = latest > running;
        } else {
            // Builds count only between equal versions. Running 1.4.0 b45, an offer of 1.4.0 b46
            // is an update, while 1.3.9 b99 is not.
            update = parse_build(in.latest_build) > parse_build(release.build);
        }
    }
    std::string badge;
    if (update) {
        badge = in.latest_build.empty() ? fmt::format("Update available \u00b7 v{}", in.latest_version)
                                        : fmt::format("Update available \u00b7 {} b{}", in.latest_version,
                                                      in.latest_build);
    }
    Json s = Json::object();
    s["schema"] = "harrowick.loomstead.update/v1";
    s["checked_at"] = in.checked_at;
    s["checked_ok"] = in.checked_ok;
    s["current_version"] = release.version;
    s["current_build"] = release.build;
    s["update_available"] = update;
    // With no known latest version the running one is reported, so this member is not left empty,
    // and update stays false.
    s["latest_version"] = in.latest_version.empty() ? release.version : in.latest_version;
    s["latest_build"] = in.latest_build.empty() ? release.build : in.latest_build;
    s["badge_text"] = badge;
    s["notes"] = in.notes;
    s["download_url"] = in.download_url;
    s["sha256"] = in.sha256;
    s["bytes"] = in.bytes;
    s["download_page"] = in.download_page.empty() ? site_address() : in.download_page;
    s["error"] = "";
    return s;
}

fs::path update_status_path() { return paths::support_dir() / "update-status.json"; }

// Each copy is written on its own and failures are not reported, so a folder that cannot be
// written does not stop the others or the check.
void save_update_status(const Json& status) {
    const std::string text = job::pretty(status);
    std::error_code ec;
    fs::create_directories(paths::support_dir(), ec);
    job::write_atomic(update_status_path(), text);
    fs::create_directories(paths::default_job(), ec);
    job::write_atomic(paths::default_job() / "update-status.json", text);
    ec.clear();
    fs::create_directories(paths::affinity_job(), ec);
    if (!ec) job::write_atomic(paths::affinity_job() / "update-status.json", text);
}

// Run after an install, this clears the update notice: a stored latest of 1.4.0 b46 is no longer
// newer once the release passed in is 1.4.0 b46.
Json sync_cached_status(const paths::Release& release) {
    const std::int64_t now = now_seconds();
    StatusInputs in;
    const auto stored = job::read_json(update_status_path());
    if (!stored || !stored->is_object()) {
        in.checked_at = now;
    } else {
        const Json& o = *stored;
        in.latest_version = text_of(o, "latest_version");
        in.latest_build = text_of(o, "latest_build");
        in.notes = text_of(o, "notes");
        in.download_url = text_of(o, "download_url");
        in.sha256 = text_of(o, "sha256");
        in.bytes = unsigned_of(o, "bytes").value_or(0);
        in.download_page = text_of(o, "download_page");
        const auto cv = o.find("current_version"), cb = o.find("current_build");
        const bool same = cv != o.end() && cv->is_string() && *cv == release.version && cb != o.end() &&
                          cb->is_string() && *cb == release.build;
        // The time and success of a check belong to the release it was made for. Keeping the
        // stored time, not now, also means that rewriting the file does not make an old check look
        // recent to reusable.
        if (same) {
            in.checked_at = std::int64_t(unsigned_of(o, "checked_at").value_or(0));
            const auto ok = o.find("checked_ok");
            in.checked_ok = ok != o.end() && ok->is_boolean() && ok->get<bool>();
        }
    }
    Json status = build_status_value(release, in);
    save_update_status(status);
    return status;
}

// A forced check skips the cache and reports failure as an error; an unforced one always ends in a
// status, if need be the cached one.
std::expected<Json, std::string> check_for_updates(bool forced, const paths::Release& release) {
    const std::int64_t now = now_seconds();
    if (!forced)
        if (const auto stored = job::read_json(update_status_path()); stored && reusable(*stored, release, now))
            return *stored;
    std::string cause;
    if (auto m = fetch_json(platform::update_manifest_url())) {
        if (auto st = parse_manifest_json(*m, release, now)) {
            save_update_status(*st);
            return *st;
        }
        cause = "manifest missing version field";
    } else {
        // Only the manifest's failure is kept for the message; a failure of the store address
        // after it adds nothing.
        cause = m.error();
    }
    const std::string fallback =
        fmt::format("{}/?edd_action=get_version&item_id={}", site_address(), platform::store_item());
    if (auto m = fetch_json(fallback))
        if (auto st = parse_manifest_json(*m, release, now)) {
            save_update_status(*st);
            return *st;
        }
    // Runs for forced checks too, so the status files match the running release even when an error
    // is returned.
    Json cached = sync_cached_status(release);
    if (forced)
        return std::unexpected(fmt::format("Could not check for updates right now ({}). Visit {} to check manually.",
                                           cause, site_address()));
    return cached;
}

void maybe_background_check_notify(const paths::Release& release, std::function<void(Json)> notify) {
    // With this variable set there is no thread and no network: notify gets the cached status
    // before the call returns.
    if (std::getenv("BREVANT_AUTOTEST")) {
        notify(sync_cached_status(release));
        return;
    }
    (void)sync_cached_status(release);
    // The cached status is saved before the thread starts, so the two writes of this call cannot
    // overlap. The thread is detached and may outlive the caller, hence the captured copies.
    // notify runs on that thread, so it must be fit to be called from there.
    std::thread([release, notify = std::move(notify)] {
        if (auto s = check_for_updates(false, release)) notify(std::move(*s));
    }).detach();
}

void maybe_background_check(const paths::Release& release) {
    maybe_background_check_notify(release, [](Json) {});
}

}  // namespace brevant::updater
