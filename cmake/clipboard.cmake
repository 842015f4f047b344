# The clipboard converts text to its precomposed form with ICU's normaliser; the -m32 link takes
# the 32-bit libraries of the i386 package.
target_link_libraries(tolvancore PUBLIC icuuc)
