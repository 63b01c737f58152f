// Settings of the command-line client: the precedence of options,
// environment and config file, the config file's key = value syntax, the
// token's own sources, and the checks on addresses and the peer id.
#include "Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "Report.h"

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
    "  token in the config file. A token file holds the token alone on its first\n"
    "  line (LF or CR LF after it); a byte order mark, a lone CR, a space, a tab,\n"
    "  other white space or an invisible format character (U+200B and the like)\n"
    "  in it is refused, wherever the token comes from.\n"
    "  Values from the environment, the config file and a token file must be\n"
    "  UTF-8 text, as the options' values must.\n"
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

// The bounds of text[begin, end) without surrounding white space.
void TrimBounds(const std::string &text, size_t *begin, size_t *end) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (*begin < *end && space(text[*begin])) ++*begin;
    while (*end > *begin && space(text[*end - 1])) --*end;
}

std::string EnvName(const std::string &key) {
    std::string name = "QDVIP_";
    for (char c : key) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    return name;
}

// Reads a small regular file whole. Opened without blocking and checked
// before any read, so that a folder, a FIFO without a writer or a device is
// refused instead of read as empty or waited on. The caller wipes *text
// when it may hold the token.
bool ReadSmallFile(const std::string &path, const char *what, std::string *text,
                   std::string *error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        *error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = std::string(what) + " " + path + " is not a regular file";
        ok = false;
    } else if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        *error = std::string(what) + " " + path + " is larger than 64 KiB";
        ok = false;
    }
    // One buffer, sized once: no copy of the contents is left behind by growth.
    text->assign(kMaxFileBytes + 1, '\0');
    size_t total = 0;
    while (ok && total <= kMaxFileBytes) {
        const ssize_t n = ::read(fd, &(*text)[total], kMaxFileBytes + 1 - total);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
            ok = false;
        } else {
            total += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (ok && total > kMaxFileBytes) {
        *error = std::string(what) + " " + path + " is larger than 64 KiB";
        ok = false;
    }
    text->resize(ok ? total : 0);
    return ok;
}

// A file that holds the token should not be readable by other users.
void WarnIfShared(const std::string &path, Settings *settings) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        settings->warnings.push_back(
            path + " holds the access token and other users can read it (chmod 600 " + path + ")");
    }
}

// The white space character at text[i]: a space or tab, a line break, or
// one of Unicode's other white space characters (in UTF-8); its length and
// code point, or 0.
size_t WhiteSpaceAt(std::string_view text, size_t i, uint32_t *cp) {
    const auto at = [&](size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    const unsigned b0 = at(0), b1 = at(1), b2 = at(2);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) {
        *cp = b0;
        return 1;
    }
    if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) {
        *cp = b1;  // U+0085, U+00A0
        return 2;
    }
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    *cp = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
    const bool space = *cp == 0x1680 || (*cp >= 0x2000 && *cp <= 0x200A) || *cp == 0x2028 ||
                       *cp == 0x2029 || *cp == 0x202F || *cp == 0x205F || *cp == 0x3000;
    return space ? 3 : 0;
}

// Unicode's format characters (general category Cf, as of Unicode 15):
// they show nothing, so a token that holds one reads as another.
bool IsFormatCharacter(uint32_t cp) {
    static const struct {
        uint32_t first, last;
    } kRanges[] = {{0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
                   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
                   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
                   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
                   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
                   {0xE0020, 0xE007F}};
    for (const auto &r : kRanges)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

// What is wrong with a token, or "": the same rule for every source. What
// would only ever show as "unknown access token" is refused here, by its
// kind; the message never shows the token.
std::string TokenProblem(std::string_view token) {
    if (token.empty()) return "is empty";
    if (token.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return "starts with a UTF-8 byte order mark: save it without one";
    if (token.find('\r') != std::string_view::npos)
        return "holds a carriage return that does not end the line (a line ends in LF or CR LF)";
    uint32_t cp = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        const size_t n = WhiteSpaceAt(token, i, &cp);
        if (n == 0) continue;
        const uint32_t first = cp;
        size_t rest = i + n;
        for (size_t m; rest < token.size() && (m = WhiteSpaceAt(token, rest, &cp)) != 0;) rest += m;
        const char *where = i == 0 ? "before" : rest == token.size() ? "after" : "inside";
        char what[48];
        if (first == ' ' || first == '\t') {
            std::snprintf(what, sizeof what, "a space or tab");
        } else {
            std::snprintf(what, sizeof what, "a white space character (U+%04X)",
                          static_cast<unsigned>(first));
        }
        return std::string("holds ") + what + " " + where + " the token";
    }
    for (size_t i = 0; i < token.size();) {
        const size_t n = DecodeUtf8(token, i, &cp);
        if (n == 0) {
            ++i;
            continue;
        }
        if (IsFormatCharacter(cp)) {
            char what[96];
            std::snprintf(what, sizeof what,
                          "holds an invisible format character (U+%04X) %s the token",
                          static_cast<unsigned>(cp),
                          i == 0                  ? "before"
                          : i + n == token.size() ? "after"
                                                  : "inside");
            return what;
        }
        i += n;
    }
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7F) return "holds a control character";
    return "";
}

bool ReadTokenFile(const std::string &path, Setting *token, Settings *settings,
                   std::string *error) {
    std::string text;
    bool ok = ReadSmallFile(path, "token file", &text, error);
    // One line; the line break after it (LF or CR LF), if any, is not part
    // of the token.
    const size_t newline = ok ? text.find('\n') : std::string::npos;
    size_t end = newline == std::string::npos ? text.size() : newline;
    if (newline != std::string::npos && end > 0 && text[end - 1] == '\r') --end;
    size_t restBegin = newline == std::string::npos ? text.size() : newline + 1;
    size_t restEnd = text.size();
    TrimBounds(text, &restBegin, &restEnd);
    std::string problem;
    if (ok && end == 0 && restBegin != restEnd) {
        problem = "has an empty first line: the token goes on the first line";
    } else if (ok && restBegin != restEnd) {
        problem = "holds more than one line";
    } else if (ok) {
        // Checked in place: no copy of the token is made for it.
        problem = TokenProblem(std::string_view(text).substr(0, end));
        if (problem.find(" the token") != std::string::npos &&
            problem.find("format character") == std::string::npos)
            problem += ": the file holds the token alone";
    }
    if (ok && !problem.empty()) {
        *error = "token file " + path + " " + problem;
        ok = false;
    }
    if (ok) {
        token->set = true;
        token->value.assign(text, 0, end);
        token->source = "token file " + path;
        WarnIfShared(path, settings);
    }
    WipeText(&text);
    return ok;
}

struct ConfigEntry {
    std::string value;
    int line = 0;
};

// The config file's entries, wiped when they go: one may be the token.
struct ConfigEntries {
    std::map<std::string, ConfigEntry> map;
    ConfigEntries() = default;
    ConfigEntries(const ConfigEntries &) = delete;
    ConfigEntries &operator=(const ConfigEntries &) = delete;
    ~ConfigEntries() {
        for (auto &entry : map) WipeText(&entry.second.value);
    }
};

// Parses the config file into entries. The lines are read in place, so that
// the only copies of a token in the file are the file's buffer (wiped here)
// and its entry (wiped by the caller).
bool ParseConfig(const std::string &path, std::map<std::string, ConfigEntry> *entries,
                 std::string *error) {
    std::string text;
    bool ok = ReadSmallFile(path, "config file", &text, error);
    int number = 0;
    for (size_t next = 0; ok && next < text.size();) {
        const size_t newline = text.find('\n', next);
        size_t begin = next, end = newline == std::string::npos ? text.size() : newline;
        next = end + 1;
        ++number;
        TrimBounds(text, &begin, &end);
        if (begin == end || text[begin] == '#') continue;
        const std::string where = "config file " + path + " line " + std::to_string(number);
        const size_t eq = text.find('=', begin);
        if (eq == std::string::npos || eq >= end) {
            // The line is not echoed: it may hold the token.
            *error = where + ": expected key = value";
            ok = false;
            break;
        }
        size_t keyBegin = begin, keyEnd = eq, valueBegin = eq + 1, valueEnd = end;
        TrimBounds(text, &keyBegin, &keyEnd);
        TrimBounds(text, &valueBegin, &valueEnd);
        std::string key = text.substr(keyBegin, keyEnd - keyBegin);
        for (char &c : key) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
        bool known = false;
        for (const char *k : kConfigKeys) known = known || key == k;
        if (!known) {
            *error = where + ": unknown key \"" + key + "\"";
            ok = false;
        } else if (entries->count(key)) {
            *error = where + ": \"" + key + "\" given twice";
            ok = false;
        } else {
            ConfigEntry &entry = (*entries)[key];
            entry.value.assign(text, valueBegin, valueEnd - valueBegin);
            entry.line = number;
        }
    }
    WipeText(&text);
    return ok;
}

std::string RelativeTo(const std::string &file, const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? path : file.substr(0, slash + 1) + path;
}

}  // namespace

bool LoadSettings(const SettingsInput &input, Settings *settings, std::string *error,
                  std::string *argument) {
    *settings = Settings();
    argument->clear();
    auto rawEnv = [&](const char *name) -> const char * {
        return input.getenv ? input.getenv(name) : nullptr;
    };
    auto env = [&](const std::string &name) -> std::string {
        const char *v = rawEnv(name.c_str());
        return v == nullptr ? std::string() : std::string(v);
    };
    auto option = [&](const std::string &key) -> std::string {
        auto it = input.options.find(key);
        return it == input.options.end() ? std::string() : it->second;
    };
    // An option given empty is a mistake (an unset variable in a script),
    // not a request for the next source.
    for (const auto &o : input.options) {
        if (o.second.empty()) {
            *error = "--" + o.first + " is empty: give a value or leave the option out";
            *argument = "--" + o.first;
            return false;
        }
    }

    ConfigEntries entries;
    std::map<std::string, ConfigEntry> &config = entries.map;
    std::string configPath = option("config");
    const bool configOption = !configPath.empty();
    if (configPath.empty()) configPath = env("QDVIP_CONFIG");
    if (!configPath.empty()) {
        if (!ParseConfig(configPath, &config, error)) {
            if (configOption) *argument = "--config";
            return false;
        }
        settings->configFile = configPath;
    }
    // A fault in the config file's contents is the --config option's, when
    // that named it.
    const std::string configArgument = configOption ? "--config" : "";
    auto fromConfig = [&](const std::string &key, Setting *s) {
        auto it = config.find(key);
        if (it == config.end() || it->second.value.empty()) return false;
        s->set = true;
        s->value = it->second.value;
        s->source = "config file " + configPath + " line " + std::to_string(it->second.line);
        s->argument = configArgument;
        return true;
    };
    // Where a value that did not come from the command line came from, for a
    // message: the variable, or the config file's line and its key.
    auto origin = [&](const Setting &s, const char *key) {
        return s.source.compare(0, 12, "config file ") == 0 ? s.source + ", key " + key : s.source;
    };

    struct Plain {
        const char *key;
        const char *name;
        Setting *setting;
    } plain[] = {{"vip", "VIP server", &settings->vip},
                 {"hub", "CDN hub", &settings->hub},
                 {"client-version", "client version", &settings->clientVersion},
                 {"peer-id", "peer id", &settings->peerId},
                 {"partner-id", "partner id", &settings->partnerId}};
    for (const Plain &p : plain) {
        const std::string fromOption = option(p.key);
        const std::string fromEnv = env(EnvName(p.key));
        if (!fromOption.empty()) {
            const std::string name = std::string("--") + p.key;
            *p.setting = Setting{true, fromOption, name, name};
            continue;  // the command line's values are checked as they are parsed
        }
        if (!fromEnv.empty()) {
            *p.setting = Setting{true, fromEnv, EnvName(p.key), ""};
        } else if (!fromConfig(p.key, p.setting)) {
            continue;
        }
        // As an option's value: it goes into a request, so it must be UTF-8.
        const std::string bad = NotUtf8Where(p.setting->value);
        if (!bad.empty()) {
            *error = std::string(p.name) + " (" + origin(*p.setting, p.key) +
                     ") is not UTF-8 text (" + bad + ")";
            *argument = p.setting->argument;
            return false;
        }
    }

    Setting &token = settings->token;
    if (!option("token-file").empty()) {
        *argument = "--token-file";
        if (!ReadTokenFile(option("token-file"), &token, settings, error)) return false;
    } else if (!env("QDVIP_TOKEN_FILE").empty()) {
        if (!ReadTokenFile(env("QDVIP_TOKEN_FILE"), &token, settings, error)) return false;
    } else if (const char *v = rawEnv("QDVIP_TOKEN"); v != nullptr && *v != '\0') {
        // Copied once, straight into its place.
        token.set = true;
        token.value.assign(v);
        token.source = "QDVIP_TOKEN";
    } else if (config.count("token-file") && !config["token-file"].value.empty()) {
        *argument = configArgument;
        const std::string path = RelativeTo(configPath, config["token-file"].value);
        if (!ReadTokenFile(path, &token, settings, error)) return false;
    } else if (fromConfig("token", &token)) {
        *argument = configArgument;
        WarnIfShared(configPath, settings);
    }
    if (token.set) {
        token.argument = *argument;
        if (token.value.size() > kMaxTokenBytes) {
            *error = "the access token (" + token.source + ") is longer than 1023 bytes";
            return false;
        }
        const std::string problem = TokenProblem(token.value);
        if (!problem.empty()) {
            *error = "the access token (" + token.source + ") " + problem;
            return false;
        }
        // Named by where it came from; neither its bytes nor their place
        // are shown.
        if (NotUtf8At(token.value) != std::string::npos) {
            *error = "the access token (" + origin(token, "token") + ") is not UTF-8 text";
            return false;
        }
    }
    argument->clear();
    return true;
}

void WipeText(std::string *text) {
    if (!text->empty()) ::explicit_bzero(&(*text)[0], text->size());
    text->clear();
}

std::string MaskedToken(const std::string &token) {
    return "******** (" + std::to_string(token.size()) + " characters, hidden)";
}

namespace {

// The library's rule for a host text (its IPv6 literals aside, which this
// tool refuses above): a dotted-decimal IPv4 address, four parts 0 to 255
// without leading zeros, or a DNS name of letters, digits, '-' and '_'
// with labels of 1 to 63 characters, one trailing dot allowed, whose last
// label is no number (127.1, 0x7f.1 or 2130706433 would be read as IPv4).
bool IsHostText(const std::string &host) {
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::vector<std::string> labels(1);
    for (char c : name) {
        if (c == '.') {
            labels.emplace_back();
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            labels.back() += c;
        } else {
            return false;
        }
    }
    auto all = [](const std::string &text, size_t from, int (*test)(int)) {
        for (size_t i = from; i < text.size(); ++i)
            if (!test(static_cast<unsigned char>(text[i]))) return false;
        return true;
    };
    bool quad = labels.size() == 4 && name == host;
    for (const std::string &label : labels) {
        if (label.empty() || label.size() > 63) return false;
        quad = quad && label.size() <= 3 && all(label, 0, isdigit) &&
               (label.size() == 1 || label[0] != '0') && std::stoi(label) <= 255;
    }
    if (quad) return true;
    const std::string &last = labels.back();
    const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                     all(last, 2, isxdigit);
    return !(all(last, 0, isdigit) || hex);
}

}  // namespace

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
    if (!IsHostText(host)) {
        *error = "\"" + host + "\" is neither a dotted-decimal IPv4 address nor a host name";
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
