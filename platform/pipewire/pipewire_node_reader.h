#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/pipewire/pipewire_loop.h"

namespace tavrel {

// A stream that reads one video node of another program (a compositor's screen cast) on a
// thread loop of its own: the connection, the stream, and the ends of both. A reader derives
// what it does with the buffers from it. Everything but connect() is touched with the loop
// locked; a derived destructor calls stopReading() first.
struct PipeWireNodeReader : PipeWireLoop {
  // How the reading ended.
  enum class Ending {
    nodeGone,      // the node left the graph
    streamFailed,  // the stream failed (before or after it flowed)
    disconnected,  // the link went after it flowed
    serverGone,    // the PipeWire server went away
  };
  struct Failure {
    bool unreachable = false;  // the server could not be reached (rather than the stream not made)
    std::string text;
  };
  struct Stream {
    const char* loopName;     // the thread's name
    const char* nodeName;     // our node's name in the graph
    const char* description;  // the stream's name
    // The stream's words for people, in "... did not flow in time." and "... failed.".
    const char* subject;
    bool mapBuffers = true;
  };

  std::uint32_t node = 0;
  pw_stream* stream = nullptr;
  bool streaming = false;
  bool ended = false;

  ~PipeWireNodeReader() override;

  // Connects to `node` on the server at `remote` (the session's when empty) with the given
  // offer and waits, at most `timeoutSeconds`, until the stream flows.
  std::optional<Failure> connect(const std::string& remote, std::uint32_t node, const Stream& names,
                                 const spa_pod** params, std::uint32_t count, double timeoutSeconds);
  // The same over `fd`, a connection another program opened for this one; the reader owns it.
  std::optional<Failure> connect(int fd, std::uint32_t node, const Stream& names, const spa_pod** params,
                                 std::uint32_t count, double timeoutSeconds);
  // Ends the reading once: wakes every waiter and tells the derived reader.
  void end(Ending ending);
  // Destroys the stream, with the loop locked and still running, then stops the loop. Not the
  // other way round: with the loop stopped, PipeWire calls the stream's process event on its
  // own data thread, where nothing guards the reader (or what is left of it).
  void stopReading();

  // The stream's events, for the derived reader.
  virtual void onEnded(Ending /*ending*/) {}
  virtual void onFormat(const spa_pod* /*param*/) {}
  virtual void onProcess() {}
  virtual void onRemoveBuffer(pw_buffer* /*buffer*/) {}

 protected:
  void onBroken(const std::string& /*why*/) override { end(Ending::serverGone); }

 private:
  std::optional<Failure> connectOpened(std::uint32_t node, const Stream& names, const spa_pod** params,
                                       std::uint32_t count, double timeoutSeconds);

  spa_hook listener_{};
};

}  // namespace tavrel
