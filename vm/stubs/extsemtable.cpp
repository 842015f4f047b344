// Stand-in for the external semaphore table's size services until the scheduler builds
// them: the ring has a fixed size, so the size set is ignored.
#include "imagefile.h"

Word ioGetMaxExtSemTableSize() { return 10000000; }
void ioSetMaxExtSemTableSize(Word) {}
