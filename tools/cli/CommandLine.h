// The command line of qdvip: the subcommands, their options, and the help
// texts. Options may come before or after the subcommand, as "--name value"
// or "--name=value".
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qdcli {

enum class Server { None, Vip, Hub };

struct CommandInfo {
    const char *name;
    const char *summary;      // one line for the program's help
    const char *description;  // the subcommand's own help
    bool takesTask;
    Server server;  // the server it talks to
};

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
    bool noCommit = false;  // vip-server
    // vip, hub, client-version, peer-id, partner-id, token-file, config
    std::map<std::string, std::string> settingOptions;
    TaskInput task;
};

// False with a one-line reason for a command line that cannot be used.
bool ParseCommandLine(int argc, const char *const *argv, Invocation *inv, std::string *error);

// The program's help, or a subcommand's.
std::string ProgramHelp();
std::string CommandHelp(const CommandInfo &command);

}  // namespace qdcli
