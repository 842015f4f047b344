// The sound driver's plain entry points, which the sound primitives and start-up call. Each
// forwards to the driver object of the VM application object; "fails" means it fails the
// running primitive, after which its answer is of no use.
#pragma once

#include "vmtypes.h"

Word snd_Start(Word framesPerBuffer, Word samplesPerSecond, Word stereo, Word semaphoreIndex);
Word snd_Stop();
Word snd_Stop_Force();
Word snd_PlaySamplesFromAtLength(Word frameCount, UWord samples, Word startIndex);
Word snd_AvailableSpace();
Word snd_PlaySilence();
Word snd_InsertSamplesFromLeadTime(Word frameCount, UWord samples, Word leadTime);
Word snd_StartRecording(Word samplesPerSecond, Word stereo, Word semaphoreIndex);
Word snd_StopRecording();
Word snd_RecordSamplesIntoAtLength(UWord destination, Word startSliceIndex, Word bufferSizeInBytes);
double snd_GetRecordingSampleRate();
void snd_Volume(double *left, double *right);
void snd_SetVolume(double left, double right);
void snd_SetRecordLevel(Word level);
Word soundInit();
Word soundShutdown();
