/*
 * Answers the window's page requests from two locked stores, the page table and the job folder
 * slot, plus the fixed icon. A request's path is decoded first, then matched against the "__ui/"
 * names, and only then taken as a job file, after its pieces have been checked. The stores hand
 * out copies, so a response is built without holding a lock and a later put or set does not
 * disturb it.
 */
#include "lr_app/pages.hpp"

namespace brevant::lr_app {

void PageTable::put(const std::string& name, std::string text) {
    std::lock_guard lock(mutex_);
    pages_[name] = std::move(text);
}

std::optional<std::string> PageTable::get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = pages_.find(name);
    if (it == pages_.end()) return std::nullopt;
    return it->second;
}

void JobSlot::set(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    dir_ = std::move(dir);
}

std::filesystem::path JobSlot::get() const {
    std::lock_guard lock(mutex_);
    return dir_;
}

namespace {

// A job path names a place inside the job folder only through plain names.
bool plain_relative(std::string_view path) {
    // An embedded NUL is refused because C file calls would end the path there and open another
    // name than the one checked.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const auto end = path.find_first_of("/\\", start);
        const auto piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Each piece is tested, the last included: "a/../b" fails at "..", and "a/" fails because
        // the piece after the slash is empty.
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

page::SkyResponse serve_ui_or_job(std::string_view url, const UiShared& ui) {
    const std::string raw = page::url_path(url);
    const auto first = raw.find_first_not_of('/');
    const std::string_view rest = first == std::string::npos ? std::string_view() : std::string_view(raw).substr(first);
    std::string path = page::percent_decode(rest);
    // The cut comes after decoding, so a "%3F" in the path ends it just as a plain "?" does.
    if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);

    page::SkyResponse not_found;
    if (path.size() >= 5 && path.starts_with("__ui/")) {
        if (path == "__ui/icon.png") {
            page::SkyResponse r;
            r.status = 200;
            r.body.assign(reinterpret_cast<const char*>(ui.icon.data()), ui.icon.size());
            r.headers = {{"Content-Type", "image/png"},
                         {"Content-Length", std::to_string(r.body.size())},
                         {"Access-Control-Allow-Origin", "*"}};
            return r;
        }
        auto text = ui.pages.get(path.substr(5));
        if (!text) return not_found;
        page::SkyResponse r;
        r.status = 200;
        r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                     {"Content-Length", std::to_string(text->size())},
                     {"Access-Control-Allow-Origin", "*"},
                     {"Cache-Control", "no-store"}};
        r.body = std::move(*text);
        return r;
    }
    // The check works on the decoded path, so "%2e%2e" is seen as "..".
    if (!plain_relative(path)) return not_found;
    return page::job_file_response(ui.slot.get(), path);
}

}  // namespace brevant::lr_app
