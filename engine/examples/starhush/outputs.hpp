// The files a starhush run writes, and how a run that does not finish takes them away again.
//
// Every output is named before any work starts and checked then: a name that exists and is not a regular
// file (a folder, a device, a FIFO, a socket) is refused, a symbolic link is followed to the file it leads
// to (the link stays a link, and that file obeys the same rule), and a name that leads to a file the run
// reads is refused. The run writes each output under a temporary name beside the file it replaces and
// renames it into place only once everything was written; until then the user's files are untouched.
// A run that fails, or that a signal ends, removes its temporary files, the outputs it created and the
// folders it made, so the output folder is left as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "output.hpp"

namespace quillan::starhush {

// A file of the run, as the user sees it in messages.
struct NamedFile {
  std::string role;  // "--input", "--mask", "the manifest", ...
  std::filesystem::path path;
};

class RunOutputs {
public:
  // The run's outputs, and the run that a signal ends (one at a time).
  RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;
  // Abandons the run unless keep() was called.
  ~RunOutputs();

  // Creates the folder `dir` with its missing parents, noting each folder made; an existing folder is
  // fine. The error names the folder.
  std::expected<void, std::string> create_folder(const std::filesystem::path& dir);

  // Adds the output `named`: follows its links, refuses a target that exists and is not a regular file,
  // or that lies in no folder, or that another output already lands in. Returns the temporary path the
  // run writes in its place.
  std::expected<std::filesystem::path, std::string> add(const std::filesystem::path& named);

  // Refuses every output that is the same file (device and inode) as one of `inputs`; inputs that do not
  // exist are skipped.
  std::expected<void, std::string> refuse_inputs(const std::vector<NamedFile>& inputs) const;

  // The name the user gave for a temporary path (or the path itself): for messages.
  std::string user_name(const std::filesystem::path& temp) const;
  // `text` with every temporary path replaced by its output's name.
  std::string user_text(std::string text) const;

  // Renames each output's temporary file onto its target; an output whose temporary file was never
  // written is an error. After a failure nothing more is renamed, and the run is abandoned as a whole
  // when it is dropped.
  std::expected<void, std::string> commit();

  // The run succeeded: its outputs and folders stay.
  void keep();

private:
  // A file by its device and inode, or for a file not yet there by its folder's and its name.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    bool operator==(const Identity&) const = default;
  };
  struct Output {
    std::filesystem::path named;   // as the run names it
    std::filesystem::path target;  // the file it lands in, links followed
    std::filesystem::path temp;    // written by the run
    output::ReservedTemporary reserved;  // the temporary file as reserved
    bool existed = false;          // target was there before the run
    unsigned mode = 0;             // the target's permission bits, when it existed
    Identity id;
    bool committed = false;
  };

  // Removes what the run made; called with the registry's lock held.
  void abandon_locked() noexcept;
  friend void abandon_current_run() noexcept;
  friend void end_runs_on_signals();

  std::vector<Output> outputs_;
  std::vector<std::filesystem::path> folders_;  // made by the run, outermost first
  bool kept_ = false;
};

// Removes what the run in progress made (its temporary files, the outputs it created, its folders).
// Safe to call from the signal thread; the run's own thread may be anywhere in its work.
void abandon_current_run() noexcept;

// Sets up the clean end on SIGINT, SIGTERM and SIGHUP: blocks them in the calling thread (and so in
// every thread started after it) and starts a thread that waits for them. A signal abandons the run in
// progress, writes "starhush: ended by {signal}" on standard error and ends the process with status 1.
// Call it first thing in main, before any other thread starts.
void end_runs_on_signals();

}  // namespace quillan::starhush
