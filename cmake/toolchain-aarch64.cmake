# Cross build for 64-bit Arm (aarch64) on a Debian amd64 machine, from Debian's cross compiler
# (g++-aarch64-linux-gnu) and the :arm64 multiarch libraries under /usr/lib/aarch64-linux-gnu;
# `scripts/install-deps --arm64` installs both. The release-arm64 preset uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Makes find_library and find_package look in the arm64 multiarch directories before /usr/lib.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Modules that ask pkg-config first (FindOpenSSL among them) take its library directory as a hint
# ahead of every other path, and the machine's own pkg-config answers with the amd64 one: a link
# of x86-64 archives into an aarch64 program. Only the arm64 and architecture-free .pc files may
# answer. The variable is read at every configure, since CMake reads this file each time.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

