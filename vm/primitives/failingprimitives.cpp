// Reads TOLVAN_FAIL_PRIMITIVES once: the primitive table gives each named number
// a primitive that always fails, and the module loader refuses each named module.
#include "failingprimitives.h"
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

struct FailingPrimitives {
    std::set<UWord> numbers;
    std::set<std::string> modules;

    FailingPrimitives() {
        const char *setting = std::getenv("TOLVAN_FAIL_PRIMITIVES");
        if (!setting) return;
        std::string all(setting);
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(',', start);
            if (end == std::string::npos) end = all.size();
            add(all.substr(start, end - start));
            start = end + 1;
        }
    }

    void add(const std::string &item) {
        if (item.empty()) return;
        char *rest = nullptr;
        unsigned long first = std::strtoul(item.c_str(), &rest, 10);
        if (rest == item.c_str()) {
            modules.insert(item);
            return;
        }
        unsigned long last = first;
        if (*rest == '-') last = std::strtoul(rest + 1, &rest, 10);
        for (unsigned long i = first; i <= last && i < 100000; i++) numbers.insert(static_cast<UWord>(i));
    }
};

const FailingPrimitives &failing() {
    static const FailingPrimitives instance;
    return instance;
}

}  // namespace

bool primitiveFailsBySetting(UWord index) { return failing().numbers.count(index) != 0; }

bool moduleFailsBySetting(const char *moduleName) {
    return moduleName && failing().modules.count(moduleName) != 0;
}
