// Stand-ins for services that the plugin interface calls in parts of the VM not
// built yet: the neutral entries of export slots. The other stand-ins of the
// plugin interface are in files named for their service beside this one.
#include "hostservices.h"
#include "interpreter.h"
#include "pluginservices.h"

void primitiveNotYetBuilt() { primitiveFail(); }
Word answerZeroNotYetBuilt() { return 0; }
