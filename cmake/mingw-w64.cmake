# Cross build for 64-bit Windows with the MinGW-w64 compiler (posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static runtime: the exe and the DLLs need no libstdc++, libgcc or winpthread DLL.
set(KOLVA_MINGW_LINK "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KOLVA_MINGW_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KOLVA_MINGW_LINK}")
# In C++23 mode GCC 12 defines std::type_info::operator== inline, and the static libstdc++ also
# defines it out of line. Where the compiler does not inline it (-O0 in Debug, -Os in MinSizeRel)
# each object keeps a copy that clashes with the library's; both are the same function, so those
# two builds allow the duplicate. Release and RelWithDebInfo inline it and link without the
# allowance, so that any other duplicate definition still fails their link.
foreach(config DEBUG MINSIZEREL)
  set(CMAKE_EXE_LINKER_FLAGS_${config}_INIT "-Wl,--allow-multiple-definition")
  set(CMAKE_SHARED_LINKER_FLAGS_${config}_INIT "-Wl,--allow-multiple-definition")
endforeach()
