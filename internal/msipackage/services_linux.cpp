// The ServiceInstall table through libmsi, every value bound as a
// parameter.
#include <libmsi.h>

#include <memory>

#include "msipackage/gobject_linux.h"
#include "msipackage/msipackage.h"

namespace msipackage {

namespace {

// The string from libmsi belongs to the caller, so it is copied and freed here. A null field
// becomes an empty string, which callers cannot tell from an empty one.
std::string Field(LibmsiRecord* record, unsigned index) {
  gchar* value = libmsi_record_get_string(record, index);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// Every row of sql (with one optional bound parameter), each as its fields.
errors::Result<std::vector<std::vector<std::string>>> Rows(LibmsiDatabase* db, const std::filesystem::path& package,
                                                           const char* sql, unsigned fields,
                                                           const std::string* parameter, bool missingTableIsEmpty) {
  GError* raw = nullptr;
  GPtr<LibmsiQuery> query(libmsi_query_new(db, sql, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!query) {
    // The reads of ServiceInstall and Upgrade ask for this, since a package may lack those tables.
    // The lookups in Component and File do not, because a service row refers to them.
    if (missingTableIsEmpty) return std::vector<std::vector<std::string>>{};
    return errors::Errorf("%w: %s: %s", ErrNotAnMsi, package, MessageOf(error.get()));
  }
  // Stays null for a query without a placeholder, and the execute call then gets no parameters.
  GPtr<LibmsiRecord> params;
  if (parameter != nullptr) {
    params.reset(libmsi_record_new(1));
    libmsi_record_set_string(params.get(), 1, parameter->c_str());
  }
  if (!libmsi_query_execute(query.get(), params.get(), &raw)) {
    error.reset(raw);
    return errors::Errorf("%w: %s: %s", ErrNotAnMsi, package, MessageOf(error.get()));
  }
  std::vector<std::vector<std::string>> rows;
  while (true) {
    GPtr<LibmsiRecord> record(libmsi_query_fetch(query.get(), &raw));
    error.reset(raw);
    if (!record) break;
    std::vector<std::string> row;
    // Record fields count from 1 while the row counts from 0, so field 4 of the query ends up in
    // row[3].
    for (unsigned i = 1; i <= fields; ++i) row.push_back(Field(record.get(), i));
    rows.push_back(std::move(row));
  }
  libmsi_query_close(query.get(), nullptr);
  return rows;
}

}  // namespace

// Follows each service through three tables: its Component_ value selects a Component row, that
// row's KeyPath selects a File row, and the FileName there is the program. One service whose chain
// breaks fails the whole read, so a caller never gets a partial list.
errors::Result<std::vector<ServiceInstall>> Database::ServiceInstalls() const {
  LibmsiDatabase* db = handle_->db.get();
  const std::filesystem::path& package = package_;
  // A database without the table installs no service.
  auto services = TRY(Rows(db, package,
                           "SELECT `Name`, `StartName`, `Arguments`, `Component_` FROM `ServiceInstall`", 4, nullptr,
                           true));
  std::vector<ServiceInstall> out;
  for (const auto& row : services) {
    auto keys = TRY(Rows(db, package, "SELECT `KeyPath` FROM `Component` WHERE `Component` = ?", 1, &row[3],
                         false));
    // The size is tested first, so keys[0] is read only when it exists. An empty KeyPath names no
    // file.
    if (keys.size() != 1 || keys[0][0].empty()) {
      return errors::Errorf("%w: %s: service %s has no key file", ErrNotAnMsi, package, row[0]);
    }
    auto files = TRY(Rows(db, package, "SELECT `FileName` FROM `File` WHERE `File` = ?", 1, &keys[0][0], false));
    // A KeyPath that matches no File row also ends here.
    if (files.size() != 1) return errors::Errorf("%w: %s: service %s has no key file", ErrNotAnMsi, package, row[0]);
    // "SHORT~1.EXE|long name.exe": the long name, when there is one.
    std::string fileName = files[0][0];
    // In the example above the bar is at index 11, so the name is taken from index 12. A name
    // without a bar is kept whole.
    if (auto bar = fileName.find('|'); bar != std::string::npos) fileName = fileName.substr(bar + 1);
    out.push_back({row[0], row[1], row[2], fileName});
  }
  return out;
}

errors::Result<std::vector<std::string>> Database::UpgradeCodes() const {
  auto rows = TRY(Rows(handle_->db.get(), package_, "SELECT `UpgradeCode` FROM `Upgrade`", 1, nullptr, true));
  std::vector<std::string> codes;
  // Each row has exactly one field, as the query asks for one, so row[0] exists and can be moved
  // out.
  for (auto& row : rows) codes.push_back(std::move(row[0]));
  return codes;
}

errors::Result<std::string> Database::Template() const {
  GError* raw = nullptr;
  GPtr<LibmsiSummaryInfo> info(libmsi_summary_info_new(handle_->db.get(), 0, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!info) return errors::Errorf("%w: %s: %s", ErrNotAnMsi, package_, MessageOf(error.get()));
  // This string is const and stays with libmsi, so unlike a record's string it is copied and not
  // freed.
  const gchar* value = libmsi_summary_info_get_string(info.get(), LIBMSI_PROPERTY_TEMPLATE, &raw);
  error.reset(raw);
  // A missing property is an error of libmsi's, not of the package.
  return std::string(value != nullptr ? value : "");
}

// The services are returned as owned strings, so they outlive the database opened for this one
// call.
errors::Result<std::vector<ServiceInstall>> ReadServiceInstalls(const std::filesystem::path& package) {
  return TRY(Database::Open(package)).ServiceInstalls();
}

}  // namespace msipackage
