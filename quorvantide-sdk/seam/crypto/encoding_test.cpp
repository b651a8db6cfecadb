/*
 * Tests the Base64 and hexadecimal conversions in both directions, with weight on the texts the
 * decoders must refuse. Good vectors are encoded and decoded again, while each bad text must give
 * the matching base error. Byte strings that contain a zero byte are built with an explicit
 * length, since a plain literal would end at the zero.
 */
#include "seam/crypto/encoding.h"

#include <gtest/gtest.h>

namespace crypto = seam::crypto;

namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
  // Lengths 0 to 6 cover each remainder of a division by 3, so all padding forms occur. The last
  // vector produces the values 62 and 63, the "+" and "/" of the alphabet.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(crypto::EncodeBase64(bytes), text);
    auto decoded = crypto::DecodeBase64(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  const char* refused[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zg===",      // too long
      "Zh==",       // unused bits set
      "Zm9=",       // unused bits set
      "Zg==Zg==",   // padding before the end
      "Z===",       // three padding characters
      "====",       // padding only
      "Zm=v",       // padding inside a group
      "Zm9v\n",     // line end
      "Zm9v\r\n",   // CR LF
      "Zm 9v",      // blank
      " Zm9v",      // leading blank
      "-_-_",       // URL alphabet
  };
  for (const char* text : refused) {
    auto decoded = crypto::DecodeBase64(text);
    EXPECT_TRUE(!decoded && errors::Is(decoded.error(), crypto::ErrInvalidBase64)) << text;
  }
  // The length 8 carries the zero byte at offset 4 into the decoder. Passed as a plain C string
  // the text would end after "Zm9v", which is valid.
  EXPECT_FALSE(crypto::DecodeBase64(std::string_view("Zm9v\0AAA", 8)));
}

TEST(Hex, DecodesEitherCaseOrLowerOnly) {
  EXPECT_EQ(crypto::EncodeHex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*crypto::DecodeHex("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(*crypto::DecodeLowerHex("00abff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(*crypto::DecodeHex(""), "");
  // The texts with a blank have three characters and so already fail on the odd length; "zz" and
  // "0g" reach the digit check.
  for (const char* bad : {"0", "abc", "zz", "0g", " 00", "00 "}) {
    EXPECT_TRUE(errors::Is(crypto::DecodeHex(bad).error(), crypto::ErrInvalidHex)) << bad;
  }
  EXPECT_TRUE(errors::Is(crypto::DecodeLowerHex("00AB").error(), crypto::ErrInvalidHex));
  EXPECT_TRUE(crypto::IsLowerHex("0123456789abcdef"));
  EXPECT_FALSE(crypto::IsLowerHex(""));
  EXPECT_FALSE(crypto::IsLowerHex("ABCDEF"));
  EXPECT_FALSE(crypto::IsLowerHex("0x12"));
}

}  // namespace
