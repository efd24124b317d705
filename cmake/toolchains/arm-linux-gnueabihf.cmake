# Cross-compiles for armhf, a 32-bit little-endian host, and runs the results under qemu-arm.
set(ORVANE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ORVANE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
