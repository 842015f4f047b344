// Stand-in for the compaction of the machine-code zone until the JIT builds it:
// without machine code nothing ever asks for a compaction.
void commenceJovCompiledCodeCompaction() {}
