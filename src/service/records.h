// The records that the service sends and that the client stores (the session file
// and the catalogue cache use the same keys).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_record.h"

namespace service {

using base::field;
using base::kOmitEmpty;

// Nested in Saved, Session, GamesResponse and Handoff, so a key changed here changes the JSON of
// all four.
struct Account {
  std::string ID;
  std::string Name;
  // Ties each JSON key to a member by pointer. A member can be renamed freely, but the key text is
  // what the service sends and stored files hold, so it has to stay.
  static constexpr auto jsonFields() {
    return std::make_tuple(field("id", &Account::ID), field("name", &Account::Name));
  }
};

// The content of a session file. The three optional texts are never interpreted:
// a loaded record keeps them and writes them back.
struct Saved {
  std::string Token;
  std::string DeviceID;
  Account Acc;
  std::string ShopURL;
  std::string DownloadURL;
  std::string LatestVersion;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("device_token", &Saved::Token), field("device_id", &Saved::DeviceID),
                           field("account", &Saved::Acc), field("shop_url", &Saved::ShopURL, kOmitEmpty),
                           field("download_url", &Saved::DownloadURL, kOmitEmpty),
                           field("latest_version", &Saved::LatestVersion, kOmitEmpty));
  }
};

// Answer of "device/code".
struct DeviceCode {
  std::string Code;  // "device_code"
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;
  // Has no entry in jsonFields: a steady_clock time counts from an arbitrary start and means
  // nothing on another machine or after a reboot. Until set, it holds the clock's zero time.
  std::chrono::steady_clock::time_point Started{};  // never sent or stored
  static constexpr auto jsonFields() {
    return std::make_tuple(field("device_code", &DeviceCode::Code), field("user_code", &DeviceCode::UserCode),
                           field("verification_uri", &DeviceCode::VerificationURI),
                           field("verification_uri_complete", &DeviceCode::VerificationURIComplete),
                           field("expires_in", &DeviceCode::ExpiresIn), field("interval", &DeviceCode::Interval));
  }
};

// Answer of "device/token".
struct Session {
  // Token, DeviceID and Acc use the same keys as in Saved, so the two records have to change
  // together.
  std::string Token;
  std::string DeviceID;
  Account Acc;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("device_token", &Session::Token), field("device_id", &Session::DeviceID),
                           field("account", &Session::Acc));
  }
};

// One file of a GameRelease's list. It repeats the package fields of Release and adds the
// platform, but has no version; that stays with the enclosing GameRelease.
struct GameFile {
  std::string Platform, File;
  int64_t Size = 0;
  std::string SHA256, Kid, Signature, DownloadURL;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("platform", &GameFile::Platform), field("file", &GameFile::File),
                           field("size", &GameFile::Size), field("sha256", &GameFile::SHA256),
                           field("kid", &GameFile::Kid), field("signature", &GameFile::Signature),
                           field("download_url", &GameFile::DownloadURL));
  }
};

// What download and verification work on.
struct Release {
  // Version goes into the signed statement, Channel does not.
  std::string Version, Channel;
  int64_t Published = 0;
  bool Required = false;
  std::map<std::string, std::string> Notes;
  // Statement signs this text, not the local path handed to VerifyRelease, so a package saved
  // under another name still verifies.
  std::string File;
  // In bytes. verifyDigest requires the exact count, so the default 0 matches only an empty file.
  int64_t Size = 0;
  // SHA256 is hex in either case, because verifyDigest lowers it before comparing. Kid selects the
  // key in the KeySet, and Signature is base64url text that b64url decodes.
  std::string SHA256, Kid, Signature, DownloadURL;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("version", &Release::Version), field("channel", &Release::Channel),
                           field("published", &Release::Published), field("required", &Release::Required),
                           field("notes", &Release::Notes), field("file", &Release::File),
                           field("size", &Release::Size), field("sha256", &Release::SHA256),
                           field("kid", &Release::Kid), field("signature", &Release::Signature),
                           field("download_url", &Release::DownloadURL));
  }
};

// Has every member of Release plus Platform and Files. toRelease copies the shared ones one by
// one, so a member added to both structs has to be added there too, or it silently keeps its
// default.
struct GameRelease {
  std::string Version, Channel;
  int64_t Published = 0;
  bool Required = false;
  std::map<std::string, std::string> Notes;
  // Platform is lost in toRelease; verifyDigest takes the platform as an argument of its own.
  std::string Platform, File;
  int64_t Size = 0;
  std::string SHA256, Kid, Signature, DownloadURL;
  // toRelease does not read this list; it takes the top-level File, Size and the rest.
  std::vector<GameFile> Files;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("version", &GameRelease::Version), field("channel", &GameRelease::Channel),
                           field("published", &GameRelease::Published), field("required", &GameRelease::Required),
                           field("notes", &GameRelease::Notes), field("platform", &GameRelease::Platform),
                           field("file", &GameRelease::File), field("size", &GameRelease::Size),
                           field("sha256", &GameRelease::SHA256), field("kid", &GameRelease::Kid),
                           field("signature", &GameRelease::Signature),
                           field("download_url", &GameRelease::DownloadURL),
                           field("files", &GameRelease::Files, kOmitEmpty));
  }
  // The release that download and verification work on: the top-level file.
  Release toRelease() const;
};

// `Release` of a `GameRelease`: none when the release is none.
std::optional<Release> ReleaseOf(const std::optional<GameRelease>& g);

struct Game {
  std::string ID;
  std::optional<std::string> Product;
  std::string Title, Code;
  std::map<std::string, std::string> Pitch;
  std::map<std::string, std::string> Colors;
  std::string Cover;
  int64_t Price = 0;
  std::string Currency;
  std::string ShopURL;
  // Three states: none, false and true. Testing the optional itself is true for a stored false as
  // well, so read the inner value after checking that there is one.
  std::optional<bool> Owns;
  // Can be none; ReleaseOf passes that on as none instead of an empty Release.
  std::optional<GameRelease> Latest;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("id", &Game::ID), field("product", &Game::Product), field("title", &Game::Title),
                           field("code", &Game::Code), field("pitch", &Game::Pitch), field("colors", &Game::Colors),
                           field("cover", &Game::Cover), field("price", &Game::Price),
                           field("currency", &Game::Currency), field("shop_url", &Game::ShopURL),
                           field("owns", &Game::Owns), field("latest", &Game::Latest));
  }
};

// Answer of "games".
struct GamesResponse {
  std::vector<Game> Games;
  // Optional here, while Session and Handoff hold an account by value, so check it before use.
  std::optional<Account> Acc;
  std::string LibraryURL;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("games", &GamesResponse::Games), field("account", &GamesResponse::Acc),
                           field("library_url", &GamesResponse::LibraryURL));
  }
};

// Answer of "update".
struct UpdateInfo {
  std::string Current;
  bool Update = false;
  // Separate from Latest->Required; nothing in this record keeps the two equal.
  bool Required = false;
  std::optional<bool> Owns;
  std::optional<Release> Latest;
  std::string DownloadPage;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("current", &UpdateInfo::Current), field("update", &UpdateInfo::Update),
                           field("required", &UpdateInfo::Required), field("owns", &UpdateInfo::Owns),
                           field("latest", &UpdateInfo::Latest), field("download_page", &UpdateInfo::DownloadPage));
  }
};

// Answer of "device/handoff".
struct Handoff {
  std::string Code;
  int64_t ExpiresIn = 0;
  std::string Product;
  // Env uses only the ID; the name stays out of the environment.
  Account Acc;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("handoff_code", &Handoff::Code), field("expires_in", &Handoff::ExpiresIn),
                           field("product", &Handoff::Product), field("account", &Handoff::Acc));
  }
  // "VELKRAN_HANDOFF=<code>", "VELKRAN_HANDOFF_ACCOUNT=<account id>".
  std::vector<std::string> Env() const;
};

}  // namespace service
