// Stand-ins for the interpreter's entries that the send-miss handlers continue
// into, until the interpreter enters machine code. Nothing runs machine code
// yet, so none of them can be reached; each stops the VM if one ever is. They
// are weak, so that the real entries replace them.
#include "jitlinking.h"
#include "hostservices.h"

__attribute__((weak)) void executeJovMethodFromLinkedSendwithReceiver(UWord, UWord) {
    error("executeJovMethodFromLinkedSendwithReceiver: machine code is not entered yet");
}
__attribute__((weak)) void executeJovMethodFromLinkedSendwithReceiverandCacheTag(UWord, UWord, UWord) {
    error("executeJovMethodFromLinkedSendwithReceiverandCacheTag: machine code is not entered yet");
}
__attribute__((weak)) void ceSendFromInLineCacheMiss(UWord) {
    error("ceSendFromInLineCacheMiss: machine code is not entered yet");
}
