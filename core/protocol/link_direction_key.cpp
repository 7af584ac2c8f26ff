#include "core/protocol/link_direction_key.h"

#include <memory>

namespace tavrel {

// Takes the kept context for one call, or keys a new one when it is lent out; gives it back
// afterwards unless another call has put one back meanwhile.
class LinkDirectionKey::Lease {
 public:
  explicit Lease(LinkDirectionKey& owner) : owner_(owner), cipher_(owner.idle_.exchange(nullptr)) {
    if (cipher_) return;
    if (auto made = crypto::KeyedAesGcm::make(owner.key_, owner.engine_)) {
      cipher_.reset(new crypto::KeyedAesGcm(std::move(*made)));
    } else {
      error_ = made.error();
    }
  }

  ~Lease() {
    crypto::KeyedAesGcm* expected = nullptr;
    if (cipher_ && owner_.idle_.compare_exchange_strong(expected, cipher_.get())) (void)cipher_.release();
  }

  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  crypto::KeyedAesGcm* cipher() const { return cipher_.get(); }
  crypto::CryptoError error() const { return error_; }

 private:
  LinkDirectionKey& owner_;
  std::unique_ptr<crypto::KeyedAesGcm> cipher_;
  crypto::CryptoError error_ = crypto::CryptoError::internalFailure;
};

LinkDirectionKey::LinkDirectionKey(crypto::SecretBytes key, std::optional<crypto::KeyedAesGcm::Engine> engine)
    : key_(std::move(key)), engine_(engine.value_or(crypto::KeyedAesGcm::quickestEngine())) {
  auto made = crypto::KeyedAesGcm::make(key_, engine_);
  if (!made) return;
  if (made->sharable()) {
    shared_.emplace(std::move(*made));
    vectorised_ = shared_->vectorised();
  } else {
    idle_.store(new crypto::KeyedAesGcm(std::move(*made)));
  }
}

LinkDirectionKey::~LinkDirectionKey() { delete idle_.load(); }

template <class Call>
std::expected<void, crypto::CryptoError> LinkDirectionKey::withCipher(Call&& call) {
  if (shared_) return call(*shared_);
  Lease lease(*this);
  if (!lease.cipher()) return std::unexpected(lease.error());
  return call(*lease.cipher());
}

std::expected<void, crypto::CryptoError> LinkDirectionKey::sealThroughCipher(const link_seal::Salt& salt,
                                                                              std::uint8_t direction,
                                                                              std::uint64_t counter, ByteView plaintext,
                                                                              std::span<std::uint8_t> out) {
  return withCipher([&](crypto::KeyedAesGcm& cipher) {
    return link_seal::sealInto(cipher, salt, direction, counter, plaintext, out);
  });
}

std::expected<void, crypto::CryptoError> LinkDirectionKey::sealInto(const link_seal::Salt& salt,
                                                                     std::uint8_t direction, std::uint64_t counter,
                                                                     ByteView head, ByteView tail,
                                                                     std::span<std::uint8_t> out) {
  return withCipher([&](crypto::KeyedAesGcm& cipher) {
    return link_seal::sealInto(cipher, salt, direction, counter, head, tail, out);
  });
}

std::expected<void, crypto::CryptoError> LinkDirectionKey::openInto(std::uint8_t direction, ByteView blob,
                                                                    std::span<std::uint8_t> out) {
  return withCipher([&](crypto::KeyedAesGcm& cipher) { return link_seal::openInto(cipher, direction, blob, out); });
}

}  // namespace tavrel
