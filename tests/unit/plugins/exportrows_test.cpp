// Every named primitive that the kernel, the demo and the test programs call binds: the export
// row of each (module, function) pair their methods name is one marked as a primitive.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include "exporttables.h"

namespace {

void collectSources(const std::string &folder, std::vector<std::string> &files) {
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) collectSources(path, files);
        else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".st") == 0) files.push_back(path);
    }
    closedir(d);
}

const ExportEntry *rowOf(const std::string &module, const std::string &function) {
    for (int t = 0; t < PluginExportsCapacity; t++)
        for (const ExportEntry *e = pluginExports[t]; e && e->functionName; e++)
            if (e->moduleName && module == e->moduleName && function == e->functionName) return e;
    return nullptr;
}

TEST(ExportRows, EveryPrimitiveTheProgramsCallIsMarked) {
    std::vector<std::string> files;
    for (const char *folder : {"/image", "/tests"}) collectSources(std::string(TOLVAN_SOURCE_DIR) + folder, files);
    ASSERT_FALSE(files.empty());
    std::regex pragma("<primitive: '([^']+)' module: '([^']+)'");
    std::set<std::pair<std::string, std::string>> seen;
    for (const std::string &file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        for (std::sregex_iterator i(s.begin(), s.end(), pragma), end; i != end; ++i)
            seen.insert({(*i)[2].str(), (*i)[1].str()});
    }
    int rows = 0;
    for (const auto &[module, function] : seen) {
        const ExportEntry *row = rowOf(module, function);
        if (!row) continue;  // a module file's, or one a test expects not to be found
        rows++;
        EXPECT_EQ(row->kind, ExportedPrimitive) << module << " " << function;
    }
    EXPECT_GT(rows, 100);
}

}  // namespace
