// Where the command-line client finds its server addresses and identity:
// command-line options, then environment variables, then a config file of
// key = value lines. The access token is never taken from the command line
// (other users can read a process's arguments): it comes from a token file,
// the environment or the config file, and it is never shown in the clear.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qdcli {

struct Setting {
    bool set = false;
    std::string value;
    std::string source;  // where the value came from, e.g. "--vip", "QDVIP_VIP"
    // The command-line argument it came through, for a fault in it: its
    // option ("--vip"), "--config" for a config file that option named, or
    // "" (the environment, or a config file that QDVIP_CONFIG named).
    std::string argument;
};

struct Settings {
    Setting vip;
    Setting hub;
    Setting clientVersion;
    Setting peerId;
    Setting partnerId;
    Setting token;
    std::string configFile;             // empty: none was read
    std::vector<std::string> warnings;  // for standard error
};

struct SettingsInput {
    // Values of the setting options given on the command line, keyed by the
    // option's name without dashes: vip, hub, client-version, peer-id,
    // partner-id, token-file, config.
    std::map<std::string, std::string> options;
    // The environment; null for a variable that is not set.
    std::function<const char *(const char *)> getenv;
};

// Resolves every setting. False with a one-line reason when an option is
// given empty, a config or token file cannot be read (it must be a regular
// file) or is malformed, or a value taken from the environment or a file is
// not UTF-8 text (as the command line's values must be). *argument: the
// option at fault ("--config", "--token-file"), or empty when the fault lies
// in the environment or in a file the command line did not name.
bool LoadSettings(const SettingsInput &input, Settings *settings, std::string *error,
                  std::string *argument);

// Overwrites a text that may hold the token (in a way the compiler keeps)
// and empties it.
void WipeText(std::string *text);

// The token as it may be shown: never its characters, only its length.
std::string MaskedToken(const std::string &token);

struct ServerAddress {
    std::string host;
    uint16_t port = 0;
};

// "HOST:PORT": a host name or dotted IPv4 address of at most 127 bytes
// (the library's field) and a port from 1 to 65535.
bool ParseServerAddress(const std::string &text, ServerAddress *address, std::string *error);

// A peer id is 16 bytes: 32 hex digits give them directly; a text of 1 to
// 16 characters is taken as it is, padded with zero bytes. Its first byte
// may not be zero (the library takes that for "not given").
bool ParsePeerId(const std::string &text, unsigned char peerId[16], std::string *error);

// Exactly 2 * length hex digits, either case, into length bytes.
bool DecodeHex(const std::string &text, unsigned char *bytes, size_t length);

// The environment variables and config file keys, for the help text.
extern const char kSettingsHelp[];

}  // namespace qdcli
