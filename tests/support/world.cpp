// The hand-built heap of world.h.
#include "world.h"
#include "heapbuilding.h"
#include "interpreter/interrupts.h"

#include <sys/mman.h>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include "memory/allocation.h"
#include "primitives/primitivetable.h"
#include "interpreter/stackpages.h"

namespace world {

// Builds a heap of objects in an anonymous mapping and runs the interpreter over it. The
// constructor lays down nil and the classes; later calls append objects at freeStart and note
// classes, symbols and methods in maps. runContext turns those maps into method dictionaries,
// fills the special objects array, makes a process for the given context and enters the
// interpreter, so methods must be defined before it. Results come back through two primitives that
// append to the records of the World in current, so one World can be in use at a time.
static World *current = nullptr;
static jmp_buf leaveInterpreter;

// Records the argument and leaves the interpreter.
static void primitiveRecordAndStop() {
    current->records.push_back(stackTop());
    // Control reappears at the setjmp in runContext with the value 1, so the record has to be
    // stored before this jump.
    longjmp(leaveInterpreter, 1);
}
// Records the argument and answers the receiver.
static void primitiveRecord() {
    current->records.push_back(stackTop());
    pop(1);
}

static const char *specialSelectorNames[32] = {
    "+", "-", "<", ">", "<=", ">=", "=", "~=", "*", "/", "\\\\", "@", "bitShift:", "//", "bitAnd:", "bitOr:",
    "at:", "at:put:", "size", "next", "nextPut:", "atEnd", "==", "class", "blockCopy:", "value", "value:", "do:",
    "new", "new:", "x", "y"};
// Runs parallel to specialSelectorNames: entry 17 gives at:put: its 2. A selector added or moved
// in one table needs the same change in the other.
static const int specialSelectorArgs[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                            1, 2, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0};

World::World(Word stackPages) : pageCount(stackPages) {
    const UWord bytes = 64u << 20;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("no memory for the test heap");
    base = addressOf(p);
    limit = base + bytes;
    memory = heapBase = youngStart = base;
    freeStart = base + 16;
    // The words before the first object are a free chunk, so that heap walks start right.
    longAtput(base, 16 | HeaderTypeFree);
    scavengeThreshold = reserveStart = endOfMemory = memoryLimit = limit - 1024;
    // nil first, with its class patched in once UndefinedObject exists.
    nil = allocate(0, 0, 0, 0, 0);
    nilObj = nil;
    Object = cls("Object", nil, 0, 0);
    UndefinedObject = cls("UndefinedObject", Object, 0, 0);
    longAtput(nil - 4, UndefinedObject | HeaderTypeClass);
    True = cls("True", Object, 0, 0);
    False = cls("False", Object, 0, 0);
    trueObject = allocate(True, 0, 0, 0, 0);
    falseObject = allocate(False, 0, 0, 0, 0);
    trueObj = trueObject;
    falseObj = falseObject;
    SmallInteger = cls("SmallInteger", Object, 0, 0);
    Array = cls("Array", Object, 2, 0, 3);
    String = cls("String", Object, 8, 0, 11);
    Symbol = cls("Symbol", String, 8, 0);
    Float = cls("Float", Object, 6, 0, 6);
    LargePositiveInteger = cls("LargePositiveInteger", Object, 8, 0, 5);
    LargeNegativeInteger = cls("LargeNegativeInteger", LargePositiveInteger, 8, 0, 4);
    MethodContext = cls("MethodContext", Object, 3, 6, 14);
    BlockClosure = cls("BlockClosure", Object, 3, 3);
    Message = cls("Message", Object, 1, 3);
    Point = cls("Point", Object, 1, 2);
    Association = cls("Association", Object, 1, 2);
    Process = cls("Process", Object, 1, 4);
    Scheduler = cls("ProcessorScheduler", Object, 1, 2);
    CompiledMethod = cls("CompiledMethod", Object, 12, 0);
    Character = cls("Character", Object, 1, 1);
    MethodDictionary = cls("MethodDictionary", Object, 3, 2);
    ByteArray = cls("ByteArray", Object, 8, 0);
    current = this;
}

// The stack pages are released while the heap is still mapped, and specialObjectsOop is cleared so
// that it does not keep an address in the unmapped range.
World::~World() {
    releaseStackPages();
    munmap(pointerTo<void>(base), limit - base);
    current = nullptr;
    specialObjectsOop = 0;
}

// A CompiledMethod uses both slots and bytes. Pointer slots start out as nil, which the probing in
// installDictionaries relies on.
UWord World::allocate(UWord classOop, UWord compactIndex, UWord fmt, UWord slots, UWord bytes) {
    return writeObjectAtFreeStart(classOop, compactIndex, fmt, slots, bytes, nil);
}

// Slot 0 takes the superclass and slot 2 the format word; slot 1 waits for installDictionaries,
// which finds the class through names. Object is still 0 during the first call, so that class
// becomes its own class, and later ones have Object as their class.
UWord World::cls(const std::string &name, UWord superclass, UWord fmt, UWord fixedFields, UWord compactIndex) {
    UWord c = allocate(0, 0, 1, 7, 0);
    longAtput(c - 4, (Object ? Object : c) | HeaderTypeClass);  // no metaclasses in this world
    storePointerUncheckedofObjectwithValue(0, c, superclass);
    storePointerUncheckedofObjectwithValue(2, c, classFormatWord(fmt, fixedFields, compactIndex));
    names[c] = name;
    return c;
}

// Interned, so equal names give one address; the method tables are keyed by that address and would
// miss a second copy.
UWord World::sym(const std::string &name) {
    auto it = symbols.find(name);
    if (it != symbols.end()) return it->second;
    UWord s = allocate(Symbol, 0, 8, 0, name.size());
    std::memcpy(pointerTo<void>(s + 4), name.data(), name.size());
    symbols[name] = s;
    return s;
}

UWord World::str(const std::string &text) {
    UWord s = allocate(String, 11, 8, 0, text.size());
    std::memcpy(pointerTo<void>(s + 4), text.data(), text.size());
    return s;
}

UWord World::array(const std::vector<UWord> &elements) {
    UWord a = allocate(Array, 3, 2, elements.size(), 0);
    for (size_t i = 0; i < elements.size(); i++) storePointerUncheckedofObjectwithValue(i, a, elements[i]);
    return a;
}

UWord World::association(UWord key, UWord value) { return instance(Association, {key, value}); }

// Missing fixed fields become nil and extra values are kept as further slots: a BlockClosure, with
// 3 fixed fields, gets 4 slots from 4 values.
UWord World::instance(UWord classOop, std::vector<UWord> fields) {
    UWord w = formatWordOfClass(classOop);
    UWord fixed = fixedFieldsOfFormat(w);
    if (fields.size() < fixed) fields.resize(fixed, nil);
    UWord o = allocate(classOop, instanceCompactIndexOfFormat(w), instanceFormatOfFormat(w), fields.size(), 0);
    for (size_t i = 0; i < fields.size(); i++) storePointerUncheckedofObjectwithValue(i, o, fields[i]);
    return o;
}

UWord World::floatObject(double d) {
    UWord f = allocate(Float, 6, 6, 2, 0);
    std::memcpy(pointerTo<void>(f + 4), &d, 8);
    return f;
}

UWord World::largePositive(UWord value) {
    UWord l = allocate(LargePositiveInteger, 5, 8, 0, 4);
    storeLong32ofObjectwithValue(0, l, value);
    return l;
}

double World::floatValue(UWord oop) const {
    double d;
    std::memcpy(&d, pointerTo<void>(oop + 4), 8);
    return d;
}

std::string World::className(UWord oop) const {
    auto it = names.find(fetchClassOf(oop));
    return it == names.end() ? "?" : it->second;
}

std::string World::symbolText(UWord oop) const {
    return std::string(pointerTo<const char>(oop + 4), byteSizeOf(oop));
}

UWord World::compiledMethod(const Method &m) {
    std::vector<UWord> literals = m.literals;
    // The last literal ties the method to its class, where super sends look for it, so even an
    // empty literal list gives L = 1.
    literals.push_back(association(sym(names[m.cls]), m.cls));
    UWord L = literals.size();
    // Bit 0 is the SmallInteger tag. Primitive 19 with one argument, one temporary and L = 1 gives
    // 1 + 38 + 1024 + 524288 + 33554432 = 34079783. The counts are not masked: L must stay below
    // 256, temps below 64 and args below 16, or they run into the next field. Primitive bits above
    // the low nine go to bit 29.
    UWord header = 1 | ((m.primitive & 0x1FF) << 1) | (L << 10) | (m.largeFrame ? 1u << 18 : 0) |
                   (UWord(m.temps) << 19) | (UWord(m.args) << 25) | ((m.primitive >> 9) << 29);
    UWord cm = allocate(CompiledMethod, 0, 12, 1 + L, m.bytes.size());
    storePointerUncheckedofObjectwithValue(0, cm, header);
    for (UWord i = 0; i < L; i++) storePointerUncheckedofObjectwithValue(1 + i, cm, literals[i]);
    std::memcpy(pointerTo<void>(cm + 4 + 4 * (1 + L)), m.bytes.data(), m.bytes.size());
    return cm;
}

UWord World::define(const Method &m) {
    UWord cm = compiledMethod(m);
    methods[m.cls][sym(m.selector)] = cm;
    return cm;
}

// Key 0 is no symbol's address, so it serves as a mark for installDictionaries, where it outweighs
// any methods defined for the class.
void World::removeMethodDictionary(UWord classOop) { methods[classOop][0] = 0; }

void World::installDictionaries() {
    // Indexing creates an empty table, so a class without methods still gets a real dictionary;
    // nil is kept for the marked classes.
    for (auto &[classOop, name] : names) methods[classOop];
    for (auto &[classOop, table] : methods) {
        if (table.count(0)) {
            storePointerUncheckedofObjectwithValue(1, classOop, nil);
            continue;
        }
        // The capacity is a power of two, for the mask below, and at least twice the entries, so a
        // probe always meets a nil. Three methods give n = 8 and a dictionary of 10 slots, the
        // first two being the tally and the values array.
        UWord n = 4;
        while (n < table.size() * 2) n *= 2;
        UWord dict = allocate(MethodDictionary, 0, 3, n + 2, 0);
        UWord values = array(std::vector<UWord>(n, nil));
        storePointerUncheckedofObjectwithValue(0, dict, integerObjectOf(table.size()));
        storePointerUncheckedofObjectwithValue(1, dict, values);
        for (auto &[selector, cm] : table) {
            // Linear probing that wraps at the end: with n = 4, a hash of 7 starts at 3 and goes
            // on to 0. The method takes the same index in values.
            UWord i = hashBitsOf(selector) & (n - 1);
            while (fetchPointerofObject(i + 2, dict) != nil) i = (i + 1) & (n - 1);
            storePointerUncheckedofObjectwithValue(i + 2, dict, selector);
            storePointerUncheckedofObjectwithValue(i, values, cm);
        }
        storePointerUncheckedofObjectwithValue(1, classOop, dict);
    }
}

void World::linkSpecialObjects() {
    specials = array(std::vector<UWord>(56, nil));
    specialObjectsOop = specials;
    auto set = [&](int i, UWord v) { storePointerUncheckedofObjectwithValue(i, specials, v); };
    set(0, nil);
    set(1, falseObject);
    set(2, trueObject);
    set(5, SmallInteger);
    set(6, String);
    set(7, Array);
    set(9, Float);
    set(10, MethodContext);
    set(12, Point);
    set(13, LargePositiveInteger);
    set(15, Message);
    set(19, Character);
    set(20, sym("doesNotUnderstand:"));
    set(21, sym("cannotReturn:"));
    std::vector<UWord> selectors;
    for (int i = 0; i < 32; i++) {
        selectors.push_back(sym(specialSelectorNames[i]));
        selectors.push_back(integerObjectOf(specialSelectorArgs[i]));
    }
    set(23, array(selectors));
    std::vector<UWord> characters;
    for (int i = 0; i < 256; i++) characters.push_back(instance(Character, {integerObjectOf(i)}));
    set(24, array(characters));
    set(25, sym("mustBeBoolean"));
    set(26, ByteArray);
    // Element k - 1 holds the class for compact index k, and must agree with the index given to
    // cls: String has 11 there and stands in compact[10].
    std::vector<UWord> compact(31, nil);
    compact[2] = Array;
    compact[3] = LargeNegativeInteger;
    compact[4] = LargePositiveInteger;
    compact[5] = Float;
    compact[10] = String;
    compact[13] = MethodContext;
    compactClasses = array(compact);
    set(28, compactClasses);
    set(34, sym("cannotInterpret:"));
    set(36, BlockClosure);
    set(42, LargeNegativeInteger);
    set(48, sym("aboutToReturn:through:"));
    set(49, sym("run:with:in:"));
    set(51, array({sym("generic"), sym("bad receiver"), sym("bad argument"), sym("bad index")}));
}

// Six fixed fields leave 56 stack cells in a large context and 16 in a small one, and stack must
// fit in them. A negative pc is stored as nil, and field 4 stays nil.
UWord World::newContext(UWord methodOop, UWord receiver, UWord sender, Word pc, const std::vector<UWord> &stack) {
    UWord large = methodHeaderHasLargeFrame(headerOf(methodOop));
    UWord slots = large ? 62 : 22;
    UWord ctx = allocate(MethodContext, 14, 3, slots, 0);
    storePointerUncheckedofObjectwithValue(0, ctx, sender);
    storePointerUncheckedofObjectwithValue(1, ctx, pc < 0 ? nil : integerObjectOf(pc));
    storePointerUncheckedofObjectwithValue(2, ctx, integerObjectOf(stack.size()));
    storePointerUncheckedofObjectwithValue(3, ctx, methodOop);
    storePointerUncheckedofObjectwithValue(5, ctx, receiver);
    for (size_t i = 0; i < stack.size(); i++) storePointerUncheckedofObjectwithValue(6 + i, ctx, stack[i]);
    return ctx;
}

UWord World::runContext(UWord context) {
    // Both recorders must be defined before installDictionaries runs, and in Object, so that
    // receivers whose classes inherit from it understand them.
    define({Object, "record:", 1, 1, {}, {bc::returnSelf}, ResultPrimitive});
    define({Object, "note:", 1, 1, {}, {bc::returnSelf}, ResultPrimitive + 1});
    installDictionaries();
    linkSpecialObjects();
    // The process holds the context to resume in slot 1 and its priority, 4, in slot 2. The
    // interpreter reaches it through the scheduler, the value of the association in special object
    // 3.
    UWord process = instance(Process, {nil, context, integerObjectOf(4), nil});
    UWord scheduler = instance(Scheduler, {nil, process});
    schedulerAssociation = association(sym("Processor"), scheduler);
    storePointerUncheckedofObjectwithValue(3, specials, schedulerAssociation);
    primitiveTable[ResultPrimitive] = addressOf(&primitiveRecordAndStop);
    primitiveTable[ResultPrimitive + 1] = addressOf(&primitiveRecord);
    resetInterpreterStateForNewImage();
    numStackPages = pageCount;
    // Eden and the context reserve after the built objects, as after loading an image.
    edenBytes = 4u << 20;
    totalObjectCount = 0;
    memoryLimit = limit - 24;
    initializeMemoryFirstFree(freeStart);
    static std::chrono::steady_clock::time_point start;
    start = std::chrono::steady_clock::now();
    // The interpreter starts the heartbeat; its requests would make event-check counts vary
    // from run to run, so the tests' worlds run without them.
    suppressHeartbeatFlag = 1;
    // setjmp answers 0 at first and the interpreter starts; primitiveRecordAndStop returns here
    // with 1, which skips the call and goes on to the timing and cleanup.
    if (setjmp(leaveInterpreter) == 0) interpret();
    lastInterpretSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    primitiveTable[ResultPrimitive] = 0;
    primitiveTable[ResultPrimitive + 1] = 0;
    // records is not cleared between runs, so this is the latest value over the World's whole
    // life; 0 means that none was recorded.
    return records.empty() ? 0 : records.back();
}

UWord World::run(UWord receiver, const std::string &selector) {
    // starter: self record: (self <selector>)
    Method starter{Object, "tolvanStarter", 0, 0, {sym(selector), sym("record:")},
                   {bc::pushSelf, bc::pushSelf, bc::send0(0), bc::send1(1), bc::popTop, bc::returnSelf}};
    // The starter is entered through its context, not by lookup, so it needs no dictionary entry.
    // Its first pushSelf becomes the receiver of record:, its second the receiver of the selector.
    UWord cm = compiledMethod(starter);
    // A context's pc counts the bytes after the object header from 1. The starter has three
    // literals, so its first bytecode is 20 bytes past the oop and the pc is 17.
    Word firstPC = static_cast<Word>(firstBytecodeOffsetOf(cm)) - 3;
    return runContext(newContext(cm, receiver, nil, firstPC, {}));
}

}  // namespace world
