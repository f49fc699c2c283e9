// progress.json from free-text progress lines, and perf-timings.json.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "job.hpp"
#include "text.hpp"

namespace brevant::job {

namespace fs = std::filesystem;

namespace {

// Both marks take three bytes in UTF-8 (E2 9C 93 and E2 9C 94); parse_line strips exactly three
// for each.
constexpr std::string_view kCheck = "\u2713";
constexpr std::string_view kHeavyCheck = "\u2714";
// A check mark whose UTF-8 bytes were read as Windows-1252: U+00E2 U+0153.
constexpr std::string_view kMangledCheck = "\u00e2\u0153";

bool tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
std::size_t seq_len(unsigned char b) {
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

struct Parsed {
    std::string tag;  // empty: no tag
    std::string label;
    std::string display;
    bool finished = false;
    bool eta = false;
};

Parsed parse_line(std::string_view trimmed) {
    Parsed p;
    std::string_view body = trimmed;
    if (trimmed.starts_with('[')) {
        const auto close = trimmed.find(']');
        if (close != std::string_view::npos) {
            const std::string_view tag = trimmed.substr(1, close - 1);
            // A tag has 1 to 24 characters from tag_char's set. "[3/10 files] copied" fails on the
            // slash and the space, so the brackets stay part of the text.
            bool ok = !tag.empty() && tag.size() <= 24;
            for (char c : tag) ok = ok && tag_char(c);
            if (ok) {
                p.tag = tag;
                body = text::trim(trimmed.substr(close + 1));
            }
        }
    }
    std::string_view rest = body;
    if (rest.starts_with(kCheck) || rest.starts_with(kHeavyCheck)) {
        p.finished = true;
        while (rest.starts_with(kCheck) || rest.starts_with(kHeavyCheck)) rest.remove_prefix(3);
        rest = text::trim(rest);
    }
    if (rest.starts_with(kMangledCheck)) {
        p.finished = true;
        rest.remove_prefix(kMangledCheck.size());
        // Under Windows-1252 the mark's third byte, 93 or 94, becomes a curly quote, which is
        // three bytes in UTF-8. So one whole sequence is dropped, cut to what is left of the line.
        // A letter, digit or space here is text and stays.
        if (!rest.empty()) {
            const auto b = static_cast<unsigned char>(rest.front());
            const std::size_t n = std::min(rest.size(), seq_len(b));
            const bool ascii_alnum = b < 0x80 && tag_char(char(b)) && b != '-' && b != '_';
            const bool space = text::trim(rest.substr(0, n)).empty();
            if (!ascii_alnum && !space) rest.remove_prefix(n);
        }
        rest = text::trim(rest);
    }
    // The line was a bare tag such as "[solve]": it has no label, and the line itself is
    // displayed.
    if (body.empty()) {
        p.label.clear();
        p.display = std::string(trimmed);
    } else {
        p.label = std::string(rest.empty() ? body : rest);
        p.display = p.finished ? "\u2713 " + p.label : p.label;
    }
    p.eta = trimmed.find(" s left") != std::string_view::npos || trimmed.ends_with("nearly done");
    return p;
}

}  // namespace

// To one decimal: 12.34 gives 12.3. NaN and infinity pass through, so callers test with isfinite
// before storing.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

Json checklist_json(const std::vector<ChecklistItem>& items) {
    Json a = Json::array();
    for (const auto& it : items) {
        Json o = Json::object();
        o["key"] = it.key;
        o["label"] = it.label;
        o["done"] = it.done;
        a.push_back(std::move(o));
    }
    return a;
}

// Folds one line into the shared state and rewrites progress.json from it. The lock is held
// through the write, so calls from several threads cannot put an older state over a newer one. A
// blank line changes nothing and writes nothing.
ProgressRecord ProgressTracker::record(const Job& job, std::string_view line, double pc) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) {
        std::lock_guard lock(mutex_);
        return {std::string(), state_.checklist};
    }
    const Parsed p = parse_line(trimmed);
    std::lock_guard lock(mutex_);
    // Each text is listed once, however often it comes. Time-left lines change all the time and
    // would fill the list, so they show only as "current".
    if (!p.eta && std::find(state_.steps.begin(), state_.steps.end(), p.display) == state_.steps.end())
        state_.steps.push_back(p.display);
    if (!p.tag.empty()) {
        bool found = false;
        // A tagged line marks the items of all other tags done, and its own by its check mark.
        // With "read" and "solve" listed, "[solve] Matching" finishes "read" and leaves "solve"
        // open; a later "[read]" line without a mark opens "read" again.
        for (auto& item : state_.checklist) {
            if (item.key != p.tag) {
                item.done = true;
            } else {
                found = true;
                if (!p.label.empty()) item.label = p.label;
                item.done = p.finished;
            }
        }
        if (!found && !p.label.empty()) state_.checklist.push_back({p.tag, p.label, p.finished});
    } else if (pc >= 99.9) {
        // Near the end an untagged line closes the whole list; a tagged one goes by its own mark,
        // even at 100.
        for (auto& item : state_.checklist) item.done = true;
    }
    Json o = Json::object();
    // Held to 0 to 100, so 104 is stored as 100; a percentage that is not finite is stored as
    // null.
    if (std::isfinite(pc))
        o["pc"] = round1(std::min(100.0, std::max(0.0, pc)));
    else
        o["pc"] = nullptr;
    o["current"] = p.display;
    o["step"] = state_.steps;
    o["checklist"] = checklist_json(state_.checklist);
    write_atomic(job.file("progress.json"), compact(o));
    return {p.display, state_.checklist};
}

// Off when unset, blank, "0", "off" or "false". The comparison is case-sensitive, so "OFF" turns
// tracing on.
bool perf_trace_enabled() {
    const char* v = std::getenv("QY_PERF_TRACE");
    if (!v) return false;
    const std::string_view t = text::trim(v);
    return !(t.empty() || t == "0" || t == "off" || t == "false");
}

std::mutex& perf_mutex() {
    static std::mutex m;
    return m;
}

void perf_reset(const Job& job) {
    if (!perf_trace_enabled()) return;
    std::lock_guard lock(perf_mutex());
    std::error_code ec;
    fs::remove(job.file("perf-timings.json"), ec);
    fs::remove(job.file("hh-perf.json"), ec);
}

// Reads the file, sets one stage and writes it all back, so other stages and members survive. The
// lock must span all of it, or two threads would lose each other's stage.
void perf_record_ms(const Job& job, std::string_view key, double ms) {
    if (!perf_trace_enabled()) return;
    std::lock_guard lock(perf_mutex());
    Json o = read_json(job.file("perf-timings.json")).value_or(Json::object());
    if (!o.is_object()) o = Json::object();
    if (!o.contains("app_stages")) o["app_stages"] = Json::object();
    Json& stages = o["app_stages"];
    // An app_stages of another type is not overwritten; the file stays as it is.
    if (!stages.is_object()) return;
    const double v = round1(ms);
    if (std::isfinite(v))
        stages[std::string(key)] = v;
    else
        stages[std::string(key)] = nullptr;
    write_pretty(job.file("perf-timings.json"), o);
}

}  // namespace brevant::job
