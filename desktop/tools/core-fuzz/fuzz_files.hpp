#pragma once
// A private folder for fuzz targets whose parsers read files, made once per
// process and reused for every input.
#include <stdlib.h>

#include <cstdlib>
#include <system_error>

#include <filesystem>
#include <fstream>
#include <string>

inline const std::filesystem::path& fuzz_dir() {
    // Held in a never-destroyed object, so the exit handler that removes the
    // folder can still read it.
    static const std::filesystem::path* dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "brevant-fuzz-XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        auto* p = new std::filesystem::path(t);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fuzz_dir(), ec);
        });
        return p;
    }();
    return *dir;
}

inline void put(const std::filesystem::path& p, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}
