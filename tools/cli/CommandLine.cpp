// Parsing of qdvip's command line against one table of options, and the
// help texts built from the same tables, so that the help cannot drift from
// what is accepted.
#include "CommandLine.h"

#include <cstring>

#include "Settings.h"

namespace qdcli {

namespace {

const CommandInfo kCommands[] = {
    {"version", "print the library's version",
     "Prints the version of the query client library (QDQVR_GetVersion) and of\n"
     "this program. Talks to no server.\n",
     false, Server::None},
    {"settings", "show the settings in effect and where each comes from",
     "Shows the server addresses and the identity that a service call would use,\n"
     "with the source of each value. The access token is shown masked: only its\n"
     "length. Talks to no server.\n",
     false, Server::None},
    {"flux", "the user's accelerated traffic: capacity and what is left",
     "Queries the VIP server for the user's high speed traffic figures\n"
     "(QDQVR_QueryVipHighSpeedFlux). Needs the VIP server, the peer id, the\n"
     "partner id and the access token.\n",
     false, Server::Vip},
    {"accelerate", "commit a task for acceleration (charges its size)",
     "Commits the task for acceleration (QDQVR_CommitAccelerate): the service\n"
     "charges the user's remaining traffic by the file size and answers with the\n"
     "figures after the charge and the task's own answer.\n",
     true, Server::Vip},
    {"vip-server", "commit a task, then ask for its VIP URL and cookie",
     "Asks the VIP server for the VIP URL and cookie of the task\n"
     "(QDQVR_QueryAccelerateVipServer). The library answers only for a task on\n"
     "which a commit accelerate succeeded, so this first commits the task\n"
     "(QDQVR_CommitAccelerate, which charges it unless committed before) and\n"
     "asks only when the server accepted the commit. --no-commit skips the\n"
     "commit; the library then refuses with result code 8.\n",
     true, Server::Vip},
    {"channel", "enter the high speed channel: peers, servers, verification",
     "Enters the high speed channel for the task at once\n"
     "(QDQVR_EnterHighSpeedChannelImmediate): the user's figures, the\n"
     "verification text, and the peers and servers that serve the task. When the\n"
     "server accepts but names no peer, the library reports the resource to the\n"
     "VIP server (a collect report) before it returns.\n",
     true, Server::Vip},
    {"cdn-peers", "ask the CDN hub which peers hold the task's resource",
     "Asks the CDN hub for the peers of the task's resource\n"
     "(QDQVR_QueryAccelerateCdnPeer). Needs the hub, the peer id and the client\n"
     "version. When the hub names no peer, the library reports the resource to\n"
     "the VIP server (a collect report): give the VIP server and the full\n"
     "identity for that report to be made.\n",
     true, Server::Hub},
    {"exists", "whether the CDN hub names any peer for the resource",
     "Asks the CDN hub whether any peer holds the task's resource\n"
     "(QDQVR_AccelerateResourceExist) and prints yes or no; exit status 0 for\n"
     "yes, 10 for no. Like cdn-peers, a resource without peers is reported to\n"
     "the VIP server when it is given.\n",
     true, Server::Hub},
    {"collect", "report a resource the service does not hold yet",
     "Sends a commit collect task report for the task to the VIP server\n"
     "(QDQVR_CommitCollectTask): the resource, its URL, the referring page and\n"
     "the cookies. One attempt; the reply carries no data.\n",
     true, Server::Vip},
};

enum class Kind { Setting, Task, Json, NoProgress, NoCommit, Help };

struct OptionInfo {
    const char *name;
    Kind kind;
    const char *arg;  // null: a flag
    const char *help;
};

const OptionInfo kOptions[] = {
    {"vip", Kind::Setting, "HOST:PORT", "the VIP server"},
    {"hub", Kind::Setting, "HOST:PORT", "the CDN hub"},
    {"client-version", Kind::Setting, "V", "the client's version text, e.g. 7.9.1.4"},
    {"peer-id", Kind::Setting, "ID", "16-byte peer id: 32 hex digits or 1 to 16 characters"},
    {"partner-id", Kind::Setting, "ID", "the partner id"},
    {"token-file", Kind::Setting, "FILE", "read the access token from FILE (one line)"},
    {"config", Kind::Setting, "FILE", "read settings from FILE (key = value lines)"},
    {"json", Kind::Json, nullptr, "print the result as JSON (for scripts)"},
    {"no-progress", Kind::NoProgress, nullptr, "no waiting indicator on standard error"},
    {"help", Kind::Help, nullptr, "help for the program or the subcommand"},
    {"url", Kind::Task, "URL", "URL of the resource"},
    {"file-name", Kind::Task, "NAME", "file name of the resource (at most 127 bytes)"},
    {"cid", Kind::Task, "HEX", "cid of the resource: 40 hex digits"},
    {"gcid", Kind::Task, "HEX", "gcid of the resource: 40 hex digits"},
    {"size", Kind::Task, "BYTES", "file size in bytes"},
    {"refer-url", Kind::Task, "URL", "URL of the referring page (collect reports)"},
    {"cookies", Kind::Task, "TEXT", "cookies for the resource's site (collect reports)"},
    {"no-commit", Kind::NoCommit, nullptr, "vip-server: ask without committing first"},
};

const OptionInfo *FindOption(const std::string &name) {
    for (const OptionInfo &o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

std::optional<std::string> *TaskField(TaskInput &task, const std::string &name) {
    if (name == "url") return &task.url;
    if (name == "file-name") return &task.fileName;
    if (name == "cid") return &task.cid;
    if (name == "gcid") return &task.gcid;
    if (name == "size") return &task.size;
    if (name == "refer-url") return &task.referUrl;
    if (name == "cookies") return &task.cookies;
    return nullptr;
}

// Options of one group: Kind::Task for the task options, Kind::NoCommit
// for that option alone, any other kind for the options every command takes.
void AppendOptions(std::string &out, Kind group) {
    for (const OptionInfo &o : kOptions) {
        const Kind own = o.kind == Kind::Task || o.kind == Kind::NoCommit ? o.kind : Kind::Setting;
        const Kind wanted = group == Kind::Task || group == Kind::NoCommit ? group : Kind::Setting;
        if (own != wanted) continue;
        std::string left = std::string("  --") + o.name;
        if (o.arg) left += std::string(" ") + o.arg;
        if (left.size() < 24) {
            left.resize(24, ' ');
        } else {
            left += "  ";
        }
        out += left + o.help + "\n";
    }
}

}  // namespace

const CommandInfo *FindCommand(const std::string &name) {
    for (const CommandInfo &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

bool ParseCommandLine(int argc, const char *const *argv, Invocation *inv, std::string *error) {
    *inv = Invocation();
    bool optionsEnded = false;
    std::string stray;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (inv->command.empty()) {
                inv->command = arg;
            } else if (inv->command == "help" && inv->helpTopic.empty()) {
                inv->helpTopic = arg;
            } else {
                *error = "unexpected argument \"" + arg + "\"";
                return false;
            }
            continue;
        }
        if (arg == "-h") {
            inv->help = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            *error = "unknown option " + arg;
            return false;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "token") {
            *error =
                "the access token is not taken from the command line (other users can read "
                "it there): use --token-file FILE, QDVIP_TOKEN or the config file";
            return false;
        }
        const OptionInfo *o = FindOption(name);
        if (o == nullptr) {
            *error = "unknown option --" + name;
            return false;
        }
        if (o->arg == nullptr) {
            if (value) {
                *error = "--" + name + " takes no value";
                return false;
            }
        } else if (!value) {
            if (i + 1 >= argc) {
                *error = "--" + name + " needs a value (" + o->arg + ")";
                return false;
            }
            value = argv[++i];
        }
        switch (o->kind) {
            case Kind::Setting:
                inv->settingOptions[name] = *value;
                break;
            case Kind::Task:
                *TaskField(inv->task, name) = *value;
                break;
            case Kind::Json:
                inv->json = true;
                break;
            case Kind::NoProgress:
                inv->noProgress = true;
                break;
            case Kind::NoCommit:
                inv->noCommit = true;
                break;
            case Kind::Help:
                inv->help = true;
                break;
        }
    }
    if (inv->command == "help") {
        inv->help = true;
        inv->command = inv->helpTopic;
    }
    if (!inv->command.empty() && FindCommand(inv->command) == nullptr) {
        *error = "unknown subcommand \"" + inv->command + "\"";
        return false;
    }
    if (inv->help) return true;
    const CommandInfo *command = FindCommand(inv->command);
    if (command != nullptr && !command->takesTask && inv->task.Any()) {
        *error = inv->command + " takes no task options";
        return false;
    }
    if (inv->noCommit && inv->command != "vip-server") {
        *error = "--no-commit is an option of vip-server only";
        return false;
    }
    return true;
}

std::string ProgramHelp() {
    std::string out =
        "usage: qdvip [options] COMMAND [task options]\n"
        "       qdvip help [COMMAND]\n"
        "\n"
        "Command-line client of the high speed channel service, on the query\n"
        "client library (the QDQVR_* calls). Each command is one service call.\n"
        "\n"
        "commands:\n";
    for (const CommandInfo &c : kCommands) {
        std::string left = std::string("  ") + c.name;
        left.resize(14, ' ');
        out += left + c.summary + "\n";
    }
    out += "\noptions:\n";
    AppendOptions(out, Kind::Setting);
    out += "\ntask options (accelerate, vip-server, channel, cdn-peers, exists, collect):\n";
    AppendOptions(out, Kind::Task);
    out += "\n";
    out += kSettingsHelp;
    out +=
        "\n"
        "exit status:\n"
        "  0        success: the call succeeded and the server accepted the request\n"
        "  1-8      the library's result code (QDQVR_E_*), e.g. 3: no access token\n"
        "  9        the server refused the request: the reply is printed, and its\n"
        "           non-zero result explained on standard error\n"
        "  10       exists: the hub names no peer for the resource\n"
        "  64       usage: bad option or setting, missing server address, unreadable\n"
        "           config or token file\n"
        "  101-108  the library's transport code (connect, send, receive, closed)\n"
        "  125      a library result code outside 1 to 255\n"
        "A failure prints one line on standard error that explains the code.\n";
    return out;
}

std::string CommandHelp(const CommandInfo &command) {
    std::string out = std::string("usage: qdvip ") + command.name + " [options]";
    if (command.takesTask) out += " [task options]";
    out += "\n\n";
    out += command.description;
    if (command.takesTask) {
        out += "\ntask options:\n";
        AppendOptions(out, Kind::Task);
        if (std::strcmp(command.name, "vip-server") == 0) AppendOptions(out, Kind::NoCommit);
    }
    out += "\noptions:\n";
    AppendOptions(out, Kind::Setting);
    out += "\nSettings, their environment variables and the exit statuses: qdvip --help\n";
    return out;
}

}  // namespace qdcli
