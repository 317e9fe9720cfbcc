#pragma once
// Marks a descriptor close-on-exec, for descriptors whose opener cannot ask
// for it (Asio opens sockets without SOCK_CLOEXEC). Every start through this
// unit closes everything above 2 in the child anyway; the mark keeps a
// descriptor ours even when something else in the process execs.
namespace process {

// Nothing happens for a descriptor that is not open.
void setCloseOnExec(int fd) noexcept;

}  // namespace process
