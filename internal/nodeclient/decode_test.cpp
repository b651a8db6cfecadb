// The node's records, the compatibility rules and the texts built from
// what the node sends.
#include <gtest/gtest.h>

#include "nodeclient/detail.h"
#include "platform/syserror.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"

namespace {

namespace detail = nodeclient::detail;

// Throws away the decoded value and keeps only success or the error, so that decoders of different
// record types fit the one std::function type in the table of refused bodies.
template <class T>
errors::Result<void> Drop(const errors::Result<T>& r) {
  if (!r) return r.error();
  return errors::Ok();
}

// The uptime given is INT64_MAX, the largest value the field takes. The null in capabilities
// becomes an empty string and keeps its place in the list, and unknown keys are skipped inside
// journal as well as at the top.
TEST(Records, StatusReadsItsKeysAndIgnoresOthers) {
  auto status = detail::decodeStatus(R"({"apiVersion":"1.2","capabilities":["a",null],"minHubVersion":"0.1.0",
      "nodeVersion":"0.40.1","serviceUptimeSec":9223372036854775807,"journal":{"available":true,"schemaVersion":"3",
      "extra":1},"dataDir":"/d","unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(status) << status.error().Message();
  nodeclient::StatusResponse want{"1.2", {"a", ""}, "0.1.0", "0.40.1", INT64_MAX, {true, "3"}, "/d"};
  EXPECT_EQ(*status, want);

  // A null journal leaves that nested record at its defaults, so the result equals a default
  // StatusResponse, just as for keys that are absent.
  auto empty = detail::decodeStatus(R"({"journal":null,"nodeVersion":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nodeclient::StatusResponse{});
}

TEST(Records, RunsSummaryKeepsTheNodesOrderAndNeverRanWorkflows) {
  auto summary = detail::decodeRunsSummary(R"({"workflows":[
      {"workflowId":"w2","name":"Two","lastRun":null},
      {"workflowId":"w1","name":"One","lastRun":{"runId":"r1","status":"failed","failingStep":"copy"}}],
      "recent":[{"runId":"r2"},{"runId":"r1","workflowId":"w1","triggerType":"cron","triggerLabel":"nightly"}]})");
  ASSERT_TRUE(summary) << summary.error().Message();
  ASSERT_EQ(summary->workflows.size(), 2u);
  EXPECT_EQ(summary->workflows[0].workflowId, "w2");
  // A workflow that never ran has an unset lastRun rather than a run with empty fields, so it must
  // be tested before it is read.
  EXPECT_FALSE(summary->workflows[0].lastRun);
  ASSERT_TRUE(summary->workflows[1].lastRun);
  EXPECT_EQ(summary->workflows[1].lastRun->failingStep, "copy");
  ASSERT_EQ(summary->recent.size(), 2u);
  EXPECT_EQ(summary->recent[0].runId, "r2");
  EXPECT_EQ(summary->recent[1].triggerLabel, "nightly");
}

// Every record refuses what the node must not send; the kind of fault is
// what a caller of the reader would see.
TEST(Records, RefuseMalformedBodies) {
  struct Case {
    const char* name;
    std::function<errors::Result<void>()> decode;
    errors::Error want;
  };
  // The inner lambda copies body because decoding happens later, in the loop, when the string
  // passed here is gone and the decoder only takes a view.
  auto status = [](std::string body) {
    return [body] { return Drop(detail::decodeStatus(body)); };
  };
  auto runs = [](std::string body) {
    return [body] { return Drop(detail::decodeRunsSummary(body)); };
  };
  auto facts = [](std::string body) {
    return [body] { return Drop(detail::decodeFacts(body)); };
  };
  // The number cases separate two kinds of fault: 9223372036854775808 is one past INT64_MAX but
  // fits an unsigned 64-bit integer and gives ErrRange, while 99999999999999999999 fits neither
  // and gives ErrType. 1e3 and -1.0 are whole by value but refused for how they are written. The
  // 100 nested brackets pass the depth limit of 64 and are reported as ErrDepth, not as a wrong
  // top-level type.
  Case cases[] = {
      {"not JSON", status("<html>"), strictjson::ErrSyntax},
      {"empty body", status(""), strictjson::ErrSyntax},
      {"cut off", status(R"({"apiVersion":"1.0")"), strictjson::ErrSyntax},
      {"trailing value", status(R"({"apiVersion":"1.0"} {})"), strictjson::ErrTrailing},
      {"duplicate key", status(R"({"apiVersion":"1.0","apiVersion":"9.9"})"), strictjson::ErrDuplicateKey},
      {"duplicate nested key", runs(R"({"recent":[{"runId":"a","runId":"b"}]})"), strictjson::ErrDuplicateKey},
      {"invalid UTF-8", status("{\"nodeVersion\":\"\xff\"}"), strictjson::ErrInvalidUTF8},
      {"too deep", status(std::string(100, '[') + std::string(100, ']')), strictjson::ErrDepth},
      {"uptime as text", status(R"({"serviceUptimeSec":"12"})"), strictjson::ErrType},
      {"uptime not integral", status(R"({"serviceUptimeSec":12.5})"), strictjson::ErrType},
      {"uptime as exponent", status(R"({"serviceUptimeSec":1e3})"), strictjson::ErrType},
      {"uptime past 64 bits", status(R"({"serviceUptimeSec":9223372036854775808})"), strictjson::ErrRange},
      {"uptime far past 64 bits", status(R"({"serviceUptimeSec":99999999999999999999})"), strictjson::ErrType},
      {"top level array", status("[]"), strictjson::ErrType},
      {"journal as text", status(R"({"journal":"yes"})"), strictjson::ErrType},
      {"available as text", status(R"({"journal":{"available":"true"}})"), strictjson::ErrType},
      {"capabilities as text", status(R"({"capabilities":"all"})"), strictjson::ErrType},
      {"capability as number", status(R"({"capabilities":[1]})"), strictjson::ErrType},
      {"workflows as object", runs(R"({"workflows":{}})"), strictjson::ErrType},
      {"lastRun as list", runs(R"({"workflows":[{"lastRun":[]}]})"), strictjson::ErrType},
      {"run status as number", runs(R"({"recent":[{"status":3}]})"), strictjson::ErrType},
      {"workflow count as text", facts(R"({"workflowCount":"2"})"), strictjson::ErrType},
      {"workflow count negative float", facts(R"({"workflowCount":-1.0})"), strictjson::ErrType},
  };
  for (const auto& c : cases) {
    auto r = c.decode();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
  }
}

TEST(Compat, APIVersion) {
  // Accepted are exactly two decimal numbers without leading zeros, from 1.0 upward, so 2.3 passes
  // too. 18446744073709551615, the largest unsigned 64-bit value, is fine as a minor, while a
  // major one higher is refused.
  struct Case {
    const char* api;
    bool compatible;
  } cases[] = {
      {"1.0", true},   {"2.3", true},   {"1.18446744073709551615", true}, {"0.9", false},
      {"1.00", false}, {"01.0", false}, {"1", false},   {"1.0.0", false}, {"v1.0", false},
      {"", false},     {" 1.0", false}, {"1.0\n", false},
      {"18446744073709551616.0", false},  // past 64 bits
  };
  for (const auto& c : cases) {
    nodeclient::StatusResponse status;
    status.apiVersion = c.api;
    auto r = detail::checkCompat(status, "0.39.5");
    EXPECT_EQ(r.has_value(), c.compatible) << errors::Quote(c.api);
    if (!r) {
      // Text that does not parse must fail with the same error as a version that is too old.
      EXPECT_TRUE(errors::Is(r.error(), nodeclient::ErrIncompatible)) << r.error().Message();
    }
  }
}

TEST(Compat, MinimumHubVersion) {
  // 0.39.5 meets a minimum of 0.39.5-rc.1 because a prerelease ranks below its release, and build
  // metadata after the plus sign plays no part. rc.2 is below rc.10 since 2 < 10, where comparing
  // text would put "10" first; alpha is below alpha.1 because it runs out of identifiers first. An
  // empty minimum passes whatever the hub's version is, even not-a-version, but a set minimum
  // needs one that parses.
  struct Case {
    const char* hub;
    const char* min_hub;
    bool compatible;
  } cases[] = {
      {"0.39.5", "", true},
      {"0.39.5", "0.39.5", true},
      {"0.39.5", "0.40.0", false},
      {"0.39.5", "v0.39.5", true},
      {"0.39.5", "0.39.5+build.7", true},
      {"0.39.5", "0.39.5-rc.1", true},
      {"0.39.5", "0.39.5-01", false},   // does not parse
      {"0.39.5", "0.39", false},
      {"0.39.5-rc.2", "0.39.5-rc.10", false},  // numeric identifiers by value
      {"0.39.5-rc.10", "0.39.5-rc.2", true},
      {"0.39.5-alpha", "0.39.5-1", true},      // numeric ranks below alphanumeric
      {"0.39.5-alpha", "0.39.5-alpha.1", false},
      {"1.0.0", "0.99.99", true},
      {"18446744073709551615.0.0", "18446744073709551616.0.0", false},  // does not parse
      {"not-a-version", "", true},
      {"not-a-version", "0.1.0", false},
  };
  for (const auto& c : cases) {
    nodeclient::StatusResponse status;
    // A passing apiVersion leaves the minimum as the only possible cause of a refusal.
    status.apiVersion = "1.0";
    status.minHubVersion = c.min_hub;
    auto r = detail::checkCompat(status, c.hub);
    EXPECT_EQ(r.has_value(), c.compatible) << c.hub << " vs " << c.min_hub;
    if (!r) {
      EXPECT_TRUE(errors::Is(r.error(), nodeclient::ErrIncompatible));
    }
  }
}

TEST(Compat, MessagesNameWhatWasReceived) {
  nodeclient::StatusResponse status;
  status.apiVersion = "0.9";
  EXPECT_EQ(detail::checkCompat(status, "0.39.5").error().Message(),
            "nodeclient: node control API is incompatible with this hub: node apiVersion \"0.9\" is older than \"1.0\"");
  // The same record is reused, so apiVersion must first be raised to a passing value for the
  // second message to come from the minimum alone.
  status.apiVersion = "1.0";
  status.minHubVersion = "0.40.0";
  EXPECT_EQ(detail::checkCompat(status, "0.39.5").error().Message(),
            "nodeclient: node control API is incompatible with this hub: this hub (\"0.39.5\") is older than \"0.40.0\"");
}

TEST(RefusalText, StaysOneLineOfPlainText) {
  // Trimming comes before escaping, so the outer CR LF vanishes while an inner line feed is
  // escaped. A backslash already in the body is doubled, which keeps it distinct from an escape
  // added here. U+0085 and U+2028 are escaped too, while letters beyond ASCII stay. The bell
  // literal is split in two because the e of esc would otherwise be read as part of the hex
  // escape.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"  service busy \r\n", "service busy"},
      {"line one\nquorvantide: forged", "line one\\nquorvantide: forged"},
      {"a\\nb", "a\\\\nb"},
      {std::string("bell\x07" "esc\x1b[31m"), "bell\\u0007esc\\u001b[31m"},
      {"bad \xff\xfe utf", "bad \\xff\\xfe utf"},
      {"next \xc2\x85 sep \xe2\x80\xa8", "next \\u0085 sep \\u2028"},
      {"üñí 設定", "üñí 設定"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::refusalText(c.body), c.want) << c.body;
}

TEST(Redirects, ResolveToTheSameSocket) {
  const detail::Target current{"unix", "/v1/status"};
  // Relative locations resolve against /v1/status and keep the current host: state replaces the
  // last segment, and surplus .. segments stop at the root. User info and fragment are dropped,
  // the query and an explicit port stay, and é is encoded as its two UTF-8 bytes C3 A9.
  struct Case {
    const char* location;
    std::string host;
    std::string path;
  } cases[] = {
      {"http://elsewhere/v1/status", "elsewhere", "/v1/status"},
      {"HTTP://user@elsewhere:80", "elsewhere:80", "/"},
      {"//other/x?y=1", "other", "/x?y=1"},
      {"/v2/status?a=b#frag", "unix", "/v2/status?a=b"},
      {"state", "unix", "/v1/state"},
      {"../../../etc/x", "unix", "/etc/x"},
      {"/a b/é", "unix", "/a%20b/%C3%A9"},
  };
  for (const auto& c : cases) {
    auto next = detail::resolveRedirect(current, c.location);
    ASSERT_TRUE(next) << c.location << ": " << next.error().Message();
    EXPECT_EQ(next->host, c.host) << c.location;
    EXPECT_EQ(next->path, c.path) << c.location;
  }
  // A space in a path is encoded, but in a host it is refused, as is an empty host. Line breaks
  // are refused because GetRequest copies target and host into the request unchanged.
  for (const char* refused : {"https://elsewhere/", "ftp://x/", "/x\r\nHost: evil", "http:///nohost", "http://a b/"}) {
    EXPECT_FALSE(detail::resolveRedirect(current, refused)) << errors::Quote(refused);
  }
}

TEST(Classify, ByDeadlineThenWindowsCode) {
  using platform::Call;
  auto sys = [](int err, Call call) { return platform::MakeSysError("op", "/p", err, call); };
  // The expected precedence is deadline, absent, refused, denied, then ErrBadResponse for what is
  // left. The joined cases list EACCES first and still come out as absent or refused, so the order
  // of the classes decides, not the place in the chain. A cancel by the caller is not a deadline
  // and falls through to ErrBadResponse.
  struct Case {
    const char* name;
    errors::Error err;
    errors::Error want;
  } cases[] = {
      {"deadline", errors::Errorf("read: %w", context::DeadlineExceeded), nodeclient::ErrTimeout},
      {"deadline beside a code", errors::Join(context::DeadlineExceeded, sys(ENOENT, Call::kPipeConnect)),
       nodeclient::ErrTimeout},
      {"no socket", sys(ENOENT, Call::kPipeConnect), nodeclient::ErrSocketAbsent},
      {"nobody listens", sys(ECONNREFUSED, Call::kPipeConnect), nodeclient::ErrSocketAbsent},
      {"folder missing", sys(ENOTDIR, Call::kPipeConnect), nodeclient::ErrSocketAbsent},
      {"service not registered", errors::Errorf("resolve: %w", platform::MakeWindowsError(1060, "no service")),
       nodeclient::ErrSocketAbsent},
      {"busy", sys(EAGAIN, Call::kPipeConnect), nodeclient::ErrConnRefused},
      {"broken", sys(EPIPE, Call::kPipeIO), nodeclient::ErrConnRefused},
      {"reset", sys(ECONNRESET, Call::kPipeIO), nodeclient::ErrConnRefused},
      {"not connected", sys(ENOTCONN, Call::kPipeIO), nodeclient::ErrConnRefused},
      {"no data", platform::MakeWindowsError(232, "no data"), nodeclient::ErrConnRefused},
      {"access denied", sys(EACCES, Call::kPipeConnect), nodeclient::ErrPermissionDenied},
      {"absent row before denied row", errors::Join(sys(EACCES, Call::kPipeConnect), sys(ENOENT, Call::kPipeConnect)),
       nodeclient::ErrSocketAbsent},
      {"refused row before denied row", errors::Join(sys(EACCES, Call::kPipeConnect), sys(EPIPE, Call::kPipeIO)),
       nodeclient::ErrConnRefused},
      {"account refusal without a code", errors::New("zevkoipc: Zevko belongs to a different account"),
       nodeclient::ErrBadResponse},
      {"canceled by the caller", context::Canceled, nodeclient::ErrBadResponse},
  };
  for (const auto& c : cases) {
    auto classified = detail::classifyDialErr(c.err);
    EXPECT_TRUE(errors::Is(classified, c.want)) << c.name << ": " << classified.Message();
    EXPECT_FALSE(errors::Is(classified, c.err)) << c.name << ": the cause is kept as text only";
    // The cause must stay readable in the message, since it can no longer be matched in the chain.
    EXPECT_NE(classified.Message().find(c.err.Message()), std::string::npos) << c.name;
  }
}

TEST(RunsSummaryPath, AsksForALimitOnlyAboveZero) {
  // Zero and negative limits leave the query out altogether rather than sending limit=0.
  EXPECT_EQ(detail::runsSummaryPath(20), "/v1/runs/summary?limit=20");
  EXPECT_EQ(detail::runsSummaryPath(0), "/v1/runs/summary");
  EXPECT_EQ(detail::runsSummaryPath(-1), "/v1/runs/summary");
}

}  // namespace
