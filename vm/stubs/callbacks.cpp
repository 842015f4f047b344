// Stand-ins for callbacks from native code until they are built.
#include <cstring>
#include "hostservices.h"
#include "indexedaccess.h"
#include "interpreter.h"
#include "pluginservices.h"

Word callbackEnter(Word *) { return 0; }
Word callbackLeave(Word) { return 0; }
Word sendInvokeCallbackStackRegistersJmpbuf(Word, Word, Word, Word) { return 0; }
Word reestablishContextPriorToCallback(Word) { return 0; }
Word sendInvokeCallbackContext(void *) { return 0; }
Word returnAsThroughCallbackContext(Word, void *, Word) { return 0; }
