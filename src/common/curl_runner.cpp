/*
 * Starts curl with posix_spawnp, passing an argument vector and no shell. Standard input and
 * standard error go to /dev/null, and standard output goes either to a pipe or to /dev/null.
 * SpawnCurl reads the whole pipe before waiting for the child, then records any start or wait
 * failure in a CurlRun. RunCurl and RunCurlQuiet only map that CurlRun: one to coded outcomes, the
 * other to a single Error.
 */
#include "common/curl_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/log.h"

extern char** environ;

namespace opsgate {

namespace {

// For example, exit 7 gives "exit status 7", and a signal gives its strsignal name in lower case.
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "wait status " + std::to_string(status);
}

// Destroys the file actions on every return path of SpawnCurl, including the early ones.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

CurlRun SpawnCurl(const std::vector<std::string>& args, bool capture_output) {
  CurlRun run;
  int pipe_fds[2] = {-1, -1};
  // Both pipe ends are close-on-exec, so the only write end curl holds is its stdout copy, and the
  // read loop sees end of file once curl exits.
  if (capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.start_error = std::string("pipe: ") + std::strerror(errno);
    return run;
  }

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture_output) {
    // dup2 clears close-on-exec on the child's copy only.
    posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  // Two extra slots are reserved: one for the program name and one for the terminating null
  // pointer.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>("curl"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "curl", actions.get(), nullptr, argv.data(), environ);
  // The parent closes its write end right away; while it stayed open, read would never return end
  // of file.
  if (capture_output) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (capture_output) ::close(pipe_fds[0]);
    // posix_spawnp returns its error code directly instead of setting errno.
    if (rc == ENOENT) {
      run.start_error = "cannot start curl: not found in PATH";
    } else {
      run.start_error = std::string("cannot start curl: ") + std::strerror(rc);
    }
    return run;
  }

  if (capture_output) {
    // Read to the end first, so that a large output never stalls curl.
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }

  int status = 0;
  pid_t waited;
  // waitpid is retried on EINTR so that the child is always reaped.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    run.wait_error = std::string("wait: ") + std::strerror(errno);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    run.wait_error = DescribeWaitStatus(status);
  }
  return run;
}

CurlOutcome RunCurl(const std::vector<std::string>& args) {
  CurlRun run = SpawnCurl(args, true);
  // Codes: "503" when curl never started (empty output), "504" on an abnormal end (output kept),
  // "200" otherwise.
  if (run.start_error) return CurlOutcome{"503", "", run.start_error};
  if (run.wait_error) {
    PrintLine("等待进程退出失败,错误详情：", run.wait_error);
    return CurlOutcome{"504", std::move(run.output), run.wait_error};
  }
  return CurlOutcome{"200", std::move(run.output), std::nullopt};
}

Error RunCurlQuiet(const std::vector<std::string>& args) {
  CurlRun run = SpawnCurl(args, false);
  // The start error takes priority; otherwise the result is the wait error, which is unset on a
  // clean exit.
  if (run.start_error) return run.start_error;
  return run.wait_error;
}

}  // namespace opsgate
