// qdvip: the command-line client of the high speed channel service. Each
// subcommand is one call of the query client library, made through its
// exported QDQVR_* functions the way a host application makes it.
#include <cstdlib>
#include <iostream>

#include "CommandLine.h"
#include "Commands.h"
#include "Settings.h"

int main(int argc, char **argv) {
    qdcli::Invocation inv;
    std::string error;
    if (!qdcli::ParseCommandLine(argc, argv, &inv, &error)) {
        std::cerr << "qdvip: " << error << "\n(see qdvip --help)\n";
        return qdcli::kExitUsage;
    }
    if (inv.help) {
        const qdcli::CommandInfo *command = qdcli::FindCommand(inv.command);
        std::cout << (command ? qdcli::CommandHelp(*command) : qdcli::ProgramHelp());
        return qdcli::kExitOk;
    }
    if (inv.command.empty()) {
        std::cerr << qdcli::ProgramHelp();
        return qdcli::kExitUsage;
    }
    qdcli::SettingsInput input;
    input.options = inv.settingOptions;
    input.getenv = [](const char *name) -> const char * { return std::getenv(name); };
    qdcli::Settings settings;
    if (!qdcli::LoadSettings(input, &settings, &error)) {
        std::cerr << "qdvip " << inv.command << ": " << error << "\n";
        return qdcli::kExitUsage;
    }
    const int status = qdcli::RunCommand(inv, settings, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
