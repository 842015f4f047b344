# RePlugin matches regular expressions with the system's PCRE library (8-bit interface). The
# 32-bit library lives in the i386 multiarch folder, which the -m32 linker searches by itself.
target_link_libraries(tolvancore PUBLIC pcre)
