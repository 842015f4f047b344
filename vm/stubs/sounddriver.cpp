// Stand-ins for the sound driver until it is built: start-up warms the driver up through these,
// and they do nothing.
#include "vmtypes.h"

Word snd_Start(Word, Word, Word, Word) { return 1; }
Word snd_PlaySamplesFromAtLength(Word, UWord, Word) { return 1; }
Word snd_Stop_Force() { return 1; }
