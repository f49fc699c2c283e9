// lr-tool: the Lightroom side's metadata and TIFF functions from the command
// line, for the checks and for review. Each command prints its JSON result on
// standard output and exits 0, or one error line on standard error and exits 1.
//
//   lr-tool plate-metadata --job DIR --label TEXT
//   lr-tool fits-meta --file PATH
//   lr-tool fits-description --file PATH --job DIR
//   lr-tool tiff-meta --file PATH
//   lr-tool write --source PATH --out PATH --compression 0|1|2|3 [--label TEXT] [--bigtiff]
//   lr-tool combine --source PATH --out PATH [--round STARLESS STARS STRENGTH] [--noise DENOISED STRENGTH]
//                   [--overlay PNG OPACITY] [--master M] [--label TEXT] [--bigtiff]
//   lr-tool preview --source PATH --long-side N --out PATH.jpg
//   lr-tool transcode --source PATH --out PATH
//   lr-tool stamp --file TIFF [--description T] [--make T] [--model T] [--date T] [--xmp FILE] --label T
#include <cmath>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <map>
#include <filesystem>
#include <new>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job.hpp"
#include "lr_meta.hpp"
#include "lr_tiff.hpp"
#include "suite_files.hpp"
#include "suite_values.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace lr = brevant::lr_tiff;
namespace fs = std::filesystem;

int fail(const std::string& msg) {
    std::fprintf(stderr, "lr-tool: %s\n", msg.c_str());
    return 1;
}

// Options: "--name" followed by its values (as many as the option takes).
struct Args {
    std::map<std::string, std::vector<std::string>> values;
    std::string error;
    bool has(const std::string& k) const { return values.count(k) > 0; }
    std::string get(const std::string& k, const std::string& def = {}) const {
        auto it = values.find(k);
        return it == values.end() || it->second.empty() ? def : it->second[0];
    }
};

Args parse(int argc, char** argv, const std::map<std::string, int>& arity) {
    Args a;
    for (int i = 2; i < argc; ++i) {
        const std::string k = argv[i];
        const auto it = arity.find(k);
        if (it == arity.end()) {
            a.error = "unknown option " + k;
            return a;
        }
        if (i + it->second >= argc) {
            a.error = k + " needs " + std::to_string(it->second) + " value(s)";
            return a;
        }
        auto& v = a.values[k];
        v.clear();
        for (int n = 0; n < it->second; ++n) v.push_back(argv[++i]);
    }
    return a;
}

std::optional<double> number(const std::string& s) {
    try {
        std::size_t used = 0;
        const double v = std::stod(s, &used);
        if (used != s.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// Each number the commands take, with its range written once: a value outside
// it, NaN or an infinity is refused naming the option and the range.
struct NumberRange {
    const char* option;
    const char* what;
    double lo, hi;
    bool whole = false;
};
constexpr NumberRange kRoundStrength{"--round", "strength", 0, 1};
constexpr NumberRange kNoiseStrength{"--noise", "strength", 0, 1};
constexpr NumberRange kOverlayOpacity{"--overlay", "opacity", 0, 100};
constexpr NumberRange kMasterOpacity{"--master", "opacity", 0, 1};
constexpr NumberRange kLongSide{"--long-side", "length in pixels", 1, 4294967295.0, true};

std::string shortest(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

std::expected<double, std::string> ranged(const NumberRange& r, const std::string& text) {
    const auto v = number(text);
    if (!v || !std::isfinite(*v) || *v < r.lo || *v > r.hi || (r.whole && *v != std::floor(*v)))
        return std::unexpected(std::string(r.option) + ": the " + r.what + " " + text + " is not " +
                               (r.whole ? "a whole number" : "a number") + " from " + shortest(r.lo) +
                               " to " + shortest(r.hi));
    return *v;
}

std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) s += d[c >> 4], s += d[c & 15];
    return s;
}

Json tags_json(const std::vector<lr::RawTag>& tags) {
    Json a = Json::array();
    for (const auto& t : tags) a.push_back(Json{{"tag", t.tag}, {"type", t.field_type}, {"hex", hex(t.bytes)}});
    return a;
}

template <typename T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json meta_json(const lr::TiffMeta& m) {
    auto bytes = [](const std::optional<std::vector<std::uint8_t>>& b) { return b ? Json(b->size()) : Json(nullptr); };
    auto pair = [](const std::optional<std::pair<std::uint32_t, std::uint32_t>>& p) {
        return p ? Json::array({p->first, p->second}) : Json(nullptr);
    };
    return Json{{"make", opt(m.make)},
                {"model", opt(m.model)},
                {"date_time", opt(m.date_time)},
                {"artist", opt(m.artist)},
                {"copyright", opt(m.copyright)},
                {"description", opt(m.description)},
                {"x_resolution", pair(m.x_resolution)},
                {"y_resolution", pair(m.y_resolution)},
                {"resolution_unit", opt(m.resolution_unit)},
                {"icc_name", m.icc_profile_name()},
                {"icc_bytes", bytes(m.icc_profile)},
                {"xmp_bytes", bytes(m.xmp)},
                {"photoshop_bytes", bytes(m.photoshop_resources)},
                {"iptc", m.iptc ? Json::array({m.iptc->first, m.iptc->second.size()}) : Json(nullptr)},
                {"exif", tags_json(m.exif_tags)},
                {"gps", tags_json(m.gps_tags)}};
}

// The length of the well-formed UTF-8 sequence at the start of s, or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    const std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F) || (c == 0xF0 && b(1) < 0x90) ||
        (c == 0xF4 && b(1) > 0x8F))
        return 0;
    return n;
}

// A JSON string of the bytes. Paths on this system are bytes: a byte that is
// no part of UTF-8 is written as the escape \udcXX (XX the byte), which JSON
// readers that keep lone surrogates (Python's json with os.fsencode) turn
// back into the very byte.
void put_text(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        const std::size_t n = utf8_sequence(s);
        const unsigned char c = static_cast<unsigned char>(s[0]);
        char esc[8];
        if (n == 0) {
            std::snprintf(esc, sizeof esc, "\\udc%02x", c);
            out += esc;
            s.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') out += '\\', out += char(c);
        else if (c < 0x20) std::snprintf(esc, sizeof esc, "\\u%04x", c), out += esc;
        else out.append(s.substr(0, n));
        s.remove_prefix(n);
    }
    out += '"';
}

void put_json(std::string& out, const Json& j) {
    if (j.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : j.items()) {
            if (!first) out += ',';
            first = false;
            put_text(out, k);
            out += ':';
            put_json(out, v);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < j.size(); ++i) {
            if (i) out += ',';
            put_json(out, j[i]);
        }
        out += ']';
    } else if (j.is_string()) {
        put_text(out, j.get_ref<const std::string&>());
    } else {
        out += j.dump();
    }
}

int print(const Json& j) {
    std::string out;
    put_json(out, j);
    std::cout << out << "\n";
    return 0;
}

// The file must be there and begin as its format does, else the one error
// line: the readers answer an empty result for anything else.
std::optional<std::string> not_a(const std::string& path, std::initializer_list<std::string_view> magics,
                                 std::string_view kind) {
    // A regular file only (a FIFO is never waited on): the cause named.
    if (auto ok = suite_files::check_input(path, "--file"); !ok) return ok.error();
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    in.read(head, sizeof head);
    const std::string_view got(head, std::size_t(in.gcount()));
    for (const auto m : magics)
        if (got.starts_with(m)) return std::nullopt;
    return path + ": not a " + std::string(kind) + " file";
}

int plate_metadata(const Args& a) {
    if (!a.has("--job") || !a.has("--label")) return fail("plate-metadata needs --job and --label");
    // A job folder that is not there is an error, not one to create.
    if (auto ok = suite_files::check_folder(a.get("--job"), "--job"); !ok) return fail(ok.error());
    auto m = brevant::lr_meta::extract_plate_metadata(a.get("--job"), a.get("--label"));
    if (!m) m = brevant::lr_meta::write_tool_metadata(a.get("--job"), a.get("--label"));
    if (!m->written) return fail("lr-metadata.json: could not be written (" + m->error + ")");
    return print(m->value);
}

int fits_meta(const Args& a) {
    if (!a.has("--file")) return fail("fits-meta needs --file");
    if (auto bad = not_a(a.get("--file"), {"SIMPLE  ", "XISF0100"}, "FITS or XISF")) return fail(*bad);
    return print(brevant::lr_meta::extract_fits_header_metadata(a.get("--file")));
}

int fits_description(const Args& a) {
    if (!a.has("--file") || !a.has("--job")) return fail("fits-description needs --file and --job");
    if (auto bad = not_a(a.get("--file"), {"SIMPLE  ", "XISF0100"}, "FITS or XISF")) return fail(*bad);
    if (auto ok = suite_files::check_folder(a.get("--job"), "--job"); !ok) return fail(ok.error());
    const Json header = brevant::lr_meta::extract_fits_header_metadata(a.get("--file"));
    const Json plate = brevant::job::read_json(fs::path(a.get("--job")) / "lr-metadata.json").value_or(Json::object());
    const auto d = brevant::lr_meta::build_fits_tiff_description(header, plate);
    return print(d ? Json(*d) : Json(nullptr));
}

int tiff_meta(const Args& a) {
    if (!a.has("--file")) return fail("tiff-meta needs --file");
    using namespace std::string_view_literals;
    if (auto bad = not_a(a.get("--file"), {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv}, "TIFF")) return fail(*bad);
    return print(meta_json(lr::read_tiff_meta(a.get("--file"))));
}

// The XMP packet a stamp takes at most.
constexpr std::uint64_t kMaxXmpBytes = std::uint64_t(16) << 20;

// The file an output option writes: a link followed to the file it names (the
// link stays); before any work, an input that is not a regular file, and a
// target that may not be written or that is one of the inputs, are refused.
std::expected<std::string, std::string> output_path(const suite_files::Named& out,
                                                    const std::vector<suite_files::Named>& inputs) {
    std::vector<suite_files::Named> named;
    for (const auto& in : inputs) {
        if (auto ok = suite_files::check_input(in.path, in.option); !ok) return std::unexpected(ok.error());
        named.push_back(in);
    }
    if (auto ok = suite_files::check_outputs({out}, named); !ok) return std::unexpected(ok.error());
    auto target = brevant::job::output_target(out.path);
    if (!target) return std::unexpected(target.error());
    return target->string();
}

int write(const Args& a) {
    if (!a.has("--source") || !a.has("--out") || !a.has("--compression"))
        return fail("write needs --source, --out and --compression");
    const std::string c = a.get("--compression");
    if (c.size() != 1 || c[0] < '0' || c[0] > '3') return fail("--compression must be 0, 1, 2 or 3");
    const auto out = output_path({"--out", a.get("--out")}, {{"--source", a.get("--source")}});
    if (!out) return fail(out.error());
    const auto meta = lr::read_tiff_meta(a.get("--source"));
    auto planes = lr::read_rgb_f32_planes(a.get("--source"));
    if (!planes) return fail(planes.error());
    const auto samples = lr::planes_to_interleaved_u16(planes->rgb, planes->width, planes->height);
    auto r = lr::write_rgb16_tiff_with_compression(*out, samples, std::uint32_t(planes->width),
                                                   std::uint32_t(planes->height), meta, a.get("--label"),
                                                   std::uint8_t(c[0] - '0'), a.has("--bigtiff"));
    if (!r) return fail(r.error());
    return print(Json{{"bytes", r->bytes}, {"bigtiff", r->bigtiff}});
}

int combine(const Args& a) {
    if (!a.has("--source") || !a.has("--out")) return fail("combine needs --source and --out");
    std::optional<lr::RoundStars> round;
    std::optional<lr::ReduceNoise> noise;
    std::optional<lr::Overlay> overlay;
    if (a.has("--round")) {
        const auto& v = a.values.at("--round");
        const auto s = ranged(kRoundStrength, v[2]);
        if (!s) return fail(s.error());
        round = lr::RoundStars{v[0], v[1], *s};
    }
    if (a.has("--noise")) {
        const auto& v = a.values.at("--noise");
        const auto s = ranged(kNoiseStrength, v[1]);
        if (!s) return fail(s.error());
        noise = lr::ReduceNoise{v[0], *s};
    }
    if (a.has("--overlay")) {
        const auto& v = a.values.at("--overlay");
        const auto s = ranged(kOverlayOpacity, v[1]);
        if (!s) return fail(s.error());
        overlay = lr::Overlay{v[0], *s};
    }
    double master = 1.0;
    if (a.has("--master")) {
        const auto m = ranged(kMasterOpacity, a.get("--master"));
        if (!m) return fail(m.error());
        master = *m;
    }
    std::vector<suite_files::Named> inputs{{"--source", a.get("--source")}};
    if (round) inputs.insert(inputs.end(), {{"--round", round->starless.string()}, {"--round", round->stars.string()}});
    if (noise) inputs.push_back({"--noise", noise->denoised.string()});
    if (overlay) inputs.push_back({"--overlay", overlay->rgba.string()});
    const auto out = output_path({"--out", a.get("--out")}, inputs);
    if (!out) return fail(out.error());
    auto r = lr::combine_loomstead_tiff16_master(a.get("--source"), round, noise, overlay, master, *out,
                                                 a.get("--label"), a.has("--bigtiff"));
    if (!r) return fail(r.error());
    return print(Json{{"bytes", r->bytes}, {"width", r->width}, {"height", r->height}, {"bigtiff", r->bigtiff}});
}

int preview(const Args& a) {
    if (!a.has("--source") || !a.has("--long-side") || !a.has("--out"))
        return fail("preview needs --source, --long-side and --out");
    const auto n = ranged(kLongSide, a.get("--long-side"));
    if (!n) return fail(n.error());
    const auto out = output_path({"--out", a.get("--out")}, {{"--source", a.get("--source")}});
    if (!out) return fail(out.error());
    const auto meta = lr::read_tiff_meta(a.get("--source"));
    auto planes = lr::read_rgb_f32_planes(a.get("--source"));
    if (!planes) return fail(planes.error());
    const std::string profile = meta.icc_profile_name();
    // The JPEG writer's errors name no file: the option's is named here.
    if (auto r = lr::write_preview_jpg_with_profile(*planes, std::uint32_t(*n), profile, *out); !r)
        return fail(r.error().starts_with(*out) ? r.error() : a.get("--out") + ": " + r.error());
    return print(Json{{"out", a.get("--out")}, {"profile", profile}});
}

int transcode(const Args& a) {
    if (!a.has("--source") || !a.has("--out")) return fail("transcode needs --source and --out");
    const auto out = output_path({"--out", a.get("--out")}, {{"--source", a.get("--source")}});
    if (!out) return fail(out.error());
    if (auto r = lr::transcode_sorvenna_compatible_tiff(a.get("--source"), *out); !r) return fail(r.error());
    return print(Json{{"out", a.get("--out")}});
}

int stamp(const Args& a) {
    if (!a.has("--file") || !a.has("--label")) return fail("stamp needs --file and --label");
    lr::TiffMeta m;
    auto text = [&](const char* k) -> std::optional<std::string> {
        if (!a.has(k)) return std::nullopt;
        return lr::sanitize_ascii_tag(a.get(k));
    };
    m.description = text("--description");
    m.make = text("--make");
    m.model = text("--model");
    m.date_time = text("--date");
    // The picture is stamped where it lies: through a link, and only a regular file.
    // Read first, so a file that is not there is named as given (a link, not its target).
    if (auto ok = suite_files::check_input(a.get("--file"), "--file"); !ok) return fail(ok.error());
    const auto file = output_path({"--file", a.get("--file")}, {});
    if (!file) return fail(file.error());
    if (a.has("--xmp")) {
        if (auto ok = suite_files::check_input(a.get("--xmp"), "--xmp"); !ok) return fail(ok.error());
        const auto b = brevant::job::read_text_within(a.get("--xmp"), kMaxXmpBytes);
        if (!b) return fail(b.error());
        if (!b->empty()) m.xmp = std::vector<std::uint8_t>(b->begin(), b->end());
    }
    if (auto r = lr::stamp_tiff_metadata(*file, m, a.get("--label")); !r) return fail(r.error());
    return print(Json{{"file", a.get("--file")}});
}

// Each command: its options with the number of values each takes, and its function.
using Commands = std::map<std::string, std::pair<std::map<std::string, int>, int (*)(const Args&)>>;

const Commands& commands() {
    static const Commands table = {
        {"plate-metadata", {{{"--job", 1}, {"--label", 1}}, plate_metadata}},
        {"fits-meta", {{{"--file", 1}}, fits_meta}},
        {"fits-description", {{{"--file", 1}, {"--job", 1}}, fits_description}},
        {"tiff-meta", {{{"--file", 1}}, tiff_meta}},
        {"write", {{{"--source", 1}, {"--out", 1}, {"--compression", 1}, {"--label", 1}, {"--bigtiff", 0}}, write}},
        {"combine",
         {{{"--source", 1},
           {"--out", 1},
           {"--round", 3},
           {"--noise", 2},
           {"--overlay", 2},
           {"--master", 1},
           {"--label", 1},
           {"--bigtiff", 0}},
          combine}},
        {"preview", {{{"--source", 1}, {"--long-side", 1}, {"--out", 1}}, preview}},
        {"transcode", {{{"--source", 1}, {"--out", 1}}, transcode}},
        {"stamp",
         {{{"--file", 1}, {"--description", 1}, {"--make", 1}, {"--model", 1}, {"--date", 1}, {"--xmp", 1},
           {"--label", 1}},
          stamp}},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: lr-tool plate-metadata|fits-meta|fits-description|tiff-meta|write|combine|preview|transcode|stamp [options]");
    const std::string cmd = argv[1];
    // Every command's options as "COMMAND OPTION VALUES", one a line, for the path tests.
    if (cmd == "--list-options" && argc == 2) {
        for (const auto& [name, entry] : commands())
            for (const auto& [option, values] : entry.first) std::printf("%s %s %d\n", name.c_str(), option.c_str(), values);
        return 0;
    }
    const auto it = commands().find(cmd);
    if (it == commands().end()) return fail("unknown command " + cmd);
    const Args a = parse(argc, argv, it->second.first);
    if (!a.error.empty()) return fail(a.error);
    return suite::values::guarded_main("lr-tool", 1, [&] { return it->second.second(a); },
                                       "not enough memory for this picture");
}
