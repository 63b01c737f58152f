// Parsing of qdvip's command line against one table of options, and the
// help texts built from the same tables (these options and the subcommands
// of Commands.cpp), so that the help cannot drift from what is accepted.
#include "CommandLine.h"

#include "Report.h"
#include "Settings.h"

namespace qdcli {

namespace {

// Decides where ParseCommandLine stores an option: a Setting goes into the settingOptions map
// under its long name, a Task or Value into the optional text field its member pointer names, and
// a Flag sets a bool to true.
enum class Kind { Setting, Task, Value, Flag };

// One row of the option table, built through the helpers below so that the member pointer matches
// the kind. A Setting has no pointer; the other kinds have exactly one, and the parser
// dereferences it without a null check.
struct OptionInfo {
    const char *name;
    Kind kind;
    const char *arg;  // null: a flag
    const char *help;
    unsigned needs;  // the CommandFlag of the commands that take it; 0: every command
    char shortName;  // '\0': none
    std::optional<std::string> TaskInput::*task;    // Kind::Task: its field
    std::optional<std::string> Invocation::*value;  // Kind::Value: its field
    bool Invocation::*flag;                         // Kind::Flag: its field
    // The value is a file name: any bytes, as the system takes them. Every
    // other value is text and must be UTF-8 (it goes into a request).
    bool fileName;
};

// Leaves all three member pointers null, since the parser files the value under the option's name.
// Whether the value makes sense is not checked during parsing.
constexpr OptionInfo Setting(const char *name, const char *arg, const char *help,
                             bool fileName = false) {
    return {name, Kind::Setting, arg, help, 0, '\0', nullptr, nullptr, nullptr, fileName};
}
constexpr OptionInfo Task(const char *name, const char *arg, const char *help,
                          std::optional<std::string> TaskInput::*field) {
    return {name, Kind::Task, arg, help, kTakesTask, '\0', field, nullptr, nullptr, false};
}
constexpr OptionInfo Value(const char *name, const char *arg, const char *help,
                           std::optional<std::string> Invocation::*field) {
    return {name, Kind::Value, arg, help, 0, '\0', nullptr, field, nullptr, false};
}
// The null arg is what makes the parser refuse a value and the help print none; the parser tests
// arg for this, not the kind.
constexpr OptionInfo Flag(const char *name, const char *help, bool Invocation::*field,
                          unsigned needs = 0, char shortName = '\0') {
    return {name, Kind::Flag, nullptr, help, needs, shortName, nullptr, nullptr, field, false};
}

// The row order is the order of the help. A row with a new needs flag gets its own group in
// ProgramHelp, but CommandHelp names the groups it prints, so it has to be extended as well.
const OptionInfo kOptions[] = {
    Setting("vip", "HOST:PORT", "the VIP server"),
    Setting("hub", "HOST:PORT", "the CDN hub"),
    Setting("client-version", "V", "the client's version text, e.g. 7.9.1.4"),
    Setting("peer-id", "ID", "16-byte peer id: 32 hex digits or 1 to 16 characters"),
    Setting("partner-id", "ID", "the partner id"),
    Setting("token-file", "FILE", "read the access token from FILE (one line)", true),
    Setting("config", "FILE", "read settings from FILE (key = value lines)", true),
    Flag("json", "print the result as JSON (for scripts)", &Invocation::json),
    Flag("no-progress", "no waiting indicator on standard error", &Invocation::noProgress),
    Value("timeout", "SECONDS", "the longest the command may wait for servers (default 60)",
          &Invocation::timeout),
    Value("connect-timeout", "SECONDS", "the longest one connect may take (default 10)",
          &Invocation::connectTimeout),
    Flag("verbose", "print each exchange with the servers on standard error", &Invocation::verbose,
         0, 'v'),
    Flag("help", "help for the program or the subcommand", &Invocation::help, 0, 'h'),
    Task("url", "URL", "URL of the resource", &TaskInput::url),
    Task("file-name", "NAME", "file name of the resource (at most 127 bytes)",
         &TaskInput::fileName),
    Task("cid", "HEX", "cid of the resource: 40 hex digits", &TaskInput::cid),
    Task("gcid", "HEX", "gcid of the resource: 40 hex digits", &TaskInput::gcid),
    Task("size", "BYTES", "file size in bytes", &TaskInput::size),
    Task("refer-url", "URL", "URL of the referring page (collect reports)", &TaskInput::referUrl),
    Task("cookies", "TEXT", "cookies for the resource's site (collect reports)",
         &TaskInput::cookies),
    Flag("no-commit", "vip-server: ask without committing first", &Invocation::noCommit,
         kNoCommitOption),
};

// Takes the long name without dashes and matches it whole, so an abbreviation such as "verb" finds
// nothing.
const OptionInfo *FindOption(const std::string &name) {
    for (const OptionInfo &o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// The options that need exactly the given flag (0: those of every command).
void AppendOptions(std::string &out, unsigned needs) {
    for (const OptionInfo &o : kOptions) {
        // Compares for equality rather than testing bits: a call with 0 must list only the options
        // of every command, not the whole table.
        if (o.needs != needs) continue;
        std::string left = "  ";
        if (o.shortName != '\0') left += std::string("-") + o.shortName + ", ";
        left += std::string("--") + o.name;
        if (o.arg) left += std::string(" ") + o.arg;
        // Help texts start at column 24. "  --vip HOST:PORT" has 17 characters and is padded; "
        // --connect-timeout SECONDS" has 27, so it gets two spaces instead of being cut by resize.
        if (left.size() < 24) {
            left.resize(24, ' ');
        } else {
            left += "  ";
        }
        out += left + o.help + "\n";
    }
}

// "accelerate, vip-server": the commands with the flag.
std::string CommandsWith(unsigned flag) {
    std::string names;
    for (const CommandInfo &c : AllCommands()) {
        if (!c.Has(flag)) continue;
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    return names;
}

}  // namespace

// The result points into the static command table, so it stays valid for the whole run. An empty
// name matches no entry, which lets callers treat "none given" as null.
const CommandInfo *FindCommand(const std::string &name) {
    for (const CommandInfo &c : AllCommands())
        if (name == c.name) return &c;
    return nullptr;
}

namespace {

// The name of the option an argument is ("--json", "-v"), or "" when it
// is none: a separate value that is one was meant as the option.
std::string OptionNamed(const std::string &arg) {
    if (arg == "--") return "--";
    // Any word that starts with "--" counts, known or not, and is cut at '=' so that a message
    // quotes "--gcid" and not its value. Without '=' find gives npos and the whole word is
    // returned.
    if (arg.compare(0, 2, "--") == 0) return arg.substr(0, arg.find('='));
    // A two-character word counts only when its letter is a short name in the table: "-v" is an
    // option, while "-5" may still be a separate value.
    if (arg.size() == 2 && arg[0] == '-') {
        for (const OptionInfo &o : kOptions)
            if (o.shortName == arg[1]) return arg;
    }
    return "";
}

}  // namespace

// Scans the raw words because it serves command lines that failed to parse. An exact "--json"
// before "--" cannot be a value there, as the parser refuses it as a separate value too.
bool JsonRequested(int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") return false;
        if (arg == "--json") return true;
    }
    return false;
}

// Works in two passes: the loop stores every option whatever the command, and the checks after it
// match options to the command, which may come last. On failure inv may be partly filled; on
// success error is untouched and the command may still be empty.
bool ParseCommandLine(int argc, const char *const *argv, Invocation *inv, UsageError *error) {
    *inv = Invocation();
    auto fail = [error](std::string text, std::string argument) {
        error->text = std::move(text);
        error->argument = std::move(argument);
        return false;
    };
    bool optionsEnded = false;
    unsigned needed = 0;     // the flags of the options given
    std::string taskOption;  // the first task option given
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the first "--" is consumed. Every later word is positional, even one that starts
        // with '-'.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is shorter than two characters and so is positional, not an option.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            const std::string bad = NotUtf8Where(arg);
            if (!bad.empty())
                return fail("argument \"" + arg + "\" is not UTF-8 text (" + bad + ")", arg);
            if (inv->command.empty()) {
                inv->command = arg;
            } else if (inv->command == "help" && inv->helpTopic.empty()) {
                inv->helpTopic = arg;
            } else {
                return fail("unexpected argument \"" + arg + "\"", arg);
            }
            continue;
        }
        std::string name;
        // A short option is turned into its long name, so later messages and the lookup know one
        // spelling. Short options cannot be joined: "-vh" matches neither branch, leaves name
        // empty and is reported as unknown.
        if (arg.size() == 2 && arg[1] != '-') {
            for (const OptionInfo &o : kOptions)
                if (o.shortName == arg[1]) name = o.name;
        } else if (arg.compare(0, 2, "--") == 0) {
            name = arg.substr(2);
        }
        if (name.empty()) return fail("unknown option " + arg, arg);
        std::optional<std::string> value;
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const std::string option = "--" + name;
        if (!NotUtf8Where(name).empty())
            return fail("option " + option + " is not UTF-8 text (" + NotUtf8Where(name) + ")",
                        option);
        // Comes before the table lookup, which has no such row and would only say "unknown
        // option". The message holds the option's name but never the value typed after it.
        if (name == "token") {
            return fail(
                "the access token is not taken from the command line (other users can read "
                "it there): use --token-file FILE, QDVIP_TOKEN or the config file",
                option);
        }
        const OptionInfo *o = FindOption(name);
        if (o == nullptr) return fail("unknown option " + option, option);
        if (o->arg == nullptr) {
            if (value) return fail(option + " takes no value", option);
        } else if (!value) {
            if (i + 1 >= argc) return fail(option + " needs a value (" + o->arg + ")", option);
            // Looks at the next word without consuming it, so a forgotten value is reported here
            // instead of swallowing the following option.
            const std::string next = OptionNamed(argv[i + 1]);
            if (!next.empty()) {
                return fail(option + " needs a value (" + o->arg + "), not the option " + next +
                                " (a value that starts with '-' goes as " + option + "=VALUE)",
                            option);
            }
            // Advancing i consumes the value; otherwise the next round would read it as a
            // subcommand or an option.
            value = argv[++i];
        }
        if (value && !o->fileName && !NotUtf8Where(*value).empty())
            return fail(
                "the value of " + option + " is not UTF-8 text (" + NotUtf8Where(*value) + ")",
                option);
        // Only collected here, because in "qdvip --gcid X accelerate" the command is not known
        // yet.
        needed |= o->needs;
        if (o->kind == Kind::Task && taskOption.empty()) taskOption = option;
        switch (o->kind) {
            case Kind::Setting:
                // A repeated option overwrites the earlier value, here and in the cases below.
                // Dereferencing value is valid in these three cases: their rows have an arg, and a
                // missing value has already returned.
                inv->settingOptions[name] = *value;
                break;
            case Kind::Task:
                inv->task.*o->task = *value;
                break;
            case Kind::Value:
                inv->*o->value = *value;
                break;
            case Kind::Flag:
                inv->*o->flag = true;
                break;
        }
    }
    // Turns "help flux" into the same state as "flux --help", and a bare "help" into a request for
    // the program's help. This has to precede the subcommand check, since "help" is not in the
    // command table.
    if (inv->command == "help") {
        inv->help = true;
        inv->command = inv->helpTopic;
    }
    if (!inv->command.empty() && FindCommand(inv->command) == nullptr)
        return fail("unknown subcommand \"" + inv->command + "\"", inv->command);
    // Help is given even when options do not fit the command, as in "flux --gcid X --help", but an
    // unknown subcommand has already failed above.
    if (inv->help) return true;
    // Null here means that no subcommand was given. Task options then pass, while an option of
    // particular commands, such as --no-commit, is refused below.
    const CommandInfo *command = FindCommand(inv->command);
    if (command != nullptr && (needed & kTakesTask) != 0 && !command->Has(kTakesTask))
        return fail(inv->command + " takes no task options", taskOption);
    for (const OptionInfo &o : kOptions) {
        // Skips options for every command, task options (checked above) and flags that no given
        // option needs.
        if (o.needs == 0 || o.needs == kTakesTask || (needed & o.needs) == 0) continue;
        if (command == nullptr || !command->Has(o.needs)) {
            return fail(
                std::string("--") + o.name + " is an option of " + CommandsWith(o.needs) + " only",
                std::string("--") + o.name);
        }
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
    for (const CommandInfo &c : AllCommands()) {
        std::string left = std::string("  ") + c.name;
        // The summaries start at column 14. The resize would also cut a longer entry, so a command
        // name needs at most 11 characters to keep a space after it.
        left.resize(14, ' ');
        out += left + c.summary + "\n";
    }
    out += "\noptions:\n";
    AppendOptions(out, 0);
    out += "\ntask options (" + CommandsWith(kTakesTask) + "):\n";
    AppendOptions(out, kTakesTask);
    // The options of a few commands, each group once, in the table's order.
    unsigned listed = kTakesTask;
    for (const OptionInfo &o : kOptions) {
        // Skips groups already printed: listed starts with the task options and gains each group's
        // bits, so two options that share a flag appear under one heading.
        if (o.needs == 0 || (listed & o.needs) == o.needs) continue;
        listed |= o.needs;
        out += "\noptions of " + CommandsWith(o.needs) + " only:\n";
        AppendOptions(out, o.needs);
    }
    out += "\n";
    out += kSettingsHelp;
    // Plain text, not derived from ExitStatusForCode or the exit constants, so a changed status
    // has to be changed here too.
    out +=
        "\n"
        "exit status:\n"
        "  0        success: the call succeeded and the server accepted the request\n"
        "  1-8      the library's result code (QDQVR_E_*), e.g. 3: no access token\n"
        "  9        the server refused the request: the reply is printed, and its\n"
        "           non-zero result explained on standard error\n"
        "  10       exists: the hub names no peer for the resource\n"
        "  64       usage: bad option or setting, missing server address, unreadable\n"
        "           config or token file; the library's 110 (a task text too long)\n"
        "  101-108  the library's transport code (connect, send, receive, closed);\n"
        "           107 also for vip-server's query when the commit used up --timeout\n"
        "  130, 143 cancelled by SIGINT (Ctrl-C) or SIGTERM\n"
        "  125      a library result code outside 1 to 255\n"
        "A failure prints one line on standard error that explains the code.\n";
    return out;
}

std::string CommandHelp(const CommandInfo &command) {
    std::string out = std::string("usage: qdvip ") + command.name + " [options]";
    if (command.Has(kTakesTask)) out += " [task options]";
    out += "\n\n";
    // Each description in the command table ends with a newline, so the "\n" that opens the next
    // heading leaves one blank line.
    out += command.description;
    if (command.Has(kTakesTask)) {
        out += "\ntask options:\n";
        AppendOptions(out, kTakesTask);
        // Listed inside the task block, so a command with --no-commit shows it only if it also
        // takes a task, as vip-server does.
        if (command.Has(kNoCommitOption)) AppendOptions(out, kNoCommitOption);
    }
    out += "\noptions:\n";
    AppendOptions(out, 0);
    out += "\nSettings, their environment variables and the exit statuses: qdvip --help\n";
    return out;
}

}  // namespace qdcli
