#include <gtest/gtest.h>

#include "service/api_code.h"

namespace service {
namespace {

TEST(ApiCode, WordsTheProgramDoesNotActOnAreOther) {
  // A code that only differs in case or spacing is not the one acted on.
  for (const char* word : {"", "Unauthorized", "unauthorized ", "account-banned", "expired", "other"})
    EXPECT_EQ(apiCodeOf(word), ApiCode::other) << word;
  for (ApiCode c : {ApiCode::unauthorized, ApiCode::slow_down, ApiCode::bad_signature})
    EXPECT_EQ(apiCodeOf(toWire(c)), c) << toWire(c);
}

TEST(ApiCode, FoundThroughAddedTextAndOtherForPlainErrors) {
  base::Error banned = apiError(403, ApiCode::account_banned, "Konto gesperrt.");
  EXPECT_EQ(codeOf(banned.withText("Aktualisieren fehlgeschlagen")), ApiCode::account_banned);
  EXPECT_EQ(base::asApi(banned)->Code, "account_banned");
  EXPECT_EQ(codeOf(base::Error::plain("unauthorized")), ApiCode::other);
}

}  // namespace
}  // namespace service
