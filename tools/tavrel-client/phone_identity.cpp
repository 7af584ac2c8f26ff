#include "tools/tavrel-client/phone_identity.h"

#include "core/protocol/p2p_secret_key_store.h"

namespace tavrel {

namespace {
constexpr std::string_view kAccount = "phone";
}  // namespace

std::expected<NodeKey, std::string> loadOrCreatePhoneIdentity(const std::filesystem::path& folder) {
  P2PSecretKeyStore store(folder);
  auto secret = store.loadOrCreate(kAccount);
  if (!secret) return std::unexpected("identity in " + folder.string() + ": " + secret.error().description());
  auto key = NodeKey::fromSecret(secret->view());
  if (!key) return std::unexpected("identity in " + folder.string() + ": " + std::string(crypto::describe(key.error())));
  return std::move(*key);
}

}  // namespace tavrel
