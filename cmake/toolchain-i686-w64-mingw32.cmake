# Windows 32-bit with MinGW-w64: the product. This machine cannot run the
# result; it is built and inspected.
set(triple i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
