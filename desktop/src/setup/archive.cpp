// Untrusted archives (catalogue parts, the panel package, update archives)
// unpacked safely, and the swap of an installed bundle.
#include <archive.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <archive_entry.h>

#include "setup.hpp"
#include "setup/internal.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Owns the libarchive read handle, so each return in extract_archive, early or late, frees it
// through the destructor.
struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};
struct Writer {
    archive* a = archive_write_disk_new();
    ~Writer() { archive_write_free(a); }
};

// libarchive may hold no message for a failure, giving a null or empty string; the fallback then
// keeps the caller's error from being blank.
std::string archive_error(archive* a, const char* fallback) {
    const char* e = archive_error_string(a);
    return e && *e ? std::string(e) : std::string(fallback);
}

}  // namespace

// Reads one entry at a time, rewrites its name to lie under the destination, then copies its data
// across. Entries of an unwanted kind or name are passed over, while a damaged archive or a failed
// write ends the run. An error return leaves whatever was already unpacked in the destination.
std::expected<void, std::string> extract_archive(const fs::path& file, const fs::path& destination) {
    Reader in;
    // Just tar and zip are enabled, with no outer compression filter: a plain .tar opens, a
    // .tar.gz does not. Compression inside a zip belongs to the zip format itself and needs no
    // filter.
    archive_read_support_format_tar(in.a);
    archive_read_support_format_zip(in.a);
    archive_read_support_filter_none(in.a);
    if (archive_read_open_filename(in.a, file.c_str(), 1 << 20) != ARCHIVE_OK)
        return std::unexpected(archive_error(in.a, "cannot open the archive"));
    Writer out;
    // Entries are written at the destination joined with their own relative
    // name (libarchive writes relative to the working folder, which a
    // threaded app cannot change), so the absolute-path rule is applied to
    // the entry's name below and libarchive refuses ".." and links on the way.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                              ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    std::error_code ec;
    const fs::path base = fs::absolute(destination, ec);
    for (;;) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(in.a, &e);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as they get worse: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and
        // ARCHIVE_FATAL -30. Comparing with "<" lets warnings through and stops on the other two.
        if (r < ARCHIVE_WARN) return std::unexpected(archive_error(in.a, "damaged archive"));
        // Links could point anywhere: they are never made.
        if (archive_entry_symlink(e) || archive_entry_hardlink(e)) continue;
        const auto type = archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR) continue;
        const char* name = archive_entry_pathname(e);
        if (!name) continue;
        // Normalising first exposes climbs hidden in the middle of a name: "a/../b" becomes "b"
        // and is kept, "a/../../x" becomes "../x" and is skipped. The empty test must come before
        // *rel.begin(), which an empty path does not have.
        const fs::path rel = fs::path(name).lexically_normal();
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
        const std::string target = (base / rel).string();
        // This replaces the string that name points into, so name must not be used afterwards; rel
        // and target hold their own copies.
        archive_entry_set_pathname(e, target.c_str());
        archive_entry_set_uid(e, 0), archive_entry_set_gid(e, 0);
        const int w = archive_write_header(out.a, e);
        // An errno of -1 is libarchive's own refusal rather than a system error. After the
        // continue, the next header read skips the data of the refused entry. A real errno, such
        // as ENOSPC on a full disk, falls through to the return.
        if (w < ARCHIVE_WARN) {
            // NODOTDOT and the like refuse an entry: it is skipped, not fatal.
            if (archive_errno(out.a) == -1) continue;
            return std::unexpected(archive_error(out.a, "cannot write an entry"));
        }
        if (type == AE_IFREG && archive_entry_size(e) > 0) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            for (;;) {
                const int b = archive_read_data_block(in.a, &buf, &size, &offset);
                if (b == ARCHIVE_EOF) break;
                if (b < ARCHIVE_WARN) return std::unexpected(archive_error(in.a, "damaged archive"));
                // Each block goes to the offset it was read with, so gaps in a sparse file stay in
                // place. buf belongs to the reader and holds good only until the next read, hence
                // the write before looping.
                if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN)
                    return std::unexpected(archive_error(out.a, "cannot write an entry"));
            }
        }
        if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
            return std::unexpected(archive_error(out.a, "cannot finish an entry"));
    }
    // Directory times and modes are put off until the close, because adding files would disturb
    // them. Closing here reports a failure that the destructor would drop.
    if (archive_write_close(out.a) < ARCHIVE_WARN) return std::unexpected(archive_error(out.a, "cannot finish"));
    return {};
}

ArchiveFile::~ArchiveFile() {
    if (fd >= 0) ::close(fd);
}

// The result is inverted from the usual: nullopt means success, a value is the error. With append,
// the bytes already in the file stay and writing goes on at its end; without it, the file is
// emptied.
std::optional<std::error_code> ArchiveFile::open(const fs::path& path, bool append) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    return std::nullopt;
}

std::optional<std::error_code> ArchiveFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take fewer bytes than asked. If 4 of 10 are accepted, the view shrinks to
        // the other 6 and the loop goes on; an interrupted call is repeated with the same view.
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::error_code(errno, std::generic_category());
        bytes.remove_prefix(std::size_t(w));
    }
    return std::nullopt;
}

// Puts staging in the place of target, by one atomic exchange where possible and otherwise by two
// renames with a way back. Both paths must be on one file system, since a rename cannot cross to
// another.
std::expected<void, std::string> swap_in(
    const fs::path& staging, const fs::path& target,
    const std::function<void(const fs::path&, const fs::path&, std::error_code&)>& rename) {
    // An empty rename uses the real one. Passing a function also turns off the exchange below, so
    // every move then goes through that function.
    const auto mv = [&](const fs::path& a, const fs::path& b, std::error_code& ec) {
        if (rename) rename(a, b, ec);
        else fs::rename(a, b, ec);
    };
    // The old bundle waits beside the target, so moving it stays on the same file system:
    // "/opt/App" goes to "/opt/.App.old". A leftover from an earlier run is cleared first, as a
    // folder cannot be renamed onto one with contents.
    const fs::path aside = target.parent_path() / fmt::format(".{}.old", target.filename().string());
    (void)remove_tree(aside);
    std::error_code ec;
    const bool had_old = exists_any(target);
    if (had_old && !rename) {
        // The exchange leaves no moment without a target. Afterwards the staging path holds the
        // old bundle, which is why that path is the one removed.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            (void)remove_tree(staging);
            return {};
        }
        // No exchange on this file system (or no such call): two renames.
    }
    if (had_old) {
        mv(target, aside, ec);
        if (ec) return std::unexpected(at(target, ec));
    }
    mv(staging, target, ec);
    if (ec) {
        // The reason is taken before the old bundle is moved back, and the outcome of that move is
        // kept in its own variable, so the caller gets the error of the rename that failed first.
        const std::string why = at(target, ec);
        if (had_old) {
            std::error_code back;
            mv(aside, target, back);
        }
        return std::unexpected(why);
    }
    if (had_old) (void)remove_tree(aside);
    return {};
}

}  // namespace brevant::setup
