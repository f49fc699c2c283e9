#pragma once
// The temporary files of the request in progress, removed when a signal ends
// the process (SIGTERM, SIGINT, SIGHUP): a worker stopped mid-request leaves
// no partial output behind. Only a few are ever pending at once; past the
// slots a path is simply not tracked.
#include <string>

namespace gantrix::scratch {

// Installs the handlers once; each removes the tracked files and then ends
// the process by the signal's usual action.
void remove_on_signal();

void track(const std::string& path);
void forget(const std::string& path);

}  // namespace gantrix::scratch
