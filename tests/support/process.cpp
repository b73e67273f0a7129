/*
 * Starts a child process with its standard streams redirected, writes its whole input at once,
 * then gathers both output streams through one poll loop. The reading methods share two buffers
 * and two descriptors; pump fills the buffers and sets a descriptor to -1 once its stream has
 * ended. A caller builds a Process, may read lines, look for error text or send signals, and
 * finishes with wait, which reaps the child and moves the buffers out. The destructor kills and
 * reaps a child that was not waited for.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace netdrift::testing {

namespace {
// Uses the shell's numbering: a child killed by SIGKILL (9) gives 128 + 9 = 137, and one that
// exits by itself gives its own status.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// ends[0] the terminal's master side, read by the test; ends[1] the side the child writes.
void openRawTerminal(int ends[2], unsigned short columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(&ends[0], &ends[1], nullptr, nullptr, &size)) throw std::runtime_error("openpty");
  termios raw{};
  tcgetattr(ends[1], &raw);
  cfmakeraw(&raw);
  tcsetattr(ends[1], TCSANOW, &raw);
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
}

pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int& inFd, int& outFd, int& errFd) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (options.stderrTerminalColumns > 0)
    openRawTerminal(err, options.stderrTerminalColumns);
  else if (pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  if (!options.stdoutTerminal) {
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  } else {
    openRawTerminal(out, 80);
  }
  // The pointer arrays are built before the fork and point into argv and envStrings. envStrings
  // must be complete first, because a growing vector moves its strings and would leave earlier
  // pointers dangling.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so descriptors 0, 1 and 2 survive the exec while the
    // originals close by themselves.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (options.env.empty())
      execv(args[0], args.data());
    else
      execve(args[0], args.data(), env.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stdio flushing that the
    // fork copied from the test runner.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end itself, reading the output
  // would never reach the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  inFd = in[1];
  outFd = out[0];
  errFd = err[0];
  return pid;
}

void feed(int fd, const std::string& input) {
  // A child that exits without reading its input then makes write fail, which ends the loop,
  // instead of killing the test runner.
  signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(fd, input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}
}  // namespace

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int inFd;
  pid_ = spawn(argv, options, inFd, outFd_, errFd_);
  feed(inFd, options.input);
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int raw;
    waitpid(pid_, &raw, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Moves what is readable into the buffers; false when both pipes reached their end.
bool Process::pump(std::chrono::milliseconds timeout) {
  // poll skips negative descriptors, so a stream that has already ended can stay in the array.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = (outFd_ >= 0) + (errFd_ >= 0);
  if (open == 0) return false;
  // A timeout also returns true, since the streams are still open; callers keep their own
  // deadlines.
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    } else {
      // A pipe ends with a read of 0, a pseudo-terminal with an error once its other side is
      // closed; both count as the end.
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

// With "ab\ncd" buffered, returns "ab" and keeps "cd" for the next call or for wait. A timeout or
// the end of the stream gives "", just as an empty line does.
std::string Process::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = out_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outFd_ < 0) return "";
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

bool Process::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (err_.find(text) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || errFd_ < 0) return false;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

void Process::signal(int sig) {
  // After wait pid_ is -1, and kill with -1 would signal every process the user may reach.
  if (pid_ > 0) kill(pid_, sig);
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pump(std::chrono::milliseconds(50))) {
    if (std::chrono::steady_clock::now() > deadline) {
      // What was read so far is still returned, and a child killed here reports 137.
      kill(pid_, SIGKILL);
      break;
    }
  }
  int raw = 0;
  waitpid(pid_, &raw, 0);
  pid_ = -1;
  result.status = decodeStatus(raw);
  result.out = std::move(out_);
  result.err = std::move(err_);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Process p(argv, options);
  return p.wait(options.timeout);
}

std::string installedProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/sbin", "/sbin"})
    if (std::filesystem::exists(std::filesystem::path(dir) / name)) return (std::filesystem::path(dir) / name).string();
  return "";
}

}  // namespace netdrift::testing
