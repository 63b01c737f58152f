// qdvip: the command-line client of the high speed channel service. Each
// subcommand is one call of the query client library, made through its
// exported QDQVR_* functions the way a host application makes it.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "CommandLine.h"
#include "Commands.h"
#include "Progress.h"
#include "Report.h"
#include "Settings.h"

namespace {

// The process holds the access token: no core file may carry it to disk,
// and no other process of the user may read its memory.
void DisableCoreDumps() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

// The environment's copy of the token, once the settings hold their own.
void WipeTokenVariable() {
    if (char *token = std::getenv("QDVIP_TOKEN")) ::explicit_bzero(token, std::strlen(token));
}

}  // namespace

int main(int argc, char **argv) {
    DisableCoreDumps();
    qdcli::InstallCancelHandlers();
    qdcli::Invocation inv;
    qdcli::UsageError usage;
    if (!qdcli::ParseCommandLine(argc, argv, &inv, &usage)) {
        // The command, when the words before the fault named one.
        const std::string command = qdcli::FindCommand(inv.command) ? inv.command : "";
        return qdcli::UsageFailure(qdcli::JsonRequested(argc, argv), command, "qdvip: ", usage,
                                   std::cout, std::cerr, "(see qdvip --help)");
    }
    const qdcli::CommandInfo *command = qdcli::FindCommand(inv.command);
    if (inv.help) return qdcli::PrintHelp(inv.json, command, std::cout);
    if (command == nullptr) {
        std::cerr << qdcli::ProgramHelp();
        if (inv.json) {
            qdcli::UsageFailure(true, "", "qdvip: ", {"no subcommand given", ""}, std::cout,
                                std::cerr);
        }
        return qdcli::kExitUsage;
    }
    qdcli::Settings settings;
    if (!command->Has(qdcli::kNoSettings)) {
        qdcli::SettingsInput input;
        input.options = inv.settingOptions;
        input.getenv = [](const char *name) -> const char * { return std::getenv(name); };
        std::string error, argument;
        const bool loaded = qdcli::LoadSettings(input, &settings, &error, &argument);
        WipeTokenVariable();
        if (!loaded) {
            return qdcli::UsageFailure(inv.json, inv.command, "qdvip " + inv.command + ": ",
                                       {error, argument}, std::cout, std::cerr);
        }
    }
    const int status = qdcli::RunCommand(inv, settings, std::cout, std::cerr);
    qdcli::WipeText(&settings.token.value);
    std::cout.flush();
    return status;
}
