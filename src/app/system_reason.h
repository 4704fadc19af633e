// Why the system refused, in words for the user: the system's own texts are
// English and name calls, not causes.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace app {

// The cause of the first failed system call in err's chain, in German ("keine
// Berechtigung"); nothing when err carries no system error.
std::optional<std::string> systemReason(const base::Error& err);

}  // namespace app
