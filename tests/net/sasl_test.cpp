// The SASL OAuth2 mechanisms' bytes and the reader of the server's failure,
// and the JSON reader under them, as tables.

#include "net/flatjson.h"
#include "net/sasl.h"

#include <gtest/gtest.h>

#include <string>

namespace mavik {
namespace {

using namespace std::string_literals;

TEST(Sasl, InitialResponses) {
  // Microsoft's and Google's documented example, byte for byte.
  EXPECT_EQ(sasl::XOAuth2Response("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "user=someuser@example.com\x01" "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01"s);
  EXPECT_EQ(sasl::EncodeBase64(sasl::XOAuth2Response("someuser@example.com",
                                                     "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
  // RFC 7628 section 4.1's example.
  EXPECT_EQ(sasl::OAuthBearerResponse("user@example.com", "server.example.com", 143, "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="),
            "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
            "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01"s);
  // A user name with "," and "=" is a saslname (RFC 5801 section 4).
  EXPECT_EQ(sasl::OAuthBearerResponse("a,b=c", "h", 995, "t"),
            "n,a=a=2Cb=3Dc,\x01host=h\x01port=995\x01" "auth=Bearer t\x01\x01"s);
  EXPECT_EQ(sasl::FailureAcknowledgement("OAUTHBEARER"), "\x01");
  EXPECT_EQ(sasl::FailureAcknowledgement("oauthbearer"), "\x01");
  EXPECT_EQ(sasl::FailureAcknowledgement("XOAUTH2"), "");
}

TEST(Sasl, Base64) {
  struct Row {
    std::string Bytes;
    std::string Text;
  };
  const Row rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\x00\x01"s, "/wAB"}, {"\x01"s, "AQ=="}};
  for (const Row& row : rows) {
    EXPECT_EQ(sasl::EncodeBase64(row.Bytes), row.Text);
    std::string decoded = "junk";
    EXPECT_TRUE(sasl::DecodeBase64Strict(row.Text, decoded)) << row.Text;
    EXPECT_EQ(decoded, row.Bytes);
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\r\n", "=Zm9", "Zg=a", "Zh==", "Zm9="}) {
    std::string decoded = "junk";
    EXPECT_FALSE(sasl::DecodeBase64Strict(bad, decoded)) << bad;
    EXPECT_EQ(decoded, "");
  }
}

TEST(Sasl, FailureVerdicts) {
  struct Row {
    const char* Name;
    std::string Json;  // encoded as the challenge; "!" + text: the text sent as it is
    sasl::TSaslVerdict Verdict;
    std::string Status;
  };
  using V = sasl::TSaslVerdict;
  const Row rows[] = {
      {"Google's XOAUTH2 expired token", R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})",
       V::TokenRejected, "401"},
      {"status as a number", R"({"status":401})", V::TokenRejected, "401"},
      {"Dovecot's OAUTHBEARER", R"({"status":"invalid_token","schemes":"bearer","scope":"mail"})", V::TokenRejected,
       "invalid_token"},
      {"case of the word", R"({"status":"Invalid_Token"})", V::TokenRejected, "Invalid_Token"},
      {"RFC 7628 example with openid-configuration",
       R"({"status":"invalid_token","scope":"example_scope","openid-configuration":"https://example.com/.well-known/openid-configuration"})",
       V::TokenRejected, "invalid_token"},
      {"missing scope", R"({"status":"insufficient_scope","scope":"mail"})", V::AccountRefused, "insufficient_scope"},
      {"XOAUTH2 403", R"({"status":"403"})", V::AccountRefused, "403"},
      {"XOAUTH2 400", R"({"status":"400"})", V::AccountRefused, "400"},
      {"invalid_request", R"({"status":"invalid_request"})", V::AccountRefused, "invalid_request"},
      {"unknown status", R"({"status":"500"})", V::Unknown, "500"},
      {"white space and nested members", " {\n\"x\":{\"a\":[1,2,{\"b\":null}]},\"status\" : \"401\"}\r\n",
       V::TokenRejected, "401"},
      {"escaped status", R"({"status":"invalid\u005ftoken"})", V::TokenRejected, "invalid_token"},
      {"no status", R"({"schemes":"bearer"})", V::Unknown, ""},
      {"status empty", R"({"status":""})", V::Unknown, ""},
      {"status an object", R"({"status":{"a":"401"}})", V::Unknown, ""},
      {"status true", R"({"status":true})", V::Unknown, ""},
      {"status a string like an object", R"({"status":"{\"a\":1}"})", V::Unknown, "{\"a\":1}"},
      {"status twice", R"({"status":"403","status":"401"})", V::Unknown, ""},
      {"not an object", R"(["401"])", V::Unknown, ""},
      {"trailing bytes", R"({"status":"401"}x)", V::Unknown, ""},
      {"cut", R"({"status":"401")", V::Unknown, ""},
      {"empty challenge", "!", V::Unknown, ""},
      {"not base64", "!eyJzdGF0dXMiOiI0MDEifQ", V::Unknown, ""},  // padding missing
      {"base64 of JSON padded", "!eyJzdGF0dXMiOiI0MDEifQ==", V::TokenRejected, "401"},
      {"plain text", "!Authentication failed", V::Unknown, ""},
      {"nesting at its bound", R"({"a":[[[[[[[1]]]]]]],"status":"401"})", V::TokenRejected, "401"},
      {"nesting past its bound", R"({"a":[[[[[[[[1]]]]]]]],"status":"401"})", V::Unknown, ""},
  };
  for (const Row& row : rows) {
    const std::string challenge = row.Json.starts_with("!") ? row.Json.substr(1) : sasl::EncodeBase64(row.Json);
    const sasl::TSaslFailure failure = sasl::ReadSaslFailure(challenge);
    EXPECT_EQ(failure.Verdict, row.Verdict) << row.Name;
    EXPECT_EQ(failure.Status, row.Status) << row.Name;
  }
}

TEST(Sasl, ChallengeBound) {
  // A challenge of 8192 base64 characters is read; one group more is not.
  const std::string head = R"({"status":"401","pad":")";
  auto challengeOf = [&head](std::size_t base64Length) {
    const std::size_t bytes = base64Length / 4 * 3;
    std::string json = head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    return sasl::EncodeBase64(json);
  };
  EXPECT_EQ(challengeOf(8192).size(), 8192u);
  EXPECT_EQ(sasl::ReadSaslFailure(challengeOf(8192)).Verdict, sasl::TSaslVerdict::TokenRejected);
  EXPECT_EQ(sasl::ReadSaslFailure(challengeOf(8196)).Verdict, sasl::TSaslVerdict::Unknown);
}

TEST(FlatJson, Values) {
  const auto members = ReadFlatJsonObject(
      R"({"s":"a\"b\\c\/\n\u00e9\ud83d\ude00","n":-1.5e+3,"t":true,"f":false,"z":null,"o":{"k":[1,"x"]},"e":""})",
      4096, 4);
  ASSERT_TRUE(members);
  using K = TJsonValue::TKind;
  struct Row {
    const char* Name;
    K Kind;
    std::string Text;
  };
  const Row rows[] = {{"s", K::String, "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80"},
                      {"n", K::Number, "-1.5e+3"},
                      {"t", K::Literal, "true"},
                      {"f", K::Literal, "false"},
                      {"z", K::Literal, "null"},
                      {"o", K::Container, R"({"k":[1,"x"]})"},
                      {"e", K::String, ""}};
  for (const Row& row : rows) {
    EXPECT_EQ(members->at(row.Name).Kind, row.Kind) << row.Name;
    EXPECT_EQ(members->at(row.Name).Text, row.Text) << row.Name;
  }
  // A string that looks like an object is a string.
  const auto lookalike = ReadFlatJsonObject(R"({"a":"{}","b":{}})", 4096, 4);
  ASSERT_TRUE(lookalike);
  EXPECT_EQ(JsonString(*lookalike, "a"), "{}");
  EXPECT_EQ(JsonString(*lookalike, "b"), "");
  EXPECT_EQ(JsonString(*lookalike, "missing"), "");
  EXPECT_TRUE(ReadFlatJsonObject("{}", 2, 1));
  EXPECT_FALSE(ReadFlatJsonObject("{} ", 2, 1));  // over maxBytes
  for (const char* bad : {"", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\":01}", "{\"a\":1.}",
                          "{\"a\":tru}", "{\"a\":\"\\ud800\"}", "{\"a\":\"\\udc00\"}", "{\"a\":\"\\x\"}",
                          "{\"a\":\"\x01\"}", "{'a':1}", "{\"a\":[1,]}", "{\"a\":[1 2]}", "{\"a\":1}{}", "{\"a\":{\"b\":1,\"b\":2}}"}) {
    EXPECT_FALSE(ReadFlatJsonObject(bad, 4096, 4)) << bad;
  }
}

}  // namespace
}  // namespace mavik
