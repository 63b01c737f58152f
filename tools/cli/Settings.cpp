// Settings of the command-line client: the precedence of options,
// environment and config file, the config file's key = value syntax, the
// token's own sources, and the checks on addresses and the peer id.
#include "Settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qdcli {

const char kSettingsHelp[] =
    "settings (the first that is given wins):\n"
    "  setting         option              environment           config file key\n"
    "  VIP server      --vip HOST:PORT     QDVIP_VIP             vip\n"
    "  CDN hub         --hub HOST:PORT     QDVIP_HUB             hub\n"
    "  client version  --client-version V  QDVIP_CLIENT_VERSION  client-version\n"
    "  peer id         --peer-id ID        QDVIP_PEER_ID         peer-id\n"
    "  partner id      --partner-id ID     QDVIP_PARTNER_ID      partner-id\n"
    "  access token    --token-file FILE   QDVIP_TOKEN_FILE,     token-file, token\n"
    "                                      QDVIP_TOKEN\n"
    "  config file     --config FILE       QDVIP_CONFIG\n"
    "\n"
    "  The access token is never taken from the command line. Its sources, in\n"
    "  order: --token-file, QDVIP_TOKEN_FILE, QDVIP_TOKEN, then token-file and\n"
    "  token in the config file. A token file holds the token on one line.\n"
    "  The config file has one \"key = value\" per line; lines starting with #\n"
    "  are comments; a relative token-file there is relative to the config\n"
    "  file. The peer id is 32 hex digits (16 bytes) or a text of 1 to 16\n"
    "  characters.\n";

namespace {

// Keys of the config file, each also an option name and (upper case, with
// '_' and the QDVIP_ prefix) an environment variable.
const char *const kConfigKeys[] = {"vip",        "hub",   "client-version", "peer-id",
                                   "partner-id", "token", "token-file"};

constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr size_t kMaxTokenBytes = 1023;  // the library's token buffer, terminated

std::string Trim(const std::string &s) {
    const char *ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string EnvName(const std::string &key) {
    std::string name = "QDVIP_";
    for (char c : key) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    return name;
}

bool ReadSmallFile(const std::string &path, const char *what, std::string *text,
                   std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream buf;
    char chunk[4096];
    size_t total = 0;
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        total += static_cast<size_t>(in.gcount());
        if (total > kMaxFileBytes) {
            *error = std::string(what) + " " + path + " is larger than 64 KiB";
            return false;
        }
        buf.write(chunk, in.gcount());
    }
    *text = buf.str();
    return true;
}

// A file that holds the token should not be readable by other users.
void WarnIfShared(const std::string &path, Settings *settings) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        settings->warnings.push_back(
            path + " holds the access token and other users can read it (chmod 600 " + path + ")");
    }
}

bool ReadTokenFile(const std::string &path, Setting *token, Settings *settings,
                   std::string *error) {
    std::string text;
    if (!ReadSmallFile(path, "token file", &text, error)) return false;
    // One line; the line break after it, if any, is not part of the token.
    const size_t newline = text.find('\n');
    std::string line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (newline != std::string::npos && !Trim(text.substr(newline + 1)).empty()) {
        *error = "token file " + path + " holds more than one line";
        return false;
    }
    if (line.empty()) {
        *error = "token file " + path + " is empty";
        return false;
    }
    token->set = true;
    token->value = line;
    token->source = "token file " + path;
    WarnIfShared(path, settings);
    return true;
}

struct ConfigEntry {
    std::string value;
    int line = 0;
};

bool ParseConfig(const std::string &path, std::map<std::string, ConfigEntry> *entries,
                 std::string *error) {
    std::string text;
    if (!ReadSmallFile(path, "config file", &text, error)) return false;
    std::istringstream lines(text);
    std::string raw;
    int number = 0;
    while (std::getline(lines, raw)) {
        ++number;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = "config file " + path + " line " + std::to_string(number);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // The line is not echoed: it may hold the token.
            *error = where + ": expected key = value";
            return false;
        }
        std::string key = Trim(line.substr(0, eq));
        for (char &c : key) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
        bool known = false;
        for (const char *k : kConfigKeys) known = known || key == k;
        if (!known) {
            *error = where + ": unknown key \"" + key + "\"";
            return false;
        }
        if (entries->count(key)) {
            *error = where + ": \"" + key + "\" given twice";
            return false;
        }
        (*entries)[key] = ConfigEntry{Trim(line.substr(eq + 1)), number};
    }
    return true;
}

std::string RelativeTo(const std::string &file, const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? path : file.substr(0, slash + 1) + path;
}

}  // namespace

bool LoadSettings(const SettingsInput &input, Settings *settings, std::string *error) {
    *settings = Settings();
    auto env = [&](const std::string &name) -> std::string {
        const char *v = input.getenv ? input.getenv(name.c_str()) : nullptr;
        return v == nullptr ? std::string() : std::string(v);
    };
    auto option = [&](const std::string &key) -> std::string {
        auto it = input.options.find(key);
        return it == input.options.end() ? std::string() : it->second;
    };

    std::map<std::string, ConfigEntry> config;
    std::string configPath = option("config");
    if (configPath.empty()) configPath = env("QDVIP_CONFIG");
    if (!configPath.empty()) {
        if (!ParseConfig(configPath, &config, error)) return false;
        settings->configFile = configPath;
    }
    auto fromConfig = [&](const std::string &key, Setting *s) {
        auto it = config.find(key);
        if (it == config.end() || it->second.value.empty()) return false;
        s->set = true;
        s->value = it->second.value;
        s->source = "config file " + configPath + " line " + std::to_string(it->second.line);
        return true;
    };

    struct Plain {
        const char *key;
        Setting *setting;
    } plain[] = {{"vip", &settings->vip},
                 {"hub", &settings->hub},
                 {"client-version", &settings->clientVersion},
                 {"peer-id", &settings->peerId},
                 {"partner-id", &settings->partnerId}};
    for (const Plain &p : plain) {
        const std::string fromOption = option(p.key);
        const std::string fromEnv = env(EnvName(p.key));
        if (!fromOption.empty()) {
            *p.setting = Setting{true, fromOption, std::string("--") + p.key};
        } else if (!fromEnv.empty()) {
            *p.setting = Setting{true, fromEnv, EnvName(p.key)};
        } else {
            fromConfig(p.key, p.setting);
        }
    }

    Setting &token = settings->token;
    if (!option("token-file").empty()) {
        if (!ReadTokenFile(option("token-file"), &token, settings, error)) return false;
    } else if (!env("QDVIP_TOKEN_FILE").empty()) {
        if (!ReadTokenFile(env("QDVIP_TOKEN_FILE"), &token, settings, error)) return false;
    } else if (!env("QDVIP_TOKEN").empty()) {
        token = Setting{true, env("QDVIP_TOKEN"), "QDVIP_TOKEN"};
    } else if (config.count("token-file") && !config["token-file"].value.empty()) {
        const std::string path = RelativeTo(configPath, config["token-file"].value);
        if (!ReadTokenFile(path, &token, settings, error)) return false;
    } else if (fromConfig("token", &token)) {
        WarnIfShared(configPath, settings);
    }
    if (token.set) {
        if (token.value.size() > kMaxTokenBytes) {
            *error = "the access token (" + token.source + ") is longer than 1023 bytes";
            return false;
        }
        for (unsigned char c : token.value) {
            if (c < 0x20 || c == 0x7F) {
                *error = "the access token (" + token.source + ") holds a control character";
                return false;
            }
        }
    }
    return true;
}

std::string MaskedToken(const std::string &token) {
    return "******** (" + std::to_string(token.size()) + " characters, hidden)";
}

bool ParseServerAddress(const std::string &text, ServerAddress *address, std::string *error) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        *error = "\"" + text + "\" is not HOST:PORT";
        return false;
    }
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() > 127) {
        *error = "the host name is longer than 127 bytes";
        return false;
    }
    if (host.find(':') != std::string::npos) {
        *error = "\"" + text + "\": the library speaks IPv4 only (HOST:PORT)";
        return false;
    }
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || value > 65535) {
            value = 0;
            break;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) {
        *error = "\"" + port + "\" is not a port from 1 to 65535";
        return false;
    }
    address->host = host;
    address->port = static_cast<uint16_t>(value);
    return true;
}

bool DecodeHex(const std::string &text, unsigned char *bytes, size_t length) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() != 2 * length) return false;
    for (size_t i = 0; i < length; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

bool ParsePeerId(const std::string &text, unsigned char peerId[16], std::string *error) {
    std::memset(peerId, 0, 16);
    if (text.size() == 32) {
        if (!DecodeHex(text, peerId, 16)) {
            *error = "a peer id of 32 characters must be 32 hex digits";
            return false;
        }
    } else if (!text.empty() && text.size() <= 16) {
        std::memcpy(peerId, text.data(), text.size());
    } else {
        *error = "the peer id is 32 hex digits or a text of 1 to 16 characters";
        return false;
    }
    if (peerId[0] == 0) {
        *error = "the peer id may not start with a zero byte";
        return false;
    }
    return true;
}

}  // namespace qdcli
