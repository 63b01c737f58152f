// The command line of qdvip: the subcommands, their options, and the help
// texts. Options may come before or after the subcommand, as "--name value"
// or "--name=value".
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "qdvip_types.h"

namespace qdcli {

enum class Server { None, Vip, Hub };

// What a subcommand takes and needs (CommandInfo::flags). An option that
// belongs to a flag is accepted by the commands that have it.
enum CommandFlag : unsigned {
    kTakesTask = 1u << 0,       // the task options and a querying task
    kNoCommitOption = 1u << 1,  // --no-commit
    kNoSettings = 1u << 2,      // reads no settings: a broken config cannot stop it
};

struct CommandContext;  // Commands.cpp: one run of a subcommand

// One subcommand: its texts, flags and handler. The table of them
// (Commands.cpp) drives parsing, the help texts and the dispatch, so that a
// subcommand is added with one entry.
struct CommandInfo {
    const char *name;
    const char *summary;      // one line for the program's help
    const char *description;  // the subcommand's own help
    unsigned flags;           // CommandFlag
    Server server;            // the server it talks to; None: no library set-up
    // The reply whose result the library maps with GetServerErrorCode;
    // QDVIP_CMD_NONE: the server's result is passed as it came.
    QDVIP_COMMAND_TYPE mappedReply;
    int (*run)(CommandContext &);

    bool Has(unsigned flag) const { return (flags & flag) == flag; }
};

// The subcommands in the order the help lists them.
struct CommandList {
    const CommandInfo *first;
    size_t count;
    const CommandInfo *begin() const { return first; }
    const CommandInfo *end() const { return first + count; }
};
CommandList AllCommands();

// Null when there is no such subcommand.
const CommandInfo *FindCommand(const std::string &name);

// The task of a service call, as given; unset options stay unset.
struct TaskInput {
    std::optional<std::string> url;
    std::optional<std::string> fileName;
    std::optional<std::string> cid;
    std::optional<std::string> gcid;
    std::optional<std::string> size;
    std::optional<std::string> referUrl;
    std::optional<std::string> cookies;
    bool Any() const { return url || fileName || cid || gcid || size || referUrl || cookies; }
};

struct Invocation {
    std::string command;    // empty: none given
    std::string helpTopic;  // "help COMMAND"
    bool help = false;
    bool json = false;
    bool noProgress = false;
    bool noCommit = false;                      // vip-server
    bool verbose = false;                       // the trace of each exchange on standard error
    std::optional<std::string> timeout;         // seconds, as given
    std::optional<std::string> connectTimeout;  // seconds, as given
    // vip, hub, client-version, peer-id, partner-id, token-file, config
    std::map<std::string, std::string> settingOptions;
    TaskInput task;
};

// Why a command line or a setting cannot be used: a one-line reason, and
// the option or word at fault as the command line spells it ("--gcid",
// "frobnicate"), also when that option is missing; empty when the fault
// lies outside the command line (the environment, a config file's content).
struct UsageError {
    std::string text;
    std::string argument;
};

// False with the reason for a command line that cannot be used. An
// option's value that is not UTF-8 is refused (but a file name's), and so
// is a separate value that is itself an option: "--gcid --json" lacks the
// gcid, it does not take "--json" for one.
bool ParseCommandLine(int argc, const char *const *argv, Invocation *inv, UsageError *error);

// Whether --json is among the options, for the report of a command line
// that does not parse.
bool JsonRequested(int argc, const char *const *argv);

// The program's help, or a subcommand's.
std::string ProgramHelp();
std::string CommandHelp(const CommandInfo &command);

}  // namespace qdcli
