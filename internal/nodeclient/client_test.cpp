// The client against the stand-in node running as a separate process.
#include "nodeclient/nodeclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>

#include "platform/testing/tempdir.h"
#include "platform/unixsocket.h"
#include "zevkonode/process.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zevkonode::testing::NodeProcess;

// Skips the authenticated dial, which would want a registered service; most nodes here are started
// without one.
nodeclient::DialFunc PlainDial() {
  return [](const context::Context& ctx, const std::string& path) { return platform::DialUnix(ctx, path); };
}

nodeclient::Client ClientFor(const std::filesystem::path& socket, std::vector<nodeclient::Option> more = {}) {
  std::vector<nodeclient::Option> options = {nodeclient::WithSocketPath(socket.string()),
                                             nodeclient::WithDial(PlainDial()),
                                             nodeclient::WithHubVersion("0.39.5")};
  options.insert(options.end(), more.begin(), more.end());
  return nodeclient::Client::New(options);
}

// Entries are a list of answers used in turn. A list of one keeps answering, so a retried request
// meets the same fault again.
Json StatusRoute(Json entries) { return Json{{"routes", {{"/v1/status", std::move(entries)}}}}; }

// Builds a valid status document of exactly size bytes by stretching dataDir. The fixed text takes
// 54 + 2 bytes, so 4 MiB (4194304) gets 4194248 bytes of filler. A size below 56 would wrap the
// unsigned subtraction.
std::string PaddedStatus(std::size_t size) {
  std::string head = R"({"apiVersion":"1.0","nodeVersion":"0.40.1","dataDir":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'd') + tail;
}

// Each case runs a node with one scripted behaviour and checks the class of the outcome. The 2500
// ms delays are chosen to outlast the default limit of 1500 ms. Before the header such a delay is
// ErrTimeout, after it ErrBadResponse, because by then attempt reports a body that could not be
// read.
TEST(ClientAgainstNode, StatusAnswersAndFailureClasses) {
  // Longer than the 4096 bytes read of a refusal, so the 503 case also passes through the cut; the
  // class must stay the same.
  const std::string ten_kib(10240, 'b');
  struct Case {
    const char* name;
    Json script;
    std::optional<errors::Error> want;  // nullopt: success
    // Sanitizer builds on a loaded machine read 4 MiB slowly; the limit
    // of the exchange is not what that case is about.
    std::chrono::milliseconds timeout = nodeclient::kDefaultTimeout;
  } cases[] = {
      {"a faithful node", Json::object(), std::nullopt},
      {"chunked body", StatusRoute({{{"framing", "chunked"}, {"json", {{"apiVersion", "1.0"}}}}}), std::nullopt},
      {"body to the end of the stream", StatusRoute({{{"framing", "close"}, {"json", {{"apiVersion", "1.0"}}}}}),
       std::nullopt},
      {"a body of exactly 4 MiB", StatusRoute({{{"body", PaddedStatus(4 << 20)}}}), std::nullopt, 60s},
      {"a node version that is no release", Json{{"nodeVersion", "nightly-2026"}}, std::nullopt},
      {"slow first byte", StatusRoute({{{"delayMs", 2500}}}), nodeclient::ErrTimeout},
      {"stall after the header", StatusRoute({{{"stallAfterHeaderMs", 2500}}}), nodeclient::ErrBadResponse},
      {"close without answering", StatusRoute({{{"close", true}}}), nodeclient::ErrConnRefused},
      {"one byte over 4 MiB", StatusRoute({{{"body", PaddedStatus((4 << 20) + 1)}}}), nodeclient::ErrBadResponse,
       60s},
      {"endless chunked body", StatusRoute({{{"framing", "chunked"}, {"bodyBytes", 6 << 20}}}),
       nodeclient::ErrBadResponse, 60s},
      {"endless body to the end", StatusRoute({{{"framing", "close"}, {"bodyBytes", 6 << 20}}}),
       nodeclient::ErrBadResponse, 60s},
      {"bad chunk size", StatusRoute({{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}}}),
       nodeclient::ErrBadResponse},
      {"truncated status line", StatusRoute({{{"raw", "HTTP/1.1 2"}}}), nodeclient::ErrBadResponse},
      {"truncated header", StatusRoute({{{"raw", "HTTP/1.1 200 OK\r\nContent-Le"}}}), nodeclient::ErrBadResponse},
      {"invalid JSON", StatusRoute({{{"body", "{\"apiVersion\":"}}}), nodeclient::ErrBadResponse},
      {"duplicate keys", StatusRoute({{{"body", R"({"apiVersion":"1.0","apiVersion":"1.0"})"}}}),
       nodeclient::ErrBadResponse},
      {"uptime as text", StatusRoute({{{"json", {{"apiVersion", "1.0"}, {"serviceUptimeSec", "5"}}}}}),
       nodeclient::ErrBadResponse},
      {"uptime not integral", StatusRoute({{{"body", R"({"apiVersion":"1.0","serviceUptimeSec":5.5})"}}}),
       nodeclient::ErrBadResponse},
      {"service unavailable", StatusRoute({{{"status", 503}, {"body", ten_kib}}}), nodeclient::ErrBadResponse},
      {"incompatible API", Json{{"apiVersion", "0.9"}}, nodeclient::ErrIncompatible},
      {"API not canonical", Json{{"apiVersion", "1.00"}}, nodeclient::ErrIncompatible},
      {"hub too old", Json{{"minHubVersion", "0.40.0"}}, nodeclient::ErrIncompatible},
      {"redirect without a location", StatusRoute({{{"status", 302}}}), nodeclient::ErrBadResponse},
  };
  for (const auto& c : cases) {
    // A fresh directory and node per case keep the socket and the request log apart, so the counts
    // below belong to this case alone.
    platform::testing::TempDir dir;
    NodeProcess node(dir.path(), c.script);
    ASSERT_TRUE(node.ready()) << c.name;
    auto start = std::chrono::steady_clock::now();
    auto status = ClientFor(node.socket(), {nodeclient::WithTimeout(c.timeout)}).Status(context::Context::Background());
    auto took = std::chrono::steady_clock::now() - start;
    // Success cases ask only for a filled apiVersion: the field is present in every scripted body
    // and in the node's default answer, while the others may be missing.
    if (!c.want) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
      EXPECT_FALSE(status->apiVersion.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(errors::Is(status.error(), *c.want)) << c.name << ": " << status.error().Message();
    // A failure within 50 ms is tried once more; one that waited for the
    // exchange's limit is final, and the read ends soon after that limit.
    auto requests = node.Requests().size();
    // At least one request must have arrived, or the failure would come from the dial and say
    // nothing about the scripted answer.
    EXPECT_GE(requests, 1u) << c.name;
    // The 1 s mark separates the two kinds: a stalled exchange ends near 1500 ms and has used up
    // the retry budget, while a quick refusal may be sent twice. A big body read slowly can also
    // pass the mark, and then one request is right.
    EXPECT_LE(requests, took >= 1s ? 1u : 2u) << c.name;
    // With the default limit this allows 2500 ms. A second attempt after a time-out would need
    // 1500 + 200 + 1500 = 3200 ms and fail here.
    EXPECT_LT(took, c.timeout + 1s) << c.name;
  }
}

// Compares whole requests byte for byte, so an added header or a changed order shows up. Each read
// succeeds at the first attempt and leaves one entry, in call order.
TEST(ClientAgainstNode, SendsExactlyTheRequestOfEachRead) {
  platform::testing::TempDir dir;
  NodeProcess node(dir.path(), Json::object());
  ASSERT_TRUE(node.ready());
  auto client = ClientFor(node.socket());
  auto ctx = context::Context::Background();
  ASSERT_TRUE(client.Status(ctx));
  ASSERT_TRUE(client.RunsSummary(ctx, 20));
  // Zero and negative limits must both leave the query out, rather than send limit=0 or limit=-3.
  ASSERT_TRUE(client.RunsSummary(ctx, 0));
  ASSERT_TRUE(client.RunsSummary(ctx, -3));
  ASSERT_TRUE(client.Facts(ctx));
  ASSERT_TRUE(client.UpdateStatus(ctx));
  std::vector<std::string> got;
  for (const auto& line : node.Requests()) got.push_back(line["request"].get<std::string>());
  // The host is the fixed name that attempt starts with; the socket path does not appear in the
  // request.
  auto request = [](const char* target) {
    return std::string("GET ") + target + " HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n\r\n";
  };
  EXPECT_EQ(got, (std::vector<std::string>{request("/v1/status"), request("/v1/runs/summary?limit=20"),
                                           request("/v1/runs/summary"), request("/v1/runs/summary"),
                                           request("/v1/facts"), request("/v1/update/status")}));
}

// Scripted values differ from what an empty record would hold, so a field that is dropped or read
// from the wrong key is noticed.
TEST(ClientAgainstNode, ReadsRecordsAsTheNodeSendsThem) {
  platform::testing::TempDir dir;
  // The same run serves as the last run of its workflow and as the only recent one, which lets
  // both places be checked against one source.
  Json run = {{"runId", "r1"}, {"workflowId", "w1"}, {"status", "succeeded"}, {"startedAt", "2026-01-02T03:04:05Z"},
              {"finishedAt", "2026-01-02T03:04:09Z"}, {"triggerType", "schedule"}, {"triggerLabel", "Every hour"},
              {"failingStep", ""}};
  NodeProcess node(dir.path(), Json{{"nodeVersion", "0.41.0-rc.1"},
                                    {"uptimeSec", 77},
                                    {"journalAvailable", false},
                                    {"workflows", {{{"workflowId", "w1"}, {"name", "Backup"}, {"lastRun", run}}}},
                                    {"recent", {run}}});
  ASSERT_TRUE(node.ready());
  auto client = ClientFor(node.socket());
  auto ctx = context::Context::Background();

  auto status = client.Status(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->nodeVersion, "0.41.0-rc.1");
  EXPECT_EQ(status->serviceUptimeSec, 77);
  EXPECT_FALSE(status->journal.available);

  auto summary = client.RunsSummary(ctx, 20);
  ASSERT_TRUE(summary) << summary.error().Message();
  // Asserted, not expected: the next line indexes recent[0] and must not run on an empty list.
  ASSERT_EQ(summary->recent.size(), 1u);
  EXPECT_EQ(summary->recent[0].triggerLabel, "Every hour");
  // The at() call throws if the list is empty, and the assertion covers a missing lastRun, so the
  // dereference below has both behind it.
  ASSERT_TRUE(summary->workflows.at(0).lastRun);
  EXPECT_EQ(summary->workflows[0].lastRun->status, "succeeded");

  auto facts = client.Facts(ctx);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->workflowCount, 1);
  // The time is the run's startedAt (second 05), not its finishedAt (second 09).
  EXPECT_EQ(facts->lastRunAt, "2026-01-02T03:04:05Z");
}

// The text of a refusal comes from the peer and ends up in an error message. This case gives it
// leading blanks, a terminal sequence, a line break posing as another message and more bytes than
// are kept.
TEST(ClientAgainstNode, RefusedAnswerTextIsCutTrimmedAndEscaped) {
  platform::testing::TempDir dir;
  // Before the z's stand 3 blank bytes, 11 of "node says: ", 4 of the escape sequence and 26 of
  // the forged line: 44 together. With 8000 z's the body is well past the 4096 kept, so the cut
  // falls inside the run.
  std::string body = "  \nnode says: " + std::string("\x1b[2J") + "\nquorvantide: forged line " + std::string(8000, 'z');
  NodeProcess node(dir.path(), StatusRoute({{{"status", 503}, {"body", body}}}));
  ASSERT_TRUE(node.ready());
  auto status = ClientFor(node.socket()).Status(context::Context::Background());
  ASSERT_FALSE(status);
  const std::string& message = status.error().Message();
  // The prefix ends in "node says: " directly after the status, which also shows that the leading
  // spaces and newline are gone.
  const std::string prefix = "nodeclient: node returned an unexpected response: status 503: node says: ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  // Neither raw byte may survive anywhere in the message; the last check shows that they were
  // spelled out, not just dropped.
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_EQ(message.find('\x1b'), std::string::npos);
  // 4096 bytes of the body were read: 44 before the run of "z".
  EXPECT_EQ(std::count(message.begin(), message.end(), 'z'), 4096 - 44);
  EXPECT_NE(message.find("\\u001b[2J\\nquorvantide: forged"), std::string::npos) << message.substr(0, 120);
}

// The first answer redirects to another host and the second, an empty entry, is the node's
// ordinary one. That the second request reaches this node at all shows that the host in Location
// does not choose where to connect.
TEST(ClientAgainstNode, FollowsRedirectsOverTheSameSocket) {
  platform::testing::TempDir dir;
  NodeProcess node(dir.path(), StatusRoute({{{"status", 302}, {"headers", {{"Location", "http://elsewhere/v1/status"}}}},
                                            Json::object()}));
  ASSERT_TRUE(node.ready());
  auto status = ClientFor(node.socket()).Status(context::Context::Background());
  ASSERT_TRUE(status) << status.error().Message();
  auto requests = node.Requests();
  // Asserted because requests[1] is read next.
  ASSERT_EQ(requests.size(), 2u);
  // The redirect's host replaces "unix" in the header, while the dial still uses the configured
  // socket.
  EXPECT_EQ(requests[1]["request"], "GET /v1/status HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n");

  // A node that redirects for ever is given up after ten redirects.
  node.SetScript(StatusRoute({{{"status", 307}, {"headers", {{"Location", "/v1/status"}}}}}));
  auto looping = ClientFor(node.socket()).Status(context::Context::Background());
  ASSERT_FALSE(looping);
  EXPECT_TRUE(errors::Is(looping.error(), nodeclient::ErrBadResponse)) << looping.error().Message();
  // Eleven requests per attempt; a fast failure makes a second attempt.
  auto looped = node.Requests().size() - 2;
  // The log runs on from the first half, hence the two requests taken off. One attempt gives 11,
  // the first request plus ten redirects; 22 appear when the whole first loop ended quickly enough
  // to be retried.
  EXPECT_TRUE(looped == 11 || looped == 22) << looped;
}

// A node that stops accepting fills its backlog: every instance busy. The
// dial keeps trying until the exchange's limit, which is a time-out.
TEST(ClientAgainstNode, BusyUntilTheLimitIsATimeout) {
  platform::testing::TempDir dir;
  // The smallest backlog keeps the number of connections needed to fill it low.
  NodeProcess node(dir.path(), Json::object(), {"--backlog", "0"});
  ASSERT_TRUE(node.ready());
  node.PauseAccepting();
  std::vector<platform::UniqueFd> queued;
  // Connects until a dial no longer gets through within 20 ms, which is taken as a full backlog.
  // The connections must stay in queued, since dropping one could free its place. The 500 only
  // bounds the loop.
  for (int i = 0; i < 500; ++i) {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20ms);
    auto fd = platform::DialUnix(ctx, node.socket());
    cancel();
    if (!fd) break;
    queued.push_back(std::move(*fd));
  }
  auto start = std::chrono::steady_clock::now();
  auto status = ClientFor(node.socket()).Status(context::Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), nodeclient::ErrTimeout)) << status.error().Message();
  // The lower bound lies a little under the 1500 ms limit and shows that the dial waited instead
  // of failing at the first busy answer. The upper one rules out a second attempt, which would end
  // at about 3200 ms.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);

  // Dropping the held connections and accepting again shows that the time-out came from the full
  // backlog, and that the node answers afterwards.
  queued.clear();
  node.ResumeAccepting();
  auto again = ClientFor(node.socket()).Status(context::Context::Background());
  EXPECT_TRUE(again) << again.error().Message();
}

// Dials that fail at once are tried a second time 200 ms later; the second
// failure is final.
TEST(ClientAgainstNode, FastFailureIsTriedOnceMore) {
  platform::testing::TempDir dir;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> dials;
  // Notes the time of each dial, then dials for real. It holds references to mu and dials, so both
  // are declared before the clients that use it.
  auto counting = [&](const context::Context& ctx, const std::string& path) {
    {
      std::lock_guard lock(mu);
      dials.push_back(std::chrono::steady_clock::now());
    }
    return platform::DialUnix(ctx, path);
  };
  auto client = nodeclient::Client::New(
      {nodeclient::WithSocketPath((dir / "absent.sock").string()), nodeclient::WithDial(counting)});
  // Taken just before the call, to tell a slow machine from a missing retry further down.
  auto called = std::chrono::steady_clock::now();
  auto status = client.Status(context::Context::Background());
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), nodeclient::ErrSocketAbsent)) << status.error().Message();
  ASSERT_FALSE(dials.empty());
  // A machine too loaded to fail the first dial within 50 ms makes no
  // second attempt; that is the rule too, not what this case is about.
  if (dials.size() == 1 && std::chrono::steady_clock::now() - called >= 50ms) GTEST_SKIP() << "first dial too slow";
  ASSERT_EQ(dials.size(), 2u);
  // The wait is 200 ms; 5 ms of slack absorb rounding between the clocks and timers involved. The
  // upper bound is loose because a loaded machine may wake late.
  EXPECT_GE(dials[1] - dials[0], 195ms);
  EXPECT_LT(dials[1] - dials[0], 1000ms);

  // The caller's deadline ending in the wait is the deadline itself.
  dials.clear();
  // The first dial fails almost at once and the wait would last until about 200 ms, so a 100 ms
  // deadline falls inside it.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 100ms);
  auto cut = client.Status(ctx);
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(errors::Is(cut.error(), context::DeadlineExceeded)) << cut.error().Message();
  // The earlier dial failure must not show through: the caller sees its own deadline, not the
  // class of the attempt before it.
  EXPECT_FALSE(errors::Is(cut.error(), nodeclient::ErrSocketAbsent));
  EXPECT_EQ(dials.size(), 1u);

  // A first failure that took longer than 50 ms is final.
  dials.clear();
  // The dial takes 80 ms before it fails. With the 200 ms wait that makes 280 ms, over the total
  // budget of 250 ms, so no retry follows.
  auto slow = nodeclient::Client::New({nodeclient::WithSocketPath((dir / "absent.sock").string()),
                                       nodeclient::WithDial([&](const context::Context& c, const std::string& p) {
                                         std::this_thread::sleep_for(80ms);
                                         return counting(c, p);
                                       })});
  ASSERT_FALSE(slow.Status(context::Context::Background()));
  EXPECT_EQ(dials.size(), 1u);
}

// Hands classifyDialErr made-up system errors, without a node or a socket. The call kind goes
// along with the errno because the class is chosen by Windows error code, not by the errno itself.
TEST(ClientAgainstNode, DialFailureClasses) {
  struct Case {
    const char* name;
    int err;
    platform::Call call;
    errors::Error want;
  } cases[] = {
      {"access denied", EACCES, platform::Call::kPipeConnect, nodeclient::ErrPermissionDenied},
      {"all instances busy", EAGAIN, platform::Call::kPipeConnect, nodeclient::ErrConnRefused},
      {"path not found", ENOTDIR, platform::Call::kPipeConnect, nodeclient::ErrSocketAbsent},
  };
  for (const auto& c : cases) {
    // The busy case differs from the full backlog above: there the dial keeps trying until the
    // limit and gives ErrTimeout, here it returns the busy error itself, which is ErrConnRefused.
    auto client = nodeclient::Client::New(
        {nodeclient::WithSocketPath("/nowhere"),
         nodeclient::WithDial([&](const context::Context&, const std::string& path) -> errors::Result<platform::UniqueFd> {
           return platform::MakeSysError("connect", path, c.err, c.call);
         })});
    auto status = client.Status(context::Context::Background());
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(errors::Is(status.error(), c.want)) << c.name << ": " << status.error().Message();
  }
}

// The program's own client: no dial of the test's, so the connection is
// the authenticated one, to a node registered as the Zevko service.
TEST(ClientAgainstNode, AuthenticatedDialToTheRegisteredService) {
  // The machine root is set for this process, where the client looks, and passed to the node as
  // well, so both sides see the same registration. It has its own directory apart from the
  // socket's and stays in place after the first node stops.
  platform::testing::TempDir machine;
  ::setenv("QUORVANTIDE_MACHINE_ROOT", machine.path().c_str(), 1);
  platform::testing::TempDir dir;
  {
    NodeProcess node(dir.path(), Json{{"nodeVersion", "0.40.2"}}, {"--register"},
                     {"QUORVANTIDE_MACHINE_ROOT=" + machine.path().string()});
    ASSERT_TRUE(node.ready());
    // Without WithDial the client's dial_ is empty, and attempt falls back to authenticatedDial.
    auto client = nodeclient::Client::New({nodeclient::WithSocketPath(node.socket().string())});
    auto status = client.Status(context::Context::Background());
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->nodeVersion, "0.40.2");
    // The node has to be down before the next part, which counts on its socket being gone.
    EXPECT_EQ(node.Stop(), 0);
  }
  // Stopped, its socket gone: the service is still registered, the pipe
  // is not there.
  auto client = nodeclient::Client::New({nodeclient::WithSocketPath((dir / "node.sock").string())});
  // With the service still registered, only the absent socket can explain the failure, and its
  // class has to say so.
  auto status = client.Status(context::Context::Background());
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), nodeclient::ErrSocketAbsent)) << status.error().Message();

  // A service of another account is never spoken to.
  {
    platform::testing::TempDir other;
    // The registration names another account under the same machine root, while the node itself
    // runs and listens. Only the identity check stands between the client and an answer.
    NodeProcess node(other.path(), Json::object(), {"--register", "--account", "nobody"},
                     {"QUORVANTIDE_MACHINE_ROOT=" + machine.path().string()});
    ASSERT_TRUE(node.ready());
    auto client = nodeclient::Client::New({nodeclient::WithSocketPath(node.socket().string())});
    auto status = client.Status(context::Context::Background());
    ASSERT_FALSE(status);
    // A failed identity check holds none of the codes that classOf looks for and so gets its last
    // class, ErrBadResponse.
    EXPECT_TRUE(errors::Is(status.error(), nodeclient::ErrBadResponse)) << status.error().Message();
    // No request was logged, so the refusal came before anything was sent.
    EXPECT_TRUE(node.Requests().empty());
  }
  ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
}

// Works on the process environment, so the variable is cleared first, against an inherited value,
// and again at the end for the tests that follow.
TEST(ClientNew, SocketPathFromTheEnvironmentUnlessEmpty) {
  ::unsetenv("CONTROL_READ_SOCKET_PATH");
  EXPECT_EQ(nodeclient::Client::New().socketPath(), "\\\\.\\pipe\\Ostrevale-Zevko-control-read.sock");
  EXPECT_EQ(nodeclient::Client::New().timeout(), 1500ms);
  ::setenv("CONTROL_READ_SOCKET_PATH", "", 1);
  // Set but empty must behave like unset, or the client would dial an empty path.
  EXPECT_EQ(nodeclient::Client::New().socketPath(), nodeclient::DefaultReadSocketPath());
  ::setenv("CONTROL_READ_SOCKET_PATH", "/run/zevko.sock", 1);
  EXPECT_EQ(nodeclient::Client::New().socketPath(), "/run/zevko.sock");
  // The variable still holds /run/zevko.sock here, so this shows that an explicit option wins.
  EXPECT_EQ(nodeclient::Client::New({nodeclient::WithSocketPath("/x")}).socketPath(), "/x");
  ::unsetenv("CONTROL_READ_SOCKET_PATH");
}

}  // namespace
