// The pieces of the client that tests and fuzz targets reach directly:
// record decoding, the compatibility and version rules, classification and
// the text of refused answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodeclient/nodeclient.h"

namespace nodeclient::detail {

// One strict JSON value (no repeated key at any depth, nothing after it,
// nesting below 64) into the record: unknown keys ignored, null or a missing
// key left empty, a wrong type or a number that is not a 64-bit integer
// refused. The failure is the reader's or decoder's, unclassified.
errors::Result<StatusResponse> decodeStatus(std::string_view body);
errors::Result<RunsSummaryResponse> decodeRunsSummary(std::string_view body);
errors::Result<FactsResponse> decodeFacts(std::string_view body);
errors::Result<UpdateStatusResponse> decodeUpdateStatus(std::string_view body);

// Whether this program (hub_version) may talk to the node; ErrIncompatible
// in the chain when not.
errors::Result<void> checkCompat(const StatusResponse& status, std::string_view hub_version);

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
};
errors::Result<Version> parseVersion(std::string_view text);
bool versionLess(const Version& a, const Version& b);

// The failure of one exchange as "<class>: <text of err>", the class
// wrapped and err itself only as text.
errors::Error classifyDialErr(const errors::Error& err);

// The text of a refused answer for an error: white space trimmed at both
// ends, then control characters, a backslash and invalid UTF-8 escaped, so
// that the text stays on one line and cannot pass as a log line of ours.
std::string refusalText(std::string_view body);

// "/v1/runs/summary" or "/v1/runs/summary?limit=<n>" for n above zero.
std::string runsSummaryPath(int limit);

// The request target and Host of a redirect from the current target;
// nullopt when the location cannot be followed over the same socket.
struct Target {
  std::string host;
  std::string path;
};
errors::Result<Target> resolveRedirect(const Target& current, std::string_view location);

}  // namespace nodeclient::detail
