#pragma once

#include <cstdint>
#include <functional>

#include "base/byte_buffer.h"
#include "base/task.h"
#include "base/uuid.h"

namespace tavrel {

// Where the file sender puts one outgoing file: chunks of at most `chunkBytes` go to `write`
// (true: taken; false: the transfer cannot go on, stop), and `finish` ends the transfer,
// normally with the file's 32-byte SHA-256, or as an abort with an empty digest.
//
// `write` and `finish` return tasks; make them plain functions that hand their state to a
// coroutine as parameters (a capturing coroutine lambda would leave the task with dangling
// captures).
struct FileSendStream {
  using Write = std::function<Task<bool>(ByteBuffer chunk)>;
  using Finish = std::function<Task<void>(Bytes sha256)>;

  std::int64_t chunkBytes = 0;
  Write write;
  Finish finish;

  // Ends the transfer with an empty digest.
  Task<void> abort() const { return finish(Bytes{}); }

  // A stream over one peer-to-peer file stream, framed as FileStreamFraming says: the header
  // goes out with the first frame, each chunk as a chunk frame, the end (or abort) frame last,
  // then `close`. `send` writes raw stream bytes and answers false once the stream is broken.
  // A chunk larger than `chunkBytes` is refused (false) without being sent.
  static FileSendStream framed(const Uuid& transferID, std::int64_t chunkBytes,
                               std::function<Task<bool>(Bytes)> send, std::function<Task<void>()> close);
};

}  // namespace tavrel
