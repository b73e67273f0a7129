// Runs a program as a child process with its own environment, feeding standard input and
// collecting standard output and standard error, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace netdrift::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;     // replaces the whole environment when not empty
  std::string input;                          // written to standard input, which is then closed
  std::chrono::milliseconds timeout{120000};  // killed with SIGKILL after this
  // Standard output is a pseudo-terminal (in raw mode, so the bytes arrive as written).
  bool stdoutTerminal = false;
  // Above 0: standard error is a pseudo-terminal (raw, as above) of this many columns.
  unsigned short stderrTerminalColumns = 0;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The full path of an installed program, or "" when it is not installed.
std::string installedProgram(const std::string& name);

// A child left running: read its output while it runs, signal it, wait for it.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Process();  // kills the child if it still runs
  pid_t pid() const { return pid_; }
  // Reads standard output until it holds a full line; returns it without the line feed.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  void signal(int sig);
  // Reads standard error until what came holds `text`; false when it did not within `timeout`.
  // What came stays for wait().
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  const std::string& errorSoFar() const { return err_; }
  // Waits for the exit, collecting the rest of the output.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool pump(std::chrono::milliseconds timeout);
};

}  // namespace netdrift::testing
