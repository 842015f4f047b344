// ClipboardExtendedPlugin: typed access to the host clipboard. The image names types as the
// pasteboard does; on X each maps to a selection target (the table below), and any other name
// is a target of its own. Adding data replaces everything the clipboard held.
#include <cstring>
#include <string>
#include "moduleframe.h"
#include "clipboard.h"

#define MODULE_NAME "ClipboardExtendedPlugin"

static InterpreterProxy *interpreterProxy = nullptr;

// Pasteboard types and the X targets that carry them; the first row of a target names it back.
static const struct TypeMapping {
    const char *type;
    const char *target;
} typeMappings[] = {
    {"public.utf8-plain-text", "UTF8_STRING"},
    {"NSStringPboardType", "UTF8_STRING"},
    {"public.file-url", "text/uri-list"},
    {"public.png", "image/png"},
};

// Targets that describe the selection rather than hold data of it.
static const char *const metaTargets[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"};

static std::string targetOfType(const std::string &type) {
    for (const TypeMapping &m : typeMappings)
        if (type == m.type) return m.target;
    return type;
}

static std::string typeOfTarget(const std::string &target) {
    for (const TypeMapping &m : typeMappings)
        if (target == m.target) return m.type;
    return target;
}

// There is one clipboard; its handle is the address of this object.
static const char generalPasteboard = 0;
static UWord clipboardHandle() { return UWord(reinterpret_cast<uintptr_t>(&generalPasteboard)); }

static bool checkHandle(Word depth) {
    UWord handle = interpreterProxy->positive32BitValueOf(interpreterProxy->stackValue(depth));
    if (interpreterProxy->failed()) return false;
    if (handle != clipboardHandle()) {
        interpreterProxy->primitiveFail();
        return false;
    }
    return true;
}

// The bytes of a byte object on the stack, or false after failing the primitive.
static bool bytesAt(Word depth, std::string &out) {
    Word object = interpreterProxy->stackValue(depth);
    if (!interpreterProxy->isBytes(object)) {
        interpreterProxy->primitiveFail();
        return false;
    }
    out.assign(static_cast<const char *>(interpreterProxy->firstIndexableField(object)),
               size_t(interpreterProxy->byteSizeOf(object)));
    return true;
}

static Word newBytes(Word cls, const std::string &bytes) {
    Word object = interpreterProxy->instantiateClassindexableSize(cls, Word(bytes.size()));
    if (!object) return 0;
    std::memcpy(interpreterProxy->firstIndexableField(object), bytes.data(), bytes.size());
    return object;
}

static Word kjCreateClipboard() { return Word(clipboardHandle()); }

static void kjPasteboardClear() { kjClipboardReplace({}); }

static void kjPasteboardPutItemFlavordatalengthformatTypeformatLength(const std::string &data,
                                                                      const std::string &type) {
    kjClipboardReplace({{targetOfType(type), data}});
}

// The clipboard's data targets as pasteboard types, each once.
static std::vector<std::string> kjPasteboardCopyItemFlavorsitemNumber() {
    std::vector<std::string> types;
    for (const std::string &target : kjClipboardTargets()) {
        bool meta = false;
        for (const char *m : metaTargets) meta = meta || target == m;
        std::string type = typeOfTarget(target);
        bool seen = false;
        for (const std::string &t : types) seen = seen || t == type;
        if (!meta && !seen) types.push_back(type);
    }
    return types;
}

static Word kjPasteboardGetItemCount() { return Word(kjPasteboardCopyItemFlavorsitemNumber().size()); }

static bool kjPasteboardCopyItemFlavorDataformatformatLength(const std::string &type, std::string &data) {
    return kjClipboardRead(targetOfType(type), data);
}

static void ioCreateClipboard() {
    interpreterProxy->popthenPush(1, interpreterProxy->positive32BitIntegerFor(UWord(kjCreateClipboard())));
}

static void ioClearClipboard() {
    if (!checkHandle(0)) return;
    kjPasteboardClear();
    interpreterProxy->pop(1);
}

static void ioAddClipboardData() {
    std::string data, type;
    if (!checkHandle(2) || !bytesAt(1, data) || !bytesAt(0, type)) return;
    kjPasteboardPutItemFlavordatalengthformatTypeformatLength(data, type);
    interpreterProxy->pop(3);
}

static void ioGetClipboardFormat() {
    Word n = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed() || !checkHandle(1)) return;
    std::vector<std::string> types = kjPasteboardCopyItemFlavorsitemNumber();
    Word answer = interpreterProxy->nilObject();
    if (n >= 1 && n <= Word(types.size())) {
        answer = newBytes(interpreterProxy->classString(), types[size_t(n - 1)]);
        if (!answer) {
            interpreterProxy->primitiveFail();
            return;
        }
    }
    interpreterProxy->popthenPush(3, answer);
}

static void ioReadClipboardData() {
    std::string type, data;
    if (!checkHandle(1) || !bytesAt(0, type)) return;
    Word answer = interpreterProxy->nilObject();
    if (kjPasteboardCopyItemFlavorDataformatformatLength(type, data)) {
        answer = newBytes(interpreterProxy->classByteArray(), data);
        if (!answer) {
            interpreterProxy->primitiveFail();
            return;
        }
    }
    interpreterProxy->popthenPush(3, answer);
}

MODULE_FRAME("tolvan-1 (i)")

ExportEntry ClipboardExtendedPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(ioCreateClipboard, 0),
    EXPORT_PRIMITIVE_TAKING(ioClearClipboard, 1), EXPORT_PRIMITIVE_TAKING(ioAddClipboardData, 3),
    EXPORT_PRIMITIVE_TAKING(ioGetClipboardFormat, 2), EXPORT_PRIMITIVE_TAKING(ioReadClipboardData, 2),
    EXPORT_END,
};
