# The OpenGL view draws through GLX with the system's libGL (the i386 one for a -m32 link).
target_link_libraries(tolvancore PUBLIC GL)
