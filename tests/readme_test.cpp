// The README against the tree: what CI installs and every machine setting
// the code reads are named where a newcomer looks for them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>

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
        for (const char* call : {"Setting(\"VPC_", "SettingInt(\"VPC_"}) {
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
