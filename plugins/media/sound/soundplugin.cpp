// SoundPlugin: the image's sound output and input. Each primitive checks its arguments, turns
// the image's 1-based indices into the driver's, calls one sound-driver entry point and answers
// its result. A sound buffer is a words object of 16-bit samples, two to a word: a stereo frame
// is one word, left sample first.
#include <cstdint>
#include "moduleframe.h"
#include "sounddriver.h"

#define MODULE_NAME "SoundPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

bool isWordsObject(Word oop) { return !vm()->isIntegerObject(oop) && vm()->isWords(oop); }

// The stereo flag: true or false; anything else fails the primitive.
Word stereoFlag(Word oop) { return vm()->booleanValueOf(oop); }

// Answers the receiver when the driver answered non-zero and nothing failed.
void answerReceiverUnless(Word answer, Word argumentCount) {
    if (vm()->failed() || answer == 0) return (void)vm()->primitiveFail();
    vm()->pop(argumentCount);
}

void answerCount(Word answer, Word argumentCount) {
    if (vm()->failed() || answer < 0) return (void)vm()->primitiveFail();
    vm()->popthenPush(argumentCount + 1, vm()->positive32BitIntegerFor(UWord(answer)));
}

void primitiveSoundStart() {
    Word frames = vm()->stackIntegerValue(2), rate = vm()->stackIntegerValue(1), stereo = stereoFlag(vm()->stackValue(0));
    if (vm()->failed()) return;
    answerReceiverUnless(snd_Start(frames, rate, stereo, 0), 3);
}

void primitiveSoundStartWithSemaphore() {
    Word frames = vm()->stackIntegerValue(3), rate = vm()->stackIntegerValue(2),
         stereo = stereoFlag(vm()->stackValue(1)), sema = vm()->stackIntegerValue(0);
    if (vm()->failed()) return;
    answerReceiverUnless(snd_Start(frames, rate, stereo, sema), 4);
}

void primitiveSoundStop() { snd_Stop(); }

void primitiveSoundAvailableSpace() { answerCount(snd_AvailableSpace(), 0); }

// Frames startIndex .. startIndex + frameCount - 1 of the buffer, one word each.
void primitiveSoundPlaySamples() {
    Word count = vm()->stackIntegerValue(2), buffer = vm()->stackValue(1), start = vm()->stackIntegerValue(0);
    if (vm()->failed() || !isWordsObject(buffer)) return (void)vm()->primitiveFail();
    Word words = vm()->slotSizeOf(buffer);
    if (start <= 0 || count < 0 || count > words - (start - 1)) return (void)vm()->primitiveFail();
    Word answer = snd_PlaySamplesFromAtLength(count, UWord(vm()->firstIndexableField(buffer)), start - 1);
    answerCount(answer, 3);
}

// The lead time is a sample count from now, so it is as non-negative as the frame count.
void primitiveSoundInsertSamples() {
    Word count = vm()->stackIntegerValue(2), buffer = vm()->stackValue(1), leadTime = vm()->stackIntegerValue(0);
    if (vm()->failed() || !isWordsObject(buffer)) return (void)vm()->primitiveFail();
    if (count < 0 || count > vm()->slotSizeOf(buffer) || leadTime < 0) return (void)vm()->primitiveFail();
    answerCount(snd_InsertSamplesFromLeadTime(count, UWord(vm()->firstIndexableField(buffer)), leadTime), 3);
}

void primitiveSoundPlaySilence() { answerCount(snd_PlaySilence(), 0); }

void primitiveSoundStartRecording() {
    Word rate = vm()->stackIntegerValue(2), stereo = stereoFlag(vm()->stackValue(1)), sema = vm()->stackIntegerValue(0);
    if (vm()->failed()) return;
    snd_StartRecording(rate, stereo, sema);
    if (!vm()->failed()) vm()->pop(3);
}

void primitiveSoundStopRecording() { snd_StopRecording(); }

// Samples from startIndex (1-based) to the buffer's end are offered to the driver.
void primitiveSoundRecordSamples() {
    Word buffer = vm()->stackValue(1), start = vm()->stackIntegerValue(0);
    if (vm()->failed() || !isWordsObject(buffer) || start <= 0) return (void)vm()->primitiveFail();
    Word bytes = vm()->byteSizeOf(buffer), offset = 2 * (start - 1);
    if (start - 1 >= bytes / 2) return (void)vm()->primitiveFail();
    UWord address = UWord(vm()->firstIndexableField(buffer)) + UWord(offset);
    answerCount(snd_RecordSamplesIntoAtLength(address, 0, bytes - offset), 2);
}

void primitiveSoundGetRecordingSampleRate() {
    double rate = snd_GetRecordingSampleRate();
    if (vm()->failed()) return;
    vm()->popthenPush(1, vm()->floatObjectOf(rate));
}

void primitiveSoundSetRecordLevel() {
    Word level = vm()->stackIntegerValue(0);
    if (vm()->failed()) return;
    snd_SetRecordLevel(level);
    vm()->pop(1);
}

void primitiveSoundSetLeftVolume() {
    double left = vm()->stackFloatValue(1), right = vm()->stackFloatValue(0);
    if (vm()->failed()) return;
    snd_SetVolume(left, right);
    vm()->pop(2);
}

// Each new object stays on the remappable stack while the next is allocated.
void primitiveSoundGetVolume() {
    double left = 0.0, right = 0.0;
    snd_Volume(&left, &right);
    vm()->pushRemappableOop(vm()->floatObjectOf(left));
    vm()->pushRemappableOop(vm()->floatObjectOf(right));
    Word array = vm()->instantiateClassindexableSize(vm()->classArray(), 2);
    Word rightFloat = vm()->popRemappableOop(), leftFloat = vm()->popRemappableOop();
    if (!array) return (void)vm()->primitiveFail();
    vm()->storePointerofObjectwithValue(0, array, leftFloat);
    vm()->storePointerofObjectwithValue(1, array, rightFloat);
    vm()->popthenPush(1, array);
}

MODULE_FRAME("tolvan-1 (i)")
Word initialiseModule() { return soundInit(); }
Word shutdownModule() { return soundShutdown(); }

}  // namespace

ExportEntry SoundPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(shutdownModule),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundStart, 3), EXPORT_PRIMITIVE_TAKING(primitiveSoundStartWithSemaphore, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundStop, 0), EXPORT_PRIMITIVE_TAKING(primitiveSoundAvailableSpace, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundPlaySamples, 3), EXPORT_PRIMITIVE_TAKING(primitiveSoundInsertSamples, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundPlaySilence, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundStartRecording, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundStopRecording, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundRecordSamples, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundGetRecordingSampleRate, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundSetRecordLevel, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSoundSetLeftVolume, 2), EXPORT_PRIMITIVE_TAKING(primitiveSoundGetVolume, 0),
    EXPORT_END,
};
