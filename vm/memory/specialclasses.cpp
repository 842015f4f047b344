// The shapes of the special classes the VM instantiates and the load-time check of the special
// objects array: every slot the VM reads without a further check is tested here once, so that a
// damaged or hostile image is refused with a message instead of crashing later.
#include "specialclasses.h"

#include <cstdio>

#include "objectformat.h"
#include "interpreter/scheduler.h"
#include "errors.h"

SpecialClassMemo specialClassMemos[56];

namespace {
struct Shape {
    int index;
    const char *name;
    UWord formats;      // bit f set: instance format f allowed
    UWord fixedFields;  // at least this many named fields
};

constexpr UWord Fixed = (1u << 0) | (1u << 1);
constexpr UWord Bytes = 0xF00;

// What the VM writes into instances of each class: byte or word bodies, an Array's slots, the
// named fields of a Point, a Message, a Semaphore, a context or a closure.
const Shape shapes[] = {
    {ClassBitmap, "Bitmap", 1u << 6, 0},
    {ClassString, "String", Bytes, 0},
    {ClassArray, "Array", 1u << 2, 0},
    {ClassFloat, "Float", 1u << 6, 0},
    {ClassMethodContext, "MethodContext", 1u << 3, 6},
    {ClassPoint, "Point", Fixed, 2},
    {ClassLargePositiveInteger, "LargePositiveInteger", Bytes, 0},
    {ClassMessage, "Message", Fixed, 3},
    {ClassSemaphore, "Semaphore", Fixed, 3},
    {ClassCharacter, "Character", Fixed, 1},
    {ClassByteArray, "ByteArray", Bytes, 0},
    {ClassBlockClosure, "BlockClosure", 1u << 3, 3},
    {ClassLargeNegativeInteger, "LargeNegativeInteger", Bytes, 0},
};

const Shape *shapeOf(int index) {
    for (const Shape &s : shapes)
        if (s.index == index) return &s;
    return nullptr;
}

bool hasShape(const Shape &s, UWord classOop) {
    if (isIntegerObject(classOop) || !isPointersNonImm(classOop) || numSlotsOf(classOop) <= InstanceSpecificationIndex)
        return false;
    UWord spec = fetchPointerofObject(InstanceSpecificationIndex, classOop);
    if (!isIntegerObject(spec)) return false;
    UWord w = spec - 1;
    if (!((s.formats >> instanceFormatOfFormat(w)) & 1)) return false;
    // An instance size below one word leaves no room for the header, and its count of named
    // fields wraps round to a huge one.
    if (instanceByteSizeOfFormat(w) < BytesPerWord) return false;
    // A compact index makes instances claim the class at that index of the compact classes.
    UWord cci = instanceCompactIndexOfFormat(w), table = compactClassTable();
    if (cci != 0 && !(isNonIntegerObject(table) && isPointersNonImm(table) && cci <= numSlotsOf(table)
                      && fetchPointerofObject(cci - 1, table) == classOop && compactClassesInUse[cci] == classOop))
        return false;
    return s.fixedFields == 0 || fixedFieldsOfFormat(w) >= s.fixedFields;
}
}  // namespace

bool specialClassHasShape(int index, UWord classOop) {
    const Shape *s = shapeOf(index);
    return s != nullptr && hasShape(*s, classOop);
}

const char *specialClassName(int index) {
    const Shape *s = shapeOf(index);
    return s ? s->name : nullptr;
}

UWord fitSpecialClassSlow(int index) {
    UWord c = splObj(index);
    // A class of a compact index is found through the compact classes: a table replaced by one
    // that is not sound is the fault to name.
    if (isNonIntegerObject(c) && isPointersNonImm(c) && numSlotsOf(c) > InstanceSpecificationIndex) {
        UWord spec = fetchPointerofObject(InstanceSpecificationIndex, c);
        if (isIntegerObject(spec)) {
            UWord cci = instanceCompactIndexOfFormat(spec - 1);
            if (cci != 0) isCompactClassAt(cci, c);
        }
    }
    if (!specialClassHasShape(index, c)) return 0;
    specialClassMemos[index] = {c, fetchPointerofObject(InstanceSpecificationIndex, c)};
    return c;
}

static bool isArrayOfSlots(UWord oop, UWord slots);
static void takeCompactClassesFrom(UWord table);

void forgetSpecialClasses() {
    for (SpecialClassMemo &m : specialClassMemos) m = {0, 0};
    soundCompactClassTable = soundSpecialSelectors = soundCharacterTable = 0;
    // Objects have moved or been exchanged: the copies follow the tables when these are still
    // sound (an unsound one is met at its next check).
    if (specialObjectsOop == 0 || !isArray(specialObjectsOop) || numSlotsOf(specialObjectsOop) <= CompactClasses) return;
    UWord table = splObj(CompactClasses);
    if (compactClassTableIsSound(table)) takeCompactClassesFrom(table);
    UWord characters = splObj(CharacterTable);
    if (isArrayOfSlots(characters, 256)) characterTableInUse = characters;
}

// ---- The tables read by index -----------------------------------------------------------

UWord soundCompactClassTable = 0, soundSpecialSelectors = 0, soundCharacterTable = 0;
UWord compactClassTableSlots = 0;
UWord compactClassesInUse[32];
UWord characterTableInUse = 0;

static bool isArrayOfSlots(UWord oop, UWord slots) {
    return isNonIntegerObject(oop) && formatOf(oop) == FormatIndexable && numSlotsOf(oop) >= slots;
}

// What the VM reads of a class it takes from the compact classes: its format word.
static bool isNilOrClass(UWord oop) {
    return oop == nilObj || (isNonIntegerObject(oop) && isPointersNonImm(oop) && numSlotsOf(oop) > InstanceSpecificationIndex
                             && isIntegerObject(fetchPointerofObject(InstanceSpecificationIndex, oop)));
}

bool compactClassTableIsSound(UWord table) {
    if (!isArrayOfSlots(table, compactClassTableSlots)) return false;
    for (UWord i = 0, n = numSlotsOf(table); i < n && i < 31; i++)
        if (!isNilOrClass(fetchPointerofObject(Word(i), table))) return false;
    return true;
}

static void takeCompactClassesFrom(UWord table) {
    UWord n = numSlotsOf(table);
    for (UWord i = 1; i < 32; i++) compactClassesInUse[i] = i <= n ? fetchPointerofObject(Word(i - 1), table) : nilObj;
}

void takeCompactClasses() {
    UWord table = splObj(CompactClasses);
    if (!compactClassTableIsSound(table)) error("special object 28 is not an Array of compact classes");
    takeCompactClassesFrom(table);
    soundCompactClassTable = table;
}

UWord checkCompactClassTableSlow() {
    takeCompactClasses();
    return soundCompactClassTable;
}

bool isCompactClassAt(UWord cci, UWord classOop) {
    if (cci == 0 || cci > 31) return false;
    UWord table = splObj(CompactClasses);
    if (table == soundCompactClassTable && cci <= numSlotsOf(table) && fetchPointerofObject(Word(cci - 1), table) == classOop
        && compactClassesInUse[cci] == classOop)
        return true;
    // The table was replaced or changed since it was checked: checked again (stopping the VM
    // when it is not sound), and the copy taken from it.
    takeCompactClasses();
    return cci <= numSlotsOf(splObj(CompactClasses)) && compactClassesInUse[cci] == classOop;
}

// Selectors are byte objects: a table of nils would send nil for every special selector, the
// error handling that follows too, without end.
UWord checkSpecialSelectorsSlow() {
    UWord table = splObj(SpecialSelectors);
    bool sound = isArrayOfSlots(table, 64);
    for (Word i = 0; sound && i < 64; i += 2) sound = isBytes(fetchPointerofObject(i, table));
    if (!sound) error("special object 23 is not an Array of 32 selector pairs");
    return soundSpecialSelectors = table;
}

UWord checkCharacterTableSlow() {
    UWord table = splObj(CharacterTable);
    if (!isArrayOfSlots(table, 256)) error("special object 24 is not an Array of 256 characters");
    characterTableInUse = table;
    return soundCharacterTable = table;
}

// ---- The load-time check ----------------------------------------------------------------

static char specialMessage[160];

static const char *badSpecial(int index, const char *what) {
    std::snprintf(specialMessage, sizeof specialMessage, "Bad image file: special object %d is not %s", index, what);
    return specialMessage;
}

static bool isPointersWithSlots(UWord oop, UWord slots) {
    return isNonIntegerObject(oop) && isPointersNonImm(oop) && numSlotsOf(oop) >= slots;
}

static bool isArrayWithSlots(UWord oop, UWord slots) {
    return isNonIntegerObject(oop) && formatOf(oop) == FormatIndexable && numSlotsOf(oop) >= slots;
}

// The scheduler: association → ProcessorScheduler(quiescentProcessLists, activeProcess), the
// lists an Array of LinkedLists, the active process a Process with a context to resume.
static const char *checkScheduler() {
    UWord association = splObj(SchedulerAssociation);
    if (!isPointersWithSlots(association, 2)) return badSpecial(SchedulerAssociation, "an association");
    UWord scheduler = fetchPointerofObject(1, association);
    if (!isPointersWithSlots(scheduler, 2)) return badSpecial(SchedulerAssociation, "an association of a scheduler");
    // The process lists are read only when processes switch, where they are checked again.
    UWord lists = fetchPointerofObject(ProcessListsIndex, scheduler);
    if (lists != nilObj && !isArrayWithSlots(lists, 1))
        return badSpecial(SchedulerAssociation, "a scheduler with an Array of process lists");
    for (UWord i = 0; lists != nilObj && i < numSlotsOf(lists); i++)
        if (!isPointersWithSlots(fetchPointerofObject(i, lists), 2))
            return badSpecial(SchedulerAssociation, "a scheduler whose process lists are lists");
    UWord active = fetchPointerofObject(ActiveProcessIndex, scheduler);
    if (!isPointersWithSlots(active, 4) || !isMethodContext(fetchPointerofObject(SuspendedContextIndex, active)))
        return badSpecial(SchedulerAssociation, "a scheduler whose active process has a context");
    return nullptr;
}

const char *checkSpecialClasses() {
    for (const Shape &s : shapes) {
        UWord c = splObj(s.index);
        // A class an image leaves out is nil; the instantiation check refuses it then.
        if (c != nilObj && !hasShape(s, c)) {
            std::snprintf(specialMessage, sizeof specialMessage,
                          "Bad image file: special object %d (%s) is not a class of the format the VM needs",
                          s.index, s.name);
            return specialMessage;
        }
    }
    return nullptr;
}

const char *checkSpecialObjectsForInterpreter() {
    UWord smallInteger = splObj(ClassSmallInteger);
    if (!isPointersWithSlots(smallInteger, InstanceSpecificationIndex + 1)
        || !isIntegerObject(fetchPointerofObject(InstanceSpecificationIndex, smallInteger)))
        return badSpecial(ClassSmallInteger, "a class");
    if (const char *problem = checkScheduler()) return problem;
    UWord selectors = splObj(SpecialSelectors);
    if (!isArrayWithSlots(selectors, 64)) return badSpecial(SpecialSelectors, "an Array of 32 selector pairs");
    for (UWord i = 1; i < 64; i += 2)
        if (!isIntegerObject(fetchPointerofObject(i, selectors)))
            return badSpecial(SpecialSelectors, "an Array of selectors and argument counts");
    // Nil only in a heap built without characters (the unit tests' hand-built heaps).
    UWord characters = splObj(CharacterTable);
    UWord characterClass = splObj(ClassCharacter);
    if (characters != nilObj && (!isArrayWithSlots(characters, 256) || characterClass == nilObj))
        return badSpecial(CharacterTable, "an Array of 256 characters");
    for (UWord i = 0; characters != nilObj && i < 256; i++) {
        UWord ch = fetchPointerofObject(i, characters);
        if (!isPointersWithSlots(ch, 1) || fetchClassOfNonImm(ch) != characterClass)
            return badSpecial(CharacterTable, "an Array of 256 characters");
    }
    UWord external = splObj(ExternalObjectsArray);
    if (external != nilObj && !isArrayWithSlots(external, 0)) return badSpecial(ExternalObjectsArray, "an Array");
    return nullptr;
}
