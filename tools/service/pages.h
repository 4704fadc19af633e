// The service's few browser pages: plain German HTML, no script.
#pragma once

#include <string>
#include <string_view>

namespace stand_in {

// Text made safe for HTML content and attribute values.
std::string escapeHTML(std::string_view s);
// A whole page with the title and the given body HTML (already escaped).
std::string page(std::string_view title, std::string_view bodyHTML);
// The name of the confirm form's hidden field with its one-time token.
inline constexpr const char* kFormTokenField = "formular";

// The confirm page: a form with the code (prefilled when given), and, when the
// code is pending, which device asks and for which account; formToken goes into
// the form and must come back with the answer.
std::string confirmForm(std::string_view code, std::string_view device, std::string_view account,
                        std::string_view formToken);

}  // namespace stand_in
