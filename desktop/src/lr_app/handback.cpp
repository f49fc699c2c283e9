#include "lr_app/handback.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lr_app/common.hpp"
#include "lr_tiff.hpp"
#include "text.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

std::string lossy(const fs::path& path) { return text::utf8_lossy(path.native()); }

Json lr_apply_ok(const fs::path& output, const std::optional<fs::path>& metadata, const Json& extra) {
    Json out = Json::object();
    out["status"] = "ok";
    out["output_path"] = lossy(output);
    out["metadata_path"] = metadata ? Json(lossy(*metadata)) : Json(nullptr);
    // ordered_json's operator[] keeps an existing key where it stands and
    // appends a new one, which is the merge the plug-in expects.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

void write_lr_apply_ok(const fs::path& job_dir, const fs::path& output, const std::optional<fs::path>& metadata,
                       const Json& extra) {
    job::write_pretty(job_dir / "apply.json", lr_apply_ok(output, metadata, extra));
}

Json lr_apply_err(std::string_view message, const std::optional<std::string>& code) {
    Json out = Json::object();
    out["status"] = "error";
    out["error"] = std::string(message);
    if (code) out["code"] = *code;
    return out;
}

void write_lr_apply_err(const fs::path& job_dir, std::string_view message, const std::optional<std::string>& code) {
    job::write_pretty(job_dir / "apply.json", lr_apply_err(message, code));
}

Json build_lr_apply_extra(std::string_view tool_label, std::uint32_t width, std::uint32_t height,
                          std::uint64_t output_bytes, const std::optional<Json>& result) {
    Json out = Json::object();
    out["tool_label"] = std::string(tool_label);
    out["output_bytes"] = output_bytes;
    out["width"] = width;
    out["height"] = height;
    if (auto warning = lr_tiff::lightroom_import_warning(width, height, output_bytes)) out["warning"] = *warning;
    if (result) out["result"] = *result;
    return out;
}

namespace {

// Free means: no entry can be looked at there (a dangling link is an entry).
bool is_free(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return ec || st.type() == fs::file_type::not_found;
}

fs::path candidate(const FreeName& rule, unsigned n) {
    std::string name = rule.label.empty() ? rule.stem : fmt::format("{}-QY-{}", rule.stem, rule.label);
    if (n > 1) name = fmt::format("{}-{}", name, n);
    return rule.folder / (name + ".tif");
}

}  // namespace

std::expected<fs::path, std::string> first_free(const FreeName& rule) {
    for (unsigned n = 1; n <= 999; ++n)
        if (const fs::path p = candidate(rule, n); is_free(p)) return p;
    return std::unexpected(fmt::format("no free output name beside {}", lossy(rule.source)));
}

FreeName edit_name_rule(const fs::path& source, std::string_view label) {
    FreeName rule;
    rule.source = source;
    rule.label = std::string(label);
    // A bare file name has an empty parent: its candidates stay bare names.
    rule.folder = source.empty() || source == source.root_path() ? fs::path(".") : source.parent_path();
    const std::string stem = source.has_filename() ? source.stem().native() : std::string();
    rule.stem = !stem.empty() && text::is_utf8(stem) ? stem : "Loomstead";
    return rule;
}

std::expected<fs::path, std::string> unique_edit_output_path(const fs::path& source, std::string_view label) {
    return first_free(edit_name_rule(source, label));
}

std::expected<OutputName, std::string> request_output_path(const fs::path& job_dir, const Json& request,
                                                           std::string_view label) {
    const std::string source = detail::text_of(request, "source_path").value_or("");
    if (const std::string out = detail::text_of(request, "output_path").value_or(""); !out.empty()) {
        // Only the external editor's own copy is written in place; any other
        // source picture gets a new file beside it.
        const Json* e = detail::member(request, "edit_in");
        const bool edit_in = e && e->is_boolean() && e->get<bool>();
        std::error_code ec;
        const bool is_source =
            !source.empty() && (fs::path(out) == fs::path(source) || fs::equivalent(out, source, ec));
        if (edit_in || !is_source) return OutputName{out, {}};
    }
    if (!source.empty()) {
        FreeName rule = edit_name_rule(source, label);
        auto path = first_free(rule);
        if (!path) return std::unexpected(path.error());
        return OutputName{*path, std::move(rule)};
    }
    return OutputName{job_dir / fmt::format("output-{}.tif", label), {}};
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

std::expected<fs::path, std::string> write_output(const OutputName& name, const PictureWriter& write) {
    if (!name.free) {
        if (auto ok = write(name.path); !ok) return std::unexpected(ok.error());
        return name.path;
    }
    fs::path target = name.path;
    std::string temp;
    const int fd = job::create_temp_beside(target, temp);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", lossy(target), std::strerror(errno)));
    ::close(fd);
    if (auto ok = write(temp); !ok) {
        ::unlink(temp.c_str());
        // The writer names the file it was given: the user knows the picture's name.
        std::string error = ok.error();
        for (const std::string& named : {temp, lossy(temp)})
            for (auto at = error.find(named); !named.empty() && at != std::string::npos; at = error.find(named, at))
                error.replace(at, named.size(), lossy(target)), at += lossy(target).size();
        return std::unexpected(error);
    }
    // Each round either moves the picture in or finds the name taken and
    // looks again; a name found taken is never free again in the next look,
    // so the rounds end with the 999 names.
    for (;;) {
        if (rename_no_replace(temp, target)) return target;
        const int err = errno;
        if (err != EEXIST) {
            ::unlink(temp.c_str());
            return std::unexpected(fmt::format("{}: {}", lossy(target), std::strerror(err)));
        }
        auto next = first_free(*name.free);
        if (!next) {
            ::unlink(temp.c_str());
            return std::unexpected(next.error());
        }
        target = *next;
    }
}

}  // namespace brevant::lr_app
