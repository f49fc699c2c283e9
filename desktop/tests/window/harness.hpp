#pragma once
// The app's own window under Xvfb for the tests: a window with the two web
// views, the page view's sky scheme serving a job folder, the messages and
// page loads it reports, and evaluation that waits for its answer.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window.hpp"

namespace brevant::testwin {

using Json = nlohmann::json;

// Records uncaught page errors in window.__testErrors before any page script.
inline constexpr const char* kErrorWatch =
    "window.__testErrors = [];"
    "window.addEventListener('error', function (e) { window.__testErrors.push(String(e.message || e)); });";

// The real report of a sample of data/samples (M 42 unless named), solved
// once per test run by brevant-tool solve into a folder the tests copy
// (never change).
class Report {
public:
    static const Report& get(const std::string& sample = "m42");
    std::filesystem::path job;
    std::string error;  // why there is no report

    explicit Report(const std::string& sample);
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

private:
    std::filesystem::path tmp_;
};

class Harness {
public:
    // A window whose page view serves `job_dir` and runs the app's bridge.
    explicit Harness(std::filesystem::path job_dir, double width = 1200, double height = 800);

    platform::WebWindow& window() { return *window_; }
    // Loads a sky:// address (or any URL) and waits for the finished load.
    bool load(const std::string& url, int timeout_ms = 20000);
    // The script's result as JSON text ("" for undefined or an error).
    std::string eval(const std::string& script, int timeout_ms = 20000);
    Json eval_json(const std::string& script);
    // Waits for a page message for which `match` holds; nothing on timeout.
    std::optional<Json> page_message(const std::function<bool(const Json&)>& match, int timeout_ms = 20000);
    std::optional<std::string> bar_message(int timeout_ms = 10000);
    // Waits for a resize report.
    bool wait_resized(int timeout_ms = 10000);

    std::vector<std::string> page_messages, bar_messages, loads;
    int resizes = 0;

private:
    std::filesystem::path job_dir_;
    std::unique_ptr<platform::WebWindow> window_;
};

}  // namespace brevant::testwin
