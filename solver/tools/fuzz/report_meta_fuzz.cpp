// Fuzz target: the report's readers of picture metadata (FITS and XISF
// header summaries, exiftool and mdls output) on arbitrary bytes. Whatever
// comes in, the INPUT_META text can neither end its script element nor pose
// as a block of the data line, and carries no raw control character.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "output/html.hpp"
#include "scratch_file.hpp"

namespace {

void check(const std::vector<sorvenna::html::MetaRow>& rows) {
    const std::string json = sorvenna::html::meta_rows_json(rows);
    for (char c : json)
        if (c == '<' || c == '=' || static_cast<unsigned char>(c) < 0x20) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::ScratchFile fits("input.fits");
    static fuzz_support::ScratchFile xisf("input.xisf");
    fits.write(data, size);
    xisf.write(data, size);
    check(sorvenna::html::fits_header_summary(fits.path()));
    check(sorvenna::html::xisf_header_summary(xisf.path()));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(sorvenna::html::exiftool_rows(text));
    check(sorvenna::html::mdls_rows(text));
    return 0;
}
