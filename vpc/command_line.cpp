/*
 * Sorts each argument by the first test it passes: option, track, disc, then switch or plain word.
 * The order decides, since one argument can pass several tests. The number and setting tests
 * convert the argument to a Text and ask the program's own parsers. An error does not end the
 * loop; the first message is kept and the caller finds it in the result.
 */
#include "command_line.h"

#include <string.h>
#include <sys/stat.h>

#include "../src/config/settings.h"
#include "../src/driver/driver.h"

namespace vpc {

namespace {

// Cuts silently at the Text's capacity, so the callers check the length first.
Text ToText(const std::string& s) {
    Text t;
    SetText(t, "");
    for (size_t i = 0; i < s.size() && i < sizeof t.ch; i++) AppendChar(t, s[i]);
    return t;
}

bool IsNumber(const std::string& s) {
    if (s.size() > 255) return false;
    int32_t value;
    return ConvertNumber(ToText(s), value);
}

// Goes by the name alone, so a missing sheet still counts as the disc; "A.CUE" matches too.
bool EndsWithCue(const std::string& s) {
    if (s.size() < 4) return false;
    std::string end = s.substr(s.size() - 4);
    for (char& c : end)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return end == ".cue";
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A setting of VESKO.Cfg, as the program's configuration reader takes a
// switch: its mark, then one of its keys.
bool IsSetting(const std::string& arg) {
    if (arg.size() > 255) return false;
    Text line = ToText(arg);
    return PrepareSettingLine(line, true) && NamesSettingKey(line);
}

}  // namespace

bool IsTrackArgument(const std::string& arg) {
    if (IsNumber(arg)) return true;
    // Splits at the first dash: "3-7" gives "3" and "7", "-4" gives "" and "4".
    size_t dash = arg.find('-');
    if (dash == std::string::npos) return false;
    std::string before = arg.substr(0, dash), after = arg.substr(dash + 1);
    // "3-", "-4" and "3-7"; not "-" or "--".
    return (before.empty() || IsNumber(before)) && (after.empty() || IsNumber(after)) &&
           !(before.empty() && after.empty());
}

CommandLine ReadCommandLine(const std::vector<std::string>& args) {
    struct Named {
        const char* name;
        CommandLine::Option option;
    };
    const Named kOptions[] = {
        {"--help", CommandLine::Option::Help},     {"-h", CommandLine::Option::Help},
        {"/?", CommandLine::Option::Help},         {"--version", CommandLine::Option::Version},
        {"--toc", CommandLine::Option::Toc},
    };
    CommandLine c;
    for (const std::string& arg : args) {
        const Named* named = nullptr;
        for (const Named& o : kOptions)
            if (arg == o.name) named = &o;
        // Between --version and --toc the first one given stays.
        if (named) {
            // The usage wins over the other options, whatever their order.
            if (c.option == CommandLine::Option::None || named->option == CommandLine::Option::Help)
                c.option = named->option;
            continue;
        }
        // Tracks come first: a file named 3 in the current directory does
        // not turn the argument 3 into a disc.
        if (IsTrackArgument(arg)) {
            c.programArgs.push_back(arg);
            continue;
        }
        // Tested before the switch marks, so an existing path such as /tmp is a disc and not an
        // unknown option.
        if (EndsWithCue(arg) || (!arg.empty() && Exists(arg))) {
            // With three discs the message names the first two, while c.disc ends as the last.
            if (!c.disc.empty() && c.error.empty())
                c.error = "two discs named, " + c.disc + " and " + arg + "; the drive holds one";
            c.disc = arg;
            continue;
        }
        // An empty argument has no mark and is passed on to the program.
        char mark = arg.empty() ? 0 : arg[0];
        if ((mark == '-' || mark == '/' || mark == '\\') && !IsSetting(arg)) {
            if (c.error.empty()) c.error = "unknown option '" + arg + "'";
            continue;
        }
        c.programArgs.push_back(arg);
    }
    return c;
}

}  // namespace vpc
