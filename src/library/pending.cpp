// Operations that the page can already bind but that arrive in the next steps;
// until then they refuse with a plain message.
#include "library/manager.h"

namespace library {

namespace {
base::Error notYet() { return base::Error::plain("velkran: noch nicht eingebaut"); }
}  // namespace

base::Result<void> Manager::Launch(const std::string&) { return base::fail(notYet()); }
base::Result<void> Manager::UpdateAndLaunch(const std::string&) { return base::fail(notYet()); }
UpdateAllResult Manager::UpdateAll() { return {0, notYet()}; }
base::Result<void> Manager::SetGameUpdateMode(const std::string&, const std::string&) { return base::fail(notYet()); }
base::Result<void> Manager::AddExisting(const std::string&, const std::string&) { return base::fail(notYet()); }
base::Result<bool> Manager::Uninstall(const std::string&) { return base::fail(notYet()); }

}  // namespace library
