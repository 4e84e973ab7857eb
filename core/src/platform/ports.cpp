/*
 * Has the kernel pick a loopback port and reports its number without reserving it: once the socket
 * is closed, another process may bind the port before the caller does.
 */
#include "platform/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quor_lib::platform {

Result<std::uint16_t> free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return QuorError::last_os_error();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, as close may change errno.
        int err = errno;
        ::close(fd);
        return error::IoError::from_errno(err);
    }
    ::close(fd);
    // The kernel reports the port in network byte order.
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

}  // namespace quor_lib::platform
