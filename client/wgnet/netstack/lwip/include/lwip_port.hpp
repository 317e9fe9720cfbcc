#pragma once
// The C++ side of our lwIP port: which thread owns lwIP's global state.
//
// lwIP runs without an operating-system layer (NO_SYS), so nothing inside it
// locks: every call has to come from one thread. The stack names that thread
// here and lwIP's LWIP_ASSERT_CORE_LOCKED aborts when any other calls in.
#include <cstdint>

namespace netstack::lwipport {

// Makes the calling thread the only one allowed into lwIP.
void bindCoreThread();
// After this no thread may call lwIP until the next bindCoreThread.
void releaseCoreThread();

// A fresh 32-byte key for the sequence-number hash; the stack rekeys on start.
void rekeyISN();

}  // namespace netstack::lwipport
