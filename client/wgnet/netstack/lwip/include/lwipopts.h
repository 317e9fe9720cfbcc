#ifndef QN_LWIPOPTS_H
#define QN_LWIPOPTS_H
/*
 * Options of the user-space network stack: one virtual IPv4 interface driven
 * from one thread through the raw API, no operating-system layer.
 *
 * Memory comes from the C heap (pools included): what bounds the stack is the
 * callers' caps on connections and the queues in front of the interface, not
 * pool sizes picked here. The window and the send buffer are sized for one
 * flow to run at CPU speed on a fast path (1 MiB / RTT); the price is that a
 * slow reader can leave up to TCP_WND unread per connection.
 */

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* Every lwIP call must come from the stack thread (see port.cpp). */
#define LWIP_ASSERT_CORE_LOCKED() qn_lwip_assert_core_locked()
#define LWIP_RAND() qn_lwip_rand()
#define LWIP_HOOK_FILENAME "lwip_hooks.h"

/* IPv4 with TCP, UDP and ICMP; nothing that needs a link layer. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define IP_FORWARD 0
#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0
/* Fragments are reassembled, but only a bounded number of pbufs wait for it. */
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 128
#define IP_REASS_MAXAGE 3

/* Heap-backed memory and pools. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define PBUF_POOL_BUFSIZE 1600

/* TCP sized for throughput. (The C library's netinet/tcp.h names a socket
 * option TCP_MSS too; lwIP's meaning wins where both are seen.) */
#undef TCP_MSS
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 1024
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 64
#define TCP_OVERSIZE TCP_MSS
/* Only the netconn layer reads it; lwIP wants it below 64 KiB. */
#define TCP_SNDLOWAT (32 * 1024)
#define LWIP_TCP_TIMESTAMPS 0
/* Listeners are bound with SOF_REUSEADDR: a port whose listener closed can be
 * listened on again while connections it accepted wait out TIME_WAIT, as a
 * kernel listener with SO_REUSEADDR can. Two listeners on one port are still
 * refused (tcp_listen checks), and no other pcb sets the flag. */
#define SO_REUSE 1
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 8)

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_CHECKSUM_CTRL_PER_NETIF 0

#endif
