// Standard output sent to a file for a while, for the diagnostic printers.
// Pushes nest up to four deep; each pop restores what the push saved.
#pragma once

// path: a file opened for appending, or the value 1 or 2 (standard output, standard error).
void pushOutputFile(const char *path);
void popOutputFile();
