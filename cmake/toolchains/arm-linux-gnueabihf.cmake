# 32-bit ARM Linux (hard float), little-endian like the appliance's processor.
# Debian: g++-arm-linux-gnueabihf; programs run here under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(cross_triple arm-linux-gnueabihf)
set(cross_emulator qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
# gcc notes that vectors of doubles are passed differently than before gcc 7.1;
# everything here is built by one compiler, so the note tells nothing.
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT} -Wno-psabi")
