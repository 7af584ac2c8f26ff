#include "core/protocol/file_send_stream.h"

#include <memory>

#include "core/protocol/file_stream_framing.h"

namespace tavrel {
namespace {

struct FramedStream {
  Uuid transferID;
  std::int64_t chunkBytes = 0;
  std::function<Task<bool>(Bytes)> send;
  std::function<Task<void>()> close;
  bool headerSent = false;
  bool finished = false;

  // The frame, behind the stream's header when it has not gone out yet.
  Bytes withHeader(Bytes frame) {
    if (headerSent) return frame;
    headerSent = true;
    Bytes out = FileStreamFraming::header(transferID);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
  }
};

Task<bool> writeFramed(std::shared_ptr<FramedStream> stream, ByteBuffer chunk) {
  if (stream->finished || static_cast<std::int64_t>(chunk.size()) > stream->chunkBytes) co_return false;
  if (chunk.empty()) co_return true;
  const bool sent = co_await stream->send(stream->withHeader(FileStreamFraming::chunkFrame(chunk)));
  co_return sent;
}

Task<void> finishFramed(std::shared_ptr<FramedStream> stream, Bytes sha256) {
  if (stream->finished) co_return;
  stream->finished = true;
  // The outcome of this last write changes nothing: the stream is closed either way.
  const bool sent = co_await stream->send(stream->withHeader(FileStreamFraming::endFrame(sha256)));
  (void)sent;
  co_await stream->close();
}

}  // namespace

FileSendStream FileSendStream::framed(const Uuid& transferID, std::int64_t chunkBytes,
                                      std::function<Task<bool>(Bytes)> send, std::function<Task<void>()> close) {
  auto stream = std::make_shared<FramedStream>();
  stream->transferID = transferID;
  stream->chunkBytes = chunkBytes;
  stream->send = std::move(send);
  stream->close = std::move(close);
  FileSendStream result;
  result.chunkBytes = chunkBytes;
  result.write = [stream](ByteBuffer chunk) { return writeFramed(stream, std::move(chunk)); };
  result.finish = [stream](Bytes sha256) { return finishFramed(stream, std::move(sha256)); };
  return result;
}

}  // namespace tavrel
