/*
 * Answers page requests from a table of files in memory, checking the method first and the path
 * second. Because no step waits, the immediate answer simply calls the ordinary one, and the two
 * cannot differ.
 */
#include "webshell/file_server.h"

namespace webshell {

namespace {

class FileServerHandler : public Handler {
 public:
  explicit FileServerHandler(const pageassets::Files& files) : files_(files) {}

  Response Serve(const Request& request) override {
    if (request.method != "GET" && request.method != "HEAD") {
      return Response{405,
                      {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", "GET, HEAD"}},
                      "405 method not allowed\n"};
    }
    const pageassets::File* file = files_.Lookup(request.path);
    if (!file) return NotFound();
    Response response{200,
                      {{"Content-Type", std::string(file->content_type)},
                       {"X-Content-Type-Options", "nosniff"}},
                      {}};
    // HEAD gets the same status and headers as GET, with the body left empty.
    if (request.method == "GET") response.body.assign(file->bytes);
    return response;
  }

  // The page files are embedded: every answer is made from memory.
  std::optional<Response> ServeAtOnce(const Request& request) override { return Serve(request); }

 private:
  // Held by reference, not copied: the table has to outlive each handler built on it.
  const pageassets::Files& files_;
};

}  // namespace

std::shared_ptr<Handler> FileServer(const pageassets::Files& files) {
  return std::make_shared<FileServerHandler>(files);
}

std::shared_ptr<Handler> AssetHandler(const pageassets::Files& files, const Middleware& front) {
  auto server = FileServer(files);
  if (!front) return server;
  auto wrapped = front(server);
  // A front that gives back null counts as no front, so the caller still gets the plain file
  // server.
  return wrapped ? wrapped : server;
}

}  // namespace webshell
