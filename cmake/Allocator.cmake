# The programs link jemalloc: their I/O threads hand buffers to each other,
# and glibc's allocator serialises such cross-thread frees on arena locks.
# Sanitizer builds keep the sanitizers' own allocator.
find_package(PkgConfig REQUIRED)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)

function(qn_fast_allocator target)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
