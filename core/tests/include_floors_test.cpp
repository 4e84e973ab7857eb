// The floors of core/src, as the README's "Where the code is" lists them, hold: every
// `#include "…"` of a source file names a file of its own folder or of a floor below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The checkout: QUOR_TEST_DATA_DIR is its "core/tests/data".
const fs::path kRepo = fs::path(QUOR_TEST_DATA_DIR).parent_path().parent_path().parent_path();

// A folder (ending in "/") or a file of core/src, and its floor (0 is the bottom).
struct Unit {
    std::string path;
    std::size_t floor = 0;
};

// The numbered lines of the README's "Where the code is" section, bottom first; each line's
// paths in backquotes are the folders and files of that floor.
std::vector<Unit> floors_of_readme(std::string& problem) {
    std::ifstream in(kRepo / "README.md");
    std::vector<Unit> units;
    bool inside = false;
    std::size_t floor = 0;
    const std::regex numbered(R"(^\d+\.\s)");
    const std::regex quoted("`([^`]+)`");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            if (inside) break;
            inside = line == "## Where the code is";
            continue;
        }
        if (!inside || !std::regex_search(line, numbered)) continue;
        // The paths come before the line's description, which follows the first ": ".
        std::string head = line.substr(0, line.find(": "));
        for (std::sregex_iterator it(head.begin(), head.end(), quoted), end; it != end; ++it) {
            std::string path = (*it)[1];
            if (!fs::exists(kRepo / "core/src" / path)) problem += "no such folder or file: " + path + "\n";
            units.push_back({path, floor});
        }
        ++floor;
    }
    if (units.empty()) problem += "the README has no floors under \"## Where the code is\"\n";
    return units;
}

// The unit that holds a path of core/src: the longest folder it is in, or the file itself.
std::optional<Unit> unit_of(const std::vector<Unit>& units, const std::string& path) {
    std::optional<Unit> best;
    for (const Unit& u : units) {
        const bool holds = u.path.back() == '/' ? path.rfind(u.path, 0) == 0 : path == u.path;
        if (holds && (!best || u.path.size() > best->path.size())) best = u;
    }
    return best;
}

TEST(IncludeFloors, EveryIncludeOfCoreSrcPointsToItsOwnFolderOrAFloorBelow) {
    std::string problems;
    const std::vector<Unit> units = floors_of_readme(problems);
    ASSERT_EQ(problems, "");

    const fs::path src = kRepo / "core/src";
    const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c")) continue;
        ++files;
        const std::string from = fs::relative(entry.path(), src).generic_string();
        const auto here = unit_of(units, from);
        if (!here) {
            problems += from + " is on no floor\n";
            continue;
        }
        std::ifstream in(entry.path());
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string to = m[1];
            if (!fs::exists(src / to)) continue;  // not a file of core/src (a generated or test header)
            const auto there = unit_of(units, to);
            if (!there || there->path == here->path) continue;
            if (there->floor >= here->floor) {
                problems += from + ":" + std::to_string(number) + " includes \"" + to + "\" (" + there->path +
                            ", floor " + std::to_string(there->floor + 1) + ") from " + here->path + ", floor " +
                            std::to_string(here->floor + 1) + "\n";
            }
        }
    }
    EXPECT_GT(files, 0u);
    EXPECT_EQ(problems, "") << "every include points to its own folder or to a floor below";
}

}  // namespace
