// The readers of release-channel documents, without a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "hubupdate/formats.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/strictjson/strictjson.h"

namespace hubupdate {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Runs the strict readers, verifyEnvelope, validateObjectRef, parseReleaseManifest and joinURL on
// input built in memory. Payload, Envelope and Manifest build valid samples, and the table cases
// edit fresh copies or splice text into them. Envelope signs with the good pair held by keys(),
// and the anchors list the public half of that same pair, so an unedited sample verifies. Failures
// are compared by exact message where the wording counts and by errors::Is where the kind of error
// is enough. kHex only has the shape of a digest, as no object is fetched or hashed here.
const std::string kHex = std::string(64, 'a');

// The anchors list good only. A signature made with other is well formed but must fail, which
// separates a wrong signer from a damaged signature. Dereferencing the results relies on key
// generation succeeding.
struct Keys {
  crypto::Ed25519KeyPair good = *crypto::GenerateEd25519();
  crypto::Ed25519KeyPair other = *crypto::GenerateEd25519();
  // Returned by value, so a case can shorten or replace its anchor without changing what the next
  // case gets.
  TrustAnchors anchors() const { return {{"release-v1", good.public_key}}; }
};

const Keys& keys() {
  // Created on first use and then shared. Signing and verifying must see the same pair; a new Keys
  // object per call would make each valid sample fail.
  static const Keys k;
  return k;
}

// Builds the content that gets signed. The outermost braces of the manifests value make an array
// and the next ones the object in it; with one level fewer the library would build an object,
// which the reader refuses for this field.
ordered_json Payload(std::string channel = "production", std::int64_t generation = 3) {
  return {{"channel", channel},
          {"generation", generation},
          {"feed", {{"key", "objects/" + kHex}, {"sha256", "sha256:" + kHex}}},
          {"manifests",
           {{{"app", "zevko"}, {"version", "1.0.0"}, {"os", "windows"}, {"arch", "amd64"},
             {"key", "objects/" + kHex}, {"sha256", "sha256:" + kHex}}}}};
}

// The outer channel and generation are separate arguments and are not compared with payload_bytes.
// A caller that changes either one inside the payload must pass the same value here, or
// verifyEnvelope ends in ErrEnvelopePayloadMismatch.
PointerEnvelope Envelope(const std::string& payload_bytes, std::string channel = "production",
                         std::int64_t generation = 3) {
  PointerEnvelope e;
  e.schemaVersion = 1;
  e.channel = std::move(channel);
  e.generation = generation;
  e.publishedAt = "2026-01-02T03:04:05Z";
  e.payload = crypto::EncodeBase64(payload_bytes);
  e.signatureAlg = "ed25519";
  e.keyId = "release-v1";
  // Signs the raw bytes, not the Base64 text stored in e.payload, because verifyEnvelope decodes
  // the payload before it checks the signature.
  e.signature = crypto::EncodeBase64(*crypto::SignEd25519(keys().good.seed, payload_bytes));
  return e;
}

// The text is compact and begins with "{" followed directly by the first key, which lets a test
// splice other keys in after removing one character.
std::string EnvelopeJSON(const PointerEnvelope& e) {
  return ordered_json{{"schemaVersion", e.schemaVersion}, {"channel", e.channel},
                      {"generation", e.generation},       {"publishedAt", e.publishedAt},
                      {"payload", e.payload},             {"signatureAlg", e.signatureAlg},
                      {"keyId", e.keyId},                 {"signature", e.signature}}
      .dump();
}

TEST(StrictReadTest, PointerEnvelopeText) {
  std::string good = EnvelopeJSON(Envelope(Payload().dump()));
  // A want_error of "x" means that the text must be refused but the wording is left open, since it
  // comes from the JSON reader or the field decoder. Other non-empty values are the exact message.
  struct Case {
    std::string name;
    std::string text;
    std::string want_error;  // empty: reads
    std::function<void(const PointerEnvelope&)> check = nullptr;
  };
  // A case puts its own opening brace and key in front of this. With {"channel":"a", in front,
  // "channel" occurs twice and the envelope's own key is the repeat.
  std::string inner = good.substr(1);  // without the opening brace
  std::vector<Case> cases = {
      {"valid", good, ""},
      {"unknown key ignored", R"({"extra":{"deep":[1,2]},)" + inner, ""},
      {"trailing white space and line ends", good + " \r\n\t\n", ""},
      {"repeated key", R"({"channel":"a",)" + inner, "hubupdate: duplicate JSON key \"channel\""},
      {"repeated key spelled with an escape", R"({"\u0063hannel":"a",)" + inner,
       "hubupdate: duplicate JSON key \"channel\""},
      {"repeated key in a nested object", R"({"x":{"k":1,"k":2},)" + inner, "hubupdate: duplicate JSON key \"k\""},
      {"second JSON value", good + R"({"channel":"x"})", "hubupdate: trailing JSON value"},
      {"other character after the value", good + " x", "hubupdate: trailing JSON value"},
      // Repeated keys come before the decoding and the trailing check.
      {"repeated key and a second value", R"({"channel":"a","channel":"b"} {})",
       "hubupdate: duplicate JSON key \"channel\""},
      // Never read as U+FFFD: the text is not what the publisher wrote.
      {"invalid UTF-8 in a value", R"({"channel":"pro)" + std::string("\xFF") + R"("})", "x"},
      {"invalid UTF-8 in an ignored value", R"({"extra":")" + std::string("\xC3") + R"(",)" + inner, "x"},
      {"an overlong form in a value", R"({"channel":"pro)" + std::string("\xC0\xAF") + R"("})", "x"},
      {"an encoded surrogate in a value", R"({"channel":"pro)" + std::string("\xED\xA0\x80") + R"("})", "x"},
      {"unpaired surrogate escape", R"({"keyId":"k\ud800"})", "x"},
      {"key differing in case is not the field", R"({"Channel":"staging",)" + inner, "",
       [](const PointerEnvelope& e) { EXPECT_EQ(e.channel, "production"); }},
      {"case-folded key alone fills nothing",
       R"({"Channel":"production","schemaVersion":1})", "",
       [](const PointerEnvelope& e) { EXPECT_EQ(e.channel, ""); }},
      {"null leaves the zero value", R"({"generation":null,"channel":null})", "",
       [](const PointerEnvelope& e) {
         // Null is accepted and the members keep their initial 0 and empty string, so after
         // reading, null and an absent key look the same.
         EXPECT_EQ(e.generation, 0);
         EXPECT_EQ(e.channel, "");
       }},
      {"float literal for an integer", R"({"generation":1.0})", "x"},
      {"exponent literal for an integer", R"({"generation":1e0})", "x"},
      {"integer beyond 64 bits", R"({"generation":9223372036854775808})", "x"},
      {"string for an integer", R"({"generation":"1"})", "x"},
      {"number for a string", R"({"channel":5})", "x"},
      {"not an object", R"([1,2])", "x"},
      {"syntax error", R"({"channel":)", "x"},
      {"deep arrays", std::string(1'000'000, '['), "x"},
      {"deep objects", [] {
         // Five characters repeated 200,000 times give 1,000,000 characters of objects that never
         // close. A recursive reader without a depth limit could run out of stack here instead of
         // returning an error.
         std::string s;
         for (int i = 0; i < 200'000; ++i) s += R"({"a":)";
         return s;
       }(), "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case: a value left by an earlier read could otherwise satisfy a check
    // on a field that the present text never fills.
    PointerEnvelope e;
    auto got = unmarshalNoDuplicateKeys(c.text, e);
    if (c.want_error.empty()) {
      // A failed ASSERT leaves the whole test function, so the remaining cases do not run. It also
      // keeps check away from a record that was not read.
      ASSERT_TRUE(got) << got.error().Message();
      if (c.check) c.check(e);
    } else {
      ASSERT_FALSE(got);
      if (c.want_error != "x") {
        EXPECT_EQ(got.error().Message(), c.want_error);
      }
    }
  }
}

// The decoding's failure comes before the check of what follows the value,
// in every record read this way.
TEST(StrictReadTest, DecodingFailsBeforeTheTrailingCheck) {
  // The function hides the record type, so one table covers all four overloads. Each lambda drops
  // its record because only the error is compared.
  struct Case {
    const char* name;
    std::function<errors::Result<void>(std::string_view)> read;
    std::string bad;
  };
  const Case cases[] = {
      {"envelope", [](std::string_view b) { PointerEnvelope e; return unmarshalNoDuplicateKeys(b, e); },
       R"({"generation":"1"})"},
      {"payload", [](std::string_view b) { pointerPayload p; return unmarshalNoDuplicateKeys(b, p); },
       R"({"manifests":{}})"},
      {"manifest", [](std::string_view b) { ReleaseManifest m; return unmarshalNoDuplicateKeys(b, m); },
       R"({"schemaVersion":1.5})"},
      {"cache", [](std::string_view b) { cachedValidatorStore s; return unmarshalNoDuplicateKeys(b, s); },
       R"({"channels":{"production":{"generation":"x"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error for the bad value alone is the reference. Adding a tail must not change it:
    // {"generation":"1"} x still reports the wrong type of generation, not the stray x.
    auto alone = c.read(c.bad);
    ASSERT_FALSE(alone);
    // Without this, a reader that gave the trailing error for everything would pass the
    // comparisons below.
    EXPECT_NE(alone.error().Message(), "hubupdate: trailing JSON value");
    // A second value, a stray letter and a closing bracket without an opening one are three
    // different kinds of tail.
    for (std::string rest : {" {}", " x", "]"}) {
      auto followed = c.read(c.bad + rest);
      ASSERT_FALSE(followed);
      EXPECT_EQ(followed.error().Message(), alone.error().Message()) << rest;
    }
    // An empty object decodes into all four records, so here the trailing check is the first one
    // that can fail.
    EXPECT_EQ(c.read("{} {}").error().Message(), "hubupdate: trailing JSON value");
  }
}

TEST(StrictReadTest, DeepNestingIsRefusedByTheDepthLimit) {
  PointerEnvelope e;
  // As many brackets as the largest body that fetchBounded accepts. The text is also unfinished,
  // so finding ErrDepth shows that the depth is reported and not the missing end.
  auto got = unmarshalNoDuplicateKeys(std::string(maxObjectBytes, '['), e);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), strictjson::ErrDepth)) << got.error().Message();
  // Sixty-four levels is where the limit begins; real records are far shallower.
  std::string deep = R"({"x":)" + std::string(62, '[') + std::string(62, ']') + "}";
  // The object and 62 arrays make 63 levels, one below maxJSONDepth, and are read. The next text
  // has one array more, reaches 64 and is refused.
  EXPECT_TRUE(unmarshalNoDuplicateKeys(deep, e));
  deep = R"({"x":)" + std::string(63, '[') + "1" + std::string(63, ']') + "}";
  EXPECT_FALSE(unmarshalNoDuplicateKeys(deep, e));
}

TEST(StrictReadTest, PayloadManifestEntries) {
  pointerPayload p;
  ordered_json payload = Payload();
  payload["manifests"].push_back(payload["manifests"][0]);  // the same keys in two entries
  // Repeats are counted within one object. A reader that kept a single set of keys for the whole
  // text would refuse the second entry.
  ASSERT_TRUE(unmarshalNoDuplicateKeys(payload.dump(), p));
  ASSERT_EQ(p.manifests.size(), 2u);
  // In the JSON, "key" stands beside "app" and "os", yet it must arrive in the nested ref member.
  EXPECT_EQ(p.manifests[1].ref.key, "objects/" + kHex);
  EXPECT_EQ(p.manifests[1].app, "zevko");

  std::string text = Payload().dump();
  // The 14 characters of "os":"windows" are found only because dump() writes no spaces. With
  // spaced output find would return npos and replace would throw.
  text.replace(text.find(R"("os":"windows")"), 14, R"("os":"windows","os":"darwin")");
  auto got = unmarshalNoDuplicateKeys(text, p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hubupdate: duplicate JSON key \"os\"");
}

// An edit can change each of the three inputs of verifyEnvelope. want is matched with errors::Is;
// want_text adds an exact message where several failures share one error, as malformed Base64 and
// a wrong signature do.
struct EnvelopeCase {
  std::string name;
  std::function<void(PointerEnvelope&, TrustAnchors&, std::string& expected_channel)> edit;
  std::optional<errors::Error> want;  // nullopt: verifies
  std::string want_text = "";
};

TEST(VerifyEnvelopeTest, OrderOfChecks) {
  const std::string payload = Payload().dump();
  // Replaces the signature and leaves the payload alone, so each case decides whether the two
  // still belong together.
  auto resign = [](PointerEnvelope& e, std::string_view bytes, const std::string& seed) {
    e.signature = crypto::EncodeBase64(*crypto::SignEd25519(seed, bytes));
  };
  std::vector<EnvelopeCase> cases = {
      {"signed over the decoded payload", [](auto&, auto&, auto&) {}, std::nullopt},
      {"algorithm with a capital letter",
       [](PointerEnvelope& e, auto&, auto&) {
         // The unknown key id would fail as well. Getting ErrEnvelopeUnsupported shows that the
         // algorithm is judged before the anchor lookup; the schema version case below uses the
         // same pairing.
         e.signatureAlg = "Ed25519";
         e.keyId = "unknown";
       },
       ErrEnvelopeUnsupported},
      {"schema version 2",
       [](PointerEnvelope& e, auto&, auto&) {
         e.schemaVersion = 2;
         e.keyId = "unknown";
       },
       ErrEnvelopeUnsupported},
      {"unknown key id", [](PointerEnvelope& e, auto&, auto&) { e.keyId = "other"; }, ErrEnvelopeKeyIDUnknown},
      {"anchor of 31 bytes",
       [](auto&, TrustAnchors& a, auto&) { a["release-v1"] = keys().good.public_key.substr(0, 31); },
       ErrEnvelopeKeyIDUnknown},
      {"anchor of 33 bytes", [](auto&, TrustAnchors& a, auto&) { a["release-v1"] = keys().good.public_key + "x"; },
       ErrEnvelopeKeyIDUnknown},
      {"payload not Base64", [](PointerEnvelope& e, auto&, auto&) { e.payload = "not base64!"; },
       ErrEnvelopeSignatureInvalid,
       "hubupdate: pointer envelope signature failed verification: malformed payload encoding"},
      {"signature not Base64", [](PointerEnvelope& e, auto&, auto&) { e.signature = "@@@@"; },
       ErrEnvelopeSignatureInvalid, "hubupdate: pointer envelope signature failed verification"},
      {"signed over the Base64 text",
       [&](PointerEnvelope& e, auto&, auto&) { resign(e, e.payload, keys().good.seed); },
       ErrEnvelopeSignatureInvalid},
      {"signed over the envelope",
       [&](PointerEnvelope& e, auto&, auto&) { resign(e, EnvelopeJSON(e), keys().good.seed); },
       ErrEnvelopeSignatureInvalid},
      {"signed by another key", [&](PointerEnvelope& e, auto&, auto&) { resign(e, payload, keys().other.seed); },
       ErrEnvelopeSignatureInvalid},
      {"signature of 63 bytes",
       [](PointerEnvelope& e, auto&, auto&) {
         // Cutting the decoded bytes and encoding them again keeps the Base64 valid, so the wrong
         // length gets as far as VerifyEd25519 and must be refused there.
         e.signature = crypto::EncodeBase64(crypto::DecodeBase64(e.signature)->substr(0, 63));
       },
       ErrEnvelopeSignatureInvalid},
      {"signed payload not JSON",
       [&](PointerEnvelope& e, auto&, auto&) {
         // These bytes carry a matching signature, so verification gets past the cryptographic
         // check and fails at the JSON step, which still reports the signature error.
         e.payload = crypto::EncodeBase64("{nope");
         resign(e, "{nope", keys().good.seed);
       },
       ErrEnvelopeSignatureInvalid,
       "hubupdate: pointer envelope signature failed verification: malformed signed payload"},
      {"outer channel differs from the signed one", [](PointerEnvelope& e, auto&, auto&) { e.channel = "staging"; },
       ErrEnvelopePayloadMismatch},
      {"reader expects another channel", [](auto&, auto&, std::string& want) { want = "staging"; },
       ErrEnvelopePayloadMismatch},
      {"outer generation differs from the signed one", [](PointerEnvelope& e, auto&, auto&) { e.generation = 4; },
       ErrEnvelopePayloadMismatch},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The envelope, the anchors and the expected name are rebuilt for each case, so edits do not
    // add up and the order of the table does not matter.
    PointerEnvelope e = Envelope(payload);
    TrustAnchors anchors = keys().anchors();
    std::string expected = "production";
    c.edit(e, anchors, expected);
    auto got = verifyEnvelope(e, anchors, expected);
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, keys().good.public_key);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
    if (!c.want_text.empty()) {
      EXPECT_EQ(got.error().Message(), c.want_text);
    }
  }
}

TEST(VerifyEnvelopeTest, AppChannelSignedForSaxelIsNotCorvinels) {
  std::string payload = Payload("saxel/production").dump();
  PointerEnvelope e = Envelope(payload, "saxel/production");
  EXPECT_TRUE(verifyEnvelope(e, keys().anchors(), "saxel/production"));
  // Envelope and payload agree and the signature holds, as the call above shows. The expected name
  // alone refuses this one, so a pointer signed for one app cannot serve another.
  auto got = verifyEnvelope(e, keys().anchors(), "corvinel/production");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrEnvelopePayloadMismatch));
}

TEST(ObjectRefTest, KeyAndDigest) {
  struct Case {
    std::string key, sha256, want;  // want empty: valid
  };
  // Has the full 64 characters, so its case fails for the upper-case letters and not for the
  // length.
  std::string upper(64, 'A');
  // Keys with 63, 64 and 65 digits surround the required length. The key is judged before the
  // digest: the one ending in "g" also disagrees with its digest, yet the error names the key.
  for (const Case& c : std::vector<Case>{
           {"objects/" + kHex, "sha256:" + kHex, ""},
           {"objects/" + upper, "sha256:" + upper, "hubupdate: invalid object key"},
           {"objects/" + kHex.substr(1), "sha256:" + kHex.substr(1), "hubupdate: invalid object key"},
           {"objects/" + kHex + "a", "sha256:" + kHex + "a", "hubupdate: invalid object key"},
           {"objects/" + std::string(63, 'a') + "g", "sha256:" + kHex, "hubupdate: invalid object key"},
           {"object/" + kHex, "sha256:" + kHex, "hubupdate: invalid object key"},
           {"objects/" + kHex, "sha256:" + std::string(64, 'b'), "hubupdate: object key and digest disagree"},
           {"objects/" + kHex, "SHA256:" + kHex, "hubupdate: object key and digest disagree"},
           {"objects/" + kHex, "", "hubupdate: object key and digest disagree"},
       }) {
    SCOPED_TRACE(c.key + " " + c.sha256);
    auto got = validateObjectRef({c.key, c.sha256});
    if (c.want.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// A complete manifest that parses as it stands, so a refusal in the table comes from the edit. An
// artifact's key and sha256 lie beside role and kind, where an edit reaches them directly.
ordered_json Manifest() {
  return {{"schemaVersion", 1},
          {"app", "zevko"},
          {"version", "1.0.0"},
          {"os", "windows"},
          {"arch", "amd64"},
          {"minHubVersion", "0.1.0"},
          {"controlApiRange", ">=1.0 <2.0"},
          {"publishedAt", "2026-01-02T03:04:05Z"},
          {"artifacts",
           {{{"role", "bundle"}, {"kind", "msi"}, {"key", "objects/" + kHex}, {"sha256", "sha256:" + kHex}}}}};
}

TEST(ReleaseManifestTest, Validation) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> edit;
    std::string want;  // empty: valid
  };
  // One text stands for several faults: a schemaVersion other than 1, an absent or empty required
  // field, and an empty artifact list.
  const std::string missing = "hubupdate: release manifest missing required fields";
  // A malformed object key inside an artifact gives this text too, not the message of
  // validateObjectRef.
  const std::string artifact = "hubupdate: release manifest has invalid artifact reference";
  // The 30th of February has the right pattern of digits, so refusing it takes a calendar check,
  // while the years 0001 and 9999 must pass. A missing kind is allowed, but an empty role is not.
  for (const Case& c : std::vector<Case>{
           {"valid", [](ordered_json&) {}, ""},
           {"artifact without kind", [](ordered_json& m) { m["artifacts"][0].erase("kind"); }, ""},
           {"other roles allowed", [](ordered_json& m) { m["artifacts"].push_back(m["artifacts"][0]); m["artifacts"][1]["role"] = "notes"; }, ""},
           {"unknown key ignored", [](ordered_json& m) { m["size"] = 5; }, ""},
           {"schema version 2", [](ordered_json& m) { m["schemaVersion"] = 2; }, missing},
           {"empty app", [](ordered_json& m) { m["app"] = ""; }, missing},
           {"no minHubVersion", [](ordered_json& m) { m.erase("minHubVersion"); }, missing},
           {"empty controlApiRange", [](ordered_json& m) { m["controlApiRange"] = ""; }, missing},
           {"no artifacts", [](ordered_json& m) { m["artifacts"] = ordered_json::array(); }, missing},
           {"30th of February", [](ordered_json& m) { m["publishedAt"] = "2026-02-30T00:00:00Z"; },
            "hubupdate: release manifest has invalid publishedAt"},
           {"date without time", [](ordered_json& m) { m["publishedAt"] = "2026-02-03"; },
            "hubupdate: release manifest has invalid publishedAt"},
           {"publishedAt in year 0001", [](ordered_json& m) { m["publishedAt"] = "0001-01-01T00:00:00Z"; }, ""},
           {"publishedAt in year 9999", [](ordered_json& m) { m["publishedAt"] = "9999-12-31T23:59:59Z"; }, ""},
           {"empty role", [](ordered_json& m) { m["artifacts"][0]["role"] = ""; }, artifact},
           {"bad artifact key", [](ordered_json& m) { m["artifacts"][0]["key"] = "objects/x"; }, artifact},
       }) {
    SCOPED_TRACE(c.name);
    ordered_json m = Manifest();
    c.edit(m);
    auto got = parseReleaseManifest(m.dump());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Most required fields are absent here too, yet the repeated key is what gets reported, because
  // strict reading comes before the field checks. The parser puts its own prefix before the
  // reader's message.
  auto got = parseReleaseManifest(R"({"app":"a","app":"b"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "hubupdate: release manifest schema: hubupdate: duplicate JSON key \"app\"");
}

TEST(JoinURLTest, TrailingSlashesOfTheBaseAreDropped) {
  EXPECT_EQ(joinURL("https://h", "objects/x"), "https://h/objects/x");
  EXPECT_EQ(joinURL("https://h/", "objects/x"), "https://h/objects/x");
  // All three slashes at the end go and a single one is put back; the slash before "base" stays,
  // as only the end of the base is trimmed.
  EXPECT_EQ(joinURL("https://h/base///", "channels/p.json"), "https://h/base/channels/p.json");
}

}  // namespace
}  // namespace hubupdate
