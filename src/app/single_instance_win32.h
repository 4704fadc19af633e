// The single instance's channel on Windows, for its tests: the named pipe's name
// and the user it is made for.
#pragma once

#include <string>

namespace app {

// The pipe of the lock file lockPath for the user with the SID userSid (its text
// form, "S-1-5-..."); letter case in the path does not count.
std::wstring pipeName(const std::string& lockPath, const std::wstring& userSid);

// The SID of the user this process runs as, in its text form; empty when the
// system does not give it.
std::wstring currentUserSid();

// Whether the process at the other end of the pipe client handle runs as the
// user with the SID userSid. False when the system does not tell: a start hands
// its arguments and folder only to an instance of its own user.
bool pipeServerIs(void* pipe, const std::wstring& userSid);

}  // namespace app
