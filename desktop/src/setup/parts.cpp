// Downloadable catalogue parts: the manifest, the markers, the resumable and
// verified download, the unpack into the catalogue folder; the catalogue
// root file; and the copy of the running bundle into the applications folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "setup.hpp"
#include "setup/internal.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Brings a catalogue part from its manifest entry to a folder under the catalogue root, and puts
// the app or a launcher for it in place. install_part works in a fixed order: download, hash,
// unpack into a staging folder, swap, marker. part_installed reads that marker back, so it has to
// be written after the swap. The archive's length on disk is the resume state that both downloads
// share, and one StallWatch spans them. place and place_launcher likewise finish their work under
// a temporary name before it takes the final one.
constexpr std::size_t kBlock = 1 << 20;
constexpr int kMaxRequests = 6;
constexpr const char* kSetupAgent = "Loomstead/0.9 (Setup)";

// A name that stays one folder inside the catalogue folder.
bool plain_component(std::string_view name) {
    // Part names come from the manifest and are joined into folder, archive, staging and marker
    // paths. "a/b" or ".." would lead out of the intended folder, and a zero byte would end the
    // path early in a system call. "stars.v2" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The fallback download with the in-process client: resumes with a byte
// range; a server that ignores it makes the file start again. Every request
// counts towards the six, a response that adds no byte counts as failed, and
// the download ends once no byte has arrived for the stall limit, counted
// from the last byte either transport received.
std::expected<void, std::string> client_download_part(const Part& part, const fs::path& archive, std::uint64_t& have,
                                                      StallWatch& watch, const catalogs::ProgressFn& progress) {
    for (int request = 1; have < part.bytes; ++request) {
        const long stall = watch.left_seconds();
        if (stall == 0)
            return std::unexpected(fmt::format("download failed: no data arrived for {} s", kStallLimit.count()));
        ArchiveFile file;
        std::optional<std::string> write_error;
        bool bad_status = false, head = false;
        std::uint64_t added = 0;
        auto got = client_stream(
            {part.url, kSetupAgent, have, 0, stall, 10},
            [&](const StreamHead& h) {
                // Refused before the archive is opened, so the body of an error page is not
                // written into it.
                if (h.status < 200 || h.status >= 300) {
                    bad_status = true;
                    return false;
                }
                // Only 206 continues from the requested offset. With 700 of 1000 bytes held, a 206
                // appends from byte 700, while a 200 carries the whole file, so the count returns
                // to 0 and the open below does not append.
                if (have > 0 && h.status != 206) have = 0;
                if (const auto e = file.open(archive, have > 0)) {
                    write_error = e->message();
                    return false;
                }
                return true;
            },
            [&](std::string_view block) {
                if (const auto e = file.write(block)) {
                    write_error = disk_error(*e);
                    return false;
                }
                // have is the caller's variable and follows the length of the archive; added
                // counts this request alone and tells one that brought data from one that did not.
                have += block.size();
                added += block.size();
                watch.saw(have);
                if (progress) progress(have);
                return true;
            },
            head);
        // The failure lies with the local file, so no further request is spent on it.
        if (write_error) return std::unexpected(*write_error);
        // Enough bytes end the loop even if the transfer itself reported an error; the hash in
        // install_part decides whether they are the right ones.
        if (have >= part.bytes) break;
        const bool answered = got && !bad_status && added > 0;
        if (request >= kMaxRequests) {
            const std::string why = !got         ? got.error()
                                    : bad_status ? "the server answered with an error status"
                                    : added == 0 ? "the server sent no data"
                                                 : "the transfer ended early";
            return std::unexpected("download failed: " + why);
        }
        // A failed request waits before the next one; a body cut short goes
        // on at once from where it ended.
        if (!answered && (!head || bad_status || added == 0)) std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return {};
}

}  // namespace

std::vector<Part> parse_manifest(const Json& m, std::vector<std::string>* skipped) {
    std::vector<Part> out;
    if (!m.is_object()) return out;
    const auto parts = m.find("parts");
    if (parts == m.end() || !parts->is_array()) return out;
    std::size_t n = 0;
    for (const auto& e : *parts) {
        // Counts skipped entries too, so "part 3" in a message is the third element of the array,
        // counted from 1.
        ++n;
        const auto skip = [&](std::string why) {
            if (skipped) skipped->push_back(std::move(why));
        };
        if (!e.is_object()) {
            skip(fmt::format("part {}: incomplete entry", n));
            continue;
        }
        const auto text_of = [&](const char* k) -> std::optional<std::string> {
            const auto it = e.find(k);
            if (it == e.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        const auto name = text_of("name"), url = text_of("url"), sha = text_of("sha256");
        const auto bytes = e.find("bytes");
        // A Json value built in code can hold a size as a signed integer, so that form is accepted
        // when it is not negative; -1, 1.5 and "12" are refused.
        if (!name || !url || !sha || bytes == e.end() ||
            (!bytes->is_number_unsigned() && !(bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0))) {
            skip(fmt::format("part {}: incomplete entry", n));
            continue;
        }
        if (!plain_component(*name)) {
            skip(fmt::format("{}: not a plain file name", text::utf8_lossy(*name)));
            continue;
        }
        // Lower case because hex writes lower-case digits and the two hashes are compared as plain
        // text.
        out.push_back({*name, *url, bytes->get<std::uint64_t>(), text::lower_ascii(*sha)});
    }
    return out;
}

// A missing resource gives an empty list, and so does JSON that cannot be read: it becomes a null
// value, which parse_manifest turns away as not an object.
std::vector<Part> manifest() {
    const auto path = paths::resource("catalogs.json");
    if (!path) return {};
    return parse_manifest(job::read_json(*path).value_or(Json()));
}

// For a part "stars" this is ".stars.sha256" beside the folder "stars", not inside it, so
// replacing the folder leaves the marker to be rewritten separately.
fs::path marker(const fs::path& root, const Part& part) { return root / fmt::format(".{}.sha256", part.name); }

// Compares the marker with the manifest's hash and does not hash the unpacked files again. Once
// the manifest brings a new hash, the old marker no longer matches and the part counts as not
// installed.
bool part_installed(const fs::path& root, const Part& part) {
    if (!plain_component(part.name)) return false;
    const auto m = job::read_text(marker(root, part));
    return m && text::trim(*m) == part.sha256 && is_dir(root / part.name);
}

std::string hex(std::string_view digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // The byte 0xA7 gives the indexes 10 and 7, so "a7". It is taken as unsigned because a
    // negative char would shift to a negative index.
    for (unsigned char c : digest) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(kBlock);
    std::optional<std::string> error;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept as text at once, since later calls may change errno, and returned only after
            // the descriptor and the digest context have been released.
            error = errno_text(errno);
            break;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf.data(), std::size_t(n));
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (error) return std::unexpected(*error);
    return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::expected<void, std::string> install_part(const fs::path& root, const Part& part,
                                              const catalogs::ProgressFn& progress) {
    // The name and the address are checked before any folder is made or any path is built from
    // them.
    if (!plain_component(part.name)) return std::unexpected(fmt::format("{}: not a plain part name", part.name));
    if (auto https = check_https(part.url); !https) return https;
    const fs::path downloads = paths::support_dir() / "downloads";
    std::error_code ec;
    fs::create_directories(downloads, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path archive = downloads / (part.name + ".tar");
    std::uint64_t have = file_length(archive);
    // A file longer than the manifest's size cannot be the beginning of the right archive, so it
    // is not resumed. One of exactly that size skips both downloads and goes straight to the hash.
    if (have > part.bytes) {
        fs::remove(archive, ec);
        have = 0;
    }
    StallWatch watch{have};
    if (have < part.bytes) {
        (void)curl_download_file(part.url, archive, kSetupAgent, 3600, [&](std::uint64_t n) {
            watch.saw(n);
            if (progress) progress(n);
        });
        // The first transport's result is ignored; the length on disk says what is still to fetch,
        // and the in-process client goes on from there.
        have = file_length(archive);
    }
    if (have < part.bytes)
        if (auto got = client_download_part(part, archive, have, watch, progress); !got) return got;
    const auto digest = sha256_file_hex(archive);
    if (!digest) return std::unexpected(digest.error());
    // The archive has to go: at full length it would skip the download on the next try and fail
    // the same check again.
    if (*digest != part.sha256) {
        fs::remove(archive, ec);
        return std::unexpected(fmt::format("{} arrived damaged; press Install again", part.name));
    }
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
    // Lies in the root beside the final folder, so both are normally on one volume; the leading
    // dot keeps it apart from the part's own name.
    const fs::path staging = root / fmt::format(".{}.unpack", part.name);
    (void)remove_tree(staging);
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(ec.message());
    // From here on every way out removes the staging folder.
    const auto failed = [&](std::string text) -> std::expected<void, std::string> {
        (void)remove_tree(staging);
        return std::unexpected(std::move(text));
    };
    if (auto unpacked = extract_archive(archive, staging); !unpacked) return failed(disk_text(unpacked.error()));
    // The installed part is replaced only by a folder of the part's name.
    const fs::path unpacked = staging / part.name;
    // The status of the entry itself is asked for, so a link of the right name is not taken for a
    // folder.
    if (!fs::is_directory(fs::symlink_status(unpacked, ec))) {
        fs::remove(archive, ec);  // verified, so fetching it again gives the same
        return failed(fmt::format("{}: the download holds no folder named {}", part.name, part.name));
    }
    // The new folder and the old one change places in one step: a part
    // killed half way leaves the old catalogue or the new, never none.
    if (auto swapped = swap_in(unpacked, root / part.name); !swapped) return failed(swapped.error());
    (void)remove_tree(staging);
    (void)job::write_direct(marker(root, part), part.sha256);
    // Removed only now: after a failed unpack or swap the complete archive stays, and the next try
    // needs no download.
    fs::remove(archive, ec);
    return {};
}

// Best effort: neither a failure to make the folder nor one to write the file reaches the caller.
void write_catalog_root(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(paths::support_dir(), ec);
    (void)job::write_atomic(paths::support_dir() / "catalog-root.txt", text::utf8_lossy(folder.string()));
}

fs::path installed_bundle() { return platform::applications_dir() / "Loomstead.app"; }
// A sibling of the installed bundle, so that the copy is complete before place swaps it in. place
// also clears this path at its start, in case an earlier run left a copy there.
fs::path staging_bundle() { return platform::applications_dir() / ".Loomstead.app.new"; }

std::expected<fs::path, std::string> place() {
    const auto bundle = paths::app_bundle();
    if (!bundle) return std::unexpected("not running from an app");
    const fs::path target = installed_bundle(), staging = staging_bundle();
    (void)remove_tree(staging);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec || !catalogs::copy_tree_all(*bundle, staging)) return std::unexpected("could not copy Loomstead into Applications");
    if (auto swapped = swap_in(staging, target); !swapped) return std::unexpected(swapped.error());
    // Comes after the swap, so a failed copy or swap returns before the old install is retired.
    retire_old_install();
    return target;
}

namespace {
constexpr std::string_view kLauncherMark = "# Loomstead launcher";
}

// exec lets the program take the shell's place, and "$@" hands on the arguments with their blanks
// intact. place_launcher compares this text with the file on disk, so a change of wording makes it
// rewrite launchers already placed.
std::string launcher_text(const fs::path& program) {
    return "#!/bin/sh\n" + std::string(kLauncherMark) + ": starts the app where it was unpacked.\nexec " +
           shell_quoted(program) + " \"$@\"\n";
}

std::expected<void, std::string> place_launcher() {
    // A running bundle and a development build need no launcher; neither counts as an error.
    if (paths::app_bundle() || dev_build()) return {};
    const fs::path program = platform::executable_path();
    if (program.empty()) return std::unexpected("the app's own path is unknown");
    const fs::path target = paths::installed_bundle_exe();
    struct stat st {};
    // lstat looks at the entry itself, so a link at the target is not a regular file, yields no
    // text and is left alone.
    if (::lstat(target.c_str(), &st) == 0) {
        const auto text = S_ISREG(st.st_mode) ? job::read_text(target) : std::nullopt;
        if (!text || text->find(kLauncherMark) == std::string::npos) return {};  // an installed app
        // A launcher that already names this program is kept. One that names another path, as
        // after the unpacked app was moved, falls through and is rewritten.
        if (*text == launcher_text(program)) return {};
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(at(target.parent_path(), ec));
    // Written whole under a temporary name, executable before it is renamed
    // into place.
    std::string temp;
    const int fd = job::create_temp_beside(target, temp);
    if (fd < 0) return std::unexpected(at(target, std::error_code(errno, std::generic_category())));
    const std::string body = launcher_text(program);
    const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                         ::fchmod(fd, 0755) == 0;
    // Saved before close and rename, which may overwrite the errno of a failed write or fchmod.
    const int err = errno;
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = written ? errno : err;
        ::unlink(temp.c_str());
        return std::unexpected(at(target, std::error_code(e, std::generic_category())));
    }
    return {};
}

}  // namespace brevant::setup
