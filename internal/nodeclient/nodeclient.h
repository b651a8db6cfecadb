// The read-only client of the Zevko node's control interface.
//
// Each read is an HTTP/1.1 GET over a connection that the authenticated dial
// has checked (zevkoipc::DialContext), one connection per attempt, closed
// after the answer. A read that fails fast (within 50 ms: no socket, a
// refused account) is tried once more 200 ms later; every other failure is
// final. One exchange, dial, redirects and body included, is limited to 1.5 s.
// Redirects are followed (at most 10), always over the same dial to the same
// socket whatever address they name. A 200 answer is read through a 4 MiB
// limit and decoded strictly (a repeated key, trailing content, a wrong JSON
// type or a number that is no 64-bit integer is a bad response; unknown keys
// are ignored); the body of any other status is read up to 4096 bytes and
// goes into the error trimmed, its control characters and invalid UTF-8
// escaped. Status() also checks that the node is compatible with this
// program and hands out nothing when it is not.
//
// Every failure carries exactly one of the six class sentinels below, except
// the caller's own deadline or cancellation during the wait between the two
// attempts, which is returned as it is. It keeps no state between calls and
// caches nothing; one Client may be used by any number of threads at once.
//
//   auto client = nodeclient::Client::New();
//   auto status = client.Status(ctx);
//   if (!status && errors::Is(status.error(), nodeclient::ErrSocketAbsent)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace nodeclient {

inline const errors::Error ErrIncompatible = errors::New("nodeclient: node control API is incompatible with this hub");
inline const errors::Error ErrSocketAbsent = errors::New("nodeclient: control socket not found");
inline const errors::Error ErrConnRefused = errors::New("nodeclient: control socket refused the connection");
inline const errors::Error ErrTimeout = errors::New("nodeclient: control socket did not respond in time");
inline const errors::Error ErrPermissionDenied =
    errors::New("nodeclient: permission denied connecting to the control socket");
inline const errors::Error ErrBadResponse = errors::New("nodeclient: node returned an unexpected response");

// The node's run journal.
struct JournalStatus {
  bool available = false;
  std::string schemaVersion;
  friend bool operator==(const JournalStatus&, const JournalStatus&) = default;
};

// GET /v1/status.
struct StatusResponse {
  std::string apiVersion;
  std::vector<std::string> capabilities;
  std::string minHubVersion;
  std::string nodeVersion;
  std::int64_t serviceUptimeSec = 0;
  JournalStatus journal;
  std::string dataDir;
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct RunSummary {
  std::string runId;
  std::string workflowId;
  std::string status;
  std::string startedAt;
  std::string finishedAt;
  std::string triggerType;
  std::string triggerLabel;
  std::string failingStep;
  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

struct WorkflowRuns {
  std::string workflowId;
  std::string name;
  // Absent (JSON null or no key) when the workflow never ran.
  std::optional<RunSummary> lastRun;
  friend bool operator==(const WorkflowRuns&, const WorkflowRuns&) = default;
};

// GET /v1/runs/summary; both lists in the node's order.
struct RunsSummaryResponse {
  std::vector<WorkflowRuns> workflows;
  std::vector<RunSummary> recent;
  friend bool operator==(const RunsSummaryResponse&, const RunsSummaryResponse&) = default;
};

// GET /v1/facts.
struct FactsResponse {
  std::int64_t workflowCount = 0;
  std::string firstRunAt;
  std::string lastRunAt;
  friend bool operator==(const FactsResponse&, const FactsResponse&) = default;
};

// GET /v1/update/status: an update the node carries out itself.
struct UpdateStatusResponse {
  std::string id;
  std::string targetVersion;
  std::string targetDigest;
  std::string phase;
  std::string error;
  std::string startedAt;
  std::string updatedAt;
  friend bool operator==(const UpdateStatusResponse&, const UpdateStatusResponse&) = default;
};

// Opens a connection to the socket at path before the deadline of ctx. Its
// failures keep their Windows codes in the chain (platform/syserror.h), by
// which the client classifies them.
using DialFunc =
    std::function<errors::Result<platform::UniqueFd>(const context::Context& ctx, const std::string& path)>;

// The endpoint name of the control interface.
inline constexpr std::string_view kControlEndpointName = "control-read.sock";
// The variable that replaces the whole socket path when it is not empty.
inline constexpr std::string_view kSocketPathVariable = "CONTROL_READ_SOCKET_PATH";

// The built-in pipe path: the control endpoint's pipe path.
const std::string& DefaultReadSocketPath();

inline constexpr std::chrono::milliseconds kDefaultTimeout{1500};
// Size limits of what the node sends.
inline constexpr std::size_t maxStatusBodyBytes = 4 << 20;   // a 200 answer
inline constexpr std::size_t maxRefusalBodyBytes = 4096;     // any other answer's text

class Client;
using Option = std::function<void(Client&)>;

// The socket path in place of the built-in one and the variable's.
Option WithSocketPath(std::string path);
// The limit of one exchange.
Option WithTimeout(std::chrono::nanoseconds timeout);
// A dial in place of the authenticated one (tests, the benchmark).
Option WithDial(DialFunc dial);
// The program version compared with the node's "minHubVersion" in place of
// the build's own (tests).
Option WithHubVersion(std::string version);

class Client {
 public:
  // Fills a record from a 200 answer's body.
  using Decoder = std::function<errors::Result<void>(std::string_view body)>;

  // The built-in path, replaced by CONTROL_READ_SOCKET_PATH when it is set
  // and not empty, then each option in order.
  static Client New(const std::vector<Option>& options = {});

  errors::Result<StatusResponse> Status(const context::Context& ctx) const;
  // limit above zero asks for "?limit=<limit>"; the lists are not cut here.
  errors::Result<RunsSummaryResponse> RunsSummary(const context::Context& ctx, int limit) const;
  errors::Result<FactsResponse> Facts(const context::Context& ctx) const;
  errors::Result<UpdateStatusResponse> UpdateStatus(const context::Context& ctx) const;

  const std::string& socketPath() const { return socketPath_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  friend Option WithSocketPath(std::string);
  friend Option WithTimeout(std::chrono::nanoseconds);
  friend Option WithDial(DialFunc);
  friend Option WithHubVersion(std::string);

  // One read: attempts under the retry policy, each classified.
  errors::Result<void> get(const context::Context& ctx, const std::string& path, const Decoder& decode) const;
  errors::Result<void> attempt(const context::Context& ctx, const std::string& path, const Decoder& decode) const;

  std::string socketPath_;
  std::chrono::nanoseconds timeout_ = kDefaultTimeout;
  DialFunc dial_;  // empty: the authenticated dial
  std::string hubVersion_;
};

}  // namespace nodeclient
