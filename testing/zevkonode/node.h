// A stand-in Zevko node: the control interface of the Zevko service, served
// over a Unix socket from a small script, for tests and for the end-to-end
// runs that install and observe it as the Zevko service program.
//
// Without a script it is a faithful small node: API 1.0, version 0.40.1, an
// available journal, no workflows, and the four GET routes. A script (a JSON
// file, read again for every connection so a test can change it while the
// node runs) sets the node's facts and, per route, a list of scripted
// answers: the n-th request of a route gets the n-th entry, the last entry
// repeats. An entry can delay its first byte, stall after the header, close
// without answering, frame its body by Content-Length, chunked coding or the
// end of the stream, send an oversized body, redirect, or send raw bytes.
//
//   {"nodeVersion": "0.41.0-rc.1", "apiVersion": "1.0", "minHubVersion": "",
//    "journalAvailable": true, "uptimeSec": 12,
//    "workflows": [{"workflowId": "w1", "name": "Backup", "lastRun": {...}}],
//    "recent": [{"runId": "r1", "workflowId": "w1", "status": "succeeded", ...}],
//    "routes": {"/v1/status": [{"delayMs": 2000}, {"status": 503, "body": "busy"}]}}
//
// Entry keys: "status" (default 200), "body" (raw text) or "json" (a value
// written as the body) or "bodyBytes" (that many "x"), "framing" ("length",
// "chunked" or "close"; default "length"), "headers" (object), "delayMs"
// (before the first byte), "stallAfterHeaderMs", "close" (true: close
// without answering), "raw" (exact bytes in place of all else).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace zevkonode {

class Node {
 public:
  explicit Node(std::filesystem::path script) : script_(std::move(script)) {}

  // Reads one request from fd, answers it as the script says and returns;
  // the caller closes fd. Safe to call from several threads at once.
  void Serve(int fd, const std::atomic<bool>& stopping);

  // One line per request (JSON: "ms" since start, "request" head as read)
  // appended to this file when set.
  void SetLog(std::filesystem::path log) { log_ = std::move(log); }

 private:
  nlohmann::json script() const;
  nlohmann::json defaultBody(const nlohmann::json& script, const std::string& path) const;
  void log(const std::string& head);

  std::filesystem::path script_;
  std::filesystem::path log_;
  std::mutex mu_;                      // guards counts_ and log writes
  std::map<std::string, int> counts_;  // requests per route so far
};

}  // namespace zevkonode
