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
    std::string error;
    if (!qdcli::ParseCommandLine(argc, argv, &inv, &error)) {
        std::cerr << "qdvip: " << qdcli::Printable(error) << "\n(see qdvip --help)\n";
        return qdcli::kExitUsage;
    }
    const qdcli::CommandInfo *command = qdcli::FindCommand(inv.command);
    if (inv.help) {
        std::cout << (command ? qdcli::CommandHelp(*command) : qdcli::ProgramHelp());
        return qdcli::kExitOk;
    }
    if (command == nullptr) {
        std::cerr << qdcli::ProgramHelp();
        return qdcli::kExitUsage;
    }
    qdcli::Settings settings;
    if (!command->Has(qdcli::kNoSettings)) {
        qdcli::SettingsInput input;
        input.options = inv.settingOptions;
        input.getenv = [](const char *name) -> const char * { return std::getenv(name); };
        const bool loaded = qdcli::LoadSettings(input, &settings, &error);
        WipeTokenVariable();
        if (!loaded) {
            qdcli::WriteLine(std::cerr, "qdvip " + inv.command + ": " + error);
            return qdcli::kExitUsage;
        }
    }
    const int status = qdcli::RunCommand(inv, settings, std::cout, std::cerr);
    qdcli::WipeText(&settings.token.value);
    std::cout.flush();
    return status;
}
