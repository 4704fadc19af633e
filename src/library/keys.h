// Which update keys the client trusts for a product, and the check of a release's
// signature over its metadata without downloading anything.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/records.h"
#include "service/signature.h"

namespace library {

// A read-only file tree: (path, content), paths like "keys/update/<product>/<kid>.pem".
using KeyTree = std::vector<std::pair<std::string, std::string>>;

// The key tree built into the program from keys/update/.
const KeyTree& embeddedKeys();

// The keys of one product in a tree: every "<kid>.pem" directly in its folder that
// parses; others are skipped. A slug that is not a valid product gives no keys.
service::KeySet pinnedKeysIn(const KeyTree& tree, const std::string& product);
// The built-in keys of a product.
service::KeySet PinnedKeys(const std::string& product);

// Checks the release's signature over its metadata statement.
[[nodiscard]] base::Result<void> verifyMeta(const service::GameRelease& rel, const std::string& product,
                                            const std::string& platform, const service::KeySet& keys);

}  // namespace library
