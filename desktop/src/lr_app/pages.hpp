#pragma once
// What the Lightroom window serves under "sky://localhost/": its generated
// pages under "__ui/" (from the page table), the built-in icon, and the
// files of the current job folder (from the job-folder slot).
//
// The page table and the slot are the only state the App shares with the
// scheme handler; each sits behind its own lock, held only to copy one value.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "page.hpp"

namespace brevant::lr_app {

// Page name ("panel.html", "canvas.html", "setup.html") to page text. Pages
// are only added or replaced, never removed.
class PageTable {
public:
    void put(const std::string& name, std::string text);
    std::optional<std::string> get(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> pages_;
};

// The current job folder.
class JobSlot {
public:
    explicit JobSlot(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void set(std::filesystem::path dir);
    std::filesystem::path get() const;

private:
    mutable std::mutex mutex_;
    std::filesystem::path dir_;
};

// What the App and the handler share.
struct UiShared {
    UiShared(std::filesystem::path job_dir, std::span<const std::uint8_t> icon_png)
        : slot(std::move(job_dir)), icon(icon_png) {}
    PageTable pages;
    JobSlot slot;
    std::span<const std::uint8_t> icon;  // the built-in PNG, alive for the program
};

// Answers one sky request (the URL as the view asked for it). The path loses
// its leading "/" characters, is percent-decoded and cut at its first "?".
// "__ui/icon.png" is the icon, "__ui/{name}" a page of the table; anything
// else is a job file. A job path is refused (404, no headers, no body) when
// it is absolute, holds a NUL or an empty, "." or ".." piece (split at "/"
// and "\"), or resolves to a place outside the job folder (links included);
// a file that cannot be read is 404 too. Never fails otherwise.
page::SkyResponse serve_ui_or_job(std::string_view url, const UiShared& ui);

}  // namespace brevant::lr_app
