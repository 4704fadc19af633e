// The page's calls by name: JSON arguments in, a JSON result or an error text out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/json_record.h"

namespace app {

// Runs the operation named op with the JSON arguments args (an array). Every call
// is answered: an unknown operation and unusable arguments are errors with a clear
// text, and the result of an operation without one is null.
[[nodiscard]] base::Result<base::Json> dispatch(App& a, std::string_view op, const base::Json& args);

// The names the page may call, in the contract's order.
const std::vector<std::string>& operationNames();

}  // namespace app
