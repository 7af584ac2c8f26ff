#pragma once

namespace tavrel {

// `tavrel-client --p2p TICKET [--name N] [--seconds S]`: dials the host of a connection ticket
// over QUIC with a fresh node key, runs the control connection (clientCaps, heartbeats
// answered) and prints what the host sends. Returns the program's exit status.
int runP2PDial(int argc, char** argv);

}  // namespace tavrel
