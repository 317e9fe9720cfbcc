# Warnings are errors everywhere. The sanitizer builds use -O0: at -O1 the
# coroutine-heavy Beast/Asio files take four times the time and memory to compile.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)

# g++ 12 with optimisation takes Asio's coroutine-frame operator delete for a mismatch with
# the frame's allocation (a false positive of -Wmismatched-new-delete).
# -g1 keeps what a sanitizer report needs (function names and line tables) and leaves out
# the type and variable records, which for the Asio/Beast templates make each statically
# linked test program hundreds of megabytes: the whole build would not fit a CI disk.
set(CMAKE_CXX_FLAGS_ASAN "-O0 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Wno-mismatched-new-delete"
    CACHE STRING "" FORCE)
# The sanitizer programs are linked without PIE, which drops the hundred megabytes of
# dynamic relocations the sanitizers' check data needs per test program, and with the
# line tables compressed (the sanitizers' symbolizer reads zlib sections).
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined -no-pie -Wl,--compress-debug-sections=zlib"
    CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
# Asio's atomic fences are not understood by TSan; g++ warns about them, which -Werror would turn fatal.
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -Wno-mismatched-new-delete" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)

# The everyday build keeps line tables only (-g1): a backtrace or a profile needs no more,
# and the full type records of the Asio/Beast coroutine templates cost a third of the
# compile time and most of the build folder. The same Asio false positive as above shows
# at -O2 once Asio is compiled separately; the sanitizer build still catches a real mismatch.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG -Wno-mismatched-new-delete")

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

# The AddressSanitizer build links the project's libraries as shared objects. Its check
# data is large at -O0, and linked statically into each of some 250 test programs the
# build took 29 GB; shared, each library's code is on the disk once.
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  set(QN_LIBRARY_KIND SHARED)
else()
  set(QN_LIBRARY_KIND STATIC)
endif()
