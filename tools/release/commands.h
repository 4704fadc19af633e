// The commands of velkran-release. Each takes the arguments after its name and
// returns the exit status: 0 success, 1 refused or failed, 2 wrong usage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace release {

using Args = std::vector<std::string>;

// keygen [--bits N] PRIVATE PUBLIC: a new RSA key pair; existing files are never
// overwritten.
int keygen(const Args& args);
// sign --key --kid --product --version --platform [--out] PACKAGE: the release
// description with the signature over the release statement.
int sign(const Args& args);
// verify (--key FILE | --keys FOLDER)... DESCRIPTION PACKAGE: the client's own
// check of a package against its description and the given public keys.
int verify(const Args& args);
// unpack [--pruefsummen LIST] PACKAGE DEST: the client's own safe extraction into
// DEST, which must be missing or empty; nothing of a refused package stays behind.
// With a list file, the files' sizes and digests as the client takes them.
int unpack(const Args& args);

// "velkran-release: " and the message on standard error; returns 1.
int refuse(std::string_view message);
// The message and the command's usage line on standard error; returns 2.
int misuse(std::string_view message, std::string_view usage);

}  // namespace release
