// The page file server: answers GET and HEAD of the embedded page files
// ("/" gives "index.html") with each file's content type and nosniff, 404
// for every other path, 405 for other methods. It serves the files as they
// are, with no caching rules of its own.
#pragma once

#include <memory>

#include "pageassets/files.h"
#include "webshell/http.h"

namespace webshell {

// files must outlive the handler (the embedded table is static).
std::shared_ptr<Handler> FileServer(const pageassets::Files& files);

// The page's asset handler: the file server alone, or with a route (the
// catalog image route) in front of it.
std::shared_ptr<Handler> AssetHandler(const pageassets::Files& files,
                                      const Middleware& front = nullptr);

}  // namespace webshell
