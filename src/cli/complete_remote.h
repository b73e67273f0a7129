// The hidden command behind the remote paths of the completion scripts: the entries of the
// directory that a typed prefix names, one candidate per line.
#pragma once

#include <chrono>
#include <memory>

#include "cli/command.h"

namespace netdrift::cli {

class Application;

// The command's name; the scripts call `netdrift [--config FILE] __complete-remote -- PREFIX`.
inline constexpr const char* kCompleteRemoteName = "__complete-remote";

// A shell waits for the candidates with the user at the keyboard: past this, none come.
inline constexpr std::chrono::milliseconds kRemoteCompletionLimit{2000};

std::unique_ptr<Command> completeRemoteCommand(Application& app);

// Marks the arguments of the commands under `root` that name remote paths, so that the scripts
// complete them from the service; local paths stay local.
void completeRemoteArguments(Command& root);

}  // namespace netdrift::cli
