// Ownership of the GLib objects libmsi hands out, shared by the readers of
// a package's tables.
#pragma once

#include <libmsi.h>

#include <memory>
#include <string>

#include "msipackage/msipackage.h"

namespace msipackage {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

struct Database::Handle {
  GPtr<LibmsiDatabase> db;
};

inline std::string MessageOf(GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "?";
}

}  // namespace msipackage
