#pragma once
// What a Lightroom-mode run hands back to the Lightroom plug-in through the
// job folder: the Lightroom forms of apply.json (success, error, and the
// members that describe a finished picture) and the names of the pictures
// it writes beside their sources.
//
// apply.json is always the last file a run writes: the plug-in reads its
// appearance as the end of the run. Every writer here goes through
// job::write_pretty (a temporary file and one rename) and drops failures.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "job.hpp"

namespace brevant::lr_app {

// --- apply.json ---

// The success form: {"status": "ok", "output_path": output (the empty text
// when the run made no picture), "metadata_path": metadata or null}, then the
// members of `extra` in its order. A member of `extra` whose key is already
// there replaces that value in place ("status" included); an `extra` that is
// not an object adds nothing. Paths are written lossily as UTF-8.
Json lr_apply_ok(const std::filesystem::path& output, const std::optional<std::filesystem::path>& metadata,
                 const Json& extra);
void write_lr_apply_ok(const std::filesystem::path& job_dir, const std::filesystem::path& output,
                       const std::optional<std::filesystem::path>& metadata, const Json& extra);

// The error form: {"status": "error", "error": message} and "code" only when
// one is given ("cancelled", "save_failed").
Json lr_apply_err(std::string_view message, const std::optional<std::string>& code);
void write_lr_apply_err(const std::filesystem::path& job_dir, std::string_view message,
                        const std::optional<std::string>& code);

// The extra members of a finished picture, in order: "tool_label",
// "output_bytes", "width", "height", "warning" (only when the picture passes
// a Lightroom import limit, lr_tiff::lightroom_import_warning) and "result"
// (a copy of the tool's own report, only when one is given).
Json build_lr_apply_extra(std::string_view tool_label, std::uint32_t width, std::uint32_t height,
                          std::uint64_t output_bytes, const std::optional<Json>& result);

// A path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string lossy(const std::filesystem::path& path);

// --- Output names ---

// The rule that finds a free name in a folder: "{stem}-QY-{label}.tif", then
// "{stem}-QY-{label}-{n}.tif" for n = 2..999; with an empty label (converted
// FITS pictures) "{stem}.tif", then "{stem}-{n}.tif". `source` only names the
// picture in the error.
struct FreeName {
    std::filesystem::path folder;
    std::string stem;
    std::string label;
    std::filesystem::path source;
};

// The first of the 999 names that no file-system entry holds (an entry whose
// metadata cannot be read counts as free); "no free output name beside
// {source}" when all are taken.
std::expected<std::filesystem::path, std::string> first_free(const FreeName& rule);

// The rule for an edited copy of `source`: its folder ("." for a root or an
// empty path; a bare file name keeps an empty folder), its file name without
// the last extension ("Loomstead" when there is none or it is not UTF-8).
FreeName edit_name_rule(const std::filesystem::path& source, std::string_view label);

// first_free of edit_name_rule.
std::expected<std::filesystem::path, std::string> unique_edit_output_path(const std::filesystem::path& source,
                                                                         std::string_view label);

// Where a run writes its picture. `free` is set when the name was chosen as
// free (it was no file a moment ago): the picture must then be moved in
// without replacing whatever took the name meanwhile (see write_output).
struct OutputName {
    std::filesystem::path path;
    std::optional<FreeName> free;
};

// The output of a run started from a request (lr-request.json): its
// "output_path" when that is a non-empty text (replaced as it stands), unless
// it names the "source_path" picture itself and the request's "edit_in" is
// not true (only the external editor's own copy is edited in place); else
// a free name beside its "source_path" when that is a non-empty text; else
// "output-{label}.tif" in the job folder. Members of other types count as
// absent.
std::expected<OutputName, std::string> request_output_path(const std::filesystem::path& job_dir, const Json& request,
                                                           std::string_view label);

// Writes a picture at the output name. `write` puts the whole file at the
// path it is given. A name chosen as free is written to a temporary file
// beside it that is then renamed to the name without replacing (renameat2
// with RENAME_NOREPLACE); when an entry took the name meanwhile, the next
// free name is tried. Answers the path the picture ended up at, or the
// writer's error (no temporary file is left behind).
using PictureWriter = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
std::expected<std::filesystem::path, std::string> write_output(const OutputName& name, const PictureWriter& write);

// Renames `from` to `to` unless `to` exists; false with errno EEXIST when it
// does (other errors keep their errno).
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brevant::lr_app
