/*
 * Keeps an opaque pipeline blob on disk between runs, under a name built from adapter ids, hashes
 * and backend text. pipeline_cache_file_for picks folder and name without touching the disk; load
 * reads the file and seeds the provider; store asks the provider for its data and saves it if it
 * changed. load has to come before store, because store compares against the bytes load kept.
 * Failures surface only as an empty blob, false or nullopt.
 */
#include "pipeline_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace gantrix {

uint64_t fnv1a(std::string_view bytes, uint64_t h) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

uint64_t shader_source_hash(std::span<const std::string_view> texts, std::string_view version) {
    uint64_t h = kFnvOffset;
    for (auto t : texts) h = fnv1a(t, h);
    return fnv1a(version, h);
}

std::string cache_file_name(uint32_t vendor, uint32_t device, std::string_view backend, std::string_view adapter_name,
                            uint64_t source_hash) {
    // The widths are minimums: vendor 0x10de gives "10de", while 0x10005 gives five digits. The
    // adapter name goes in as a hash, so a slash or space in it cannot reach the file name.
    return fmt::format("{:04x}_{:04x}_{}_{:016x}_{:016x}.bin", vendor, device, backend, fnv1a(adapter_name),
                       source_hash);
}

std::string cache_temp_name(const std::string& file_name, long pid) {
    std::string base = file_name;
    // Only the three letters go and the dot stays, so "a.bin" with pid 42 becomes "a.tmp.42".
    if (base.ends_with("bin")) base.resize(base.size() - 3);
    return fmt::format("{}tmp.{}", base, pid);
}

namespace {

const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, which lets the folder choice fall through to the next
    // one.
    return v && *v ? v : nullptr;
}

// Makes each missing folder of `dir` with `mode` (before the mask).
bool make_folders(const std::filesystem::path& dir, mode_t mode) {
    std::filesystem::path at;
    for (const auto& part : dir) {
        at /= part;
        // Existing parts, including the leading "/" of an absolute path, answer EEXIST and are
        // passed over.
        if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A real folder (not a symlink) owned by this user and closed to others.
bool private_folder(const std::filesystem::path& dir) {
    struct stat st{};
    // lstat looks at the link itself, so a symlink to a folder fails the S_ISDIR test below.
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // No group or other bit may be set: 0700 passes, 0750 leaves 050 and fails.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool write_all(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A short write only advances the offset; the loop then writes the rest.
        done += size_t(n);
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> cache_folder_from_env() {
    if (const char* root = env_nonempty("QY_SUPPORT_ROOT")) return std::filesystem::path(root) / "gpu-cache";
    if (const char* xdg = env_nonempty("XDG_CACHE_HOME")) return std::filesystem::path(xdg) / "loomstead/qy-gpu-cache";
    if (const char* home = env_nonempty("HOME")) return std::filesystem::path(home) / ".cache/loomstead/qy-gpu-cache";
    return std::nullopt;
}

std::vector<uint8_t> read_cache_file(const std::filesystem::path& file) {
    std::vector<uint8_t> out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // A read error drops what was already gathered, so a truncated blob is not offered
                // to the provider.
                out.clear();
                break;
            }
            if (n == 0) break;
            out.insert(out.end(), buf, buf + n);
        }
    }
    ::close(fd);
    return out;
}

bool save_cache_file(const std::filesystem::path& folder, bool per_user, const std::string& file_name,
                     std::span<const uint8_t> data, std::span<const uint8_t> previous) {
    if (data.empty() || std::ranges::equal(data, previous)) return false;
    if (!make_folders(folder, per_user ? 0700 : 0777)) return false;
    // mkdir leaves the mode and owner of an existing folder alone, so they are checked after the
    // folders are made.
    if (per_user && !private_folder(folder)) return false;
    const auto tmp = folder / cache_temp_name(file_name, long(::getpid()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool wrote = write_all(fd, data);
    // Closed even after a failed write, so the descriptor is released; an error reported by close
    // also counts as a failed save.
    const bool closed = ::close(fd) == 0;
    // Both names lie in one folder, so the rename replaces the old file in one step and a reader
    // sees either the old blob or the new one.
    if (!wrote || !closed || ::rename(tmp.c_str(), (folder / file_name).c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

void PipelineCacheFile::load(PipelineCacheProvider& p) {
    loaded = read_cache_file(folder / file_name);
    p.seed(loaded);
}

bool PipelineCacheFile::store(PipelineCacheProvider& p) const {
    const auto data = p.data();
    return save_cache_file(folder, per_user, file_name, data, loaded);
}

std::optional<PipelineCacheFile> pipeline_cache_file_for(uint32_t vendor, uint32_t device, std::string_view backend,
                                                         std::string_view adapter_name, uint64_t source_hash) {
    auto folder = cache_folder_from_env();
    if (!folder) return std::nullopt;
    PipelineCacheFile f;
    f.folder = *folder;
    // Has to test the same variable that cache_folder_from_env tries first, or the ownership check
    // would apply to the wrong kind of folder.
    f.per_user = env_nonempty("QY_SUPPORT_ROOT") == nullptr;
    f.file_name = cache_file_name(vendor, device, backend, adapter_name, source_hash);
    return f;
}

}  // namespace gantrix
