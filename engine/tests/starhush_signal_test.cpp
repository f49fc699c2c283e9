// A starhush run ended by a signal while its stage runs leaves the output folder as it was: no result,
// no temporary file, no folder the run made, and no process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/stage_runs.hpp"
#include "test_dir.hpp"
#include "missing_tool.hpp"

namespace quillan::test {
namespace {

namespace fs = std::filesystem;

bool holds_temporary(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().ends_with(".part")) return true;
  return false;
}

// Starts starhush in a process group of its own, its standard error into `err`, its TMPDIR `tmpdir`.
pid_t start(const std::vector<std::string>& args, const fs::path& err, const fs::path& tmpdir) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

TEST(StarhushSignals, EndedInAStageLeavesTheFolderAsItWas) {
  const char* bin = std::getenv("STARHUSH_BIN");
  if (bin == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
  TempDir tmp;
  const fs::path scratch = tmp.path() / "scratch";
  fs::create_directories(scratch);
  // A three-plane frame that the test models' convolution network takes a few seconds over.
  const std::size_t side = 2400;
  std::vector<std::vector<float>> planes(3, std::vector<float>(side * side));
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < planes[k].size(); ++i) planes[k][i] = static_cast<float>((i * (k + 7)) % 1000) / 1000.0f;
  const fs::path input = write_input(tmp.path() / "m31.fits", planes, side, side);

  struct Case {
    int signal;
    const char* name;
    bool folder_there;  // an output folder with an earlier result in it, or one the run makes
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM", false}, Case{SIGINT, "SIGINT", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path parent = tmp.path() / c.name;
    const fs::path out = parent / "o";
    const fs::path earlier = out / "m31.deblur_v2.fits";
    if (c.folder_there) write_file(earlier, "earlier result");
    const fs::path err = tmp.path() / "err.txt";
    const pid_t pid = start({bin, "--models", kModels.string(), "--stage", "deblur_v2", "--input", input.string(),
                             "--out-dir", out.string(), "--device", "cpu"},
                            err, scratch);
    ASSERT_GT(pid, 0);
    // The stage is under way once its result is being written under its temporary name.
    int status = 0;
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!holds_temporary(out) && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(exited) << "the run ended before it was signalled: " << read_file(err);
    ASSERT_TRUE(holds_temporary(out)) << read_file(err);
    ASSERT_EQ(::kill(pid, c.signal), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << read_file(err);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = read_file(err);
    EXPECT_TRUE(text.ends_with(std::string("starhush: ended by ") + c.name + "\n")) << text;
    // Nothing of the process group is left.
    EXPECT_EQ(::kill(-pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    if (c.folder_there) {
      EXPECT_EQ(read_file(earlier), "earlier result");
      EXPECT_FALSE(holds_temporary(out));
      EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    } else {
      EXPECT_FALSE(fs::exists(parent));
    }
    EXPECT_TRUE(fs::is_empty(scratch));
  }
}

}  // namespace
}  // namespace quillan::test
