#pragma once

#include <cstdint>
#include <optional>

namespace tavrel {

// Bytes a TCP socket has taken from the sender and not yet put on the wire (SIOCOUTQNSD; on
// kernels without it, the whole send queue, sent-but-unacknowledged bytes included, from
// SIOCOUTQ). Nothing when the descriptor is not a connected TCP socket.
std::optional<std::int64_t> unsentBytes(int fd);

// Bytes in the socket's send queue: unsent plus sent and not yet acknowledged (SIOCOUTQ).
std::optional<std::int64_t> unacknowledgedBytes(int fd);

}  // namespace tavrel
