// The subcommands of qdvip: their table (CommandLine.h's CommandInfo) and
// handlers. Each sets up the library from the settings, makes its service
// call through the exported QDQVR_* functions, and turns the result record
// into a Report and an exit status.
#pragma once

#include <cstdint>
#include <ostream>

#include "CommandLine.h"
#include "Settings.h"

namespace qdcli {

// Exit statuses besides 0 and the library's own result codes (1 to 8 and
// 101 to 108 are returned as they are); a call cancelled by a signal (109)
// ends with 128 + the signal, 130 or 143, as a shell expects.
enum ExitStatus {
    kExitOk = 0,
    kExitRefused = 9,      // the server answered with a non-zero result
    kExitAbsent = 10,      // exists: the hub names no peer
    kExitUsage = 64,       // command line, settings, config or token file
    kExitOtherCode = 125,  // a library result code outside 1 to 255
};

// The exit status for a library result code: 0, the code itself when it
// is from 1 to 255, else kExitOtherCode.
int ExitStatusForCode(int32_t code);

// A usage error (exit status 64): prefix and the error's text on err (then
// the hint's line, if any), and under --json the same as one JSON object on
// out: the command (null when none was given), the error's text, the
// argument at fault (null when none) and the exit status.
int UsageFailure(bool json, const std::string &command, const std::string &prefix,
                 const UsageError &error, std::ostream &out, std::ostream &err,
                 const char *hint = nullptr);

// The help text on out; under --json inside a JSON object, with the
// command it is for (null: the program's).
int PrintHelp(bool json, const CommandInfo *command, std::ostream &out);

// Runs a parsed, non-help invocation; the result goes to out, explanations
// of failures and refusals (one line each) and warnings to err.
int RunCommand(const Invocation &inv, const Settings &settings, std::ostream &out,
               std::ostream &err);

}  // namespace qdcli
