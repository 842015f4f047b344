// Runs BitBltPlugin's primitives on a small hand-built heap, through the module loader and
// the interpreter proxy, for the Python tests beside it. It reads commands on standard input
// and answers each on one line of standard output:
//   let EXPR                    defines object number k (0, 1, ...) and answers its number
//   slot @k INDEX EXPR          stores into a slot of a pointers object
//   set @k INDEX WORD           stores a word of a words object
//   get @k                      answers the words of a words object (hex)
//   call PRIM RECV ARG...       runs a primitive: "ok RESULT AL AT AR AB" or "fail CODE"
//   pair RULE S D X W ARG...    a one-word transfer on the objects made by `pairs`
//   surface W H D MSB           registers a surface of its own memory and answers its id
//   surfacelog                  answers and clears the lock calls the surfaces saw
//   refuselocks PASS FAIL       lets PASS lock calls through, then refuses FAIL of them
//   export NAME ARGS...         calls copyBits, loadBitBltFrom or copyBitsFromtoat directly
// EXPR: nil, iN (SmallInteger), fX (Float), W n w... (Bitmap, hex words), B n b... (ByteArray),
// S text (String), P n e... (a pointers object of n slots), A n e... (Array), @k (object k).
#include <sys/mman.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "memory/rememberedset.h"
#include "interpreter/registers.h"
#include "interpreterproxy.h"
#include "objectmemory.h"
#include "world.h"

namespace bitblt {
extern Word affectedL, affectedT, affectedR, affectedB;
}

using world::Method;
using world::World;

static World *w;
static InterpreterProxy *proxy;
static std::vector<UWord> objects;
static std::map<int, UWord> pointerClasses;
static UWord Bitmap;
static UWord stack[256];

// Objects are kept alive by the test's own vector only; nothing here collects
// (the heap is large and the threshold is never reached).
static UWord parse(std::istream &in);

static UWord words(std::istream &in) {
    UWord n;
    in >> n;
    UWord oop = UWord(proxy->instantiateClassindexableSize(Word(Bitmap), Word(n)));
    for (UWord i = 0; i < n; i++) {
        std::string t;
        in >> t;
        longAtput(oop + 4 + 4 * i, UWord(std::stoul(t, nullptr, 16)));
    }
    return oop;
}

static UWord pointers(std::istream &in, bool array) {
    int n;
    in >> n;
    std::vector<UWord> elements;
    for (int i = 0; i < n; i++) elements.push_back(parse(in));
    if (array) return w->array(elements);
    UWord &c = pointerClasses[n];
    if (!c) c = w->cls("Obj" + std::to_string(n), w->Object, 1, UWord(n));
    return w->instance(c, elements);
}

static UWord parse(std::istream &in) {
    std::string t;
    in >> t;
    if (t == "nil") return w->nil;
    if (t[0] == 'i') return integerObjectOf(std::stol(t.substr(1)));
    if (t[0] == 'f') return w->floatObject(std::stod(t.substr(1)));
    if (t[0] == '@') return objects.at(std::stoul(t.substr(1)));
    if (t == "W") return words(in);
    if (t == "S") {
        std::string text;
        in >> text;
        return w->str(text);
    }
    if (t == "B") {
        UWord n;
        in >> n;
        UWord oop = UWord(proxy->instantiateClassindexableSize(Word(w->ByteArray), Word(n)));
        for (UWord i = 0; i < n; i++) {
            int b;
            in >> b;
            byteAtput(oop + 4 + i, uint8_t(b));
        }
        return oop;
    }
    if (t == "P") return pointers(in, false);
    if (t == "A") return pointers(in, true);
    std::fprintf(stderr, "bad expression %s\n", t.c_str());
    std::exit(2);
}

static std::string describe(UWord oop) {
    if (isIntegerObject(oop)) return std::to_string(integerValueOf(oop));
    if (fetchClassOf(oop) == w->LargePositiveInteger) return "L" + std::to_string(proxy->positive32BitValueOf(Word(oop)));
    for (size_t k = 0; k < objects.size(); k++)
        if (objects[k] == oop) return "@" + std::to_string(k);
    return "obj";
}

static void *function(const std::string &name) {
    void *f = proxy->ioLoadFunctionFrom(name.c_str(), "BitBltPlugin");
    if (!f) {
        std::fprintf(stderr, "no function %s\n", name.c_str());
        std::exit(2);
    }
    return f;
}

// Runs a primitive with the receiver and arguments on a stack of our own; a failure leaves
// the stack as it was.
static std::string callPrimitive(void (*primitive)(), UWord receiver, const std::vector<UWord> &args) {
    UWord saved = stackPointer;
    stackPointer = addressOf(&stack[200]);
    UWord base = stackPointer;
    push(receiver);
    for (UWord a : args) push(a);
    argumentCount = Word(args.size());
    primFailCode = 0;
    primitive();
    std::string answer;
    if (primFailCode) {
        answer = "fail " + std::to_string(primFailCode);
        if (stackPointer != base - 4 * (args.size() + 1)) answer += " stack-changed";
    } else {
        answer = "ok " + describe(stackTop());
        if (stackPointer != base - 4) answer += " stack-wrong";
        answer += " " + std::to_string(bitblt::affectedL) + " " + std::to_string(bitblt::affectedT) + " " +
                  std::to_string(bitblt::affectedR) + " " + std::to_string(bitblt::affectedB);
    }
    primFailCode = 0;
    stackPointer = saved;
    return answer;
}

// ---- Surfaces of our own memory ---------------------------------------------------

// The bits of a surface end at a page that may not be touched, so that a read past them faults.
struct OwnSurface {
    Word width, height, depth, msb, pitch;
    UWord *bits;
    size_t words;
};
static std::vector<std::unique_ptr<OwnSurface>> surfaces;
static std::ostringstream surfaceLog;
static Word passLocks = 0, failLocks = 0;  // lock calls to let through, then to refuse

static Word getFormat(Word handle, Word *wd, Word *ht, Word *dp, Word *msb) {
    OwnSurface *s = surfaces.at(size_t(handle)).get();
    *wd = s->width, *ht = s->height, *dp = s->depth, *msb = s->msb;
    return 1;
}
static UWord lockSurface(Word handle, Word *pitch, Word x, Word y, Word wd, Word ht) {
    surfaceLog << " lock" << handle << "(" << x << "," << y << "," << wd << "," << ht << ")";
    if (passLocks > 0) {
        passLocks--;
    } else if (failLocks > 0) {
        failLocks--;
        surfaceLog << "refused";
        return 0;
    }
    OwnSurface *s = surfaces.at(size_t(handle)).get();
    *pitch = s->pitch;
    return addressOf(s->bits);
}
static Word unlockSurface(Word handle, Word x, Word y, Word wd, Word ht) {
    surfaceLog << " unlock" << handle << "(" << x << "," << y << "," << wd << "," << ht << ")";
    return 1;
}
struct Dispatch {
    Word major, minor;
    void *format, *lock, *unlock, *show;
};
static std::vector<std::unique_ptr<Dispatch>> records;
static Dispatch dispatch = {1, 0, reinterpret_cast<void *>(getFormat), reinterpret_cast<void *>(lockSurface),
                            reinterpret_cast<void *>(unlockSurface), nullptr};

int main() {
    World world;
    w = &world;
    world.define(Method{world.UndefinedObject, "yourself", 0, 0, {}, {world::bc::returnSelf}});
    world.run(world.nil, "yourself");
    proxy = kjGetInterpreterProxy();
    Bitmap = world.cls("Bitmap", world.Object, 6, 0);
    typedef Word (*Register)(Word, Dispatch *, Word *);
    auto registerSurface = reinterpret_cast<Register>(proxy->ioLoadFunctionFrom("ioRegisterSurface", "SurfacePlugin"));
    auto copyBits = reinterpret_cast<Word (*)()>(function("copyBits"));
    auto loadBitBltFrom = reinterpret_cast<Word (*)(Word)>(function("loadBitBltFrom"));
    auto copyBitsFromtoat = reinterpret_cast<Word (*)(Word, Word, Word)>(function("copyBitsFromtoat"));
    auto primitiveCopyBits = reinterpret_cast<void (*)()>(function("primitiveCopyBits"));
    // The objects of `pair`: a BitBlt, its destination and source bits.
    UWord pairBlt = 0, pairDest = 0, pairSource = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op.empty() || op[0] == '#') continue;
        if (op == "let") {
            objects.push_back(parse(in));
            std::cout << objects.size() - 1 << "\n";
        } else if (op == "slot") {
            UWord object = parse(in);
            int index;
            in >> index;
            storePointerofObjectwithValue(index, object, parse(in));
            std::cout << "ok\n";
        } else if (op == "set") {
            UWord object = parse(in);
            UWord index;
            std::string t;
            in >> index >> t;
            longAtput(object + 4 + 4 * index, UWord(std::stoul(t, nullptr, 16)));
            std::cout << "ok\n";
        } else if (op == "get") {
            UWord object = parse(in);
            UWord n = UWord(proxy->slotSizeOf(Word(object)));
            if (proxy->isBytes(Word(object))) {
                for (UWord i = 0; i < n; i++) std::cout << (i ? " " : "") << int(byteAt(object + 4 + i));
            } else {
                char buffer[12];
                for (UWord i = 0; i < n; i++) {
                    std::snprintf(buffer, sizeof buffer, "%x", longAt(object + 4 + 4 * i));
                    std::cout << (i ? " " : "") << buffer;
                }
            }
            std::cout << "\n";
        } else if (op == "call") {
            std::string name;
            in >> name;
            UWord receiver = parse(in);
            std::vector<UWord> args;
            while (in >> std::ws, !in.eof()) args.push_back(parse(in));
            std::cout << callPrimitive(reinterpret_cast<void (*)()>(function(name)), receiver, args) << "\n";
        } else if (op == "pairs") {
            // pairs DEPTH: one-word Forms of that depth (negative: LSB order) and a BitBlt on them.
            int depth;
            in >> depth;
            int ppw = 32 / std::abs(depth);
            UWord destForm = world.instance(pointerClasses[4] ? pointerClasses[4]
                                                             : (pointerClasses[4] = world.cls("Obj4", world.Object, 1, 4)),
                                            {0, 0, 0, 0});
            std::istringstream one("W 1 0");
            pairDest = parse(one);
            std::istringstream two("W 1 0");
            pairSource = parse(two);
            UWord sourceForm = world.instance(pointerClasses[4], {pairSource, integerObjectOf(ppw), integerObjectOf(1),
                                                                  integerObjectOf(depth)});
            storePointerofObjectwithValue(0, destForm, pairDest);
            storePointerofObjectwithValue(1, destForm, integerObjectOf(ppw));
            storePointerofObjectwithValue(2, destForm, integerObjectOf(1));
            storePointerofObjectwithValue(3, destForm, integerObjectOf(depth));
            if (!pointerClasses[15]) pointerClasses[15] = world.cls("Obj15", world.Object, 1, 15);
            std::vector<UWord> slots(15, world.nil);
            slots[0] = destForm;
            slots[1] = sourceForm;
            pairBlt = world.instance(pointerClasses[15], slots);
            objects.push_back(pairBlt);
            std::cout << objects.size() - 1 << "\n";
        } else if (op == "pair") {
            int rule;
            std::string s, d;
            int x, width;
            in >> rule >> s >> d >> x >> width;
            std::vector<UWord> args;
            while (in >> std::ws, !in.eof()) args.push_back(parse(in));
            storePointerofObjectwithValue(3, pairBlt, integerObjectOf(rule));
            storePointerofObjectwithValue(4, pairBlt, integerObjectOf(x));
            storePointerofObjectwithValue(6, pairBlt, integerObjectOf(width));
            storePointerofObjectwithValue(8, pairBlt, integerObjectOf(x));
            longAtput(pairSource + 4, UWord(std::stoul(s, nullptr, 16)));
            longAtput(pairDest + 4, UWord(std::stoul(d, nullptr, 16)));
            std::string answer = callPrimitive(primitiveCopyBits, pairBlt, args);
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "%x", longAt(pairDest + 4));
            std::istringstream result(answer);
            std::string status, value;
            result >> status >> value;
            if (status == "ok" && value == describe(pairBlt)) value = "self";
            std::cout << buffer << " " << (status == "ok" ? value : "fail") << "\n";
        } else if (op == "surface") {
            surfaces.push_back(std::make_unique<OwnSurface>());
            OwnSurface *s = surfaces.back().get();
            in >> s->width >> s->height >> s->depth >> s->msb;
            s->pitch = (s->width * s->depth + 31) / 32 * 4;
            s->words = size_t(s->pitch / 4 * s->height);
            size_t page = 4096, bytes = (s->words * 4 + page - 1) / page * page;
            auto *memory = static_cast<uint8_t *>(mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            mprotect(memory + bytes, page, PROT_NONE);
            s->bits = reinterpret_cast<UWord *>(memory + bytes - s->words * 4);
            for (size_t i = 0; i < s->words; i++) {
                std::string t;
                in >> t;
                s->bits[i] = t.empty() ? 0 : UWord(std::stoul(t, nullptr, 16));
            }
            Word id = -1;
            registerSurface(Word(surfaces.size() - 1), &dispatch, &id);
            objects.push_back(integerObjectOf(id));
            std::cout << objects.size() - 1 << "\n";
        } else if (op == "surfacebits") {
            size_t index;
            in >> index;
            char buffer[12];
            const OwnSurface *s = surfaces.at(index).get();
            for (size_t i = 0; i < s->words; i++) {
                std::snprintf(buffer, sizeof buffer, "%x", s->bits[i]);
                std::cout << (i ? " " : "") << buffer;
            }
            std::cout << "\n";
        } else if (op == "register") {
            // register MAJOR MINOR: a record of those versions; answers "ANSWER ID".
            records.push_back(std::make_unique<Dispatch>(dispatch));
            Dispatch *record = records.back().get();
            in >> record->major >> record->minor;
            Word id = -1;
            Word answer = registerSurface(0, record, &id);
            std::cout << answer << " " << id << "\n";
        } else if (op == "unregister" || op == "find" || op == "lock" || op == "shutdown") {
            Word id = 0, answer;
            in >> id;
            primFailCode = 0;
            if (op == "unregister") {
                answer = reinterpret_cast<Word (*)(Word)>(proxy->ioLoadFunctionFrom("ioUnregisterSurface", "SurfacePlugin"))(id);
            } else if (op == "find") {
                std::string which;
                in >> which;
                Word handle = -1;
                Dispatch other = dispatch;
                const Dispatch *record = which == "null" ? nullptr : which == "other" ? &other : records.at(size_t(id)).get();
                answer = reinterpret_cast<Word (*)(Word, const Dispatch *, Word *)>(
                    proxy->ioLoadFunctionFrom("ioFindSurface", "SurfacePlugin"))(id, record, &handle);
            } else if (op == "lock") {
                Word pitch = 0;
                answer = Word(reinterpret_cast<UWord (*)(Word, Word *, Word, Word, Word, Word)>(
                    proxy->ioLoadFunctionFrom("ioLockSurface", "SurfacePlugin"))(id, &pitch, 0, 0, 1, 1));
                answer = answer != 0;
            } else {
                answer = reinterpret_cast<Word (*)()>(proxy->ioLoadFunctionFrom("shutdownModule", "SurfacePlugin"))();
            }
            std::cout << answer << " " << primFailCode << "\n";
            primFailCode = 0;
        } else if (op == "name") {
            std::cout << reinterpret_cast<const char *(*)()>(proxy->ioLoadFunctionFrom("getModuleName", "SurfacePlugin"))() << "\n";
        } else if (op == "refuselocks") {
            in >> passLocks >> failLocks;
            std::cout << "ok\n";
        } else if (op == "surfacelog") {
            std::cout << surfaceLog.str() << "\n";
            surfaceLog.str("");
        } else if (op == "export") {
            std::string name;
            in >> name;
            primFailCode = 0;
            Word answer = 0;
            if (name == "loadBitBltFrom") answer = loadBitBltFrom(Word(parse(in)));
            else if (name == "copyBits") answer = copyBits();
            else {
                Word a, b, c;
                in >> a >> b >> c;
                answer = copyBitsFromtoat(a, b, c);
            }
            std::cout << answer << " " << primFailCode << " " << bitblt::affectedL << " " << bitblt::affectedT << " "
                      << bitblt::affectedR << " " << bitblt::affectedB << "\n";
            primFailCode = 0;
        } else {
            std::fprintf(stderr, "bad command %s\n", op.c_str());
            return 2;
        }
    }
    return 0;
}
