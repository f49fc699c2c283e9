// The suite's Python script runs and turning a picture into input.tif.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "catalogs.hpp"
#include "codecs.hpp"
#include "tasks.hpp"
#include "text.hpp"
#include "suite_values.hpp"
#include "suite_files.hpp"

namespace brevant::tasks {

namespace fs = std::filesystem;

namespace {

std::string abs_text(const fs::path& p) {
    std::error_code ec;
    const fs::path a = fs::absolute(p, ec);
    return text::utf8_lossy((ec ? p : a).string());
}

}  // namespace

const fs::path& python() {
    static const fs::path found = [] {
        const std::vector<fs::path> candidates = {
            paths::resources_dir() / ("python-" + platform::arch_name()) / "bin/python3", "/opt/homebrew/bin/python3",
            "/usr/local/bin/python3", "/usr/bin/python3"};
        for (const auto& c : candidates)
            if (job::is_file(c)) return c;
        return fs::path("/usr/bin/python3");
    }();
    return found;
}

std::string thread_cap(const char* hh, std::optional<unsigned> cpus) {
    if (hh && text::is_utf8(hh)) {
        const std::string_view t = text::trim(hh);
        if (!t.empty()) return std::string(t);
    }
    if (!cpus || *cpus < 8) return "4";
    return std::to_string(std::min(*cpus / 2, 16u));
}

platform::ChildSpec python_cmd(std::vector<std::string> args) {
    platform::ChildSpec spec = command(python());
    spec.args = std::move(args);
    const std::string cap = thread_cap(std::getenv("HH_BLAS_THREADS"), platform::logical_cpus());
    spec.env = {{"PYTHONDONTWRITEBYTECODE", "1"},
                {"PYTHONIOENCODING", "utf-8"},
                {"OMP_NUM_THREADS", cap},
                {"OPENBLAS_NUM_THREADS", cap},
                {"VECLIB_MAXIMUM_THREADS", cap}};
    return spec;
}

std::string star_lookup_answer(std::string_view output) {
    const std::string t(text::trim(text::utf8_lossy(output)));
    if (t.empty() || t.front() != '{') return "{\"ok\":false}";
    Json v = suite::values::parse_json<Json>(t);
    if (v.is_discarded() || !v.is_object()) return "{\"ok\":false}";
    return job::compact(v);
}

std::string run_star_lookup(double ra, double dec) {
    auto script = paths::resource("online_catalogs.py");
    if (!script) return "{\"ok\":false}";
    auto r = platform::run_child(
        python_cmd({abs_text(*script), "--star-lookup", text::fixed(ra, 6), text::fixed(dec, 6)}));
    if (!r || r->signalled || r->status != 0) return "{\"ok\":false}";
    return star_lookup_answer(r->out);
}

std::string annotated_format(const fs::path& out) {
    const std::string e = text::lower_ascii(out.extension().string());
    if (e == ".tif" || e == ".tiff") return "tiff";
    if (e == ".png") return "png";
    return "jpeg";
}

std::expected<void, std::string> write_annotated(const fs::path& job_dir, const fs::path& out) {
    auto script = paths::resource("save_annotated.py");
    if (!script) return std::unexpected("save_annotated.py is missing");
    // The script renames its picture onto the file it is given: a link is
    // resolved here, so the picture lands at its end and the link stays. The
    // format is the one of the name the user chose.
    const auto target = job::output_target(out);
    if (!target) return std::unexpected(target.error());
    auto r = platform::run_child(python_cmd({abs_text(*script), "--job", abs_text(job_dir), "--out", abs_text(*target),
                                             "--format", annotated_format(out)}));
    if (!r) return std::unexpected(r.error());
    if (r->signalled || r->status != 0) return std::unexpected(std::string(text::trim(text::utf8_lossy(r->err))));
    return {};
}

void extract_camera_meta(const fs::path& job_dir, const fs::path& source) {
    auto script = paths::resource("sky_icons.py");
    if (!script || !job::readable(source)) return;
    // The file exists afterwards only when the script wrote it for this picture.
    std::error_code ec;
    fs::remove(job_dir / "camera-meta.json", ec);
    platform::run_child(python_cmd({abs_text(*script), "extract", "--src", abs_text(source), "--out",
                                    abs_text(job_dir / "camera-meta.json")}));
}

namespace {

// One lock per job folder, held for the length of a field-catalogue run, so
// two runs never write one folder's field files at the same time.
std::shared_ptr<std::mutex> field_catalog_lock(const fs::path& job_dir) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    const std::string key = catalogs::std_path(fs::absolute(job_dir)).string();
    std::lock_guard lock(guard);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

}  // namespace

void run_field_catalog_opts(const Job& job, bool local_only, bool no_overlay) {
    auto script = paths::resource("field_catalog.py");
    if (!script) return;
    auto lock = field_catalog_lock(job.dir);
    std::lock_guard hold(*lock);
    job.ensure_online_defaults();
    const fs::path root = catalogs::catalog_root(job);
    std::vector<std::string> args = {abs_text(*script), "--job", abs_text(job.dir), "--catalog-root",
                                     abs_text(root)};
    if (local_only) args.push_back("--local-only");
    if (no_overlay || !job::is_file(job.file("overlay.png"))) args.push_back("--no-overlay");
    platform::run_child(python_cmd(std::move(args)));
}

bool run_field_catalog_batch(const fs::path& work_dir, const std::vector<Job>& jobs) {
    if (jobs.empty()) return true;
    auto script = paths::resource("field_catalog.py");
    if (!script) return false;
    Json list = Json::array();
    for (const auto& j : jobs) {
        j.ensure_online_defaults();
        list.push_back(abs_text(j.dir));
    }
    const fs::path root = catalogs::catalog_root(jobs.front());
    Json batch = Json::object();
    batch["jobs"] = list;
    batch["local_only"] = true;
    batch["no_overlay"] = true;
    const fs::path batch_file = work_dir / "fc-batch.json";
    job::write_pretty(batch_file, batch);
    auto r = platform::run_child(python_cmd({abs_text(*script), "--batch", abs_text(batch_file), "--catalog-root",
                                             abs_text(root), "--local-only", "--no-overlay"}));
    return r && !r->signalled && r->status == 0;
}

namespace {

constexpr const char* kPilConvert =
    "import sys\n"
    "from PIL import Image\n"
    "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], format='TIFF')\n";

}  // namespace

std::expected<void, std::string> copy_frame_to_input(const fs::path& job_dir, const fs::path& source,
                                                     bool camera_facts) {
    const fs::path input = job_dir / "input.tif";
    // Before anything of the job folder goes: the picture must be a regular
    // file (a FIFO is never waited on) and none of the files made here.
    if (auto ok = suite_files::check_input(source.string(), "the picture"); !ok)
        return std::unexpected(text::utf8_lossy(ok.error()));
    if (auto ok = suite_files::check_outputs({{"", input.string()}, {"", (job_dir / "exif-scale.json").string()}},
                                             {{"the picture", source.string()}});
        !ok)
        return std::unexpected(text::utf8_lossy(ok.error()));
    std::error_code ec;
    fs::remove(input, ec);
    // The seed of an earlier picture must never reach the solver with this one.
    fs::remove(job_dir / "exif-scale.json", ec);
    const bool v2 = qy_perf_solve_v2();
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::string why;
    // The picture's layout from its header first: one whose decoded samples
    // and 8-bit RGB copy cannot be held at once (by this process or by the
    // converter) is refused before any of it is decoded.
    std::optional<codecs::PictureInfo> layout;
    (void)codecs::decode_rows(
        source, [&](const codecs::PictureInfo& i) { layout = i; return false; }, [](std::span<const std::uint8_t>) {});
    if (layout) {
        const std::uint64_t pixels = std::uint64_t(layout->width) * layout->height;
        if (pixels <= codecs::kMaxPicturePixels)
            if (auto no = codecs::work_memory_refusal(source, layout->width, layout->height,
                                                      layout->row_bytes() * layout->height + 3 * pixels))
                return std::unexpected(*no);
    }
    if (v2) {
        if (auto pic = codecs::decode_file(source)) {
            try {
                if (codecs::write_rgb8_tiff(input, pic->info.width, pic->info.height, codecs::to_rgb8(*pic)))
                    size = std::pair{pic->info.width, pic->info.height};
            } catch (const std::bad_alloc&) {
                // The converter would need as much memory again.
                fs::remove(input, ec);
                return std::unexpected(codecs::too_large_to_open(source, pic->info.width, pic->info.height));
            }
        } else {
            // A picture too large, or damaged beyond its own header, is not
            // handed to the converter to try again.
            for (const char* final_word : {"too large to open", "impossible geometry", "Premature end of JPEG file"})
                if (pic.error().find(final_word) != std::string::npos) return std::unexpected(pic.error());
            why = pic.error();
        }
    }
    if (!size) {
        fs::remove(input, ec);
        auto r = platform::run_child(python_cmd({"-c", kPilConvert, abs_text(source), abs_text(input)}));
        if (!r || r->signalled || r->status != 0) {
            if (why.empty()) why = abs_text(source) + ": not a picture this app can read";
            return std::unexpected(why);
        }
    }
    if (!job::readable(input)) return std::unexpected(abs_text(input) + ": could not be written");
    if (v2) {
        if (!size) {
            if (auto s = codecs::read_size(input, false)) size = *s;
        }
        if (size) extract_exif_scale_seed(job_dir, source, size->first, size->second);
    }
    if (camera_facts) extract_camera_meta(job_dir, source);
    return {};
}

bool copy_frame_to_input_impl(const fs::path& job_dir, const fs::path& source, bool camera_facts) {
    return copy_frame_to_input(job_dir, source, camera_facts).has_value();
}

}  // namespace brevant::tasks
