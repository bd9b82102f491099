// The system's folders depend on each other one way: no folder of src/
// includes, directly or through others, a folder that includes it back.
// Each folder can then be read, tested and changed knowing only the ones
// below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// One arrow between two folders, with the first include that makes it.
struct Arrow {
    std::string to;
    std::string because;  // "file: #include \"...\""
};
using FolderGraph = std::map<std::string, std::vector<Arrow>>;

// The folder of src/ a path lies in (src/platform/dos/x.cpp is platform's).
std::string FolderOf(const fs::path& relative) { return relative.begin()->string(); }

// Every quoted include of every source file under src/, as arrows between
// the folders. An include that names no file of the tree is reported.
FolderGraph IncludeGraph(const fs::path& src, std::vector<std::string>& unresolved) {
    FolderGraph graph;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        fs::path file = fs::relative(entry.path(), src);
        std::string from = FolderOf(file);
        graph[from];
        std::string text = harness::ReadFile(entry.path().string());
        const std::string directive = "#include \"";
        for (size_t at = text.find(directive); at != std::string::npos; at = text.find(directive, at + 1)) {
            size_t start = at + directive.size(), end = text.find('"', start);
            std::string name = text.substr(start, end - start);
            fs::path target = (entry.path().parent_path() / name).lexically_normal();
            std::string because = file.string() + ": #include \"" + name + "\"";
            if (!fs::exists(target)) {
                unresolved.push_back(because);
                continue;
            }
            std::string to = FolderOf(fs::relative(target, src));
            if (to == from) continue;
            bool known = false;
            for (const Arrow& a : graph[from]) known = known || a.to == to;
            if (!known) graph[from].push_back({to, because});
        }
    }
    return graph;
}

// A path of arrows that leads back to where it started, each step with its
// reason; empty when the arrows all run one way.
std::vector<std::string> FindCycle(const FolderGraph& graph) {
    std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
    std::vector<std::pair<std::string, std::string>> path;  // folder, the arrow into it
    std::vector<std::string> cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& folder) {
        state[folder] = 1;
        auto it = graph.find(folder);
        if (it != graph.end()) {
            for (const Arrow& a : it->second) {
                if (state[a.to] == 1) {
                    size_t i = path.size();
                    while (i > 0 && path[i - 1].first != a.to) i--;
                    for (size_t k = i; k < path.size(); k++) cycle.push_back(path[k].second);
                    cycle.push_back(a.because);
                    return true;
                }
                if (state[a.to] == 2) continue;
                path.push_back({a.to, a.because});
                if (visit(a.to)) return true;
                path.pop_back();
            }
        }
        state[folder] = 2;
        return false;
    };
    for (const auto& node : graph) {
        if (state[node.first] != 0) continue;
        path = {{node.first, ""}};
        if (visit(node.first)) return cycle;
    }
    return {};
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "\n  " + l;
    return s;
}

}  // namespace

TEST(Layout, TheSystemsFoldersIncludeEachOtherOneWay) {
    std::vector<std::string> unresolved;
    FolderGraph graph = IncludeGraph(fs::path(VESSIKO_SOURCE_DIR) / "src", unresolved);
    EXPECT_TRUE(unresolved.empty()) << "includes of no file in the tree:" << Joined(unresolved);
    size_t arrows = 0;
    for (const auto& node : graph) arrows += node.second.size();
    EXPECT_GE(graph.size(), 10u);
    EXPECT_GE(arrows, 20u);
    std::vector<std::string> cycle = FindCycle(graph);
    EXPECT_TRUE(cycle.empty()) << "these includes lead back to where they start:" << Joined(cycle);
}

// The search names the includes of a cycle, and only of a cycle.
TEST(Layout, FindsACycleAndTheIncludesThatMakeIt) {
    FolderGraph oneWay = {{"a", {{"b", "a.cpp"}}}, {"b", {{"c", "b.cpp"}}}, {"c", {}}, {"d", {{"b", "d.cpp"}}}};
    EXPECT_TRUE(FindCycle(oneWay).empty());
    FolderGraph back = oneWay;
    back["c"].push_back({"a", "c.cpp"});
    EXPECT_EQ(FindCycle(back), (std::vector<std::string>{"a.cpp", "b.cpp", "c.cpp"}));
}
