// Every named primitive that the kernel, the demo, the benchmark and the test programs call binds:
// the export row of each (module, function) pair their methods name is one marked as a primitive,
// and a row that declares its argument count declares the count of every method that calls it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include "exporttables.h"

#define DECLARE_TABLE(name) extern ExportEntry name##_exports[];
TOLVAN_LINKED_IN_MODULES(DECLARE_TABLE)

namespace {

// The files below folder whose names end in suffix.
void collectSources(const std::string &folder, std::vector<std::string> &files, const std::string &suffix = ".st") {
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) collectSources(path, files, suffix);
        else if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(path);
    }
    closedir(d);
}

const ExportEntry *rowOf(const std::string &module, const std::string &function) {
    for (int t = 0; t < PluginExportsCapacity; t++)
        for (const ExportEntry *e = pluginExports[t]; e && e->functionName; e++)
            if (e->moduleName && module == e->moduleName && function == e->functionName) return e;
    return nullptr;
}

// The argument count of the method whose source runs up to position end: its header is the
// first line of the chunk the pragma is in.
int arityOfMethodBefore(const std::string &text, size_t end) {
    size_t start = text.rfind('!', end);
    start = start == std::string::npos ? 0 : start + 1;
    start = text.find_first_not_of(" \t\r\n", start);
    std::string header = text.substr(start, text.find('\n', start) - start);
    if (std::strchr("-+*/\\<>=~@%|&?,", header[0])) return 1;
    std::regex keyword("\\w+:\\s*\\w+");
    return int(std::distance(std::sregex_iterator(header.begin(), header.end(), keyword), std::sregex_iterator()));
}

TEST(ExportRows, EveryPrimitiveTheProgramsCallIsMarkedWithTheirArgumentCount) {
    std::vector<std::string> files;
    for (const char *folder : {"/image", "/tests", "/bench"})
        collectSources(std::string(TOLVAN_SOURCE_DIR) + folder, files);
    ASSERT_FALSE(files.empty());
    std::regex pragma("<primitive: '([^']+)'( module: '([^']*)')?");
    // (module, function) -> the argument counts of the methods that call it, each with a file.
    std::map<std::pair<std::string, std::string>, std::map<int, std::string>> seen;
    for (const std::string &file : files) {
        // The damaged-state probes call primitives with the wrong counts on purpose.
        bool probes = file.find("/hardening/") != std::string::npos;
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        for (std::sregex_iterator i(s.begin(), s.end(), pragma), end; i != end; ++i) {
            auto &counts = seen[{(*i)[3].str(), (*i)[1].str()}];
            if (!probes) counts[arityOfMethodBefore(s, size_t(i->position()))] = file;
        }
    }
    int rows = 0, declared = 0;
    for (const auto &[name, counts] : seen) {
        const auto &[module, function] = name;
        const ExportEntry *row = rowOf(module, function);
        if (!row) continue;  // a module file's, or one a test expects not to be found
        rows++;
        EXPECT_TRUE(isPrimitiveKind(row->kind)) << module << " " << function;
        Word count = declaredArgumentCountOf(row->kind);
        if (count < 0) continue;
        declared++;
        for (const auto &[arity, file] : counts)
            EXPECT_EQ(arity, count) << module << " " << function << " called with " << arity << " arguments in "
                                    << file;
    }
    EXPECT_GT(rows, 100);
    EXPECT_GT(declared, 100);
}

// The module list names every module of the plugin folders once: a module whose table were
// left off the list would not even be linked, and one listed twice would shadow itself. Each
// listed table carries its own module's name on every row and the two calls every module answers.
TEST(ExportRows, EveryModuleOfThePluginFoldersIsLinkedInOnceUnderItsName) {
    std::vector<std::string> files;
    collectSources(std::string(TOLVAN_SOURCE_DIR) + "/plugins", files, ".cpp");
    std::set<std::string> inFolders;
    std::regex moduleName("#define MODULE_NAME \"(\\w+)\"");
    for (const std::string &file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        for (std::sregex_iterator i(s.begin(), s.end(), moduleName), end; i != end; ++i)
            EXPECT_TRUE(inFolders.insert((*i)[1].str()).second) << (*i)[1].str() << " again in " << file;
    }
#define LISTED_TABLE(name) {#name, name##_exports},
    const std::pair<std::string, const ExportEntry *> tables[] = {TOLVAN_LINKED_IN_MODULES(LISTED_TABLE)};
    std::set<std::string> listed;
    for (const auto &[module, table] : tables) {
        EXPECT_TRUE(listed.insert(module).second) << module << " listed twice";
        std::set<std::string> protocol;
        for (const ExportEntry *e = table; e->functionName; e++) {
            EXPECT_EQ(e->moduleName, module) << e->functionName;
            EXPECT_NE(e->functionAddress, nullptr) << module << " " << e->functionName;
            protocol.insert(e->functionName);
        }
        EXPECT_TRUE(protocol.count("getModuleName") && protocol.count("setInterpreter")) << module;
    }
    EXPECT_EQ(listed, inFolders);
}

}  // namespace
