#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/byte_buffer.h"

struct evp_md_ctx_st;

namespace tavrel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of one byte string. Hashing cannot fail on valid input; a failure of the library
// itself (memory exhaustion) is treated like a failed allocation and ends the process rather
// than hand back a digest that is not one.
Sha256Digest sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces. `finish` ends the computation; the
// object can be used again after `reset`.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(ByteView data);
  Sha256Digest finish();
  void reset();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

}  // namespace tavrel::crypto
