#include <libmsi.h>

#include <memory>

#include "msipackage/gobject_linux.h"
#include "msipackage/msipackage.h"

namespace msipackage {

errors::Result<std::optional<std::string>> ReadProperty(const std::filesystem::path& package, std::string_view name) {
  GError* raw = nullptr;
  GPtr<LibmsiDatabase> db(libmsi_database_new(package.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!db) return errors::Errorf("%w: %s: %s", ErrNotAnMsi, package, MessageOf(error.get()));

  // The name is bound as a parameter, so no name can change the query.
  GPtr<LibmsiQuery> query(libmsi_query_new(db.get(), "SELECT `Value` FROM `Property` WHERE `Property` = ?", &raw));
  error.reset(raw);
  if (!query) return errors::Errorf("%w: %s: no Property table: %s", ErrNotAnMsi, package, MessageOf(error.get()));
  GPtr<LibmsiRecord> params(libmsi_record_new(1));
  std::string key(name);
  libmsi_record_set_string(params.get(), 1, key.c_str());
  if (!libmsi_query_execute(query.get(), params.get(), &raw)) {
    error.reset(raw);
    return errors::Errorf("%w: %s: %s", ErrNotAnMsi, package, MessageOf(error.get()));
  }
  GPtr<LibmsiRecord> record(libmsi_query_fetch(query.get(), &raw));
  error.reset(raw);
  libmsi_query_close(query.get(), nullptr);
  if (!record) return std::optional<std::string>();
  gchar* value = libmsi_record_get_string(record.get(), 1);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return std::optional<std::string>(std::move(text));
}

}  // namespace msipackage
