# 32-bit PowerPC Linux: big-endian, to prove the protocol's byte order does not
# depend on the host's. Debian: g++-powerpc-linux-gnu; programs run under qemu-ppc.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(cross_triple powerpc-linux-gnu)
set(cross_emulator qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
