// The sound driver: its output and input queues, their callbacks, and the plain entry points
// that forward to the driver object of the VM application object.
#include "soundcoreaudio.h"

#include <cstring>
#include "hostapplication.h"
#include "interpreterproxy.h"
#include "x11/hostwindow.h"
#include "vmservices.h"
#include "sounddriver.h"
#include "tolvanapplication.h"

// The driver fails the running primitive through the interpreter proxy.
static Word primitiveFail() { return kjGetInterpreterProxy()->primitiveFail(); }

constexpr int SoundAtomTag = 1;
// The largest stretch of silence an output buffer plays when no chunk is pending.
constexpr uint32_t SilenceBytes = 2644;

soundAtom::soundAtom(const void *bytes, uint32_t count)
    : QueueItem(SoundAtomTag), data(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + count),
      byteCount(count) {}

namespace {

void fillDescription(kjAudioStreamDescription &d, double rate, int channels, uint32_t flags) {
    std::memset(&d, 0, sizeof d);
    d.sampleRate = rate;
    d.formatID = kjAudioFormatLinearPCM;
    d.formatFlags = flags;
    d.bytesPerPacket = d.bytesPerFrame = uint32_t(2 * channels);
    d.framesPerPacket = 1;
    d.channelsPerFrame = uint32_t(channels);
    d.bitsPerChannel = 16;
}

constexpr uint32_t SignedInteger = 4, SignedIntegerPacked = 12;

}  // namespace

// Copies up to room bytes of the oldest chunk to destination: the rest of a chunk that does not
// fit (or was begun) and is released once used up, else the whole chunk. Answers the bytes
// copied, or -1 when no chunk is pending. Only one thread takes chunks out of a queue.
static int64_t copyFromOldest(Queue &chunks, uint8_t *destination, uint32_t room) {
    soundAtom *atom = static_cast<soundAtom *>(chunks.returnOldest());
    if (!atom) return -1;
    if (room < atom->byteCount || atom->startOffset > 0) {
        uint32_t left = atom->byteCount - atom->startOffset, n = room < left ? room : left;
        std::memcpy(destination, atom->data.data() + atom->startOffset, n);
        atom->startOffset += n;
        if (atom->startOffset >= atom->byteCount) chunks.returnAndRemoveOldest();
        return n;
    }
    std::unique_ptr<QueueItem> whole = chunks.returnAndRemoveOldest();
    std::memcpy(destination, atom->data.data(), atom->byteCount);
    return atom->byteCount;
}

// On the output queue's thread (or on the VM thread while the queue is being primed): the
// oldest chunk, or silence, into the buffer, which goes back on the queue.
void MyAudioQueueOutputCallback(void *user, kjAudioQueue *queue, kjAudioQueueBuffer *buffer) {
    kjTolvanSoundCoreAudio *driver = static_cast<kjTolvanSoundCoreAudio *>(user);
    int64_t copied = copyFromOldest(*driver->soundOutQueue, buffer->data.data(), buffer->capacity);
    if (copied < 0) {
        copied = buffer->capacity < SilenceBytes ? buffer->capacity : SilenceBytes;
        std::memset(buffer->data.data(), 0, size_t(copied));
    }
    buffer->dataSize = uint32_t(copied);
    queue->enqueueBuffer(buffer);
    signalSemaphoreWithIndex(driver->semaIndexForOutput);
}

void MyAudioQueuePropertyListenerProc(void *user, kjAudioQueue *queue) {
    static_cast<kjTolvanSoundCoreAudio *>(user)->outputIsRunning = queue->isRunning() != 0;
}

void MyAudioQueueInputCallback(void *user, kjAudioQueue *queue, kjAudioQueueBuffer *buffer, double,
                               uint32_t packetCount) {
    kjTolvanSoundCoreAudio *driver = static_cast<kjTolvanSoundCoreAudio *>(user);
    if (!driver->inputIsRunning) return;
    if (packetCount != 0)
        driver->soundInQueue->addItem(std::make_unique<soundAtom>(buffer->data.data(), buffer->dataSize));
    queue->enqueueBuffer(buffer);
    signalSemaphoreWithIndex(driver->semaIndexForInput);
}

// ---- the driver -----------------------------------------------------------------------------

kjTolvanSoundCoreAudio::~kjTolvanSoundCoreAudio() { soundShutdown(); }

void kjTolvanSoundCoreAudio::initialise() {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    inputAudioQueue = outputAudioQueue = nullptr;
    semaIndexForInput = 0;
    semaIndexForOutput = 0;
    std::memset(&inputFormat, 0, sizeof inputFormat);
    std::memset(&outputFormat, 0, sizeof outputFormat);
    for (int i = 0; i < SoundBufferCount; i++) inputBuffers[i] = outputBuffers[i] = nullptr;
    soundOutQueue = std::make_unique<Queue>();
    soundInQueue = std::make_unique<Queue>();
}

Word kjTolvanSoundCoreAudio::soundInit() {
    initialise();
    return 1;
}

void kjTolvanOSXSoundCoreAudio::soundInitOverride() { initialise(); }

Word kjTolvanSoundCoreAudio::snd_Start(Word frames, Word samplesPerSec, Word stereo, Word semaIndex) {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    // Buffers of frames x 8 x channels bytes must stay far below 4 GiB.
    if (frames <= 0 || frames > 0x1000000 || samplesPerSec <= 0 || (stereo != 0 && stereo != 1))
        return primitiveFail();
    semaIndexForOutput = semaIndex;
    int channels = stereo + 1;
    kjAudioStreamDescription format;
    fillDescription(format, samplesPerSec, channels, SignedInteger);
    // A queue that a device failure left silent is made again, so the failure is reported anew.
    if (outputAudioQueue && !outputAudioQueue->deviceFailed() && std::memcmp(&format, &outputFormat, sizeof format) == 0)
        return 1;
    if (outputAudioQueue) snd_StopAndDispose();
    outputFormat = format;
    outputAudioQueue = kjAudioQueue::newOutput(outputFormat, MyAudioQueueOutputCallback, this);
    if (!outputAudioQueue) return primitiveFail();
    outputAudioQueue->setRunningListener(MyAudioQueuePropertyListenerProc, this);
    bufferSizeForOutput = unsigned(frames) * 8 * unsigned(channels);
    for (int i = 0; i < SoundBufferCount; i++) outputBuffers[i] = outputAudioQueue->allocateBuffer(bufferSizeForOutput / 16);
    return 1;
}

Word kjTolvanSoundCoreAudio::snd_Stop() {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (!outputIsRunning) return 1;
    outputIsRunning = false;
    outputAudioQueue->stop();
    return 1;
}

Word kjTolvanSoundCoreAudio::snd_Stop_Force() {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (outputAudioQueue) outputAudioQueue->stop();
    return 1;
}

Word kjTolvanSoundCoreAudio::snd_StopAndDispose() {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (!outputAudioQueue) return 0;
    snd_Stop();
    delete outputAudioQueue;
    outputAudioQueue = nullptr;
    for (int i = 0; i < SoundBufferCount; i++) outputBuffers[i] = nullptr;
    soundOutQueue = std::make_unique<Queue>();
    return 1;
}

// The start is a frame index into the samples the primitive checked: the chunk is the frame
// count's 4-byte frames from there.
Word kjTolvanSoundCoreAudio::snd_PlaySamplesFromAtLength(Word frameCount, UWord arrayIndex, Word startIndex) {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (!outputAudioQueue || frameCount <= 0 || frameCount > 0x10000000 || startIndex < 0) return primitiveFail();
    // The device failed since the start (the queue goes on in silence): say so now.
    if (outputAudioQueue->deviceFailed()) return primitiveFail();
    soundOutQueue->addItem(std::make_unique<soundAtom>(reinterpret_cast<const uint8_t *>(arrayIndex) + 4 * UWord(startIndex),
                                                       uint32_t(frameCount) * 4));
    if (outputIsRunning) return 1;
    for (int i = 0; i < SoundBufferCount; i++) MyAudioQueueOutputCallback(this, outputAudioQueue, outputBuffers[i]);
    // No device: the output is not started, and the chunks stay for a later start.
    if (!outputAudioQueue->start()) return primitiveFail();
    return 1;
}

Word kjTolvanSoundCoreAudio::snd_AvailableSpace() {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (!outputAudioQueue) return primitiveFail();
    return soundOutQueue->pendingElements() < 3 ? Word(bufferSizeForOutput) : 0;
}

Word kjTolvanSoundCoreAudio::snd_PlaySilence() {
    primitiveFail();
    return 8192;
}

Word kjTolvanSoundCoreAudio::snd_InsertSamplesFromLeadTime(Word, UWord, Word) { return 0; }

Word kjTolvanSoundCoreAudio::snd_StartRecording(Word samplesPerSec, Word stereo, Word semaIndex) {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (samplesPerSec <= 0 || (stereo != 0 && stereo != 1)) return primitiveFail();
    if (inputAudioQueue) snd_StopRecording();
    semaIndexForInput = semaIndex;
    inputSampleRate = double(float(samplesPerSec));
    inputChannels = stereo + 1;
    fillDescription(inputFormat, inputSampleRate, inputChannels, SignedIntegerPacked);
    // 5288 frames at 44100 Hz, scaled to the rate; in 64 bits, as rate x 5288 overflows 32.
    int64_t frames = int64_t(samplesPerSec) * 5288 / 44100;
    if (frames < 1 || frames > 0x1000000) return primitiveFail();
    bufferSizeForInput = unsigned(frames) * 2 * unsigned(inputChannels);
    inputAudioQueue = kjAudioQueue::newInput(inputFormat, MyAudioQueueInputCallback, this);
    if (!inputAudioQueue) return primitiveFail();
    for (int i = 0; i < SoundBufferCount; i++) {
        inputBuffers[i] = inputAudioQueue->allocateBuffer(bufferSizeForInput);
        inputAudioQueue->enqueueBuffer(inputBuffers[i]);
    }
    inputIsRunning = 1;
    if (!inputAudioQueue->start()) {
        inputIsRunning = 0;
        return primitiveFail();
    }
    return 1;
}

Word kjTolvanSoundCoreAudio::snd_StopRecording() {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (!inputAudioQueue) return 0;
    inputIsRunning = 0;
    inputAudioQueue->stop();
    delete inputAudioQueue;
    inputAudioQueue = nullptr;
    for (int i = 0; i < SoundBufferCount; i++) inputBuffers[i] = nullptr;
    soundInQueue = std::make_unique<Queue>();
    return 1;
}

// The start slice counts 16-bit samples; the room left behind it must not be negative.
Word kjTolvanSoundCoreAudio::snd_RecordSamplesIntoAtLength(UWord buffer, Word startSliceIndex, Word bufferSizeInBytes) {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (!inputAudioQueue || startSliceIndex < 0 || bufferSizeInBytes < 0 ||
        int64_t(bufferSizeInBytes) < 2 * int64_t(startSliceIndex))
        return primitiveFail();
    uint8_t *destination = reinterpret_cast<uint8_t *>(buffer) + 2 * startSliceIndex;
    int64_t n = copyFromOldest(*soundInQueue, destination, uint32_t(bufferSizeInBytes - 2 * startSliceIndex));
    if (n < 0) return 0;
    return Word(n / 2) / inputChannels;
}

double kjTolvanSoundCoreAudio::snd_GetRecordingSampleRate() {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (!inputAudioQueue) primitiveFail();
    return inputSampleRate;
}

Word kjTolvanSoundCoreAudio::soundShutdown() {
    std::lock_guard<std::recursive_mutex> hold(driverLock);
    if (outputAudioQueue) snd_StopAndDispose();
    if (inputAudioQueue) snd_StopRecording();
    return 1;
}

// ---- plain entry points ---------------------------------------------------------------------

namespace {

kjTolvanSoundCoreAudio *driver() {
    kjTolvanMainApplication *app = kjCurrentApplication();
    return app ? app->soundInterfaceLogic : nullptr;
}

}  // namespace

#define WITH_DRIVER(failAnswer)                  \
    kjTolvanSoundCoreAudio *d = driver();        \
    if (!d) return primitiveFail(), failAnswer

Word snd_Start(Word frames, Word rate, Word stereo, Word sema) {
    WITH_DRIVER(0);
    return d->snd_Start(frames, rate, stereo, sema);
}
Word snd_Stop() {
    WITH_DRIVER(0);
    return d->snd_Stop();
}
Word snd_Stop_Force() {
    WITH_DRIVER(0);
    return d->snd_Stop_Force();
}
Word snd_PlaySamplesFromAtLength(Word frameCount, UWord samples, Word startIndex) {
    WITH_DRIVER(0);
    return d->snd_PlaySamplesFromAtLength(frameCount, samples, startIndex);
}
Word snd_AvailableSpace() {
    WITH_DRIVER(0);
    return d->snd_AvailableSpace();
}
Word snd_PlaySilence() {
    WITH_DRIVER(8192);
    return d->snd_PlaySilence();
}
Word snd_InsertSamplesFromLeadTime(Word frameCount, UWord samples, Word leadTime) {
    WITH_DRIVER(0);
    return d->snd_InsertSamplesFromLeadTime(frameCount, samples, leadTime);
}
Word snd_StartRecording(Word rate, Word stereo, Word sema) {
    WITH_DRIVER(0);
    return d->snd_StartRecording(rate, stereo, sema);
}
Word snd_StopRecording() {
    kjTolvanSoundCoreAudio *d = driver();
    return d ? d->snd_StopRecording() : 0;
}
Word snd_RecordSamplesIntoAtLength(UWord destination, Word startSlice, Word size) {
    WITH_DRIVER(0);
    return d->snd_RecordSamplesIntoAtLength(destination, startSlice, size);
}
double snd_GetRecordingSampleRate() {
    WITH_DRIVER(0.0);
    return d->snd_GetRecordingSampleRate();
}
void snd_Volume(double *, double *) {}
void snd_SetVolume(double, double) {}
void snd_SetRecordLevel(Word) {}
Word soundInit() {
    kjTolvanSoundCoreAudio *d = driver();
    return d ? d->soundInit() : 0;
}
Word soundShutdown() {
    kjTolvanSoundCoreAudio *d = driver();
    return d ? d->soundShutdown() : 1;
}

// The application's sound category: the beep rings the main window's bell; without a window
// (headless, or before the first display flush) there is nothing to ring.
Word ioBeep() {
    if (kjHostWindow *window = kjMainHostWindow()) window->beep();
    return 0;
}
