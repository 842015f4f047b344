# JPEGReadWriter2Plugin reads and writes pictures with the system's JPEG library (6b interface).
target_link_libraries(tolvancore PUBLIC jpeg)
