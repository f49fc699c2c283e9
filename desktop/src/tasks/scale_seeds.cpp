// Scale and epoch seeds for the solver from EXIF data (JPEG and TIFF files)
// and from FITS headers, written to exif-scale.json.
#include <cmath>
#include <cstring>
#include <fstream>

#include "tasks.hpp"
#include "text.hpp"

namespace brevant::tasks {

namespace fs = std::filesystem;

namespace {

// The diagonal in millimetres of a 36 x 24 mm frame: the square root of 36² + 24².
constexpr double kFullFrameDiag = 43.266615305;
// 180 * 3600 / pi, which turns a small angle in radians into arcseconds.
constexpr double kArcsecPerRad = 206264.806247;

// Reads a TIFF structure from bytes in memory or through a reader, in the
// structure's byte order. Every read is bounds-checked.
class TiffBytes {
public:
    // The reader is held by reference, so it must outlive this object.
    TiffBytes(std::span<const std::uint8_t> bytes, const ByteReader& reader) : bytes_(bytes), reader_(reader) {}

    // Bytes in memory win when there are any; an empty span sends the read to the reader. The
    // offset is tested before it is subtracted from the size, so a huge offset or length taken
    // from the file cannot wrap the unsigned arithmetic.
    bool read(std::uint64_t off, std::uint64_t len, std::vector<std::uint8_t>& out) const {
        if (!bytes_.empty()) {
            if (off > bytes_.size() || len > bytes_.size() - off) return false;
            out.assign(bytes_.begin() + std::ptrdiff_t(off), bytes_.begin() + std::ptrdiff_t(off + len));
            return true;
        }
        return reader_ && reader_(off, len, out);
    }
    // Must be set from the structure's first two bytes before u16 or u32 is used, as both follow
    // it.
    bool little = true;
    std::uint16_t u16(const std::uint8_t* p) const {
        return little ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[0] << 8 | p[1]);
    }
    std::uint32_t u32(const std::uint8_t* p) const {
        return little ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                            std::uint32_t(p[3]) << 24
                      : std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                            std::uint32_t(p[3]);
    }

private:
    std::span<const std::uint8_t> bytes_;
    const ByteReader& reader_;
};

// One 12-byte directory entry. The value stays as four raw bytes because its meaning depends on
// type and count: the value itself when it fits, otherwise an offset from the start of the
// structure.
struct Entry {
    std::uint16_t tag = 0, type = 0;
    std::uint32_t count = 0;
    std::uint8_t value[4] = {};
};

// Reads the two-byte entry count, then all entries at once. More than 512 entries, or a directory
// running past the end of the data, rejects the directory as a whole; a count of zero gives an
// empty list.
std::optional<std::vector<Entry>> read_dir(const TiffBytes& t, std::uint64_t off) {
    std::vector<std::uint8_t> b;
    if (!t.read(off, 2, b)) return std::nullopt;
    const std::uint16_t n = t.u16(b.data());
    if (n > 512) return std::nullopt;
    if (!t.read(off + 2, std::uint64_t(n) * 12, b)) return std::nullopt;
    std::vector<Entry> out(n);
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::uint8_t* p = b.data() + i * 12;
        out[i].tag = t.u16(p);
        out[i].type = t.u16(p + 2);
        out[i].count = t.u32(p + 4);
        std::memcpy(out[i].value, p + 8, 4);
    }
    return out;
}

// The count includes the closing NUL, so "abc" has count 4 and sits in the entry itself, while
// "abcd" has count 5 and is read from the offset. Text that is blank after trimming counts as
// absent.
std::optional<std::string> text_value(const TiffBytes& t, const Entry& e) {
    if (e.type != 2 || e.count < 1 || e.count > 256) return std::nullopt;
    std::vector<std::uint8_t> b;
    if (e.count <= 4) {
        b.assign(e.value, e.value + e.count);
    } else if (!t.read(t.u32(e.value), e.count, b)) {
        return std::nullopt;
    }
    std::string s = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    std::string v(text::trim(s));
    if (v.empty()) return std::nullopt;
    return v;
}

// A 16-bit value occupies the first two of the four value bytes in either byte order, so it is
// read from the front and not as the low half of a 32-bit number.
std::optional<std::uint32_t> whole_value(const TiffBytes& t, const Entry& e) {
    if (e.count != 1) return std::nullopt;
    if (e.type == 3) return t.u16(e.value);
    if (e.type == 4) return t.u32(e.value);
    return std::nullopt;
}

// A fraction takes 8 bytes and never fits in the entry, so the value is always an offset. With a
// higher count just the first fraction is used: 350 over 10 gives 35.0. Type 10 reinterprets both
// halves as signed.
std::optional<double> fraction_value(const TiffBytes& t, const Entry& e) {
    if ((e.type != 5 && e.type != 10) || e.count < 1) return std::nullopt;
    std::vector<std::uint8_t> b;
    if (!t.read(t.u32(e.value), 8, b)) return std::nullopt;
    const std::uint32_t num = t.u32(b.data()), den = t.u32(b.data() + 4);
    if (den == 0) return std::nullopt;
    if (e.type == 10) return double(std::int32_t(num)) / double(std::int32_t(den));
    return double(num) / double(den);
}

bool contains(std::string_view key, std::string_view s) { return key.find(s) != std::string_view::npos; }

// A body text that must not be followed by a digit ("d750" but not "d7500").
bool contains_word(std::string_view key, std::string_view s) {
    // A hit followed by a digit does not end the search: in "d7500 d750" the first hit is passed
    // over and the second answers true.
    for (auto at = key.find(s); at != std::string_view::npos; at = key.find(s, at + 1)) {
        const auto end = at + s.size();
        if (end >= key.size() || key[end] < '0' || key[end] > '9') return true;
    }
    return false;
}

// A header card's key: its first 8 bytes, trimmed, a to z upper-cased.
std::string card_key(const std::uint8_t* card) {
    // Reads 8 bytes with no length of its own to go by, so the caller must pass a pointer into a
    // complete card.
    std::string key(text::trim(text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(card), 8))));
    for (char& ch : key)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return key;
}

}  // namespace

// Joins make and model into one lower-case key and returns the diagonal of the first step that
// matches, or nothing. The texts are matched as plain substrings, so new ones must be in lower
// case.
std::optional<double> known_sensor_diag_mm(std::string_view make, std::string_view model) {
    const std::string key(text::trim(text::lower_ascii(std::string(text::trim(make)) + " " + std::string(text::trim(model)))));
    if (key.empty()) return std::nullopt;
    // A null gate applies to any make; otherwise the key must also contain the gate text.
    // whole_word switches to the match that refuses a following digit.
    struct Step {
        const char* gate;
        double diag;
        std::vector<const char*> texts;
        bool whole_word = false;
    };
    // The order matters because short texts also match longer names. "zv-e10" and "z 50" must be
    // tried before "zv-e1" and "z 5", and "eos r50" before "eos r", or those smaller sensors would
    // be given the full-frame diagonal.
    static const std::vector<Step> kSteps = {
        {nullptr, 21.633, {"om digital", "olympus", "om-1", "om-3", "om-5", "e-m1", "e-m5", "e-m10", "pen-f", "e-pl",
                           "dc-g", "dc-gh", "dmc-g", "dmc-gh", "dmc-gx", "dc-gx"}},
        {nullptr, 54.78, {"gfx", "x1d", "x2d", "645z"}},
        {"canon", 26.82, {"eos r7", "eos r10", "eos r50", "eos r100", "eos m", "eos 7d", "eos 70d", "eos 77d",
                          "eos 80d", "eos 90d", "rebel", "kiss"}},
        {nullptr, 28.21, {"ilce-6", "ilce-5", "zv-e10", "nex-", "a6000", "a6100", "a6300", "a6400", "a6500", "a6600",
                          "a6700"}},
        {"fujifilm", 28.21, {"x-t", "x-h", "x-s", "x-e", "x-pro", "x-a", "x-m", "x100"}},
        // The full-frame D750 and D780 would otherwise match "d7" below.
        {"nikon", kFullFrameDiag, {"d750", "d780"}, true},
        {"nikon", 28.21, {"z 50", "z50", "z fc", "zfc", "z 30", "z30", "d500", "d7", "d5", "d3"}},
        {nullptr, 28.21, {"k-3", "k-70"}},
        {nullptr, 15.86, {"rx100", "zv-1", "g7 x", "g5 x"}},
        {nullptr, kFullFrameDiag, {"ilce-7", "ilce-9", "ilce-1", "zv-e1", "fx3", "fx6", "dc-s1", "dc-s5", "dc-s9"}},
        {"canon", kFullFrameDiag, {"eos r", "5d", "6d", "1d"}},
        {"nikon", kFullFrameDiag, {"z 5", "z5", "z 6", "z6", "z 7", "z7", "z 8", "z8", "z 9", "z9", "z f", "zf",
                                   "d6", "d8", "df"}},
        {nullptr, kFullFrameDiag, {"leica m", "leica sl", "leica q", "fp l"}},
    };
    for (const auto& step : kSteps) {
        if (step.gate && !contains(key, step.gate)) continue;
        for (const char* t : step.texts)
            if (step.whole_word ? contains_word(key, t) : contains(key, t)) return step.diag;
    }
    return std::nullopt;
}

// Turns a date into a year with a fraction. For 2024:03:01 12:00:00, day becomes 1 + 31 + 29 = 61
// and t is 0.5, so the result is 2024 + 60.5 / 366, about 2024.1653. The FITS path uses this
// parser too.
std::optional<double> parse_exif_date_jyear(std::string_view s) {
    const auto n = text::digit_groups(s);
    if (n.size() < 3) return std::nullopt;
    const int y = n[0], m = n[1], d = n[2];
    if (y < 1900 || y > 2200 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    // Without a usable time the middle of the day is taken, which keeps the error within half a
    // day. A seconds value of 60 is accepted, as in a leap second.
    double t = 0.5;
    if (n.size() >= 6 && n[3] >= 0 && n[3] < 24 && n[4] >= 0 && n[4] < 60 && n[5] >= 0 && n[5] < 61)
        t = (3600.0 * n[3] + 60.0 * n[4] + n[5]) / 86400.0;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int day = d;
    for (int k = 0; k < m - 1; ++k) day += kDays[k] + (k == 1 && leap ? 1 : 0);
    return y + (day - 1 + t) / (leap ? 366.0 : 365.0);
}

// Reads the first directory for make, model and the place of the Exif directory, then that one for
// focal length and date. Scale and epoch are found independently, and either alone is enough for a
// seed. All offsets count from the start of the TIFF structure, so the bytes given must begin
// there.
std::optional<ScaleSeed> extract_tiff_exif_seed(std::span<const std::uint8_t> bytes, const ByteReader& reader,
                                                std::uint32_t width, std::uint32_t height) {
    TiffBytes t(bytes, reader);
    std::vector<std::uint8_t> h;
    if (!t.read(0, 8, h)) return std::nullopt;
    // The 42 is put together by hand here because the byte order is only being settled by this
    // test.
    if (h[0] == 'I' && h[1] == 'I' && (h[2] | h[3] << 8) == 42) {
        t.little = true;
    } else if (h[0] == 'M' && h[1] == 'M' && (h[2] << 8 | h[3]) == 42) {
        t.little = false;
    } else {
        return std::nullopt;
    }
    auto ifd0 = read_dir(t, t.u32(h.data() + 4));
    if (!ifd0) return std::nullopt;
    std::optional<std::string> make, model;
    std::optional<std::uint32_t> exif_at;
    // If a tag is repeated, the last entry decides, even when its value cannot be read.
    for (const auto& e : *ifd0) {
        if (e.tag == 271) make = text_value(t, e);
        if (e.tag == 272) model = text_value(t, e);
        if (e.tag == 34665) exif_at = whole_value(t, e);
    }
    std::optional<std::string> date;
    std::optional<double> focal, fp_xres;
    std::optional<std::uint32_t> pixel_x, fp_unit, f35;
    if (exif_at) {
        auto exif = read_dir(t, *exif_at);
        if (!exif) return std::nullopt;
        for (const auto& e : *exif) {
            switch (e.tag) {
                case 36867:
                case 36868:
                    // Two tags can supply the date; the first readable one in directory order is
                    // kept.
                    if (!date) date = text_value(t, e);
                    break;
                case 37386: focal = fraction_value(t, e); break;
                case 40962: pixel_x = whole_value(t, e); break;
                case 41486: fp_xres = fraction_value(t, e); break;
                case 41488: fp_unit = whole_value(t, e); break;
                case 41989: f35 = whole_value(t, e); break;
                default: break;
            }
        }
    }
    ScaleSeed seed;
    if (focal && std::isfinite(*focal) && *focal > 0) {
        const double f = *focal;
        // Working with diagonals makes the result independent of whether the picture is upright or
        // on its side.
        const double diag_px = std::sqrt(double(width) * width + double(height) * height);
        std::optional<double> sensor;
        if (diag_px > 0) {
            // The 35 mm equivalent is preferred, then the table of known bodies, then the
            // focal-plane resolution. With a focal length of 50 and an equivalent of 75 the crop
            // is 1.5 and the sensor diagonal 43.27 / 1.5 = 28.84 mm.
            if (f35 && *f35 > 0) {
                const double crop = double(*f35) / f;
                if (crop > 0) sensor = kFullFrameDiag / crop;
            } else if (auto known = known_sensor_diag_mm(make.value_or(""), model.value_or(""))) {
                sensor = known;
            } else if (fp_xres && *fp_xres > 0) {
                const std::uint32_t unit = fp_unit.value_or(2);
                // Millimetres per resolution unit, with inches as the default. For a 6000 x 4000
                // picture at 2500 pixels per centimetre: 7211.1 / 2500 * 10 = 28.84 mm.
                const double u = unit == 3 ? 10.0 : unit == 4 ? 1.0 : unit == 5 ? 0.001 : 25.4;
                const double s = diag_px / *fp_xres * u;
                const double longest = std::max(width, height);
                // The resolution describes the recorded pixels, so it would mislead for a resized
                // picture. The recorded width may differ from the longest side by 5 percent, 5700
                // to 6300 for 6000; an absent or zero width passes.
                const bool dims_ok = !pixel_x || *pixel_x == 0 || std::fabs(double(*pixel_x) - longest) <= 0.05 * longest;
                if (s >= 5 && s <= 70 && dims_ok) sensor = s;
            }
        }
        if (sensor && std::isfinite(*sensor) && *sensor >= 0) {
            // diag_px is above zero here, since sensor is only set in that case. A 43.27 mm
            // diagonal at 50 mm over 7211.1 pixels gives about 24.75 arcseconds a pixel, and the
            // factor 1.8 widens that to 13.75 to 44.55.
            const double scale = *sensor / f / diag_px * kArcsecPerRad;
            if (scale > 0.01 && scale < 5000) {
                seed.scale_min_aspp = scale / 1.8;
                seed.scale_max_aspp = scale * 1.8;
            }
        }
    }
    if (date) seed.epoch_jyear = parse_exif_date_jyear(*date).value_or(0.0);
    // Zero stands for "not known" in both tests, so an unparsable date with no scale yields no
    // seed.
    if (seed.scale_min_aspp > 0 || seed.epoch_jyear > 0) return seed;
    return std::nullopt;
}

// Chooses by the first four bytes, not by the file name. A JPEG is searched in memory for its Exif
// segment; a TIFF is read by seeking, so its pixel data is not loaded.
std::optional<ScaleSeed> exif_seed_of_file(const fs::path& picture, std::uint32_t width, std::uint32_t height) {
    std::ifstream in(picture, std::ios::binary);
    if (!in) return std::nullopt;
    std::uint8_t head[4];
    if (!in.read(reinterpret_cast<char*>(head), 4)) return std::nullopt;
    // The JPEG path works on bytes alone; this reader makes an empty Exif payload fail instead of
    // being read from elsewhere.
    const ByteReader none = [](std::uint64_t, std::uint64_t, std::vector<std::uint8_t>&) { return false; };
    if (head[0] == 0xFF && head[1] == 0xD8) {
        std::vector<std::uint8_t> b(524288);
        in.seekg(0);
        in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
        // A file shorter than the buffer ends the read early, so the count actually read sets the
        // size. A segment that runs past this first 512 KiB is rejected by the length test below.
        b.resize(std::size_t(in.gcount()));
        if (b.size() < 6) return std::nullopt;
        std::size_t pos = 2;
        while (pos < b.size()) {
            // At the top of each round pos is on a 0xFF. Further 0xFF bytes are fill and are
            // skipped, which leaves pos on the marker code.
            if (b[pos] != 0xFF) return std::nullopt;
            while (pos < b.size() && b[pos] == 0xFF) ++pos;
            if (pos >= b.size()) return std::nullopt;
            const std::uint8_t marker = b[pos];
            // The end of the image or the start of its scan data: no segments worth searching
            // follow in order.
            if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
            // These markers stand alone with no length field, so just the code byte is stepped
            // over.
            if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
                ++pos;
                if (b.size() - pos < 4) return std::nullopt;
                continue;
            }
            if (b.size() - pos < 3) return std::nullopt;
            // The length counts its own two bytes but not the marker. With len 10 the data starts
            // at pos + 3 and end is pos + 11, leaving 8 bytes of data.
            const std::size_t len = std::size_t(b[pos + 1]) << 8 | b[pos + 2];
            if (len < 2 || len > b.size() - pos - 1) return std::nullopt;
            const std::size_t data = pos + 3, end = pos + 1 + len;
            // The smallest length, 8, is the length field plus the six identifying bytes. The TIFF
            // structure starts right after those six. A segment that gives no seed does not stop
            // the search.
            if (marker == 0xE1 && len >= 8 && std::memcmp(&b[data], "Exif\0\0", 6) == 0) {
                if (auto s = extract_tiff_exif_seed(std::span(b).subspan(data + 6, end - data - 6), none, width, height))
                    return s;
            }
            pos = end;
            if (b.size() - pos < 4) return std::nullopt;
        }
        return std::nullopt;
    }
    const bool tiff = (head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0) ||
                      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 0x2A);
    if (!tiff) return std::nullopt;
    const ByteReader file_reader = [&in](std::uint64_t off, std::uint64_t len, std::vector<std::uint8_t>& out) {
        if (len > (1u << 20)) return false;  // a directory is at most 2 + 512 * 12 bytes; texts 256
        // A read past the end leaves the stream failed. Clearing it first keeps one bad offset
        // from spoiling the entries read after it.
        in.clear();
        in.seekg(std::streamoff(off));
        if (!in) return false;
        out.resize(std::size_t(len));
        return len == 0 || bool(in.read(reinterpret_cast<char*>(out.data()), std::streamsize(len)));
    };
    // The empty span is what makes the extraction go through the file reader.
    return extract_tiff_exif_seed({}, file_reader, width, height);
}

void write_exif_scale_json(const fs::path& job_dir, const ScaleSeed& seed) {
    Json o = Json::object();
    o["scale_min_aspp"] = seed.scale_min_aspp;
    o["scale_max_aspp"] = seed.scale_max_aspp;
    o["epoch_jyear"] = seed.epoch_jyear;
    job::write_pretty(job_dir / "exif-scale.json", o);
}

// Without a seed nothing is written and a file already there stays, so copy_frame_to_input removes
// the old one before calling this.
void extract_exif_scale_seed(const fs::path& job_dir, const fs::path& picture, std::uint32_t width,
                             std::uint32_t height) {
    if (auto s = exif_seed_of_file(picture, width, height)) write_exif_scale_json(job_dir, *s);
}

// Collects the key and value cards of up to 32 header blocks, then derives the seed from them. A
// block is 36 cards of 80 bytes; an incomplete last block is ignored, and a missing END card is no
// error.
std::optional<ScaleSeed> fits_header_seed(std::span<const std::uint8_t> header) {
    std::vector<std::pair<std::string, std::string>> cards;
    auto find = [&](std::string_view key) -> const std::string* {
        // Searched from the back, so the last of several cards with the same key counts.
        for (auto it = cards.rbegin(); it != cards.rend(); ++it)
            if (it->first == key) return &it->second;
        return nullptr;
    };
    bool ended = false;
    for (std::size_t block = 0; block < 32 && !ended && (block + 1) * 2880 <= header.size(); ++block) {
        for (std::size_t c = 0; c < 36 && !ended; ++c) {
            const std::uint8_t* raw = header.data() + block * 2880 + c * 80;
            const char* card = reinterpret_cast<const char*>(raw);
            const std::string key = card_key(raw);
            if (key == "END") {
                ended = true;
                break;
            }
            // Value cards have "=" in their ninth byte and the value from the eleventh, leaving 70
            // bytes. Cards without it, such as free comments, are passed over.
            if (card[8] != '=') continue;
            const std::string_view rest(card + 10, 70);
            if (!text::is_utf8(rest)) continue;
            // The comment is cut off before the quotes are stripped, as the closing quote is only
            // at the end once it is gone: '2024-03-01' / start becomes 2024-03-01.
            std::string_view v = text::trim(rest.substr(0, rest.find('/')));
            while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
            while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
            cards.emplace_back(key, std::string(text::trim(v)));
        }
    }
    // Tries the keys in the order given. A card that is present but not a finite number above zero
    // does not block the next key.
    auto number = [&](std::initializer_list<const char*> keys) -> std::optional<double> {
        for (const char* k : keys) {
            const std::string* v = find(k);
            if (!v) continue;
            auto d = text::parse_double(*v);
            if (d && std::isfinite(*d) && *d > 0) return d;
        }
        return std::nullopt;
    };
    ScaleSeed seed;
    const auto pixel = number({"XPIXSZ", "XPIXELSZ", "PIXSIZE1", "PIXSIZE"});
    const auto focal = number({"FOCALLEN", "FOCLEN", "FOCAL", "FOCALLENGTH"});
    const auto plate = number({"PIXSCALE", "SECPIX", "SCALE"});
    const auto binning = number({"XBINNING", "BINNING"});
    // A stated scale takes precedence over one worked out from the optics and gets the narrower
    // margin: 2.0 gives 1.6 to 2.5.
    if (plate) {
        seed.scale_min_aspp = *plate / 1.25;
        seed.scale_max_aspp = *plate * 1.25;
    } else if (pixel && focal) {
        // Pixel size in micrometres over focal length in millimetres, hence a thousandth of the
        // usual factor. The range covers a pixel size given before or after binning: 3.76 at 530
        // mm gives 1.463, or 2.927 with binning 2, so the seed runs from 1.084 to 3.951.
        const double s = *pixel * 206.265 / *focal;
        const double b = std::max(1.0, binning.value_or(1.0));
        seed.scale_min_aspp = std::min(s, s * b) / 1.35;
        seed.scale_max_aspp = std::max(s, s * b) * 1.35;
    }
    if (const std::string* d = find("DATE-OBS")) seed.epoch_jyear = parse_exif_date_jyear(*d).value_or(0.0);
    if (seed.scale_min_aspp > 0 || seed.epoch_jyear > 0) return seed;
    return std::nullopt;
}

// Reads no more than the 32 blocks fits_header_seed looks at. A file that cannot be opened, or
// that gives no seed, leaves the job folder unchanged.
void write_fits_scale_json_from_fits(const fs::path& job_dir, const fs::path& fits) {
    std::ifstream in(fits, std::ios::binary);
    if (!in) return;
    std::vector<std::uint8_t> header;
    for (int block = 0; block < 32; ++block) {
        std::vector<std::uint8_t> b(2880);
        // A short block ends the loop and is dropped; the complete blocks before it are still
        // parsed.
        if (!in.read(reinterpret_cast<char*>(b.data()), 2880)) break;
        header.insert(header.end(), b.begin(), b.end());
        // Stop reading once the END card has been seen.
        bool end = false;
        // Uses the same card_key as the parser, so both recognise the same card as the end.
        for (int c = 0; c < 36 && !end; ++c) end = card_key(&b[c * 80]) == "END";
        if (end) break;
    }
    if (auto s = fits_header_seed(header)) write_exif_scale_json(job_dir, *s);
}

}  // namespace brevant::tasks
