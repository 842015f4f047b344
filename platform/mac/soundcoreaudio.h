// The sound driver object: output decoupled from the image by a queue of sound chunks that the
// output queue's thread drains into four rotating buffers (silence when nothing is pending),
// signalling the output semaphore after every buffer; recording copies each filled input buffer
// into a queue of chunks that the image copies out, signalling the input semaphore.
//
// The entry points run on the VM thread under the driver's lock; the audio threads meet them
// only through the two chunk queues, the running flags and the semaphore indices. Stopping a
// direction joins its thread under that lock; the callbacks never take it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include "audioqueue.h"
#include "queue.h"
#include "vmtypes.h"

// One chunk of sound bytes, and how many of them are consumed.
class soundAtom : public QueueItem {
public:
    soundAtom(const void *bytes, uint32_t count);
    std::vector<uint8_t> data;
    uint32_t byteCount;
    uint32_t startOffset = 0;
};

constexpr int SoundBufferCount = 4;

class kjTolvanSoundCoreAudio {
public:
    virtual ~kjTolvanSoundCoreAudio();

    Word snd_Start(Word frames, Word samplesPerSec, Word stereo, Word semaIndex);
    Word snd_Stop();
    Word snd_Stop_Force();
    Word snd_StopAndDispose();
    Word snd_PlaySamplesFromAtLength(Word frameCount, UWord arrayIndex, Word startIndex);
    Word snd_AvailableSpace();
    Word snd_PlaySilence();
    Word snd_InsertSamplesFromLeadTime(Word frameCount, UWord srcBufPtr, Word samplesOfLeadTime);
    Word snd_StartRecording(Word samplesPerSec, Word stereo, Word semaIndex);
    Word snd_StopRecording();
    Word snd_RecordSamplesIntoAtLength(UWord buffer, Word startSliceIndex, Word bufferSizeInBytes);
    double snd_GetRecordingSampleRate();
    virtual Word soundInit();
    Word soundShutdown();

    // Input.
    kjAudioQueue *inputAudioQueue = nullptr;
    int semaIndexForInput = 0;
    unsigned bufferSizeForInput = 0;
    volatile int inputIsRunning = 0;
    double inputSampleRate = 0;
    int inputChannels = 0;
    kjAudioStreamDescription inputFormat{};
    kjAudioQueueBuffer *inputBuffers[SoundBufferCount] = {};
    // Output.
    kjAudioQueue *outputAudioQueue = nullptr;
    std::unique_ptr<Queue> soundInQueue = std::make_unique<Queue>();
    volatile int semaIndexForOutput = 0;
    unsigned bufferSizeForOutput = 0;
    volatile bool outputIsRunning = false;
    kjAudioStreamDescription outputFormat{};
    kjAudioQueueBuffer *outputBuffers[SoundBufferCount] = {};
    std::unique_ptr<Queue> soundOutQueue = std::make_unique<Queue>();

protected:
    void initialise();
    std::recursive_mutex driverLock;
};

// The driver that start-up creates: soundInit changes nothing, so that the sound module's own
// soundInit at its initialisation cannot reset a driver in use; start-up initialises it once.
class kjTolvanOSXSoundCoreAudio : public kjTolvanSoundCoreAudio {
public:
    Word soundInit() override { return 1; }
    void soundInitOverride();
};
