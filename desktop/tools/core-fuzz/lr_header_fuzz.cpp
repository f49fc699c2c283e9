// The FITS and XISF header readers of the Lightroom imports, on any bytes.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "lr_meta.hpp"

// Puts the input through a scratch file, then passes the header read from it to both TIFF text
// converters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The process id keeps fuzzers running in parallel off each other's file.
    static const std::string path = "/tmp/brevant-lr-header-fuzz-" + std::to_string(::getpid()) + ".fits";
    // The temporary stream closes with this statement, flushing the bytes before the reader opens
    // the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    const auto header = brevant::lr_meta::extract_fits_header_metadata(path);
    (void)brevant::lr_meta::build_fits_tiff_description(header, brevant::Json::object());
    if (header.contains("date_obs")) (void)brevant::lr_meta::fits_date_obs_to_tiff_datetime(header["date_obs"].get<std::string>());
    return 0;
}
