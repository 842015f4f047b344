// The interpreter's version and build texts (VM attributes 1004 and 1007): what kind of VM
// this is, its version, when it was built and with which build options.

#if defined(TOLVAN_SWITCH_DISPATCH)
#define TOLVAN_DISPATCH_TEXT "switch dispatch"
#else
#define TOLVAN_DISPATCH_TEXT "computed-goto dispatch"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TOLVAN_SANITIZE_TEXT ", AddressSanitizer"
#else
#define TOLVAN_SANITIZE_TEXT ""
#endif

#if defined(__OPTIMIZE__)
#define TOLVAN_OPTIMIZE_TEXT ", optimised"
#else
#define TOLVAN_OPTIMIZE_TEXT ", unoptimised"
#endif

#define TOLVAN_VM_VERSION "1.0"

// The kind of interpreter and JIT and the mode of the run: attribute 1004 takes the first
// while methods are compiled to machine code, the second while the JIT is off.
#define TOLVAN_VM_KIND_TEXT "Tolvan Smalltalk VM " TOLVAN_VM_VERSION " (32-bit x86 bytecode interpreter and IA-32 JIT; "
const char *interpreterVersion = TOLVAN_VM_KIND_TEXT "JIT on: methods run as machine code)";
const char *interpreterVersionJITOff = TOLVAN_VM_KIND_TEXT "JIT off: methods run interpreted)";
const char *__interpBuildInfo =
    "Tolvan Smalltalk interpreter " TOLVAN_VM_VERSION " built " __DATE__ " " __TIME__
    " (" TOLVAN_DISPATCH_TEXT TOLVAN_SANITIZE_TEXT TOLVAN_OPTIMIZE_TEXT ", gcc " __VERSION__ ")";
