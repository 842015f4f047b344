// RePlugin: regular expressions for the image through the installed PCRE library.
//
// The image keeps a pattern object whose slots hold the source text, the options, the compiled
// form, the study data, the last compile error and the match vector. A compiled PCRE block is
// native data that PCRE trusts completely, so the compiled form never travels through the heap:
// the module keeps the compiled blocks in a registry of its own and stores in slot 2 only a token
// (a small ByteArray naming a registry entry and the session that made it). Every match looks the
// token up, checks that its entry was compiled from the pattern text and options the object holds
// now, and otherwise compiles that text again; a forged, stale or earlier session's token can
// therefore never reach PCRE, and a pattern saved with an image is recompiled once per run.
// The study record handed to PCRE is built afresh for each match from the registry's copy,
// with match and recursion limits that keep a catastrophic pattern within the native stack.
#include <pcre.h>
#include <pthread.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "moduleframe.h"

#define MODULE_NAME "RePlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;

// Slots of the pattern object.
constexpr Word PatternSourceIndex = 0;
constexpr Word CompileOptionsIndex = 1;
constexpr Word CompiledPatternIndex = 2;
constexpr Word StudyDataIndex = 3;
constexpr Word ErrorTextIndex = 4;
constexpr Word ErrorOffsetIndex = 5;
constexpr Word MatchOptionsIndex = 6;
constexpr Word MatchVectorIndex = 7;
constexpr Word PatternSlotCount = 8;

// PCRE backtracks recursively on the native stack, one frame of a fixed size per level. The
// recursion limit of each match is what half the stack left below the caller holds, so the
// deepest match stays inside the VM thread's stack; the match limit stops an exponential
// pattern after about a million steps. Either limit answers PCRE's own error code.
constexpr unsigned long MatchLimit = 1000000;
constexpr unsigned long MaximumRecursion = 100000;
constexpr UWord StackMargin = 256 * 1024;

unsigned long recursionLimit() {
    static UWord stackLow = 0, frameSize = 0;
    if (!frameSize) {
        // With these arguments pcre_exec answers the negated size of its recursion frame.
        int size = -pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
        frameSize = size > 0 ? UWord(size) : 1024;
        pthread_attr_t attributes;
        void *address = nullptr;
        size_t bytes = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstack(&attributes, &address, &bytes);
            pthread_attr_destroy(&attributes);
        }
        stackLow = addressOf(address);
    }
    char here;
    UWord sp = addressOf(&here);
    if (!stackLow || sp < stackLow + StackMargin) return stackLow ? 1 : 4000;
    unsigned long levels = (sp - stackLow - StackMargin) / 2 / frameSize;
    return levels < MaximumRecursion ? levels : MaximumRecursion;
}

// The token in slot 2: a magic word, the session, the entry index and the entry's generation.
constexpr uint32_t TokenMagic = 0x52655078;  // "xPeR" read little-endian
constexpr Word TokenBytes = 16;
struct Token {
    uint32_t magic, session, index, generation;
};
static_assert(sizeof(Token) == TokenBytes, "the token is four words");

// One compiled pattern. The compiled block and the study data are PCRE's self-contained bytes,
// copied out of the library's allocations into memory of our own.
struct Entry {
    uint32_t generation = 0;
    bool used = false;
    std::string source;
    Word options = 0;
    std::vector<uint64_t> code;    // the compiled block, 8-byte aligned as PCRE expects
    std::vector<uint64_t> study;   // the study data, empty when study found nothing to record
    uint64_t lastUse = 0;
};

// A bounded registry: past its size the least recently used entry is reused, which only makes
// the tokens of that entry stale (their patterns are compiled again from their source).
constexpr size_t RegistryLimit = 1024;
std::vector<Entry> registry;
uint64_t useClock = 0;

Word numAllocs = 0, numFrees = 0, lastAlloc = 0;

void *rePluginMalloc(size_t size) {
    numAllocs++;
    void *p = std::malloc(size);
    if (p) lastAlloc = Word(size);
    return p;
}

void rePluginFree(void *p) {
    numFrees++;
    if (p) std::free(p);
}

// PCRE's hooks point at the counting functions from the start of the process.
struct InstallHooks {
    InstallHooks() {
        pcre_malloc = rePluginMalloc;
        pcre_free = rePluginFree;
    }
} installHooks;

InterpreterProxy *vm() { return interpreterProxy; }

// The pattern text of slot 0 without the terminating zero the image appends. A zero byte
// inside the text would cut the pattern PCRE sees, so such a text is refused.
bool readSource(Word pattern, std::string &source) {
    Word text = vm()->fetchPointerofObject(PatternSourceIndex, pattern);
    if (vm()->failed() || !vm()->isBytes(text)) return false;
    UWord n = UWord(vm()->byteSizeOf(text));
    const char *bytes = static_cast<const char *>(vm()->firstIndexableField(text));
    if (n > 0 && bytes[n - 1] == 0) n--;
    if (std::memchr(bytes, 0, size_t(n))) return false;
    source.assign(bytes, size_t(n));
    return true;
}

bool readOptions(Word pattern, Word index, Word &options) {
    Word value = vm()->fetchPointerofObject(index, pattern);
    if (vm()->failed() || !vm()->isIntegerObject(value)) return false;
    options = vm()->integerValueOf(value);
    return true;
}

bool isPatternObject(Word pattern) {
    return vm()->isPointers(pattern) && vm()->slotSizeOf(pattern) >= PatternSlotCount;
}

const pcre *codeOf(const Entry &e) { return reinterpret_cast<const pcre *>(e.code.data()); }

// Compiles source into a registry entry. On a compile error answers -1 with PCRE's message and
// offset. The library's own blocks are freed through the counting hook once copied.
Word compileIntoRegistry(const std::string &source, Word options, const char *&error, int &errorOffset) {
    pcre *code = pcre_compile(source.c_str(), int(options), &error, &errorOffset, nullptr);
    if (!code) return -1;
    size_t size = 0, studySize = 0;
    pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size);
    const char *studyError = nullptr;
    pcre_extra *extra = pcre_study(code, 0, &studyError);
    if (extra && (extra->flags & PCRE_EXTRA_STUDY_DATA)) pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &studySize);

    size_t slot = registry.size();
    if (slot >= RegistryLimit) {
        slot = 0;
        for (size_t i = 1; i < registry.size(); i++)
            if (registry[i].lastUse < registry[slot].lastUse) slot = i;
    } else {
        registry.emplace_back();
    }
    Entry &e = registry[slot];
    e.generation++;
    e.used = true;
    e.source = source;
    e.options = options;
    e.code.assign((size + 7) / 8, 0);
    std::memcpy(e.code.data(), code, size);
    e.study.assign((studySize + 7) / 8, 0);
    if (studySize) std::memcpy(e.study.data(), extra->study_data, studySize);
    e.lastUse = ++useClock;
    if (extra) pcre_free_study(extra);
    pcre_free(code);
    return Word(slot);
}

// A ByteArray of n bytes copied from bytes, or 0 when there is no room.
Word byteArrayOf(const void *bytes, Word n) {
    Word array = vm()->instantiateClassindexableSize(vm()->classByteArray(), n);
    if (!array) return 0;
    std::memcpy(vm()->firstIndexableField(array), bytes, size_t(n));
    return array;
}

// Stores the token of entry slot and a copy of its study data into the pattern object at the
// given stack depth (fetched again after each allocation). Answers false when out of room.
bool storeCompiled(Word depth, Word slot) {
    const Entry &e = registry[size_t(slot)];
    Token t{TokenMagic, UWord(vm()->getThisSessionID()), UWord(slot), e.generation};
    Word token = byteArrayOf(&t, TokenBytes);
    if (!token) return false;
    vm()->pushRemappableOop(token);
    Word study = vm()->nilObject();
    if (!e.study.empty()) {
        size_t studySize = 0;
        pcre_extra extra{};
        extra.flags = PCRE_EXTRA_STUDY_DATA;
        extra.study_data = const_cast<uint64_t *>(e.study.data());
        pcre_fullinfo(codeOf(e), &extra, PCRE_INFO_STUDYSIZE, &studySize);
        study = byteArrayOf(e.study.data(), Word(studySize));
        if (!study) {
            vm()->popRemappableOop();
            return false;
        }
    }
    token = vm()->popRemappableOop();
    Word pattern = vm()->stackValue(depth);
    vm()->storePointerofObjectwithValue(CompiledPatternIndex, pattern, token);
    vm()->storePointerofObjectwithValue(StudyDataIndex, pattern, study);
    return true;
}

// The registry entry that slot 2's token names, when it belongs to this session and was
// compiled from exactly the source and options the object holds; else -1.
Word entryForToken(Word pattern, const std::string &source, Word options) {
    Word token = vm()->fetchPointerofObject(CompiledPatternIndex, pattern);
    if (!vm()->isBytes(token) || vm()->byteSizeOf(token) != TokenBytes) return -1;
    Token t;
    std::memcpy(&t, vm()->firstIndexableField(token), sizeof t);
    if (t.magic != TokenMagic || t.session != UWord(vm()->getThisSessionID()) || t.index >= registry.size()) return -1;
    Entry &e = registry[t.index];
    if (!e.used || e.generation != t.generation || e.options != options || e.source != source) return -1;
    e.lastUse = ++useClock;
    return Word(t.index);
}

// The entry to match the pattern object at the given stack depth with: its token's entry, or a
// new compilation of its source (stored back as the object's new token). -1 after a failure.
Word entryForMatching(Word depth) {
    Word pattern = vm()->stackValue(depth);
    std::string source;
    Word options;
    if (vm()->failed() || !isPatternObject(pattern) || !readSource(pattern, source) ||
        !readOptions(pattern, CompileOptionsIndex, options)) {
        vm()->primitiveFailFor(3);
        return -1;
    }
    Word slot = entryForToken(pattern, source, options);
    if (slot >= 0) return slot;
    const char *error = nullptr;
    int errorOffset = 0;
    slot = compileIntoRegistry(source, options, error, errorOffset);
    if (slot < 0) {  // the object's source does not compile (the image changed it): nothing to match
        vm()->primitiveFailFor(3);
        return -1;
    }
    if (!storeCompiled(depth, slot)) {
        vm()->primitiveFailFor(9);
        return -1;
    }
    return slot;
}

// Runs the match of subject bytes [start, start + length) and answers PCRE's result, writing the
// offsets into slot 7's words. argumentCount words and the receiver are replaced by the result.
void execute(Word argumentCount, Word subject, Word start, Word length) {
    Word slot = entryForMatching(argumentCount);
    if (slot < 0) return;
    Word pattern = vm()->stackValue(argumentCount);
    subject = vm()->stackValue(argumentCount - 1);  // the compile above may have moved it
    Word matchOptions;
    Word vector = vm()->fetchPointerofObject(MatchVectorIndex, pattern);
    if (!readOptions(pattern, MatchOptionsIndex, matchOptions) || !vm()->isWords(vector)) {
        vm()->primitiveFailFor(3);
        return;
    }
    const Entry &e = registry[size_t(slot)];
    pcre_extra extra{};
    extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = MatchLimit;
    extra.match_limit_recursion = recursionLimit();
    if (!e.study.empty()) {
        extra.flags |= PCRE_EXTRA_STUDY_DATA;
        extra.study_data = const_cast<uint64_t *>(e.study.data());
    }
    const char *bytes = static_cast<const char *>(vm()->firstIndexableField(subject)) + start;
    int *offsets = static_cast<int *>(vm()->firstIndexableField(vector));
    int offsetCount = int(vm()->byteSizeOf(vector) / 4);
    int result = pcre_exec(codeOf(e), &extra, bytes, int(length), 0, int(matchOptions), offsets, offsetCount);
    vm()->popthenPush(argumentCount + 1, vm()->integerObjectOf(result));
}

void primPCRECompile() {
    Word pattern = vm()->stackValue(0);
    std::string source;
    Word options;
    if (vm()->failed() || !isPatternObject(pattern) || !readSource(pattern, source) ||
        !readOptions(pattern, CompileOptionsIndex, options)) {
        vm()->primitiveFailFor(3);
        return;
    }
    const char *error = nullptr;
    int errorOffset = 0;
    Word slot = compileIntoRegistry(source, options, error, errorOffset);
    if (slot >= 0) {
        if (!storeCompiled(0, slot)) {
            vm()->primitiveFailFor(9);
            return;
        }
        vm()->popthenPush(1, vm()->nilObject());
        return;
    }
    Word text = vm()->instantiateClassindexableSize(vm()->classString(), Word(std::strlen(error)));
    if (!text) {
        vm()->primitiveFailFor(9);
        return;
    }
    std::memcpy(vm()->firstIndexableField(text), error, std::strlen(error));
    pattern = vm()->stackValue(0);
    vm()->storePointerofObjectwithValue(ErrorTextIndex, pattern, text);
    vm()->storePointerofObjectwithValue(ErrorOffsetIndex, pattern, vm()->integerObjectOf(errorOffset));
    vm()->popthenPush(1, text);
}

void primPCREExec() {
    Word subject = vm()->stackValue(0);
    if (vm()->failed() || !vm()->isBytes(subject)) {
        vm()->primitiveFailFor(3);
        return;
    }
    execute(1, subject, 0, vm()->byteSizeOf(subject));
}

void primPCREExecfromto() {
    Word subject = vm()->stackValue(2);
    Word from = vm()->stackIntegerValue(1);
    Word to = vm()->stackIntegerValue(0);
    if (vm()->failed() || !vm()->isBytes(subject)) {
        vm()->primitiveFailFor(3);
        return;
    }
    Word size = vm()->byteSizeOf(subject);
    if (from < 1 || to > size || to < from - 1) {
        vm()->primitiveFailFor(3);
        return;
    }
    execute(3, subject, from - 1, to - from + 1);
}

void primPCRENumSubPatterns() {
    Word slot = entryForMatching(0);
    if (slot < 0) return;
    int count = 0;
    int rc = pcre_fullinfo(codeOf(registry[size_t(slot)]), nullptr, PCRE_INFO_CAPTURECOUNT, &count);
    vm()->popthenPush(1, vm()->integerObjectOf(rc < 0 ? rc : count));
}

void primNumAllocs() { vm()->popthenPush(1, vm()->integerObjectOf(numAllocs)); }
void primNumFrees() { vm()->popthenPush(1, vm()->integerObjectOf(numFrees)); }
void primLastAlloc() { vm()->popthenPush(1, vm()->integerObjectOf(lastAlloc)); }
void primNetMemory() { vm()->popthenPush(1, vm()->integerObjectOf(0)); }

MODULE_FRAME("tolvan-1 (i)")

}  // namespace

ExportEntry RePlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primPCRECompile, 0),
    EXPORT_PRIMITIVE_TAKING(primPCREExec, 1), EXPORT_PRIMITIVE_TAKING(primPCREExecfromto, 3),
    EXPORT_PRIMITIVE_TAKING(primPCRENumSubPatterns, 0), EXPORT_PRIMITIVE_TAKING(primNumAllocs, 0),
    EXPORT_PRIMITIVE_TAKING(primNumFrees, 0), EXPORT_PRIMITIVE_TAKING(primLastAlloc, 0),
    EXPORT_PRIMITIVE_TAKING(primNetMemory, 0),
    EXPORT_END,
};
