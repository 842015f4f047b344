// The audio layer under the sound driver: a queue per direction whose own thread plays (or
// fills) the buffers enqueued on it, one after the other at the pace of the stream, and hands
// each one back through a callback once it is done with it. Where the sound goes is a sink
// chosen by the TOLVAN_SOUND_OUTPUT setting (ALSA, a WAV file paced in real time, or nothing);
// where recorded sound comes from is TOLVAN_SOUND_INPUT (ALSA, a WAV file, or silence).
// ALSA is loaded at run time, so the VM runs where there is no sound library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Whether a value of TOLVAN_SOUND_OUTPUT (output true) or TOLVAN_SOUND_INPUT names an endpoint:
// empty, "default" or "alsa"; "none" for output or "silence" for input; or "wav:PATH".
bool kjSoundSettingIsValid(bool output, const char *value);

// A linear-PCM stream description: 40 bytes, in the field order the driver compares.
struct kjAudioStreamDescription {
    double sampleRate;
    uint32_t formatID, formatFlags, bytesPerPacket, framesPerPacket, bytesPerFrame, channelsPerFrame,
        bitsPerChannel, reserved;
};
static_assert(sizeof(kjAudioStreamDescription) == 40, "a stream description is 40 bytes");

constexpr uint32_t kjAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

struct kjAudioQueueBuffer {
    uint32_t capacity;
    uint32_t dataSize;
    std::vector<uint8_t> data;
};

class kjAudioQueue;
class kjAudioEndpoint;

typedef void (*kjAudioQueueOutputCallback)(void *user, kjAudioQueue *queue, kjAudioQueueBuffer *buffer);
typedef void (*kjAudioQueueInputCallback)(void *user, kjAudioQueue *queue, kjAudioQueueBuffer *buffer,
                                          double startTime, uint32_t packetCount);
typedef void (*kjAudioQueuePropertyListener)(void *user, kjAudioQueue *queue);

class kjAudioQueue {
public:
    // Opens nothing: the sink or source opens when the queue first needs it.
    static kjAudioQueue *newOutput(const kjAudioStreamDescription &format, kjAudioQueueOutputCallback callback,
                                   void *user);
    static kjAudioQueue *newInput(const kjAudioStreamDescription &format, kjAudioQueueInputCallback callback,
                                  void *user);
    ~kjAudioQueue();  // stops the thread, closes the sink or source

    kjAudioQueueBuffer *allocateBuffer(uint32_t capacity);
    void enqueueBuffer(kjAudioQueueBuffer *buffer);
    // Output: opens the sink now when an enqueued buffer holds sound, so a missing device is
    // reported here; a queue of silence opens it once sound arrives. Input: opens the source.
    // Answers false when the device cannot be opened.
    bool start();
    // Stops at once: enqueued buffers are dropped, the thread is joined.
    void stop();
    // Whether the queue is running; the listener is called whenever that changes.
    uint32_t isRunning() const { return running; }
    void setRunningListener(kjAudioQueuePropertyListener listener, void *user);
    // Whether the device failed after the start (the queue went on in silence).
    bool deviceFailed() const { return failed; }

private:
    kjAudioQueue(bool output, const kjAudioStreamDescription &format);
    kjAudioQueueBuffer *nextEnqueued(std::unique_lock<std::mutex> &hold);
    void runOutput();
    void runInput();
    bool openEndpoint();
    void setRunning(uint32_t flag);
    typedef std::chrono::steady_clock Clock;
    void paceTo(Clock::time_point &origin, uint64_t frames, bool paced, std::unique_lock<std::mutex> &hold);

    const bool isOutput;
    const kjAudioStreamDescription format;
    kjAudioQueueOutputCallback outputCallback = nullptr;
    kjAudioQueueInputCallback inputCallback = nullptr;
    void *user = nullptr;
    kjAudioQueuePropertyListener listener = nullptr;
    void *listenerUser = nullptr;

    std::vector<std::unique_ptr<kjAudioQueueBuffer>> buffers;
    std::mutex lock;  // guards enqueued, stopping and the endpoint's opening
    std::condition_variable wake;
    std::deque<kjAudioQueueBuffer *> enqueued;
    bool stopping = false;
    std::thread thread;
    std::unique_ptr<kjAudioEndpoint> endpoint;
    volatile uint32_t running = 0;
    volatile bool failed = false;
};
