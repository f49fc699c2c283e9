#pragma once
// The Lightroom window's user events and the proxy through which every
// thread posts them. Whatever happens away from the handler (a page loaded
// or posted a message, a run finished, a timer ran out, the system handed a
// file over) reaches the window's App as one of these, on the main thread.
//
// Runs carry the generation number of the run that posted them (see
// `App::run_generation`): a result of a run that was cancelled, or replaced
// by a later one, is dropped instead of landing in the run after it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "job.hpp"
#include "lr_app/fits.hpp"
#include "main/loop.hpp"
#include "platform.hpp"

namespace brevant::lr_app {

// A finished export: what apply.json reports.
struct ExportOutcome {
    std::filesystem::path output;
    std::string tool_label;
    std::optional<std::filesystem::path> metadata;
    std::uint64_t bytes = 0;
    std::uint32_t width = 0, height = 0;
};

template <class T>
using Outcome = std::variant<T, std::string>;  // the value, or an error text

namespace ev {
struct PanelLoaded { std::string url; };
struct CanvasLoaded { std::string url; };
struct PanelIpc { std::string body; };
struct CanvasIpc { std::string body; };
struct Status { std::string text; std::uint64_t run = 0; };
struct Progress { std::string tool, step, checklist; double percent = 0; std::uint64_t run = 0; };
struct RoundDone { Outcome<Json> result; std::uint64_t run = 0; };
struct NoiseDone { Outcome<Json> result; std::uint64_t run = 0; };
struct FitsDone { FitsImport result; std::uint64_t run = 0; };
struct ExportDone { Outcome<ExportOutcome> result; std::uint64_t run = 0; };
struct Fail { std::string text; std::uint64_t run = 0; };
struct Solved { std::int32_t code = 0; std::uint64_t run = 0; };
struct CacheKey { std::optional<std::string> key; std::uint64_t run = 0; };
struct Reused { std::uint64_t run = 0; };
struct ReloadAfterOnline {};
struct StarDistanceResult { std::string id, result; };
struct SetupStep { std::uint8_t step = 0; std::string state; std::optional<std::string> message; };
struct SetupProgress { std::string message; double fraction = 0; };
struct Relaunch { std::string path; };
struct SetupFailed { std::uint8_t step = 0; std::string message; };
struct SetupDone {};
struct BakeResult { std::string text; };
struct Saved { bool failed = false; std::string text; std::uint64_t run = 0; };
struct UpdateInstalled { std::string message; Json status; bool succeeded = false; };
struct UpdateStatus { Json status; };
struct UpdateMessage { std::string text; };
// A file to open; `offer` when another start of the app offers it, and the
// window decides whether to take it (platform.hpp).
struct OpenFile { std::filesystem::path path; std::shared_ptr<platform::PictureOffer> offer; };
struct EndFloat {};
}  // namespace ev

using Ev = std::variant<ev::PanelLoaded, ev::CanvasLoaded, ev::PanelIpc, ev::CanvasIpc, ev::Status, ev::Progress,
                        ev::RoundDone, ev::NoiseDone, ev::FitsDone, ev::ExportDone, ev::Fail, ev::Solved,
                        ev::CacheKey, ev::Reused, ev::ReloadAfterOnline, ev::StarDistanceResult, ev::SetupStep,
                        ev::SetupProgress, ev::Relaunch, ev::SetupFailed, ev::SetupDone, ev::BakeResult, ev::Saved,
                        ev::UpdateInstalled, ev::UpdateStatus, ev::UpdateMessage, ev::OpenFile, ev::EndFloat>;

// The shell's locked queue: a post after the loop ended is refused and the
// poster drops its event.
using Proxy = std::shared_ptr<EventQueue<Ev>>;

}  // namespace brevant::lr_app
