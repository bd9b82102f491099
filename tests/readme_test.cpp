// The README against the tree: what CI installs and every machine setting
// the code reads are named where a newcomer looks for them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string Source(const std::string& path) { return harness::ReadFile(std::string(VESSIKO_SOURCE_DIR) + "/" + path); }

// Every name passed to Setting("VPC_...") or SettingInt("VPC_...") in a folder.
void SettingsRead(const std::string& folder, std::set<std::string>& names) {
    DIR* d = opendir((std::string(VESSIKO_SOURCE_DIR) + "/" + folder).c_str());
    ASSERT_NE(d, nullptr) << folder;
    while (struct dirent* e = readdir(d)) {
        std::string file = e->d_name;
        if (file.size() < 4 || (file.substr(file.size() - 4) != ".cpp" && file.substr(file.size() - 2) != ".h")) continue;
        std::string text = Source(folder + "/" + file);
        for (const char* call : {"Setting(\"VPC_", "SettingInt(\"VPC_", "SettingReal(\"VPC_"}) {
            std::string c = call;
            for (size_t at = text.find(c); at != std::string::npos; at = text.find(c, at + 1)) {
                size_t start = at + c.size() - 4, end = text.find('"', start);
                names.insert(text.substr(start, end - start));
            }
        }
    }
    closedir(d);
}

}  // namespace

TEST(Readme, NamesEveryPackageCiInstalls) {
    std::string ci = Source(".ci/run"), readme = Source("README.md");
    size_t at = ci.find("for pkg in ");
    ASSERT_NE(at, std::string::npos);
    std::string list = ci.substr(at + 11, ci.find(';', at) - at - 11);
    std::string setup = readme.substr(readme.find("## The two commands"), 600);
    size_t pos = 0, packages = 0;
    while (pos < list.size()) {
        size_t space = list.find(' ', pos);
        if (space == std::string::npos) space = list.size();
        std::string pkg = list.substr(pos, space - pos);
        pos = space + 1;
        if (pkg.empty()) continue;
        packages++;
        EXPECT_NE(setup.find("`" + pkg + "`"), std::string::npos) << pkg << " is installed by .ci/run";
    }
    EXPECT_GE(packages, 5u);
}

TEST(Readme, TheSettingsTableHasEverySettingTheMachineReads) {
    std::set<std::string> names;
    SettingsRead("vpc", names);
    EXPECT_GE(names.size(), 30u);
    std::string readme = Source("README.md");
    for (const std::string& name : names)
        EXPECT_NE(readme.find("\n| `" + name + "` |"), std::string::npos) << name << " is read in vpc/";
}

// The status line's header as the program draws it is the README's, and each
// of its columns is explained there.
TEST(Readme, ExplainsEveryColumnOfTheStatusLine) {
    harness::Outcome o = harness::RunVessiko("3");
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    size_t at = o.console.find("\r\nBuf ");
    ASSERT_NE(at, std::string::npos) << o.console;
    std::string header = o.console.substr(at + 2, o.console.find("\r\n", at + 2) - at - 2);
    size_t drawn = at + 2 + header.size() + 2;  // behind the header's line break
    ASSERT_EQ(o.console.compare(drawn, 1, "\r"), 0) << "a status line starts with a carriage return";
    std::string line = o.console.substr(drawn + 1, header.size());
    std::string readme = Source("README.md");
    size_t example = readme.find("\n    " + header + "\n    ");
    ASSERT_NE(example, std::string::npos) << header;
    // The example line lines up with the header as a drawn one does: each
    // field ends under the end of its column's name.
    size_t from = example + 10 + header.size();
    std::string shown = readme.substr(from, readme.find('\n', from) - from);
    EXPECT_EQ(shown.size(), line.size()) << "'" << shown << "' vs '" << line << "'";
    for (size_t i = 0; i < header.size() && i < shown.size(); i++)
        if (header[i] != ' ' && (i + 1 == header.size() || header[i + 1] == ' '))
            EXPECT_TRUE(shown[i] != ' ' && line[i] != ' ') << "column " << i << ": '" << shown << "' vs '" << line << "'";
    // Each column has its row in the table under the example.
    std::string table = readme.substr(from, readme.find("\n\n", readme.find("| column |", from)) - from);
    std::string mixer = header.substr(header.find("F1..F12"));
    mixer.erase(mixer.find("   "), 2);  // "F1..F12 Mixer"
    std::string words = header.substr(0, header.find(" F1..F12"));
    std::vector<std::string> columns = {mixer};
    for (size_t pos = 0; pos < words.size();) {
        size_t space = words.find(' ', pos);
        if (space == std::string::npos) space = words.size();
        columns.push_back(words.substr(pos, space - pos));
        pos = space + 1;
    }
    EXPECT_EQ(columns.size(), 5u);
    for (const std::string& column : columns)
        EXPECT_NE(table.find("\n| `" + column + "` | "), std::string::npos) << column << "\n" << table;
}

namespace {

// The README's Layout item that starts with the folder ("- `vpc/` — ..."),
// up to the next item.
std::string LayoutItem(const std::string& readme, const std::string& folder) {
    size_t layout = readme.find("\n## Layout\n");
    size_t at = readme.find("\n- `" + folder + "/` ", layout);
    if (layout == std::string::npos || at == std::string::npos) return "";
    size_t end = readme.find("\n- ", at + 1);
    size_t blank = readme.find("\n\n", at + 1);
    return readme.substr(at, std::min(end, blank) - at);
}

// The names in backticks of a text.
std::vector<std::string> Quoted(const std::string& text) {
    std::vector<std::string> names;
    for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1)) {
        size_t end = text.find('`', at + 1);
        if (end == std::string::npos) break;
        names.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return names;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat((std::string(VESSIKO_SOURCE_DIR) + "/" + path).c_str(), &st) == 0;
}

// The entries of a folder of the tree (names only).
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir((std::string(VESSIKO_SOURCE_DIR) + "/" + folder).c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

}  // namespace

// Every folder of the system and every file of the machine is in the
// Layout (a file by its name without .cpp, a header without a .cpp of its
// own by its full name), and every such name there is in the tree.
TEST(Readme, TheLayoutNamesEveryFolderOfTheSystemAndEveryFileOfTheMachine) {
    std::string readme = Source("README.md");
    std::string src = LayoutItem(readme, "src"), vpc = LayoutItem(readme, "vpc");
    ASSERT_FALSE(src.empty());
    ASSERT_FALSE(vpc.empty());
    std::set<std::string> vpcNames;
    for (const std::string& file : Entries("vpc")) {
        size_t dot = file.rfind('.');
        std::string base = file.substr(0, dot), ext = file.substr(dot + 1);
        if (ext == "cpp") vpcNames.insert(base);
        if (ext == "h" && !Exists("vpc/" + base + ".cpp")) vpcNames.insert(file);
    }
    EXPECT_GE(vpcNames.size(), 30u);
    for (const std::string& name : vpcNames)
        EXPECT_NE(vpc.find("`" + name + "`"), std::string::npos) << "vpc/" << name << " is not in the Layout";
    for (const std::string& name : Quoted(vpc)) {
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.") != std::string::npos) continue;
        bool header = name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0;
        EXPECT_TRUE(Exists("vpc/" + name + (header ? "" : ".cpp"))) << "the Layout names vpc/" << name;
    }
    size_t folders = 0;
    for (const std::string& folder : Entries("src")) {
        folders++;
        EXPECT_NE(src.find("`" + folder + "/`"), std::string::npos) << "src/" << folder << " is not in the Layout";
    }
    EXPECT_GE(folders, 10u);
    for (const std::string& name : Quoted(src))
        if (name.back() == '/' && name != "src/") EXPECT_TRUE(Exists("src/" + name)) << "the Layout names src/" << name;
}

// The picture of the audio's road: its stages in order, each with a file of
// the tree and a name that the file holds.
TEST(Readme, TheRoadOfTheAudioFollowsTheTree) {
    std::string readme = Source("README.md");
    size_t at = readme.find("\nThe road of the audio");
    ASSERT_NE(at, std::string::npos);
    at = readme.find("\n\n    ", at);
    ASSERT_NE(at, std::string::npos);
    std::string picture = readme.substr(at + 2, readme.find("\n\n", at + 2) - at - 2);
    std::vector<std::string> stages;
    for (size_t pos = 0; pos < picture.size();) {
        size_t end = picture.find('\n', pos);
        if (end == std::string::npos) end = picture.size();
        std::string line = picture.substr(pos, end - pos);
        pos = end + 1;
        if (line.find('|') != std::string::npos) continue;
        // stage, file, name, what it does: columns parted by two blanks or more
        std::vector<std::string> columns;
        for (size_t c = line.find_first_not_of(' '); c != std::string::npos;) {
            size_t gap = line.find("  ", c);
            columns.push_back(line.substr(c, gap == std::string::npos ? std::string::npos : gap - c));
            c = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
        }
        ASSERT_EQ(columns.size(), 4u) << line;
        stages.push_back(columns[0]);
        ASSERT_TRUE(Exists(columns[1])) << line;
        EXPECT_NE(Source(columns[1]).find(columns[2] + "("), std::string::npos)
            << columns[2] << " is not in " << columns[1];
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"disc image", "CD drive", "MSCDEX", "cache", "splice", "ring", "card",
                                                "WAV"}));
}
