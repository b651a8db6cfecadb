/*
 * Opens a package read-only with libmsi and reads single values from it by key. Property and
 * Stream both go through KeyedRow, which binds the key and fetches at most one row; they differ in
 * how they turn its field into bytes. Objects and errors from libmsi are held by owning pointers,
 * so early returns release them.
 */
#include <gio/gio.h>
#include <libmsi.h>

#include <memory>

#include "msipackage/gobject_linux.h"
#include "msipackage/msipackage.h"

namespace msipackage {

namespace {

// The one row of a query on one table that takes its key as a bound
// parameter, so no key can change the query; nullptr when there is none.
errors::Result<GPtr<LibmsiRecord>> KeyedRow(LibmsiDatabase* db, const std::filesystem::path& package, const char* sql,
                                            std::string_view key, const char* table) {
  GError* raw = nullptr;
  GPtr<LibmsiQuery> query(libmsi_query_new(db, sql, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!query) return errors::Errorf("%w: %s: no %s table: %s", ErrNotAnMsi, package, table, MessageOf(error.get()));
  GPtr<LibmsiRecord> params(libmsi_record_new(1));
  // A string_view need not end in a null byte, which the C call relies on, so the key is copied
  // first.
  std::string text(key);
  libmsi_record_set_string(params.get(), 1, text.c_str());
  if (!libmsi_query_execute(query.get(), params.get(), &raw)) {
    // The execute call set raw anew, so the owner takes it over here before its message is read.
    error.reset(raw);
    return errors::Errorf("%w: %s: %s", ErrNotAnMsi, package, MessageOf(error.get()));
  }
  GPtr<LibmsiRecord> record(libmsi_query_fetch(query.get(), &raw));
  error.reset(raw);
  libmsi_query_close(query.get(), nullptr);
  return record;
}

}  // namespace

errors::Result<Database> Database::Open(const std::filesystem::path& package) {
  GError* raw = nullptr;
  GPtr<LibmsiDatabase> db(libmsi_database_new(package.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!db) return errors::Errorf("%w: %s: %s", ErrNotAnMsi, package, MessageOf(error.get()));
  // Copies of a Database share this handle, and the libmsi database is released with the last of
  // them.
  return Database(std::make_shared<Handle>(Handle{std::move(db)}), package);
}

errors::Result<std::optional<std::string>> Database::Property(std::string_view name) const {
  auto record = TRY(KeyedRow(handle_->db.get(), package_, "SELECT `Value` FROM `Property` WHERE `Property` = ?", name,
                             "Property"));
  if (!record) return std::optional<std::string>();
  gchar* value = libmsi_record_get_string(record.get(), 1);
  // A row with a null value gives an empty string, while a missing row gives nullopt above.
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return std::optional<std::string>(std::move(text));
}

errors::Result<std::optional<std::string>> Database::Stream(std::string_view name, std::size_t maxBytes) const {
  auto record =
      TRY(KeyedRow(handle_->db.get(), package_, "SELECT `Data` FROM `_Streams` WHERE `Name` = ?", name, "_Streams"));
  if (!record) return std::optional<std::string>();
  GPtr<GInputStream> stream(libmsi_record_get_stream(record.get(), 1));
  if (!stream) return errors::Errorf("%w: %s: stream %s cannot be read", ErrNotAnMsi, package_, std::string(name));
  // One byte past the limit tells a stream at the limit from a longer one.
  std::string bytes(maxBytes + 1, '\0');
  gsize got = 0;
  GError* raw = nullptr;
  // Reads until the buffer is full or the stream ends. With maxBytes 10 the buffer holds 11 bytes:
  // a stream of 10 leaves got at 10 and passes, a longer one fills it to 11 and fails below.
  const bool read = g_input_stream_read_all(stream.get(), bytes.data(), bytes.size(), &got, nullptr, &raw);
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!read) {
    return errors::Errorf("%w: %s: stream %s: %s", ErrNotAnMsi, package_, std::string(name), MessageOf(error.get()));
  }
  if (got > maxBytes) {
    return errors::Errorf("msipackage: %s: stream %s is longer than %d bytes", package_, std::string(name), maxBytes);
  }
  // Cuts off the zero bytes that the stream did not fill.
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

errors::Result<std::optional<std::string>> ReadProperty(const std::filesystem::path& package, std::string_view name) {
  return TRY(Database::Open(package)).Property(name);
}

}  // namespace msipackage
