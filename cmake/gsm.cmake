# SoundCodecPrims codes GSM 06.10 frames with the system's libgsm.
target_link_libraries(tolvancore PUBLIC gsm)
