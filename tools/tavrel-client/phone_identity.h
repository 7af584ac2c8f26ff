#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/protocol/node_key.h"

namespace tavrel {

// The reference client's lasting node identity: one secret item in a folder of its own
// (0700, the item 0600), made on first use, so that a host trusts it again after pairing.
std::expected<NodeKey, std::string> loadOrCreatePhoneIdentity(const std::filesystem::path& folder);

}  // namespace tavrel
