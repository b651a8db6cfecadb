/*
 * Answers one HTTP request per connection, with replies taken from a JSON script or built from
 * defaults. Serve reads the request head, logs it, loads the script afresh, picks the entry for
 * the path and writes the reply in the framing the entry names. Concurrent calls share the
 * per-path counters and the log file, both used under mu_; the parsed script stays local to each
 * call.
 */
#include "zevkonode/node.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace zevkonode {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Zero point for both the default uptime and the "ms" of log lines, so the two can be compared.
const auto kStart = std::chrono::steady_clock::now();
// Checked before each read of up to 4096 bytes, so a head can reach 16383 + 4096 = 20479 bytes.
constexpr std::size_t kMaxRequestBytes = 16 << 10;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return; without it SIGPIPE would by default end the process. On failure the rest is
// dropped and the caller isn't told.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits ms, or less once the node is stopping.
void pause(std::int64_t ms, const std::atomic<bool>& stopping) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

// The request head, up to its empty line; empty when the peer sent none.
std::string readHead(int fd) {
  std::string head;
  char buffer[4096];
  // One deadline for the whole head, not per read: a peer that trickles bytes still gets an empty
  // result after five seconds, and what it sent is discarded.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestBytes) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() >= until || ::poll(&p, 1, 50) < 0) return {};
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // End of stream or a read error keeps what has arrived, so a partial head is still logged and
    // answered.
    if (n <= 0) return head;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Falls back on a value of the wrong type too, where Json::value would throw.
std::string text(const Json& object, const char* key, std::string fallback = "") {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

Json Node::script() const {
  std::ifstream in(script_);
  if (script_.empty() || !in) return Json::object();
  // With exceptions off, malformed text gives a discarded value, which is not an object, so it
  // ends in the defaults just like a missing file.
  Json parsed = Json::parse(in, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// Builds the unscripted answer from the script's top-level facts. Null means that the path is
// unknown, which Serve turns into a 404.
Json Node::defaultBody(const Json& s, const std::string& target) const {
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  Json workflows = s.value("workflows", Json::array());
  Json recent = s.value("recent", Json::array());
  if (path == "/v1/status") {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart).count();
    return Json{{"apiVersion", text(s, "apiVersion", "1.0")},
                {"capabilities", Json::array({"runs.summary", "facts", "update.status"})},
                {"minHubVersion", text(s, "minHubVersion")},
                {"nodeVersion", text(s, "nodeVersion", "0.40.1")},
                {"serviceUptimeSec", s.value("uptimeSec", static_cast<std::int64_t>(uptime))},
                {"journal", {{"available", s.value("journalAvailable", true)}, {"schemaVersion", "1"}}},
                {"dataDir", text(s, "dataDir", "/var/lib/zevko")}};
  }
  if (path == "/v1/runs/summary") {
    // Applies only when limit comes first in the query. With five recent runs, "limit=2" keeps the
    // first two; zero or a non-number parses to 0 and keeps all five.
    if (query.rfind("limit=", 0) == 0) {
      std::size_t limit = std::strtoull(query.c_str() + 6, nullptr, 10);
      if (limit > 0 && recent.size() > limit) recent.erase(recent.begin() + static_cast<long>(limit), recent.end());
    }
    return Json{{"workflows", workflows}, {"recent", recent}};
  }
  if (path == "/v1/facts") {
    // Takes recent as ordered newest first: the back is the oldest run, the front the latest.
    std::string first = recent.empty() ? "" : text(recent.back(), "startedAt");
    std::string last = recent.empty() ? "" : text(recent.front(), "startedAt");
    return Json{{"workflowCount", workflows.size()}, {"firstRunAt", first}, {"lastRunAt", last}};
  }
  if (path == "/v1/update/status") {
    return Json{{"id", ""},      {"targetVersion", ""}, {"targetDigest", ""}, {"phase", "idle"},
                {"error", ""},   {"startedAt", ""},     {"updatedAt", ""}};
  }
  return nullptr;
}

void Node::log(const std::string& head) {
  if (log_.empty()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
  std::lock_guard lock(mu_);
  // The temporary stream closes at the end of the statement, still under the lock, so lines from
  // parallel requests don't mix.
  std::ofstream(log_, std::ios::app) << Json{{"ms", ms}, {"request", head}}.dump() << "\n";
}

void Node::Serve(int fd, const std::atomic<bool>& stopping) {
  std::string head = readHead(fd);
  log(head);
  std::istringstream first_line(head.substr(0, head.find("\r\n")));
  std::string method, target, version;
  first_line >> method >> target >> version;
  std::string path = target.substr(0, target.find('?'));

  Json s = script();
  Json entry = Json::object();
  {
    // Covers only the count and the choice of entry; the pauses below run unlocked, so a delayed
    // answer doesn't hold up other connections.
    std::lock_guard lock(mu_);
    // Counts by path without the query, even when the route has no list yet, so a list added later
    // is entered at the current count.
    int n = counts_[path]++;
    if (auto routes = s.find("routes"); routes != s.end() && routes->is_object()) {
      if (auto list = routes->find(path); list != routes->end() && list->is_array() && !list->empty()) {
        // With three entries, requests 0, 1, 2, 3 get entries 0, 1, 2, 2.
        entry = (*list)[std::min<std::size_t>(static_cast<std::size_t>(n), list->size() - 1)];
      }
    }
  }

  pause(entry.value("delayMs", std::int64_t{0}), stopping);
  if (entry.value("close", false)) return;
  if (entry.contains("raw")) {
    sendAll(fd, text(entry, "raw"));
    return;
  }

  int status = entry.value("status", 200);
  std::string body;
  // The first key present wins, whatever the method. Without any, a scripted status survives only
  // on a known GET route, whose default body then goes out under it; the other branches overwrite
  // it.
  if (entry.contains("body")) {
    body = text(entry, "body");
  } else if (entry.contains("json")) {
    body = entry["json"].dump();
  } else if (entry.contains("bodyBytes")) {
    body.assign(entry["bodyBytes"].get<std::size_t>(), 'x');
  } else if (method != "GET") {
    status = 405;
    body = R"({"error":"method not allowed"})";
  } else if (Json answer = defaultBody(s, target); !answer.is_null()) {
    body = answer.dump();
  } else {
    status = 404;
    body = R"({"error":"not found"})";
  }

  std::string framing = text(entry, "framing", "length");
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Content-Type: application/json\r\nConnection: close\r\n";
  if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object()) {
    // Scripted headers are added to the fixed ones and replace none. Their values must be strings,
    // as get throws on other types.
    for (auto& [name, value] : headers->items()) out += name + ": " + value.get<std::string>() + "\r\n";
  }
  if (framing == "chunked") {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (framing == "length") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  // Sent apart from the body so that the stall falls between the two.
  sendAll(fd, out);
  pause(entry.value("stallAfterHeaderMs", std::int64_t{0}), stopping);
  if (framing == "chunked") {
    // Chunks of at most 1000 bytes, so that readers meet several.
    std::string chunks;
    // A body of 2500 bytes gives chunks sized 3e8, 3e8 and 1f4 in hex; an empty body gives only
    // the closing zero chunk.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      std::size_t n = std::min<std::size_t>(1000, body.size() - at);
      std::ostringstream size;
      size << std::hex << n;
      chunks += size.str() + "\r\n" + body.substr(at, n) + "\r\n";
    }
    sendAll(fd, chunks + "0\r\n\r\n");
  } else {
    // With any framing but "length" and "chunked", no header gives the size, so the body ends when
    // the caller closes fd.
    sendAll(fd, body);
  }
}

}  // namespace zevkonode
