/*
 * Keeps a run's outputs provisional until the run succeeds. Outputs are written under temporary
 * names, renamed onto their targets by commit, and made final by keep; a run destroyed before keep
 * has its temporary files, newly made targets and new folders removed. One global pointer names
 * the current run, and a single lock guards it together with changes to the run's lists. A signal
 * thread takes that same lock to do the same clean-up before ending the process.
 */
#include "outputs.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.hpp"
#include "text.hpp"

namespace quillan::starhush {

namespace fs = std::filesystem;

namespace {

// The run a signal ends. Held by the signal thread from the signal to the process's end, so the run
// cannot note new files after its clean-up.
std::mutex& registry_lock() {
  // Not recursive: code that already holds it must call abandon_locked, not abandon_current_run.
  static std::mutex m;
  return m;
}
RunOutputs*& current_run() {
  static RunOutputs* run = nullptr;
  return run;
}

std::string sys_error(int err) { return quillan::text::system_error_text(err); }
using quillan::text::replace_all;

}  // namespace

RunOutputs::RunOutputs() {
  const std::lock_guard lock(registry_lock());
  current_run() = this;
}

RunOutputs::~RunOutputs() {
  const std::lock_guard lock(registry_lock());
  if (!kept_) abandon_locked();
  // Cleared only if it still points here, so a run registered later is not dropped.
  if (current_run() == this) current_run() = nullptr;
}

std::expected<void, std::string> RunOutputs::create_folder(const fs::path& dir) {
  struct stat st {};
  // stat follows links, so a link to a folder is accepted.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fmt::format("{}: {}, not a folder", dir.string(), text::file_kind(st.st_mode)));
  }
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects the missing levels from the deepest up. For a/b/c with only a present, missing holds
  // a/b/c then a/b; folders_ later receives them parent first.
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end.
    if (p == p.parent_path()) break;
  }
  const std::lock_guard lock(registry_lock());
  fs::create_directories(dir, ec);
  // What was made is noted even when a deeper folder failed, so that it goes again.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code exists;
    if (fs::is_directory(fs::symlink_status(*it, exists))) folders_.push_back(*it);
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  return {};
}

// Returns the temporary path the caller must write to; the target itself is untouched until
// commit.
std::expected<fs::path, std::string> RunOutputs::add(const fs::path& named) {
  auto target = output::resolve_output(named);
  if (!target) return std::unexpected(target.error());
  Output out;
  out.named = named;
  out.target = target->file;
  out.existed = target->exists;
  out.mode = target->mode;
  // The name is left empty for an existing file, so two names for one file compare equal. A file
  // still to be made is told apart by its name as well.
  out.id = {target->dev, target->ino, target->exists ? std::string() : target->file.filename().string()};
  for (const Output& other : outputs_)
    if (other.id == out.id)
      return std::unexpected(fmt::format("{} and {} are the same file", other.named.string(), named.string()));
  // Reserved and noted under the lock: a signal between the two leaves nothing.
  const std::lock_guard lock(registry_lock());
  auto reserved = output::temporary_beside(out.target, named);
  if (!reserved) return std::unexpected(reserved.error());
  out.reserved = *reserved;
  out.temp = reserved->path;
  outputs_.push_back(out);
  return out.temp;
}

// Call after the outputs are added. Comparing device and inode catches an input reached through
// another path or a link, which comparing paths would miss.
std::expected<void, std::string> RunOutputs::refuse_inputs(const std::vector<NamedFile>& inputs) const {
  for (const Output& out : outputs_) {
    struct stat o {};
    if (!out.existed || ::stat(out.target.c_str(), &o) != 0) continue;
    for (const NamedFile& in : inputs) {
      struct stat i {};
      if (::stat(in.path.c_str(), &i) != 0) continue;
      if (i.st_dev == o.st_dev && i.st_ino == o.st_ino)
        return std::unexpected(fmt::format("{}: the same file as {} {}; refusing to overwrite it", out.named.string(),
                                           in.role, in.path.string()));
    }
  }
  return {};
}

std::string RunOutputs::user_name(const fs::path& temp) const {
  for (const Output& out : outputs_)
    if (out.temp == temp) return out.named.string();
  return temp.string();
}

// Lets messages that mention a temporary path show the name the user gave.
std::string RunOutputs::user_text(std::string text) const {
  for (const Output& out : outputs_) text = replace_all(std::move(text), out.temp.string(), out.named.string());
  return text;
}

std::expected<void, std::string> RunOutputs::commit() {
  const std::lock_guard lock(registry_lock());
  for (Output& out : outputs_) {
    if (output::untouched(out.reserved)) {  // an output the stage had nothing for
      (void)::unlink(out.temp.c_str());
      continue;
    }
    // The rename puts the temporary file in the old one's place, so the old permissions must be
    // copied to it first.
    if (out.existed) (void)::chmod(out.temp.c_str(), out.mode);
    if (::rename(out.temp.c_str(), out.target.c_str()) != 0)
      return std::unexpected(fmt::format("{}: {}", out.named.string(), sys_error(errno)));
    // Marked one by one, so that if a later rename fails the clean-up knows which targets are
    // already in place.
    out.committed = true;
  }
  return {};
}

// Call after commit succeeds; until then the destructor or a signal undoes the run.
void RunOutputs::keep() {
  const std::lock_guard lock(registry_lock());
  kept_ = true;
}

// The caller must hold the registry lock.
void RunOutputs::abandon_locked() noexcept {
  if (kept_) return;
  kept_ = true;  // once
  for (const Output& out : outputs_) {
    (void)::unlink(out.temp.c_str());
    // A target that replaced an earlier file stays, since its old contents cannot be brought back.
    if (out.committed && !out.existed) (void)::unlink(out.target.c_str());
  }
  // Deepest first, a/b/c before a/b, as rmdir refuses a folder that still holds anything.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) (void)::rmdir(it->c_str());  // only when empty
}

void abandon_current_run() noexcept {
  const std::lock_guard lock(registry_lock());
  if (RunOutputs* run = current_run()) run->abandon_locked();
}

void end_runs_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  // Threads started later inherit this mask, so the signals stay pending until sigwait below
  // collects them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // The lock stays held to the end: the run can note no new file after this.
    registry_lock().lock();
    // A run that was already kept is left alone here, though the process still exits with 1.
    if (RunOutputs* run = current_run()) run->abandon_locked();
    const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    // Written straight to the descriptor and followed by _exit, which runs no destructors or exit
    // handlers; a destructor of the run would wait on the lock held here.
    const std::string line = fmt::format("starhush: ended by {}\n", name);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }).detach();
}

}  // namespace quillan::starhush
