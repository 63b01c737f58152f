// The reference server, started once per benchmark process on loopback
// ports and run on its own threads until the process ends, with its log
// silenced. The whole-call and cost benchmarks talk to it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "RefServer.h"

namespace bench {

inline refserver::RefServer &Server() {
    static std::unique_ptr<refserver::RefServer> server;
    if (!server) {
        refserver::RefServerConfig config;
        config.log = nullptr;
        server = std::make_unique<refserver::RefServer>(config);
        std::string error;
        if (!server->Start(&error)) {
            std::fprintf(stderr, "reference server: %s\n", error.c_str());
            std::exit(1);
        }
    }
    return *server;
}

}  // namespace bench
