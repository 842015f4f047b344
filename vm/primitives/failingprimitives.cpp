// Reads TOLVAN_FAIL_PRIMITIVES once: the primitive table gives each named number
// a primitive that always fails, and the module loader refuses each named module.
#include "failingprimitives.h"
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Highest primitive number the setting may name.
constexpr unsigned long MaxPrimitiveNumber = 99999;

// A number below MaxPrimitiveNumber + 1 made of every character from p to end.
bool wholeNumber(const char *p, const char *end, unsigned long &value) {
    if (p == end) return false;
    value = 0;
    for (; p < end; p++) {
        if (!isDigit(*p)) return false;
        value = value * 10 + unsigned(*p - '0');
        if (value > MaxPrimitiveNumber) return false;
    }
    return true;
}

struct FailingPrimitives {
    std::set<UWord> numbers;
    std::set<std::string> modules;
    bool valid = true;

    explicit FailingPrimitives(const char *setting) {
        if (!setting) return;
        std::string all(setting);
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(',', start);
            if (end == std::string::npos) end = all.size();
            if (!add(all.substr(start, end - start))) valid = false;
            start = end + 1;
        }
    }

    // A number ("40"), a range of them ("21-37") or a module name ("LargeIntegers").
    bool add(const std::string &item) {
        if (item.empty()) return true;
        const char *p = item.c_str(), *end = p + item.size();
        if (isLetter(*p)) {
            for (const char *q = p; q < end; q++)
                if (!isLetter(*q) && !isDigit(*q) && *q != '_') return false;
            modules.insert(item);
            return true;
        }
        const char *dash = static_cast<const char *>(std::memchr(p, '-', item.size()));
        unsigned long first = 0, last = 0;
        if (!wholeNumber(p, dash ? dash : end, first)) return false;
        last = first;
        if (dash && (!wholeNumber(dash + 1, end, last) || last < first)) return false;
        for (unsigned long i = first; i <= last; i++) numbers.insert(static_cast<UWord>(i));
        return true;
    }
};

const FailingPrimitives &failing() {
    static const FailingPrimitives instance(std::getenv("TOLVAN_FAIL_PRIMITIVES"));
    return instance;
}

}  // namespace

bool primitiveFailsBySetting(UWord index) { return failing().numbers.count(index) != 0; }

bool moduleFailsBySetting(const char *moduleName) {
    return moduleName && failing().modules.count(moduleName) != 0;
}

bool failingPrimitivesSettingIsValid(const char *value) { return FailingPrimitives(value).valid; }
