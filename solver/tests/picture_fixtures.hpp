/*
 * Builds FITS, XISF and TIFF files in memory, so a test decides the header fields and the stored
 * bytes. The builders return Bytes, write_file puts them at a path formed with Folder's slash
 * operator, and run_sorvenna can then be given that path as an argument. The Folder must outlive
 * the run, since its destructor deletes the files. Finding the programs depends on environment
 * variables: use_built_converter changes the environment of the whole test process, so call it
 * before anything that reads SORVENNA_CONVERTER.
 */
#pragma once
// Small picture files made by code for the picture tests: FITS, XISF and
// hand-built TIFF files, a private test folder, the converter's location, and
// runs of the built sorvenna.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/platform.hpp"

namespace picture_test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A folder of its own for one test, removed afterwards.
struct Folder {
    // Keep one owner per folder: a copy holds the same path, and the first destructor to run
    // deletes it.
    fs::path path;
    Folder() {
        std::string t = (fs::temp_directory_path() / "picture_test_XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated buffer;
        // the real name is known only after the call.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        path = buf.data();
    }
    ~Folder() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline void write_file(const std::string& path, const Bytes& b) {
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline void write_file(const std::string& path, const std::string& s) {
    std::ofstream o(path, std::ios::binary);
    o << s;
}
// A file that cannot be opened gives an empty result, just like an empty file.
inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sorvenna executable the tests run (SORVENNA_BIN), empty when not set.
inline std::string sorvenna_bin() {
    const char* b = std::getenv("SORVENNA_BIN");
    return b ? b : "";
}

// Runs sorvenna with the arguments and waits for it (at most 10 minutes).
inline sorvenna::platform::ToolResult run_sorvenna(std::vector<std::string> args) {
    args.insert(args.begin(), sorvenna_bin());
    auto r = sorvenna::platform::run_tool(args, std::chrono::milliseconds(600000));
    // EXPECT marks the test failed but lets it go on, so a default result is returned when there
    // is none to unwrap.
    EXPECT_TRUE(r);
    return r ? *r : sorvenna::platform::ToolResult{};
}

// Points the solver at the converter built beside the sorvenna executable.
inline void use_built_converter() {
    // A non-empty setting from outside wins; an empty one counts as unset. Next comes the sibling
    // of SORVENNA_BIN, then the path compiled in.
    if (const char* c = std::getenv("SORVENNA_CONVERTER"); c && *c) return;
    if (const char* bin = std::getenv("SORVENNA_BIN"); bin && *bin) {
        auto conv = fs::path(bin).parent_path() / "sorvenna-convert";
        ::setenv("SORVENNA_CONVERTER", conv.c_str(), 1);
        return;
    }
#ifdef SORVENNA_CONVERTER_BUILT
    ::setenv("SORVENNA_CONVERTER", SORVENNA_CONVERTER_BUILT, 1);
#endif
}

// Debian's Python, which has the reference readers (astropy, PIL, numpy).
inline constexpr const char* kPython = "/usr/bin/python3";

// True when that interpreter imports every module of a comma-separated list.
inline bool python_has(const std::string& modules) {
    // The list is pasted inside single quotes for the shell, so it must contain none. A missing
    // interpreter also gives a non-zero status, hence false.
    return std::system(fmt::format("{} -c 'import {}' 2>/dev/null", kPython, modules).c_str()) == 0;
}

// ---- FITS ----

inline std::string fits_card(const std::string& key, const std::string& value) {
    // Key in columns 1-8, then "= ", then the value right-aligned to end at column 30. Longer
    // values run on, and resize cuts anything past column 80.
    std::string c = fmt::format("{:8}= {:>20}", key, value);
    c.resize(80, ' ');
    return c;
}

inline std::string fits_header(const std::vector<std::string>& cards) {
    std::string h;
    for (const auto& c : cards) h += c;
    std::string end = "END";
    end.resize(80, ' ');
    h += end;
    // Rounds up to whole 2880-byte blocks: 5 cards and END are 480 bytes and become 2880, while 36
    // cards in all stay at 2880.
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return h;
}

// Big-endian stored values of the given BITPIX.
inline Bytes fits_data(int bitpix, const std::vector<double>& stored) {
    Bytes out;
    auto put = [&](std::uint64_t v, int n) {
        for (int k = n - 1; k >= 0; --k) out.push_back(std::uint8_t(v >> (8 * k)));
    };
    for (double v : stored) {
        switch (bitpix) {
            case 8: put(std::uint8_t(v), 1); break;
            // Going through the signed type keeps negatives in two's complement: -2 is stored as
            // FF FE. Fractions are dropped, and values must fit the type.
            case 16: put(std::uint16_t(std::int16_t(v)), 2); break;
            case 32: put(std::uint32_t(std::int32_t(v)), 4); break;
            case -32: {
                float f = float(v);
                std::uint32_t u;
                std::memcpy(&u, &f, 4);
                put(u, 4);
                break;
            }
            case -64: {
                std::uint64_t u;
                std::memcpy(&u, &v, 8);
                put(u, 8);
                break;
            }
        }
    }
    return out;
}

// The sizes in the header are not compared with the number of stored values, so a test can make
// them disagree. With pad false the file ends at the last sample.
inline Bytes make_fits(int bitpix, std::size_t w, std::size_t h, const std::vector<double>& stored,
                       std::vector<std::string> extra = {}, bool pad = true) {
    std::vector<std::string> cards = {fits_card("SIMPLE", "T"), fits_card("BITPIX", std::to_string(bitpix)),
                                      fits_card("NAXIS", "2"), fits_card("NAXIS1", std::to_string(w)),
                                      fits_card("NAXIS2", std::to_string(h))};
    // Extra cards follow NAXIS2 because FITS fixes the order of the mandatory cards before them.
    cards.insert(cards.end(), extra.begin(), extra.end());
    std::string head = fits_header(cards);
    Bytes out(head.begin(), head.end());
    Bytes data = fits_data(bitpix, stored);
    out.insert(out.end(), data.begin(), data.end());
    if (pad) out.resize((out.size() + 2879) / 2880 * 2880, 0);
    return out;
}

// ---- XISF ----

inline Bytes make_xisf(const std::string& image_attrs, const Bytes& data, std::size_t data_offset = 4096) {
    // The attributes go in verbatim, so any data position they state must match where the data
    // lands.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\"><Image " + image_attrs +
                      "/></xisf>";
    Bytes out = {'X', 'I', 'S', 'F', '0', '1', '0', '0'};
    // The XML length is little-endian, followed by four reserved bytes, so the XML starts at byte
    // 16.
    std::uint32_t n = std::uint32_t(xml.size());
    for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(n >> (8 * k)));
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), xml.begin(), xml.end());
    // The max keeps a long header from being cut; the data then starts right after it, later than
    // data_offset.
    out.resize(std::max(out.size(), data_offset), 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// ---- hand-built TIFF ----

// Builds a classic TIFF: blobs first, the IFD last.
struct TiffBuilder {
    bool big = false;
    Bytes bytes;
    struct Entry {
        std::uint16_t tag, type;
        std::vector<std::uint32_t> values;
        std::uint32_t raw_count = 0;  // when non-zero, the count written instead
    };
    std::vector<Entry> entries;

    explicit TiffBuilder(bool big_endian = false) : big(big_endian) {
        // The last four bytes are the IFD offset, zero until finish() fills it in.
        bytes = big ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 0} : Bytes{'I', 'I', 42, 0, 0, 0, 0, 0};
    }
    void put(std::uint64_t v, int n) {
        for (int k = 0; k < n; ++k) bytes.push_back(std::uint8_t(v >> (8 * (big ? n - 1 - k : k))));
    }
    // Overwrites bytes that must already exist, whereas put() appends.
    void set(std::size_t at, std::uint64_t v, int n) {
        for (int k = 0; k < n; ++k) bytes[at + k] = std::uint8_t(v >> (8 * (big ? n - 1 - k : k)));
    }
    std::uint32_t blob(const Bytes& b) {
        // TIFF offsets must be even, hence the padding byte before the position is taken.
        if (bytes.size() % 2) bytes.push_back(0);
        std::uint32_t at = std::uint32_t(bytes.size());
        bytes.insert(bytes.end(), b.begin(), b.end());
        return at;
    }
    void tag(std::uint16_t t, std::uint16_t type, std::vector<std::uint32_t> v) { entries.push_back({t, type, std::move(v)}); }
    void shorts(std::uint16_t t, std::vector<std::uint32_t> v) { tag(t, 3, std::move(v)); }
    void longs(std::uint16_t t, std::vector<std::uint32_t> v) { tag(t, 4, std::move(v)); }
    // Call once, after all blobs and tags, as it appends the directory to the same buffer.
    Bytes finish() {
        if (bytes.size() % 2) bytes.push_back(0);
        // TIFF wants ascending tags; the stable sort leaves duplicates in the order they were
        // added.
        std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
        // Out-of-line values first.
        std::vector<std::uint32_t> where(entries.size(), 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& e = entries[i];
            int sz = e.type == 3 ? 2 : e.type == 4 ? 4 : 1;
            // Up to four bytes fit in the entry itself: two SHORTs stay inline, three take 6 bytes
            // and are stored outside with their offset kept.
            if (e.values.size() * sz > 4) {
                where[i] = std::uint32_t(bytes.size());
                for (auto v : e.values) put(v, sz);
                if (bytes.size() % 2) bytes.push_back(0);
            }
        }
        std::uint32_t ifd = std::uint32_t(bytes.size());
        set(4, ifd, 4);
        put(entries.size(), 2);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& e = entries[i];
            int sz = e.type == 3 ? 2 : e.type == 4 ? 4 : 1;
            put(e.tag, 2);
            put(e.type, 2);
            // raw_count changes only the written count; size and placement still follow the real
            // values.
            put(e.raw_count ? e.raw_count : e.values.size(), 4);
            if (e.values.size() * sz > 4) put(where[i], 4);
            else {
                // Inline values are left-justified and zero-filled: a SHORT 8 is 08 00 00 00
                // little-endian, 00 08 00 00 big-endian.
                std::size_t start = bytes.size();
                for (auto v : e.values) put(v, sz);
                while (bytes.size() < start + 4) bytes.push_back(0);
            }
        }
        // A zero next-IFD offset ends the chain.
        put(0, 4);
        return bytes;
    }
};

// An uncompressed strip TIFF holding `data` as one strip.
inline Bytes simple_tiff(std::uint32_t w, std::uint32_t h, std::uint32_t spp, std::uint32_t bits, const Bytes& data,
                         bool big = false, std::vector<TiffBuilder::Entry> extra = {}) {
    TiffBuilder t(big);
    // The pixels go in first because the strip offset tag needs their position.
    std::uint32_t at = t.blob(data);
    t.longs(256, {w});
    t.longs(257, {h});
    // One bit depth per sample; spp 0 still writes one value, while tag 277 records the 0.
    t.shorts(258, std::vector<std::uint32_t>(spp ? spp : 1, bits));
    t.shorts(259, {1});
    t.shorts(262, {spp >= 3 ? 2u : 1u});
    t.longs(273, {at});
    t.shorts(277, {spp});
    t.longs(278, {h});
    t.longs(279, {std::uint32_t(data.size())});
    // An extra entry with a tag already set is added after it, not in place of it.
    for (auto& e : extra) t.entries.push_back(e);
    return t.finish();
}

}  // namespace picture_test
