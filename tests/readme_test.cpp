// The README against the tree: what CI installs and every machine setting
// the code reads are named where a newcomer looks for them.
#include <gtest/gtest.h>

#include <dirent.h>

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
