/*
 * Turns FITS and XISF files into TIFFs, tries to plate-solve each one in its own sub-job folder,
 * and stamps the header and sky data into the result. An import runs through convert_fits_batch,
 * which handles the files one by one and gathers items and failures for write_fits_import_handback
 * to put into apply.json. load_fits_for_job takes a single file down a similar path and returns
 * its data instead. Both share solve_fits_tiff_in_subjob, and both must convert, then solve, then
 * stamp, because the solve needs the TIFF and the stamped description needs the plate metadata.
 */
#include "lr_app/fits.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "catalogs.hpp"
#include "fitsopen.hpp"
#include "lr_app/common.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/jobfolder.hpp"
#include "lr_app/platesolve.hpp"
#include "lr_app/prefs.hpp"
#include "lr_meta.hpp"
#include "lr_tiff.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Absent, not text and blank all come back as nullopt, so callers need only one test before using
// a fallback.
std::optional<std::string> trimmed_text(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string t(text::trim(v->get<std::string>()));
    return t.empty() ? std::nullopt : std::optional(t);
}

// A fresh, empty folder; the system's text when it cannot be made.
std::expected<void, std::string> fresh_folder(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// A hard link avoids copying a large picture but shares its data with the original, so a linked
// file must be removed before something else is written under its name. The copy serves where a
// link cannot be made, for example across volumes.
bool link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec) return true;
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// The order of the keys is their precedence. The whole value must be a number: "1.5" is accepted,
// "1.5 um" gives nullopt because text is left after the number, and an overflowing value is turned
// away as infinite.
std::optional<double> number_card(const std::map<std::string, std::string>& cards,
                                  std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const auto it = cards.find(k);
        if (it == cards.end()) continue;
        const std::string& t = it->second;
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(t.c_str(), &end);
        // The first key present decides, as a number or not at all.
        if (end == t.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// The TIFF metadata of a converted picture: only description, make, model and
// date-time (and the XMP packet of the job window's worker).
lr_tiff::TiffMeta fits_tiff_meta(const Json& header, const Json& plate) {
    lr_tiff::TiffMeta meta;
    const auto telescope = trimmed_text(header, "telescope");
    meta.make = telescope;
    meta.model = trimmed_text(header, "instrument");
    // Without an instrument the telescope fills both make and model.
    if (!meta.model) meta.model = telescope;
    if (const auto date = trimmed_text(header, "date_obs")) meta.date_time = lr_meta::fits_date_obs_to_tiff_datetime(*date);
    meta.description = lr_meta::build_fits_tiff_description(header, plate);
    return meta;
}

}  // namespace

FitsSettings fits_settings(const Json& request, const Json& prefs, bool window) {
    FitsSettings s;
    // A value of the wrong type counts as missing, so a request with "stretch": "yes" falls
    // through to the preference, and from there to the struct's default.
    if (const Json* v = member(request, "stretch"); v && v->is_boolean()) s.stretch = v->get<bool>();
    else if (const Json* p = member(prefs, "fitsStretch"); p && p->is_boolean()) s.stretch = p->get<bool>();
    if (const Json* v = member(request, "bayer"); v && v->is_string()) s.bayer = v->get<std::string>();
    else if (const Json* p = member(prefs, "fitsBayer"); p && p->is_string()) s.bayer = p->get<std::string>();
    const char* solve_keys[2] = {"plate_solve", "plateSolve"};
    const char* dir_keys[2] = {"out_dir", "output_dir"};
    if (window) {
        std::swap(solve_keys[0], solve_keys[1]);
        dir_keys[0] = "outDir";
        dir_keys[1] = "out_dir";
    }
    // The first key found decides alone, whatever its type. Only a boolean false turns solving
    // off, so "plate_solve": 0 leaves it on and the second key is not consulted.
    const Json* solve = member(request, solve_keys[0]);
    if (!solve) solve = member(request, solve_keys[1]);
    s.plate_solve = !(solve && solve->is_boolean() && !solve->get<bool>());
    // Unlike the solve keys, a blank or non-text folder here passes the choice on to the second
    // key.
    for (const char* k : dir_keys)
        if (const Json* v = member(request, k); v && v->is_string() && !text::trim(v->get<std::string>()).empty()) {
            s.out_dir = fs::path(v->get<std::string>());
            break;
        }
    return s;
}

// A header block is 2880 bytes, which is 36 cards of 80 characters. A trailing partial block is
// ignored: 5000 bytes yield one block, and fewer than 2880 yield an empty map.
std::map<std::string, std::string> parse_primary_header(std::string_view bytes) {
    std::map<std::string, std::string> cards;
    // Only whole blocks are looked at.
    for (std::size_t b = 0; b < 32 && (b + 1) * 2880 <= bytes.size(); ++b) {
        const std::string_view block = bytes.substr(b * 2880, 2880);
        for (std::size_t c = 0; c < 36; ++c) {
            const std::string_view card = block.substr(80 * c, 80);
            std::string key(text::trim(text::utf8_lossy(card.substr(0, 8))));
            for (char& ch : key)
                if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
            if (key == "END") return cards;
            // A value card has "=" as its ninth character and its value from the eleventh on.
            // Cards without it, such as COMMENT and HISTORY, carry free text and are skipped.
            if (card[8] != '=') continue;
            const std::string_view raw = card.substr(10);
            if (!text::is_utf8(raw)) continue;
            // The quotes come off between two trims, since FITS pads text inside them: "'M31     '
            // / target" becomes "'M31     '", then "M31     ", then "M31".
            std::string_view v = text::trim(raw.substr(0, raw.find('/')));
            if (!v.empty() && v.front() == '\'') v.remove_prefix(1);
            if (!v.empty() && v.back() == '\'') v.remove_suffix(1);
            v = text::trim(v);
            // An empty value is not stored, so it does not wipe out an earlier card with the same
            // key.
            if (!v.empty()) cards[key] = std::string(v);
        }
    }
    return cards;
}

std::map<std::string, std::string> read_primary_header(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    // The buffer holds the 32 blocks the parser looks at, so the picture data of a big file is not
    // read in full.
    std::string bytes(32 * 2880, '\0');
    f.read(bytes.data(), std::streamsize(bytes.size()));
    // A file shorter than the buffer ends the read in a failed state, and gcount then tells how
    // much is real. Cutting there keeps the zero filling from being parsed as header blocks. A
    // file that cannot be opened gives no bytes and so no cards.
    bytes.resize(f ? bytes.size() : std::size_t(std::max<std::streamsize>(f.gcount(), 0)));
    return parse_primary_header(bytes);
}

ScaleHint fits_scale_hint(const std::map<std::string, std::string>& cards) {
    ScaleHint h;
    // A stated scale wins over one computed from the optics. A PIXSCALE of 2.0 gives the range 1.6
    // to 2.5.
    if (const auto s = number_card(cards, {"PIXSCALE", "SECPIX", "SCALE"})) {
        h.lo = *s / 1.25;
        h.hi = *s * 1.25;
    } else {
        const auto px = number_card(cards, {"XPIXSZ", "XPIXELSZ", "PIXSIZE1", "PIXSIZE"});
        const auto focal = number_card(cards, {"FOCALLEN", "FOCLEN", "FOCAL", "FOCALLENGTH"});
        if (px && focal) {
            // The factor 206.265 turns micrometres over millimetres into arcseconds. The range
            // spans both s and s * b, so it holds whether or not the pixel size already includes
            // binning. For 3.76 micrometres, 530 mm and binning 2, s is about 1.463 and s * b
            // about 2.927, giving roughly 1.08 to 3.95.
            const double s = *px * 206.265 / *focal;
            const double b = std::max(number_card(cards, {"XBINNING", "BINNING"}).value_or(1.0), 1.0);
            h.lo = std::min(s, s * b) / 1.35;
            h.hi = std::max(s, s * b) * 1.35;
        }
    }
    // The epoch does not depend on the scale, so either can be known without the other; 0 stands
    // for unknown.
    if (const auto it = cards.find("DATE-OBS"); it != cards.end())
        h.epoch = tasks::parse_exif_date_jyear(it->second).value_or(0.0);
    return h;
}

std::string build_fits_xmp(const std::string& software, const std::optional<std::string>& description,
                           const std::vector<std::string>& subjects) {
    std::string x =
        "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n";
    // Trimming serves only the blank test; the label itself is written as given. Text from outside
    // goes through xml_escape here and below, since a bare "&" or "<" would break the packet.
    if (const std::string label(text::trim(software)); !label.empty())
        x += "   <xmp:CreatorTool>" + lr_meta::xml_escape(software) + "</xmp:CreatorTool>\n";
    if (description)
        x += "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + lr_meta::xml_escape(*description) +
             "</rdf:li></rdf:Alt></dc:description>\n";
    if (!subjects.empty()) {
        x += "   <dc:subject><rdf:Bag>\n";
        for (const auto& s : subjects) x += "    <rdf:li>" + lr_meta::xml_escape(s) + "</rdf:li>\n";
        x += "   </rdf:Bag></dc:subject>\n";
    }
    x += "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    return x;
}

// A picture that does not solve is still a success for the caller: solved stays false and plate
// holds the tool's metadata. Each return after the folder is made therefore carries a plate.
std::expected<SubJobOutcome, std::string> solve_fits_tiff_in_subjob(const fs::path& job_dir, const std::string& name,
                                                                    const fs::path& source, const fs::path& tiff,
                                                                    bool stretch, const std::string& bayer,
                                                                    const std::string& tool) {
    SubJobOutcome out{job_dir / name, false, Json()};
    if (auto ok = fresh_folder(out.dir); !ok) return std::unexpected(ok.error());
    Job sub = Job::open(out.dir);
    // Captures sub by reference, so it also works on the job reopened further down.
    const auto not_solved = [&] {
        out.plate = lr_meta::write_tool_metadata(sub.dir, tool).value;
        return out;
    };
    // The index check comes first, so no picture is linked or copied when there is nothing to
    // solve against.
    if (catalogs::index_candidates(sub).empty() || !link_or_copy(tiff, sub.file("input.tif"))) return not_solved();
    write_job_json(sub, true, true, read_online_settings(job_dir));
    // Reopened so that sub is built from the folder with input.tif and job.json in place.
    sub = Job::open(out.dir);
    if (tasks::qy_perf_solve_v2() && job::readable(source)) {
        const ScaleHint hint = fits_scale_hint(read_primary_header(source));
        // Must be written before the solve below. A date alone is enough, in which case lo and hi
        // go in as 0.
        if (hint.lo > 0 || hint.epoch > 0) tasks::write_exif_scale_json(sub.dir, {hint.lo, hint.hi, hint.epoch});
    }
    bool solved = headless_solve_and_catalog(sub, false).has_value();
    // Faint detail in an unstretched picture can defeat star detection, so a second try renders
    // the source stretched. It is pointless when the first try was already stretched.
    if (!solved && !stretch) {
        std::error_code ec;
        // input.tif may be a hard link to the converted TIFF. Removing the name first keeps the
        // stretched rendering out of the picture that is being delivered.
        fs::remove(sub.file("input.tif"), ec);
        if (fitsopen::load(source, true, bayer, sub.file("input.tif"))) solved = headless_solve_and_catalog(sub, false).has_value();
    }
    if (!solved) return not_solved();
    out.solved = true;
    auto plate = lr_meta::extract_plate_metadata(sub.dir, tool);
    // If the plate metadata cannot be extracted, the tool's metadata stands in while solved
    // remains true.
    out.plate = plate ? plate->value : lr_meta::write_tool_metadata(sub.dir, tool).value;
    return out;
}

std::expected<ConvertedFitsItem, std::string> convert_and_solve_fits_file(const Job& job, const std::string& software,
                                                                          std::size_t index, std::size_t count,
                                                                          const fs::path& source,
                                                                          const FitsSettings& settings,
                                                                          const FitsProgress& progress) {
    const std::string file_name = source.filename().native();
    // The name goes into progress text, so one that is not valid UTF-8 is replaced by a neutral
    // word.
    const std::string name = text::is_utf8(file_name) && !file_name.empty() ? file_name : "file";
    // Each file gets an equal share of the 85 percent. With 4 files the share is 21.25, so the
    // second starts at 26.25, reports its conversion at 28.375 and its solve at 35.8125. The max
    // guards the division against a count of 0.
    const double span = 85.0 / double(std::max<std::size_t>(count, 1));
    const double base = 5.0 + double(index) * span;
    const auto report = [&](const std::string& t, double pc) {
        if (progress) progress(t, pc);
    };
    report(fmt::format("Converting {}/{}: {}\u2026", index + 1, count, name), base + 0.1 * span);

    // A bare file name has no parent path, so the current folder is used.
    const fs::path folder = settings.out_dir ? *settings.out_dir
                            : source.has_parent_path() ? source.parent_path()
                                                       : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string stem_text = source.stem().native();
    FreeName rule{folder, text::is_utf8(stem_text) && !stem_text.empty() ? stem_text : "astro", "", source};
    auto first = first_free(rule);
    if (!first) return std::unexpected(first.error());

    auto t0 = Clock::now();
    Json info;
    // The loader writes to the target that write_output hands it, and its info leaves through the
    // captured variable. Later steps use the returned path, not the first candidate.
    auto placed = write_output({*first, rule}, [&](const fs::path& target) -> std::expected<void, std::string> {
        auto loaded = fitsopen::load(source, settings.stretch, settings.bayer, target);
        if (!loaded) return std::unexpected(loaded.error());
        info = std::move(*loaded);
        return {};
    });
    if (!placed) return std::unexpected(placed.error());
    job::perf_record_ms(job, fmt::format("fits_load_{}_ms", index), ms_since(t0));
    const Json header = lr_meta::extract_fits_header_metadata(source);

    ConvertedFitsItem item;
    item.output = *placed;
    item.source = source;
    const std::string sub_name = fmt::format("fits-solve-{}", index);
    item.subjob = job.file(sub_name);
    Json plate;
    t0 = Clock::now();
    // Checked on the parent job, so without index files neither the solve nor its progress message
    // happens.
    if (settings.plate_solve && !catalogs::index_candidates(job).empty()) {
        report(fmt::format("Plate solving {}/{}: {}\u2026", index + 1, count, name), base + 0.45 * span);
        auto outcome = solve_fits_tiff_in_subjob(job.dir, sub_name, source, item.output, settings.stretch,
                                                 settings.bayer, "Import FITS / XISF");
        if (!outcome) return std::unexpected(outcome.error());
        item.plate_solved = outcome->solved;
        plate = std::move(outcome->plate);
    } else {
        // Even without a solve the sub-job folder is made and receives its metadata, because
        // metadata_path below points into it for every item.
        if (auto ok = fresh_folder(item.subjob); !ok) return std::unexpected(ok.error());
        plate = lr_meta::write_tool_metadata(Job::open(item.subjob).dir, "Import FITS / XISF").value;
    }
    job::perf_record_ms(job, fmt::format("fits_solve_{}_ms", index), ms_since(t0));

    t0 = Clock::now();
    // Stamping is best effort: the picture is already converted, so a failure is only a warning
    // and the item still counts as imported.
    if (auto ok = lr_tiff::stamp_tiff_metadata(item.output, fits_tiff_meta(header, plate), software); !ok)
        std::cerr << fmt::format("Warning: could not stamp TIFF metadata onto {}: {}\n", lossy(item.output),
                                 ok.error());
    job::perf_record_ms(job, fmt::format("fits_stamp_meta_{}_ms", index), ms_since(t0));

    item.info = Json::object();
    // Paths go through lossy because JSON text must be UTF-8, which a file name need not be.
    item.info["source"] = lossy(source);
    item.info["output_path"] = lossy(item.output);
    item.info["info"] = std::move(info);
    item.info["fits_meta"] = header;
    item.info["plate_meta"] = plate;
    item.info["metadata_path"] = lossy(item.subjob / "lr-metadata.json");
    return item;
}

std::vector<fs::path> fits_files_of(const Json& message) {
    const Json* list = member(message, "files");
    if (!list) list = member(message, "fits_files");
    std::vector<fs::path> files;
    if (list && list->is_array())
        for (const auto& f : *list)
            if (f.is_string()) files.emplace_back(f.get<std::string>());
    return files;
}

std::string FitsImport::failure_text() const {
    std::string text;
    for (const auto& f : failed) {
        if (!text.empty()) text += "; ";
        // A path that ends in a separator has no file name, so the whole path is shown instead.
        text += lossy(f.source.filename().empty() ? f.source : f.source.filename()) + ": " + f.error;
    }
    return text;
}

FitsImport convert_fits_batch(const Job& job, const std::string& software, const std::vector<fs::path>& files,
                              const FitsSettings& settings, const FitsProgress& progress) {
    FitsImport import;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The index is the position in the list, failures included, so folder names and progress
        // do not shift: if file 0 fails, file 1 still uses fits-solve-1.
        auto item = convert_and_solve_fits_file(job, software, i, files.size(), files[i], settings, progress);
        if (item) import.items.push_back(std::move(*item));
        else import.failed.push_back({files[i], item.error()});
    }
    return import;
}

namespace {

Json failed_list(const FitsImport& import) {
    Json failed = Json::array();
    for (const auto& f : import.failed) failed.push_back(Json{{"source", lossy(f.source)}, {"error", f.error}});
    return failed;
}

}  // namespace

Json fits_import_apply(const FitsImport& import) {
    Json imported = Json::array();
    for (const auto& item : import.items) imported.push_back(item.info);
    Json apply{{"status", "ok"}, {"imported", std::move(imported)}};
    // The key is left out when nothing failed, so its presence alone signals a partial import.
    if (!import.failed.empty()) apply["failed"] = failed_list(import);
    return apply;
}

void write_fits_import_handback(const fs::path& job_dir, const std::expected<FitsImport, std::string>& outcome) {
    // One success among three files takes this branch and lists the other two under "failed". An
    // empty list does too, with nothing imported. Three failures out of three go on to the error
    // form.
    if (outcome && (!outcome->items.empty() || outcome->failed.empty())) {
        job::write_pretty(job_dir / "apply.json", fits_import_apply(*outcome));
        return;
    }
    const std::string error = outcome ? outcome->failure_text() : outcome.error();
    Json apply = lr_apply_err("FITS / XISF open failed: " + error, std::nullopt);
    // An outcome that is itself an error has no list of files to report.
    if (outcome) apply["failed"] = failed_list(*outcome);
    job::write_pretty(job_dir / "apply.json", apply);
}

std::expected<Json, std::string> load_fits_for_job(const Job& job, const std::optional<fs::path>& source, bool stretch,
                                                   const std::string& bayer, const std::string& software,
                                                   const std::function<void(const std::string&)>& status) {
    if (!source) return std::unexpected("No file was handed over.");
    // A fixed name inside the job folder, so no free name is searched for as in the batch import.
    const fs::path out = job.file("loaded-fits.tif");
    auto loaded = fitsopen::load(*source, stretch, bayer, out);
    if (!loaded) return std::unexpected(loaded.error());
    const Json header = lr_meta::extract_fits_header_metadata(*source);
    if (status) status("Plate solving FITS / XISF\u2026");
    constexpr const char* kSub = "fits-solve-ps";
    auto solve = solve_fits_tiff_in_subjob(job.dir, kSub, *source, out, stretch, bayer, "Load FITS or XISF");
    SubJobOutcome outcome = solve ? std::move(*solve) : SubJobOutcome{job.file(kSub), false, {{"plate_solved", false}}};
    lr_tiff::TiffMeta meta = fits_tiff_meta(header, outcome.plate);
    std::vector<std::string> subjects;
    std::set<std::string> seen;
    // Constellations come before objects, and the shared seen set drops repeats across both lists.
    for (const char* list : {"constellations", "objects"})
        if (const Json* items = member(outcome.plate, list); items && items->is_array())
            for (const auto& s : *items)
                if (s.is_string()) lr_meta::push_unique_subject(s.get<std::string>(), seen, subjects);
    // The header's object name is used only when the plate gave no subject at all.
    if (subjects.empty())
        if (auto object = trimmed_text(header, "object")) lr_meta::push_unique_subject(*object, seen, subjects);
    if (meta.description || !subjects.empty()) {
        const std::string xmp = build_fits_xmp(software, meta.description, subjects);
        meta.xmp = std::vector<std::uint8_t>(xmp.begin(), xmp.end());
    }
    (void)lr_tiff::stamp_tiff_metadata(out, meta, software);
    std::error_code ec;
    // By now the plate metadata is held in outcome, so the folder can go. The batch import keeps
    // its folders because its items refer to them.
    fs::remove_all(outcome.dir, ec);
    Json result = std::move(*loaded);
    if (result.is_object()) {
        const Json* flag = member(outcome.plate, "plate_solved");
        // Both the outcome and the plate's own flag must say solved; a missing or non-boolean flag
        // reads as false.
        result["plate_solved"] = outcome.solved && flag && flag->is_boolean() && flag->get<bool>();
        // Keys the plate lacks are left out of the result rather than set to null.
        for (const char* k : {"ra_hms", "dec_dms", "fov", "constellations_str", "objects_str"})
            if (const Json* v = member(outcome.plate, k)) result[k] = *v;
        result["fits_meta"] = header;
    }
    return result;
}

}  // namespace brevant::lr_app
