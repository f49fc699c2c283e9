// Facts about the input picture for the report's metadata panel.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "output/html.hpp"
#include "picture/image.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace sorvenna::html {

namespace {

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Removes the whole run of c at each end, not one matched pair, so unbalanced quotes go as well.
std::string strip_both(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return std::string(s);
}

// Halves runs of single quotes, the way FITS strings write a quote inside a value: a''b becomes
// a'b and four quotes become two. The extra step of i skips the second quote of a pair.
std::string undouble_quotes(std::string s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
    }
    return out;
}

// A path that ends in a separator has an empty file name, and ".." names nothing useful, so both
// show the path as given.
std::string file_label(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    if (name.empty() || name == "..") return image::utf8_lossy(path);
    return image::utf8_lossy(name);
}

std::string cleaned(std::string_view v) { return clean_text(v); }

// One line of the panel: the keywords that may supply it, tried from left to right, and the
// function that turns the raw value into display text.
struct Label {
    std::string_view label;
    std::vector<std::string_view> keys;
    std::function<std::string(std::string_view)> format;
};

// The order of this table is the order of the rows in the panel, and the order of keys within an
// entry is their precedence. The table is built once, on the first call.
const std::vector<Label>& header_labels() {
    static const std::vector<Label> labels = [] {
        // The returned function keeps only a view of u, which stays valid because the units passed
        // below are string literals.
        auto unit = [](std::string_view u) {
            return [u](std::string_view v) { return number_with_unit(v, u); };
        };
        return std::vector<Label>{
            {"Target", {"OBJECT", "OBJNAME"}, cleaned},
            {"Exposure", {"EXPTIME", "EXPOSURE"}, format_exposure},
            {"Filter", {"FILTER", "FILTERID"}, cleaned},
            {"Camera", {"INSTRUME", "CAMERA", "CCDNAME"}, cleaned},
            {"Optics", {"TELESCOP", "LENS"}, cleaned},
            {"Focal length", {"FOCALLEN", "FOC_LEN"}, unit(" mm")},
            {"Pixel size", {"XPIXSZ", "PIXSIZE1"}, unit(" um")},
            {"Gain", {"GAIN", "EGAIN"}, cleaned},
            {"Offset", {"OFFSET"}, cleaned},
            {"Temperature", {"CCD-TEMP", "SET-TEMP", "CCD_TEMP"}, unit(" C")},
            {"Date", {"DATE-OBS", "DATE"}, cleaned},
            {"Bayer", {"BAYERPAT", "BAYER"}, cleaned},
        };
    }();
    return labels;
}

// Standard output of a metadata tool run with an absolute picture path, or
// nothing when it cannot start, fails, times out or prints nothing.
std::optional<std::string> tool_output(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    auto r = platform::run_tool(argv, limit);
    if (!r || r->timed_out || r->exit_status != 0 || r->out.empty()) return std::nullopt;
    return image::utf8_lossy(r->out);
}

}  // namespace

std::string lower_extension(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.rfind('.');
    // A name such as ".fits" is a hidden file without an extension and gives an empty result,
    // while "m42.FITS" gives "fits".
    if (dot == std::string::npos || dot == 0) return {};
    return text::ascii_lower(name.substr(dot + 1));
}

// Cleans one value of a tool's output and maps the placeholders for a missing tag, "-" and
// "(null)", to nothing, so that callers need only test the optional. NUL bytes go first, since
// they would otherwise shield the quotes and blanks behind them.
std::optional<std::string> clean_value(std::string_view s) {
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    std::string v = clean_text(s);
    if (v.empty() || v == "-" || text::ascii_lower(v) == "(null)") return std::nullopt;
    return v;
}

// The order matters: outer blanks go first so that the quotes stand at the ends, and the second
// trim removes the padding FITS keeps inside them, so 'M 42    ' becomes M 42. Doubled quotes are
// halved last, after the enclosing ones are gone.
std::string clean_text(std::string_view s) {
    std::string v = strip_both(text::trim(s), '"');
    v = strip_both(v, '\'');
    return undouble_quotes(std::string(text::trim(v)));
}

// Accepts a value only when the whole of it is a decimal number, since strtod alone would read "30
// s" as 30. "1.5e3", ".5" and "5." pass; an empty text, a leading blank, "." and "1e" do not.
std::optional<double> parse_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    const std::string word = text::ascii_lower(s.substr(i));
    // Infinity and NaN count as parsed numbers here, so callers that print the result must test
    // isfinite themselves.
    if (word == "inf" || word == "infinity") return s[0] == '-' ? -INFINITY : INFINITY;
    if (word == "nan") return NAN;
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i]))) {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    std::string text(s);
    return std::strtod(text.c_str(), nullptr);
}

// "530" with " mm" gives "530.0 mm". A value that is not a finite number is shown as cleaned text
// without the unit, as it may carry its own.
std::string number_with_unit(std::string_view value, std::string_view unit) {
    if (auto v = parse_number(value); v && std::isfinite(*v)) return fmt::format("{:.1f}{}", *v, unit);
    return clean_text(value);
}

std::string format_exposure(std::string_view value) {
    if (auto t = parse_number(value); t && std::isfinite(*t)) {
        // Short exposures read as fractions: 0.004 gives 1 / 0.004 = 250, hence "1/250s". Zero,
        // negative times and times of one second or more use the decimal form below, so 30 gives
        // "30.0s".
        if (*t > 0 && *t < 1) return fmt::format("1/{:.0f}s", std::nearbyint(1.0 / *t));
        return fmt::format("{:.1f}s", *t);
    }
    return clean_text(value);
}

// Recognises raw bytes printed in place of a lens name, such as "1A 2B 3C 4D". Every word must be
// exactly two hex digits, and at least four words are required so that a short name is not
// mistaken for bytes.
bool looks_like_hex_bytes(std::string_view s) {
    std::size_t words = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i == s.size()) break;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j - i != 2 || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        ++words;
        i = j;
    }
    return words >= 4;
}

// Expects the text between '<' and '>' and finds only values in double quotes. When the closing
// quote is absent, the rest of the tag is taken.
std::optional<std::string> xml_attribute(std::string_view tag, std::string_view name) {
    const std::string needle = std::string(name) + "=\"";
    const auto at = tag.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = tag.substr(at + needle.size());
    rest = rest.substr(0, rest.find('"'));
    return clean_text(rest);
}

// Adds at most one row: the first key with a value that is not blank wins, so a blank EXPTIME
// still lets EXPOSURE supply the exposure. Without such a key the label is left out.
void first_present(const KeywordMap& keywords, std::string_view label, std::span<const std::string_view> keys,
                   const std::function<std::string(std::string_view)>& format, std::vector<MetaRow>& rows) {
    for (std::string_view key : keys) {
        auto it = keywords.find(std::string(key));
        if (it == keywords.end() || is_blank(it->second)) continue;
        rows.push_back({std::string(label), format(it->second)});
        return;
    }
}

std::vector<MetaRow> header_summary(const KeywordMap& keywords) {
    std::vector<MetaRow> rows;
    for (const Label& l : header_labels()) first_present(keywords, l.label, l.keys, l.format, rows);
    return rows;
}

// Scans the header at the start of the file, block by block, until the END card or the first block
// that cannot be read in full. A file that does not open gives no rows.
std::vector<MetaRow> fits_header_summary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    KeywordMap keywords;
    // A FITS header block is 36 cards of 80 characters, 36 * 80 = 2880 bytes.
    char block[2880];
    bool end = false;
    while (!end && in.read(block, sizeof block)) {
        for (int c = 0; c < 36; ++c) {
            const std::string_view card(block + 80 * c, 80);
            std::string_view key_bytes = card.substr(0, 8);
            const std::string key = text::is_utf8(key_bytes) ? std::string(text::trim(key_bytes)) : std::string();
            // END carries no '=', so it must be recognised before the test below skips cards
            // without a value.
            if (key == "END") {
                end = true;
                break;
            }
            if (card[8] != '=' || key.empty()) continue;
            // Columns 0 to 7 hold the key and 8 to 9 the "= " mark, so the value and its comment
            // start at column 10.
            std::string_view value = card.substr(10);
            if (!text::is_utf8(value)) continue;
            bool quoted = false;
            std::size_t cut = value.size();
            // A slash starts the comment only outside quotes: 'a/b' / note is cut at the second
            // slash and gives a/b. A doubled quote inside a string flips the state twice and so
            // leaves it unchanged.
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\'') quoted = !quoted;
                if (value[i] == '/' && !quoted) {
                    cut = i;
                    break;
                }
            }
            std::string v = clean_text(value.substr(0, cut));
            if (!v.empty()) keywords.emplace(key, std::move(v));
        }
    }
    return header_summary(keywords);
}

// Reads the XML header of an XISF file: an 8-byte signature, a 4-byte length, 4 bytes that are
// skipped, then the header text from offset 16. A wrong signature or a truncated header gives no
// rows.
std::vector<MetaRow> xisf_header_summary(const std::string& path) {
    auto data = image::read_whole_file(path);
    if (!data || data->size() < 16 || std::memcmp(data->data(), "XISF0100", 8) != 0) return {};
    std::uint32_t n = 0;
    // The length is little-endian whatever the host: bytes 10 02 00 00 give 0x210 = 528.
    for (int i = 0; i < 4; ++i) n |= std::uint32_t((*data)[8 + i]) << (8 * i);
    // The size is known to be at least 16 here, so the subtraction cannot wrap, whereas adding 16
    // to n could.
    if (data->size() - 16 < n) return {};
    const std::string header =
        image::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data->data()) + 16, n));
    KeywordMap keywords;
    // Each piece after a '<' begins with a tag, and the part up to '>' holds its attributes. This
    // is enough to collect name and value pairs without an XML parser.
    for (std::string_view piece : text::split(header, '<')) {
        const auto close = piece.find('>');
        if (close == std::string_view::npos) continue;
        const std::string_view tag = piece.substr(0, close);
        auto name = xml_attribute(tag, "name");
        // Keywords carry a name and properties an id; a tag without either, or without a value or
        // text, adds nothing.
        if (!name) name = xml_attribute(tag, "id");
        if (!name) continue;
        auto value = xml_attribute(tag, "value");
        if (!value) value = xml_attribute(tag, "text");
        if (!value) continue;
        std::string_view key = *name;
        // Only the last part of a namespaced id is kept and then upper-cased to match the label
        // table, so "a:b:Gain" becomes "GAIN".
        if (auto colon = key.rfind(':'); colon != std::string_view::npos) key = key.substr(colon + 1);
        std::string upper(text::trim(key));
        for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        keywords.emplace(std::move(upper), std::move(*value));
    }
    return header_summary(keywords);
}

// Reads the first line of tab-separated output. The field numbers follow the order of the tags in
// the command built by input_meta_rows, so the two must change together. A missing field gives no
// row.
std::vector<MetaRow> exiftool_rows(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = text::split(line, '\t');
    auto field = [&](std::size_t i) -> std::optional<std::string> {
        if (i >= fields.size()) return std::nullopt;
        return clean_value(text::trim(fields[i]));
    };
    std::vector<MetaRow> rows;
    auto add = [&](std::string_view label, const std::optional<std::string>& v, auto format) {
        if (v) rows.push_back({std::string(label), format(*v)});
    };
    add("Camera", field(0), cleaned);
    // The lens model is preferred. If it is missing or only raw bytes, the lens ID takes its
    // place, and if that is raw bytes too, the row is dropped.
    auto lens = field(1);
    if (!lens || looks_like_hex_bytes(*lens)) lens = field(2);
    if (lens && looks_like_hex_bytes(*lens)) lens.reset();
    add("Optics", lens, cleaned);
    add("Focal length", field(3), [](std::string_view v) { return number_with_unit(v, " mm"); });
    add("Exposure", field(4), format_exposure);
    add("Aperture", field(5), [](std::string_view v) { return "f/" + clean_text(v); });
    add("ISO", field(6), cleaned);
    add("Date", field(7), cleaned);
    add("File type", field(8), cleaned);
    return rows;
}

// Splits raw output into values whose positions follow the order of the attribute names in
// input_meta_rows, from 0 for the make to 10 for the pixel width. Both lists must change together.
std::vector<MetaRow> mdls_rows(std::string_view output) {
    std::vector<std::optional<std::string>> piece;
    std::size_t start = 0;
    // Running to i == size closes the last value, which has no separator after it. Missing values
    // are stored as empty optionals, so later positions do not shift.
    for (std::size_t i = 0; i <= output.size(); ++i) {
        if (i == output.size() || output[i] == '\0' || output[i] == '\n') {
            piece.push_back(clean_value(output.substr(start, i - start)));
            start = i + 1;
        }
    }
    auto at = [&](std::size_t i) -> std::optional<std::string> { return i < piece.size() ? piece[i] : std::nullopt; };
    std::vector<MetaRow> rows;
    auto add = [&](std::string_view label, const std::optional<std::string>& v, auto format) {
        if (v) rows.push_back({std::string(label), format(*v)});
    };
    const auto make = at(0), model = at(1);
    std::optional<std::string> camera;
    if (model && make) {
        // The make is added only when the model does not already contain it, ignoring case: "Acme"
        // and "ACME X1" give "ACME X1", but "Acme" and "X1" give "X1 (Acme)".
        camera = text::ascii_lower(*model).find(text::ascii_lower(*make)) != std::string::npos
                     ? *model
                     : *model + " (" + *make + ")";
    } else if (model) {
        camera = model;
    } else {
        camera = make;
    }
    add("Camera", camera, cleaned);
    add("Optics", at(8), cleaned);
    add("Focal length", at(6), [](std::string_view v) { return number_with_unit(v, " mm"); });
    add("Exposure", at(4), format_exposure);
    add("Aperture", at(5), [](std::string_view v) { return "f/" + clean_text(v); });
    add("ISO", at(7), cleaned);
    add("Date", at(2), cleaned);
    add("File type", at(3), cleaned);
    // Height comes before width in the output, so the indices are swapped to show width first.
    if (at(10) && at(9)) rows.push_back({"Image size", *at(10) + " x " + *at(9)});
    return rows;
}

// Collects rows in order of preference and may return the same label twice; meta_rows_json later
// keeps the first one. FITS and XISF headers are read directly, while other formats ask both
// tools, so exiftool's rows win and mdls fills the gaps. A tool that fails adds no rows and raises
// no error. The limit applies to each tool separately.
std::vector<MetaRow> input_meta_rows(const std::string& path, std::chrono::milliseconds tool_limit) {
    std::vector<MetaRow> rows{{"File", file_label(path)}};
    const std::string ext = lower_extension(path);
    auto append = [&rows](std::vector<MetaRow> more) { rows.insert(rows.end(), more.begin(), more.end()); };
    if (ext == "fit" || ext == "fts" || ext == "fits") {
        append(fits_header_summary(path));
    } else if (ext == "xisf") {
        append(xisf_header_summary(path));
    } else {
        // An absolute path can never be read as an option.
        const std::string file = platform::absolute_path(path);
        // -T prints the tags on one tab-separated line and -n keeps values numeric, which
        // parse_number needs.
        if (auto out = tool_output({"exiftool", "-T", "-n", "-Model", "-LensModel", "-LensID", "-FocalLength",
                                    "-ExposureTime", "-FNumber", "-ISO", "-DateTimeOriginal", "-FileType", file},
                                   tool_limit))
            append(exiftool_rows(*out));
        std::vector<std::string> argv{"mdls", "-raw"};
        for (const char* name : {"kMDItemAcquisitionMake", "kMDItemAcquisitionModel", "kMDItemContentCreationDate",
                                 "kMDItemContentType", "kMDItemExposureTimeSeconds", "kMDItemFNumber",
                                 "kMDItemFocalLength", "kMDItemISOSpeed", "kMDItemLensModel", "kMDItemPixelHeight",
                                 "kMDItemPixelWidth"}) {
            argv.push_back("-name");
            argv.push_back(name);
        }
        argv.push_back(file);
        if (auto out = tool_output(argv, tool_limit)) append(mdls_rows(*out));
    }
    return rows;
}

std::string meta_rows_json(std::span<const MetaRow> rows) {
    std::string out = "[";
    // Views into the labels of rows, which outlive this function's use of them.
    std::vector<std::string_view> written;
    for (const MetaRow& r : rows) {
        // Tested before the label is recorded, so a blank row does not block a later one with the
        // same label.
        if (is_blank(r.value)) continue;
        if (std::find(written.begin(), written.end(), r.label) != written.end()) continue;
        written.push_back(r.label);
        // Anything beyond the opening bracket means a row was written. The loop position would not
        // tell, since rows can be skipped.
        if (out.size() > 1) out += ',';
        out += "{\"k\":\"" + report_escape(r.label) + "\",\"v\":\"" + report_escape(r.value) + "\"}";
    }
    return out + "]";
}

std::string input_meta(const std::optional<std::string>& path) {
    if (!path) return "[]";
    return meta_rows_json(input_meta_rows(*path));
}

}  // namespace sorvenna::html
