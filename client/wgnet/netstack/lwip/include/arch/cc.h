#ifndef QN_LWIP_ARCH_CC_H
#define QN_LWIP_ARCH_CC_H
/* The compiler and platform face lwIP needs: Linux, gcc, glibc. */
#include <endian.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Logs the failed lwIP assertion and aborts: a broken invariant is a bug. */
void qn_lwip_assert_failed(const char* message, const char* file, int line) __attribute__((noreturn));
void qn_lwip_assert_core_locked(void);
uint32_t qn_lwip_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) qn_lwip_assert_failed((x), __FILE__, __LINE__)
/* Byte order by compiler built-ins, under lwIP's own names only: the C
 * library's htons and friends stay the C library's. */
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

#endif
