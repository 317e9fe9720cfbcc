#ifndef QN_LWIP_HOOKS_H
#define QN_LWIP_HOOKS_H
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Initial sequence numbers after RFC 6528 (port.cpp). */
u32_t qn_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);
#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  qn_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))

/* The sequence number of a pure ACK: snd_nxt, or the right edge of the peer's
 * window when snd_nxt lies beyond it (sent data the peer dropped as its window
 * closed), so that the peer takes the ACK in. Used by tcp_out.c's empty ACK
 * (see CMakeLists.txt). */
#define QN_TCP_ACK_SEQ(pcb)                                              \
  (TCP_SEQ_GT((pcb)->snd_nxt, (pcb)->lastack + (u32_t)(pcb)->snd_wnd) \
       ? (pcb)->lastack + (u32_t)(pcb)->snd_wnd                        \
       : (pcb)->snd_nxt)

#endif
