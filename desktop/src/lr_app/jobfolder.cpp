/*
 * Turns a picture opened by path into a Lightroom job folder. prepare_opened_file_job_in makes a
 * fresh folder, sorts the source by its extension, brings it in as input.tif by copying or
 * converting, picks an output name when the source must stay untouched, and writes the request
 * that it also returns. FITS and XISF sources get only the request, which a later run uses to
 * convert them. The job.json writer and the format label take no part in that path.
 */
#include "lr_app/jobfolder.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "catalogs.hpp"
#include "codecs.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/prefs.hpp"
#include "lr_tiff.hpp"
#include "paths.hpp"
#include "tasks.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

Json job_json(const Job& job, bool star_senses, bool camera_details, const Json& online) {
    const auto candidates = catalogs::index_candidates(job);
    // The fallback is named without checking that it exists, so a reader of job.json must be ready
    // for a missing index.
    const fs::path index = candidates.empty() ? paths::support_catalogs() / "ucac4-min" : candidates.front();
    std::uint32_t width = 0, height = 0;
    if (auto size = codecs::read_size(job.file("input.tif"), false)) std::tie(width, height) = *size;
    Json j = Json::object();
    j["source"] = "lightroom";
    j["mode"] = "layer";
    j["input"] = "input.tif";
    j["overlay"] = "overlay.png";
    j["overlayOpacity"] = 100;
    j["docWidth"] = width;
    j["docHeight"] = height;
    j["index"] = lossy(index);
    j["catalogRoot"] = lossy(catalogs::catalog_root(job));
    j["online"] = online;
    j["timeSeriesFolder"] = "";
    j["makeMp4"] = false;
    j["cameraDetails"] = camera_details;
    j["starSenses"] = star_senses;
    return j;
}

void write_job_json(const Job& job, bool star_senses, bool camera_details, const Json& online) {
    job::write_pretty(job.file("job.json"), job_json(job, star_senses, camera_details, online));
}

OpenedKind opened_kind(const fs::path& source) {
    std::string ext = source.extension().native();
    // extension() gives an empty text for a name without one and a lone dot for "M42.", and
    // neither leaves a letter to compare. "M42.FITS" gives ".FITS", folded to "fits";
    // "M42.fits.gz" gives only ".gz" and is Other.
    if (ext.size() < 2) return OpenedKind::Other;
    ext.erase(0, 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (ext == "fits" || ext == "fit" || ext == "fts" || ext == "xisf") return OpenedKind::Fits;
    if (ext == "tif" || ext == "tiff") return OpenedKind::Tiff;
    return OpenedKind::Other;
}

Json opened_file_request(OpenedKind kind, const fs::path& source, const Json& prefs, const fs::path& edited,
                         bool edit_in_copy) {
    Json r = Json::object();
    if (kind == OpenedKind::Fits) {
        const auto stretch = prefs.find("fitsStretch");
        const auto bayer = prefs.find("fitsBayer");
        r["mode"] = "fits";
        // The request stays in memory as the window's own: paths keep their
        // bytes there (lr-request.json shows them lossily).
        r["files"] = Json::array({source.native()});
        r["stretch"] = stretch != prefs.end() && stretch->is_boolean() ? stretch->get<bool>() : true;
        r["bayer"] = bayer != prefs.end() && bayer->is_string() ? bayer->get<std::string>() : std::string("auto");
        r["plate_solve"] = true;
        r["edit_in"] = false;
        return r;
    }
    r["mode"] = "loomstead";
    r["source_path"] = source.native();
    // Only a TIFF can be edited in place: for a JPEG edit_in_copy has no effect and the output
    // goes to edited, which the caller must then have filled.
    const bool in_place = kind == OpenedKind::Tiff && edit_in_copy;
    r["output_path"] = (in_place ? source : edited).native();
    r["edit_in"] = in_place;
    return r;
}

std::string photo_format_label(const fs::path& source, const fs::path& input) {
    const auto label = [](const fs::path& p) -> std::string {
        std::uint8_t head[16] = {};
        // All sixteen bytes are needed, so a shorter file gets an empty label, as an unreadable
        // one does.
        std::ifstream f(p, std::ios::binary);
        if (!f || !f.read(reinterpret_cast<char*>(head), sizeof head)) return {};
        switch (codecs::sniff(head)) {
        case codecs::Format::Png: return "PNG";
        case codecs::Format::Jpeg: return "JPEG";
        case codecs::Format::Tiff: break;
        case codecs::Format::Unknown: return {};
        }
        // The sample size from the header alone: the rows are not read.
        std::optional<codecs::Sample> sample;
        (void)codecs::decode_rows(
            p, [&](const codecs::PictureInfo& info) { return sample = info.sample, false; }, {});
        // The callback stores the sample size and then returns false through the comma expression.
        // The result of decode_rows is therefore dropped, and an unset sample alone tells that no
        // header was delivered: the label is then plain TIFF.
        if (!sample) return "TIFF";
        return *sample == codecs::Sample::U8 ? "8-bit TIFF" : *sample == codecs::Sample::U16 ? "16-bit TIFF" : "32-bit TIFF";
    };
    if (!source.empty())
        if (auto s = label(source); !s.empty()) return s;
    return label(input);
}

namespace {

// Reads exactly n bytes, retrying interrupted reads.
bool read_head(const fs::path& path, unsigned char* out, std::size_t n) {
    std::ifstream f(path, std::ios::binary);
    return f && f.read(reinterpret_cast<char*>(out), std::streamsize(n)) && std::size_t(f.gcount()) == n;
}

// The first two bytes give the byte order and the next two the version in that order: 49 49 2A 00
// and 4D 4D 00 2A both give 42. BigTIFF carries 43 and is turned away.
bool is_classic_tiff(const fs::path& path) {
    unsigned char h[4];
    if (!read_head(path, h, 4) || h[0] != h[1] || (h[0] != 'I' && h[0] != 'M')) return false;
    const unsigned version = h[0] == 'I' ? unsigned(h[2]) | unsigned(h[3]) << 8 : unsigned(h[3]) | unsigned(h[2]) << 8;
    return version == 42;
}

}  // namespace

bool tiff_copyable(const fs::path& source) {
    if (!is_classic_tiff(source)) return false;
    const auto d = lr_tiff::Decoder::open(source);
    if (!d) return false;
    const auto single = [&](std::uint16_t tag) -> std::optional<std::uint64_t> {
        const auto* e = d->find(tag);
        return e ? d->single_unsigned(*e, {3, 4}) : std::nullopt;
    };
    if (const auto c = single(259); c && *c != 1 && *c != 5 && *c != 8 && *c != 32946 && *c != 32773) return false;
    if (const auto p = single(317); p && *p != 1 && *p != 2) return false;
    if (const auto f = single(339); f && *f != 1) return false;
    // BitsPerSample is a list; its first value decides.
    if (const auto* e = d->find(258); e && (e->type == 3 || e->type == 4)) {
        // The first value is put together low byte first, from two bytes for SHORT and four for
        // LONG: 10 00 gives 16. A 32-bit picture fails here and is transcoded instead of copied.
        const std::size_t size = e->type == 3 ? 2 : 4;
        if (const auto bytes = d->value(*e); bytes && bytes->size() >= size) {
            std::uint64_t bits = 0;
            for (std::size_t i = 0; i < size; ++i) bits |= std::uint64_t((*bytes)[i]) << (8 * i);
            if (bits != 8 && bits != 16) return false;
        }
    }
    return true;
}

std::expected<fs::path, std::string> make_open_folder(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The floor keeps a clock set before 1970 from putting a minus sign into the folder name.
    const long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    const std::string base = fmt::format("open-{}-{}", ms, unsigned(::getpid()));
    for (unsigned n = 1;; ++n) {
        const fs::path dir = root / (n == 1 ? base : fmt::format("{}-{}", base, n));
        // mkdir creates the folder or fails in one step, so two processes cannot both take a name;
        // create_directories would report no error for a folder already there. Only EEXIST moves
        // on to the next suffix, and the bound ends the loop.
        if (::mkdir(dir.c_str(), 0777) == 0) return dir;
        if (errno != EEXIST || n >= 10000) return std::unexpected(std::string(std::strerror(errno)));
    }
}

std::expected<std::pair<Job, Json>, std::string> prepare_opened_file_job_in(const fs::path& root,
                                                                            const fs::path& source,
                                                                            bool edit_in_copy) {
    auto dir = make_open_folder(root);
    if (!dir) return std::unexpected(dir.error());
    // Every error after the folder exists must leave through here, so that the half-built job is
    // removed. The removal's own error is ignored to keep the first message.
    const auto fail = [&](std::string message) -> std::expected<std::pair<Job, Json>, std::string> {
        std::error_code ec;
        fs::remove_all(*dir, ec);
        return std::unexpected(std::move(message));
    };
    Job job = Job::open(*dir);
    const OpenedKind kind = opened_kind(source);
    fs::path edited;
    if (kind == OpenedKind::Tiff) {
        if (tiff_copyable(source)) {
            std::error_code ec;
            fs::copy_file(source, job.file("input.tif"), fs::copy_options::overwrite_existing, ec);
            if (ec) return fail(fmt::format("{}: {}", lossy(source), ec.message()));
        } else if (auto ok = lr_tiff::transcode_sorvenna_compatible_tiff(source, job.file("input.tif")); !ok) {
            return fail(ok.error());
        }
    } else if (kind == OpenedKind::Other) {
        if (!tasks::copy_frame_to_input_impl(job.dir, source, true))
            return fail(fmt::format("Could not read image {}", lossy(source)));
    }
    // A TIFF edited in place needs no second name, and a FITS request carries no output path, so
    // edited stays empty for both.
    if (kind == OpenedKind::Other || (kind == OpenedKind::Tiff && !edit_in_copy)) {
        auto free = unique_edit_output_path(source, "Edited");
        if (!free) return fail(free.error());
        edited = *free;
    }
    // The preferences are read only for FITS, the one kind whose request uses them.
    Json request = opened_file_request(kind, source, kind == OpenedKind::Fits ? read_loomstead_prefs() : Json::object(),
                                       edited, edit_in_copy);
    job::write_pretty(job.file("lr-request.json"), request);
    return std::pair{std::move(job), std::move(request)};
}

std::expected<std::pair<Job, Json>, std::string> prepare_opened_file_job(const fs::path& source, bool edit_in_copy) {
    return prepare_opened_file_job_in(paths::lightroom_job(), source, edit_in_copy);
}

}  // namespace brevant::lr_app
