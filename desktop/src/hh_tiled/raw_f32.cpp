// Raw float plane reader: a read-only mapping of the whole file, a 16-byte
// header check, one block copy per plane.
#include "hh_tiled/raw_f32.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include "suite_files.hpp"

namespace hh_tiled {
namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);


std::uint32_t load_u32le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::string decimal(unsigned __int128 v) {
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = char('0' + int(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, end);
}

std::string hex(std::uint32_t v) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    return std::string(buf, r.ptr);
}

// Closes the descriptor and unmaps on every path.
struct Mapping {
    int fd = -1;
    void* base = MAP_FAILED;
    std::size_t length = 0;
    ~Mapping() {
        if (base != MAP_FAILED) ::munmap(base, length);
        if (fd >= 0) ::close(fd);
    }
};

// What the 16-byte header at `data` and the file's length allow: the
// planes' layout, or the refusal.
struct Layout {
    std::uint32_t planes = 0, width = 0, height = 0;
    unsigned __int128 plane_values = 0, need = 0;
};

std::expected<Layout, std::string> check_layout(const std::uint8_t* data, std::uint64_t length,
                                                const std::string& name) {
    if (length < 16) return std::unexpected("raw f32 " + name + " truncated header");
    const std::uint32_t magic = load_u32le(data);
    if (magic != kRawF32Magic) return std::unexpected("raw f32 " + name + " bad magic " + hex(magic));
    Layout l;
    l.planes = load_u32le(data + 4);
    l.width = load_u32le(data + 8);
    l.height = load_u32le(data + 12);
    l.plane_values = (unsigned __int128)l.width * l.height;
    l.need = 16 + 4 * l.plane_values * l.planes;  // at most about 3.2e29: no wrap in 128 bits
    if ((unsigned __int128)length < l.need)
        return std::unexpected("raw f32 " + name + " short body: " + decimal(length) + " < " + decimal(l.need));
    // A sparse file holds any count of planes at no cost on disk, so the
    // count and each plane's size are bounded by what the readers of these
    // files make, not by the length alone.
    if (l.planes > kMaxPlanes) return std::unexpected("raw f32 " + name + " bad plane count " + std::to_string(l.planes));
    if (4 * l.plane_values > kMaxPlaneBytes)
        return std::unexpected("raw f32 " + name + " plane too large: " + std::to_string(l.width) + " x " +
                               std::to_string(l.height) + " floats, more than " + std::to_string(kMaxPlaneBytes) +
                               " bytes");
    return l;
}

}  // namespace

std::expected<RawPlanes, std::string> parse_raw_f32_planes(const std::uint8_t* data, std::uint64_t length,
                                                           const std::string& name) {
    const auto l = check_layout(data, length, name);
    if (!l) return std::unexpected(l.error());
    const std::uint32_t c = l->planes;
    const unsigned __int128 need = l->need;
    RawPlanes out;
    out.width = l->width;
    out.height = l->height;
    const unsigned __int128 plane_values = l->plane_values;
    // From here every size fits the mapped length, so it fits 64 bits.
    const std::size_t n = std::size_t(plane_values);
    try {
        out.planes.reserve(c);
        for (std::uint32_t k = 0; k < c; ++k) {
            std::vector<float> plane(n);
            const std::uint8_t* src = data + 16 + std::size_t(k) * n * 4;
            if constexpr (std::endian::native == std::endian::little) {
                if (n) std::memcpy(plane.data(), src, n * 4);
            } else {
                for (std::size_t i = 0; i < n; ++i) plane[i] = std::bit_cast<float>(load_u32le(src + 4 * i));
            }
            out.planes.push_back(std::move(plane));
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected("raw f32 " + name + " needs " + decimal(need - 16) +
                               " bytes of memory for its planes, more than this process can have");
    }
    return out;
}

std::expected<RawPlanes, std::string> read_raw_f32_planes(const std::filesystem::path& path) {
    const std::string name = path.string();
    Mapping m;
    // A regular file only, opened without waiting on a FIFO.
    auto fd = suite_files::open_input(name);
    if (!fd) return std::unexpected("open " + fd.error());
    m.fd = *fd;
    struct stat st {};
    if (::fstat(m.fd, &st) != 0) return std::unexpected("mmap " + name + ": " + std::strerror(errno));
    const std::uint64_t length = st.st_size < 0 ? 0 : std::uint64_t(st.st_size);
    // An empty file cannot be mapped: a file under 16 bytes is refused before mapping.
    if (length < 16) return std::unexpected("raw f32 " + name + " truncated header");
    // The header is checked before the file is mapped: a sparse file may
    // declare more than the address space holds.
    std::uint8_t head[16];
    if (::pread(m.fd, head, sizeof head, 0) != ssize_t(sizeof head))
        return std::unexpected("raw f32 " + name + " truncated header");
    if (auto l = check_layout(head, length, name); !l) return std::unexpected(l.error());
    m.length = std::size_t(length);
    m.base = ::mmap(nullptr, m.length, PROT_READ, MAP_PRIVATE, m.fd, 0);
    if (m.base == MAP_FAILED) return std::unexpected("mmap " + name + ": " + std::strerror(errno));
    return parse_raw_f32_planes(static_cast<const std::uint8_t*>(m.base), length, name);
}

}  // namespace hh_tiled
