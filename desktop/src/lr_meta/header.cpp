// The facts of FITS and XISF headers, their TIFF date-time and description,
// and the XMP helpers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <pugixml.hpp>

#include "lr_meta.hpp"
#include "lr_meta/common.hpp"

namespace brevant::lr_meta {

using namespace detail;

namespace {

// Reads a fixed set of keywords from a FITS or XISF header and turns them into JSON and text for
// image metadata. The first eight bytes choose the reader; both readers collect a keyword map and
// hand it to build_fits_meta_json, which gives them the same output shape. A file that cannot be
// opened or recognised yields an empty object. The remaining functions work on such results or on
// plain strings: a TIFF date-time, a one-line description, XML escaping and a keyword list without
// repeats.
constexpr std::array<std::string_view, 11> kTracked = {"OBJECT",   "DATE-OBS", "TELESCOP", "INSTRUME",
                                                       "EXPTIME",  "EXPOSURE", "GAIN",     "OBJCTRA",
                                                       "RA",       "OBJCTDEC", "DEC"};

// Owns the descriptor and closes it on every return path; -1 means there is nothing to close. It
// must not be copied, since both copies would close the same descriptor.
struct File {
    int fd = -1;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to n bytes at the offset, repeating short reads; fewer at the end of the file.
std::string read_at(int fd, std::uint64_t offset, std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, out.data() + done, n - done, off_t(offset + done));
        // An interrupted read is retried. Other errors end the loop just as the end of the file
        // does, so callers must check the length they got.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += std::size_t(r);
    }
    out.resize(done);
    return out;
}

// The text after an opening quote up to the closing one; a doubled quote inside is one quote.
std::string quoted(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\'') {
            out += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '\'') {
            out += '\'';
            ++i;
        } else {
            // Stopping here drops whatever follows the closing quote, such as a card comment:
            // "Barnard''s Loop' / target" gives "Barnard's Loop". If no closing quote comes, the
            // whole rest is the value.
            break;
        }
    }
    return out;
}

// Removes a namespace prefix, so "xisf:Image" and "Image" compare equal.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Takes keywords from the first Image element, then lets Property elements fill the gaps. That
// order matters because emplace keeps the first value stored for a key.
Json xisf_meta(int fd, std::uint64_t size) {
    const std::string pre = read_at(fd, 0, 16);
    if (pre.size() != 16) return Json::object();
    std::uint32_t n = 0;
    // The header length is little-endian in bytes 8 to 11: 10 27 00 00 in hexadecimal is 10000.
    // The unsigned cast stops bytes of 80 and above from being sign-extended into the higher bits.
    for (int i = 0; i < 4; ++i) n |= std::uint32_t(static_cast<unsigned char>(pre[8 + i])) << (8 * i);
    // The limit of 64 MiB and the comparison with the file size come before the buffer is
    // allocated. Widening n first keeps the sum from wrapping.
    if (n < 1 || n > 67'108'864 || std::uint64_t(n) + 16 > size) return Json::object();
    std::string header = read_at(fd, 16, n);
    if (header.size() != n || !text::is_utf8(header)) return Json::object();
    while (!header.empty() && header.back() == '\0') header.pop_back();
    pugi::xml_document doc;
    if (!doc.load_buffer(header.data(), header.size(), pugi::parse_default & ~pugi::parse_doctype)) return Json::object();
    std::map<std::string, std::string> keys;
    pugi::xml_node image;
    for (auto child : doc.document_element().children())
        if (child.type() == pugi::node_element && local_name(child.name()) == "Image") {
            image = child;
            break;
        }
    // Without an Image element this node is null and has no children, so the properties below
    // become the sole source.
    for (auto k : image.children())
        if (k.type() == pugi::node_element && local_name(k.name()) == "FITSKeyword") {
            const std::string key = upper_ascii(text::trim(k.attribute("name").value()));
            if (!is_tracked_fits_key(key)) continue;
            const std::string v = clean_fits_keyword_value(k.attribute("value").value());
            if (!v.empty()) keys.emplace(key, v);
        }
    static const std::pair<const char*, const char*> kProperties[] = {
        {"Observation:Object:Name", "OBJECT"},
        {"Instrument:ExposureTime", "EXPTIME"},
        {"Instrument:Telescope:Name", "TELESCOP"},
        {"Instrument:Camera:Name", "INSTRUME"},
        {"Observation:Time:Start", "DATE-OBS"}};
    // Properties are searched at any depth of the document, not just under the chosen image.
    for (auto x : doc.select_nodes("//*")) {
        const auto node = x.node();
        if (local_name(node.name()) != "Property") continue;
        const std::string id = node.attribute("id").value();
        for (auto [pid, key] : kProperties) {
            if (id != pid) continue;
            // The value may be an attribute or the element's text; the attribute is preferred when
            // present, even if empty.
            const auto attr = node.attribute("value");
            const std::string v = trimmed(attr ? attr.value() : node.text().get());
            if (!v.empty()) keys.emplace(key, v);
        }
    }
    return build_fits_meta_json(keys);
}

// Scans up to 16 blocks of 2880 bytes, 46080 in all, as 36 cards of 80 characters per block. The
// END card stops the scan early.
Json fits_meta(int fd) {
    std::map<std::string, std::string> keys;
    for (int block = 0; block < 16; ++block) {
        const std::string b = read_at(fd, std::uint64_t(block) * 2880, 2880);
        // A short first block means there is no usable header, while a short later block ends the
        // scan and keeps what was found.
        if (b.size() != 2880) {
            if (block == 0) return Json::object();
            break;
        }
        if (block == 0 && !starts_with(b, "SIMPLE")) return Json::object();
        for (int c = 0; c < 36; ++c) {
            const std::string_view card = std::string_view(b).substr(std::size_t(c) * 80, 80);
            const std::string key = trimmed(text::utf8_lossy(card.substr(0, 8)));
            if (key == "END") return build_fits_meta_json(keys);
            // Cards without the value indicator in columns 9 and 10, such as COMMENT and HISTORY,
            // carry no value to read.
            if (card.substr(8, 2) != "= ") continue;
            const std::string value = trimmed(text::utf8_lossy(card.substr(10)));
            std::string v;
            // A quoted value may contain a slash, so it is read up to its closing quote. An
            // unquoted one ends at the comment slash: "120.0 / seconds" gives "120.0".
            if (!value.empty() && value[0] == '\'') v = trimmed(quoted(std::string_view(value).substr(1)));
            else v = trimmed(value.substr(0, value.find('/')));
            // A later card replaces an earlier one with the same key, unlike in the XISF reader.
            if (!v.empty() && is_tracked_fits_key(key)) keys[key] = v;
        }
    }
    return build_fits_meta_json(keys);
}

}  // namespace

// The match is exact and case-sensitive, so the XISF reader uppercases its names first.
bool is_tracked_fits_key(std::string_view key) {
    return std::find(kTracked.begin(), kTracked.end(), key) != kTracked.end();
}

// Removes the quotes and padding that a FITS string can bring along: "'M 31   '" gives "M 31".
// Unquoted text keeps any slash it holds.
std::string clean_fits_keyword_value(std::string_view raw) {
    const std::string t = trimmed(raw);
    if (!t.empty() && t[0] == '\'') return trimmed(quoted(std::string_view(t).substr(1)));
    return t;
}

// The result has the same eight members whatever was found, with an empty string for a missing
// value. Where two keywords are given, the second is used only if the first is absent from the
// map.
Json build_fits_meta_json(const std::map<std::string, std::string>& k) {
    auto get = [&](const char* a, const char* b = nullptr) {
        if (auto it = k.find(a); it != k.end()) return it->second;
        if (b)
            if (auto it = k.find(b); it != k.end()) return it->second;
        return std::string();
    };
    return Json{{"object", get("OBJECT")},          {"date_obs", get("DATE-OBS")},
                {"telescope", get("TELESCOP")},     {"instrument", get("INSTRUME")},
                {"exptime", get("EXPTIME", "EXPOSURE")}, {"gain", get("GAIN")},
                {"ra", get("OBJCTRA", "RA")},       {"dec", get("OBJCTDEC", "DEC")}};
}

Json extract_fits_header_metadata(const std::filesystem::path& path) {
    File f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return Json::object();
    const std::string head = read_at(f.fd, 0, 8);
    if (head.size() < 8) return Json::object();
    if (head == "XISF0100") {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (ec) return Json::object();
        return xisf_meta(f.fd, size);
    }
    return fits_meta(f.fd);
}

std::optional<std::string> fits_date_obs_to_tiff_datetime(std::string_view d) {
    const std::string t = trimmed(d);
    // The checks below read fixed positions up to index 18, so shorter text must be refused first.
    if (t.size() < 19) return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t n) {
        return std::all_of(t.begin() + std::ptrdiff_t(at), t.begin() + std::ptrdiff_t(at + n), is_digit);
    };
    const auto date_sep = [](char c) { return c == '-' || c == ':'; };
    if (!digits(0, 4) || !date_sep(t[4]) || !digits(5, 2) || !date_sep(t[7]) || !digits(8, 2) ||
        (t[10] != ' ' && t[10] != 'T' && t[10] != 't') || !digits(11, 2) || t[13] != ':' || !digits(14, 2) ||
        t[16] != ':' || !digits(17, 2))
        return std::nullopt;
    // Date separators become colons and the T becomes a space, as TIFF requires. Fractions of a
    // second and anything else after the first 19 characters are dropped.
    return t.substr(0, 4) + ":" + t.substr(5, 2) + ":" + t.substr(8, 2) + " " + t.substr(11, 8);
}

// Replaces five typographic signs with ASCII: "41° 16′" becomes "41 deg 16'". Other bytes pass
// through unchanged, including non-ASCII ones.
std::string to_ascii_desc_piece(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::string_view r = s.substr(i);
        // The index must advance by the sign's full UTF-8 width, two bytes here and three for the
        // primes and the ellipsis, or stray continuation bytes would reach the output.
        if (starts_with(r, "°")) out += " deg", i += 2;
        else if (starts_with(r, "′")) out += "'", i += 3;
        else if (starts_with(r, "″")) out += "\"", i += 3;
        else if (starts_with(r, "×")) out += "x", i += 2;
        else if (starts_with(r, "…")) out += "...", i += 3;
        else out += s[i++];
    }
    return trimmed(out);
}

std::optional<std::string> build_fits_tiff_description(const Json& header, const Json& plate) {
    std::vector<std::string> pieces;
    auto text_of = [](const Json& obj, const char* key) -> std::optional<std::string> {
        auto s = string_at(obj, key);
        if (!s) return std::nullopt;
        std::string t = trimmed(*s);
        if (t.empty()) return std::nullopt;
        return t;
    };
    const auto solved = plate.is_object() ? plate.find("plate_solved") : plate.end();
    // Plate values count only when plate_solved is the boolean true; a string or number in its
    // place is ignored. The header pieces below do not depend on it.
    if (plate.is_object() && solved != plate.end() && solved->is_boolean() && solved->get<bool>()) {
        const auto ra = text_of(plate, "ra_hms"), dec = text_of(plate, "dec_dms");
        // The coordinates appear as a pair or not at all.
        if (ra && dec) pieces.push_back("RA " + *ra + ", Dec " + to_ascii_desc_piece(*dec));
        if (auto v = text_of(plate, "fov")) pieces.push_back("FOV " + to_ascii_desc_piece(*v));
        if (auto v = text_of(plate, "pixel_scale")) pieces.push_back("Scale " + to_ascii_desc_piece(*v));
        if (auto v = text_of(plate, "constellations_str")) pieces.push_back("Constellations: " + to_ascii_desc_piece(*v));
        if (auto it = plate.find("objects"); it != plate.end() && it->is_array()) {
            std::vector<std::string> objs;
            for (const auto& o : *it) {
                // The limit counts accepted names, so blank or non-string elements do not use up
                // one of the five places.
                if (objs.size() == 5) break;
                if (!o.is_string()) continue;
                if (auto p = to_ascii_desc_piece(o.get<std::string>()); !p.empty()) objs.push_back(p);
            }
            if (!objs.empty()) pieces.push_back("Objects: " + join(objs, ", "));
        }
    }
    if (auto v = text_of(header, "object")) pieces.push_back("Object: " + to_ascii_desc_piece(*v));
    if (auto v = text_of(header, "telescope")) pieces.push_back("Telescope: " + to_ascii_desc_piece(*v));
    if (auto v = text_of(header, "instrument")) pieces.push_back("Camera: " + to_ascii_desc_piece(*v));
    if (auto v = text_of(header, "exptime")) {
        // Text such as "1e3" or "120 s" is not numeric by this test and is printed without an
        // added unit.
        const bool numeric = std::all_of(v->begin(), v->end(), [](char c) { return is_digit(c) || c == '.'; }) &&
                             std::any_of(v->begin(), v->end(), is_digit);
        if (numeric) {
            std::string n = *v;
            // Zeros are trimmed only after a decimal point, so "300" stays intact while "300.00"
            // becomes "300" and "0.50" becomes "0.5". A value like ".0" is trimmed to nothing and
            // is then written as "0".
            if (n.find('.') != std::string::npos) {
                while (!n.empty() && n.back() == '0') n.pop_back();
                while (!n.empty() && n.back() == '.') n.pop_back();
                if (n.empty()) n = "0";
            }
            pieces.push_back("Exp: " + n + "s");
        } else {
            pieces.push_back("Exp: " + to_ascii_desc_piece(*v));
        }
    }
    if (pieces.empty()) return std::nullopt;
    return join(pieces, " | ");
}

// Escapes both kinds of quote, so the result fits element text and attributes alike. It works in
// one pass, so the ampersands it writes are not escaped again.
std::string xml_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 holds no C0 control other than tab, line feed and carriage return.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
    return out;
}

// The set and the list must be passed together from call to call. The first spelling is kept:
// after "M31", "m31" is ignored.
void push_unique_subject(std::string_view keyword, std::set<std::string>& seen, std::vector<std::string>& list) {
    const std::string k = trimmed(keyword);
    if (k.empty()) return;
    if (!seen.insert(lower_ascii(k)).second) return;
    list.push_back(k);
}

}  // namespace brevant::lr_meta
